// The job-node factory: fills a node of the client's job chain for its
// phase just before it runs, and the readiness test of each operation.
#include "transfers/client/TransferClient.h"

#include "transfers/client/ClientLog.h"
#include "transfers/requests/PostReqInfo.h"
#include "transfers/transfer/TransferReqInfo.h"

JobNode* CTransferClient::CreateJobNode(JobNode* node, int phase)
{
    switch (phase) {
    case JOB_PHASE_POST:
        return PreparePost(node);
    case JOB_PHASE_DOWNLOAD:
        return PrepareDownload(node);
    case JOB_PHASE_CHECK:
    case JOB_PHASE_MANIFEST_FILES:
        // Manifest checks and their downloads come with the scheduled
        // checks; until then such a job fails (the thread reports it).
        QVN_LOG(ClientLog(), ERROR, L"job phase " << phase << L" (manifest check) is not available in this build");
        return nullptr;
    default:
        return node;
    }
}

JobNode* CTransferClient::PreparePost(JobNode* node)
{
    auto* request = GetRequest(HAUL_REQ_POST);
    request->m_strURL = GetBaseURL();
    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        if (m_proxyPolicy)
            request->m_pProxyPolicy = m_proxyPolicy.get();
    }
    if (!node)
        node = new JobNode;
    node->request = request;
    node->callback = GetUploadCallback();
    node->responseAction = GetResponseAction(1);
    node->phase = JOB_PHASE_POST;
    node->count = 1;
    return node;
}

JobNode* CTransferClient::PrepareDownload(JobNode* node)
{
    auto* request = static_cast<CTransferReqInfo*>(GetRequest(HAUL_REQ_DOWNLOAD));
    request->Release();
    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        if (!m_userName.empty() || !m_password.empty()) {
            request->m_strUserName = m_userName;
            request->m_strPassword = m_password;
        }
        if (m_proxyPolicy)
            request->m_pProxyPolicy = m_proxyPolicy.get();
    }
    auto files = std::make_unique<TransferFileMap>();
    for (size_t i = 0; i < m_sources.size() && i < m_targets.size(); ++i) {
        const std::wstring key = m_sources[i] + L"-" + m_targets[i];
        if (files->count(key))
            continue;
        auto record = std::make_unique<CTransferFileInfo>();
        record->m_strSrc = m_sources[i];
        record->m_strDst = m_targets[i];
        files->emplace(key, std::move(record));
    }
    if (files->empty()) {
        QVN_LOG(ClientLog(), ERROR, L"something is wrong here no transfer files");
        return nullptr;
    }
    const int count = static_cast<int>(files->size());
    request->SetTransferFileMap(files.release(), true);
    if (!node)
        node = new JobNode;
    node->request = request;
    node->callback = GetActionCallback();
    node->responseAction = nullptr;
    node->phase = JOB_PHASE_DOWNLOAD;
    node->count = count;
    return node;
}

bool CTransferClient::IsReadyFor(int kind, bool dflt)
{
    bool ready = false;
    switch (kind) {
    case 0:
        ready = !m_stagingDir.empty() && !m_manifestPath.empty();
        break;
    case 1:
        ready = true;
        break;
    case 2:
        ready = !GetBaseURL().empty();
        break;
    case 3:
        ready = !m_stagingDir.empty() && !m_manifestPath.empty() && !m_newManifestPath.empty();
        break;
    case 4:
        ready = !m_sources.empty() && !m_targets.empty();
        break;
    default:
        break;
    }
    return ready ? dflt : false;
}
