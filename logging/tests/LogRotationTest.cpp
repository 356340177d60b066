// Rotation with compression on the worker thread: what the folder holds
// once the worker is done, what a crash left behind, records of many
// threads across rotations, and the exit that waits for pending archives.
#include "logging/impl/Appender.h"
#include "logging/impl/LogCompressor.h"
#include "tests/support/Gunzip.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RunSelf.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using QvTest::CLoggingTest;
using QvTest::Gunzip;
using QvTest::ReadFileBytes;
using QvTest::WriteFileBytes;

const char kRotationChildVar[] = "QV_LOG_ROTATION_CHILD";

std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size()))
        ++n;
    return n;
}

bool IsArchive(const std::string& name)
{
    return name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
}

// A folder's logs of one stem in the order they were written: by time
// stamp, then by number within the second.
std::vector<std::string> InWrittenOrder(std::vector<std::string> names, std::size_t stemLength)
{
    const auto key = [stemLength](const std::string& name) {
        const std::string stamp = name.substr(stemLength, 20);
        const std::size_t after = stemLength + 20;
        const unsigned long n = name.size() > after && name[after] == '_' ? std::strtoul(name.c_str() + after + 1, nullptr, 10) : 0;
        return std::make_pair(stamp, n);
    };
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
    return names;
}

CAppenderSettings RotationSettings(const wchar_t* maxFiles, const wchar_t* maxSize)
{
    CAppenderSettings s;
    s.name = L"A";
    s.type = L"File";
    s.format = {true, L"PatternFormat", L"%m%n"};
    s.file.fileName = L"t";
    s.file.maxFiles = maxFiles;
    s.file.maxSize = maxSize;
    return s;
}

class LogRotationTest : public CLoggingTest {
protected:
    // The text of every file of the stem "t" in written order, archives unpacked.
    std::string AllText()
    {
        std::string all;
        for (const auto& name : InWrittenOrder(Files("t_"), 1))
            all += IsArchive(name) ? Gunzip(Logs(name)) : Read(name);
        return all;
    }
    // Hidden temporary archives left in the folder.
    std::vector<std::string> Temps()
    {
        std::vector<std::string> temps;
        for (const auto& name : Files(".t"))
            temps.push_back(name);
        return temps;
    }
};

TEST_F(LogRotationTest, ClosedFilesAreArchivedInTheBackgroundWithinTheRetentionCount)
{
    CFileAppender appender(RotationSettings(L"3", L"30"));
    for (int i = 0; i < 40; ++i)
        appender.Append(L"record " + std::to_wstring(i), L"f", 1, L"App.CFoo", INFO);
    CLogFile::WaitForCompression();

    const auto files = Files("t_");
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(std::count_if(files.begin(), files.end(), IsArchive), 2) << "the closed files are archived";
    for (const auto& name : files) {
        if (IsArchive(name)) {
            EXPECT_TRUE(ReadFileBytes(Logs(name.substr(0, name.size() - 3))).empty()) << "plain file kept: " << name;
        }
    }
    EXPECT_TRUE(Temps().empty());
    // The newest records, each whole and once, in order.
    const std::string all = AllText();
    EXPECT_EQ(all.substr(all.size() - 11), "record 39\r\n");
    for (std::size_t p = 0; (p = all.find("record ", p)) != std::string::npos; ++p) {
        const std::size_t end = all.find("\r\n", p);
        ASSERT_NE(end, std::string::npos) << all;
        EXPECT_EQ(Count(all, all.substr(p, end + 2 - p)), 1u);
    }

    // An explicit archive is complete when it returns.
    appender.CloseAndArchive();
    for (const auto& name : Files("t_"))
        EXPECT_TRUE(IsArchive(name)) << name;
}

TEST_F(LogRotationTest, WhatACrashLeftIsTakenUpAtTheNextStart)
{
    // A dead process's id: a child that has already ended and been reaped
    // (it only calls _exit, which is safe whatever threads run here).
    const pid_t dead = ::fork();
    if (dead == 0)
        ::_exit(0);
    ASSERT_GT(dead, 0);
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    const std::string deadId = std::to_string(dead);

    WriteFileBytes(Logs("t_2020_01_01_00_00_00.log"), "closed before the crash\r\n");
    const struct {
        std::string name;
        bool kept;
    } temps[] = {
        {".t_2020_01_01_00_00_00.log." + deadId + ".part", false}, // cut short by the crash
        {".t_2020_01_01_00_00_05.log." + deadId + ".part", false}, // its log gone too
        {".t." + deadId + ".part", false},                         // of a file named like the stem
        {".t_2020_01_01_00_00_04.log.gz." + deadId + ".del", false}, // put aside by retention
        {".t_2020_01_01_00_00_00.log.1.part", true},               // its writer still runs
        {".tx_2020_01_01_00_00_00.log." + deadId + ".part", true}, // another stem's
        {".t_notes." + deadId + ".part", true},                    // no log's name
    };
    for (const auto& temp : temps)
        WriteFileBytes(Logs(temp.name), "partial gzip");

    CFileAppender appender(RotationSettings(L"5", L"1000"));
    appender.Append(L"after the start", L"f", 1, L"App.CFoo", INFO);
    CLogFile::WaitForCompression();

    EXPECT_EQ(Gunzip(Logs("t_2020_01_01_00_00_00.log.gz")), "closed before the crash\r\n");
    EXPECT_TRUE(Read("t_2020_01_01_00_00_00.log").empty());
    for (const auto& temp : temps)
        EXPECT_EQ(!Read(temp.name).empty(), temp.kept) << temp.name;
    EXPECT_EQ(Count(Read(appender.CurrentPath().substr(m_logs.size() + 1)), "after the start"), 1u);
}

