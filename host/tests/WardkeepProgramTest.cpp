// The built program as a service manager runs it: readiness, the agent's
// folders, the stop by signal and by the engine's stop event, and the exit
// codes of its refusals.
#include "host/core/ServiceFolders.h"
#include "host/core/StopEvent.h"
#include "host/tests/WardkeepTestSupport.h"
#include "platform/ipc/IpcSegment.h"
#include "platform/ipc/NamedObjects.h"
#include "platform/version/ElfVersionNote.h"
#include "tests/support/RunSelf.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace WardkeepTest;

namespace {

mode_t ModeOf(const std::string& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? (st.st_mode & 0777) : 0;
}

} // namespace

TEST_F(CWardkeepTest, SigtermStopsTheEngineAndEndsWithZero)
{
    WriteLogConfig();
    // A settings file from an earlier run, in plain text (which the
    // repository also reads).
    std::filesystem::create_directories(Base() + "Cfg");
    ASSERT_EQ(0, ::chmod((Base() + "Cfg").c_str(), 0755));
    QvTest::WriteFileBytes(Base() + "Cfg/Repository.xml", "<Repository><level name=\"Host\"/></Repository>");

    CNotifySocket notify(Root() + "/notify");
    CProgram program;
    ASSERT_TRUE(Start(program, {}, "run", &notify));
    ASSERT_TRUE(notify.WaitReady(kStartLimit)) << Out("run", "err") << Logged();

    // Under the unit's umask (0077) too: the tray and the collector read these.
    for (const char* name : {"", "Logs", "Policies"})
        EXPECT_EQ(0755u, ModeOf(Base() + name)) << name;
    for (const char* name : {"Data", "Staging", "Cfg"})
        EXPECT_EQ(0700u, ModeOf(Base() + name)) << name << " is root's alone, also when found wider";
    EXPECT_NE(Logged().find("[InitializeRulewright] version: 1."), std::string::npos) << Logged();
    EXPECT_NE(Logged().find("[CServiceHost] settings restored from " + Base() + "Cfg/Repository.xml"), std::string::npos)
        << "the file was read: " << Logged();

    ASSERT_TRUE(program.Signal(SIGTERM));
    EXPECT_EQ(0, program.Wait(kStopLimit)) << Out("run", "err");
    EXPECT_NE(Logged().find("[OnStateChanges] engine state: STOPPED"), std::string::npos) << Logged();
    EXPECT_EQ("", Out("run", "err"));
    // The settings go to the absolute path, never to the service's folder.
    EXPECT_FALSE(std::filesystem::exists(Root() + "/cwd/Repository.xml"));
}

TEST_F(CWardkeepTest, TheEngineStopEventEndsWithSeventyFiveAndTheForegroundLogShowsOnStderr)
{
    // A stop event left set by an earlier run is no request to this one.
    Platform::CNamedObject event;
    ASSERT_EQ(Platform::ERROR_SUCCESS, Platform::CreateNamedEvent(Wardkeep::kStopEventName, true, true, event));
    // An administrator's own configuration: stderr gets the log all the same,
    // and the file is left as it was.
    WriteLogConfig();
    const std::string config = QvTest::ReadFileBytes(Base() + "Logs/logconfig.xml");
    CNotifySocket notify(Root() + "/notify");
    CProgram program;
    ASSERT_TRUE(Start(program, {"--foreground-log"}, "run", &notify));
    ASSERT_TRUE(notify.WaitReady(kStartLimit)) << Out("run", "err");
    EXPECT_NE(Logged().find("STOP_TLV_SERVICE_EVENT existed: reset"), std::string::npos) << Logged();

    // Another process (this test) sets the event, as the engine's ShutDown does.
    ASSERT_EQ(Platform::ERROR_SUCCESS, Platform::SetNamedEvent(event));
    EXPECT_EQ(75, program.Wait(kStopLimit)) << Out("run", "err");

    const std::string err = Out("run", "err");
    EXPECT_NE(err.find("INFO  [Wardkeep.CWardkeepHost] [CServiceHost] running"), std::string::npos) << err;
    EXPECT_NE(err.find("the engine asked to be stopped"), std::string::npos) << err;
    EXPECT_EQ(err.find("DEBUG"), std::string::npos) << "INFO and above only";
    EXPECT_NE(Logged().find("[CServiceHost] running"), std::string::npos) << "the configured log as well";
    EXPECT_EQ(config, QvTest::ReadFileBytes(Base() + "Logs/logconfig.xml"));
}

