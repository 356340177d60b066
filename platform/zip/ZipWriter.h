#pragma once
// Zip archives written with minizip's zip writer: one entry per regular
// file, deflate at zlib's default level, names with "/" and the UTF-8 flag,
// MS-DOS times from the local modification time, zip64 where a file needs
// it. The archive is built in a temporary file (0600) beside its target
// and renamed over it only when complete, so a failed run leaves the old
// file (or none) and never half an archive.
#include "platform/fs/FileIo.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace Platform {

// The MS-DOS date (high 16 bits) and time (low 16 bits) of `t` in local
// time. The format covers 1980 to 2107: earlier and later times clamp to
// its ends.
uint32_t DosDateTime(time_t t);

// The name as stored: invalid UTF-8 sequences become U+FFFD (the entry is
// flagged as UTF-8, so it must be); '\' and control characters become '_'.
std::string ZipEntryName(const std::string& name);

// Opens the folder `path` for reading, failing (ELOOP, ENOTDIR) when any
// part of the path is a symbolic link. -1 with errno set on failure.
int OpenFolderNoLinks(const std::string& path);

namespace Detail {
// OpenFolderNoLinks's way on kernels without openat2: one component at a time.
int OpenFolderByComponents(const std::string& path);
} // namespace Detail

class CZipWriter {
public:
    enum class Result { Ok, EntryOpenFailed, ReadFailed, WriteFailed, EntryCloseFailed };

    CZipWriter() = default;
    // An archive not closed is discarded.
    ~CZipWriter();
    CZipWriter(const CZipWriter&) = delete;
    CZipWriter& operator=(const CZipWriter&) = delete;

    // Starts a new archive for `outFile` (an existing one is replaced at
    // Close). False with errno set when the temporary file cannot be made
    // or a folder on the way to it is a symbolic link.
    bool Create(const std::string& outFile);
    bool IsOpen() const { return m_zip != nullptr; }

    // Adds the regular file open as `fd` (read from its current offset, at
    // most st.st_size bytes) as `name`, stamped with st's modification time.
    Result AddFile(int fd, const std::string& name, const struct stat& st);

    // Writes the central directory, puts the file on disk and renames it
    // over the target. False when any step fails (the target is untouched).
    bool Close();
    // Drops the archive being built.
    void Discard();

    // Whether `st` is the archive being written, so that a walk of a folder
    // holding it can leave it out.
    bool IsArchive(const struct stat& st) const;

    // Size of each read from a source file.
    static constexpr std::size_t kReadSize = 64 * 1024;

private:
    void* m_zip = nullptr;
    void* m_stream = nullptr; // minizip's view of the temporary file
    int m_dirFd = -1;
    CReplacementFile m_file;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    std::vector<char> m_buffer;
};

// What a folder zip reports, each with the entry name and the file's path.
enum class ZipEvent {
    SourceMissing,    // the source folder cannot be opened (path only)
    CreateFailed,     // the archive cannot be created (path: the zip's path)
    CloseFailed,      // the archive could not be completed (path: the zip's path)
    FolderUnreadable, // a folder below the source cannot be listed
    TooDeep,          // a folder nested too deep to be walked
    OpenForReading,   // a file that cannot be opened
    NotRegular,       // a FIFO, socket or device: skipped
    Link,             // a symbolic link: skipped, never followed
    Excluded,         // a name the caller keeps out
    EntryOpen,        // the writer's AddFile results
    Read,
    Write,
    EntryClose,
};

struct ZipFolderOptions {
    // File names (ASCII case ignored) that never go into the archive.
    std::vector<std::string> excludedNames;
    // Called for each event above; may be empty.
    std::function<void(ZipEvent event, const std::string& entry, const std::string& path)> report;
};

// Zips every regular file below `sourceDir` into `outFile`, named by its
// path relative to `sourceDir`. Folders are walked through open descriptors
// (the process's working folder never changes) and links are never
// followed, neither below `sourceDir` nor on the way to it or to `outFile`'s
// folder; the archive itself and an existing `outFile` are left out.
// False when the source is missing (no archive is made), the archive cannot
// be created or completed; a file that cannot be added is reported and
// passed over. An archive that cannot be created is reported (CreateFailed),
// then every file that would have gone in (EntryOpen) and the close
// (CloseFailed).
bool ZipFolder(const std::string& sourceDir, const std::string& outFile, const ZipFolderOptions& options = {});

} // namespace Platform
