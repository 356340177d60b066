#pragma once
// The file tasks: copy the newest matching files, delete files or a whole
// folder, and list the versions and sizes of program files.
#include "collector/tasks/Task.h"

#include <cstdint>
#include <ctime>
#include <sys/types.h>
#include <string>
#include <vector>

namespace Trailsift {

// The agent database's key file: no task copies or zips it.
extern const char kDatabaseKeyFile[];

// Copies the regular file `name` of the open folder `srcDir` (never through
// a link, never a FIFO, socket or device: looked at before it is opened) to
// the same name in `dstDir`, replacing it; keeps the mode (without set-id
// bits) and the times. False when nothing was copied.
bool CopyOneFile(int srcDir, int dstDir, const std::string& name);

// One file that a copy task found.
struct CFileEntry {
    uint32_t folder = 0;   // index into the walk's folders (relative to the scan root)
    std::string name;
    uint64_t size = 0;
    time_t mtime = 0;
};

class CTaskCopyFiles : public CTask {
public:
    CTaskCopyFiles(CTaskCommon common, std::string sourceDir, std::string destinationDir, std::string filePattern,
                   int64_t minFileSize, int64_t maxFileSize, int32_t maxFileCount);
    bool Execute(COutput& out) override;

    const std::string& SourceDir() const { return m_sourceDir; }
    const std::string& DestinationDir() const { return m_destinationDir; }
    const std::string& FilePattern() const { return m_filePattern; }
    int64_t MinFileSize() const { return m_minFileSize; }
    int64_t MaxFileSize() const { return m_maxFileSize; }
    int32_t MaxFileCount() const { return m_maxFileCount; }
    // What the last run found (tests).
    const std::vector<CFileEntry>& Found() const { return m_found; }

private:
    void Enumerate(int dirFd, uint32_t folder, int depth);
    bool Takes(uint64_t size) const;
    int CopyFound();

    std::string m_sourceDir;
    std::string m_destinationDir;
    std::string m_filePattern;
    std::string m_scanRoot;
    dev_t m_scanDev = 0;
    int64_t m_minFileSize;
    int64_t m_maxFileSize;
    int32_t m_maxFileCount;
    std::vector<std::string> m_folders; // relative to the scan root, "" or ending with "/"
    std::vector<CFileEntry> m_found;
};

class CTaskDeleteFiles : public CTask {
public:
    CTaskDeleteFiles(CTaskCommon common, std::string sourceDir, std::string filePattern);
    bool Execute(COutput& out) override;
    const std::string& SourceDir() const { return m_sourceDir; }
    const std::string& FilePattern() const { return m_filePattern; }

private:
    std::string m_sourceDir;
    std::string m_filePattern;
};

class CTaskDeleteFolder : public CTask {
public:
    CTaskDeleteFolder(CTaskCommon common, std::string sourceDir);
    bool Execute(COutput& out) override;
    const std::string& SourceDir() const { return m_sourceDir; }

private:
    std::string m_sourceDir;
};

class CTaskListFiles : public CTask {
public:
    CTaskListFiles(CTaskCommon common, std::string sourceDir, std::string filePattern, std::string outFile);
    bool Execute(COutput& out) override;
    const std::string& SourceDir() const { return m_sourceDir; }
    const std::string& FilePattern() const { return m_filePattern; }
    const std::string& OutFile() const { return m_outFile; }

private:
    std::string m_sourceDir;
    std::string m_filePattern;
    std::string m_outFile;
};

// Deletes a folder and everything below it without following links or
// leaving its file system; false at the first failure (nothing restored).
bool DeleteFolderTree(COutput& out, std::string folder);
// Refuses an open folder as a delete's folder when it is "/" itself or a
// mount point.
bool IsProtectedFolder(int dirFd);
// "1.500000KB": the size text of the list report (empty up to 1000 bytes).
std::string SizeText(uint64_t size);

} // namespace Trailsift
