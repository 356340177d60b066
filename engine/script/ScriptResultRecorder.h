#pragma once
// CScriptResultRecorder: what a script thread writes after every run that
// was not cancelled. The script's row gets its run count, last run, result,
// error code, local data and timings; a row of the result queue is added
// when the result or the error code changed (the router uploads it); the
// action's row gets its status, the sequence to run next and the time of
// its next run, which is what the scheduler picks due actions by.
//
// The three rows, and the device-attribute rows the run queued on its
// thread (Vaultrow::CQueueBatch), are written in one transaction that takes
// the write lock first: one commit per run, and a crash before it leaves
// none of them. Keeps no state between calls; several script threads may
// record at once (their recordings queue on the database's write lock).
#include "portability/QvnTime.h"

#include <cstdint>
#include <functional>
#include <string>

class CRepository2;

// What the thread hands over after a run.
struct ScriptRunOutcome {
    std::wstring threadName;
    std::wstring actionId;
    int sequence = 0;
    // The run's result text in UTF-8 (as it is stored and uploaded: it can be
    // large, and is moved, never widened); empty is recorded as "0".
    std::string result;
    // -1005 for a failed run, else what _SetErrorCode left (0 by default).
    int errorCode = 0;
    // 1: the run failed; 2: the code came from _SetErrorCode.
    int errorSource = 0;
    // From _Defer: seconds until the next run, -1 for none, 0 for the schedule.
    int defer = 0;
    int elapsedMs = 0;
    // The script's local data is written back only when the thread has some:
    // its document in UTF-8, as the row keeps it (moved, never widened).
    bool hasLocalData = false;
    std::string localDataXml;
};

// What the recording did, for the caller's log and for tests.
struct ScriptRecordResult {
    // 0, or -1003 when an exception ended the recording (the database could
    // not be opened or locked, the commit failed, ...): nothing is kept.
    int code = 0;
    // False when the script or action row was missing or a write failed
    // (each logged at ERROR); after a failed write none of the rows is kept.
    bool recorded = false;
    // The stored result or error code differed: a queue row was added.
    bool changed = false;
    int actionStatus = 0;
    int nextSeq = 0;
    // The defer the next run was computed from (a failed run may turn it to -1).
    int defer = 0;
    QVN::_QvnTM lastRun{};
    // All zero: no next run.
    QVN::_QvnTM nextRun{};
};

class CScriptResultRecorder {
public:
    // Seconds since 1970 (UTC); broken down in the local time zone.
    using Clock = std::function<std::int64_t()>;
    // A frequency to the next run, as processCrontabEntry gives it (eight
    // fields, `plusFlag` set for a run-once entry).
    using CronEval = std::function<void(const std::wstring& entry, unsigned int& plusFlag, unsigned int* next)>;

    // Defaults: the system clock, processCrontabEntry at the current time
    // and the engine's repository singleton.
    CScriptResultRecorder();
    CScriptResultRecorder(Clock clock, CronEval cron, CRepository2* repository);

    ScriptRecordResult Record(ScriptRunOutcome run) const;

    // Whether a failed run that changed its result should leave the action
    // without a next run: only when "RecryptDb" is present and not 0.
    static bool RecryptDbStopsFailedActions();

private:
    Clock m_clock;
    CronEval m_cron;
    CRepository2* m_repository;
};
