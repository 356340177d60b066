/*
 * Checks the replacement of %NAME% marks in text, first by known folders and then by environment
 * variables; names are case-sensitive for folders, and unknown marks stay as written.
 */
#include "platform/fs/VarSubstitute.h"

#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace {

class VarSubstitute : public QvTest::CTempRootTest {};

// Works on its own copy, since the substitution edits the string in place.
std::string Folders(std::string text)
{
    Platform::SubstituteFolderVars(text);
    return text;
}

std::string Env(std::string text)
{
    Platform::SubstituteEnvVars(text);
    return text;
}

TEST_F(VarSubstitute, FoldersThenEnvironmentOnUtf8Text)
{
    EXPECT_EQ(Folders("%APPDATA%/é/%APPDATA%"), Home() + "/.config/é/" + Home() + "/.config");
    EXPECT_EQ(Folders("%ALL_USERS_APPDATA%/A"), Root() + "/var/lib/A");
    EXPECT_EQ(Folders("%PROGRAM_FILES%"), Root() + "/opt");
    EXPECT_EQ(Folders("%appdata%"), "%appdata%");

    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    // readlink adds no closing NUL, so the length comes from its result.
    const std::string exe(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::string folder = exe.substr(0, exe.rfind('/') + 1);
    EXPECT_EQ(Platform::AppExeDir(), folder);

    // The value contains its own mark, so expanding results again would never end.
    setenv("QV_VS_A", "ü%QV_VS_A%", 1);
    EXPECT_EQ(Env("%QV_VS_A%|%APP_EXE_DIR%"), "ü%QV_VS_A%|" + folder); // values are not expanded again
    // The unset name stays, but its closing "%" is free to open the next mark, which is then
    // replaced.
    EXPECT_EQ(Env("%QV_VS_UNSET%QV_VS_A%"), "%QV_VS_UNSETü%QV_VS_A%");
    EXPECT_EQ(Env("50% off"), "50% off");
    EXPECT_EQ(Env(""), "");
    unsetenv("QV_VS_A");
}

} // namespace
