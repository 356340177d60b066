#pragma once
// Starts a child program for the tests, optionally as another user. Without
// a change of user it is posix_spawn: no fork of a test program whose
// threads may run (the sanitizers dislike that). A change of user needs
// fork and exec, since posix_spawn cannot drop rights.
#include <grp.h>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace QvTest {

// What a child that forked but could not become its user exits with.
constexpr int kSpawnUserFailed = 120;
// What a forked child whose program could not be run exits with.
constexpr int kSpawnExecFailed = 127;

// Runs argv[0] (a path) with `env` ("NAME=value"; this process's own
// environment when empty). The child's standard input, output and error
// are `in`, `out` and `err` (-1 keeps this process's). With `uid` other than
// -1 the child runs as uid/gid without supplementary groups. The child's
// id, or -1 when it could not be started.
inline pid_t SpawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in,
                          int out, int err, uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1))
{
    if (argv.empty())
        return -1;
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
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int target = 0; target < 3; ++target)
            if (fds[target] >= 0)
                posix_spawn_file_actions_adddup2(&actions, fds[target], target);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environment);
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0 ? pid : -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (int target = 0; target < 3; ++target)
            if (fds[target] >= 0 && ::dup2(fds[target], target) < 0)
                ::_exit(kSpawnUserFailed);
        if (::setgroups(0, nullptr) != 0 ||
            (gid != static_cast<gid_t>(-1) && ::setresgid(gid, gid, gid) != 0) || ::setresuid(uid, uid, uid) != 0)
            ::_exit(kSpawnUserFailed);
        ::execve(args[0], args.data(), environment);
        ::_exit(kSpawnExecFailed);
    }
    return pid;
}

} // namespace QvTest
