// The built program over the real engine: `Lookglass --headless` runs one
// script, writes the report, zips the inspection, and keeps a second copy out.
#include "inspection/session/InspectionSession.h"
#include "inspection/session/Startup.h"
#include "platform/ipc/IpcSegment.h"
#include "platform/ipc/NamedObjects.h"
#include "platform/process/ImpersonateThread.h"
#include "platform/text/Utf.h"
#include "tests/support/SpawnProcess.h"
#include "tests/support/TempRoot.h"
#include "tests/support/ZipReadBack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <set>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;

struct CChild {
    pid_t pid = -1;
    // The wait status; -1 when it could not be waited for.
    int Wait()
    {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0)
            if (errno != EINTR)
                return -1;
        return status;
    }
    // The same within `limit`; a child that has not ended by then is killed
    // and -2 returned, so a hang fails the test instead of stalling the suite.
    int WaitFor(std::chrono::seconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        for (;;) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid)
                return status;
            if (done < 0 && errno != EINTR)
                return -1;
            if (std::chrono::steady_clock::now() >= end)
                break;
            std::this_thread::sleep_for(20ms);
        }
        ::kill(pid, SIGKILL);
        Wait();
        return -2;
    }
};

class LookglassProgramTest : public QvTest::CTempRootTest {
protected:
    void SetUp() override
    {
        CTempRootTest::SetUp();
        std::filesystem::create_directories(Root() + "/etc");
        QvTest::WriteFileBytes(Root() + "/etc/machine-id", "5f1e2d3c4b5a69788796a5b4c3d2e1f1\n");
        std::filesystem::create_directories(Home() + "/Desktop");
    }
    CChild Spawn(const std::vector<std::string>& args, const std::string& output)
    {
        std::vector<std::string> words{QV_LOOKGLASS};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (output + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        CChild child;
        if (posix_spawn(&child.pid, words[0].c_str(), &actions, nullptr, argv.data(), environ) != 0)
            child.pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return child;
    }
    // A runtime folder of the user's, as logind makes it (<root>/run/user/<uid>):
    // where that user's named objects go.
    bool MakeRuntimeFolder(uid_t uid)
    {
        const std::string folder = Root() + "/run/user/" + std::to_string(uid);
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        return !ec && ::chmod(Root().c_str(), 0755) == 0 && ::chown(folder.c_str(), uid, uid) == 0 &&
               ::chmod(folder.c_str(), 0700) == 0;
    }
    // The child's exit status within a minute; 1000 + the status for a
    // signal, negative when it could not be started or waited for.
    static int ExitCode(CChild& child)
    {
        if (child.pid < 0)
            return -1;
        const int status = child.WaitFor(60s);
        if (status < 0)
            return status;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
    }
    int Run(const std::vector<std::string>& args, const std::string& output)
    {
        CChild child = Spawn(args, output);
        return ExitCode(child);
    }
    // The same as user "nobody" (home Root()/nobody, made), as a user's run
    // on an installed machine: the lock file root made, the machine key
    // root's.
    int RunAsNobody(const std::vector<std::string>& args, const std::string& output)
    {
        if (::chmod(Root().c_str(), 0755) != 0)
            return -1;
        const std::string lock = Lookglass::CInstanceLock::LockPath();
        std::filesystem::create_directories(lock.substr(0, lock.rfind('/')));
        QvTest::WriteFileBytes(lock, "");
        std::filesystem::create_directories(Root() + "/etc/quorvane");
        QvTest::WriteFileBytes(Root() + "/etc/quorvane/machine.key", std::string(32, 'k'));
        std::filesystem::create_directories(NobodyHome());
        if (::chmod(lock.c_str(), 0644) != 0 || ::chmod((Root() + "/etc/quorvane/machine.key").c_str(), 0600) != 0 ||
            ::chown(NobodyHome().c_str(), 65534, 65534) != 0)
            return -1;
        std::vector<std::string> argv{QV_LOOKGLASS};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = {"HOME=" + NobodyHome(), "QUORVANE_ROOT=" + Root(), "PATH=/usr/bin:/bin"};
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* value = std::getenv(keep))
                env.push_back(std::string(keep) + "=" + value);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = ::open((output + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        CChild child;
        child.pid = out >= 0 && err >= 0 ? QvTest::SpawnProcess(argv, env, -1, out, err, 65534, 65534) : -1;
        ::close(out);
        ::close(err);
        return ExitCode(child);
    }
    std::string NobodyHome() const { return Root() + "/nobody"; }
    // Everything the inspection logged below `base`.
    static std::string InspectionLog(const std::string& base)
    {
        std::string text;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(base + "/Logs", ec))
            if (e.path().filename().string().rfind("Lucenta", 0) == 0)
                text += QvTest::ReadFileBytes(e.path().string());
        return text;
    }
};

// Takes the instance lock as user "nobody" on a thread of its own (its
// credentials alone; no child forked from a test program whose other threads
// may hold locks), and lets it go: 0 taken, 1 another copy runs, 2 failed
// with the reason given, 3 the user could not be taken.
int TakeLockAsNobody()
{
    int result = 3;
    std::thread([&result] {
        Platform::CThreadIdentity identity;
        if (identity.SwitchTo(65534, 65534, {}) != 0)
            return;
        Lookglass::CInstanceLock lock;
        std::wstring error;
        const bool taken = lock.Take(error);
        if (!error.empty())
            std::fprintf(stderr, "%s\n", Platform::WideToUtf8(error).c_str());
        result = taken ? 0 : error.empty() ? 1 : 2;
    }).join();
    return result;
}

TEST_F(LookglassProgramTest, TheInstanceLockServesEveryUserAndOnlyAHeldLockMeansAnotherCopy)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root";
    ASSERT_EQ(0, ::chmod(Root().c_str(), 0755));
    std::filesystem::create_directories(Root() + "/run");
    ASSERT_EQ(0, ::chmod((Root() + "/run").c_str(), 0755));
    const std::string path = Lookglass::CInstanceLock::LockPath();
    {
        Lookglass::CInstanceLock mine;
        std::wstring error;
        const mode_t umask = ::umask(077);
        const bool taken = mine.Take(error);
        ::umask(umask);
        ASSERT_TRUE(taken) << Platform::WideToUtf8(error);
        struct stat st{};
        ASSERT_EQ(0, ::stat(path.c_str(), &st));
        EXPECT_EQ(0644u, st.st_mode & 0777u);
        EXPECT_EQ(1, TakeLockAsNobody()) << "held by root's copy";
    }
    EXPECT_EQ(0, TakeLockAsNobody()) << "the file root's copy left behind";
    // A file the user may not open, or a folder it may not write with no
    // file: the reason is shown, not "another copy".
    ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
    EXPECT_EQ(2, TakeLockAsNobody());
    ASSERT_EQ(0, ::unlink(path.c_str()));
    EXPECT_EQ(2, TakeLockAsNobody());
}