// A user who made the stop event's name before the agent (and left it
// behind) keeps it from nothing: the agent starts with an event of root's,
// which stops it.
TEST_F(CWardkeepTest, AStopEventNameAUserTookFirstDoesNotKeepTheAgentFromStarting)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "playing another user needs root";
    const std::string squatterOut = Root() + "/squatter";
    // The user's runtime folder, where its objects go.
    const std::string runtime = Root() + "/squatter-run";
    ASSERT_EQ(0, ::chmod(Root().c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(runtime.c_str(), 0700));
    ASSERT_EQ(0, ::chown(runtime.c_str(), 65534, 65534));
    const int status = QvTest::RunSelf("WardkeepSquatter.TakeTheStopEventName", "QV_WARDKEEP_SQUATTER=1", squatterOut,
                                       {"XDG_RUNTIME_DIR=" + runtime});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << QvTest::ReadFileBytes(squatterOut);
    std::string shm;
    ASSERT_EQ(Platform::ERROR_SUCCESS, Platform::Ipc::ShmNameOf(Wardkeep::kStopEventName, shm));
    const std::string taken = runtime + "/quorvane/ipc" + shm;
    struct stat st{};
    ASSERT_EQ(0, ::stat(taken.c_str(), &st)) << "the user's object is there";
    EXPECT_EQ(65534u, st.st_uid);

    WriteLogConfig();
    CNotifySocket notify(Root() + "/notify");
    CProgram program;
    ASSERT_TRUE(Start(program, {}, "run", &notify));
    const bool ready = notify.WaitReady(kStartLimit);
    if (!ready)
        program.Wait(kStopLimit);
    ASSERT_TRUE(ready) << Out("run", "err") << Logged();
    Platform::CNamedObject event;
    ASSERT_EQ(Platform::ERROR_SUCCESS, Platform::OpenNamedEvent(Wardkeep::kStopEventName, event));
    ASSERT_EQ(Platform::ERROR_SUCCESS, Platform::SetNamedEvent(event));
    EXPECT_EQ(75, program.Wait(kStopLimit)) << Out("run", "err");
}

// The user of the test above: makes the stop event (set) as user 65534 and
// ends without closing it, so that its segment stays.
TEST(WardkeepSquatter, TakeTheStopEventName)
{
    if (!std::getenv("QV_WARDKEEP_SQUATTER"))
        GTEST_SKIP() << "runs only as the child of a CWardkeepTest";
    ASSERT_TRUE(::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
                ::setresuid(65534, 65534, 65534) == 0);
    Platform::CNamedObject event;
    ASSERT_EQ(Platform::ERROR_SUCCESS, Platform::CreateNamedEvent(Wardkeep::kStopEventName, true, true, event));
    std::fflush(nullptr);
    ::_exit(0);
}

