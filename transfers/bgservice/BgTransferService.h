#pragma once
// The background transfer service: download jobs that outlive the process
// and resume where they stopped. One per process, one worker thread driving
// libcurl multi (DNS, TLS sessions and connections shared), at most
// MAX_TRANSFERS files moving at once, foreground jobs taking free slots
// before normal ones.
//
// Each job's state (never its credentials) is a file in a root-only folder
// (by default <data folder>/Cfg/BgJobs/), replaced atomically when the job
// is given a file, at each state change and every few MB of progress (other
// settings are written with the next of those; queued and transferring are
// not written, as they load as suspended alike). A job found there at start is
// suspended until its owner resumes it. A state file that cannot be read is
// moved aside ("<name>.bad-<UTC time>") with an ERROR; its job is unknown.
//
// TLS as the HTTP client's: its certificate bundle, peer and host verified,
// http and https only, no redirects.
#include "transfers/bgservice/BgJob.h"

#include <memory>
#include <string>
#include <vector>

class IBgTransferService {
public:
    static constexpr int MAX_TRANSFERS = 40;

    virtual ~IBgTransferService() = default;

    // The process-wide service (state under the data folder's Cfg), started
    // on first call. Null, with an ERROR, when its state folder cannot be made.
    static IBgTransferService* Create();
    // Ends the process-wide service (its worker stops, jobs stay on disk);
    // the next Create starts a new one. Tests and library unload only.
    static void Destroy();
    // A private service keeping its state in `stateFolder` (tests and
    // benchmarks: a "new process" on the same state).
    static std::unique_ptr<IBgTransferService> CreateAt(const std::wstring& stateFolder);

    // A new job, suspended, with no files.
    virtual BgResult CreateJob(const std::wstring& displayName, std::shared_ptr<IBgJob>& job) = 0;
    // NotFound when the service knows no such job (never made, cancelled,
    // acknowledged, or its state file was unreadable).
    virtual BgResult GetJob(const HAULJobId& id, std::shared_ptr<IBgJob>& job) = 0;
    // Every job the service knows, oldest first.
    virtual BgResult EnumJobs(std::vector<std::shared_ptr<IBgJob>>& jobs) = 0;

    virtual std::wstring GetStateFolder() const = 0;
};
