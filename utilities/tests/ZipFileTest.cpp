#include "utilities/ZipFile.h"

#include "utilities/QvnException.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>; // name, data

// Writes an archive with minizip's writer; `level` 0 stores the data as is.
void WriteZip(const std::string& path, const Entries& entries, int level = Z_DEFAULT_COMPRESSION)
{
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zf, nullptr);
    for (const auto& [name, data] : entries) {
        zip_fileinfo info{};
        ASSERT_EQ(zipOpenNewFileInZip(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                      level == 0 ? 0 : Z_DEFLATED, level),
                  ZIP_OK);
        if (!data.empty()) {
            ASSERT_EQ(zipWriteInFileInZip(zf, data.data(), static_cast<unsigned>(data.size())), ZIP_OK);
        }
        ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::wstring MessageOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const CQvnException& e) {
        EXPECT_EQ(e.GetErrorCode(), -1);
        return e.GetMessageW();
    }
    return L"(no exception)";
}

class ZipFileTest : public ::testing::Test {
protected:
    std::string Zip() const { return m_dir / "test.zip"; }
    std::string Out() const { return m_dir / "out"; }
    QvTest::CTempDir m_dir;
};

TEST_F(ZipFileTest, ExtractsNestedFoldersAndOverwrites)
{
    const std::string big(300000, 'q');
    WriteZip(Zip(), {{"a/b.txt", "bee"}, {"a/c/", ""}, {"a\\d\\e.txt", "eee"}, {"top.bin", big}, {"empty", ""}});
    {
        CZipFile zip(Wide(Zip()));
        zip.ExtractAll(Wide(Out()));
    }
    EXPECT_EQ(QvTest::ReadFileBytes(Out() + "/a/b.txt"), "bee");
    EXPECT_TRUE(fs::is_directory(Out() + "/a/c"));
    EXPECT_EQ(QvTest::ReadFileBytes(Out() + "/a/d/e.txt"), "eee");
    EXPECT_EQ(QvTest::ReadFileBytes(Out() + "/top.bin"), big);
    EXPECT_TRUE(fs::is_regular_file(Out() + "/empty"));

    QvTest::WriteFileBytes(Out() + "/a/b.txt", "changed and longer");
    CZipFile again;
    again.Open(Wide(Zip()));
    again.ExtractAll(Wide(Out()));
    again.Close();
    again.Close();
    EXPECT_EQ(QvTest::ReadFileBytes(Out() + "/a/b.txt"), "bee");
}

TEST_F(ZipFileTest, RefusesNamesOutsideTheFolderBeforeWriting)
{
    const std::pair<const char*, const wchar_t*> bad[] = {
        {"../x", L"../x"},
        {"/abs/x", L"/abs/x"},
        {"a/../../x", L"a/../../x"},
        {"a\\..\\..\\x", L"a/../../x"},
        {"..", L".."},
    };
    for (const auto& [name, shown] : bad) {
        fs::remove_all(Out());
        WriteZip(Zip(), {{"first.txt", "1"}, {name, "evil"}});
        CZipFile zip(Wide(Zip()));
        EXPECT_EQ(MessageOf([&] { zip.ExtractAll(Wide(Out())); }),
                  std::wstring(L"CZipFile::ExtractAll - refused entry name ") + shown);
        EXPECT_FALSE(fs::exists(Out() + "/first.txt")) << name;
        EXPECT_FALSE(fs::exists(m_dir / "x")) << name;
    }
}

TEST_F(ZipFileTest, ChecksumMismatchIsAFailure)
{
    WriteZip(Zip(), {{"good.txt", "fine"}, {"data.txt", "PAYLOAD-PAYLOAD-PAYLOAD"}}, 0);
    std::string bytes = QvTest::ReadFileBytes(Zip());
    const std::size_t at = bytes.find("PAYLOAD-PAYLOAD");
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'X';
    QvTest::WriteFileBytes(Zip(), bytes);

    CZipFile zip(Wide(Zip()));
    EXPECT_EQ(MessageOf([&] { zip.ExtractAll(Wide(Out())); }),
              L"CZipFile::ProcessZipError ziperrror=-105-Checksum mismatch in data.txt");
    EXPECT_EQ(QvTest::ReadFileBytes(Out() + "/good.txt"), "fine");
    EXPECT_FALSE(fs::exists(Out() + "/data.txt"));
}

TEST_F(ZipFileTest, ReportsOpenAndReaderErrors)
{
    EXPECT_EQ(MessageOf([&] { CZipFile zip(Wide(m_dir / "missing.zip")); }),
              L"CZipFile::Open - unable to open file " + Wide(m_dir / "missing.zip"));
    QvTest::WriteFileBytes(m_dir / "junk.zip", std::string(100, 'j'));
    EXPECT_EQ(MessageOf([&] { CZipFile zip(Wide(m_dir / "junk.zip")); }),
              L"CZipFile::Open - unable to open file " + Wide(m_dir / "junk.zip"));
    EXPECT_EQ(MessageOf([&] { CZipFile().ExtractAll(Wide(Out())); }),
              L"CZipFile::ExtractAll - zipfile not open!");
}

TEST_F(ZipFileTest, DoesNotWriteThroughALinkInPlaceOfAFile)
{
    WriteZip(Zip(), {{"target", "new"}});
    fs::create_directories(Out());
    QvTest::WriteFileBytes(m_dir / "precious", "keep");
    fs::create_symlink(m_dir / "precious", Out() + "/target");
    CZipFile zip(Wide(Zip()));
    EXPECT_EQ(MessageOf([&] { zip.ExtractAll(Wide(Out())); }),
              L"CZipFile::ExtractAll - unable to open file " + Wide(Out() + "/target"));
    EXPECT_EQ(QvTest::ReadFileBytes(m_dir / "precious"), "keep");
}

} // namespace
