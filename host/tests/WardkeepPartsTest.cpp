// The host's parts on their own: the command line, the agent's folders, the
// tray probe and what the callbacks answer and log.
#include "host/core/CommandLine.h"
#include "host/core/EngineCallbacks.h"
#include "host/core/ServiceFolders.h"
#include "host/core/TrayProbe.h"
#include "platform/fs/ProductFolders.h"
#include "platform/registry/Registry.h"
#include "platform/text/WinError.h"
#include "tests/support/TempRoot.h"

#include <chrono>
#include <csignal>
#include <functional>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace Wardkeep;

TEST(WardkeepCommandLine, OptionsAndMistakes)
{
    using Action = CCommandLine::Action;
    const struct {
        std::vector<const char*> args;
        Action action;
        bool foreground;
    } cases[] = {
        {{}, Action::Run, false},
        {{"--foreground-log"}, Action::Run, true},
        {{"--version"}, Action::Version, false},
        {{"--help"}, Action::Help, false},
        {{"--help", "--foreground-log"}, Action::Usage, false},
        {{"-v"}, Action::Usage, false},
        {{"run"}, Action::Usage, false},
        {{""}, Action::Usage, false},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"wardkeep"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const CCommandLine line = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(c.action, line.action) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(c.action == Action::Usage, !line.error.empty());
        if (c.action == Action::Run) {
            EXPECT_EQ(c.foreground, line.foregroundLog);
        }
    }
}

class WardkeepFolders : public QvTest::CTempRootTest {
protected:
    void SetCorrivon(const wchar_t* name, const std::wstring& value)
    {
        Platform::CRegKey key;
        ASSERT_EQ(Platform::CRegKey::Create(Platform::HKEY_LOCAL_MACHINE, Platform::kCorrivonKey, key), 0u);
        ASSERT_EQ(key.SetString(name, value), 0u);
    }
};

TEST_F(WardkeepFolders, TheBaseFolderComesFromTheCorrivonNames)
{
    std::string folder, error;
    EXPECT_NE(Platform::ERROR_SUCCESS, Platform::ReadAgentDataFolder(folder)) << "no key";
    EXPECT_FALSE(ResolveBaseFolder(folder, error));
    EXPECT_NE(error.find("Corrivon"), std::string::npos);

    SetCorrivon(L"CompanyName", L"Quorvane");
    EXPECT_NE(Platform::ERROR_SUCCESS, Platform::ReadAgentDataFolder(folder)) << "no ProductName";
    const struct {
        std::wstring product;
        bool ok;
        uint32_t error = Platform::ERROR_INVALID_DATA;
    } cases[] = {{L"Talvo Agent", true},
                 {L"..", false},
                 {L"a/b", false},
                 {L"", false},
                 {L".", false},
                 {std::wstring(255, L'n'), true},
                 // A folder name's limit, counted in bytes as the file system does.
                 {std::wstring(256, L'n'), false, Platform::ERROR_MORE_DATA},
                 {std::wstring(128, L'\u00e9'), false, Platform::ERROR_MORE_DATA}};
    for (const auto& c : cases) {
        SetCorrivon(L"ProductName", c.product);
        const uint32_t rc = Platform::ReadAgentDataFolder(folder);
        EXPECT_EQ(c.ok, rc == Platform::ERROR_SUCCESS) << c.product.size();
        if (c.ok && c.product.size() > 100) {
            EXPECT_EQ(Root() + "/var/lib/Quorvane/" + std::string(255, 'n'), folder);
        } else if (c.ok) {
            EXPECT_EQ(Root() + "/var/lib/Quorvane/Talvo Agent", folder);
            EXPECT_EQ(Platform::AgentLogsFolder("Quorvane", "Talvo Agent"), folder + "/Logs") << "one spelling";
            ASSERT_TRUE(ResolveBaseFolder(folder, error));
            EXPECT_EQ(Root() + "/var/lib/Quorvane/Talvo Agent/", folder);
        } else {
            EXPECT_EQ(c.error, rc);
            EXPECT_EQ("", folder);
        }
    }
}

