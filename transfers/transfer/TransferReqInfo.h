#pragma once
// CTransferReqInfo: the request of a download (the records of a new
// manifest, request kind 3, or of an explicit download, kind 4). It holds
// the file records, splits those still to transfer into one child request
// per file (each child is one transfer), keeps already staged records apart,
// passes a final status down to its children and runs the post-transfer
// actions over every record.
#include "transfers/HAULUtils.h"
#include "transfers/TransferFileInfo.h"
#include "transfers/DownloadedRecords.h"
#include "transfers/joblog/JobLogEntry.h"
#include "transfers/requests/RequestInfo.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class IRequestOwner;

class CTransferReqInfo : public CRequestInfo, public IJobLogEntry {
public:
    // The records a request transfers itself; not owned through this map.
    using FileRefMap = std::map<std::wstring, CTransferFileInfo*>;
    // Children by their m_strHashValue (CHAULUtils::ChildHashValue).
    using ChildMap = std::map<std::wstring, std::unique_ptr<CTransferReqInfo>>;

    explicit CTransferReqInfo(IRequestOwner* client);
    ~CTransferReqInfo() override;

    // Frees the records (when owned), the children and the staged list;
    // the status becomes 2 (not run).
    void Release() override;
    // Success is sticky: once 1 the request stays 1. Every child gets the
    // status. A script-like record is re-saved in the encrypted-file form on
    // success; when that fails the status becomes TRANSFER_FAILED.
    void SetStatus(int status) override;
    // A first record with a user name or password of its own, else the base's answer.
    bool HasCredentials() override;
    // Staged records, then own records, then the children; the first false ends it.
    bool RunActions(CActionExecutorBase* executor) override;
    // Writes this request's entry (its jobs and files) into the job log; a
    // failed write is logged at ERROR.
    void SaveJobLog() override;
    // A child hands the call to its parent; the top request saves. The
    // entry is taken under the status lock, the file written outside it.
    void UpdateJobLog() override;
    // Unfinished jobs get their ids back from the job log; false without an
    // entry or without a client.
    bool SyncWithJobLog() override;

    // The rollback list of the last successful update (CJobLogProfile::GetRollbackList).
    bool LoadTnsferFLFmJobLog(TransferFileMap& map);
    // One attribute of this request's job log entry ("Rollback"); false
    // without an entry (or, for the update, when the write fails).
    bool UpdateTopAttribute(const std::wstring& name, const std::wstring& value);
    bool GetTopAttribute(const std::wstring& name, std::wstring& value);
    // The job log name: the client's new manifest path, else built from
    // the records at each call ("-<src>-<dst>-<action>-<crc>" each).
    std::wstring GetName() override;
    bool RestoreJobId(const std::wstring& hash, const HAULJobId& id) override;
    IRequestOwner* Owner() override { return m_pClient; }
    // This request's `Job` element with its `File` elements; nothing
    // without records of its own.
    void AppendJobLogEntry(std::wstring& text);
    // The whole `Manifest` element SaveJobLog writes.
    std::wstring BuildJobLogEntry();

    // A map the caller keeps. Splitting (the default) makes one child per
    // unstaged record; a request that does not split transfers the map's
    // records itself.
    void SetTransferFileMap(TransferFileMap* map);
    // The same for a map the request takes: Release frees it and its records.
    void SetTransferFileMap(std::unique_ptr<TransferFileMap> map);
    // Without children: this request when the hash is its own; with
    // children: the child under that hash. Null otherwise.
    CTransferReqInfo* FindRequestByHash(const std::wstring& hash);
    // "QVR HAUL BITS JOB" and "-<source>" per record (or the hash value),
    // at most 255 characters.
    std::wstring GetJobDisplayName() const;
    void SetJobGuid(const HAULJobId& id);
    void ClearJobGuid();

    // The records of a download that ended well, moved out for the apply
    // step, with their post actions in RunActions' order. The request's own
    // lists still point at them until Release, which must come before the
    // records go.
    CDownloadedRecords TakeDownloadedRecords();

    // The first record this request transfers itself, or null.
    CTransferFileInfo* FirstRecord() const;
    // The records this request transfers itself; null when it split them
    // off (or has none).
    FileRefMap* OwnRecords() const { return m_pFileMap.get(); }
    // Whether SetTransferFileMap split the records off (into no children
    // when every one was staged), and the one-file requests, in hash order.
    bool IsSplit() const { return m_pChildren != nullptr; }
    std::vector<CTransferReqInfo*> Children() const;
    // The request this one was split off from, or this one.
    CTransferReqInfo* Top() { return m_pParent ? m_pParent : this; }
    // The background job that transfers this request's records; null before
    // one was made or found in the job log.
    const HAULJobId* JobGuid() const { return m_pJobGuid.get(); }
    // The name the job log and a background job know a one-file request
    // by; a request of its own without records is named by it too.
    const std::wstring& HashValue() const { return m_strHashValue; }
    void SetHashValue(const std::wstring& hash) { m_strHashValue = hash; }
    // Whether the records are split into one child request each.
    void SetSplit(bool split) { m_bSplit = split; }
    // The already staged records, which no transfer fetches.
    std::vector<CTransferFileInfo*> StagedRecords() const;

private:
    std::unique_ptr<FileRefMap> m_pFileMap;
    std::unique_ptr<TransferFileMap> m_pOwnedFileMap;
    std::unique_ptr<ChildMap> m_pChildren;
    std::unique_ptr<std::vector<CTransferFileInfo*>> m_pStagedFiles; // records owned by a file map
    std::unique_ptr<HAULJobId> m_pJobGuid;
    bool m_bSplit = true;
    IRequestOwner* m_pClient;             // not owned
    CTransferReqInfo* m_pParent = nullptr; // not owned
    std::wstring m_strHashValue;
    std::wstring m_strName;

    void AddChild(CTransferFileInfo* record);
    // Staged records, own records, then the children's: RunActions' order.
    void CollectRecords(std::vector<CTransferFileInfo*>& records) const;
    // False, logged, for a request without its client.
    bool HasClient() const;
};
