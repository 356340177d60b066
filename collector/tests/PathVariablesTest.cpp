/*
 * Checks how "$" variables and "%NAME%" references are replaced in text, and how product, log and
 * skin folders are worked out under a temporary root. Values come from the environment and from
 * registry values under kCorrivonKey, which a test writes before it calls Init. Besides the text,
 * the tests check the unresolved flag, which tells a usable result from one with a missing value.
 */
#include "collector/core/PathVariables.h"
#include "collector/tests/TestHelpers.h"
#include "platform/product/ProductFolders.h"
#include "platform/fs/VarSubstitute.h"
#include "platform/registry/Registry.h"

#include <cstdlib>

using namespace Trailsift;

namespace {

class PathVariables : public TrailsiftTest::CCollectorTest {
protected:
    // A failing ASSERT leaves only this helper, not the test that called it. Repeated calls add
    // values to the same key.
    void SetCorrivon(const wchar_t* name, const std::wstring& value)
    {
        Platform::CRegKey key;
        ASSERT_EQ(Platform::CRegKey::Create(Platform::HKEY_LOCAL_MACHINE, Platform::kCorrivonKey, key), 0u);
        ASSERT_EQ(key.SetString(name, value), 0u);
    }
};

TEST_F(PathVariables, EnvironmentReferencesExpandInTurn)
{
    ::setenv("QV_TS_A", "alpha", 1);
    ::setenv("QV_TS_EMPTY", "", 1);
    ::unsetenv("QV_TS_UNSET");
    // In the fifth row the unknown name stays, and its closing "%" then opens the next reference:
    // "%QV_TS_UNSET" is kept and "%QV_TS_A%" becomes "alpha".
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"%QV_TS_A%/x", "alpha/x"},
        {"%QV_TS_A%/%QV_TS_A%", "alpha/alpha"},
        {"50% done", "50% done"},                  // a lone "%" stays
        {"%QV_TS_UNSET%/x", "%QV_TS_UNSET%/x"},    // unknown names stay
        {"%QV_TS_UNSET%QV_TS_A%", "%QV_TS_UNSETalpha"},
        {"a%QV_TS_EMPTY%b", "ab"},
        {"", ""},
    };
    for (const auto& c : cases) {
        bool referencedEmpty = false;
        EXPECT_EQ(Platform::ExpandEnvReferences(c.in, referencedEmpty), c.out) << c.in;
    }
}

TEST_F(PathVariables, VariablesInOrderAndPathsNormalised)
{
    CPathVariables vars;
    vars.Init();
    // The system folder comes back without the test root, while the program and data folders carry
    // it. Backslashes become slashes.
    EXPECT_EQ(vars.SubstitutePath("$SYSTEM_DIR\\ls").text, "/usr/bin/ls");
    EXPECT_EQ(vars.SubstitutePath("$WINDOWS_DIR\\Temp").text, "/Temp");
    EXPECT_EQ(vars.SubstitutePath("$PROGRAM_DIR\\x").text, Root() + "/opt/x");
    EXPECT_EQ(vars.SubstitutePath("$ALLUSERS_APPDATA_DIR").text, Root() + "/var/lib");
    const CSubstituted stamp = vars.Substitute("$CURRENT_TIMESTAMP");
    EXPECT_EQ(stamp.text.size(), 17u);
    EXPECT_EQ(stamp.text, vars.Substitute("$CURRENT_TIMESTAMP").text); // fixed for the load
    EXPECT_FALSE(stamp.unresolved);
}

TEST_F(PathVariables, EmptyAndMissingValuesMarkTheTextUnresolved)
{
    CPathVariables vars;
    vars.Init(); // no Norvik key, no Corrivon ProductName
    const CSubstituted norvik = vars.SubstitutePath("$Norvik_DATA_DIR\\Logs");
    // The empty value drops out and leaves what looks like a normal absolute path, so only the
    // flag tells that something is missing.
    EXPECT_EQ(norvik.text, "/Logs");
    EXPECT_TRUE(norvik.unresolved);
    const CSubstituted zentro = vars.SubstitutePath("$Zentro_DATA_DIR\\policies");
    EXPECT_EQ(zentro.text, "$Zentro_DATA_DIR/policies"); // left in place
    EXPECT_TRUE(zentro.unresolved);
    EXPECT_FALSE(vars.Substitute("plain").unresolved);
}

