// The registry as scripts use it, read back through the platform registry
// to see the stored types and bytes.
#include "luawin/tests/LuaHarness.h"

#include "platform/registry/Registry.h"
#include "tests/support/RunSelf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace SysbindTest;
using Platform::CRegKey;

namespace {

// Drives sysbind's registry functions with short Lua chunks and compares the text each chunk
// returns with an expected string. The fixture loads this prelude into one Lua state per test, so
// the later chunks of a test share S, E and K as well as the keys that earlier chunks stored. K
// has to name the same key as the wide literals in the C++ code, because Stored opens that key
// without going through Lua. The last test adds a second process: it starts this program again to
// run only the writer test, and the two sides signal each other through files in a folder.
const char* const kRegistryPrelude =
    "require 'sysbind' S = sysbind function E(...) local n = select('#', ...) local t = {...} "
    "t[n + 1] = sysbind.GetLastError() return unpack(t, 1, n + 1) end "
    "K = 'Software\\\\Quorvane\\\\Test'";

// Bytes come out in stored order, high digit first, so the DWORD 42 shows as 2a000000 and not as
// 0000002a.
std::string Hex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// "<type>:<hex bytes>" of a stored value, or "missing".
std::string Stored(uint32_t root, const wchar_t* name)
{
    CRegKey key;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // Any non-zero result from either call ends here, so an absent key and an absent value both
    // read as "missing".
    if (CRegKey::Open(root, L"Software\\Quorvane\\Test", key) != 0 || key.QueryValue(name, type, data) != 0)
        return "missing";
    return std::to_string(type) + ":" + Hex(data);
}

class RegistryTest : public CSysbindTest {
protected:
    void SetUp() override
    {
        CSysbindTest::SetUp();
        // A fatal failure here keeps gtest from running the test body, so no test runs without S,
        // E and K.
        ASSERT_EQ(lua.Run(kRegistryPrelude), "");
    }
    // gtest builds a new fixture object for each test, so globals set by one test's chunks do not
    // reach the next.
    CLua lua;
};

// The cases overwrite one value, 'v', in turn, and the checks after the loop rely on what the last
// case left there: 258 as REG_BINARY, bytes 02 01 00 00.
TEST_F(RegistryTest, SetEncodesByTypeAndQueryReadsBack)
{
    struct Case {
        const char* data; // Lua expression, then the type if any
        const char* stored;
        // Text types store each character as two bytes, low byte first. '42' as REG_SZ first
        // becomes the number's four bytes 2a 00 00 00, and each of these is then widened as a
        // character, giving 2a00 0000 0000 0000. Reading narrows them again to '*' and three
        // zeros, shown as "*|||".
        const char* queried; // as Lua prints it; "\0" shown as "|"
    } cases[] = {
        {"'abc'", "1:6100620063000000", "abc|"},
        {"42", "4:2a000000", "42"},
        {"'42'", "4:2a000000", "42"},
        {"'hi'", "1:680069000000", "hi|"},
        {"'\\195\\169'", "1:e9000000", "\xc3\xa9|"},
        // The type never changes the data: a number (a numeric string too)
        // is its four bytes, a string its bytes and one zero, whatever zeros
        // it holds already.
        {"'42', S.REG_SZ", "1:2a00000000000000", "*|||"},
        {"42, S.REG_SZ", "1:2a00000000000000", "*|||"},
        {"7, S.REG_EXPAND_SZ", "2:0700000000000000", "\7|||"},
        {"'%TEMP%', S.REG_EXPAND_SZ", "2:2500540045004d00500025000000", "%TEMP%|"},
        {"'%TEMP%\\0', S.REG_EXPAND_SZ", "2:2500540045004d005000250000000000", "%TEMP%||"},
        {"'a', S.REG_MULTI_SZ", "7:61000000", "a|"},
        {"'a\\0b\\0', S.REG_MULTI_SZ", "7:61000000620000000000", "a|b||"},
        {"16909060, S.REG_DWORD", "4:04030201", "16909060"},
        {"16909060, S.REG_DWORD_BIG_ENDIAN", "5:04030201", "16909060"},
        {"'4294967295', S.REG_DWORD", "4:ffffffff", "4294967295"},
        {"-1", "4:ffffffff", "4294967295"},
        {"'xyz', S.REG_BINARY", "3:78797a00", "xyz|"},
        {"'\\1\\2\\0\\3', S.REG_BINARY", "3:0102000300", "\1\2|\3|"},
        {"'12', S.REG_BINARY", "3:0c000000", "\x0c|||"},
        {"258, 0", "0:02010000", "nil"},
        // Eight bytes for REG_QWORD (11), read back as a number.
        {"5, 11", "11:0500000000000000", "5"},
        {"'1099511627776', 11", "11:0000000000010000", "1099511627776"},
        {"258, S.REG_BINARY", "3:02010000", "\2\1||"},
    };
    for (const Case& c : cases) {
        const std::string set = std::string("return S.RegSetValueEx(S.HKEY_LOCAL_MACHINE, K, 'v', ") + c.data + ")";
        EXPECT_EQ(lua.Run(set), "true") << c.data;
        EXPECT_EQ(Stored(Platform::HKEY_LOCAL_MACHINE, L"v"), c.stored) << c.data;
        // gsub also returns a count of replacements, but inside the and/or expression only its
        // first result is kept, so Run returns one value. Numbers and nil pass through unchanged.
        EXPECT_EQ(lua.Run("local v = S.RegQueryValueEx(S.HKEY_LOCAL_MACHINE, K, 'v') "
                          "return type(v) == 'string' and v:gsub('%z', '|') or v"),
                  c.queried)
            << c.data;
    }
    // A number stored as REG_BINARY gets no closing zero, unlike a string, so exactly four bytes
    // come back.
    EXPECT_EQ(lua.Run("return #S.RegQueryValueEx(S.HKEY_LOCAL_MACHINE, K, 'v') == 4"), "true");
    // Data that cannot have the type is refused and the old value stays.
    EXPECT_EQ(lua.Run("return E(S.RegSetValueEx(S.HKEY_LOCAL_MACHINE, K, 'v', 'nope', S.REG_DWORD))"), "false,87");
    // The byte 255 on its own is not valid UTF-8, so it cannot be turned into the stored two-byte
    // characters.
    EXPECT_EQ(lua.Run("return E(S.RegSetValueEx(S.HKEY_LOCAL_MACHINE, K, 'v', '\\255', S.REG_SZ))"), "false,87");
    // A number whose bytes are not UTF-8 cannot be a text here.
    EXPECT_EQ(lua.Run("return E(S.RegSetValueEx(S.HKEY_LOCAL_MACHINE, K, 'v', 255, S.REG_SZ))"), "false,87");
    EXPECT_EQ(lua.Run("return E(S.RegSetValueEx(S.HKEY_LOCAL_MACHINE, K, 'v', 'x', 11))"), "false,87");
    // Here the key name is at fault, not the data: a zero inside it is refused with the same error
    // 87.
    EXPECT_EQ(lua.Run("return E(S.RegSetValueEx(S.HKEY_LOCAL_MACHINE, 'a\\0b', 'v', 1))"), "false,87");
    // Still the bytes of the last table case, which shows that none of the refused calls above
    // touched the value.
    EXPECT_EQ(Stored(Platform::HKEY_LOCAL_MACHINE, L"v"), "3:02010000");
    // A type the script cannot read gives nil, and so does a number of
    // another size than its type's.
    CRegKey key;
    // These values are written through CRegKey because they pair a type with a size that the
    // script's setter does not produce. The key exists already, created by the script's first
    // write.
    ASSERT_EQ(CRegKey::Open(Platform::HKEY_LOCAL_MACHINE, L"Software\\Quorvane\\Test", key), 0u);
    // Three bytes fit neither the four of a REG_DWORD nor the eight of a REG_QWORD.
    const uint8_t three[] = {1, 2, 3};
    ASSERT_EQ(key.SetValue(L"link", Platform::REG_LINK, three, sizeof three), 0u);
    ASSERT_EQ(key.SetValue(L"short", Platform::REG_DWORD, three, sizeof three), 0u);
    ASSERT_EQ(key.SetValue(L"shortq", Platform::REG_QWORD, three, sizeof three), 0u);
    EXPECT_EQ(lua.Run("return S.RegQueryValueEx(S.HKEY_LOCAL_MACHINE, K, 'link'), "
                      "S.RegQueryValueEx(S.HKEY_LOCAL_MACHINE, K, 'short'), "
                      "S.RegQueryValueEx(S.HKEY_LOCAL_MACHINE, K, 'shortq')"),
              "nil,nil,nil");
    // The number needs more than 32 bits: cut to its low half it would read 878082202 instead of
    // 78187493530.
    ASSERT_EQ(key.SetQword(L"q", 0x123456789aull), 0u);
    EXPECT_EQ(lua.Run("return S.RegQueryValueEx(S.HKEY_LOCAL_MACHINE, K, 'q')"), "78187493530");
}

TEST_F(RegistryTest, CurrentUserIsTheAgentsOwn)
{
    EXPECT_EQ(lua.Run("return S.RegSetValueEx(S.HKEY_CURRENT_USER, K, 'mine', 'yes')"), "true");
    EXPECT_EQ(Stored(Platform::HKEY_CURRENT_USER, L"mine"), "1:7900650073000000");
    // The same key path and value name under the other root must find nothing, so the two roots do
    // not share their data.
    EXPECT_EQ(Stored(Platform::HKEY_LOCAL_MACHINE, L"mine"), "missing");
    EXPECT_EQ(QvTest::ReadFileBytes(Home() + "/.config/quorvane/registry/HKEY_CURRENT_USER.reg").empty(), false);
}

TEST_F(RegistryTest, KeysValuesAndDeletion)
{
    // The steps form one story and their order matters, since each starts from the keys left by
    // those before. Subkeys are listed without regard to case ("a B Empty", where byte order would
    // put B first), while values keep the order in which they were set ("z y"). RegDeleteKey
    // refuses a key with subkeys (error 5) but takes one that only has values; SHDeleteKey removes
    // the whole tree. The [1] after that would raise an error on nil, so the parent key must still
    // exist.
    struct Step {
        const char* chunk;
        const char* expected;
    } steps[] = {
        {"return S.RegEnumKeyEx(S.HKEY_LOCAL_MACHINE, K)", "nil"},
        {"return E(S.RegQueryValueEx(S.HKEY_LOCAL_MACHINE, K, 'v'))", "nil,2"},
        {"return S.RegSetValueEx(S.HKEY_LOCAL_MACHINE, K .. '\\\\Empty', 'x', 1)", "true"},
        {"return S.RegDeleteValue(S.HKEY_LOCAL_MACHINE, K .. '\\\\Empty', 'x'), "
         "#S.RegEnumKeyEx(S.HKEY_LOCAL_MACHINE, K .. '\\\\Empty'), #S.RegEnumValue(S.HKEY_LOCAL_MACHINE, K .. '\\\\Empty')",
         "true,0,0"},
        {"return E(S.RegDeleteValue(S.HKEY_LOCAL_MACHINE, K .. '\\\\Empty', 'x'))", "false,2"},
        {"S.RegSetValueEx(S.HKEY_LOCAL_MACHINE, K .. '\\\\B', 'one', 1) "
         "S.RegSetValueEx(S.HKEY_LOCAL_MACHINE, K .. '\\\\a', 'two', 2) "
         "S.RegSetValueEx(S.HKEY_LOCAL_MACHINE, K, 'z', 1) S.RegSetValueEx(S.HKEY_LOCAL_MACHINE, K, 'y', 1) "
         "return table.concat(S.RegEnumKeyEx(S.HKEY_LOCAL_MACHINE, K), ' '), "
         "table.concat(S.RegEnumValue(S.HKEY_LOCAL_MACHINE, K), ' ')",
         "a B Empty,z y"},
        {"return E(S.RegDeleteKey(S.HKEY_LOCAL_MACHINE, K))", "false,5"},
        {"return S.RegDeleteKey(S.HKEY_LOCAL_MACHINE, K .. '\\\\a'), S.RegEnumKeyEx(S.HKEY_LOCAL_MACHINE, K .. '\\\\a')",
         "true,nil"},
        {"return E(S.SHDeleteKey(S.HKEY_LOCAL_MACHINE, ''))", "false,5"},
        {"return S.SHDeleteKey(S.HKEY_LOCAL_MACHINE, K), S.RegEnumKeyEx(S.HKEY_LOCAL_MACHINE, 'Software\\\\Quorvane')[1]",
         "true,nil"},
        {"return E(S.RegDeleteKey(S.HKEY_LOCAL_MACHINE, K))", "false,2"},
        {"return E(S.RegQueryValueEx(12345, K, 'v'))", "nil,6"},
    };
    for (const Step& s : steps)
        EXPECT_EQ(lua.Run(s.chunk), s.expected) << s.chunk;
}

TEST_F(RegistryTest, FindRegKeyValueSearchesSubkeys)
{
    // 'Product B' is stored under both roots with different versions, so the answer "v2.0" or
    // "user" tells which root was searched.
    ASSERT_EQ(lua.Run("local U = 'Software\\\\Uninstall\\\\' "
                      "S.RegSetValueEx(S.HKEY_LOCAL_MACHINE, U .. '{A}', 'DisplayName', 'Product A') "
                      "S.RegSetValueEx(S.HKEY_LOCAL_MACHINE, U .. '{B}', 'DisplayName', 'Product B') "
                      "S.RegSetValueEx(S.HKEY_LOCAL_MACHINE, U .. '{B}', 'Version', 'v2.0') "
                      "S.RegSetValueEx(S.HKEY_LOCAL_MACHINE, U .. '{C}', 'DisplayName', 'Product C') "
                      "S.RegSetValueEx(S.HKEY_LOCAL_MACHINE, U .. '{C}', 'Version', 3) "
                      "S.RegSetValueEx(S.HKEY_CURRENT_USER, U .. '{U}', 'DisplayName', 'Product B') "
                      "S.RegSetValueEx(S.HKEY_CURRENT_USER, U .. '{U}', 'Version', 'user')"),
              "");
    // The first path segment picks the root in any case, and an unknown one such as 'Anything'
    // searches the local machine. The returned path repeats that segment as the caller wrote it.
    // The text found comes back without the closing zero that RegQueryValueEx keeps.
    struct Case {
        const char* args;
        const char* expected;
    } cases[] = {
        {"'HKEY_LOCAL_MACHINE\\\\Software\\\\Uninstall', 'DisplayName', 'product b', 'Version'",
         "v2.0,HKEY_LOCAL_MACHINE\\Software\\Uninstall\\{B}"},
        {"'hklm\\\\Software\\\\Uninstall', 'DisplayName', 'PRODUCT B', 'Version'", "v2.0,hklm\\Software\\Uninstall\\{B}"},
        {"'Anything\\\\Software\\\\Uninstall', 'DisplayName', 'Product B', 'Version'",
         "v2.0,Anything\\Software\\Uninstall\\{B}"},
        {"'hkey_current_user\\\\Software\\\\Uninstall', 'DisplayName', 'Product B', 'Version'",
         "user,hkey_current_user\\Software\\Uninstall\\{U}"},
        {"'HKLM\\\\Software\\\\Uninstall', 'DisplayName', 'Product C', 'Version'", "nil,nil"},   // not a text
        {"'HKLM\\\\Software\\\\Uninstall', 'DisplayName', 'Product A', 'Version'", "nil,nil"},   // no such value
        {"'HKLM\\\\Software\\\\Uninstall', 'DisplayName', 'Product Z', 'Version'", "nil,nil"},
        {"'HKLM\\\\Software\\\\Missing', 'DisplayName', 'Product B', 'Version'", "nil,nil"},
        {"'HKLM', 'DisplayName', 'Product B', 'Version'", "nil,nil"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lua.Run(std::string("return S.FindRegKeyValue2(") + c.args + ")"), c.expected) << c.args;
        // FindRegKeyValue gives only the first of the two results, so its expected answer is the
        // part before the comma: "v2.0,hklm\Software\Uninstall\{B}" becomes "v2.0". This works as
        // long as no expected value contains a comma itself.
        const std::string one = std::string(c.expected).substr(0, std::string(c.expected).find(','));
        EXPECT_EQ(lua.Run(std::string("return S.FindRegKeyValue(") + c.args + ")"), one) << c.args;
    }
}

// Set in the writer of ReadsStayWholeWhileAnotherProcessWrites: a folder
// where it says it has begun ("started") and learns to stop ("stop").
constexpr const char* kWriterVar = "QVTEST_REGISTRY_WRITER";

TEST(RegistryWriterChild, WritesUntilStopped)
{
    // Without the variable this is an ordinary run of all tests, where the writer would only loop
    // until its deadline.
    const char* folderVar = std::getenv(kWriterVar);
    if (!folderVar)
        GTEST_SKIP() << "run by RegistryTest.ReadsStayWholeWhileAnotherProcessWrites";
    const std::string folder = folderVar;
    CRegKey key;
    ASSERT_EQ(0u, CRegKey::Create(Platform::HKEY_LOCAL_MACHINE, L"Software\\Quorvane\\Test", key));
    // Ends the child even if the parent goes away without leaving the "stop" file.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        // The two texts differ in length and content, so a read that mixed an old and a new state
        // would equal neither. The numbered values n0 to n49 keep the rest of the key changing as
        // well.
        key.SetString(L"w", i % 2 ? L"first" : L"second value, longer");
        key.SetDword(L"n" + std::to_wstring(i % 50), static_cast<uint32_t>(i));
        // Written only after the first round, so the parent starts reading once the writer has
        // really stored something.
        if (i == 0)
            QvTest::WriteFileBytes(folder + "/started", "");
        if (i % 64 == 0 && access((folder + "/stop").c_str(), F_OK) == 0)
            break;
    }
}

