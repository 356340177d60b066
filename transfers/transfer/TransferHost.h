#pragma once
// ITransferHost: what the transfer thread and the job callbacks need of the
// client whose jobs they run: its job chain, its schedule, the update
// cycle's lock and the state changes it reports. CTransferClient
// implements it.
#include "transfers/requests/RequestOwner.h"

#include <memory>

class CBaseTransferMgr;
class CRequestInfo;
struct JobNode;

// Operations of a client.
constexpr int HAUL_OP_NONE = 0;
constexpr int HAUL_OP_SCHEDULED = 1;
constexpr int HAUL_OP_PUBLISH = 2;
constexpr int HAUL_OP_SHUTDOWN = 3;
constexpr int HAUL_OP_DOWNLOAD = 5;

// Request kinds of a client.
constexpr int HAUL_REQ_CHECK = 0;
constexpr int HAUL_REQ_POST = 2;
constexpr int HAUL_REQ_MANIFEST_FILES = 3;
constexpr int HAUL_REQ_DOWNLOAD = 4;

// Job types.
constexpr int BG_BITS_JOB = 1;
constexpr int FG_BITS_JOB = 2;
constexpr int HTTP_JOB = 3;

class ITransferHost : public IRequestOwner {
public:
    virtual int GetId() = 0;
    virtual bool IsSync() const = 0;
    virtual int GetOperation() const = 0;
    virtual int GetJobType() const = 0;
    virtual int GetTimeOutMs() = 0;
    virtual int GetCurrentInterval() = 0;
    // Whether an update waiting in staging was taken (the check is skipped).
    virtual bool IsStaged() const = 0;

    // The first node of the job chain; null without one.
    virtual JobNode* Jobs() = 0;
    // Fills `node` for its phase (a new node when null); null when the
    // preparation fails.
    virtual JobNode* CreateJobNode(JobNode* node, int phase) = 0;
    // After a job: whether the walk of the chain goes on.
    virtual bool ConfirmCheckResult() = 0;
    // The transfer manager that carries out `request` for a job of `jobType`.
    virtual std::unique_ptr<CBaseTransferMgr> CreateTransferMgr(CRequestInfo* request, int jobType) = 0;

    virtual bool StartUpdateCycle() = 0;
    virtual bool EndUpdateCycle(bool ignore) = 0;
    virtual void NotifyTransferIdle(bool idle) = 0;
    // A job event (TRANSFER_*) of the current job becomes a status.
    virtual bool OnStateChange(int jobEvent) = 0;
    // Sets a status directly.
    virtual bool OnStateChange(int status, bool notify) = 0;
};
