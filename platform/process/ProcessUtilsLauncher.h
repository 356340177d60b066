#pragma once
// Starting programs without a shell: an argument vector, an explicit
// environment, optionally as another account (groups, gid, uid, all three
// ids, so the program cannot switch back). Started from a thread that acts
// for a user, a program runs wholly as that user. A program that runs as
// root is looked up in a fixed PATH, gets that PATH and no LD_* variables,
// whatever `env` says.
#include "platform/session/SessionEnvironment.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace Platform {

struct CLaunchSpec {
    std::vector<std::string> argv; // argv[0]: a path, or a name looked up in the PATH of `env`
    std::vector<std::string> env;  // "NAME=value", passed as is
    bool asAccount = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string workDir;     // empty: the caller's folder ("/" when it cannot be entered)
    bool quietStdio = false; // stdin, stdout and stderr on /dev/null
};

// Starts the program in a session of its own, detached from the caller (its
// parent is the system's reaper, so it never lingers as a zombie here).
// Returns 0 and the program's pid, or an errno value (the exec's own errno
// when the program could not be run). With `pidfd` not null it receives a
// process descriptor of the program, taken before the program could end;
// the caller closes it.
int LaunchDetached(const CLaunchSpec& spec, pid_t& pid, int* pidfd = nullptr);

// Runs the program as a child, collects up to `maxOutput` bytes of its
// standard output (stderr is discarded) and kills it, with the process
// group it leads (what it started), when it runs longer than `timeLimitMs`. Returns 0 (with its exit status), ETIMEDOUT when it
// was killed, or an errno value when it could not be run.
int RunAndCapture(const CLaunchSpec& spec, int timeLimitMs, std::string& output, int& exitStatus,
                             std::size_t maxOutput = 1 << 20);

// Waits until a process has ended (any process, not only a child); a
// negative time waits without limit. True when it has ended or is gone.
bool WaitForProcessEnd(pid_t pid, int timeoutMs);
bool WaitForPidfd(int pidfd, int timeoutMs);

// Splits a command line as our callers write them: blanks separate
// arguments, double quotes group, a backslash before a double quote
// escapes it.
std::vector<std::wstring> SplitCommandLine(const std::wstring& commandLine);

// Starts a command line as `user` (uid, gid and groups from the account)
// with the environment of that user's session, in the user's home folder,
// with standard input and output on /dev/null. Waits for the end when
// `wait` is set. Returns 0 or an errno value.
int StartAsAccount(const Platform::InteractiveUser& user, const Platform::Environment& session,
                              const std::vector<std::wstring>& args, bool wait, pid_t& pid);

} // namespace Platform
