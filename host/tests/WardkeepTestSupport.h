#pragma once
// What the tests of the built program share: a machine root with the
// agent's registry values and machine id, the program started as a real
// process (its readiness read from a notify socket of the test's own), its
// log read back, and a stand-in for logind on a private bus.
#include "platform/product/ProductFolders.h"
#include "platform/registry/Registry.h"
#include "tests/support/BusService.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <systemd/sd-bus.h>
#include <thread>
#include <vector>


namespace WardkeepTest {

using namespace std::chrono_literals;

// Bounds of the waits (none is a timing assertion): the engine's own stop
// bound is 30 s.
inline constexpr auto kStartLimit = 60s;
inline constexpr auto kStopLimit = 45s;

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

class CProgram {
public:
    CProgram() = default;
    ~CProgram(); // kills a program still running
    CProgram(const CProgram&) = delete;
    CProgram& operator=(const CProgram&) = delete;

    // Starts wardkeep with `args` in `cwd` under the unit's umask (0077);
    // stdout and stderr go to output + ".out" / ".err". Its environment is
    // this process's with the NAME=value entries of `env` in place of their
    // names' own, and without the names given bare (none is set here: other
    // threads may read the environment).
    bool Start(const std::vector<std::string>& args, const std::string& cwd, const std::string& output,
               const std::vector<std::string>& env);
    bool Signal(int signo);
    // The exit code; -1 when it did not end in time, 1000 + the signal when
    // a signal ended it.
    int Wait(std::chrono::milliseconds limit);
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// A program run as another user, killed when the object goes if still
// running. Without `argv` it only lives: what a login record needs to
// count (a live process of the recorded user).
class CUserProcess {
public:
    CUserProcess() = default;
    ~CUserProcess();
    CUserProcess(const CUserProcess&) = delete;
    CUserProcess& operator=(const CUserProcess&) = delete;
    // `env` in place of the environment (this one's when empty); stdout and
    // stderr to `output` (nowhere when empty).
    bool Start(uid_t uid, gid_t gid, const std::vector<std::string>& argv = {},
               const std::vector<std::string>& env = {}, const std::string& output = std::string());
    bool Signal(int signo) const { return m_pid > 0 && ::kill(m_pid, signo) == 0; }
    // As CProgram::Wait.
    int Wait(std::chrono::milliseconds limit);
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// Appends a console login of `user` at `line` ("tty2") whose process is
// `pid` to a utmp file.
bool WriteUtmpLogin(const std::string& path, const std::string& user, pid_t pid, const std::string& line);

// The notify socket the program tells READY=1 through (its NOTIFY_SOCKET).
class CNotifySocket {
public:
    explicit CNotifySocket(const std::string& path);
    ~CNotifySocket();
    // False, with the reason as a test failure, when it could not be bound.
    bool Bound() const { return m_bound; }
    std::string EnvEntry() const { return "NOTIFY_SOCKET=" + m_path; }
    // True once "READY=1" arrived within the limit.
    bool WaitReady(std::chrono::milliseconds limit);
    std::vector<std::string> Messages() const { return m_messages; }

private:
    std::string m_path;
    int m_fd = -1;
    bool m_bound = false;
    std::vector<std::string> m_messages;
};

class CWardkeepTest : public QvTest::CTempRootTest {
protected:
    void SetUp() override;

    // HKLM Corrivon values, as the installer writes them.
    void SetCorrivon(const wchar_t* name, const std::wstring& value);
    std::string Base() const { return Root() + "/var/lib/Quorvane/Talvo Agent/"; }
    // A log configuration that sends every logger of the program at DEBUG
    // to Logs/out as "LEVEL message" lines.
    void WriteLogConfig();
    std::string Logged() const;
    bool WaitLogged(const std::string& text, std::chrono::milliseconds limit = 30s) const;
    std::string Out(const std::string& name, const char* stream) const;

    // Starts the program in Root()/cwd with its output in Root()/<output>,
    // telling `notify` (when given) and reaching the system bus at
    // SetBusAddress's (none by default: never the machine's own bus).
    bool Start(CProgram& program, const std::vector<std::string>& args, const std::string& output,
               const CNotifySocket* notify);
    void SetBusAddress(const std::string& address) { m_busAddress = address; }
    // Runs the program to its end (short runs: usage, version, refusals).
    int RunToEnd(const std::vector<std::string>& args, const std::string& output);

private:
    std::string m_busAddress;
};

// logind on a private bus: Inhibit hands out the write end of a pipe (the
// test sees the holder let go as end-of-file on the read end) and the test
// emits PrepareForSleep.
class CFakeLogind {
public:
    explicit CFakeLogind(const std::string& folder);
    ~CFakeLogind();
    bool Ready();
    std::string Address() const { return m_service.Address(); }
    int InhibitCalls();
    std::string LastWhat();
    // End-of-file on the read end of the n-th inhibitor (0-based).
    bool InhibitorReleased(int n);
    void EmitPrepareForSleep(bool sleeping);

private:
    static int OnInhibit(sd_bus_message* m, void* self, sd_bus_error* error);
    int Publish(sd_bus* bus);
    void EmitPending(sd_bus* bus);

    QvTest::CBusService m_service;
    std::mutex m_mutex;
    std::vector<int> m_readEnds;
    std::vector<int> m_emits; // 1 sleeping, 0 resumed: emitted by the serving thread
    std::string m_lastWhat;
};

} // namespace WardkeepTest
