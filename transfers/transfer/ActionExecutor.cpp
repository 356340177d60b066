#include "transfers/transfer/ActionExecutor.h"

#include "logging/Logger.h"
#include "transfers/TransferFileInfo.h"
#include "transfers/UpdateFile.h"
#include "utilities/FileUtils.h"
#include "utilities/ZipFile.h"

#include <cstdio>

#include "platform/text/Utf.h"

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
    try {
        const size_t slash = path.find_last_of(L'/');
        const std::wstring folder = slash == std::wstring::npos ? std::wstring(L".") : path.substr(0, slash);
        if (slash != std::wstring::npos && slash > 0 && !ConfirmHaulFolder(folder))
            return false;
        CZipFile zip(path);
        zip.ExtractAll(folder);
        zip.Close();
    } catch (...) {
        QVN_LOG(s_actionExecutorLogger, ERROR, L"exception during unzip file: " << path);
        return false;
    }
    if (std::remove(Platform::WideToUtf8(path).c_str()) != 0) {
        QVN_LOG(s_actionExecutorLogger, INFO, L"Unable to delete downloaded zip file:  " << path);
        return false;
    }
    return true;
}