TEST_F(LogRotationTest, ManyThreadsAcrossRotationsLoseAndTearNoRecord)
{
    constexpr int kThreads = 8;
    constexpr int kRecords = 400;
    // About 40,000 characters in files of 3,000: 14 files, all kept.
    CFileAppender appender(RotationSettings(L"20", L"3000"));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&appender, t] {
            for (int i = 0; i < kRecords; ++i) {
                wchar_t text[32];
                std::swprintf(text, 32, L"<%d:%04d>", t, i);
                appender.Append(text, L"f", 1, L"App.CWorker", INFO);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    appender.CloseAndArchive();

    const auto files = Files("t_");
    EXPECT_GE(files.size(), 10u);
    EXPECT_TRUE(Temps().empty());
    std::vector<int> next(kThreads, 0);
    std::size_t lines = 0;
    for (const auto& name : InWrittenOrder(files, 1)) {
        ASSERT_TRUE(IsArchive(name)) << name;
        const std::string text = Gunzip(Logs(name));
        for (std::size_t p = 0; p < text.size(); p += 10, ++lines) {
            // Every line whole: "<t:iiii>\r\n", each thread's records in its order.
            ASSERT_TRUE(text.size() - p >= 10 && text[p] == '<' && text[p + 2] == ':' && text.compare(p + 7, 3, ">\r\n") == 0)
                << name << " at " << p;
            const int t = text[p + 1] - '0';
            ASSERT_TRUE(t >= 0 && t < kThreads);
            ASSERT_EQ(std::atoi(text.substr(p + 3, 4).c_str()), next[t]) << name;
            ++next[t];
        }
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kRecords));
}

// The child logs records that rotate a file of about 1,000,000 characters
// and ends right away, while the worker compresses it.
TEST(LogRotationChild, ExitWhileCompressing)
{
    const char* folder = std::getenv(kRotationChildVar);
    if (!folder)
        GTEST_SKIP() << "runs only as the child of a LogRotationTest";
    WriteFileBytes(std::string(folder) + "/logconfig.xml",
                   "<c><appender name=\"f\" type=\"File\"><fileName value=\"t\"/>"
                   "<format type=\"PatternFormat\" pattern=\"%m%n\"/><maxSize value=\"1000000\"/></appender>"
                   "<l><logger name=\"root\" level=\"INFO\"><appender-ref value=\"f\"/></logger></l></c>");
    CLoggingSystem::Instance().SetApplicationName("App", folder);
    // The compressor runs niced: on a busy machine it may need far more
    // than the exit's usual wait, and this test is about the wait itself.
    CAppenderFactory::Instance().SetExitWait(std::chrono::minutes(5));
    CLogger logger("CChild");
    std::wstring filler;
    for (int i = 0; filler.size() < 100000; ++i)
        filler += std::to_wstring(i * 7919) + L" ";
    for (int i = 0; i < 12; ++i)
        QVN_LOG(logger, INFO, L"r" << i << L":" << filler);
}

TEST(LogRotationExitTest, ExitWaitsForPendingCompression)
{
    QvTest::CTempDir dir;
    const std::string folder = dir / "logs";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const int status = QvTest::RunSelf("LogRotationChild.ExitWhileCompressing",
                                       std::string(kRotationChildVar) + "=" + folder, dir / "output");
    const std::string output = ReadFileBytes(dir / "output");
    ASSERT_TRUE(WIFEXITED(status)) << output;
    ASSERT_EQ(WEXITSTATUS(status), 0) << output;

    std::vector<std::string> archives, logs;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == ".." || name == "logconfig.xml")
                continue;
            ASSERT_EQ(name.compare(0, 2, "t_"), 0) << "left behind: " << name;
            (IsArchive(name) ? archives : logs).push_back(name);
        }
        ::closedir(d);
    }
    // The rotated file as a complete archive and no longer plain; the file
    // open at the exit stays as it is.
    ASSERT_EQ(archives.size(), 1u);
    ASSERT_EQ(logs.size(), 1u);
    const std::string archived = Gunzip(folder + "/" + archives[0]);
    const std::string open = ReadFileBytes(folder + "/" + logs[0]);
    const std::string rotated = archives[0].substr(0, archives[0].size() - 3);
    EXPECT_EQ(InWrittenOrder({logs[0], rotated}, 1)[0], rotated);
    EXPECT_EQ(Count(archived, "\r\n") + Count(open, "\r\n"), 12u);
    for (int i = 0; i < 12; ++i) {
        const std::string record = "r" + std::to_string(i) + ":";
        EXPECT_EQ(Count(archived, record) + Count(open, record), 1u) << record;
    }
    EXPECT_EQ(archived.substr(archived.size() - 2), "\r\n");
}

} // namespace
