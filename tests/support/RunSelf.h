#pragma once
// Runs this test program again as a child process for the tests that must
// end a process of their own: only the tests of `filter` run, with one more
// environment variable ("NAME=value") that tells them they are the child
// (they skip without it). The child's stdout and stderr go to `outputPath`;
// its TMPDIR is the folder `outputPath`.tmp unless `overrides` name one.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "SelfCommand.h"

namespace QvTest {

// The child's wait status, or -1 when it could not be started.
// `overrides` ("NAME=value") replace the variables of those names or are
// added. With a `deadlineSeconds`, the child runs in a process group of its
// own (with whatever it starts); past the deadline the group is killed, a
// line saying so is added to the output, and the status is the kill's.
inline int RunSelf(const std::string& filter, const std::string& envVar, const std::string& outputPath,
                   const std::vector<std::string>& overrides = {}, int deadlineSeconds = 0)
{
    // The child's TMPDIR sits beside its output, in the caller's temporary
    // folder: whatever a killed child leaves there goes with that folder.
    std::vector<std::string> given = overrides;
    bool ownTmp = false;
    for (const std::string& var : given)
        ownTmp = ownTmp || CSelfCommand::SameName("TMPDIR=", var);
    const std::string childTmp = outputPath + ".tmp";
    if (!ownTmp && (::mkdir(childTmp.c_str(), 0700) == 0 || errno == EEXIST))
        given.push_back("TMPDIR=" + childTmp);
    CSelfCommand command(filter, envVar, given);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (deadlineSeconds > 0) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, command.Path(), &actions, &attributes, command.Argv(), command.Envp());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    if (deadlineSeconds <= 0) {
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR)
                return -1;
        }
        return status;
    }
    // A hang guard, not a measure: the child is polled until the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadlineSeconds);
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return status;
        if (done < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (FILE* output = std::fopen(outputPath.c_str(), "a")) {
        std::fprintf(output, "\nRunSelf: the child ran past its deadline of %d s; its process group was killed\n",
                     deadlineSeconds);
        std::fclose(output);
    }
    return status;
}

} // namespace QvTest
