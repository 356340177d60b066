#include "transfers/transfer/ActionExecutor.h"

#include "logging/Logger.h"
#include "transfers/TransferFileInfo.h"
#include "transfers/UpdateFile.h"
#include "utilities/FileUtils.h"
#include "utilities/ZipFile.h"

#include "platform/fs/BelowBase.h"
#include "platform/text/Utf.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>

namespace {
CLogger s_actionExecutorLogger("CActionExecutor");
} // namespace

bool CActionExecutor::Execute(CTransferFileInfo* record)
{
    if (!record)
        return false;
    switch (record->m_nActionType) {
    case CTransferFileInfo::ACTION_EXE:
        QVN_LOG(s_actionExecutorLogger, DEBUG, L"cmdline to execute: " << record->m_strAction << L" with type:" << record->m_strType);
        return true;
    case CTransferFileInfo::ACTION_SHELL:
        QVN_LOG(s_actionExecutorLogger, DEBUG, L"shell to execute: " << record->m_strAction);
        return false;
    case CTransferFileInfo::ACTION_UNZIP:
        return Unzip(record->m_strTarget);
    case CTransferFileInfo::ACTION_ENCRYPT_DECRYPT:
        QVN_LOG(s_actionExecutorLogger, DEBUG, L"encrypt/decrypt file: " << record->m_strTarget);
        return !record->m_strTarget.empty() && FileExists(record->m_strTarget) == 1;
    default:
        return true;
    }
}

bool CActionExecutor::Unzip(const std::wstring& path)
{
    QVN_LOG(s_actionExecutorLogger, DEBUG, L"unzip the zip file: " << path);
    if (path.empty() || FileExists(path) != 1)
        return false;
    const size_t slash = path.find_last_of(L'/');
    const std::wstring folder = slash == std::wstring::npos ? std::wstring(L".") : path.substr(0, slash);
    if (slash != std::wstring::npos && slash > 0 && !ConfirmHaulFolder(folder))
        return false;
    // The folder is opened once; the archive is read, unpacked and deleted
    // in it, so a link planted on its path meanwhile leads none of it out.
    std::string name;
    Platform::CFd folderFd = Platform::OpenParentPath(Platform::WideToUtf8(path), name, Platform::kTrustedLinks);
    std::string failure;
    try {
        // Never through a link: the file deleted below is the one read. Not
        // blocking, nor read, when it is a FIFO.
        const Platform::CFd zipFd =
            folderFd.Valid() ? Platform::OpenInFolder(folderFd.Get(), name, O_RDONLY | O_NONBLOCK) : Platform::CFd();
        struct stat st {};
        if (zipFd.Valid() && (::fstat(zipFd.Get(), &st) != 0 || !S_ISREG(st.st_mode))) {
            failure = "not a regular file";
        } else if (zipFd.Valid()) {
            CZipFile zip(Platform::Utf8ToWide(Platform::FdPath(zipFd.Get())));
            zip.ExtractAll(folderFd.Get(), folder);
            zip.Close();
        } else {
            failure = std::string("cannot open it: ") + std::strerror(errno);
        }
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    if (!failure.empty()) {
        QVN_LOG(s_actionExecutorLogger, ERROR, L"exception during unzip file: " << path);
        QVN_LOG(s_actionExecutorLogger, DEBUG, path << L": " << Platform::Utf8ToWide(failure));
        return false;
    }
    if (!Platform::DeleteInFolder(folderFd.Get(), name)) {
        QVN_LOG(s_actionExecutorLogger, INFO, L"Unable to delete downloaded zip file:  " << path);
        return false;
    }
    return true;
}
