#pragma once
// The real tray program for the start-up tests: a copy in the test's own
// program folder (its skin and icons beside it, as installed), the shared
// configuration below the temporary machine root, and each run with its
// user's own runtime and state folders.
#include "platform/text/Utf.h"
#include "systray/utils/TrayLock.h"
#include "tests/support/Gunzip.h"
#include "tests/support/SpawnProcess.h"
#include "tests/support/TempRoot.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace TrayTest {

constexpr char kTraySkin[] = R"(<skin name="Tray"><form name="main" default="yes">
<language name="1033"><string id="Open" value="Open it"/></language></form></skin>)";

// A configuration with one program entry (the default) and `icon` as the
// primary icon.
inline std::string TrayConfig(const std::string& icon = "one.ico")
{
    return "<SysTrayConfig><SkinFileName>tray.skn</SkinFileName><FirstIconFileName>" + icon +
           "</FirstIconFileName><Initialization></Initialization><SysTrayMenu>"
           "<MenuItem ID=\"Open\" TextID=\"Open\" Implementor=\"EXE\" Default=\"TRUE\">"
           "<EXE>true</EXE><Folder>/bin</Folder></MenuItem></SysTrayMenu></SysTrayConfig>";
}

// One run of the program; killed and reaped if the test leaves it running.
class CTrayRun {
public:
    CTrayRun() = default;
    ~CTrayRun()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    CTrayRun(const CTrayRun&) = delete;
    CTrayRun& operator=(const CTrayRun&) = delete;

    // argv with `env` in place of the environment, as uid/gid when given;
    // stdout and stderr go to `output`.
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& output,
               uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1))
    {
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0)
            return false;
        m_pid = QvTest::SpawnProcess(argv, env, -1, out, out, uid, gid);
        ::close(out);
        return m_pid > 0;
    }
    pid_t Pid() const { return m_pid; }
    void Signal(int sig) const
    {
        if (m_pid > 0)
            ::kill(m_pid, sig);
    }
    // The wait status; -1 when it did not end within 90 s (a hung run).
    int Wait()
    {
        for (int i = 0; i < 9000 && m_pid > 0; ++i) {
            int status = 0;
            const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                m_pid = -1;
                return status;
            }
            if (done < 0 && errno != EINTR)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    pid_t m_pid = -1;
};

inline bool ExitedWith(int status, int code)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

class CTrayProgramTest : public QvTest::CTempRootTest {
protected:
    void SetUp() override
    {
        CTempRootTest::SetUp();
        // Other users reach the program and the configuration.
        ASSERT_EQ(0, ::chmod(Root().c_str(), 0755));
        MakeFolder(Prog(), 0755);
        CopyFile(QV_TRAYLAMP, Prog() + "/Traylamp", 0755);
        QvTest::WriteFileBytes(Prog() + "/tray.skn", kTraySkin);
        MakeFolder(Root() + "/var/lib/Veltrix/Lucenta/Cfg", 0755);
        WriteConfig(TrayConfig());
        MakeFolder(Root() + "/run/user", 0755);
        MakeFolder(Root() + "/users", 0755);
    }

    static void MakeFolder(const std::string& path, mode_t mode, uid_t uid = 0, gid_t gid = 0)
    {
        std::string partial;
        for (std::size_t at = 1; at != std::string::npos;) {
            at = path.find('/', at + 1);
            partial = path.substr(0, at);
            ::mkdir(partial.c_str(), 0755);
        }
        ASSERT_EQ(0, ::chmod(path.c_str(), mode));
        ASSERT_EQ(0, ::chown(path.c_str(), uid, gid));
    }
    static void CopyFile(const std::string& from, const std::string& to, mode_t mode)
    {
        QvTest::WriteFileBytes(to, QvTest::ReadFileBytes(from));
        ASSERT_EQ(0, ::chmod(to.c_str(), mode));
    }
    std::string Prog() const { return Root() + "/prog"; }
    std::string CfgFile() const { return Root() + "/var/lib/Veltrix/Lucenta/Cfg/SysTrayConfig.xml"; }
    void WriteConfig(const std::string& text)
    {
        QvTest::WriteFileBytes(CfgFile(), text);
        ASSERT_EQ(0, ::chmod(CfgFile().c_str(), 0644));
    }
    std::string Runtime(uid_t uid) const { return Root() + "/run/user/" + std::to_string(uid); }
    std::string UserFolder(uid_t uid) const { return Root() + "/users/" + std::to_string(uid); }
    std::string LockFile(uid_t uid) const { return Runtime(uid) + "/" + SysTray::TrayLockFileName("TalvoAgent"); }
    std::string Output(const std::string& name) const { return Root() + "/" + name + ".out"; }

