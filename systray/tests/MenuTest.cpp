// The tray's popup menu: building, refreshing, default entries and the
// programs its entries start.
#include "systray/tests/DialogFixture.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <dirent.h>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace TrayTest;

// `extra` is pasted straight after the Implementor attribute, so it must begin with a space, as in
// " Default=\"true\"". An empty `status` still writes an empty StatusFunction element. Nothing is
// escaped, so the arguments must already be valid XML text.
std::string LibraryItem(const std::string& id, const std::string& status, const std::string& extra = "",
                        const std::string& dll = "a.so")
{
    return "<MenuItem ID=\"" + id + "\" TextID=\"" + id + "\" Implementor=\"DLL\"" + extra + "><DLL>" + dll +
           "</DLL><StatusFunction>" + status + "</StatusFunction><ActionFunction>Action</ActionFunction></MenuItem>";
}

// Has no Implementor attribute, which is what sets a program entry apart from a library one here.
// `parameters` goes in unescaped: quotes are fine in element text, but a bare & or < would break
// the XML.
std::string ProgramItem(const std::string& id, const std::string& exe, const std::string& folder,
                        const std::string& parameters = "")
{
    return "<MenuItem ID=\"" + id + "\" TextID=\"" + id + "\"><EXE>" + exe + "</EXE><Folder>" + folder +
           "</Folder><Parameters>" + parameters + "</Parameters></MenuItem>";
}

class TrayMenuTest : public TrayDialogTest {
protected:
    void SetUp() override
    {
        TrayDialogTest::SetUp();
        CopyFile("/bin/true", Opt("tool"));
        // Looks up a function exported by the plug-in and calls it with the test's own opt folder,
        // so that an entry in $INSTALL_DIR can find the tool copied above.
        Control<void (*)(const wchar_t*)>(L"a.so", L"TestSetInstall")(Platform::Utf8ToWide(Root() + "/opt").c_str());
    }
    CSysTrayIconDlg& StartWithMenu(const std::string& menu)
    {
        // The configuration has to be on disk before Start(), as the dialog builds its menu from
        // it.
        WriteConfig(Config(kInitA, menu));
        CSysTrayIconDlg& dialog = Start();
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
        // be used in a function that returns a reference.
        EXPECT_TRUE(dialog.IsInitialized());
        return dialog;
    }
};

TEST_F(TrayMenuTest, BuildsEntriesInFileOrderAndLeavesOutWhatCannotRun)
{
    const std::string outside = Root() + "/elsewhere/a.so";
    CopyFile(QV_TRAY_PLUGIN_A, outside);
    CSysTrayIconDlg& dialog = StartWithMenu(
        "<Separator/>" + LibraryItem("One", "Status0") + "<Separator/><separator/>" + LibraryItem("nostatus", "") +
        ProgramItem("missing", "nothere", "$SYSTEM_DIR") + ProgramItem("install", "tool", "$INSTALL_DIR") +
        ProgramItem("lower", "tool", "$install_dir") + LibraryItem("outside", "", "", outside) +
        "<SubMenu ID=\"more\" TextID=\"More\"><MenuItem ID=\"inner\"/></SubMenu><Separator/>");
    // The leading separator is gone and the two adjacent ones show as one, while the trailing one
    // stays. The entries missing, lower and outside are left out.
    EXPECT_EQ((std::vector<std::string>{"One (en)", "-", "nostatus", "install", "More", "-"}), MenuTexts());
    // IDs are 100 plus the position in the file, counting separators and entries left out: One is
    // at position 1, and install at position 6 after three separators, One, nostatus and missing.
    // The lookup ignores case.
    EXPECT_EQ(101u, dialog.GetCommandIDForMenuItem(L"one"));
    EXPECT_EQ(106u, dialog.GetCommandIDForMenuItem(L"INSTALL"));
    // An entry inside a submenu is not found by this lookup, which answers 0.
    EXPECT_EQ(0u, dialog.GetCommandIDForMenuItem(L"inner"));
    const std::string log = Logged();
    EXPECT_NE(std::string::npos, log.find("Could not find file nothere in folder /usr/bin"));
    // Unlike the entry IDs, folder variables are matched by case: the lower-case name stays
    // unexpanded and is taken as a literal folder.
    EXPECT_NE(std::string::npos, log.find("Could not find file tool in folder $install_dir"));
    EXPECT_NE(std::string::npos, log.find("Could not load DLL " + outside));
    EXPECT_NE(std::string::npos, log.find("Menu initialization failed for menu lower"));
    // The language change relabels the entries.
    EXPECT_TRUE(dialog.ChangeLanguage(L" 1036 "));
    // Blanks around a language number are accepted, but blanks alone are refused and leave the
    // labels of the last change in place.
    EXPECT_FALSE(dialog.ChangeLanguage(L"  "));
    EXPECT_EQ("Un", MenuTexts()[0]);
}

