// The job-node factory: fills a node of the client's job chain for its
// phase just before it runs, and the readiness test of each operation.
#include "transfers/client/TransferClient.h"

#include "transfers/ManifestValidation.h"
#include "transfers/UpdateFile.h"
#include "transfers/utils/ClientLog.h"
#include "transfers/client/ServerCredential.h"
#include "transfers/requests/PostReqInfo.h"
#include "transfers/transfer/TransferReqInfo.h"

namespace {

// A node (a new one when null) for a phase that moves `count` files: no
// response action, the server's answer is the files themselves.
JobNode* FileTransferNode(JobNode* node, CRequestInfo* request, CActionCallback* callback, int phase, int count)
{
    if (!node)
        node = new JobNode;
    node->request = request;
    node->callback = callback;
    // Set even though a new node is filled here too: a reused node may still carry the handler of
    // a post or check phase.
    node->responseAction = nullptr;
    node->phase = phase;
    node->count = count;
    return node;
}

} // namespace

// Each phase goes to its Prepare method, which fills the given node or makes one when `node` is
// null. A null result from the download or manifest-files phase means there is nothing to run; the
// node passed in is then neither changed nor freed here, so it is still the caller's. An unknown
// phase hands `node` back as it came, null included.
JobNode* CTransferClient::CreateJobNode(JobNode* node, int phase)
{
    switch (phase) {
    case JOB_PHASE_POST:
        return PreparePost(node);
    case JOB_PHASE_DOWNLOAD:
        return PrepareDownload(node);
    case JOB_PHASE_CHECK:
        return PrepareCheck(node);
    case JOB_PHASE_MANIFEST_FILES:
        return PrepareNewManifestFiles(node);
    default:
        return node;
    }
}

// Unlike the other Prepare methods, this one does not call Release on the request, so what was put
// in it before is not cleared here.
JobNode* CTransferClient::PreparePost(JobNode* node)
{
    auto* request = GetRequest(HAUL_REQ_POST);
    request->SetURL(GetBaseURL());
    {
        // The lock spans both the null test and the use of the raw pointer, so a thread replacing
        // the policy under the same lock cannot free it in between.
        std::lock_guard<std::mutex> lock(m_settingsLock);
        if (m_proxyPolicy)
            request->SetProxyPolicy(m_proxyPolicy.get());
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

// Builds the check request around the digest of the current manifest, then reloads that manifest's
// records for PrepareNewManifestFiles to compare against. The node is returned even when the
// records cannot be loaded: the check itself needs only the digest.
JobNode* CTransferClient::PrepareCheck(JobNode* node)
{
    std::shared_ptr<CAbstractFile> current = m_merge->CurrentManifestFile();
    m_manifestCRC = current->GetCrc(true);
    QVN_LOG(ClientLog(), DEBUG, L"Generated CRC for Manifest:" << current->Describe() << L" is: " << m_manifestCRC);
    SetNewManifestCRC(std::wstring());
    // The hook runs before CopyVariableMap, so variables it sets on the client can still go out
    // with this request. It is called with no lock taken in this method, which leaves it free to
    // call back into the client.
    if (HAULPreHeartBeatFunc preHeartBeat = m_preHeartBeat)
        preHeartBeat(m_id);

    if (!node)
        node = new JobNode;
    auto* request = static_cast<CPostReqInfo*>(GetRequest(HAUL_REQ_CHECK));
    request->Release();
    request->SetURL(GetBaseURL());
    // The context needs at least the digest; a "CRC" the caller set wins.
    std::unique_ptr<HAULVariableMap> variables = CopyVariableMap();
    if (!variables)
        variables = std::make_unique<HAULVariableMap>();
    variables->emplace(L"CRC", m_manifestCRC);
    request->SetVariables(std::move(variables));
    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        if (m_proxyPolicy)
            request->SetProxyPolicy(m_proxyPolicy.get());
    }
    node->request = request;
    node->callback = GetCheckCallback();
    // A handler already on the node is kept. A node last filled by FileTransferNode has null here
    // and gets the check handler.
    if (!node->responseAction)
        node->responseAction = GetResponseAction(0);
    node->phase = JOB_PHASE_CHECK;
    node->count = 1;
    if (request->GetURL().empty()) {
        QVN_LOG(ClientLog(), INFO, L"Empty back end server URL, won't do the http heartbeat");
        {
            std::lock_guard<std::mutex> lock(m_crcLock);
            m_staging->RecoverStaging();
        }
        // With no URL the node still goes back, with a count of 0, and the local files are
        // compared below all the same.
        node->count = 0;
    }

    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        CManifestMerge::FreeFileMap(m_merge->m_manifestFiles);
    }
    QVN_LOG(ClientLog(), DEBUG, L"checking the CRC of the local files");
    std::unique_ptr<TransferFileMap> files;
    // Loading and comparing work on a local map outside m_settingsLock, so other threads are not
    // held up while files are read. On failure m_manifestFiles stays freed and m_localFilesChanged
    // keeps its earlier value.
    if (!m_merge->LoadManifest(current, files) || !files) {
        QVN_LOG(ClientLog(), DEBUG, L"didn't get the files from the current manifest file");
        CManifestMerge::FreeFileMap(files);
        return node;
    }
    // The records take the digests of the local files.
    m_localFilesChanged = CFileCRCValidator::CompareWithLocal(*files, L"prod%", false);
    std::lock_guard<std::mutex> lock(m_settingsLock);
    m_merge->m_manifestFiles = std::move(files);
    return node;
}

