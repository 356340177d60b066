// The key table of the first release must derive the same keys in every
// build, or existing databases stop opening.
#include "dataaccess/crypt/SQLiteDBKey.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace {

std::string Hex(const unsigned char* p, std::size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::string Sha256Hex(const unsigned char* p, std::size_t n)
{
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(p, n, d);
    return Hex(d, sizeof d);
}

class KeyTableTest : public QvTest::CTempRootTest {};

TEST_F(KeyTableTest, BuiltInTableDerivesThePinnedKeys)
{
    CSQLiteDBKey key;
    EXPECT_TRUE(key.TableError().empty());
    key.AddKey(7, 0x1234ABCD);
    key.AddKey(CSQLiteDBKey::KIND_ZERO, 99);
    key.AddKey(CSQLiteDBKey::KIND_PLAIN, 5);
    EXPECT_EQ(0u, key.GetValue(1)) << "the zero kind ignores the value given";
    EXPECT_EQ(nullptr, key.GetKey(2));
    EXPECT_EQ(nullptr, key.GetKey(3));
    EXPECT_EQ("3a5d26cba2f8c3e74aba3df5eba688961e5e357877372a059596ea5c28dd3189", Sha256Hex(key.GetKey(0), 256));
    EXPECT_EQ("fc8fe859667f28879dfcabcab6795230199b206e8dab007bad8cb94013826d13", Sha256Hex(key.GetKey(1), 256));
}

TEST_F(KeyTableTest, KeyFileRoundTripsAndIsOwnerOnly)
{
    CSQLiteDBKey key;
    key.AddKey(9, 0xA1B2C3D4);
    const std::string path = Root() + "/tlv_ms_log";
    ASSERT_TRUE(key.WriteKeyFile(std::wstring(path.begin(), path.end()).c_str(), 0));
    ASSERT_TRUE(key.WriteKeyFile(std::wstring(path.begin(), path.end()).c_str(), 0)) << "replacing works";
    struct stat st {};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(256, st.st_size);
    uint32_t value = 0;
    ASSERT_TRUE(key.ReadKeyFile(std::wstring(path.begin(), path.end()).c_str(), value));
    EXPECT_EQ(0xA1B2C3D4u, value);
    EXPECT_FALSE(key.WriteKeyFile(L"/nonexistent-folder/x/tlv_ms_log", 0)) << "a failure is reported";
    EXPECT_FALSE(key.WriteKeyFile(std::wstring(path.begin(), path.end()).c_str(), 3));
}

TEST_F(KeyTableTest, SettingFileReplacesTheTableOnlyWhenSafeAndWellFormed)
{
    CSQLiteDBKey builtIn;
    builtIn.AddKey(7, 42);
    const std::string expected = Sha256Hex(builtIn.GetKey(0), 256);

    std::string table;
    for (int s = 0; s < 4; ++s)
        for (int i = 0; i < 256; ++i)
            table += Hex(reinterpret_cast<const unsigned char*>(std::string(1, static_cast<char>(s < 2 ? 255 - i : i * 3)).data()), 1);
    const std::string good = "# replaced\ntable=" + table + "\npositions=1, 2, 3, 4\n";
    const std::string dir = Root() + "/etc/quorvane";
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/dbkey.conf";
    struct Case {
        const char* name;
        std::string text;
        mode_t mode;
        bool used;
    } cases[] = {
        {"good", good, 0600, true},
        {"CR LF line ends", "# replaced\r\ntable=" + table + "\r\npositions=1, 2, 3, 4\r\n", 0600, true},
        {"readable by others", good, 0644, false},
        {"positions repeat", "table=" + table + "\npositions=1,1,2,3\n", 0600, false},
        {"table short", "table=00\npositions=1,2,3,4\n", 0600, false},
        {"section 1 not a permutation", "table=" + std::string(2048, '0') + "\npositions=1,2,3,4\n", 0600, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QvTest::WriteFileBytes(file, c.text);
        ASSERT_EQ(0, ::chmod(file.c_str(), c.mode));
        CSQLiteDBKey key;
        key.AddKey(7, 42);
        EXPECT_EQ(c.used, key.TableError().empty()) << key.TableError();
        EXPECT_EQ(c.used, Sha256Hex(key.GetKey(0), 256) != expected);
    }
}

} // namespace
