/*
 * Chooses whether an update file is kept as a database row or on disk, and makes and opens the
 * folders an update writes into. OpenHaulFolder sorts a path by where it lies: inside the staging,
 * Archive or cfg folder of the data folder it is walked name by name and kept at 0700, elsewhere
 * it is made as an ordinary folder. Callers get an open descriptor, so they can work relative to
 * the very folder that was checked, or an invalid one on failure.
 */
#include "transfers/UpdateFile.h"

#include "logging/Logger.h"
#include "platform/product/AgentFolders.h"
#include "platform/fs/BelowBase.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"
#include "transfers/HAULProperties.h"
#include "transfers/utils/ManifestPaths.h"

#include <cerrno>
#include <sys/stat.h>

namespace {

CLogger s_updateFileLogger("CUpdateFile");

std::wstring HaulFolderError(int err) { return Platform::Win32ErrorText(Platform::ErrnoToWin32(err)); }

// Opens the folder `name` in `dirFd` (made when missing), never through a
// link, and makes it 0700 on that descriptor.
Platform::CFd OpenPrivateIn(int dirFd, const std::string& name, const std::wstring& path)
{
    Platform::CFd dir = Platform::MakeFolderIn(dirFd, name, 0700);
    struct stat st {};
    if (!dir.Valid() || ::fstat(dir.Get(), &st) != 0) {
        // Logging may overwrite errno, so it is saved here and put back for the caller.
        const int err = errno;
        QVN_LOG(s_updateFileLogger, ERROR,
                L"[ConfirmHaulFolder] cannot make " << path << L": "
                                                    << (err == ELOOP || err == ENOTDIR
                                                            ? std::wstring(L"not a folder (a link is not followed here)")
                                                            : HaulFolderError(err)));
        errno = err;
        return Platform::CFd();
    }
    // Root's own folders: one another user owns is not taken over.
    if (st.st_uid != ::geteuid()) {
        QVN_LOG(s_updateFileLogger, ERROR,
                L"[ConfirmHaulFolder] " << path << L" belongs to uid " << st.st_uid << L", not to the agent");
        errno = EACCES;
        return Platform::CFd();
    }
    // Covers a folder that existed before with wider rights, such as 0755. The 07777 mask includes
    // the setuid, setgid and sticky bits, so 02700 is corrected too.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.Get(), 0700) != 0) {
        QVN_LOG(s_updateFileLogger, ERROR, L"[ConfirmHaulFolder] cannot make 0700: " << path);
        return Platform::CFd();
    }
    return dir;
}

// Unlike OpenPrivateIn, this neither checks the owner nor corrects the mode of the folder it
// opened.
Platform::CFd OpenOrdinary(const std::wstring& folder)
{
    Platform::CFd dir =
        Platform::MakeFolderPath(Platform::AbsolutePath(Platform::WideToUtf8(folder)), 0755, Platform::kTrustedLinks);
    if (!dir.Valid()) {
        const int err = errno;
        QVN_LOG(s_updateFileLogger, ERROR,
                L"[ConfirmHaulFolder] cannot make the folder " << folder << L": "
                                                               << (err == ELOOP ? std::wstring(L"a symbolic link on the way to it is not followed")
                                                                                : HaulFolderError(err)));
        errno = err;
    }
    return dir;
}

} // namespace

// Stage, type and record matter only to a stored file. A null record gives an empty version and
// action id, which CDBFile turns into "unknown".
std::shared_ptr<CAbstractFile> CreateUpdateFile(const std::wstring& stage, const CTransferFileInfo* record,
                                                const std::wstring& path, bool inDatabase, const std::wstring& type,
                                                bool folderMode)
{
    if (inDatabase)
        return std::make_shared<CDBFile>(path, folderMode, stage, type, record ? record->m_strVersion : std::wstring(),
                                         record ? record->m_strActionID : std::wstring());
    return std::make_shared<CDiskFile>(path, folderMode);
}

Platform::CFd OpenHaulFolder(const std::wstring& folderIn)
{
    const std::wstring folder = HaulPaths::Normalise(folderIn);
    if (folder.empty()) {
        errno = EINVAL;
        return Platform::CFd();
    }
    const std::wstring dataDir = HaulPaths::Normalise(CHAULProperties::Instance().GetDataDir());
    // Without a data folder there are no private roots, and every path is handled as ordinary.
    if (!dataDir.empty()) {
        const std::wstring names[] = {Platform::WideFolderName(Platform::kAgentStagingFolderName), L"Archive",
                                      Platform::WideFolderName(Platform::kAgentCfgFolderName)};
        for (const std::wstring& name : names) {
            // The root folder already ends in a slash: /data gives /data/Archive, while / gives
            // /Archive and not //Archive.
            const std::wstring root = dataDir == L"/" ? dataDir + name : dataDir + L"/" + name;
            if (!HaulPaths::IsInside(folder, root))
                continue;
            // Downloads, archived production files and the job log live
            // here: root's own. Below the data folder the walk goes from its
            // descriptor, one name at a time, so what is made is below it.
            Platform::CFd dir = OpenOrdinary(dataDir);
            if (!dir.Valid())
                return dir;
            std::wstring path = root;
            dir = OpenPrivateIn(dir.Get(), Platform::WideToUtf8(name), path);
            std::size_t at = root.size();
            // Here `at` is the end of the part already opened. For /data/Staging/a/b it starts at
            // 13; the next slash is at 15, so "a" is opened, then no slash follows and "b" is
            // opened as the last name. A folder equal to its root skips the loop, and a failed
            // step ends it with the invalid descriptor.
            while (dir.Valid() && at < folder.size()) {
                const std::size_t next = folder.find(L'/', at + 1);
                path = folder.substr(0, next);
                dir = OpenPrivateIn(dir.Get(), Platform::WideToUtf8(folder.substr(at + 1, next - at - 1)), path);
                if (next == std::wstring::npos)
                    break;
                at = next;
            }
            return dir;
        }
    }
    return OpenOrdinary(folder);
}

// An empty path counts as confirmed, although OpenHaulFolder refuses it with EINVAL. Otherwise the
// folder is made as a side effect and its descriptor is not kept.
bool ConfirmHaulFolder(const std::wstring& folder)
{
    return HaulPaths::Normalise(folder).empty() || OpenHaulFolder(folder).Valid();
}
