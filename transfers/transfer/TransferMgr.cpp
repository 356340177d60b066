/*
 * Slides a window of m_nBatch requests, beginning at m_nStart, over the job's request list.
 * Initialize resets the window before the derived manager's DoInitialize runs, NextBatch moves it,
 * and connecting or disconnecting completion handlers touches just the requests inside it. The
 * folders confirmed for the job are remembered until the next Initialize.
 */
#include "transfers/transfer/TransferMgr.h"

#include "logging/Logger.h"
#include "platform/fs/FileIo.h"
#include "platform/text/Utf.h"
#include "transfers/UpdateFile.h"
#include "transfers/requests/RequestInfo.h"

#include <algorithm>
#include <cerrno>

namespace {

CLogger s_transferMgrLogger("CTransferMgr");

} // namespace

bool CBaseTransferMgr::Initialize(CRequestInfo* request)
{
    m_nStart = -1;
    m_nBatch = 0;
    m_nTotal = 0;
    m_requestList.clear();
    m_confirmedFolders.clear();
    return DoInitialize(request);
}

void CBaseTransferMgr::Uninitialize()
{
    // Every batch's handlers: no completion reaches the thread after the job.
    for (CRequestInfo* request : m_requestList)
        request->DisconnectCompletion();
    m_requestList.clear();
    Cleanup();
}

void CBaseTransferMgr::NextBatch()
{
    // The value -1 marks a job before its first batch. With 95 requests and a maximum of 40, the
    // windows are 0 to 39, 40 to 79 and 80 to 94; then 80 + 15 is no longer below 95 and
    // HasMoreBatches returns false.
    m_nStart = m_nStart == -1 ? 0 : m_nStart + m_nBatch;
    m_nBatch = std::min(MaxBatchSize(), std::max(0, m_nTotal - m_nStart));
}

void CBaseTransferMgr::ConnectCompletion(const CompletionHandler& handler)
{
    for (int i = std::max(0, m_nStart); i < m_nStart + m_nBatch && i < static_cast<int>(m_requestList.size()); ++i)
        m_requestList[i]->ConnectCompletion(handler);
}

void CBaseTransferMgr::DisconnectCompletion()
{
    for (int i = std::max(0, m_nStart); i < m_nStart + m_nBatch && i < static_cast<int>(m_requestList.size()); ++i)
        m_requestList[i]->DisconnectCompletion();
}

bool CBaseTransferMgr::ConfirmFolder(const std::wstring& folder)
{
    if (m_confirmedFolders.count(folder))
        return true;
    if (!ConfirmHaulFolder(folder))
        return false;
    // Remembered on success alone, so a folder that could not be made is tried again for the next
    // file in it.
    m_confirmedFolders.insert(folder);
    return true;
}

bool CBaseTransferMgr::SyncFoldersOf(const std::vector<std::wstring>& files)
{
    std::vector<std::string> folders;
    for (const std::wstring& file : files) {
        const std::string path = Platform::WideToUtf8(file);
        const std::size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(folder);
    }
    std::string failed;
    if (Platform::SyncFileSystems(folders, &failed))
        return true;
    // Copied first, because the calls that build the log line may change errno.
    const int error = errno;
    QVN_LOG(s_transferMgrLogger, ERROR,
            L"the downloaded files in " << Platform::Utf8ToWide(failed) << L" cannot be flushed: " << error);
    return false;
}
