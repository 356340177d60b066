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

// What a child of SpawnChild gets beyond its spec.
struct CChildSetup {
    // The program's descriptors 0, 1 and 2: one of ours (dup2'd), kKeepFd
    // for the caller's own, kNullFd for /dev/null. No other descriptor passes.
    static constexpr int kKeepFd = -1;
    static constexpr int kNullFd = -2;
    int stdFds[3] = {kKeepFd, kKeepFd, kKeepFd};
    bool newSession = false; // setsid: no terminal, no process group of ours
    bool newGroup = false;   // a process group of its own
    bool setNice = false;
    int nice = 0;            // a raise refused for want of rights keeps the caller's
    bool exactPath = false;  // argv[0] is the program's path as given: no PATH lookup
    // An open descriptor of the program file (O_PATH will do) that is run
    // in place of argv[0]'s path: the file the caller checked is the one
    // that runs. A script keeps it open for its interpreter (/dev/fd/N).
    int programFd = -1;
};

// Starts the program as a child of the caller, which owns it: it reaps it
// through the process descriptor (waitid P_PIDFD), never with waitpid(-1).
// The descriptor is taken before the child could be reaped, so it names
// this child. The work folder is entered before the ids change: a folder
// the caller may enter is one the program starts in. Returns 0, or the
// errno value of the step that failed (`folderFailed` set when that was
// entering the work folder); nothing is left running on failure.
int SpawnChild(const CLaunchSpec& spec, const CChildSetup& setup, pid_t& pid, int& pidfd,
               bool* folderFailed = nullptr);

// Reaps the child behind a SpawnChild process descriptor: its exit code,
// 128 + the signal that ended it, or -1 when it cannot be waited for.
int WaitChildExitCode(int pidfd);

// This process's environment as "NAME=value" strings, for CLaunchSpec::env.
std::vector<std::string> CurrentEnvironment();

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
// The same on bytes (a script's command line, passed on unchanged).
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// Starts a command line as `user` (uid, gid and groups from the account)
// with the environment of that user's session, in the user's home folder,
// with standard input and output on /dev/null. Waits for the end when
// `wait` is set. Returns 0 or an errno value.
int StartAsAccount(const Platform::InteractiveUser& user, const Platform::Environment& session,
                              const std::vector<std::wstring>& args, bool wait, pid_t& pid);

} // namespace Platform
