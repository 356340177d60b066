#pragma once
// Shared by the tray's tests: the log every test program writes to (one
// logging set-up for the whole program, since loggers keep their appenders
// once resolved), HKLM values in the temporary machine root, and child
// processes run with pipes, optionally as another user.
#include "platform/registry/Registry.h"
#include "tests/support/TempRoot.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace TrayTest {

// Everything the program logs, from the start of the program.
std::string LogText();

// HKLM values under the temporary root's registry.
inline void SetHklmString(const std::wstring& key, const std::wstring& name, const std::wstring& value,
                          uint32_t type = Platform::REG_SZ)
{
    Platform::CRegKey k;
    ASSERT_EQ(0u, Platform::CRegKey::Create(Platform::HKEY_LOCAL_MACHINE, key, k));
    ASSERT_EQ(0u, k.SetString(name, value, type));
}
inline void SetHklmDword(const std::wstring& key, const std::wstring& name, uint32_t value)
{
    Platform::CRegKey k;
    ASSERT_EQ(0u, Platform::CRegKey::Create(Platform::HKEY_LOCAL_MACHINE, key, k));
    ASSERT_EQ(0u, k.SetDword(name, value));
}
inline void SetHklmBinary(const std::wstring& key, const std::wstring& name, const std::string& bytes)
{
    Platform::CRegKey k;
    ASSERT_EQ(0u, Platform::CRegKey::Create(Platform::HKEY_LOCAL_MACHINE, key, k));
    ASSERT_EQ(0u, k.SetBinary(name, bytes.data(), bytes.size()));
}

constexpr wchar_t kNorvik[] = L"Software\\Quorvane\\Norvik";
constexpr wchar_t kCorrivon[] = L"Software\\Quorvane\\Corrivon";

// A child process with its standard input and output on pipes.
class CChild {
public:
    CChild() = default;
    ~CChild()
    {
        Kill();
        Wait();
    }
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;

    // Runs argv[0] with the environment plus `env` ("NAME=value"), as
    // uid/gid when given (the test runs as root). False when it cannot start.
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1))
    {
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e) {
            const std::string var = *e;
            bool replaced = false;
            for (const std::string& extra : env)
                replaced = replaced || var.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0;
            if (!replaced)
                vars.push_back(var);
        }
        vars.insert(vars.end(), env.begin(), env.end());
        std::vector<char*> envp, args;
        for (std::string& v : vars)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        std::vector<std::string> argCopy = argv;
        for (std::string& a : argCopy)
            args.push_back(a.data());
        args.push_back(nullptr);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0)
            return false;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return false;
        }
        if (uid == static_cast<uid_t>(-1)) {
            // No fork of a process whose threads may run (sanitizers dislike it).
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
            posix_spawn_file_actions_adddup2(&actions, out[1], 2);
            pid_t pid = -1;
            if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0)
                m_pid = pid;
            posix_spawn_file_actions_destroy(&actions);
        } else {
            m_pid = ::fork();
            if (m_pid == 0) {
                ::dup2(in[0], 0);
                ::dup2(out[1], 1);
                ::dup2(out[1], 2);
                if (gid != static_cast<gid_t>(-1) && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0))
                    ::_exit(120);
                if (::setuid(uid) != 0)
                    ::_exit(121);
                ::execve(args[0], args.data(), envp.data());
                ::_exit(127);
            }
        }
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
        return m_pid > 0;
    }

    // One line of output without its line break; "" at the end or after
    // `timeoutMs` without one.
    std::string ReadLine(int timeoutMs = 10000)
    {
        std::string line;
        char c;
        for (;;) {
            pollfd p = {m_out, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                return line;
            const ssize_t n = ::read(m_out, &c, 1);
            if (n <= 0 || c == '\n')
                return line;
            line += c;
        }
    }

    // All remaining output.
    std::string ReadAll()
    {
        std::string text;
        char buffer[512];
        ssize_t n;
        while ((n = ::read(m_out, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

    void CloseInput()
    {
        if (m_in >= 0)
            ::close(m_in);
        m_in = -1;
    }
    void Kill(int sig = SIGKILL)
    {
        if (m_pid > 0)
            ::kill(m_pid, sig);
    }
    // The wait status; -1 when there is no child.
    int Wait()
    {
        CloseInput();
        if (m_out >= 0)
            ::close(m_out);
        m_out = -1;
        if (m_pid <= 0)
            return -1;
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        return status;
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
};

} // namespace TrayTest
