// The tray's folders in both modes and its registry readers.
#include "systray/folders/AgentFolders.h"
#include "systray/tests/TrayTestSupport.h"
#include "utilities/QvnException.h"

#include "platform/text/Utf.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace SysTray;
using TrayTest::kCorrivon;
using TrayTest::kNorvik;

// stat follows symbolic links, so a link to a folder counts as one. A missing path and a plain
// file both give false.
bool IsFolder(const std::string& path)
{
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Fixture that clears XDG_STATE_HOME, so a test starts from the default below the home, and puts
// the caller's value back afterwards. Tests that set the variable themselves need no clean-up of
// their own.
class TrayFolders : public QvTest::CTempRootTest {
protected:
    void SetUp() override
    {
        CTempRootTest::SetUp();
        const char* old = std::getenv("XDG_STATE_HOME");
        // Kept apart from the text because a variable set to "" and one not set at all both leave
        // m_oldState empty. The text is copied before unsetenv, which may invalidate the pointer
        // from getenv.
        m_hadState = old != nullptr;
        m_oldState = old ? old : "";
        ::unsetenv("XDG_STATE_HOME");
    }
    void TearDown() override
    {
        if (m_hadState)
            ::setenv("XDG_STATE_HOME", m_oldState.c_str(), 1);
        // The chosen folder outlives the fixture. Emptying it keeps a later test from passing on a
        // mode selected here.
        SetAgentBaseFolder(L"");
        CTempRootTest::TearDown();
    }
    std::wstring W(const std::string& s) const { return Platform::Utf8ToWide(s); }

    bool m_hadState = false;
    std::string m_oldState;
};

TEST_F(TrayFolders, BothModesWithAndWithoutNorvikNames)
{
    struct Case {
        const wchar_t* company; // null: not set
        const wchar_t* product;
        int mode;
        // The first letter picks the start of the path: R for the temporary root, anything else
        // for the home.
        std::string base;     // below the root or the home
        std::string writable; // below the home
    };
    const Case cases[] = {
        {nullptr, nullptr, kModeNormal, "R/var/lib/Veltrix/Lucenta/", "H/.local/state/Veltrix/Lucenta/"},
        {L"Acme", L"Widget", kModeNormal, "R/var/lib/Acme/Widget/", "H/.local/state/Acme/Widget/"},
        // Names that would lead out of the folder fall back to the defaults.
        {L"..", L"a/b", kModeNormal, "R/var/lib/Veltrix/Lucenta/", "H/.local/state/Veltrix/Lucenta/"},
        {L"", L"", kModeNormal, "R/var/lib/Veltrix/Lucenta/", "H/.local/state/Veltrix/Lucenta/"},
        {nullptr, nullptr, kModeInspect, "H/.local/state/Veltrix/Lucenta/SystemProbe/",
         "H/.local/state/Veltrix/Lucenta/SystemProbe/"},
        {L"Acme", L"Widget", kModeInspect, "H/.local/state/Acme/Widget/SystemProbe/",
         "H/.local/state/Acme/Widget/SystemProbe/"},
    };
    // Swaps the leading letter for the real folder: "R/var/lib/Acme/Widget/" becomes Root()
    // followed by "/var/lib/Acme/Widget/".
    auto expand = [this](const std::string& p) {
        return W((p[0] == 'R' ? Root() : Home()) + p.substr(1));
    };
    for (const Case& c : cases) {
        Platform::CRegKey norvik;
        ASSERT_EQ(0u, Platform::CRegKey::Create(Platform::HKEY_LOCAL_MACHINE, kNorvik, norvik));
        // Values stay in the registry from row to row. Without the deletes, the fifth row, meant
        // to have no names set, would still find the empty strings of the fourth.
        norvik.DeleteValue(L"CompanyName");
        norvik.DeleteValue(L"ProductName");
        if (c.company)
            TrayTest::SetHklmString(kNorvik, L"CompanyName", c.company);
        if (c.product)
            TrayTest::SetHklmString(kNorvik, L"ProductName", c.product);
        SelectAgentBaseFolder(c.mode);
        EXPECT_EQ(expand(c.base), GetAgentBaseFolder()) << c.base;
        EXPECT_EQ(expand(c.writable), GetAgentWritableFolder()) << c.writable;
        // Cfg hangs below the base folder, not the writable one. The two differ in normal mode and
        // are the same in inspect mode.
        EXPECT_EQ(expand(c.base) + L"Cfg/", GetAgentCfgFolder());
    }
}

TEST_F(TrayFolders, StateHomeMovesTheWritableFolders)
{
    ::setenv("XDG_STATE_HOME", (Root() + "/state").c_str(), 1);
    SelectAgentBaseFolder(kModeNormal);
    // XDG_STATE_HOME stands in for the whole "~/.local/state" part, and the product folders follow
    // it directly. Asking for the folder also creates it, which the next check relies on.
    EXPECT_EQ(W(Root() + "/state/Veltrix/Lucenta/Logs/"), GetAgentLogsFolder());
    EXPECT_TRUE(IsFolder(Root() + "/state/Veltrix/Lucenta/Logs"));
    SelectAgentBaseFolder(kModeInspect);
    EXPECT_EQ(W(Root() + "/state/Veltrix/Lucenta/SystemProbe/temp/"), GetAgentTempFolder());
    EXPECT_TRUE(IsFolder(Root() + "/state/Veltrix/Lucenta/SystemProbe/temp"));
}

TEST_F(TrayFolders, LogsAndTempAreCreatedTheSharedCfgNever)
{
    SelectAgentBaseFolder(kModeNormal);
    const std::string state = Home() + "/.local/state/Veltrix/Lucenta";
    EXPECT_EQ(W(state + "/Logs/"), GetAgentLogsFolder());
    EXPECT_EQ(W(state + "/temp/"), GetAgentTempFolder());
    EXPECT_TRUE(IsFolder(state + "/Logs"));
    EXPECT_TRUE(IsFolder(state + "/temp"));
    struct stat st = {};
    // An ASSERT, since st_mode means nothing when stat fails. The mask below drops the file type
    // bits and leaves the permissions.
    ASSERT_EQ(0, ::stat((state + "/Logs").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777u) << "a user's logs are the user's";

    // The machine's Cfg folder is root's to make: asking for it makes nothing.
    EXPECT_EQ(W(Root() + "/var/lib/Veltrix/Lucenta/Cfg/"), GetAgentCfgFolder());
    EXPECT_FALSE(IsFolder(Root() + "/var/lib/Veltrix/Lucenta/Cfg"));
    // Looks further up as well, so that a half-made path, with the parents there but no Cfg, would
    // also be caught.
    EXPECT_FALSE(IsFolder(Root() + "/var/lib/Veltrix"));
}

TEST_F(TrayFolders, AFolderThatCannotBeMadeThrowsCode2)
{
    // A file where the state folder's parent should be.
    QvTest::WriteFileBytes(Root() + "/blocker", "x");
    ::setenv("XDG_STATE_HOME", (Root() + "/blocker").c_str(), 1);
    SelectAgentBaseFolder(kModeNormal);
    // Both getters share one signature, so the list deduces to function pointers. ADD_FAILURE does
    // not end the test, so the second getter is still tried when the first one fails to throw.
    for (auto get : {&GetAgentLogsFolder, &GetAgentTempFolder}) {
        try {
            get();
            ADD_FAILURE() << "no exception";
        } catch (const CQvnException& e) {
            EXPECT_EQ(2, e.GetErrorCode());
            EXPECT_EQ(L"Directory not found, could not create dir", e.GetMessageW());
        }
    }
    SetAgentBaseFolder(L"");
    EXPECT_THROW(GetAgentLogsFolder(), CQvnException) << "no writable folder chosen";
}

TEST_F(TrayFolders, RegistryReadersKeepToTheirTypes)
{
    TrayTest::SetHklmString(kNorvik, L"Text", L"abc");
    TrayTest::SetHklmString(kNorvik, L"Expand", L"%x%", Platform::REG_EXPAND_SZ);
    // Norvik texts are read whatever the type: UTF-16LE bytes up to a NUL.
    TrayTest::SetHklmBinary(kNorvik, L"Binary", std::string("h\0i\0\0\0z\0", 8));
    TrayTest::SetHklmString(kNorvik, L"Long", std::wstring(300, L'x'));
    TrayTest::SetHklmString(std::wstring(kNorvik) + L"\\Sub", L"Inner", L"deep");
    EXPECT_EQ(L"abc", ReadNorvikValue(L"Text"));
    EXPECT_EQ(L"%x%", ReadNorvikValue(L"Expand"));
    // The eight bytes are the UTF-16LE units h, i, NUL and z. Reading stops at the NUL, so z is
    // dropped. The explicit length is needed to get the embedded zero bytes into the string.
    EXPECT_EQ(L"hi", ReadNorvikValue(L"Binary"));
    // 300 characters take 600 bytes in UTF-16. The result is empty rather than a text cut short.
    EXPECT_EQ(L"", ReadNorvikValue(L"Long")) << "does not fit the 512-byte buffer";
    EXPECT_EQ(L"", ReadNorvikValue(L"Missing"));
    EXPECT_EQ(L"deep", ReadNorvikValue(L"Inner", L"Sub"));

    TrayTest::SetHklmString(kCorrivon, L"ProductName", L"Plexara");
    TrayTest::SetHklmBinary(kCorrivon, L"BinaryText", std::string("h\0i\0\0\0", 6));
    TrayTest::SetHklmString(kCorrivon, L"DevText", L"1");
    TrayTest::SetHklmDword(kCorrivon, L"DevFolders", 1);
    EXPECT_EQ(L"Plexara", ReadCorrivonValue(L"ProductName"));
    EXPECT_EQ(L"", ReadCorrivonValue(L"BinaryText")) << "display names are strings only";
    EXPECT_EQ(1u, ReadCorrivonDword(L"DevFolders"));
    // The text "1" is not converted to a number. A value of the wrong type reads as 0, just like a
    // missing one.
    EXPECT_EQ(0u, ReadCorrivonDword(L"DevText")) << "a DWORD only";
    EXPECT_EQ(0u, ReadCorrivonDword(L"Missing"));
}

TEST_F(TrayFolders, ConfirmPathMakesParents)
{
    const std::wstring deep = W(Root() + "/a/b/c/");
    EXPECT_FALSE(IsFolder(Root() + "/a/b/c"));
    ConfirmPathNarrow(deep);
    EXPECT_TRUE(IsFolder(Root() + "/a/b/c"));
    // Has no check of its own because an exception would fail the test.
    ConfirmPathNarrow(deep); // already there
    ConfirmPathNarrow(L"relative"); // no separator: nothing to do
    EXPECT_FALSE(IsFolder("relative"));
}

} // namespace
