#include "transfers/transfer/TransferMgr.h"

#include "transfers/requests/RequestInfo.h"

#include <algorithm>

bool CBaseTransferMgr::Initialize(CRequestInfo* request)
{
    m_nStart = -1;
    m_nBatch = 0;
    m_nTotal = 0;
    m_requestList.clear();
    return DoInitialize(request);
}

void CBaseTransferMgr::Uninitialize()
{
    // Every batch's handlers: no completion reaches the thread after the job.
    for (CRequestInfo* request : m_requestList)
        request->m_connection.disconnect();
    m_requestList.clear();
    Cleanup();
}

void CBaseTransferMgr::NextBatch()
{
    m_nStart = m_nStart == -1 ? 0 : m_nStart + m_nBatch;
    m_nBatch = std::min(MaxBatchSize(), std::max(0, m_nTotal - m_nStart));
}

void CBaseTransferMgr::ConnectCompletion(const CompletionHandler& handler)
{
    for (int i = std::max(0, m_nStart); i < m_nStart + m_nBatch && i < static_cast<int>(m_requestList.size()); ++i)
        m_requestList[i]->m_connection = m_requestList[i]->m_sigCompleted.connect(handler);
}

void CBaseTransferMgr::DisconnectCompletion()
{
    for (int i = std::max(0, m_nStart); i < m_nStart + m_nBatch && i < static_cast<int>(m_requestList.size()); ++i)
        m_requestList[i]->m_connection.disconnect();
}
