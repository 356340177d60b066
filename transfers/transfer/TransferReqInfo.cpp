/*
 * Holds the file records of a download and turns them into one-file child requests, each with its
 * own status, hash and background job id. SetTransferFileMap sorts the records into own, staged
 * and child lists, which point at records that a file map owns. SetStatus then runs down from a
 * request to its children, while UpdateJobLog runs up from a child to its parent, so one job log
 * entry covers the whole tree. RunActions and TakeDownloadedRecords walk the same lists once the
 * transfers have ended. The status and the job log entry share one process-wide lock.
 */
#include "transfers/transfer/TransferReqInfo.h"

#include "logging/Logger.h"
#include "platform/text/UrlRules.h"
#include "transfers/requests/RequestOwner.h"
#include "transfers/joblog/JobLogProfile.h"
#include "transfers/requests/ActionExecutorBase.h"
#include "utilities/CryptMarkup.h"

#include <mutex>

namespace {

CLogger s_transferReqInfoLogger("CTransferReqInfo");

// One lock for every request: a status change and the building of a job-log
// entry never interleave; the file is written outside it (UpdateJobLog).
std::recursive_mutex& JobLogMutex()
{
    // Recursive because SetStatus holds it while it calls SetStatus on each child, which takes it
    // again on the same thread.
    static std::recursive_mutex lock;
    return lock;
}

constexpr const wchar_t* kJobName = L"QVR HAUL BITS JOB";
constexpr const wchar_t* kDefaultManifestVersion = L"1.0.0.0";

// One attribute as the job log writes it: a blank, name="value" (escaped), a blank.
void AppendAttribute(std::wstring& text, const wchar_t* name, const std::wstring& value)
{
    text += L' ';
    text += name;
    text += L"=\"";
    text += CJobLogProfile::EscapeValue(value);
    text += L"\" ";
}
constexpr size_t kMaxDisplayName = 255;

} // namespace

CTransferReqInfo::CTransferReqInfo(IRequestOwner* client) : m_pClient(client) {}

CTransferReqInfo::~CTransferReqInfo()
{
    Release();
}

void CTransferReqInfo::Release()
{
    CRequestInfo::Release();
    m_pFileMap.reset();
    m_pOwnedFileMap.reset(); // its records with it
    m_pChildren.reset();
    m_pStagedFiles.reset();
    // Calls the base directly: the override in this class keeps a success once reached, so a
    // finished request would stay at 1 instead of going back to 2.
    CRequestInfo::SetStatus(2);
    m_pJobGuid.reset();
    m_strName.clear();
}

void CTransferReqInfo::SetTransferFileMap(std::unique_ptr<TransferFileMap> map)
{
    // The plain pointer is taken before the move, which leaves map null. The records themselves
    // stay where they are, so the pointers that the other overload stores remain valid for as long
    // as m_pOwnedFileMap holds them.
    TransferFileMap* records = map.get();
    m_pOwnedFileMap = std::move(map);
    SetTransferFileMap(records);
}

void CTransferReqInfo::SetTransferFileMap(TransferFileMap* map)
{
    QVN_LOG(s_transferReqInfoLogger, TRACE, L"SetTransferFileMap");
    if (!map)
        return;
    // The two modes treat a second call differently: an unsplit request replaces its list of own
    // records, while a split one adds to the children and staged records it already has.
    if (!m_bSplit) {
        m_pFileMap = std::make_unique<FileRefMap>();
        for (auto& entry : *map)
            (*m_pFileMap)[entry.first] = entry.second.get();
        return;
    }
    // Made even when no record ends up in it, because IsSplit and FindRequestByHash go by whether
    // the map exists, not by its size.
    if (!m_pChildren)
        m_pChildren = std::make_unique<ChildMap>();
    for (auto& entry : *map) {
        CTransferFileInfo* record = entry.second.get();
        if (!record)
            continue;
        if (record->m_bStaged) {
            if (!m_pStagedFiles)
                m_pStagedFiles = std::make_unique<std::vector<CTransferFileInfo*>>();
            m_pStagedFiles->push_back(record);
        } else {
            AddChild(record);
        }
    }
}

