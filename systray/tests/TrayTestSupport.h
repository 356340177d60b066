#pragma once
// Shared by the tray's tests: the log every test program writes to (one
// logging set-up for the whole program, since loggers keep their appenders
// once resolved), HKLM values in the temporary machine root, and child
// processes run with pipes, optionally as another user.
#include "platform/registry/Registry.h"
#include "tests/support/SpawnProcess.h"
#include "tests/support/TempRoot.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace TrayTest {

// Everything the program logs, from the start of the program.
std::string LogText();

// The TMPDIR given to child processes: removed with this program's own
// temporary folders, so a killed child leaves nothing in /tmp. "" outside
// the tests' run.
std::string ChildTempFolder();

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
    // uid/gid when given (the test runs as root), with TMPDIR in
    // ChildTempFolder() unless `env` names one. False when it cannot start.
    bool Start(const std::vector<std::string>& argv, std::vector<std::string> env = {},
               uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1))
    {
        bool ownTmp = false;
        for (const std::string& extra : env)
            ownTmp = ownTmp || extra.compare(0, 7, "TMPDIR=") == 0;
        if (!ownTmp && !ChildTempFolder().empty())
            env.push_back("TMPDIR=" + ChildTempFolder());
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
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0)
            return false;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return false;
        }
        m_pid = QvTest::SpawnProcess(argv, vars, in[0], out[1], out[1], uid, gid);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
        return m_pid > 0;
    }

    // One line of output without its line break; "" at the end or after
    // `timeoutMs` without one (a hang guard, generous for a loaded machine).
    std::string ReadLine(int timeoutMs = 60000)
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