TEST_F(TrayMenuTest, ImplementorIsReadInAnyCase)
{
    // The parser already reads the DLL children for "dll"; the entry must then run as a plug-in too.
    std::string lower = LibraryItem("low", "Status0");
    // 17 is the length of Implementor="DLL": 11 letters, the equals sign and 5 characters for the
    // quoted value.
    lower.replace(lower.find("Implementor=\"DLL\""), 17, "Implementor=\"dll\"");
    StartWithMenu(lower);
    EXPECT_EQ((std::vector<std::string>{"low"}), MenuTexts());
    EXPECT_EQ(std::string::npos, Logged().find("Menu initialization failed"));
}

TEST_F(TrayMenuTest, StatusChangesShowAtTheNextPopupWithOneRebuild)
{
    // Hides One before the first build, so that the first step below has an entry to bring back.
    SetStatus(0, 0);
    CSysTrayIconDlg& dialog = StartWithMenu(LibraryItem("One", "Status0") + LibraryItem("Two", "Status1") +
                                            LibraryItem("nostatus", ""));
    EXPECT_EQ((std::vector<std::string>{"Two", "nostatus"}), MenuTexts());
    const int builds = m_menu->Builds();
    // One row per popup: the status each plug-in function reports, the menu then expected
    // (brackets mark a disabled entry) and how many rebuilds that popup may cost. Status 0 takes
    // an entry out, 1 enables it, 2 and 3 disable it. Only a change to or from 0 needs a rebuild;
    // the others are applied to the existing menu.
    struct Step {
        int one, two;
        std::vector<std::string> menu;
        int rebuilds;
    } steps[] = {
        {1, 1, {"One (en)", "Two", "nostatus"}, 1},  // back at the next popup
        {1, 2, {"One (en)", "[Two]", "nostatus"}, 0},
        {1, 3, {"One (en)", "[Two]", "nostatus"}, 0},
        {0, 1, {"Two", "nostatus"}, 1},               // removed, then rebuilt without it
        {0, 1, {"Two", "nostatus"}, 0},
        {1, 0, {"One (en)", "nostatus"}, 1},          // both change: still one rebuild
    };
    int expected = builds;
    for (const Step& s : steps) {
        SetStatus(0, s.one);
        SetStatus(1, s.two);
        ASSERT_TRUE(dialog.OnPrimaryRightClick());
        // Kept as a running total, since Builds() counts from the start: the six steps add 1, 0,
        // 0, 1, 0 and 1, ending three above the first count.
        expected += s.rebuilds;
        EXPECT_EQ(s.menu, MenuTexts());
        EXPECT_EQ(expected, m_menu->Builds());
    }
}

TEST_F(TrayMenuTest, DefaultEntryRunsOnDoubleClickOnlyWhileEnabled)
{
    CSysTrayIconDlg& dialog =
        StartWithMenu(LibraryItem("One", "Status0") + LibraryItem("Two", "Status1", " Default=\"true\""));
    EXPECT_EQ(101u, m_menu->DefaultItem());
    dialog.OnPrimaryDoubleClick();
    EXPECT_EQ(1, Count(Calls(), "Action a"));
    // Status 2 disables the default entry. The double click reads the new status without a popup
    // in between, so the count stays at 1.
    SetStatus(1, 2);
    dialog.OnPrimaryDoubleClick();
    EXPECT_EQ(1, Count(Calls(), "Action a"));

    EXPECT_TRUE(dialog.SetDefaultMenu(L"ONE"));
    EXPECT_EQ(100u, m_menu->DefaultItem());
    EXPECT_FALSE(dialog.SetDefaultMenu(L""));
    // An unknown ID clears every flag; the menu keeps its item until rebuilt.
    EXPECT_FALSE(dialog.SetDefaultMenu(L"unknown"));
    EXPECT_EQ(100u, m_menu->DefaultItem());
    // The menu still marks item 100, but the double click goes by the cleared flags and so runs
    // nothing.
    dialog.OnPrimaryDoubleClick();
    EXPECT_EQ(1, Count(Calls(), "Action a"));
    // A menu choice runs the entry whatever its flag.
    dialog.OnCmdMsg(100);
    // No entry has this ID, so only the choice of 100 raises the count from 1 to 2.
    dialog.OnCmdMsg(999);
    EXPECT_EQ(2, Count(Calls(), "Action a"));
}