// A user who made the program's stop event first (in the program's own
// namespace, as user "nobody") keeps a run of root's from nothing.
TEST_F(LookglassProgramTest, AStopEventNameAUserTookFirstDoesNotKeepARunFromStarting)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root";
    ASSERT_TRUE(MakeRuntimeFolder(65534));
    ::setenv(Platform::Ipc::kNamespaceVariable, Lookglass::kIpcNamespace, 1);
    Platform::CNamedObject taken;
    uint32_t created = Platform::ERROR_INVALID_FUNCTION;
    std::thread([&] {
        Platform::CThreadIdentity identity;
        if (identity.SwitchTo(65534, 65534, {}) == 0)
            created = Platform::CreateNamedEvent(Lookglass::kStopEventName, true, true, taken);
    }).join();
    ::unsetenv(Platform::Ipc::kNamespaceVariable);
    ASSERT_EQ(Platform::ERROR_SUCCESS, created);

    const std::string script = Root() + "/probe.lua";
    QvTest::WriteFileBytes(script, "_Put('Probe', 'City', 'Bern'); return 'done'\n");
    EXPECT_EQ(0, Run({"--headless", "-s", script + ";", "-b", Root() + "/inspect"}, Root() + "/out"))
        << QvTest::ReadFileBytes(Root() + "/out") << QvTest::ReadFileBytes(Root() + "/out.err");
    EXPECT_NE(std::string::npos, QvTest::ReadFileBytes(Root() + "/out").find("Inspection complete.\n"));
}

