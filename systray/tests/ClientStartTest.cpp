// The start of the client's own program through the registry's paths, with
// a real program that records how it was started; and the browser-window
// request where no windows can be made (the windows themselves are in
// BrowserTest).
#include "systray/tests/DialogFixture.h"

#include "platform/users/Account.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <sstream>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace {

using TrayTest::kCorrivon;
using TrayTest::SetHklmString;

struct CStarted {
    std::string cwd;
    std::vector<std::string> argv;
    std::string uid;
    std::vector<std::string> env;
};

class TrayClientStart : public TrayTest::TrayDialogTest {
protected:
    void SetUp() override
    {
        TrayDialogTest::SetUp();
        m_dialog = std::make_unique<CSysTrayIconDlg>(L"", DesktopPorts());
    }
    // The ports with the desktop's user that `m_desktopUser` names (nobody
    // signed in while it is empty).
    CTrayPorts DesktopPorts()
    {
        CTrayPorts ports = Ports();
        ports.desktopUser = [this](Platform::InteractiveUser& user, Platform::Environment& session) {
            if (m_desktopUser.name.empty())
                return false;
            user = m_desktopUser;
            session = m_desktopSession;
            return true;
        };
        return ports;
    }
    // The recorder installed as `path` (folders made as needed).
    void Install(const std::string& path)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        CopyFile(QV_TRAY_ARGVRECORDER, path);
        ::unlink((path + ".argv").c_str());
    }
    // What the recorder at `path` wrote; empty argv when it did not run
    // within a generous wait (the start does not wait for the program).
    static CStarted Record(const std::string& path)
    {
        CStarted started;
        for (int i = 0; i < 600 && ::access((path + ".argv").c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::istringstream lines(QvTest::ReadFileBytes(path + ".argv"));
        for (std::string line; std::getline(lines, line);) {
            if (line.compare(0, 4, "cwd ") == 0)
                started.cwd = line.substr(4);
            else if (line.compare(0, 4, "arg ") == 0)
                started.argv.push_back(line.substr(4));
            else if (line.compare(0, 4, "uid ") == 0)
                started.uid = line.substr(4);
            else if (line.compare(0, 4, "env ") == 0)
                started.env.push_back(line.substr(4));
        }
        return started;
    }
    static std::string Real(const std::string& path)
    {
        char buffer[PATH_MAX];
        return ::realpath(path.c_str(), buffer) ? buffer : path;
    }
    static std::wstring W(const std::string& text) { return Platform::Utf8ToWide(text); }

    Platform::InteractiveUser m_desktopUser;
    Platform::Environment m_desktopSession;
};

// The parameter text becomes words split at blanks, nothing more: no shell
// and no quotes, so nothing in it can change what runs or where.
TEST_F(TrayClientStart, ParameterTextBecomesSeparateArguments)
{
    const std::string program = Root() + "/client/bin/client";
    const std::string install = Root() + "/install";
    Install(program);
    ASSERT_TRUE(std::filesystem::create_directories(install));
    SetHklmString(kCorrivon, L"ClientExePath", W(program));
    SetHklmString(kCorrivon, L"InstallDir", W(install + "/"));
    const struct {
        const wchar_t* parameter;
        std::vector<std::string> args;
    } cases[] = {
        {L" -x", {"-x"}},
        {L"-x", {"-x"}},
        {L"a  b", {"a", "b"}},
        {L"", {}},
        {L"\t-u  \"two words\" ", {"-u", "\"two", "words\""}},
        {L"; touch pwned $(id) `id` | x", {";", "touch", "pwned", "$(id)", "`id`", "|", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Platform::WideToUtf8(c.parameter));
        ::unlink((program + ".argv").c_str());
        ASSERT_TRUE(m_dialog->StartUI(c.parameter));
        const CStarted started = Record(program);
        std::vector<std::string> expected = {program};
        expected.insert(expected.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(expected, started.argv);
        EXPECT_EQ(Real(install), started.cwd);
    }
    EXPECT_NE(0, ::access((install + "/pwned").c_str(), F_OK));
}

// Without ClientExePath the program below InstallDir runs, in InstallDir,
// whether the folder is written with its final "/" or not, or with "\".
TEST_F(TrayClientStart, DefaultProgramBelowTheInstallFolder)
{
    const std::string install = Root() + "/Plexara";
    Install(install + "/PlexaraClient/Zentro");
    for (const std::string& written : {install + "/", install, install + "\\"}) {
        SCOPED_TRACE(written);
        ::unlink((install + "/PlexaraClient/Zentro.argv").c_str());
        SetHklmString(kCorrivon, L"InstallDir", W(written));
        ASSERT_TRUE(m_dialog->StartUI(L"-show"));
        const CStarted started = Record(install + "/PlexaraClient/Zentro");
        EXPECT_EQ((std::vector<std::string>{install + "/PlexaraClient/Zentro", "-show"}), started.argv);
        EXPECT_EQ(Real(install), started.cwd);
    }
}

// Nothing that cannot run in a known place is started, and each refusal
// says why.
TEST_F(TrayClientStart, NoStartWithoutAnAbsoluteRunnableProgram)
{
    const std::string install = Root() + "/install";
    ASSERT_TRUE(std::filesystem::create_directories(install));
    const std::string plain = Root() + "/plain";
    QvTest::WriteFileBytes(plain, "not a program");
    ASSERT_EQ(0, ::chmod(plain.c_str(), 0644));
    const struct {
        std::wstring exePath, installDir;
        const char* line;
    } cases[] = {
        {L"", L"", "no absolute client program path"},
        {L"bin/client", W(install), "no absolute client program path"},
        {L"", L"relative/install", "no absolute client program path"},
        {W(Root() + "/missing/client"), W(install), "could not be started"},
        {W(plain), W(install), "could not be started"},
        {W(QV_TRAY_ARGVRECORDER), W(Root() + "/no-such-folder"), "could not be started"},
        {W(QV_TRAY_ARGVRECORDER), L"relative/install", "is not absolute"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Platform::WideToUtf8(c.exePath + L" in " + c.installDir));
        SetHklmString(kCorrivon, L"ClientExePath", c.exePath);
        SetHklmString(kCorrivon, L"InstallDir", c.installDir);
        const std::size_t mark = TrayTest::LogText().size();
        EXPECT_FALSE(m_dialog->StartUI(L"-x"));
        EXPECT_NE(std::string::npos, TrayTest::LogText().substr(mark).find(c.line)) << TrayTest::LogText().substr(mark);
    }
}

// The web engine's sandbox switch, which a root tray sets for its own
// windows, stays with the tray: the started program runs with the rest of
// the tray's environment but not that. The program is cp, copying its own
// environment.
TEST_F(TrayClientStart, TheSandboxSwitchStaysWithTheTray)
{
    const std::string install = Root() + "/install";
    ASSERT_TRUE(std::filesystem::create_directories(install));
    const std::string copy = install + "/environ";
    SetHklmString(kCorrivon, L"ClientExePath", L"/usr/bin/cp");
    SetHklmString(kCorrivon, L"InstallDir", W(install));
    const char* before = std::getenv("QTWEBENGINE_DISABLE_SANDBOX");
    const std::string kept = before ? before : "";
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    const bool started = m_dialog->StartUI(W("/proc/self/environ " + copy));
    if (before)
        ::setenv("QTWEBENGINE_DISABLE_SANDBOX", kept.c_str(), 1);
    else
        ::unsetenv("QTWEBENGINE_DISABLE_SANDBOX");
    ASSERT_TRUE(started);
    // cp writes the copy in one go: whole once a variable is there whole.
    const std::string runtime = std::string("XDG_RUNTIME_DIR=") + Root() + "/run";
    std::string copied;
    for (int i = 0; i < 600 && copied.find(runtime + '\0') == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        copied = QvTest::ReadFileBytes(copy);
    }
    EXPECT_NE(std::string::npos, copied.find(runtime + '\0')) << "the rest of the environment goes along";
    EXPECT_EQ(std::string::npos, copied.find("QTWEBENGINE_DISABLE_SANDBOX"));
}

// The client belongs to the desktop's user: a tray run as root starts it
// as that user, in that session's environment, in the install folder;
// with nobody signed in it runs as the tray's own user.
TEST_F(TrayClientStart, RootTrayStartsTheClientAsTheDesktopUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only a tray run as root starts the client for another user";
    Platform::Account nobody;
    ASSERT_TRUE(Platform::LookupAccount("nobody", nobody));
    // The desktop's user must reach the program and write its record.
    const std::string install = Root() + "/install";
    const std::string program = Root() + "/client/client";
    Install(program);
    ASSERT_TRUE(std::filesystem::create_directories(install));
    for (const std::string& folder : {Root(), install, Root() + "/client"})
        ASSERT_EQ(0, ::chmod(folder.c_str(), folder == Root() + "/client" ? 01777 : 0755));
    SetHklmString(kCorrivon, L"ClientExePath", W(program));
    SetHklmString(kCorrivon, L"InstallDir", W(install));

    m_desktopUser.uid = nobody.uid;
    m_desktopUser.gid = nobody.gid;
    m_desktopUser.name = nobody.name;
    m_desktopUser.home = nobody.home;
    m_desktopSession = {{"DISPLAY", ":77"}, {"XDG_RUNTIME_DIR", "/run/user/" + std::to_string(nobody.uid)}};
    ASSERT_TRUE(m_dialog->StartUI(L"-x"));
    CStarted started = Record(program);
    EXPECT_EQ((std::vector<std::string>{program, "-x"}), started.argv);
    EXPECT_EQ(Real(install), started.cwd);
    EXPECT_EQ(std::to_string(nobody.uid), started.uid);
    const auto has = [&](const std::string& var) {
        return std::find(started.env.begin(), started.env.end(), var) != started.env.end();
    };
    EXPECT_TRUE(has("DISPLAY=:77"));
    EXPECT_TRUE(has("USER=nobody"));
    // Nothing of the tray's own environment goes along.
    EXPECT_FALSE(has("XDG_RUNTIME_DIR=" + Root() + "/run"));

    // Nobody signed in: the tray's own rights.
    m_desktopUser = Platform::InteractiveUser();
    ::unlink((program + ".argv").c_str());
    ASSERT_TRUE(m_dialog->StartUI(L"-y"));
    started = Record(program);
    EXPECT_EQ((std::vector<std::string>{program, "-y"}), started.argv);
    EXPECT_EQ("0", started.uid);
}

// Without browser windows a request to open one fails with the logged
// reason and cookie 0; other show values do nothing.
TEST_F(TrayClientStart, BrowserRequestWithoutWindows)
{
    EXPECT_EQ(0u, m_dialog->ShowBrowserWnd(5, L"https://example.invalid/", 0));
    EXPECT_EQ(0u, m_dialog->ShowBrowserWnd(1, L"https://example.invalid/", 0));
    EXPECT_EQ(0u, m_dialog->ShowBrowserWnd(0, L"", 1));
    const std::string logged = Logged();
    EXPECT_EQ(1, TrayTest::Count(logged, "Launching iexplore.exe from ShowBrowserWnd"));
    EXPECT_NE(std::string::npos, logged.find("CoCreateInstance for CLSID_InternetExplorer failed with hr = 120 , error "
                                             "msg = This function is not supported on this system. ,Method: "
                                             "ShowBrowserWnd"));
    EXPECT_EQ(1, TrayTest::Count(logged, "Closing browser window"));
}

} // namespace