TEST_F(PathVariables, ProductValuesFromTheRegistry)
{
    SetCorrivon(L"CompanyName", L"Quorvane");
    SetCorrivon(L"ProductName", L"Talvo Agent");
    SetCorrivon(L"InstallDir", std::wstring(256, L'x')); // does not fit the buffer
    CPathVariables vars;
    vars.Init();
    // The data folder is built from CompanyName and ProductName together.
    EXPECT_EQ(vars.Substitute("$Zentro_DATA_DIR").text, Root() + "/var/lib/Quorvane/Talvo Agent");
    EXPECT_EQ(vars.Substitute("$Zentro_PRODUCTNAME").text, "Talvo Agent");
    // The overlong value reads as empty instead of being cut to fit, and so $Zentro_INSTALL_DIR
    // counts as unresolved.
    EXPECT_EQ(CPathVariables::GetCorrivonValue("InstallDir"), "");
    EXPECT_TRUE(vars.Substitute("$Zentro_INSTALL_DIR/bin").unresolved);
    EXPECT_EQ(Platform::AgentLogsFolder("Quorvane", "Talvo Agent"), Root() + "/var/lib/Quorvane/Talvo Agent/Logs");
    // A company name of ".." gives no folder at all, as it would lead out of the data folder.
    EXPECT_EQ(Platform::AgentDataFolder("..", "x"), "");
}

TEST(StripPathLevels, Cases)
{
    // When there are too few levels the path must stay as it was, as with 5 levels on "C:\a\b\".
    // Trailing separators survive the cut: "/opt/q/bin//" less one level is "/opt/q//". Removing
    // the only level of "/a" succeeds and leaves an empty text.
    const struct {
        const char* in;
        int levels;
        bool ok;
        const char* out;
    } cases[] = {
        {"C:\\a\\b\\", 2, true, "C:\\"},
        {"C:\\a\\b\\", 5, false, "C:\\a\\b\\"},
        {"/opt/q/bin", 2, true, "/opt"},
        {"/opt/q/bin//", 1, true, "/opt/q//"},
        {"/a", 1, true, ""},
        {"a", 1, false, "a"},
    };
    for (const auto& c : cases) {
        std::string p = c.in;
        EXPECT_EQ(Platform::StripPathLevels(p, c.levels), c.ok) << c.in;
        EXPECT_EQ(p, c.out) << c.in;
    }
}

TEST_F(PathVariables, SkinAndTrayIconFolders)
{
    const std::string program = P("opt/quorvane/bin");
    MakeFile("opt/quorvane/bin/SystemTrayIcons/x.ico", 1);
    // With false the folder beside the program is used. With true it is looked for in the Zentro
    // tree two levels above the program folder, here under "opt".
    EXPECT_EQ(Platform::TrayIconFolder(program, false), program + "/SystemTrayIcons");
    EXPECT_EQ(Platform::CustomSkinsFolder(program, false), "");
    EXPECT_EQ(Platform::TrayIconFolder(program, true), ""); // no developer skins yet
    MakeFile("opt/Zentro/Customers/_Zentro_Official/CustomSkins/a.ico", 1);
    EXPECT_EQ(Platform::TrayIconFolder(program, true), P("opt/Zentro/Customers/_Zentro_Official/CustomSkins"));
    MakeFile("opt/Zentro/Skins/Default/s.skn", 1);
    EXPECT_EQ(Platform::SkinsRootFolder(program, true), P("opt/Zentro/Skins"));
    EXPECT_EQ(Platform::SkinsRootFolder(program, false), "");

    // No DevFolders value exists yet, and that counts as false.
    EXPECT_FALSE(Platform::ReadDevFolders());
    Platform::CRegKey key;
    ASSERT_EQ(Platform::CRegKey::Create(Platform::HKEY_LOCAL_MACHINE, Platform::kCorrivonKey, key), 0u);
    ASSERT_EQ(key.SetDword(L"DevFolders", 1), 0u);
    EXPECT_TRUE(Platform::ReadDevFolders());
    ASSERT_EQ(key.SetString(L"DevFolders", L"1"), 0u); // only a number counts
    EXPECT_FALSE(Platform::ReadDevFolders());
}

} // namespace