// Each user runs inspections of their own: one who made the program's stop
// event first (set, and kept) keeps another user's run from nothing.
TEST_F(LookglassProgramTest, AStopEventNameAnotherUserTookFirstDoesNotKeepAUsersRunFromStarting)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "acting as other users needs root";
    ASSERT_TRUE(MakeRuntimeFolder(65534));
    ASSERT_TRUE(MakeRuntimeFolder(65533));
    ::setenv(Platform::Ipc::kNamespaceVariable, Lookglass::kIpcNamespace, 1);
    const auto asUser = [](uid_t uid, const std::function<void()>& work) {
        std::thread([&] {
            Platform::CThreadIdentity identity;
            if (identity.SwitchTo(uid, uid, {}) == 0)
                work();
        }).join();
    };
    Platform::CNamedObject taken;
    uint32_t squatted = Platform::ERROR_INVALID_FUNCTION, created = squatted, waited = squatted;
    asUser(65534, [&] { squatted = Platform::CreateNamedEvent(Lookglass::kStopEventName, true, true, taken); });
    asUser(65533, [&] {
        Platform::CNamedObject stop;
        created = Platform::CreateNamedEvent(Lookglass::kStopEventName, true, false, stop);
        waited = Platform::WaitForOne(stop, 0);
    });
    asUser(65534, [&] { taken.Close(); });
    ::unsetenv(Platform::Ipc::kNamespaceVariable);
    EXPECT_EQ(Platform::ERROR_SUCCESS, squatted);
    EXPECT_EQ(Platform::ERROR_SUCCESS, created) << "a new event of the user's own";
    EXPECT_EQ(Platform::WAIT_TIMEOUT, waited) << "not the other user's, which is set";
}

TEST_F(LookglassProgramTest, AHeadlessRunWritesTheReportAndTheZipAndKeepsASecondCopyOut)
{
    const std::string base = Root() + "/inspect";
    const std::string flag = Root() + "/go";
    const std::string script = Root() + "/probe.lua";
    // The script holds the run until the test has tried a second copy.
    QvTest::WriteFileBytes(script, "local deadline = os.time() + 30\n"
                                   "while os.time() < deadline do\n"
                                   "  local f = io.open('" + flag + "') if f then f:close() break end\n"
                                   "end\n"
                                   "_Put('Probe', 'City', 'Z\xc3\xbcrich'); _PutAttr('Probe', 'type', 'SingleInstance'); return 'done'\n");
    CChild first = Spawn({"--headless", "-s", script + ";", "-z", "-b", base}, Root() + "/first.out");
    ASSERT_GT(first.pid, 0);
    // The first copy takes the lock before it makes its folders.
    for (int i = 0; i < 3000 && !std::filesystem::exists(base + "/Policies"); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(1, Run({"--headless", "-s", script + ";", "-b", Root() + "/other"}, Root() + "/second.out"));
    EXPECT_NE(std::string::npos,
              QvTest::ReadFileBytes(Root() + "/second.out.err").find("Another copy of Lookglass is already running"));
    QvTest::WriteFileBytes(flag, "");

    const int status = first.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    const std::string out = QvTest::ReadFileBytes(Root() + "/first.out");
    EXPECT_EQ(0, WEXITSTATUS(status)) << out << QvTest::ReadFileBytes(Root() + "/first.out.err");
    EXPECT_NE(std::string::npos, out.find("Inspection complete.\n")) << out;
    EXPECT_NE(std::string::npos, out.find("report: " + base + "/Inspection_Report.xml\n")) << out;
    EXPECT_NE(std::string::npos, out.find("zip: " + Home() + "/Desktop/Inspect.zip\n")) << out;

    const std::string report = QvTest::ReadFileBytes(base + "/Inspection_Report.xml");
    EXPECT_EQ(0u, report.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0)) << report;
    EXPECT_NE(std::string::npos, report.find("<report ")) << report;
    EXPECT_NE(std::string::npos, report.find("Z\xc3\xbcrich")) << report;

    bool ok = false;
    std::set<std::string> names;
    for (const auto& e : QvTest::ReadZip(Home() + "/Desktop/Inspect.zip", ok))
        names.insert(e.name);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(names.count("Policies/Repository.xml"));
    EXPECT_TRUE(names.count("Data/TalvoAgent.db"));
    EXPECT_TRUE(names.count("Inspection_Report.xml"));
    bool logs = false;
    for (const std::string& n : names)
        logs = logs || n.rfind("Logs/", 0) == 0;
    EXPECT_TRUE(logs);
    EXPECT_EQ(0, QvTest::UnzipTest(Home() + "/Desktop/Inspect.zip"));
}

