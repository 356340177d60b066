// The key table of the first release must derive the same keys in every
// build, or existing databases stop opening.
#include "dataaccess/crypt/SQLiteDBKey.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace {

std::string Hex(const unsigned char* p, std::size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        // High half first: the byte 0x3a becomes "3a".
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

// The setting file is looked for below Root(), so a test that creates none there works with the
// built-in table.
class KeyTableTest : public QvTest::CTempRootTest {};

TEST_F(KeyTableTest, BuiltInTableDerivesThePinnedKeys)
{
    CSQLiteDBKey key;
    EXPECT_TRUE(key.TableError().empty());
    key.AddKey(7, 0x1234ABCD);
    key.AddKey(CSQLiteDBKey::KIND_ZERO, 99);
    key.AddKey(CSQLiteDBKey::KIND_PLAIN, 5);
    EXPECT_EQ(0u, key.GetValue(1)) << "the zero kind ignores the value given";
    // Index 2 is the plain kind, where null means no encryption; index 3 is past the last key
    // added and gives null as well.
    EXPECT_EQ(nullptr, key.GetKey(2));
    EXPECT_EQ(nullptr, key.GetKey(3));
    // Hashing all 256 bytes of a key pins every one of them with a short constant. The zero kind
    // at index 1 has a real key too, unlike the plain kind.
    EXPECT_EQ("3a5d26cba2f8c3e74aba3df5eba688961e5e357877372a059596ea5c28dd3189", Sha256Hex(key.GetKey(0), 256));
    EXPECT_EQ("fc8fe859667f28879dfcabcab6795230199b206e8dab007bad8cb94013826d13", Sha256Hex(key.GetKey(1), 256));
}

TEST_F(KeyTableTest, KeyFileRoundTripsAndIsOwnerOnly)
{
    CSQLiteDBKey key;
    // Four different bytes, so a swapped or lost byte would show when the value is read back.
    key.AddKey(9, 0xA1B2C3D4);
    const std::string path = Root() + "/tlv_ms_log";
    // Widening the path char by char is correct only while it is plain ASCII.
    ASSERT_TRUE(key.WriteKeyFile(std::wstring(path.begin(), path.end()).c_str(), 0));
    ASSERT_TRUE(key.WriteKeyFile(std::wstring(path.begin(), path.end()).c_str(), 0)) << "replacing works";
    struct stat st {};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(256, st.st_size);
    uint32_t value = 0;
    ASSERT_TRUE(key.ReadKeyFile(std::wstring(path.begin(), path.end()).c_str(), value));
    EXPECT_EQ(0xA1B2C3D4u, value);
    EXPECT_FALSE(key.WriteKeyFile(L"/nonexistent-folder/x/tlv_ms_log", 0)) << "a failure is reported";
    // Only key 0 was added, so index 3 has nothing to write and must be refused.
    EXPECT_FALSE(key.WriteKeyFile(std::wstring(path.begin(), path.end()).c_str(), 3));
}

TEST_F(KeyTableTest, SettingFileReplacesTheTableOnlyWhenSafeAndWellFormed)
{
    CSQLiteDBKey builtIn;
    builtIn.AddKey(7, 42);
    // Taken before the setting file exists: this is the key of the built-in table, which a refused
    // file must leave in force.
    const std::string expected = Sha256Hex(builtIn.GetKey(0), 256);

    std::string table;
    // Four sections of 256 bytes, two hex digits each, make 2048 digits. The first two sections
    // run backwards from ff to 00, which is a permutation; in the others i * 3 is cut to a byte,
    // so i = 100 gives 300 - 256 = 44, or 2c.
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
        // Set explicitly, so the mode under test does not depend on the umask.
        ASSERT_EQ(0, ::chmod(file.c_str(), c.mode));
        CSQLiteDBKey key;
        key.AddKey(7, 42);
        // A refused file has two effects, checked together: TableError() says why, and the key
        // still comes from the built-in table.
        EXPECT_EQ(c.used, key.TableError().empty()) << key.TableError();
        EXPECT_EQ(c.used, Sha256Hex(key.GetKey(0), 256) != expected);
    }
}

} // namespace

// The table is read once and kept; a change of the file, however it is
// made, is picked up by the next key.
TEST_F(KeyTableTest, KeptTableFollowsChangesOfTheSettingFile)
{
    auto tableText = [](int salt) {
        std::string hex;
        for (int s = 0; s < 4; ++s)
            for (int i = 0; i < 256; ++i) {
                // The first two sections are rotated by the salt and so remain permutations: with
                // salt 1, 0 becomes 1 and 255 becomes 0. The text has the same length for each
                // salt, so the file size never gives a change away.
                const unsigned char b = static_cast<unsigned char>(s < 2 ? (i + salt) & 255 : i * 5 + salt);
                hex += Hex(&b, 1);
            }
        return "table=" + hex + "\npositions=1, 2, 3, 4\n";
    };
    auto keyHash = [] {
        // A new object for each call, because the setting file is checked again for each new key.
        // The check inside is an EXPECT, as an ASSERT cannot be used in a function that returns a
        // value.
        CSQLiteDBKey key;
        key.AddKey(7, 42);
        EXPECT_TRUE(key.TableError().empty()) << key.TableError();
        return Sha256Hex(key.GetKey(0), 256);
    };
    // No setting file exists yet, so this is the hash to fall back to at the end.
    const std::string builtIn = keyHash();
    const std::string dir = Root() + "/etc/quorvane";
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/dbkey.conf";
    auto writeAged = [&](const std::string& text) {
        QvTest::WriteFileBytes(file, text);
        ASSERT_EQ(0, ::chmod(file.c_str(), 0600));
        // Written long ago: the kept table is trusted while nothing changes.
        const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, file.c_str(), times, 0));
    };

    writeAged(tableText(1));
    const std::string first = keyHash();
    EXPECT_NE(builtIn, first);
    EXPECT_EQ(first, keyHash()) << "kept";

    // Rewritten in place at the same size: only its times tell.
    QvTest::WriteFileBytes(file, tableText(2));
    const std::string second = keyHash();
    EXPECT_NE(first, second);

    // Replaced by another file with old times of its own.
    const std::string other = dir + "/dbkey.conf.new";
    QvTest::WriteFileBytes(other, tableText(3));
    ASSERT_EQ(0, ::chmod(other.c_str(), 0600));
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    // This makes the new file older than the one it replaces: looking only for a newer
    // modification time would miss the change.
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, other.c_str(), old, 0));
    ASSERT_EQ(0, ::rename(other.c_str(), file.c_str()));
    const std::string third = keyHash();
    EXPECT_NE(second, third);
    // The third file has the size and the modification time the first was given, so a table
    // remembered by those two alone would bring back the first key.
    EXPECT_NE(first, third);

    // Opened to others: refused again at once.
    ASSERT_EQ(0, ::chmod(file.c_str(), 0644));
    {
        // Not keyHash(), which expects no error: a refused file sets TableError() and falls back
        // to the built-in table.
        CSQLiteDBKey key;
        key.AddKey(7, 42);
        EXPECT_FALSE(key.TableError().empty());
        EXPECT_EQ(builtIn, Sha256Hex(key.GetKey(0), 256));
    }

    std::filesystem::remove(file);
    // A missing file, unlike a refused one, is no error: keyHash() also checks that TableError()
    // is empty.
    EXPECT_EQ(builtIn, keyHash()) << "gone: the built-in table";
}