TEST_F(CWardkeepTest, ExitCodesOfTheRefusals)
{
    // Information and usage.
    EXPECT_EQ(2, RunToEnd({"--bogus"}, "bogus"));
    EXPECT_NE(Out("bogus", "err").find("unknown argument \"--bogus\""), std::string::npos);
    EXPECT_EQ(2, RunToEnd({"--help", "--version"}, "both"));
    EXPECT_EQ(0, RunToEnd({"--help"}, "help"));
    EXPECT_EQ(0u, Out("help", "out").rfind("Usage: wardkeep", 0));
    EXPECT_EQ(0, RunToEnd({"--version"}, "version"));
    Platform::ElfVersionStrings note;
    ASSERT_EQ(Platform::ElfNoteStatus::Found, Platform::ReadElfVersionNote(QV_WARDKEEP, note));
    EXPECT_EQ("wardkeep " + note["\\StringFileInfo\\040904e4\\FileVersion"] + "\n", Out("version", "out"));

    // Another copy holds the instance lock.
    {
        Wardkeep::CInstanceLock other;
        std::string error;
        ASSERT_TRUE(other.Take(error)) << error;
        EXPECT_EQ(6, RunToEnd({}, "second"));
        EXPECT_NE(Out("second", "err").find("another wardkeep runs"), std::string::npos);
    }

    // The base folder cannot be made: a file stands in its place.
    std::filesystem::create_directories(Root() + "/var/lib");
    QvTest::WriteFileBytes(Root() + "/var/lib/Quorvane", "not a folder");
    EXPECT_EQ(4, RunToEnd({}, "blocked"));
    EXPECT_NE(Out("blocked", "err").find(Root() + "/var/lib/Quorvane/Talvo Agent: cannot be made"), std::string::npos)
        << Out("blocked", "err");

    // Folders that exist but cannot serve: each refused with its path.
    std::filesystem::remove(Root() + "/var/lib/Quorvane");
    std::filesystem::create_directories(Base());
    QvTest::WriteFileBytes(Base() + "Policies", "not a folder");
    EXPECT_EQ(4, RunToEnd({}, "policies"));
    EXPECT_NE(Out("policies", "err").find(Base() + "Policies: "), std::string::npos) << Out("policies", "err");
    std::filesystem::remove(Base() + "Policies");
    if (::geteuid() == 0) {
        // Root's own folder handed to another user.
        std::filesystem::create_directories(Base() + "Data");
        ASSERT_EQ(0, ::chown((Base() + "Data").c_str(), 65534, 65534));
        EXPECT_EQ(4, RunToEnd({}, "owner"));
        EXPECT_NE(Out("owner", "err").find(Base() + "Data: belongs to uid 65534"), std::string::npos)
            << Out("owner", "err");
        ASSERT_EQ(0, ::chown((Base() + "Data").c_str(), 0, 0));
    } else {
        // Root passes every mode check: only another user sees this refusal.
        std::filesystem::create_directories(Base() + "Logs");
        ASSERT_EQ(0, ::chmod((Base() + "Logs").c_str(), 0555));
        EXPECT_EQ(4, RunToEnd({}, "readonly"));
        EXPECT_NE(Out("readonly", "err").find(Base() + "Logs: is not writable"), std::string::npos)
            << Out("readonly", "err");
        ASSERT_EQ(0, ::chmod((Base() + "Logs").c_str(), 0755));
    }

    // A product name that would lead out of the data folder names no folder.
    SetCorrivon(L"ProductName", L"../../etc");
    EXPECT_EQ(4, RunToEnd({}, "escape"));
    EXPECT_NE(Out("escape", "err").find("Software\\Quorvane\\Corrivon"), std::string::npos) << Out("escape", "err");
    EXPECT_FALSE(std::filesystem::exists(Root() + "/etc/Logs"));
}


// An agent that starts once its settings went (a purge took the registry
// away while it held the agent's lock) takes the lock, finds no settings
// and ends, leaving no lock file behind, nor a folder it made for one.
TEST_F(CWardkeepTest, AnAgentWithoutItsSettingsLeavesNoLockBehind)
{
    std::filesystem::remove_all(Root() + "/etc/quorvane");
    const std::string lock = Wardkeep::CInstanceLock::LockPath();
    EXPECT_EQ(4, RunToEnd({}, "none"));
    EXPECT_NE(Out("none", "err").find("Software\\Quorvane\\Corrivon"), std::string::npos) << Out("none", "err");
    EXPECT_FALSE(std::filesystem::exists(Root() + "/run")) << "nothing made on the way to the lock";
    EXPECT_FALSE(std::filesystem::exists(Root() + "/var/lib/Quorvane"));
    EXPECT_FALSE(std::filesystem::exists(Root() + "/etc/quorvane"));

    // A lock file an earlier agent left, beside what others keep there.
    std::filesystem::create_directories(Root() + "/run/quorvane/ipc");
    QvTest::WriteFileBytes(lock, "");
    EXPECT_EQ(4, RunToEnd({}, "left"));
    EXPECT_FALSE(std::filesystem::exists(lock)) << Out("left", "err");
    EXPECT_TRUE(std::filesystem::is_directory(Root() + "/run/quorvane/ipc"));
}

