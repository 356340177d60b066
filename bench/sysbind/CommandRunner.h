#pragma once
// What the command half of a sysbind benchmark times: one run of a command
// with its output read to the end, as a script would.
#include <cstddef>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace QvBench {

// True when the command ran, wrote something and exited with 0.
inline bool RunCommand(const std::vector<const char*>& argv)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    // Built before the fork: the child only calls what is safe there.
    std::vector<const char*> args(argv);
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execvp(args[0], const_cast<char* const*>(args.data()));
        ::_exit(127);
    }
    ::close(fds[1]);
    char buf[8192];
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        total += static_cast<std::size_t>(n);
    ::close(fds[0]);
    if (pid < 0)
        return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && total > 0;
}

} // namespace QvBench
