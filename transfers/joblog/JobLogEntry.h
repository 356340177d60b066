#pragma once
// IJobLogEntry: a request as the job log sees it: the name of its entry,
// its jobs by hash and the client whose folders bound its rollback records.
// CTransferReqInfo implements it.
#include "transfers/HAULUtils.h"

#include <string>

class IRequestOwner;

class IJobLogEntry {
public:
    virtual ~IJobLogEntry() = default;

    // The name of the request's `Manifest` entry.
    virtual std::wstring GetName() = 0;
    // The job under `hash` takes `id` back; false when no job has that hash.
    virtual bool RestoreJobId(const std::wstring& hash, const HAULJobId& id) = 0;
    // The client the request belongs to; null without one.
    virtual IRequestOwner* Owner() = 0;
};