// Loads the new manifest and passes its records through the validator steps, which work on the
// same map; what is left becomes the request's file map. Null when the manifest does not load or
// one of its URLs is refused.
JobNode* CTransferClient::PrepareNewManifestFiles(JobNode* node)
{
    // A new download replaces what an earlier one handed over, whether or
    // not it ends well.
    auto* request = static_cast<CTransferReqInfo*>(GetRequest(HAUL_REQ_MANIFEST_FILES));
    request->Release();
    DropDownloadedRecords();
    auto manifest = std::make_shared<CDiskFile>(m_newManifestPath, false);
    std::unique_ptr<TransferFileMap> files;
    if (!m_merge->LoadManifest(manifest, files) || !files) {
        QVN_LOG(ClientLog(), INFO, L"failed to load the new manifest file " << manifest->Describe());
        CManifestMerge::FreeFileMap(files);
        return nullptr;
    }
    CFileCRCValidator::CompareWithLocal(*files, L"prod%", true);
    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        // The records compared against are those PrepareCheck stored, so the check has to be
        // prepared first, and they must not be freed before this call.
        CFileCRCValidator::RemoveFileByCRC(m_merge->m_manifestFiles.get(), *files);
    }
    CFileCRCValidator::VerifyStaged(*files);
    if (m_staged)
        CFileCRCValidator::DropUnstaged(*files);
    // One refused source refuses the update: a partial one is no better.
    if (!CheckManifestUrls(*files)) {
        CManifestMerge::FreeFileMap(files);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        // Freed only once the URLs have passed: a manifest refused above leaves the current
        // records in place.
        CManifestMerge::FreeFileMap(m_merge->m_manifestFiles);
    }

    request->SetURL(GetBaseURLFolder());
    // Records that name no credential of their own get the configured one;
    // the transfer sends it only where it cannot be read on the way.
    const CServerCredential credential = ReadServerCredential();
    request->SetCredential(credential.userName, credential.password);
    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        if (m_proxyPolicy)
            request->SetProxyPolicy(m_proxyPolicy.get());
    }
    // Taken before the move below, which leaves `files` null. Unlike in PrepareDownload, an empty
    // map is not turned down here and gives a count of 0.
    const int count = static_cast<int>(files->size());
    request->SetTransferFileMap(std::move(files));

    return FileTransferNode(node, request, GetManifestFileCallback(), JOB_PHASE_MANIFEST_FILES, count);
}

// Pairs m_sources and m_targets by index and stops at the shorter list: three sources with two
// targets give two records. With no pair at all it returns null, after the earlier records have
// been dropped.
JobNode* CTransferClient::PrepareDownload(JobNode* node)
{
    auto* request = static_cast<CTransferReqInfo*>(GetRequest(HAUL_REQ_DOWNLOAD));
    request->Release();
    DropDownloadedRecords();
    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        // One of the two is enough: a user name with an empty password is still set.
        if (!m_userName.empty() || !m_password.empty())
            request->SetCredential(m_userName, m_password);
        if (m_proxyPolicy)
            request->SetProxyPolicy(m_proxyPolicy.get());
    }
    auto files = std::make_unique<TransferFileMap>();
    for (size_t i = 0; i < m_sources.size() && i < m_targets.size(); ++i) {
        // The key joins both ends, so a repeated pair is fetched once while one source may go to
        // several targets: a to x, a to y and a to x again give the keys "a-x" and "a-y", a count
        // of 2.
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
    request->SetTransferFileMap(std::move(files));
    return FileTransferNode(node, request, GetActionCallback(), JOB_PHASE_DOWNLOAD, count);
}

// `dflt` can only lower the answer: it is returned when the settings that `kind` needs are
// present, otherwise false, as for an unknown kind. Kind 4 asks only that both lists are
// non-empty, not that they are equally long.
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