void CTransferReqInfo::AddChild(CTransferFileInfo* record)
{
    auto child = std::make_unique<CTransferReqInfo>(m_pClient);
    // Keeps the tree two levels deep: a child transfers its record itself, so its parent is also
    // the top request that Top returns.
    child->m_bSplit = false;
    // Proxy policy and credentials are read from the parent at this moment, so they must be set on
    // it before the file map is.
    child->SetProxyPolicy(GetProxyPolicy());
    child->SetCredential(GetUserName(), GetPassword());
    child->SetURL(record->m_strSrc);
    child->m_pFileMap = std::make_unique<FileRefMap>();
    (*child->m_pFileMap)[record->GetKey()] = record;
    child->m_pParent = this;
    child->m_strHashValue = CHAULUtils::ChildHashValue(record->GetKey(), record->m_strSrc, record->m_strCrc);
    const std::wstring hash = child->m_strHashValue;
    // Checked before the insert so that the first child keeps its place. The second child is freed
    // on return; its record stays in the file map, which owns it, but is not in the lists walked
    // for the job log and the post actions.
    if (m_pChildren->count(hash)) {
        // Same key, source and digest: the same file twice; one transfer does.
        QVN_LOG(s_transferReqInfoLogger, DEBUG, L"duplicate record, transferred once: " << Platform::RedactUrlForLog(record->m_strSrc));
        return;
    }
    (*m_pChildren)[hash] = std::move(child);
}

CTransferFileInfo* CTransferReqInfo::FirstRecord() const
{
    if (!m_pFileMap || m_pFileMap->empty())
        return nullptr;
    return m_pFileMap->begin()->second;
}

void CTransferReqInfo::SetStatus(int status)
{
    std::lock_guard<std::recursive_mutex> guard(JobLogMutex());
    // A split request has no m_pFileMap, so the re-save happens in the child that holds the
    // record. It must come before the status is stored, since a failure here turns the success
    // into TRANSFER_FAILED and a stored success could not be taken back.
    if (status == TRANSFER_SUCCESS && m_pFileMap) {
        // Unflushed: the transfer manager syncs the batch's file systems once
        // (MakeDurable) before the batch's end is recorded or reported.
        for (auto& entry : *m_pFileMap) {
            CTransferFileInfo* record = entry.second;
            if (record && record->m_bScript && !CCryptMarkup::ReSave(record->m_strDst, CCryptMarkup::Flush::ByCaller)) {
                QVN_LOG(s_transferReqInfoLogger, ERROR, L"error during encrption for file: " << record->m_strDst);
                status = TRANSFER_FAILED;
            }
        }
    }
    // Lets a parent pass a failure down without undoing finished work: of three children where one
    // has already succeeded, that one stays at success and the other two become failed.
    if (GetStatus() != TRANSFER_SUCCESS)
        CRequestInfo::SetStatus(status);
    if (m_pChildren) {
        for (auto& child : *m_pChildren)
            child.second->SetStatus(status);
    }
}

bool CTransferReqInfo::HasCredentials()
{
    // Either a user name or a password is enough. A split request has no record of its own, so the
    // base answers for it.
    if (CTransferFileInfo* record = FirstRecord()) {
        if (!record->m_strUserName.empty() || !record->m_strPassword.empty())
            return true;
    }
    return CRequestInfo::HasCredentials();
}

bool CTransferReqInfo::RunActions(CActionExecutorBase* executor)
{
    if (!executor)
        return false;
    // Shared by the staged and the own records; children go through their own RunActions. A false
    // from any of them ends the whole walk, and a request without records returns true.
    auto run = [&](CTransferFileInfo* record) {
        if (executor->Execute(record))
            return true;
        QVN_LOG(s_transferReqInfoLogger, DEBUG, L"Action is failed and the rest of actions won't be executed");
        return false;
    };
    if (m_pStagedFiles) {
        for (CTransferFileInfo* record : *m_pStagedFiles) {
            if (!run(record))
                return false;
        }
    }
    if (m_pFileMap) {
        for (auto& entry : *m_pFileMap) {
            if (!run(entry.second))
                return false;
        }
    }
    if (m_pChildren) {
        for (auto& child : *m_pChildren) {
            if (!child.second->RunActions(executor))
                return false;
        }
    }
    return true;
}

std::vector<CTransferReqInfo*> CTransferReqInfo::Children() const
{
    std::vector<CTransferReqInfo*> children;
    if (m_pChildren)
        for (const auto& child : *m_pChildren)
            children.push_back(child.second.get());
    return children;
}

std::vector<CTransferFileInfo*> CTransferReqInfo::StagedRecords() const
{
    return m_pStagedFiles ? *m_pStagedFiles : std::vector<CTransferFileInfo*>();
}

