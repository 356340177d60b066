#pragma once
// Starts a child program for the tests, optionally as another user. Without
// a change of user it is posix_spawn: no fork of a test program whose
// threads may run (the sanitizers dislike that). A change of user needs
// fork and exec, since posix_spawn cannot drop rights; the forked child
// makes async-signal-safe calls only.
#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace QvTest {

// Runs argv[0] (a path) with `env` ("NAME=value"; this process's own
// environment when empty). The child's standard input, output and error
// are `in`, `out` and `err` (-1 keeps this process's). With `uid` other than
// -1 the child runs as uid/gid without supplementary groups, and this
// returns only once it does: when the child has run its program. The
// child's id, or -1 (errno set) when it could not be started, could not
// become its user or could not run its program; such a child is reaped.
inline pid_t SpawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in,
                          int out, int err, uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1))
{
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    // Everything is made before a fork: the child makes async-signal-safe
    // calls only.
    std::vector<std::string> words = argv, vars = env;
    std::vector<char*> args, envp;
    for (std::string& w : words)
        args.push_back(w.data());
    args.push_back(nullptr);
    for (std::string& v : vars)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    char* const* environment = vars.empty() ? environ : envp.data();
    const int fds[3] = {in, out, err};

    if (uid == static_cast<uid_t>(-1)) {
        // glibc's posix_spawn returns after the exec, with its error.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int target = 0; target < 3; ++target)
            if (fds[target] >= 0)
                posix_spawn_file_actions_adddup2(&actions, fds[target], target);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environment);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            errno = rc;
            return -1;
        }
        return pid;
    }

    // The child reports a failure's errno on a close-on-exec pipe; the end
    // of the pipe without a word means its exec succeeded, so it runs as
    // its user by then.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        const auto fail = [&report]() {
            const int error = errno;
            ssize_t ignored = ::write(report[1], &error, sizeof error);
            (void)ignored;
            ::_exit(127);
        };
        for (int target = 0; target < 3; ++target)
            if (fds[target] >= 0 && ::dup2(fds[target], target) < 0)
                fail();
        if (::setgroups(0, nullptr) != 0 ||
            (gid != static_cast<gid_t>(-1) && ::setresgid(gid, gid, gid) != 0) || ::setresuid(uid, uid, uid) != 0)
            fail();
        ::execve(args[0], args.data(), environment);
        fail();
    }
    const int forkError = errno;
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        errno = forkError;
        return -1;
    }
    int childError = 0;
    ssize_t got;
    while ((got = ::read(report[0], &childError, sizeof childError)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got == 0)
        return pid;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = got == static_cast<ssize_t>(sizeof childError) ? childError : EIO;
    return -1;
}

} // namespace QvTest