// Children of this process that have not been reaped.
std::vector<pid_t> Children()
{
    std::vector<pid_t> out;
    DIR* dir = ::opendir("/proc");
    while (const dirent* e = dir ? ::readdir(dir) : nullptr) {
        // Names that are not numbers, such as "self", give 0 here and are skipped below.
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        // A process can end between the directory read and this open; the failed read then just
        // skips it. One that has ended but was not waited for still has its entry, so zombies are
        // counted.
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (pid <= 0 || !std::getline(stat, line) || line.rfind(')') == std::string::npos)
            continue;
        // The second field is the program name in parentheses, which may itself hold blanks or
        // parentheses, so parsing starts after the last one. For "42 (a) b) S 7" the rest is "S
        // 7": state S, parent 7.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid())
            out.push_back(pid);
    }
    if (dir)
        ::closedir(dir);
    return out;
}

TEST_F(TrayMenuTest, ProgramGetsWordsNotAShellAndIsReaped)
{
    ASSERT_EQ(0, ::mkdir((Root() + "/work").c_str(), 0755));
    // Records each argument on a line of its own, then the working directory, in a file named
    // after the script.
    QvTest::WriteFileBytes(Root() + "/work/rec.sh",
                           "#!/bin/sh\n{ for a in \"$@\"; do echo \"$a\"; done; pwd; } > \"$0.out\"\n");
    ASSERT_EQ(0, ::chmod((Root() + "/work/rec.sh").c_str(), 0755));
    CSysTrayIconDlg& dialog = StartWithMenu(ProgramItem("rec", "rec.sh", Root() + "\\work\\", "a \"b c\" $(touch x)"));
    dialog.OnCmdMsg(100);
    const std::string record = Root() + "/work/rec.sh.out";
    // Gives up after 6000 waits of 10 ms, about a minute, so a program that never starts fails the
    // test instead of hanging it.
    for (int i = 0; i < 6000 && (!Children().empty() || ::access(record.c_str(), F_OK) != 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string out = QvTest::ReadFileBytes(record);
    // Quotes hold "b c" together as one word, while $(touch x) is merely split at its blank and
    // passed on literally. The folder is given with backslashes and a trailing one, yet arrives as
    // a plain path.
    EXPECT_EQ("a\nb c\n$(touch\nx)\n" + Root() + "/work\n", out);
    // A shell would have run touch in the working directory and left this file behind.
    EXPECT_NE(0, ::access((Root() + "/work/x").c_str(), F_OK));
    EXPECT_TRUE(Children().empty());
    EXPECT_NE(std::string::npos, Logged().find("Executing menu rec"));
}

// Entries in /proc/self/task: the threads of this process.
std::size_t Threads()
{
    std::size_t n = 0;
    DIR* dir = ::opendir("/proc/self/task");
    while (const dirent* e = dir ? ::readdir(dir) : nullptr)
        n += e->d_name[0] != '.';
    if (dir)
        ::closedir(dir);
    return n;
}

// The bit of `sig` in a "SigBlk:\t<hex>" style line of /proc/<pid>/status.
bool SignalBit(const std::string& status, const std::string& field, int sig)
{
    const std::size_t at = status.find(field + ":\t");
    // A missing field counts as a set bit, so a status that could not be read fails the callers'
    // EXPECT_FALSE instead of passing unnoticed.
    if (at == std::string::npos)
        return true;
    const unsigned long long mask = std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
    // Signal n is bit n - 1: signal 10 is bit 9, mask 0x200.
    return (mask >> (sig - 1)) & 1U;
}

// The process that runs `program`, 0 when none does.
pid_t RunningProgram(const std::string& program)
{
    pid_t found = 0;
    DIR* dir = ::opendir("/proc");
    while (const dirent* e = dir && !found ? ::readdir(dir) : nullptr) {
        char target[4096];
        // The exe link names the file really being executed, with symbolic links resolved, so
        // `program` must be the target and not a link to it. It changes only at exec, so a forked
        // copy of this test does not match. readlink adds no terminator, hence the length below.
        const ssize_t n = ::readlink((std::string("/proc/") + e->d_name + "/exe").c_str(), target, sizeof(target));
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == program)
            found = static_cast<pid_t>(std::atoi(e->d_name));
    }
    if (dir)
        ::closedir(dir);
    return found;
}

TEST_F(TrayMenuTest, ProgramRunsDetachedUnderItsEntrysNameWithNothingOfTheTrays)
{
    // A program called through a link: it runs the file the link leads to,
    // but sees the entry's name (as a multi-call program must).
    const std::string work = Root() + "/work";
    ASSERT_EQ(0, ::mkdir(work.c_str(), 0755));
    CopyFile("/bin/sleep", work + "/sleeper");
    ASSERT_EQ(0, ::symlink((work + "/sleeper").c_str(), (work + "/alias").c_str()));
    // The 30 seconds keep the program alive while its /proc entries are read; it is killed
    // afterwards.
    CSysTrayIconDlg& dialog = StartWithMenu(ProgramItem("alias", "alias", work, "30"));
    // What the tray holds must not reach the program: a descriptor without
    // close-on-exec, a blocked and an ignored signal.
    const int marker = ::open((Root() + "/marker").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(marker, 0);
    sigset_t usr2, oldMask;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    // A blocked mask and an ignored signal both survive fork and exec, so the program would
    // inherit them unless the launch resets them. They are set just before the launch and restored
    // right after it.
    ASSERT_EQ(0, ::pthread_sigmask(SIG_BLOCK, &usr2, &oldMask));
    struct sigaction ignore = {}, oldAction = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(0, ::sigaction(SIGUSR1, &ignore, &oldAction));
    // Taken before the launch, so that a thread left waiting for the program would show as a
    // higher count.
    const std::size_t threads = Threads();
    dialog.OnCmdMsg(100);
    ::sigaction(SIGUSR1, &oldAction, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::close(marker);

    pid_t pid = 0;
    for (int i = 0; i < 6000 && !(pid = RunningProgram(work + "/sleeper")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(pid, 0);
    const std::string proc = "/proc/" + std::to_string(pid);
    // Still running, yet neither our child nor a thread of ours waits for it.
    EXPECT_EQ(threads, Threads());
    EXPECT_TRUE(Children().empty());
    // These files vanish with the process, so everything is read before the kill and compared
    // after it.
    const std::string cmdline = QvTest::ReadFileBytes(proc + "/cmdline");
    const std::string status = QvTest::ReadFileBytes(proc + "/status");
    std::vector<std::string> fds;
    DIR* dir = ::opendir((proc + "/fd").c_str());
    while (const dirent* e = dir ? ::readdir(dir) : nullptr) {
        char target[4096];
        const ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, target, sizeof(target));
        if (e->d_name[0] != '.')
            fds.push_back(std::string(e->d_name) + " " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0));
    }
    if (dir)
        ::closedir(dir);
    EXPECT_EQ(0, ::kill(pid, SIGKILL));

    // Arguments in cmdline each end in a NUL, which needs std::string(1, '\0') because appending a
    // literal would stop at it. The first argument is the link's path, although the running file
    // is sleeper.
    EXPECT_EQ(work + "/alias" + std::string(1, '\0') + "30" + std::string(1, '\0'), cmdline);
    std::sort(fds.begin(), fds.end());
    // The marker, or any other inherited descriptor, would appear as an extra element. Sorting
    // comes first because directory order is not guaranteed.
    EXPECT_EQ((std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}), fds);
    EXPECT_FALSE(SignalBit(status, "SigBlk", SIGUSR2)) << status;
    EXPECT_FALSE(SignalBit(status, "SigIgn", SIGUSR1)) << status;
    EXPECT_NE(std::string::npos, Logged().find("Executing command " + work + "/alias 30"));
}

} // namespace