CDownloadedRecords CTransferReqInfo::TakeDownloadedRecords()
{
    CDownloadedRecords records;
    // The pointers are collected before the map moves out. Moving it hands over the whole map
    // without touching the records, so they stay valid. If the caller kept the map, there is
    // nothing to move and files gets a null pointer.
    CollectRecords(records.postActions);
    records.files = std::move(m_pOwnedFileMap);
    return records;
}

void CTransferReqInfo::CollectRecords(std::vector<CTransferFileInfo*>& records) const
{
    // This order has to stay the same as in RunActions, since the collected list stands for the
    // order in which the post actions run.
    if (m_pStagedFiles)
        records.insert(records.end(), m_pStagedFiles->begin(), m_pStagedFiles->end());
    if (m_pFileMap)
        for (const auto& entry : *m_pFileMap)
            records.push_back(entry.second);
    if (m_pChildren)
        for (const auto& child : *m_pChildren)
            child.second->CollectRecords(records);
}

void CTransferReqInfo::SaveJobLog()
{
    QVN_TRACER(s_transferReqInfoLogger, "SaveJobLog");
    if (!m_pClient) {
        QVN_LOG(s_transferReqInfoLogger, ERROR, L"Transferclient is empty, which is not allowed");
        return;
    }
    const std::wstring name = GetName();
    if (!CJobLogProfile::Instance().SaveManifestEntry(name, BuildJobLogEntry()))
        QVN_LOG(s_transferReqInfoLogger, ERROR, L"job log entry not saved for :" << name);
}

std::wstring CTransferReqInfo::BuildJobLogEntry()
{
    const std::wstring version = m_pClient->ManifestVersionOr(kDefaultManifestVersion);
    std::wstring text = L"<Manifest";
    AppendAttribute(text, L"Name", GetName());
    AppendAttribute(text, L"OldMFName", m_pClient->ManifestPath());
    AppendAttribute(text, L"NewMFCRC", m_pClient->NewManifestCRC());
    AppendAttribute(text, L"Rollback", L"false");
    AppendAttribute(text, L"Version", version);
    AppendAttribute(text, L"TimeStamp", CHAULUtils::FormatTimeStamp(QVN::CQvnTime::GetLocalTime()));
    text += L" >\n";
    // Adds nothing for a split request, which has no own records. One with three children
    // therefore yields a single Manifest element holding three Job elements in hash order; staged
    // records do not appear.
    AppendJobLogEntry(text);
    if (m_pChildren) {
        for (auto& child : *m_pChildren)
            child.second->AppendJobLogEntry(text);
    }
    text += L"</Manifest>\n";
    return text;
}

void CTransferReqInfo::AppendJobLogEntry(std::wstring& text)
{
    if (!m_pFileMap)
        return;
    text += L"<Job";
    AppendAttribute(text, L"HashValue", m_strHashValue);
    // The attribute is written even without a background job, with an empty value.
    AppendAttribute(text, L"JobId", m_pJobGuid ? CHAULUtils::JobIdToText(*m_pJobGuid) : std::wstring());
    AppendAttribute(text, L"Status", CHAULUtils::StatusToName(GetStatus()));
    text += L" >\n";
    for (auto& entry : *m_pFileMap) {
        const CTransferFileInfo* record = entry.second;
        text += L"<File";
        AppendAttribute(text, L"Src", record->m_strSrc);
        AppendAttribute(text, L"Dst", record->m_strDst);
        AppendAttribute(text, L"Crc", record->m_strCrc);
        AppendAttribute(text, L"Target", record->m_strTarget);
        AppendAttribute(text, L"RelTarget", record->m_strRelTarget);
        text += L" >\n</File>\n";
    }
    text += L"</Job>\n";
}

std::wstring CTransferReqInfo::GetName()
{
    // Nothing is cached: the update cycle and the transfer thread ask at once.
    if (m_pClient) {
        std::wstring path = m_pClient->NewManifestPath();
        if (!path.empty())
            return path;
    }
    if (!m_strName.empty() || !m_pFileMap)
        return m_strName;
    std::wstring name;
    for (auto& entry : *m_pFileMap) {
        const CTransferFileInfo* record = entry.second;
        name += L"-" + record->m_strSrc + L"-" + record->m_strDst + L"-" + record->m_strAction + L"-" + record->m_strCrc;
    }
    return name;
}

