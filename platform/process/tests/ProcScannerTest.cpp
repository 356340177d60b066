#include "platform/process/ProcScanner.h"

#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

using namespace Platform;

TEST(ProcScanner, ReusedPidsAndOddCommandNamesInAFakeProcFolder)
{
    QvTest::CTempDir proc;
    auto write = [&](const std::string& pid, const std::string& comm, const std::string& start) {
        std::filesystem::create_directories(proc / pid);
        QvTest::WriteFileBytes(proc / (pid + "/stat"),
                               pid + " (" + comm + ") S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 " + start +
                                   " 1000 10 0 0 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n");
    };
    write("10", "plain", "500");
    write("11", "a) (b c", "600");
    write("12", "gone", "700");
    std::filesystem::create_directories(proc / "self");
    QvTest::WriteFileBytes(proc / "13/stat", "13 (trunc) S 1 1");
    CProcScanner scanner(proc.Path());
    std::vector<std::wstring> started, ended;
    scanner.Scan(&started, &ended);
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(scanner.Count(), 3u);

    write("11", "reborn", "900"); // same pid, new start time
    std::filesystem::remove_all(proc / "12");
    write("14", "new", "950");
    scanner.Scan(&started, &ended);
    std::sort(started.begin(), started.end());
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(started, (std::vector<std::wstring>{L"new", L"reborn"}));
    EXPECT_EQ(ended, (std::vector<std::wstring>{L"a) (b c", L"gone"}));

    // The same process (same start time) running another program since the
    // last scan: a scan between a fork and its exec saw the parent's name,
    // and the exec's own news was lost.
    started.clear();
    ended.clear();
    write("10", "sleep", "500");
    scanner.Scan(&started, &ended);
    EXPECT_EQ(started, (std::vector<std::wstring>{L"sleep"}));
    EXPECT_EQ(ended, (std::vector<std::wstring>{L"plain"}));
    scanner.Scan(&started, &ended);
    EXPECT_EQ(started.size(), 1u) << "told once";
}

TEST(ProcScanner, NamesComeFromTheProgramFileElseTheCommandName)
{
    QvTest::CTempDir proc;
    const struct {
        const char* pid;
        const char* exe; // link target; null for none
        const char* comm;
        std::wstring name;
    } cases[] = {
        {"20", "/usr/bin/tool", "tool", L"tool"},
        {"21", "/opt/My App/long-agent-name (deleted)", "long-agent-na", L"long-agent-name"},
        {"22", nullptr, "kworker/0:1", L"kworker/0:1"},
        {"23", "/usr/bin/na\xc3\xafve", "naive", L"na\x00efve"},
    };
    for (const auto& c : cases) {
        std::filesystem::create_directories(proc / c.pid);
        if (c.exe)
            std::filesystem::create_symlink(c.exe, proc / (std::string(c.pid) + "/exe"));
    }
    const int procFd = ::open(proc.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(procFd, 0);
    for (const auto& c : cases)
        EXPECT_EQ(ProcessName(procFd, c.pid, c.comm), c.name) << c.pid;
    ::close(procFd);
}

// The walk and the readers on the real /proc: this process, and a zombie
// child, which has no program link left and must read as one.
TEST(ProcScanner, OwnProcessAndAZombieOnTheRealProc)
{
    const pid_t zombie = ::fork();
    ASSERT_GE(zombie, 0);
    if (zombie == 0)
        ::_exit(0); // nothing but _exit: safe whatever threads run here
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0); // ended, not reaped

    std::vector<pid_t> seen;
    ProcStat self, dead;
    std::string selfExe, deadExe = "unset";
    bool deadHasExe = true;
    EXPECT_TRUE(ForEachProcess("/proc", [&](int procFd, const char* pidText, pid_t pid) {
        EXPECT_EQ(std::to_string(pid), pidText);
        seen.push_back(pid);
        if (pid == ::getpid()) {
            EXPECT_TRUE(ReadProcStat(procFd, pidText, self));
            EXPECT_TRUE(ReadExeName(procFd, pidText, selfExe));
        } else if (pid == zombie) {
            EXPECT_TRUE(ReadProcStat(procFd, pidText, dead));
            deadHasExe = ReadExeName(procFd, pidText, deadExe);
        }
        return true;
    }));
    ::waitpid(zombie, nullptr, 0);

    EXPECT_NE(std::find(seen.begin(), seen.end(), ::getpid()), seen.end());
    EXPECT_EQ(self.state, 'R');
    EXPECT_GT(self.startTime, 0u);
    EXPECT_EQ(selfExe, std::filesystem::read_symlink("/proc/self/exe").filename().string());
    EXPECT_EQ(self.comm, selfExe.substr(0, 15));
    EXPECT_EQ(dead.state, 'Z');
    EXPECT_FALSE(deadHasExe);
    EXPECT_EQ(deadExe, "unset") << "a failed read leaves the name alone";

    // A visitor that stops the walk is not called again.
    int calls = 0;
    EXPECT_TRUE(ForEachProcess("/proc", [&](int, const char*, pid_t) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(ForEachProcess("/no-such-proc-folder", [](int, const char*, pid_t) { return true; }));
}
