#include "transfers/UpdateFile.h"

#include "logging/Logger.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"
#include "transfers/HAULProperties.h"
#include "transfers/manifest/ManifestPaths.h"
#include "utilities/FileUtils.h"
#include "utilities/QvnException.h"

#include <cerrno>
#include <sys/stat.h>

namespace {

CLogger s_updateFileLogger("CUpdateFile");

// Makes one folder 0700, or takes group and other rights from an existing
// one; a link or a file in its place is refused.
bool MakePrivate(const std::string& path)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        const int err = errno;
        QVN_LOG(s_updateFileLogger, ERROR,
                L"[ConfirmHaulFolder] cannot make " << Platform::Utf8ToWide(path) << L": "
                                                    << Platform::Win32ErrorText(Platform::ErrnoToWin32(err)));
        return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        QVN_LOG(s_updateFileLogger, ERROR,
                L"[ConfirmHaulFolder] not a folder (a link is not followed here): " << Platform::Utf8ToWide(path));
        return false;
    }
    if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
        QVN_LOG(s_updateFileLogger, ERROR, L"[ConfirmHaulFolder] cannot make 0700: " << Platform::Utf8ToWide(path));
        return false;
    }
    return true;
}

bool ConfirmOrdinary(const std::wstring& folder)
{
    try {
        ConfirmPath(folder);
        return true;
    } catch (const CQvnException&) {
    } catch (const std::exception&) {
    }
    QVN_LOG(s_updateFileLogger, ERROR, L"[ConfirmHaulFolder] cannot make the folder " << folder);
    return false;
}

} // namespace

std::shared_ptr<CAbstractFile> CreateUpdateFile(const std::wstring& stage, const CTransferFileInfo* record,
                                                const std::wstring& path, bool inDatabase, const std::wstring& type,
                                                bool folderMode)
{
    if (inDatabase)
        return std::make_shared<CDBFile>(path, folderMode, stage, type, record ? record->m_strVersion : std::wstring(),
                                         record ? record->m_strActionID : std::wstring());
    return std::make_shared<CDiskFile>(path, folderMode);
}

bool ConfirmHaulFolder(const std::wstring& folderIn)
{
    const std::wstring folder = HaulPaths::Normalise(folderIn);
    if (folder.empty())
        return true;
    const std::wstring dataDir = HaulPaths::Normalise(CHAULProperties::Instance().GetDataDir());
    if (!dataDir.empty()) {
        for (const wchar_t* name : {L"Staging", L"Archive", L"Cfg"}) {
            const std::wstring root = dataDir == L"/" ? dataDir + name : dataDir + L"/" + name;
            if (!HaulPaths::IsInside(folder, root))
                continue;
            // Downloads, archived production files and the job log live
            // here: root's own.
            if (!ConfirmOrdinary(dataDir))
                return false;
            std::wstring path = root;
            if (!MakePrivate(Platform::WideToUtf8(path)))
                return false;
            std::size_t at = root.size();
            while (at < folder.size()) {
                const std::size_t next = folder.find(L'/', at + 1);
                path = folder.substr(0, next);
                if (!MakePrivate(Platform::WideToUtf8(path)))
                    return false;
                if (next == std::wstring::npos)
                    break;
                at = next;
            }
            return true;
        }
    }
    return ConfirmOrdinary(folder);
}