// Threads the system refuses (a task limit reached): the program ends with
// 5 and says why, whichever of its threads could not be made. A user of
// its own makes the per-user limit count this program's threads alone.
TEST_F(CWardkeepTest, ThreadsThatCannotBeMadeEndWithFive)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a per-user task limit needs another user";
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's own thread counts against the limit";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "ThreadSanitizer's own thread counts against the limit";
#endif
#endif
    WriteLogConfig();
    // Each run a user of its own: what a crashed run left running (a
    // symbolizer) counts against no other.
    const auto ownFiles = [this](uid_t user) {
        std::error_code ec;
        bool ok = ::lchown(Root().c_str(), user, user) == 0;
        for (const auto& e : std::filesystem::recursive_directory_iterator(Root(), ec))
            ok = ::lchown(e.path().c_str(), user, user) == 0 && ok;
        return ok && !ec;
    };

    const struct {
        int tasks;        // the main thread, then the stop event's waiter, then the engine's
        const char* said; // on stderr
        const char* logged;
    } cases[] = {
        {1, "the stop event's waiter cannot be started", "[CServiceHost] no settings restored"},
        {2, "InitializeRulewright: the engine did not start",
         "Scheduler, Router, and Script Threads Did Not Initialize Correctly"},
    };
    std::string logged;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tasks);
        const uid_t user = 200000 + static_cast<uid_t>(::getpid() % 50000) * 2 + static_cast<uid_t>(c.tasks);
        // An older run's log is archived at the first record: with no
        // thread to be had, by the thread that logs.
        const std::string older = Base() + "Logs/out_2020_01_01_00_00_00.log";
        if (c.tasks == 1)
            QvTest::WriteFileBytes(older, "an older run\n");
        ASSERT_TRUE(ownFiles(user));
        const std::string out = Root() + "/limited" + std::to_string(c.tasks);
        std::vector<std::string> env{"QV_WARDKEEP_USER=" + std::to_string(user),
                                     "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + Root() + "/no-bus"};
        // The leak check at exit runs on a task of its own, which a limit
        // of one does not leave.
        if (c.tasks == 1)
            env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
        const int status = QvTest::RunSelf("WardkeepLimited.RunAsUserWithTaskLimit",
                                           "QV_WARDKEEP_LIMITED=" + std::to_string(c.tasks), out, env, 120);
        const std::string said = QvTest::ReadFileBytes(out);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        const std::string log = Logged();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        if (c.tasks == 1) {
            EXPECT_TRUE(std::filesystem::exists(older + ".gz"));
        }
        logged += log;
        // An earlier run's log would be compressed on a thread of its own:
        // each run starts with none.
        for (const auto& e : std::filesystem::directory_iterator(Base() + "Logs"))
            if (e.path().filename() != "logconfig.xml")
                std::filesystem::remove_all(e.path());
    }
    EXPECT_NE(logged.find("[InitializeRulewright] ScriptEngine failed to initialize correctly"), std::string::npos);
    // Nothing was started, so nothing is waited for or kept.
    EXPECT_EQ(logged.find("Some Threads Did Not Complete"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("The process manager still runs"), std::string::npos) << logged;
}

// The program of the test above, as the given user with the given task
// limit (this process is its first task).
TEST(WardkeepLimited, RunAsUserWithTaskLimit)
{
    const char* tasks = std::getenv("QV_WARDKEEP_LIMITED");
    const char* user = std::getenv("QV_WARDKEEP_USER");
    if (!tasks || !user)
        GTEST_SKIP() << "runs only as the child of a CWardkeepTest";
    const auto id = static_cast<uid_t>(std::strtoul(user, nullptr, 10));
    ASSERT_TRUE(::setgroups(0, nullptr) == 0 && ::setresgid(id, id, id) == 0 && ::setresuid(id, id, id) == 0);
    const rlimit limit{std::strtoul(tasks, nullptr, 10), std::strtoul(tasks, nullptr, 10)};
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NPROC, &limit));
    ASSERT_EQ(0, ::chdir((std::string(std::getenv("QUORVANE_ROOT")) + "/cwd").c_str()));
    ::umask(077);
    ::unsetenv("NOTIFY_SOCKET");
    std::fflush(nullptr);
    char* argv[] = {const_cast<char*>(QV_WARDKEEP), nullptr};
    ::execv(QV_WARDKEEP, argv);
    FAIL() << "cannot run " << QV_WARDKEEP;
}
