#pragma once
// Starts this test program again as a child process that keeps running
// beside the test: the RunSelf child for tests that talk to it while it
// runs (it serves requests on a pipe, or holds something until told). Only
// the tests of `filter` run, with one more environment variable
// ("NAME=value") telling them they are the child (they skip without it).
// A fresh program, not a fork: the test program may run other threads, and
// a forked child would inherit the locks they held.
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "SelfCommand.h"

namespace QvTest {

// The child's id, or -1 when it could not be started. The descriptors of
// `fds` become the child's 3, 4, ... (in that order); no other of ours
// reaches it but what is not close-on-exec. Its stdout and stderr go to
// `outputPath` (kept when empty; with `keepStderr` only stdout goes, so a
// sanitizer's report from the child still shows in the test's output).
// `overrides` ("NAME=value") replace the variables of those names or are
// added.
inline pid_t SpawnSelf(const std::string& filter, const std::string& envVar, const std::string& outputPath,
                       const std::vector<int>& fds = {}, const std::vector<std::string>& overrides = {},
                       bool keepStderr = false)
{
    CSelfCommand command(filter, envVar, overrides);

    // The sources are first copied above the targets, so that no target
    // overwrites a source still to be copied.
    std::vector<int> high;
    for (int fd : fds) {
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3 + static_cast<int>(fds.size()));
        if (copy < 0) {
            for (int h : high)
                ::close(h);
            return -1;
        }
        high.push_back(copy);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!outputPath.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!keepStderr)
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    for (std::size_t i = 0; i < high.size(); ++i)
        posix_spawn_file_actions_adddup2(&actions, high[i], 3 + static_cast<int>(i));
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, command.Path(), &actions, nullptr, command.Argv(), command.Envp());
    posix_spawn_file_actions_destroy(&actions);
    for (int h : high)
        ::close(h);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

} // namespace QvTest