TEST_F(WardkeepFolders, SubFoldersAreMadeAndALinkInTheirPlaceIsRefused)
{
    const std::string base = Root() + "/agent/";
    std::string error;
    // Under the service's umask: each folder made gets its mode all the same.
    const mode_t umask = ::umask(077);
    const bool prepared = PrepareServiceFolders(base, error);
    ::umask(umask);
    ASSERT_TRUE(prepared) << error;
    ASSERT_TRUE(PrepareServiceFolders(base, error)) << "a second run finds them: " << error;
    const std::pair<const char*, mode_t> modes[] = {{"", 0755},         {"Data", 0700},    {"Logs", 0755},
                                                    {"Policies", 0755}, {"__download", 0755}, {"Staging", 0700},
                                                    {"Cfg", 0700}};
    for (const auto& m : modes) {
        struct stat st{};
        ASSERT_EQ(0, ::lstat((base + m.first).c_str(), &st)) << m.first;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << m.first;
        EXPECT_EQ(m.second, st.st_mode & 0777u) << m.first;
    }
    // Found wider (an older layout): the root-only ones are closed again.
    ASSERT_EQ(0, ::chmod((base + "Staging").c_str(), 0755));
    ASSERT_TRUE(PrepareServiceFolders(base, error)) << error;
    struct stat st{};
    ASSERT_EQ(0, ::stat((base + "Staging").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777u);

    std::filesystem::remove(base + "Cfg");
    std::filesystem::create_directories(Root() + "/elsewhere");
    std::filesystem::create_directory_symlink(Root() + "/elsewhere", base + "Cfg");
    EXPECT_FALSE(PrepareServiceFolders(base, error));
    EXPECT_EQ(Root() + "/agent/Cfg: is not a folder", error);
}

TEST_F(WardkeepFolders, TheTrayProbeFindsTheProgramByName)
{
    // A proc tree of our own: pid folders with a program link or, without
    // one, a command name in stat.
    const std::string proc = Root() + "/proc";
    const auto process = [&](const std::string& pid, const std::string& exe, const std::string& comm, char state) {
        std::filesystem::create_directories(proc + "/" + pid);
        if (!exe.empty())
            std::filesystem::create_symlink(exe, proc + "/" + pid + "/exe");
        else
            QvTest::WriteFileBytes(proc + "/" + pid + "/stat",
                                   pid + " (" + comm + ") " + state + " 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 500 0 0\n");
    };
    const struct {
        const char* what;
        std::function<void()> add;
        bool runs;
    } cases[] = {
        {"no process", [] {}, false},
        {"another program", [&] { process("10", "/usr/bin/Traylamp2", "", 0); }, false},
        {"a folder of that name", [&] { process("11", "/opt/Traylamp/other", "", 0); }, false},
        {"a zombie of that name", [&] { process("12", "", "Traylamp", 'Z'); }, false},
        {"the program, in another letter case", [&] { process("13", "/opt/quorvane/TRAYLAMP", "", 0); }, true},
        {"only its command name", [&] { std::filesystem::remove_all(proc + "/13"); process("14", "", "traylamp", 'S'); },
         true},
    };
    std::filesystem::create_directories(proc);
    QvTest::WriteFileBytes(proc + "/uptime", "1.0 1.0\n"); // not a pid folder
    for (const auto& c : cases) {
        c.add();
        EXPECT_EQ(c.runs, IsProgramRunning(kTrayProgramName, proc)) << c.what;
    }
}

class WardkeepCallbacks : public QvTest::CTempRootTest {};

// Under a fresh root nobody is signed in and no tray runs: a box is not
// shown, and its answer is 0 (nobody pressed anything), at once.
TEST_F(WardkeepCallbacks, BoxesWithoutATrayAnswerZeroAndSecretsStayOutOfTheLog)
{
    unsigned int answer = 99;
    EXPECT_EQ(0, OnMessageBox(4294967295u, L"Title", L"Text", 0, &answer));
    EXPECT_EQ(0u, answer);
    answer = 99;
    EXPECT_EQ(0, OnDialog(4294967295u, L"Title", L"Text", 300, 2, 0, L"OK", L"CANCEL", L"", &answer));
    EXPECT_EQ(0u, answer);
    EXPECT_EQ(0, OnMessageBox(0, nullptr, nullptr, 0, nullptr)) << "no answer to write";
    EXPECT_EQ(0, OnDialog(0, nullptr, nullptr, 0, 1, 0, nullptr, nullptr, nullptr, nullptr));

    const struct {
        const wchar_t* in;
        const wchar_t* out;
    } changes[] = {
        {L"<DATA_CHANGE path=\"Policy\" key=\"A\" value=\"x&lt;y\" />",
         L"<DATA_CHANGE path=\"Policy\" key=\"A\" value=\"x&lt;y\" />"},
        {L"<DATA_CHANGE path=\"Cfg\" key=\"ProxyPassword\" value=\"hunter2\" />",
         L"<DATA_CHANGE path=\"Cfg\" key=\"ProxyPassword\" value=\"********\" />"},
        {L"<DATA_CHANGE path=\"key=&quot;token&quot;\" key=\"Name\" value=\"v\" />",
         L"<DATA_CHANGE path=\"key=&quot;token&quot;\" key=\"Name\" value=\"v\" />"},
        {L"not xml", L"not xml"},
    };
    for (const auto& c : changes)
        EXPECT_EQ(std::wstring(c.out), DataChangeLogText(c.in));
    EXPECT_EQ(L"", DataChangeLogText(nullptr));
    EXPECT_EQ(L"ApiToken=********", NotificationLogText(666, L"ApiToken=abc"));
    EXPECT_EQ(L"Color=blue", NotificationLogText(666, L"Color=blue"));
    EXPECT_EQ(L"token=abc", NotificationLogText(5, L"token=abc")) << "only the data-change notice carries a value";
}