TEST_F(RegistryTest, ReadsStayWholeWhileAnotherProcessWrites)
{
    // Gives 'w' one of the two accepted texts before the writer starts.
    ASSERT_EQ(lua.Run("return S.RegSetValueEx(S.HKEY_LOCAL_MACHINE, K, 'w', 'first')"), "true");
    // The writer is a fresh run of this program: a fork of the test could
    // hang on a lock that another of its threads held.
    const std::string folder = Root() + "/writer";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    std::atomic<bool> ended{false};
    int status = -1;
    // RunSelf returns only with the child's exit status, so it gets a thread of its own while this
    // one reads. status is a plain int because it is read only after the join.
    std::thread runner([&] {
        status = QvTest::RunSelf("RegistryWriterChild.WritesUntilStopped", std::string(kWriterVar) + "=" + folder,
                                 folder + "/output.txt", {}, 180);
        ended = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // Waits for the first of three things: the writer's signal, its early end, or one minute gone.
    while (!ended && access((folder + "/started").c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool writing = !ended && access((folder + "/started").c_str(), F_OK) == 0;
    // Every third round also writes 'mine' to the key the other process is changing. The last such
    // round is i = 99, so "0,99" means that no read was torn and this side's final write was not
    // lost.
    const std::string reads =
        writing ? lua.Run("local bad = 0 for i = 1, 100 do local v = S.RegQueryValueEx(S.HKEY_LOCAL_MACHINE, K, 'w') "
                          "if v ~= 'first\\0' and v ~= 'second value, longer\\0' then bad = bad + 1 end "
                          "if i % 3 == 0 then S.RegSetValueEx(S.HKEY_LOCAL_MACHINE, K, 'mine', i) end end "
                          "return bad, S.RegQueryValueEx(S.HKEY_LOCAL_MACHINE, K, 'mine')")
                : std::string();
    // Comes before the join and before any assertion that could leave the function: without the
    // file the join would wait for the writer's own deadline, and returning with the thread
    // unjoined would terminate the program.
    QvTest::WriteFileBytes(folder + "/stop", "");
    runner.join();
    ASSERT_TRUE(writing) << QvTest::ReadFileBytes(folder + "/output.txt");
    EXPECT_EQ(reads, "0,99");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << QvTest::ReadFileBytes(folder + "/output.txt");
}

} // namespace
