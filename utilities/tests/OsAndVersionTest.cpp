/*
 * Tests how facts about the system and its binaries are read: kernel release, distribution name,
 * logon names, the last user and stamped version strings. Parsers get their text directly, while
 * lookups in system files run against a temporary root in which the tests write those files. The
 * version tests read real binaries, among them the test program itself, and compare the strings
 * with what the build stamped in.
 */
#include "platform/session/InteractiveUser.h"
#include "platform/text/Utf.h"
#include "portability/QvnTime.h"
#include "tests/support/TempRoot.h"
#include "utilities/FileVersionInfo.h"
#include "utilities/OperatingSystem.h"

#include <filesystem>
#include <unistd.h>
#include <utmp.h>

#include <cstring>

using namespace UTILS;

namespace {

// rel must start with a slash, since it is appended to root as plain text. Joining the two as
// filesystem paths would drop root, because rel is absolute.
void WriteUnder(const std::string& root, const std::string& rel, const std::string& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(root + rel).parent_path());
    QvTest::WriteFileBytes(root + rel, bytes);
}

// One byte of the zeroed buffer is held back, so the name stays terminated even if it is cut
// short. A name without a dot is kept whole, as substr() accepts npos as a length.
std::wstring ShortHostName()
{
    char buf[256] = {0};
    gethostname(buf, sizeof(buf) - 1);
    std::string h(buf);
    h = h.substr(0, h.find('.'));
    return std::wstring(h.begin(), h.end());
}

} // namespace

TEST(OperatingSystem, KernelReleaseNumbers)
{
    struct Case {
        const char* release;
        bool ok;
        unsigned long major, minor, build;
    } cases[] = {
        {"6.1.0-13-amd64", true, 6, 1, 0},      {"6.18.44-fc-v1607", true, 6, 18, 44},
        {"5.10", true, 5, 10, 0},               {"4.19.0+", true, 4, 19, 0},
        {"3", true, 3, 0, 0},                   {"2.6.32.71-rt1", true, 2, 6, 32},
        {"", false, 0, 0, 0},                   {"rc1-6.1", false, 0, 0, 0},
        {"99999999999.1.1", true, 999999999, 0, 0},
    };
    for (const Case& c : cases) {
        // No row expects 77, so an output the parser forgot to set is noticed, including parts
        // that should be 0.
        unsigned long major = 77, minor = 77, build = 77;
        EXPECT_EQ(ParseKernelRelease(c.release, major, minor, build), c.ok) << c.release;
        if (c.ok) {
            EXPECT_EQ(major, c.major) << c.release;
            EXPECT_EQ(minor, c.minor) << c.release;
            EXPECT_EQ(build, c.build) << c.release;
        }
    }
}