    // The environment of a run as `uid`: its runtime, state, home and
    // temporary folders (made for it, below the test's root), the offscreen platform and no session bus.
    std::vector<std::string> Env(uid_t uid, gid_t gid, const std::vector<std::string>& extra = {})
    {
        MakeFolder(Runtime(uid), 0700, uid, gid);
        MakeFolder(UserFolder(uid), 0700, uid, gid);
        MakeFolder(UserFolder(uid) + "/tmp", 0700, uid, gid);
        WriteDebugLogConfig(uid, gid);
        std::vector<std::string> env = {
            "TMPDIR=" + UserFolder(uid) + "/tmp",
            "PATH=/usr/bin:/bin",
            "QUORVANE_ROOT=" + Root(),
            "HOME=" + UserFolder(uid),
            "XDG_RUNTIME_DIR=" + Runtime(uid),
            "XDG_STATE_HOME=" + UserFolder(uid) + "/state",
            "QT_QPA_PLATFORM=offscreen",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + Root() + "/no-bus",
        };
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(keep))
                env.push_back(std::string(keep) + "=" + value);
        for (const std::string& e : extra) {
            const std::string name = e.substr(0, e.find('=') + 1);
            for (std::string& v : env)
                if (v.compare(0, name.size(), name) == 0)
                    v.clear();
            env.push_back(e);
        }
        std::vector<std::string> out;
        for (std::string& v : env)
            if (!v.empty())
                out.push_back(v);
        return out;
    }
    // The tests read the tray's DEBUG lines: the user's own configuration
    // asks for them (without one the tray logs INFO). A test's own file stays.
    void WriteDebugLogConfig(uid_t uid, gid_t gid)
    {
        const std::string logs = UserFolder(uid) + "/state/Veltrix/Lucenta/Logs";
        struct stat st;
        if (::lstat((logs + "/logconfig.xml").c_str(), &st) == 0)
            return;
        for (const char* folder : {"/state", "/state/Veltrix", "/state/Veltrix/Lucenta", "/state/Veltrix/Lucenta/Logs"})
            MakeFolder(UserFolder(uid) + folder, 0700, uid, gid);
        QvTest::WriteFileBytes(logs + "/logconfig.xml",
                               "<loggingConfiguration><appender name=\"tray\" type=\"File\">"
                               "<format type=\"XMLFormat\" value=\"XMLFormat\"/></appender><loggers>"
                               "<logger name=\"root\" level=\"DEBUG\"><appender-ref value=\"tray\"/></logger>"
                               "</loggers></loggingConfiguration>");
        ASSERT_EQ(0, ::chmod((logs + "/logconfig.xml").c_str(), 0644));
        ASSERT_EQ(0, ::chown((logs + "/logconfig.xml").c_str(), uid, gid));
    }
    bool Run(CTrayRun& run, const std::vector<std::string>& args, const std::string& output,
             uid_t uid = ::geteuid(), gid_t gid = ::getegid(), const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> argv = {Prog() + "/Traylamp"};
        argv.insert(argv.end(), args.begin(), args.end());
        const bool other = uid != ::geteuid();
        return run.Start(argv, Env(uid, gid, extra), Output(output), other ? uid : static_cast<uid_t>(-1),
                         other ? gid : static_cast<gid_t>(-1));
    }
    // Until the tray of `uid` holds its lock (or the run has ended).
    bool WaitHeld(uid_t uid, const CTrayRun& run)
    {
        for (int i = 0; i < 9000; ++i) {
            int error = 0;
            if (SysTray::ProbeTrayLock(LockFile(uid), error) == SysTray::TrayLockState::Held)
                return true;
            if (::kill(run.Pid(), 0) != 0)
                return false;
            int status = 0;
            if (::waitpid(run.Pid(), &status, WNOHANG) == run.Pid())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    SysTray::TrayLockState LockState(uid_t uid) const
    {
        int error = 0;
        return SysTray::ProbeTrayLock(LockFile(uid), error);
    }
    // Everything the runs of `uid` logged, archives included: a tray that
    // opens its log after another run has ended compresses that run's log.
    std::string Logged(uid_t uid) const
    {
        const std::string folder = UserFolder(uid) + "/state/Veltrix/Lucenta/Logs";
        std::string text;
        if (DIR* dir = ::opendir(folder.c_str())) {
            while (const dirent* e = ::readdir(dir)) {
                const std::string name = e->d_name;
                if (name.rfind("SysTrayApp", 0) != 0)
                    continue;
                const bool archive = name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
                text += archive ? QvTest::Gunzip(folder + "/" + name) : QvTest::ReadFileBytes(folder + "/" + name);
            }
            ::closedir(dir);
        }
        return text;
    }
    // Until the runs of `uid` have logged `text` (bounded: a hung run fails).
    // Also a wait for a line already written: while a log is being
    // compressed, one listing can see neither the log nor its archive.
    bool WaitLogged(uid_t uid, const std::string& text)
    {
        for (int i = 0; i < 3000; ++i) {
            if (Logged(uid).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

} // namespace TrayTest