void CTransferReqInfo::UpdateJobLog()
{
    QVN_TRACER(s_transferReqInfoLogger, "UpdateJobLog");
    if (m_pParent) {
        m_pParent->UpdateJobLog();
        return;
    }
    if (!HasClient())
        return;
    // The entry is built and put into the document under the lock, so the
    // statuses it holds are ordered with SetStatus; the file is written
    // (encrypt, fsync, rename) outside it, so the transfer workers reporting
    // a status meanwhile do not wait for the disk.
    CJobLogProfile& log = CJobLogProfile::Instance();
    std::wstring name;
    bool staged = false;
    {
        std::lock_guard<std::recursive_mutex> guard(JobLogMutex());
        name = GetName();
        staged = log.StageManifestEntry(name, BuildJobLogEntry());
    }
    // The commit is skipped when staging failed. It runs after the guard's block has closed, so
    // the lock is already free while the file is written.
    if (!staged || !log.DoCommitJobLog())
        QVN_LOG(s_transferReqInfoLogger, ERROR, L"job log entry not saved for :" << name);
}

bool CTransferReqInfo::HasClient() const
{
    if (m_pClient)
        return true;
    QVN_LOG(s_transferReqInfoLogger, ERROR, L"Transferclient is empty, which is not allowed");
    return false;
}

bool CTransferReqInfo::SyncWithJobLog()
{
    QVN_TRACER(s_transferReqInfoLogger, "SyncWithJobLog");
    // The request passes itself, so that the job log can give ids back through RestoreJobId.
    // Without a client the job log is not touched, here and in the three methods below.
    return HasClient() && CJobLogProfile::Instance().SyncWithJobLog(*this);
}

bool CTransferReqInfo::LoadTnsferFLFmJobLog(TransferFileMap& map)
{
    QVN_TRACER(s_transferReqInfoLogger, "LoadTnsferFLFmJobLog");
    return HasClient() && CJobLogProfile::Instance().GetRollbackList(*this, map);
}

bool CTransferReqInfo::UpdateTopAttribute(const std::wstring& name, const std::wstring& value)
{
    QVN_TRACER(s_transferReqInfoLogger, "UpdateTopAttribute");
    return HasClient() && CJobLogProfile::Instance().SetManifestAttribute(*this, name, value);
}

bool CTransferReqInfo::GetTopAttribute(const std::wstring& name, std::wstring& value)
{
    QVN_TRACER(s_transferReqInfoLogger, "GetTopAttribute");
    return HasClient() && CJobLogProfile::Instance().GetManifestAttribute(*this, name, value);
}

CTransferReqInfo* CTransferReqInfo::FindRequestByHash(const std::wstring& hash)
{
    // Once split, a request no longer answers to its own hash, even if it has no children; only
    // theirs are looked up.
    if (!m_pChildren)
        return hash == m_strHashValue ? this : nullptr;
    const auto it = m_pChildren->find(hash);
    return it == m_pChildren->end() ? nullptr : it->second.get();
}

std::wstring CTransferReqInfo::GetJobDisplayName() const
{
    std::wstring name = kJobName;
    bool appended = false;
    if (m_pFileMap) {
        for (auto& entry : *m_pFileMap) {
            name += L"-" + entry.second->m_strSrc;
            appended = true;
            // Stops adding sources once the limit is reached; the final substr makes the exact
            // cut. The fixed name has 17 characters, so a first source of 300 gives 17 + 1 + 300 =
            // 318, which ends the loop and is cut to 255.
            if (name.size() >= kMaxDisplayName)
                break;
        }
    }
    if (!appended)
        name += m_strHashValue;
    return name.substr(0, kMaxDisplayName);
}

bool CTransferReqInfo::RestoreJobId(const std::wstring& hash, const HAULJobId& id)
{
    // False tells the caller that no request here carries the hash, and no id is changed.
    CTransferReqInfo* job = FindRequestByHash(hash);
    if (!job)
        return false;
    job->SetJobGuid(id);
    return true;
}

void CTransferReqInfo::SetJobGuid(const HAULJobId& id)
{
    // An existing id is overwritten in place, so a pointer obtained from JobGuid stays valid and
    // shows the new value. ClearJobGuid and Release free the object and end that pointer's life.
    if (!m_pJobGuid)
        m_pJobGuid = std::make_unique<HAULJobId>();
    *m_pJobGuid = id;
}

void CTransferReqInfo::ClearJobGuid()
{
    m_pJobGuid.reset();
}
