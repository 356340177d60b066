#include "collector/tasks/ZipTask.h"

#include "collector/tasks/FileTasks.h"

#include "collector/core/FsUtil.h"
#include "collector/core/Output.h"
#include "platform/zip/ZipWriter.h"

#include <unistd.h>

namespace Trailsift {

namespace {

const char kZipNoSource[] = "\r\nNo such source file or directory exists. Please check the path.\r\nPath:%s\r\n";

void ReportEvent(COutput& out, Platform::ZipEvent event, const std::string& entry, const std::string& path)
{
    using Platform::ZipEvent;
    switch (event) {
    case ZipEvent::SourceMissing: out.ErrorPrintf(kZipNoSource, path.c_str()); break;
    case ZipEvent::CreateFailed:
        // Said by each file ("error in opening ... in zipfile") and the close.
        break;
    case ZipEvent::CloseFailed: out.Error("Error closing zip file\r\n"); break;
    case ZipEvent::FolderUnreadable: out.ErrorPrintf("error in reading folder %s\r\n", path.c_str()); break;
    case ZipEvent::TooDeep: out.ErrorPrintf("Skipping %s: folders nested too deep\r\n", path.c_str()); break;
    case ZipEvent::NotRegular: out.ErrorPrintf("Skipping %s: not a regular file\r\n", path.c_str()); break;
    case ZipEvent::Link: out.ErrorPrintf("Skipping %s: a symbolic link is not followed\r\n", path.c_str()); break;
    case ZipEvent::Excluded:
        out.ErrorPrintf("Skipping %s: the database key file stays on this machine\r\n", path.c_str());
        break;
    case ZipEvent::OpenForReading: out.ErrorPrintf("error in opening %s for reading\r\n", path.c_str()); break;
    case ZipEvent::EntryOpen: out.ErrorPrintf("error in opening %s in zipfile\r\n", entry.c_str()); break;
    case ZipEvent::Read: out.ErrorPrintf("error in reading %s\r\n", path.c_str()); break;
    case ZipEvent::Write: out.ErrorPrintf("error in writing %s in the zipfile\r\n", entry.c_str()); break;
    case ZipEvent::EntryClose: out.ErrorPrintf("error in closing %s in the zipfile\r\n", entry.c_str()); break;
    }
}

} // namespace

CTaskZip::CTaskZip(CTaskCommon common, std::string sourceDir, std::string outFile)
    : CTask(std::move(common)), m_sourceDir(std::move(sourceDir)), m_outFile(std::move(outFile))
{
}

bool CTaskZip::Execute(COutput& out)
{
    // The source is checked first: a missing one (or one reached through a
    // link, never followed) makes no zip and no folder for it.
    const int source = m_sourceDir.empty() ? -1 : Platform::OpenFolderNoLinks(m_sourceDir);
    if (source < 0) {
        out.ErrorPrintf(kZipNoSource, m_sourceDir.c_str());
        return true;
    }
    ::close(source);
    EnsureParentFolder(m_outFile);
    Platform::ZipFolderOptions options;
    options.excludedNames = {kDatabaseKeyFile};
    options.report = [&out](Platform::ZipEvent event, const std::string& entry, const std::string& path) {
        ReportEvent(out, event, entry, path);
    };
    Platform::ZipFolder(m_sourceDir, m_outFile, options);
    return true;
}

} // namespace Trailsift