TEST(OperatingSystem, DistributionNameFromOsRelease)
{
    // PRETTY_NAME wins over NAME even though it comes later in the text.
    EXPECT_EQ(ParseOsReleaseName("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
              L"Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(ParseOsReleaseName("# comment\r\nNAME=Fedora\r\n"), L"Fedora");
    // Only the outer single quotes go; everything between them is taken literally, the doubled
    // quote included.
    EXPECT_EQ(ParseOsReleaseName("PRETTY_NAME='It''s \"raw\"'\n"), L"It''s \"raw\"");
    // Inside double quotes a backslash escape yields the character after it, and $HOME is left as
    // text, not expanded.
    EXPECT_EQ(ParseOsReleaseName("PRETTY_NAME=\"Say \\\"hi\\\" \\\\ \\$HOME\"\n"), L"Say \"hi\" \\ $HOME");
    EXPECT_EQ(ParseOsReleaseName("PRETTY_NAME=\"Caf\xc3\xa9 OS\"\n"), L"Caf\u00e9 OS");
    // An empty PRETTY_NAME gives an empty name, not the value of another key.
    EXPECT_EQ(ParseOsReleaseName("PRETTY_NAME=\nID=x\n"), L"");
}

class OperatingSystemRoot : public QvTest::CTempRootTest {};

TEST_F(OperatingSystemRoot, NameComesFromTheRootedOsReleaseAndNumbersFromTheKernel)
{
    boost::shared_ptr<IOperatingSystem> os = IOperatingSystem::Create();
    // The temporary root has no os-release yet, so the name is unknown, while the version still
    // comes from the running kernel.
    EXPECT_EQ(os->GetName(), IOperatingSystem::UNKNOWN_OS);
    EXPECT_GT(os->GetVersion(), 2u);
    EXPECT_EQ(os->GetServicePack(), 0u);

    WriteUnder(Root(), "/usr/lib/os-release", "NAME=\"Fallback Linux\"\n");
    EXPECT_EQ(IOperatingSystem::Create()->GetName(), L"Fallback Linux");
    // Both files exist from here on, and the one under /etc takes precedence.
    WriteUnder(Root(), "/etc/os-release", "PRETTY_NAME=\"Test Linux 1\"\n");
    EXPECT_EQ(IOperatingSystem::Create()->GetName(), L"Test Linux 1");
}

TEST(OperatingSystem, LogonNamesSplitIntoDomainAndUser)
{
    const std::wstring host = ShortHostName();
    // A backslash is looked for before an @, so "CORP\a@b" gives the user "a@b". A bare name gets
    // the short host name as its domain, but an empty logon leaves both parts empty.
    struct Case {
        const wchar_t* logon;
        std::wstring domain, user;
    } cases[] = {
        {L"CORP\\user1", L"CORP", L"user1"}, {L".\\user2", L".", L"user2"},
        {L"user1@CORP", L"CORP", L"user1"},  {L"CORP\\a@b", L"CORP", L"a@b"},
        {L"user3", host, L"user3"},          {L"", L"", L""},
    };
    for (const Case& c : cases) {
        std::wstring domain = L"x", user = L"x";
        SplitLogonName(c.logon, domain, user);
        EXPECT_EQ(domain, c.domain) << c.logon;
        EXPECT_EQ(user, c.user) << c.logon;
    }
}

TEST_F(OperatingSystemRoot, LastLoggedOnUserFallsBackToWtmp)
{
    Platform::InteractiveUser active;
    // A user found through logind would be reported ahead of the wtmp record, so the fallback
    // could not be seen.
    if (Platform::GetInteractiveUserFromLogind(active))
        GTEST_SKIP() << "a user is logged on at seat0 of this machine";
    // The old contents show that a lookup which finds nobody empties the string instead of leaving
    // it alone.
    std::wstring user = L"stale", domain = L"stale";
    GetLastLoggedOnUser(user);
    GetComputerDomain(domain);
    EXPECT_EQ(user, L"");
    EXPECT_EQ(domain, L"");

    struct utmp r;
    // wtmp is a plain sequence of these structures, so one zeroed record written out as raw bytes
    // makes a valid file. User and domain are then both split from its ut_user field.
    std::memset(&r, 0, sizeof(r));
    r.ut_type = USER_PROCESS;
    std::strcpy(r.ut_user, "CORP\\carol");
    std::strcpy(r.ut_line, "pts/3");
    WriteUnder(Root(), "/var/log/wtmp", std::string(reinterpret_cast<const char*>(&r), sizeof(r)));
    GetLastLoggedOnUser(user);
    GetComputerDomain(domain);
    EXPECT_EQ(user, L"carol");
    EXPECT_EQ(domain, L"CORP");
}

#ifdef QV_TEST_STAMPED_LIB
TEST(FileVersionInfo, StampedLibraryReadsBackItsVersionStrings)
{
    const std::wstring lib = Platform::Utf8ToWide(QV_TEST_STAMPED_LIB);
    // The same strings must come back whichever of the two code pages is asked for.
    for (unsigned int codePage : {1252u, 1200u}) {
        boost::shared_ptr<IFileVersionInfo> info = IFileVersionInfo::Create(codePage, 1033);
        ASSERT_TRUE(info->GetVersionInfo(lib)) << codePage;
        EXPECT_EQ(info->GetFileVersion(), L"1.0.0.0");
        EXPECT_EQ(info->GetProdVersion(), L"1.0.0.0");
        EXPECT_EQ(info->GetCompanyName(), L"Quorvane");
        EXPECT_EQ(info->GetInternalName(), L"Bedrock");
        EXPECT_EQ(info->GetOriginalFileName(), L"libBedrock.so");
        EXPECT_EQ(info->GetProductName(), L"Talvo Agent");
        EXPECT_FALSE(info->GetLegalCopyright().empty());
        // A string that is absent or blank reads as empty and does not make the whole call fail.
        EXPECT_EQ(info->GetComments(), L"");
        EXPECT_EQ(info->GetProductVersionSecurityEdition(), L"");
    }
    // A table the file does not carry: read, but nothing in it.
    boost::shared_ptr<IFileVersionInfo> german = IFileVersionInfo::Create(1252, 1031);
    EXPECT_TRUE(german->GetVersionInfo(lib));
    EXPECT_EQ(german->GetFileVersion(), L"");
}
#endif

TEST(FileVersionInfo, FilesWithoutANoteFailAndKeepEarlierStrings)
{
    QvTest::CTempDir dir;
    QvTest::WriteFileBytes(dir / "script.sh", "#!/bin/sh\nexit 0\n");
    QvTest::WriteFileBytes(dir / "empty", "");
    // The address of a C library function leads to the path of a real shared library that lacks
    // the version note.
    const std::wstring libc = GetModuleFileNameOf(reinterpret_cast<const void*>(&::getpid));
    ASSERT_FALSE(libc.empty());

    boost::shared_ptr<IFileVersionInfo> info = IFileVersionInfo::Create(1252, 1033);
    // An empty name stands for the running program. This success also fills in the strings that
    // the failures below must not disturb.
    ASSERT_TRUE(info->GetVersionInfo(L"")) << "the test program is stamped by the build";
    EXPECT_EQ(info->GetInternalName(), L"Kitbag_tests");
    EXPECT_EQ(info->GetFileDescription(), L"Utilities tests");

    // One object is reused for all the failures: a library without the note, a script, an empty
    // file, a missing file and a directory.
    for (const std::wstring& name : {libc, Platform::Utf8ToWide(dir / "script.sh"),
                                     Platform::Utf8ToWide(dir / "empty"), Platform::Utf8ToWide(dir / "missing"),
                                     Platform::Utf8ToWide(dir.Path())}) {
        EXPECT_FALSE(info->GetVersionInfo(name)) << name;
        EXPECT_EQ(info->GetInternalName(), L"Kitbag_tests") << name;
    }
}

TEST(FileVersionInfo, ModuleVersionOfTheCallersLibrary)
{
    // This program carries the utilities' code itself, so the library
    // asked about is one it links: the portability library.
    const void* inBedrock = reinterpret_cast<const void*>(&QVN::CQvnTime::GetUTCTime);
    // Only the file name is searched for, as the folder depends on where the build put the
    // library.
    EXPECT_NE(GetModuleFileNameOf(inBedrock).find(L"libBedrock.so"), std::wstring::npos);
    EXPECT_EQ(GetModuleFileVersion(inBedrock), L"1.0.0.0");
    // A null address belongs to no module and gives an empty version.
    EXPECT_EQ(GetModuleFileVersion(nullptr), L"");
}