// Each way a run without a window cannot go on ends it with the reason and
// the usage on stderr (even -silent); --help prints the usage, with or
// without --headless, and starts nothing. Nothing here names a script, and
// the engine folder beside the built engine holds none.
TEST_F(LookglassProgramTest, AHeadlessRunThatCannotGoOnSaysWhyAndEnds)
{
    const std::string base = Root() + "/inspect";
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* out;
        const char* err;
    } cases[] = {
        {{"--headless"}, 4, "Initializing inspection engine\n", "Lookglass: nothing to run: "},
        {{"--headless", "-silent", "-z"}, 4, "", "Lookglass: nothing to run: "},
        {{"--headless", "-x", Root() + "/none.xml"}, 4, "", "Lookglass: no readable file: "},
        {{"--headless", "-foo"}, 4, "", "Lookglass: unknown option: -foo\nusage: Lookglass"},
        {{"--headless", "--help"}, 0, "usage: Lookglass", ""},
        {{"--help"}, 0, "usage: Lookglass", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-b", base});
        EXPECT_EQ(c.code, Run(args, Root() + "/out"));
        const std::string out = QvTest::ReadFileBytes(Root() + "/out");
        const std::string err = QvTest::ReadFileBytes(Root() + "/out.err");
        EXPECT_EQ(0u, out.rfind(c.out, 0)) << out;
        EXPECT_EQ(0u, err.rfind(c.err, 0)) << err;
        if (c.code == 4) {
            EXPECT_NE(std::string::npos, err.find("\nusage: Lookglass [--headless] [options]\n")) << err;
        }
    }
}

TEST_F(LookglassProgramTest, ABaseFolderThatIsALinkOrRelativeIsRefused)
{
    std::filesystem::create_directories(Root() + "/real");
    std::filesystem::create_directory_symlink(Root() + "/real", Root() + "/link");
    struct Case {
        const char* what;
        std::string base;
    } cases[] = {{"link", Root() + "/link"}, {"relative", "relative/dir"}};
    const std::string script = Root() + "/probe.lua";
    QvTest::WriteFileBytes(script, "return 'done'\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(1, Run({"--headless", "-s", script + ";", "-b", c.base}, Root() + "/out"));
        EXPECT_FALSE(std::filesystem::exists(Root() + "/real/Logs"));
    }
    // A new one is made private.
    std::wstring base, error;
    ASSERT_TRUE(Lookglass::ResolveBaseFolder(Platform::Utf8ToWide(Root() + "/new/inspect"), base, error));
    EXPECT_EQ(Platform::Utf8ToWide(Root() + "/new/inspect/"), base);
    struct stat st{};
    ASSERT_EQ(0, ::stat((Root() + "/new/inspect").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
}

// Every way the report's write can fail ends a run without a window with
// no "report:" line and the exit code 5, the reason on stdout, and no word
// of a complete inspection.
TEST_F(LookglassProgramTest, AHeadlessRunWhoseReportCannotBeWrittenNamesNoneAndFails)
{
    const std::string script = Root() + "/probe.lua";
    // A report of about 256 KiB: larger than the file-size limit below.
    QvTest::WriteFileBytes(script, "_Put('Probe', 'Big', string.rep('x', 256 * 1024))\n"
                                   "_PutAttr('Probe', 'type', 'SingleInstance'); return 'done'\n");
    std::filesystem::create_directories(Root() + "/a-folder");
    std::filesystem::create_directories(Root() + "/roots");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string report;
        bool asNobody;
        rlim_t fileLimit;
    } cases[] = {
        {"a folder where the file should be", {"-o", Root() + "/a-folder"}, Root() + "/a-folder", false, 0},
        {"a relative path in a missing folder", {"-o", "none/r.xml"}, Root() + "/inspect/none/r.xml", false, 0},
        {"the file system takes no more (file-size limit)",
         {},
         Root() + "/inspect/Inspection_Report.xml",
         false,
         128 * 1024},
        {"a folder the user may not write", {"-o", Root() + "/roots/r.xml"}, Root() + "/roots/r.xml", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.asNobody && ::geteuid() != 0)
            continue; // acting as another user needs root
        const std::string base = c.asNobody ? NobodyHome() + "/inspect" : Root() + "/inspect";
        std::vector<std::string> args = {"--headless", "-s", script};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"-b", base});
        int code = -1;
        if (c.asNobody) {
            code = RunAsNobody(args, Root() + "/out");
        } else {
            // The limit reaches the child only: set around its start. A
            // write past it fails with EFBIG instead of ending the process.
            rlimit before{};
            ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &before));
            struct sigaction ignore {
            }, old{};
            ignore.sa_handler = SIG_IGN;
            ASSERT_EQ(0, ::sigaction(SIGXFSZ, &ignore, &old));
            rlimit limited = before;
            if (c.fileLimit)
                limited.rlim_cur = c.fileLimit;
            ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &limited));
            CChild child = Spawn(args, Root() + "/out");
            ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &before));
            ASSERT_EQ(0, ::sigaction(SIGXFSZ, &old, nullptr));
            ASSERT_GT(child.pid, 0);
            const int status = child.WaitFor(60s);
            code = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
        }
        const std::string out = QvTest::ReadFileBytes(Root() + "/out");
        EXPECT_EQ(5, code) << out << QvTest::ReadFileBytes(Root() + "/out.err");
        EXPECT_EQ(std::string::npos, out.find("report:")) << out;
        EXPECT_NE(std::string::npos, out.find("No inspection report was written to " + c.report + ": ")) << out;
        EXPECT_EQ(std::string::npos, out.find("Inspection complete.")) << "no report, no finished inspection";
        // A full file system takes no log line either.
        if (c.fileLimit == 0) {
            EXPECT_NE(std::string::npos, InspectionLog(base).find("Failed to ")) << "the engine's error line";
        }
        EXPECT_FALSE(std::filesystem::is_regular_file(c.report));
    }
}

