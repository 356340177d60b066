#pragma once
// An Xvfb server for one test, reaped on every way out of it.
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace QvTest {

class CXvfb {
public:
    ~CXvfb() { Stop(); }
    // Starts a screen of `geometry` (WxHxDepth) logging to folder/xvfb.log;
    // the display number, "" when the server did not start.
    std::string Start(const std::string& folder, const std::string& geometry = "1024x768x24")
    {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            return std::string();
        std::string xvfb = "/usr/bin/Xvfb", displayfd = "-displayfd", screen = "-screen", zero = "0",
                    size = geometry, nolisten = "-nolisten", tcp = "tcp", fd = std::to_string(pipeFds[1]);
        char* argv[] = {xvfb.data(), displayfd.data(), fd.data(), screen.data(), zero.data(),
                        size.data(), nolisten.data(), tcp.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The write end must reach the server; dup2 onto itself clears
        // close-on-exec.
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], pipeFds[1]);
        const std::string log = folder + "/xvfb.log";
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&m_pid, xvfb.c_str(), &actions, nullptr, argv, environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        std::string number;
        char c = 0;
        while (m_pid > 0 && ::read(pipeFds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(pipeFds[0]);
        return number;
    }
    void Stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

} // namespace QvTest
