#pragma once
// The transfer manager of job types 1 and 2: each request (or each child of
// a split request) downloads through one job of the background transfer
// service, which outlives this process and resumes at its next start.
#include "transfers/transfer/TransferMgr.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

class CWinBitsJob;
class IBgTransferService;

class CBitsTransferMgr : public CBaseTransferMgr {
public:
    // `service`: null takes the process-wide service at DoInitialize.
    explicit CBitsTransferMgr(IBgTransferService* service = nullptr);
    ~CBitsTransferMgr() override;

    void OnStateChange(CRequestInfo* request, const TransferValues& values, int state) override;
    void SetCallback(CTransferCallback* callback) override { m_pCallback = callback; }
    bool Start() override;
    bool IsDone() override;
    bool Cancel() override;
    void CheckStatus() override;
    // The jobs put their files into place unflushed (BgPlacement::Deferred):
    // one syncfs per file system of their folders makes them all durable.
    bool MakeDurable() override;

    IBgTransferService* Service() const { return m_pService; }
    // Takes the job made by CreateWinBits.
    void AddJob(std::unique_ptr<CWinBitsJob> job);
    const std::vector<std::unique_ptr<CWinBitsJob>>& Jobs() const { return m_jobs; }

protected:
    bool DoInitialize(CRequestInfo* request) override;
    bool Cleanup() override;
    // Every job in one batch: the service runs at most MAX_TRANSFERS at once
    // and starts the next queued job as soon as a slot frees, where batches
    // of 40 would leave slots idle until a batch's slowest file is done.
    int MaxBatchSize() const override { return std::max(m_nTotal, 1); }

private:
    IBgTransferService* m_pService; // not owned
    std::vector<std::unique_ptr<CWinBitsJob>> m_jobs;
    CTransferCallback* m_pCallback = nullptr; // not owned
};