// A list entry that cannot be read is left out, said and logged; the rest
// runs. A list of which nothing can be read is refused.
TEST_F(LookglassProgramTest, AScriptListRunsTheEntriesThatCanBeRead)
{
    const std::string base = Root() + "/inspect";
    const std::string script = Root() + "/probe.lua";
    const std::string missing = Root() + "/missing.lua";
    QvTest::WriteFileBytes(script, "_Put('Probe', 'City', 'Bern'); _PutAttr('Probe', 'type', 'SingleInstance')\n"
                                   "return 'done'\n");
    EXPECT_EQ(0, Run({"--headless", "-s", missing + ";" + script + ";", "-b", base}, Root() + "/out"))
        << QvTest::ReadFileBytes(Root() + "/out") << QvTest::ReadFileBytes(Root() + "/out.err");
    EXPECT_EQ("Lookglass: skipped: no readable file: " + missing + " (option -s)\n",
              QvTest::ReadFileBytes(Root() + "/out.err"));
    EXPECT_NE(std::string::npos, QvTest::ReadFileBytes(base + "/Inspection_Report.xml").find(">Bern</data>"));
    EXPECT_NE(std::string::npos, InspectionLog(base).find("Skipped: no readable file: " + missing + " (option -s)"));

    EXPECT_EQ(4, Run({"--headless", "-s", missing + ";" + Root() + "/also-missing.lua", "-b", base}, Root() + "/out"));
    EXPECT_EQ(
        0u,
        QvTest::ReadFileBytes(Root() + "/out.err")
            .rfind("Lookglass: no readable file: " + missing + "; " + Root() + "/also-missing.lua (option -s)\n", 0));
}

// A user's run where the machine key is root's: the engine runs on what the
// user may read, the report is written, and the repository's file is not
// tried (said once, never an error per save).
TEST_F(LookglassProgramTest, AUsersRunWithRootsMachineKeyEndsWithItsReport)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root";
    const std::string script = Root() + "/probe.lua";
    QvTest::WriteFileBytes(script, "_Put('Probe', 'City', 'Bern'); _PutAttr('Probe', 'type', 'SingleInstance')\n"
                                   "return 'done'\n");
    ASSERT_EQ(0, ::chmod(script.c_str(), 0644));
    EXPECT_EQ(0, RunAsNobody({"--headless", "-s", script}, Root() + "/out"))
        << QvTest::ReadFileBytes(Root() + "/out") << QvTest::ReadFileBytes(Root() + "/out.err");
    const std::string base = NobodyHome() + "/.local/state/Veltrix/Lucenta/SystemProbe";
    const std::string out = QvTest::ReadFileBytes(Root() + "/out");
    EXPECT_NE(std::string::npos, out.find("The inspection's settings are not kept in " + base +
                                          "/Policies/Repository.xml: the machine key " + Root() +
                                          "/etc/quorvane/machine.key is root's, not this user's.\n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("report: " + base + "/Inspection_Report.xml\n")) << out;
    EXPECT_NE(std::string::npos, QvTest::ReadFileBytes(base + "/Inspection_Report.xml").find(">Bern</data>"));
    const std::string log = InspectionLog(base);
    EXPECT_NE(std::string::npos, log.find("The inspection's settings are not kept in ")) << log;
    EXPECT_EQ(std::string::npos, log.find("not saved")) << log;
    EXPECT_FALSE(std::filesystem::exists(base + "/Policies/Repository.xml"));
}

} // namespace
