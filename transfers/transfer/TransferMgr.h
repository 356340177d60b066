#pragma once
// Transfer managers: carry out the requests of one job node for the
// transfer thread. A manager turns a request into transfer objects, hands
// them out in batches (MaxBatchSize: 40 for HTTP, the whole job for
// background jobs), starts, polls and cancels them, and forwards
// their state changes to the job's callback.
//
// The thread's calling order: SetTimeOut, Initialize, SetCallback; per batch
// HasMoreBatches, NextBatch, GetBatchSize, DisconnectCompletion,
// ConnectCompletion, Start, then CheckStatus and Cancel while waiting; at
// the end GetTotal, IsDone, Uninitialize and deletion.
#include "transfers/HAULUtils.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

class CRequestInfo;

// What a finished transfer reports: "RESPONSE", "HEADER", "ERROR" (UTF-16
// from the received UTF-8) and "STATUS_CODE" (decimal). Empty for
// transfers that have no HTTP reply.
using TransferValues = std::map<std::wstring, std::wstring>;

// Told of a transfer's end (TRANSFER_FAILED, TRANSFER_SUCCESS,
// TRANSFER_CANCELLED) or start (TRANSFER_PENDING).
class CTransferCallback {
public:
    virtual ~CTransferCallback() = default;
    virtual void OnStateChange(CRequestInfo* request, const TransferValues& values, int state) = 0;
};

class CTransferMgr : public CTransferCallback {
public:
    using CompletionHandler = std::function<void(CRequestInfo*)>;

    void OnStateChange(CRequestInfo*, const TransferValues&, int) override {}
    // False when the request had something to transfer and no transfer
    // object could be made for it.
    virtual bool Initialize(CRequestInfo* request) = 0;
    virtual void SetCallback(CTransferCallback* callback) = 0;
    virtual bool Start() = 0;
    virtual bool IsDone() = 0;
    virtual bool Cancel() = 0;
    virtual void Uninitialize() = 0;
    virtual void CheckStatus() = 0;
    virtual int GetTotal() const = 0;
    virtual bool HasMoreBatches() const = 0;
    virtual int GetBatchSize() const = 0;
    virtual void NextBatch() = 0;
    // Connects a copy of the handler to the completion signal of each
    // request of the current batch (kept in the request's m_connection).
    virtual void ConnectCompletion(const CompletionHandler& handler) = 0;
    virtual void DisconnectCompletion() = 0;
    virtual void SetTimeOut(int milliseconds) = 0;
    virtual void SetJobType(int jobType) = 0;
    virtual void SetTotal(int total) = 0;
    virtual void AddRequest(CRequestInfo* request) = 0;
    // Once this returns true, the files of the batch's finished transfers
    // outlive a crash: the thread calls it before a batch's end is recorded
    // or reported. For a manager whose transfers flush their own files.
    virtual bool MakeDurable() { return true; }

protected:
    virtual bool DoInitialize(CRequestInfo* request) = 0;
    virtual bool Cleanup() = 0;
};

// The batch bookkeeping shared by every manager. The request at index i of
// m_requestList belongs to the derived manager's transfer object i.
class CBaseTransferMgr : public CTransferMgr {
public:
    static constexpr int BATCH_SIZE = 40;
    enum JobType { BG_BITS_JOB = 1, FG_BITS_JOB = 2, HTTP_JOB = 3 };

    bool Initialize(CRequestInfo* request) override;
    void Uninitialize() override;
    int GetTotal() const override { return m_nTotal; }
    bool HasMoreBatches() const override { return m_nStart + m_nBatch < m_nTotal; }
    int GetBatchSize() const override { return m_nBatch; }
    void NextBatch() override;
    void ConnectCompletion(const CompletionHandler& handler) override;
    void DisconnectCompletion() override;
    void SetTimeOut(int milliseconds) override { m_nTimeOutMs = milliseconds; }
    void SetJobType(int jobType) override { m_nJobType = jobType; }
    void SetTotal(int total) override { m_nTotal = total; }
    void AddRequest(CRequestInfo* request) override { m_requestList.push_back(request); }

    int GetTimeOut() const { return m_nTimeOutMs; }
    int GetJobType() const { return m_nJobType; }

    // Makes the folder once per job (ConfirmHaulFolder): the files of one
    // job mostly share a few folders.
    bool ConfirmFolder(const std::wstring& folder);

protected:
    // One syncfs per file system of the files' folders: every file written
    // and renamed there so far outlives a crash. False (logged) when one fails.
    static bool SyncFoldersOf(const std::vector<std::wstring>& files);

    // The most transfers one batch holds; the thread waits for a batch's
    // last transfer before it starts the next one.
    virtual int MaxBatchSize() const { return BATCH_SIZE; }

    int m_nStart = -1;
    int m_nTotal = 0;
    int m_nBatch = 0;
    std::vector<CRequestInfo*> m_requestList; // not owned
    int m_nTimeOutMs = 60000;
    int m_nJobType = HTTP_JOB;

private:
    std::set<std::wstring> m_confirmedFolders;
};
