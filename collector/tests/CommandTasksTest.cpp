/*
 * Executes task objects directly, without a task file or a command line, and checks the three
 * things a task leaves behind: its return value, the text in m_text and the file it writes.
 * Command tasks run real programs through the shell, so quoting, exit codes and stream order are
 * seen as a program sees them. The export cases first fill a registry key in SetUp, which needs
 * the base SetUp to have run, and then compare the exported file byte for byte.
 */
#include "collector/tasks/CommandTasks.h"
#include "collector/tests/TestHelpers.h"
#include "platform/registry/Registry.h"

#include <chrono>
#include <thread>

using namespace Trailsift;
using namespace std::string_literals;

namespace {

class CommandTasks : public TrailsiftTest::CCollectorTest {
protected:
    // Fills both forms of a command: the text shown in messages, joined with single blanks, and
    // the argument list. The joined text loses the word limits ("a b" and "c" read "a b c"), the
    // list keeps them.
    CCommand Cmd(std::vector<std::string> argv)
    {
        CCommand c;
        for (const auto& a : argv)
            c.text += (c.text.empty() ? "" : " ") + a;
        // Moved last, since the loop above still reads the words.
        c.argv = std::move(argv);
        return c;
    }
};

TEST_F(CommandTasks, EchoWritesItsTextUnformatted)
{
    CTaskEcho echo(CTaskCommon{}, "50%s %d done");
    echo.Execute(m_out);
    EXPECT_EQ(m_text, "\r\n50%s %d done\r\n");
    // Execute wraps the stored message itself in line breaks, so a second run adds a second pair
    // around the first.
    echo.Execute(m_out);
    EXPECT_EQ(echo.Msg(), "\r\n\r\n50%s %d done\r\n\r\n");
}

TEST_F(CommandTasks, CommandsRunInTurnIntoTheOutFile)
{
    // The blanks around the file name are there to be trimmed, as the OutFile check below shows.
    // Exit code 3 is reported but does not keep the next commands from running.
    CTaskExecuteCmd task(CTaskCommon{},
                         {Cmd({"/bin/sh", "-c", "exit 3"}), Cmd({"/bin/sh", "-c", "printf '%s|' \"$@\"", "sh", "a b", "c"}),
                          Cmd({"/nonexistent/program"})},
                         "  " + P("out/cmd.txt") + " ", false);
    ::mkdir(P("out").c_str(), 0755);
    EXPECT_FALSE(task.Execute(m_out)); // the last command could not start
    EXPECT_EQ(m_text, "Error. Exit code 3\n"
                      "\r\nInvalid command. Please check the path of the command.\r\nCommand:/nonexistent/program\r\n");
    EXPECT_EQ(QvTest::ReadFileBytes(P("out/cmd.txt")), ""); // each command replaces the file
    EXPECT_EQ(task.OutFile(), P("out/cmd.txt"));

    // The "sh" after the script becomes $0, so "$@" is "a b" and "c". printf repeats its format
    // for each argument, which gives "a b|c|" if the words arrive unsplit.
    CTaskExecuteCmd quoted(CTaskCommon{}, {Cmd({"/bin/sh", "-c", "printf '%s|' \"$@\"", "sh", "a b", "c"})},
                           P("out/q.txt"), false);
    EXPECT_TRUE(quoted.Execute(m_out));
    EXPECT_EQ(QvTest::ReadFileBytes(P("out/q.txt")), "a b|c|");
}

// What a program says on stderr (systemctl's reason for failing) belongs in
// the report beside its output, not on the collector's terminal.
TEST_F(CommandTasks, AProgramsErrorsLandInTheOutFileInTheOrderWritten)
{
    CTaskExecuteCmd task(CTaskCommon{}, {Cmd({"/bin/sh", "-c", "echo out; echo complaint >&2; echo more; exit 1"})},
                         P("svc.txt"), false);
    // A non-zero exit code is reported in the text, yet the result is true; a command that cannot
    // start gives false, as in the test above.
    EXPECT_TRUE(task.Execute(m_out));
    EXPECT_EQ(QvTest::ReadFileBytes(P("svc.txt")), "out\ncomplaint\nmore\n");
    EXPECT_EQ(m_text, "Error. Exit code 1\n");
}

TEST_F(CommandTasks, NoWaitStartsOnlyTheFirstCommand)
{
    // The first command cannot start, so the task moves on to the second; once that one is
    // started, the third is left alone.
    CTaskExecuteCmd task(CTaskCommon{},
                         {Cmd({"/nonexistent/first"}), Cmd({"/bin/sh", "-c", "echo started > " + P("a")}),
                          Cmd({"/bin/sh", "-c", "echo second > " + P("b")})},
                         "", true);
    EXPECT_TRUE(task.Execute(m_out));
    // The task does not wait for its command, so the test does: at most 6000 rounds of 10 ms, one
    // minute.
    for (int i = 0; i < 6000 && QvTest::ReadFileBytes(P("a")).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(QvTest::ReadFileBytes(P("a")), "started\n");
    EXPECT_FALSE(Exists(P("b")));
}

class RegistryExport : public CommandTasks {
protected:
    void SetUp() override
    {
        CommandTasks::SetUp();
        Platform::CRegKey q, n, deeper;
        ASSERT_EQ(Platform::CRegKey::Create(Platform::HKEY_LOCAL_MACHINE, L"Software\\Quorvane", q), 0u);
        ASSERT_EQ(q.SetString(L"Own", L"top"), 0u);
        ASSERT_EQ(q.SetQword(L"Big", 7), 0u);
        ASSERT_EQ(q.SetDword(L"One", 1), 0u);
        ASSERT_EQ(q.CreateSubKey(L"Norvik", n), 0u);
        // 22 bytes counting up from 0, so the export ends at 15 hexadecimal, which is 21.
        std::vector<uint8_t> bytes(22);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(i);
        ASSERT_EQ(n.SetBinary(L"Bin", bytes), 0u);
        ASSERT_EQ(n.SetString(L"Path", L"%X%\\y", Platform::REG_EXPAND_SZ), 0u);
        ASSERT_EQ(n.SetString(L"QvnAuthInfo", L"user:pw"), 0u);
        ASSERT_EQ(n.SetString(L"ProxyPassword", L"hunter2"), 0u);
        ASSERT_EQ(n.CreateSubKey(L"Deeper", deeper), 0u);
        ASSERT_EQ(deeper.SetMultiString(L"Multi", {L"first", L"second"}), 0u);
    }
};

TEST_F(RegistryExport, ExactBytes)
{
    CTaskExportReg task(CTaskCommon{}, "HKLM", "Software\\Quorvane", P("out/reg.txt"));
    EXPECT_TRUE(task.Execute(m_out));
    // Values appear in the order SetUp made them, each key before its subkeys. A DWORD is written
    // as eight hexadecimal digits, and the two values that hold credentials are masked.
    const std::string expected =
        "Windows Registry Editor Version 5.00\r\n"
        "\r\n[HKLM\\Software\\Quorvane]\r\n"
        "\"Own\" = \"top\"\r\n\"Big\" = \r\n\"One\" = 00000001\r\n"
        "\r\n[HKLM\\Software\\Quorvane\\Norvik]\r\n"
        "\"Bin\" = 00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\r\n\r\n"
        "\"Path\" = \r\n"
        "\"QvnAuthInfo\" = \"********\"\r\n"
        "\"ProxyPassword\" = \"********\"\r\n"
        "\r\n[HKLM\\Software\\Quorvane\\Norvik\\Deeper]\r\n"
        "\"Multi\" = \"first\"\r\n";
    EXPECT_EQ(QvTest::ReadFileBytes(P("out/reg.txt")), expected);
    EXPECT_EQ(m_text, "");
}

TEST_F(RegistryExport, UnknownRootOrMissingKey)
{
    QvTest::WriteFileBytes(P("old.txt"), "old");
    // The root name is case-sensitive: "hklm" is refused. The old file is emptied all the same, so
    // no earlier export is left to be taken for a new one.
    CTaskExportReg lower(CTaskCommon{}, "hklm", "Software\\Quorvane", P("old.txt"));
    EXPECT_FALSE(lower.Execute(m_out));
    EXPECT_EQ(QvTest::ReadFileBytes(P("old.txt")), "");

    CTaskExportReg missing(CTaskCommon{}, "HKLM", "Software\\Nothing", P("missing.txt"));
    // A missing key counts as a finished export: the result is true and the file says "Error"
    // below its header.
    EXPECT_TRUE(missing.Execute(m_out));
    EXPECT_EQ(QvTest::ReadFileBytes(P("missing.txt")), "Windows Registry Editor Version 5.00\r\n\r\nError\r\n");
}

} // namespace
