/*
 * Checks the replacement of %NAME% placeholders by folders and by environment variables. The
 * fixture creates a substituter for each test and sets one variable while keeping another unset.
 * Folders and Env pass their own copy of the text to it, because the substitution works in place.
 */
#include "utilities/VarSubstituter.h"

#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace {

// Widens byte by byte, which is correct for ASCII paths only.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

class VarSubstituterTest : public QvTest::CTempRootTest {
protected:
    void SetUp() override
    {
        CTempRootTest::SetUp();
        m_subst = UTILS::IBaseVarSubstituter::Create();
        setenv("QV_SUBST_A", "/alpha", 1);
        unsetenv("QV_SUBST_UNSET");
    }
    void TearDown() override
    {
        unsetenv("QV_SUBST_A");
        CTempRootTest::TearDown();
    }
    std::wstring Folders(std::wstring path)
    {
        EXPECT_TRUE(m_subst->SubstituteFolderVars(path));
        return path;
    }
    std::wstring Env(std::wstring path)
    {
        EXPECT_TRUE(m_subst->SubstituteEnvVars(path));
        return path;
    }
    // Finds the folder independently of the code under test. readlink adds no terminator, so its
    // length is used; the result keeps the trailing slash.
    static std::wstring ProgramFolder()
    {
        char buf[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
        std::string exe(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        return Wide(exe.substr(0, exe.rfind('/') + 1));
    }
    boost::shared_ptr<UTILS::IBaseVarSubstituter> m_subst;
};

TEST_F(VarSubstituterTest, FolderPlaceholders)
{
    // Every occurrence is replaced, and names are case-sensitive.
    const std::wstring config = Wide(Home() + "/.config");
    EXPECT_EQ(Folders(L"%APPDATA%/x/%APPDATA%"), config + L"/x/" + config);
    EXPECT_EQ(Folders(L"%appdata%/x"), L"%appdata%/x");
    EXPECT_EQ(Folders(L"%ALL_USERS_APPDATA%/Agent"), Wide(Root() + "/var/lib/Agent"));
    EXPECT_EQ(Folders(L"%PROGRAM_FILES%/Quorvane"), Wide(Root() + "/opt/Quorvane"));
    EXPECT_EQ(Folders(L""), L"");
}

TEST_F(VarSubstituterTest, EnvironmentThenProgramFolder)
{
    EXPECT_EQ(UTILS::GetAppExeDir(), ProgramFolder());
    EXPECT_EQ(Env(L"%QV_SUBST_A%/%APP_EXE_DIR%"), L"/alpha/" + ProgramFolder());
    EXPECT_EQ(Env(L"%APP_EXE_DIR%logs/"), ProgramFolder() + L"logs/");
    EXPECT_EQ(Env(L"%QV_SUBST_UNSET%/x"), L"%QV_SUBST_UNSET%/x");
    // The percent sign after the unset name is kept and also opens the next placeholder, so
    // QV_SUBST_A is still replaced.
    EXPECT_EQ(Env(L"%QV_SUBST_UNSET%QV_SUBST_A%"), L"%QV_SUBST_UNSET/alpha");
    EXPECT_EQ(Env(L"100% sure"), L"100% sure");
    EXPECT_EQ(Env(L""), L"");
    // Environment variables are applied first, so a variable with this name wins over the program
    // folder.
    setenv("APP_EXE_DIR", "/from-env/", 1);
    EXPECT_EQ(Env(L"%APP_EXE_DIR%"), L"/from-env/");
    unsetenv("APP_EXE_DIR");
}

} // namespace
