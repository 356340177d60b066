#pragma once
// Process handles: a pidfd per handle, and one record per process that the
// handles share. A child that the module started is ours to reap: when the
// last handle of it closes it is reaped at once, or, while it still runs,
// by the reaper thread when it ends (never with waitpid(-1), which would
// steal the children of the rest of the process). Its exit code is read
// with waitid(WNOWAIT), so reading it leaves it readable.
#include "luawin/core/HandleTable.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <sys/types.h>

namespace Sysbind {

class CProcessRecord {
public:
    // Takes `pidfd`. A child is registered, so OpenProcess of its pid
    // finds this record while any handle holds it.
    CProcessRecord(pid_t pid, int pidfd, bool child);
    ~CProcessRecord();
    CProcessRecord(const CProcessRecord&) = delete;
    CProcessRecord& operator=(const CProcessRecord&) = delete;

    pid_t Pid() const { return m_pid; }
    int Fd() const { return m_fd; }
    bool IsChild() const { return m_child; }

    // 0 and the code: 259 (STILL_ACTIVE) while it runs. A process that is
    // not our child gives its code only when TerminateProcess ended it;
    // otherwise ERROR_NOT_SUPPORTED (nobody here can read it).
    uint32_t ExitCode(uint32_t& code) const;
    // SIGKILL, with `code` as the exit code to report; the first asked
    // code stays. ERROR_ACCESS_DENIED when the process has already ended.
    uint32_t Terminate(uint32_t code);
    bool HasEnded() const;

private:
    pid_t m_pid;
    int m_fd;
    bool m_child;
    std::atomic<int64_t> m_askedCode{-1};
};

// A handle of a process: its own pidfd (what waits poll), the shared record.
class CProcessHandle : public CFdHandle {
public:
    CProcessHandle(int fd, std::shared_ptr<CProcessRecord> record)
        : CFdHandle(HandleKind::Process, fd, record->Pid()), m_record(std::move(record))
    {
    }
    const std::shared_ptr<CProcessRecord>& Record() const { return m_record; }

private:
    std::shared_ptr<CProcessRecord> m_record;
};

// A new handle of the record in the table: its number, or 0 with the last
// error set.
uint32_t AddProcessHandle(const std::shared_ptr<CProcessRecord>& record);
// A child the module has just started, registered under its pid.
std::shared_ptr<CProcessRecord> NewChildRecord(pid_t pid, int pidfd);
// OpenProcess: a live child of ours shares its record; another process gets
// a record of its own. 0 with the last error set when there is no such process.
uint32_t OpenProcessHandle(pid_t pid);
// The record behind a process handle; null with last error 6 when none.
std::shared_ptr<CProcessRecord> FindProcess(uint32_t handle);

} // namespace Sysbind
