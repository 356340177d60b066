// "Inspect.zip" read back by minizip and by Info-ZIP's `unzip -t`.
#include "inspection/session/InspectionZip.h"
#include "platform/process/ImpersonateThread.h"
#include "platform/text/Utf.h"
#include "platform/zip/ZipWriter.h"
#include "tests/support/TempRoot.h"
#include "tests/support/ZipReadBack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

// Checks the inspection folder's zip by building a real folder tree under a temporary root,
// zipping it and reading the archive back. The fixture supplies the base folder's path, a file
// writer and a way to fix a file's time; each test fills the tree, calls ZipInspectionFolder with
// a callback that collects its lines, then compares the entries. One test covers names, contents,
// times and what is left out, the other a file that the zipping thread may not open. That second
// test changes file owners and its thread's identity, so it needs root.
class InspectZipTest : public QvTest::CTempRootTest {
protected:
    // Ends in a slash, so relative names are appended to it directly.
    std::string Base() const { return Root() + "/base/"; }
    void Put(const std::string& rel, const std::string& bytes)
    {
        std::filesystem::create_directories(std::filesystem::path(Base() + rel).parent_path());
        QvTest::WriteFileBytes(Base() + rel, bytes);
    }
    // An ASSERT here returns from this helper alone; the calling test runs on, marked as failed.
    static void SetTime(const std::string& path, time_t t)
    {
        const struct timeval times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(0, ::utimes(path.c_str(), times));
    }
};

TEST_F(InspectZipTest, EveryRegularFileBelowTheBaseWithSlashNamesUtf8AndDosTimes)
{
    Put("Logs/Lucenta.log", std::string(200000, 'l'));
    Put("Policies/Repository.xml", "<Repository/>");
    Put("Data/TalvoAgent.db", std::string(5000, '\0'));
    Put("Rapport \xc3\xa9t\xc3\xa9.xml", "<report/>");
    Put("empty.txt", "");
    // DOS times count in steps of two seconds, so an even second such as 58 (stored as 29) comes
    // back exactly.
    const time_t stamp = QvTest::LocalTime(2024, 2, 29, 13, 45, 58);
    SetTime(Base() + "Policies/Repository.xml", stamp);
    QvTest::WriteFileBytes(Root() + "/outside.txt", "secret");
    std::filesystem::create_symlink(Root() + "/outside.txt", Base() + "Logs/link.txt");
    // This link points at the parent of the base: following it would lead to base/up/base/up and
    // so on.
    std::filesystem::create_directory_symlink(Root(), Base() + "up");
    // Opening a pipe that has no writer blocks a plain read, so a zip that tried to read it could
    // hang here.
    ASSERT_EQ(0, ::mkfifo((Base() + "pipe").c_str(), 0600));
    // An old archive inside the base: replaced, and never inside itself.
    Put("Inspect.zip", "old");

    std::vector<std::wstring> lines;
    ASSERT_TRUE(Lookglass::ZipInspectionFolder(Platform::Utf8ToWide(Base()), Platform::Utf8ToWide(Base() + "Inspect.zip"),
                                               [&](const std::wstring& l) { lines.push_back(l); }));
    EXPECT_TRUE(lines.empty()) << "links and special files are left out, not failures";

    bool ok = false;
    const auto entries = QvTest::ReadZip(Base() + "Inspect.zip", ok);
    ASSERT_TRUE(ok);
    // The map sorts names by byte, capitals before small letters, which is why "empty.txt" comes
    // last in the expected list.
    std::map<std::string, QvTest::CZipEntry> byName;
    for (const auto& e : entries)
        byName[e.name] = e;
    std::vector<std::string> names;
    for (const auto& e : byName)
        names.push_back(e.first);
    EXPECT_EQ((std::vector<std::string>{"Data/TalvoAgent.db", "Logs/Lucenta.log", "Policies/Repository.xml",
                                        "Rapport \xc3\xa9t\xc3\xa9.xml", "empty.txt"}),
              names);
    for (const auto& e : entries) {
        EXPECT_TRUE(e.crcOk) << e.name;
        // Method 8 is deflate, expected even for the empty file.
        EXPECT_EQ(8u, e.method) << e.name;
    }
    EXPECT_TRUE(byName["Rapport \xc3\xa9t\xc3\xa9.xml"].flag & 0x800) << "UTF-8 flag on a non-ASCII name";
    EXPECT_EQ("<report/>", byName["Rapport \xc3\xa9t\xc3\xa9.xml"].bytes);
    EXPECT_EQ(std::string(200000, 'l'), byName["Logs/Lucenta.log"].bytes);
    EXPECT_EQ(QvTest::DosStamp(2024, 2, 29, 13, 45, 58), byName["Policies/Repository.xml"].dosDate);
    EXPECT_EQ(0, QvTest::UnzipTest(Base() + "Inspect.zip"));
}

TEST_F(InspectZipTest, AFileThatCannotBeReadIsShownAndFailsTheZip)
{
    // Root reads every file: the zip runs as "nobody", who owns
    // the base folder but not the one file closed to others.
    Put("Logs/readable.log", "yes");
    Put("Logs/closed.log", "no");
    ::chmod((Base() + "Logs/closed.log").c_str(), 0600);
    // The folders change owner too, since the archive itself is created in the base folder by this
    // user.
    const uid_t nobody = 65534;
    for (const std::string& folder : {Base(), Base() + "Logs"})
        ASSERT_EQ(0, ::chown(folder.c_str(), nobody, nobody));
    ASSERT_EQ(0, ::chown((Base() + "Logs/readable.log").c_str(), nobody, nobody));
    ::chmod(Root().c_str(), 0755);
    // A thread of its own acts as "nobody" (its credentials alone): no
    // child forked from a test program whose other threads may hold locks.
    int switchError = -1;
    // Starts as true, so the later check passes only if the call ran and returned false.
    bool zipped = true;
    std::string text;
    std::thread([&] {
        Platform::CThreadIdentity identity;
        // The result is checked after the join, because an ASSERT in here would leave the lambda,
        // not the test.
        switchError = identity.SwitchTo(nobody, nobody, {});
        if (switchError != 0)
            return;
        zipped = Lookglass::ZipInspectionFolder(Platform::Utf8ToWide(Base()), Platform::Utf8ToWide(Base() + "Inspect.zip"),
                                                [&](const std::wstring& l) { text += Platform::WideToUtf8(l) + "\n"; });
    }).join();
    ASSERT_EQ(0, switchError);
    EXPECT_FALSE(zipped);
    EXPECT_EQ("error in opening " + Base() + "Logs/closed.log for reading\n", text);
    // The rest is there.
    bool ok = false;
    const auto entries = QvTest::ReadZip(Base() + "Inspect.zip", ok);
    ASSERT_TRUE(ok);
    // The closed file leaves no entry at all, not even an empty one.
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ("Logs/readable.log", entries[0].name);
}

} // namespace
