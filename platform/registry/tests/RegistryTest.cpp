#include "platform/registry/Registry.h"
#include "platform/registry/RegistryStore.h"
#include "platform/registry/RegistryTree.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"
#include "tests/support/SpawnSelf.h"
#include "tests/support/TempRoot.h"
#include "tests/support/Accounts.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <grp.h>
#include <memory>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Platform;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> Bytes(std::string_view s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<uint8_t> Utf16z(std::wstring_view s)
{
    std::vector<uint8_t> out = Bytes(WideToUtf16Le(s));
    out.push_back(0);
    out.push_back(0);
    return out;
}

using QvTest::kNobody;

const char kRegistryChildVar[] = "QV_REGISTRY_CHILD";        // the job
const char kChildUidVar[] = "QV_REGISTRY_CHILD_UID"; // the user it runs as
const char kChildArgVar[] = "QV_REGISTRY_CHILD_ARG"; // the job's argument

// A child process, this program again running RegistryChild.Job (a fresh
// process, as this one may run other threads), that does one job as the
// user uid (when that is not root) and ends with the job's result. A job
// may tell the parent it is ready and wait, keeping what it holds, until
// the parent calls Release or Finish.
class CRegistryChild {
public:
    CRegistryChild(uid_t uid, const std::string& job, const std::string& arg)
    {
        int ready[2], release[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return;
        if (pipe2(release, O_CLOEXEC) != 0) {
            close(ready[0]);
            close(ready[1]);
            return;
        }
        m_pid = QvTest::SpawnSelf("RegistryChild.Job", std::string(kRegistryChildVar) + "=" + job, m_output.Path() + "/out",
                                  {release[0], ready[1]},
                                  {std::string(kChildUidVar) + "=" + std::to_string(uid), std::string(kChildArgVar) + "=" + arg});
        close(ready[1]);
        close(release[0]);
        m_ready = ready[0];
        m_release = release[1];
    }
    ~CRegistryChild() { Finish(); }
    CRegistryChild(const CRegistryChild&) = delete;
    CRegistryChild& operator=(const CRegistryChild&) = delete;

    // True once the child is ready (within a minute: a fresh sanitized
    // program starts slowly on a loaded machine).
    bool Ready()
    {
        pollfd p{m_ready, POLLIN, 0};
        char c;
        return m_pid > 0 && poll(&p, 1, 60000) == 1 && read(m_ready, &c, 1) == 1;
    }
    // Lets a waiting child go on.
    void Release()
    {
        if (m_release >= 0)
            close(m_release);
        m_release = -1;
    }
    // Lets the child end; its exit code, -1 when it did not exit.
    int Finish()
    {
        Release();
        if (m_pid > 0) {
            int status = 0;
            while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            m_pid = -1;
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (m_ready >= 0)
            close(m_ready);
        m_ready = -1;
        return m_status;
    }
    // What the child printed.
    std::string Output() const { return QvTest::ReadFileBytes(m_output.Path() + "/out"); }

private:
    QvTest::CTempDir m_output;
    pid_t m_pid = -1;
    int m_ready = -1;
    int m_release = -1;
    int m_status = -1;
};

// Runs fn on another thread; false when it had not returned within a
// minute (then unblock is called so the test can end).
bool EndsInTime(const std::function<void()>& fn, const std::function<void()>& unblock)
{
    auto done = std::async(std::launch::async, fn);
    if (done.wait_for(std::chrono::seconds(60)) == std::future_status::ready)
        return true;
    unblock();
    done.wait();
    return false;
}

constexpr int kWriterThreads = 8;
constexpr int kWriterValues = 8;

std::wstring WriterValueName(const std::string& who, int thread, int i)
{
    return Utf8ToWide(who) + L"-" + std::to_wstring(thread) + L"-" + std::to_wstring(i);
}

// kWriterThreads threads that each set kWriterValues values of the machine
// key "Concurrent", and a reader that reads the key while they write. They
// start together once start() (which may wait for a go) has returned. The
// number of failed calls and of reads that saw fewer values than before.
int WriteConcurrently(const std::string& who, const std::function<void()>& start)
{
    std::promise<void> go;
    const std::shared_future<void> started = go.get_future().share();
    std::atomic<int> failures{0};
    std::atomic<int> writing{kWriterThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriterThreads; ++t) {
        threads.emplace_back([&, t] {
            CRegKey mine;
            if (CRegKey::Create(HKEY_LOCAL_MACHINE, L"Concurrent", mine) != ERROR_SUCCESS)
                ++failures;
            started.wait();
            for (int i = 0; i < kWriterValues; ++i) {
                if (mine.SetDword(WriterValueName(who, t, i), static_cast<uint32_t>(i)) != ERROR_SUCCESS)
                    ++failures;
            }
            --writing;
        });
    }
    threads.emplace_back([&] {
        CRegKey mine;
        if (CRegKey::Open(HKEY_LOCAL_MACHINE, L"Concurrent", mine) != ERROR_SUCCESS)
            ++failures;
        started.wait();
        std::size_t seen = 0;
        while (writing.load() > 0) {
            std::vector<CRegValue> values;
            if (mine.EnumValues(values) != ERROR_SUCCESS || values.size() < seen)
                ++failures;
            seen = std::max(seen, values.size());
        }
    });
    start();
    go.set_value();
    for (auto& th : threads)
        th.join();
    return failures.load();
}

} // namespace

class RegistryTest : public QvTest::CTempRootTest {
protected:
    std::string MachineStore() const { return Root() + "/etc/quorvane/registry/HKEY_LOCAL_MACHINE.reg"; }
    std::string UserStore() const { return Home() + "/.config/quorvane/registry/HKEY_CURRENT_USER.reg"; }

    CRegKey MakeKey(std::wstring_view path, uint32_t root = HKEY_LOCAL_MACHINE)
    {
        CRegKey key;
        EXPECT_EQ(CRegKey::Create(root, path, key), ERROR_SUCCESS);
        return key;
    }
};

TEST_F(RegistryTest, EveryTypeRoundTripsThroughTheStore)
{
    const std::wstring odd = L"\u00c4rger \u65e5\u672c \U0001F600"; // Latin, CJK, supplementary plane
    const std::vector<uint8_t> withNul = {0x00, 0x01, 0x00, 0xff, 0x00};
    CRegKey key = MakeKey(L"Software\\Quorvane\\Corrivon");
    ASSERT_EQ(key.SetString(L"CompanyName", L"Quorvane"), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString(L"Empty", L""), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString(L"", L"default"), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString(odd, odd), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString(L"Expand", L"%TEMP%\\x \"q\"", REG_EXPAND_SZ), ERROR_SUCCESS);
    ASSERT_EQ(key.SetMultiString(L"Multi", {L"one", odd}), ERROR_SUCCESS);
    ASSERT_EQ(key.SetMultiString(L"NoStrings", {}), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDword(L"RecryptDb", 0xdeadbeef), ERROR_SUCCESS);
    ASSERT_EQ(key.SetQword(L"Q", 0x0102030405060708ull), ERROR_SUCCESS);
    ASSERT_EQ(key.SetBinary(L"Bin", withNul), ERROR_SUCCESS);
    ASSERT_EQ(key.SetBinary(L"NoBytes", nullptr, 0), ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue(L"BigEndian", REG_DWORD_BIG_ENDIAN, Bytes("\x01\x02\x03\x04")), ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue(L"Odd type", 0x1234, Bytes("xyz")), ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue(L"Short dword", REG_DWORD, Bytes("\x01\x02")), ERROR_SUCCESS);
    // String data that the quoted form cannot carry: no terminator, inner NUL, line break.
    ASSERT_EQ(key.SetValue(L"Unterminated", REG_SZ, Bytes(std::string("a\0b\0", 4))), ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue(L"Inner NUL", REG_SZ, Bytes(std::string("a\0\0\0b\0\0\0", 8))), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString(L"Lines", L"a\r\nb"), ERROR_SUCCESS);

    // A fresh key object reads everything back from the file.
    CRegKey again;
    ASSERT_EQ(CRegKey::Open(HKEY_LOCAL_MACHINE, L"Software\\Quorvane\\Corrivon", again), ERROR_SUCCESS);
    std::wstring s;
    EXPECT_EQ(again.QueryString(L"CompanyName", s), ERROR_SUCCESS);
    EXPECT_EQ(s, L"Quorvane");
    EXPECT_EQ(again.QueryString(L"Empty", s), ERROR_SUCCESS);
    EXPECT_EQ(s, L"");
    EXPECT_EQ(again.QueryString(L"", s), ERROR_SUCCESS);
    EXPECT_EQ(s, L"default");
    EXPECT_EQ(again.QueryString(odd, s), ERROR_SUCCESS);
    EXPECT_EQ(s, odd);
    EXPECT_EQ(again.QueryString(L"Expand", s), ERROR_SUCCESS);
    EXPECT_EQ(s, L"%TEMP%\\x \"q\"");
    EXPECT_EQ(again.QueryString(L"Lines", s), ERROR_SUCCESS);
    EXPECT_EQ(s, L"a\r\nb");
    std::vector<std::wstring> multi;
    EXPECT_EQ(again.QueryMultiString(L"Multi", multi), ERROR_SUCCESS);
    EXPECT_EQ(multi, (std::vector<std::wstring>{L"one", odd}));
    EXPECT_EQ(again.QueryMultiString(L"NoStrings", multi), ERROR_SUCCESS);
    EXPECT_TRUE(multi.empty());
    uint32_t dw = 0;
    EXPECT_EQ(again.QueryDword(L"RecryptDb", dw), ERROR_SUCCESS);
    EXPECT_EQ(dw, 0xdeadbeefu);
    uint64_t qw = 0;
    EXPECT_EQ(again.QueryQword(L"Q", qw), ERROR_SUCCESS);
    EXPECT_EQ(qw, 0x0102030405060708ull);
    std::vector<uint8_t> bin;
    EXPECT_EQ(again.QueryBinary(L"Bin", bin), ERROR_SUCCESS);
    EXPECT_EQ(bin, withNul);
    EXPECT_EQ(again.QueryBinary(L"NoBytes", bin), ERROR_SUCCESS);
    EXPECT_TRUE(bin.empty());

    // Raw bytes and types, as Windows would hold them.
    struct Raw { const wchar_t* name; uint32_t type; std::vector<uint8_t> data; };
    const Raw raws[] = {
        {L"CompanyName", REG_SZ, Utf16z(L"Quorvane")},
        {L"Empty", REG_SZ, {0, 0}},
        {L"Multi", REG_MULTI_SZ, [&] { auto v = Utf16z(L"one"); auto w = Utf16z(odd); v.insert(v.end(), w.begin(), w.end()); v.push_back(0); v.push_back(0); return v; }()},
        {L"NoStrings", REG_MULTI_SZ, {0, 0}},
        {L"Q", REG_QWORD, {8, 7, 6, 5, 4, 3, 2, 1}},
        {L"RecryptDb", REG_DWORD, {0xef, 0xbe, 0xad, 0xde}},
        {L"BigEndian", REG_DWORD_BIG_ENDIAN, {1, 2, 3, 4}},
        {L"Odd type", 0x1234, Bytes("xyz")},
        {L"Short dword", REG_DWORD, {1, 2}},
        {L"Unterminated", REG_SZ, Bytes(std::string("a\0b\0", 4))},
        {L"Inner NUL", REG_SZ, Bytes(std::string("a\0\0\0b\0\0\0", 8))},
    };
    for (const Raw& r : raws) {
        uint32_t type = 99;
        std::vector<uint8_t> data;
        EXPECT_EQ(again.QueryValue(r.name, type, data), ERROR_SUCCESS) << r.name;
        EXPECT_EQ(type, r.type) << r.name;
        EXPECT_EQ(data, r.data) << r.name;
    }
    EXPECT_EQ(again.QueryString(L"Unterminated", s), ERROR_SUCCESS);
    EXPECT_EQ(s, L"ab");

    // The store is plain UTF-8 text without a BOM.
    const std::string file = QvTest::ReadFileBytes(MachineStore());
    EXPECT_EQ(file.rfind("Windows Registry Editor Version 5.00\n", 0), 0u);
    EXPECT_NE(file.find("\"CompanyName\"=\"Quorvane\"\n"), std::string::npos);
    EXPECT_NE(file.find(WideToUtf8(L"\"" + odd + L"\"=\"" + odd + L"\"")), std::string::npos);
}

TEST_F(RegistryTest, TypedReadersRejectOtherTypesAndQueryReportsSizes)
{
    CRegKey key = MakeKey(L"K");
    ASSERT_EQ(key.SetDword(L"D", 5), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString(L"S", L"abc"), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString(L"Long", L"abcdefgh"), ERROR_SUCCESS);
    std::wstring s;
    uint32_t dw;
    uint64_t qw;
    std::vector<uint8_t> bin;
    std::vector<std::wstring> multi;
    EXPECT_EQ(key.QueryString(L"D", s), ERROR_INVALID_DATA);
    EXPECT_EQ(key.QueryDword(L"S", dw), ERROR_INVALID_DATA);
    EXPECT_EQ(key.QueryQword(L"D", qw), ERROR_INVALID_DATA);
    EXPECT_EQ(key.QueryBinary(L"S", bin), ERROR_INVALID_DATA);
    EXPECT_EQ(key.QueryMultiString(L"S", multi), ERROR_INVALID_DATA);
    EXPECT_EQ(key.QueryString(L"Missing", s), ERROR_FILE_NOT_FOUND);

    // RegQueryValueEx style: a 4-byte buffer holds "abc" with its NUL only as UTF-16 would not.
    uint32_t type = 0, size = 0;
    EXPECT_EQ(key.QueryValue(L"S", &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 8u);
    uint8_t buf[4] = {0xaa, 0xaa, 0xaa, 0xaa};
    size = sizeof buf;
    EXPECT_EQ(key.QueryValue(L"Long", &type, buf, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 18u);
    size = sizeof buf;
    EXPECT_EQ(key.QueryValue(L"D", &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(buf[0], 5);
    EXPECT_EQ(key.QueryValue(L"D", &type, buf, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, NamesAreCaseInsensitiveInAnyLanguageAndKeepTheirCase)
{
    CRegKey key = MakeKey(L"\\Software\\\\\u00c4rger\\\u0394elta\\");
    EXPECT_EQ(key.Path(), L"Software\\\u00c4rger\\\u0394elta");
    EXPECT_EQ(key.FullPath(), L"HKEY_LOCAL_MACHINE\\Software\\\u00c4rger\\\u0394elta");
    ASSERT_EQ(key.SetDword(L"\u00c9t\u00e9", 1), ERROR_SUCCESS);

    CRegKey other;
    bool created = true;
    ASSERT_EQ(CRegKey::Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\\u00e4RGER\\\u03b4ELTA", other, &created), ERROR_SUCCESS);
    EXPECT_FALSE(created);
    EXPECT_EQ(other.Path(), L"Software\\\u00c4rger\\\u0394elta"); // the stored spelling
    uint32_t dw = 0;
    EXPECT_EQ(other.QueryDword(L"\u00c9T\u00c9", dw), ERROR_SUCCESS);
    ASSERT_EQ(other.SetDword(L"\u00e9t\u00e9", 2), ERROR_SUCCESS); // replaces, keeps the name
    std::vector<CRegValue> values;
    ASSERT_EQ(key.EnumValues(values), ERROR_SUCCESS);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].name, L"\u00c9t\u00e9");
    EXPECT_EQ(values[0].data, (std::vector<uint8_t>{2, 0, 0, 0}));

    // "/" is part of a name, not a separator.
    CRegKey slash = MakeKey(L"Software/Quorvane");
    std::vector<std::wstring> names;
    CRegKey top;
    ASSERT_EQ(CRegKey::Open(HKEY_LOCAL_MACHINE, L"", top), ERROR_SUCCESS);
    ASSERT_EQ(top.EnumKeys(names), ERROR_SUCCESS);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"Software", L"Software/Quorvane"}));
}

TEST_F(RegistryTest, BadArgumentsAndMissingThingsGiveTheirCodes)
{
    CRegKey key;
    EXPECT_EQ(key.SetDword(L"x", 1), ERROR_INVALID_HANDLE);
    EXPECT_EQ(CRegKey::Open(0x80000004u, L"x", key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(CRegKey::Open(HKEY_LOCAL_MACHINE, L"Missing", key), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(fs::exists(MachineStore())); // reads create nothing

    key = MakeKey(L"K");
    EXPECT_EQ(CRegKey::Create(HKEY_LOCAL_MACHINE, std::wstring(L"a\0b", 3), key), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CRegKey::Create(HKEY_LOCAL_MACHINE, L"a\nb", key), ERROR_INVALID_PARAMETER);
    std::wstring deep;
    for (std::size_t i = 0; i <= kRegMaxDepth; ++i)
        deep += L"d\\";
    EXPECT_EQ(CRegKey::Create(HKEY_LOCAL_MACHINE, deep, key), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.SetDword(L"line\nbreak", 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.SetString(L"v", std::wstring(L"a\0b", 3)), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.SetString(L"v", std::wstring(1, static_cast<wchar_t>(0xD800))), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.SetString(L"v", L"x", REG_DWORD), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.SetMultiString(L"v", {L"a", L"", L"b"}), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(key.SetValue(L"v", REG_BINARY, nullptr, 3), ERROR_INVALID_PARAMETER);
    std::vector<CRegValue> values;
    EXPECT_EQ(key.EnumValues(values), ERROR_SUCCESS);
    EXPECT_TRUE(values.empty());
}

TEST_F(RegistryTest, DeleteValueKeyAndTree)
{
    CRegKey top = MakeKey(L"Top");
    CRegKey leaf = MakeKey(L"Top\\Mid\\Leaf");
    ASSERT_EQ(top.SetDword(L"v", 1), ERROR_SUCCESS);
    ASSERT_EQ(leaf.SetDword(L"v", 1), ERROR_SUCCESS);

    EXPECT_EQ(top.DeleteValue(L"V"), ERROR_SUCCESS);
    EXPECT_EQ(top.DeleteValue(L"v"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(top.DeleteSubKey(L"Mid"), ERROR_ACCESS_DENIED); // has subkeys
    EXPECT_EQ(top.DeleteSubKey(L"Nope"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(top.DeleteSubKey(L"MID\\leaf"), ERROR_SUCCESS);
    EXPECT_EQ(leaf.SetDword(L"v", 2), ERROR_KEY_DELETED);
    CRegKey sub;
    EXPECT_EQ(leaf.CreateSubKey(L"x", sub), ERROR_KEY_DELETED); // no resurrection
    EXPECT_EQ(CRegKey::Open(HKEY_LOCAL_MACHINE, L"Top\\Mid\\Leaf", sub), ERROR_FILE_NOT_FOUND);

    MakeKey(L"Top\\Mid\\A\\B");
    ASSERT_EQ(top.SetDword(L"keep", 1), ERROR_SUCCESS);
    EXPECT_EQ(top.DeleteTree(L"Mid"), ERROR_SUCCESS);
    EXPECT_EQ(top.DeleteTree(L"Mid"), ERROR_FILE_NOT_FOUND);
    MakeKey(L"Top\\Again");
    EXPECT_EQ(top.DeleteTree(L""), ERROR_SUCCESS); // empties the key, keeps it
    CRegKeyInfo info;
    ASSERT_EQ(top.QueryInfo(info), ERROR_SUCCESS);
    EXPECT_EQ(info.subKeys + info.values, 0u);

    CRegKey root;
    ASSERT_EQ(CRegKey::Open(HKEY_LOCAL_MACHINE, L"", root), ERROR_SUCCESS);
    EXPECT_EQ(root.DeleteSubKey(L""), ERROR_ACCESS_DENIED);
    EXPECT_EQ(top.DeleteSubKey(L""), ERROR_SUCCESS); // a key deletes itself
    EXPECT_EQ(CRegKey::Open(HKEY_LOCAL_MACHINE, L"Top", sub), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, EnumerationOrderAndKeyInfo)
{
    CRegKey key = MakeKey(L"E");
    for (const wchar_t* name : {L"beta", L"Alpha", L"\u00e9cole", L"Gamma", L"delta"})
        MakeKey(std::wstring(L"E\\") + name);
    for (const wchar_t* name : {L"zeta", L"Eta", L"a-longer-name"})
        ASSERT_EQ(key.SetDword(name, 1), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString(L"s", L"0123456789"), ERROR_SUCCESS);

    std::vector<std::wstring> keys;
    ASSERT_EQ(key.EnumKeys(keys), ERROR_SUCCESS);
    // Sorted case-insensitively by upper-cased code points, as the registry does.
    EXPECT_EQ(keys, (std::vector<std::wstring>{L"Alpha", L"beta", L"delta", L"Gamma", L"\u00e9cole"}));
    std::vector<CRegValue> values;
    ASSERT_EQ(key.EnumValues(values), ERROR_SUCCESS);
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[0].name, L"zeta"); // creation order
    EXPECT_EQ(values[2].name, L"a-longer-name");

    std::wstring name;
    EXPECT_EQ(key.EnumKey(4, name), ERROR_SUCCESS);
    EXPECT_EQ(name, L"\u00e9cole");
    EXPECT_EQ(key.EnumKey(5, name), ERROR_NO_MORE_ITEMS);
    CRegValue v;
    EXPECT_EQ(key.EnumValue(3, v), ERROR_SUCCESS);
    EXPECT_EQ(v.name, L"s");
    EXPECT_EQ(key.EnumValue(4, v), ERROR_NO_MORE_ITEMS);

    CRegKeyInfo info;
    ASSERT_EQ(key.QueryInfo(info), ERROR_SUCCESS);
    EXPECT_EQ(info.subKeys, 5u);
    EXPECT_EQ(info.maxSubKeyLen, 5u);
    EXPECT_EQ(info.values, 4u);
    EXPECT_EQ(info.maxValueNameLen, 13u);
    EXPECT_EQ(info.maxValueLen, 22u);

    CRegKey empty = MakeKey(L"E\\Alpha");
    ASSERT_EQ(empty.EnumKeys(keys), ERROR_SUCCESS);
    EXPECT_TRUE(keys.empty());
}

TEST_F(RegistryTest, ExportWritesTheEditorLayout)
{
    CRegKey key = MakeKey(L"Software\\Quorvane");
    ASSERT_EQ(key.SetString(L"", L"default"), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString(L"Path", L"C:\\Program Files\\\"Q\""), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDword(L"Count", 10), ERROR_SUCCESS);
    ASSERT_EQ(key.SetBinary(L"Bin", Bytes("\x01\xab")), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString(L"Exp", L"%A%", REG_EXPAND_SZ), ERROR_SUCCESS);
    ASSERT_EQ(key.SetMultiString(L"M", {L"a", L"b"}), ERROR_SUCCESS);
    ASSERT_EQ(key.SetQword(L"Q", 0x1122334455667788ull), ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue(L"None", REG_NONE, nullptr, 0), ERROR_SUCCESS);
    MakeKey(L"Software\\Quorvane\\sub");
    MakeKey(L"Software\\Quorvane\\Sub2\\Deeper");

    std::wstring text;
    ASSERT_EQ(key.Export(text), ERROR_SUCCESS);
    EXPECT_EQ(text,
              L"Windows Registry Editor Version 5.00\r\n"
              L"\r\n"
              L"[HKEY_LOCAL_MACHINE\\Software\\Quorvane]\r\n"
              L"@=\"default\"\r\n"
              L"\"Path\"=\"C:\\\\Program Files\\\\\\\"Q\\\"\"\r\n"
              L"\"Count\"=dword:0000000a\r\n"
              L"\"Bin\"=hex:01,ab\r\n"
              L"\"Exp\"=hex(2):25,00,41,00,25,00,00,00\r\n"
              L"\"M\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
              L"\"Q\"=hex(b):88,77,66,55,44,33,22,11\r\n"
              L"\"None\"=hex(0):\r\n"
              L"\r\n"
              L"[HKEY_LOCAL_MACHINE\\Software\\Quorvane\\sub]\r\n"
              L"\r\n"
              L"[HKEY_LOCAL_MACHINE\\Software\\Quorvane\\Sub2]\r\n"
              L"\r\n"
              L"[HKEY_LOCAL_MACHINE\\Software\\Quorvane\\Sub2\\Deeper]\r\n"
              L"\r\n");
}

TEST_F(RegistryTest, LongHexWrapsAtEightyColumnsLikeTheEditor)
{
    CRegKey key = MakeKey(L"W");
    std::vector<uint8_t> data(44);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(key.SetBinary(L"FailureActions", data), ERROR_SUCCESS);
    std::wstring text;
    ASSERT_EQ(key.Export(text, false), ERROR_SUCCESS);
    EXPECT_NE(text.find(L"\"FailureActions\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,\\\n"
                        L"  13,14,15,16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b\n"),
              std::wstring::npos)
        << WideToUtf8(text);

    // Continuation lines carry 25 bytes; the store reads them back whole.
    std::vector<uint8_t> big(100, 0x5a);
    ASSERT_EQ(key.SetValue(L"@", 0x20, big), ERROR_SUCCESS);
    ASSERT_EQ(key.Export(text, false), ERROR_SUCCESS);
    EXPECT_NE(text.find(L"\\\n  5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,\\\n"),
              std::wstring::npos);
    uint32_t type;
    std::vector<uint8_t> back;
    ASSERT_EQ(key.QueryValue(L"@", type, back), ERROR_SUCCESS);
    EXPECT_EQ(type, 0x20u);
    EXPECT_EQ(back, big);
}

TEST_F(RegistryTest, ReadsWhatTheEditorWrites)
{
    // UTF-16LE with BOM and CR LF, as regedit saves it, with the forms it may hold.
    const std::wstring text =
        L"Windows Registry Editor Version 5.00\r\n"
        L"\r\n"
        L"; a comment\r\n"
        L"[HKEY_LOCAL_MACHINE\\Software\\Gone]\r\n"
        L"\"x\"=dword:00000001\r\n"
        L"\r\n"
        L"[-HKEY_LOCAL_MACHINE\\Software\\Gone]\r\n"
        L"\"ignored\"=dword:1\r\n"
        L"\r\n"
        L"[HKLM\\Software\\Q\u00fc]\r\n"
        L"\"Esc\"=\"a\\\"b\\\\c\"\r\n"
        L"\"Dropped\"=\"soon\"\r\n"
        L"  \"Blob\" = hex:01,02,\\\r\n"
        L"    03,04\r\n"
        L"\"Typed\"=hex(12345):ff\r\n"
        L"\"Dropped\"=-\r\n"
        L"@=\"d\"\r\n"
        L"\r\n"
        L"[HKEY_LOCAL_MACHINE\\Software\\ByHand]\r\n" // hex digits as a person types them
        L"\"Bytes\"=hex:AB,cD,Ef,F0,FF\r\n"
        L"\"Dw\"=dword:0000FFFF\r\n"
        L"\"Qw\"=hex(B):0F,00,00,00,00,00,00,F0\r\n"
        L"\r\n";
    fs::create_directories(Root() + "/etc/quorvane/registry");
    QvTest::WriteFileBytes(MachineStore(), "\xff\xfe" + WideToUtf16Le(text));

    CRegKey key;
    EXPECT_EQ(CRegKey::Open(HKEY_LOCAL_MACHINE, L"Software\\Gone", key), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(CRegKey::Open(HKEY_LOCAL_MACHINE, L"software\\Q\u00dc", key), ERROR_SUCCESS);
    std::vector<CRegValue> values;
    ASSERT_EQ(key.EnumValues(values), ERROR_SUCCESS);
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[0].name, L"Esc");
    EXPECT_EQ(values[0].data, Utf16z(L"a\"b\\c"));
    EXPECT_EQ(values[1].name, L"Blob");
    EXPECT_EQ(values[1].data, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(values[2].type, 0x12345u);
    EXPECT_EQ(values[3].name, L"");
    CRegKey byHand;
    ASSERT_EQ(CRegKey::Open(HKEY_LOCAL_MACHINE, L"Software\\ByHand", byHand), ERROR_SUCCESS);
    std::vector<uint8_t> bytes;
    EXPECT_EQ(byHand.QueryBinary(L"Bytes", bytes), ERROR_SUCCESS);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0xab, 0xcd, 0xef, 0xf0, 0xff}));
    uint32_t dw = 0;
    EXPECT_EQ(byHand.QueryDword(L"Dw", dw), ERROR_SUCCESS);
    EXPECT_EQ(dw, 0xffffu);
    uint64_t qw = 0;
    EXPECT_EQ(byHand.QueryQword(L"Qw", qw), ERROR_SUCCESS);
    EXPECT_EQ(qw, 0xf00000000000000full);

    // A write turns it into our UTF-8 form with the same content.
    ASSERT_EQ(key.SetDword(L"New", 7), ERROR_SUCCESS);
    const std::string file = QvTest::ReadFileBytes(MachineStore());
    EXPECT_EQ(file.rfind("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE]\n", 0), 0u);
    EXPECT_NE(file.find("\"Esc\"=\"a\\\"b\\\\c\"\n"), std::string::npos);

    // A UTF-8 BOM is accepted too.
    QvTest::WriteFileBytes(MachineStore(), "\xef\xbb\xbfWindows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\A]\n");
    EXPECT_EQ(CRegKey::Open(HKEY_LOCAL_MACHINE, L"a", key), ERROR_SUCCESS);
}

TEST_F(RegistryTest, BrokenStoreFailsEveryOperationAndIsNeverOverwritten)
{
    const std::string banner = "Windows Registry Editor Version 5.00\n";
    const std::string cases[] = {
        "",                                                    // no banner
        "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A]\n",               // older layout
        banner + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:0g\n",    // bad hex
        banner + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:123\n",   // three digits
        banner + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:01,\\\n", // continuation cut off
        banner + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"open\n",    // unterminated string
        banner + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"C:\\Temp\"\n", // unknown escape
        banner + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:123456789\n",
        banner + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=str:x\n",
        banner + "[HKEY_LOCAL_MACHINE\\A\n",                   // header without "]"
        banner + "[HKEY_CURRENT_USER\\A]\n",                   // another root
        banner + "\"v\"=dword:1\n",                            // value outside a key
        banner + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:1\xff\n", // invalid UTF-8
        banner + std::string("[HKEY_LOCAL_MACHINE\\A\0]\n", 24),
        "\xff\xfe" + std::string("W\0i\0", 4) + "x",           // odd UTF-16
    };
    fs::create_directories(Root() + "/etc/quorvane/registry");
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes);
        QvTest::WriteFileBytes(MachineStore(), bytes);
        CRegKey key;
        EXPECT_EQ(CRegKey::Open(HKEY_LOCAL_MACHINE, L"A", key), ERROR_BADDB);
        EXPECT_EQ(CRegKey::Open(HKEY_LOCAL_MACHINE, L"", key), ERROR_BADDB);
        EXPECT_EQ(CRegKey::Create(HKEY_LOCAL_MACHINE, L"B", key), ERROR_BADDB);
        EXPECT_EQ(QvTest::ReadFileBytes(MachineStore()), bytes);
    }
    // A key obtained before the damage fails the same way, for reads and writes.
    QvTest::WriteFileBytes(MachineStore(), banner + "[HKEY_LOCAL_MACHINE\\A]\n");
    CRegKey key;
    ASSERT_EQ(CRegKey::Open(HKEY_LOCAL_MACHINE, L"A", key), ERROR_SUCCESS);
    const std::string broken = banner + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:zz\n";
    QvTest::WriteFileBytes(MachineStore(), broken);
    uint32_t dw;
    std::vector<std::wstring> names;
    std::wstring text;
    EXPECT_EQ(key.QueryDword(L"v", dw), ERROR_BADDB);
    EXPECT_EQ(key.EnumKeys(names), ERROR_BADDB);
    EXPECT_EQ(key.Export(text), ERROR_BADDB);
    EXPECT_EQ(key.SetDword(L"v", 1), ERROR_BADDB);
    EXPECT_EQ(key.DeleteTree(L""), ERROR_BADDB);
    EXPECT_EQ(QvTest::ReadFileBytes(MachineStore()), broken);
    // Other roots are unaffected.
    EXPECT_EQ(CRegKey::Create(HKEY_CURRENT_USER, L"A", key), ERROR_SUCCESS);
}

// A FIFO planted in place of the store or its lock file (in a user's
// folder, say) must not block the opener for ever.
TEST_F(RegistryTest, AFifoInPlaceOfTheStoreOrItsLockBlocksNothing)
{
    fs::create_directories(Root() + "/etc/quorvane/registry");
    const struct {
        std::string fifo;
        uint32_t expected;
    } cases[] = {
        {MachineStore(), ERROR_BADDB},
        {MachineStore() + ".lock", ERROR_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fifo);
        fs::remove(MachineStore());
        ASSERT_EQ(mkfifo(c.fifo.c_str(), 0600), 0);
        auto open = std::async(std::launch::async, [] {
            CRegKey key;
            return CRegKey::Open(HKEY_LOCAL_MACHINE, L"", key);
        });
        if (open.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Let the blocked open through so the test can end.
            const int fd = ::open(c.fifo.c_str(), O_WRONLY | O_NONBLOCK);
            ADD_FAILURE() << "opening the store blocked";
            open.wait();
            if (fd >= 0)
                ::close(fd);
        } else {
            EXPECT_EQ(open.get(), c.expected);
        }
        struct stat st;
        ASSERT_EQ(lstat(c.fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "never replaced";
        fs::remove(c.fifo);
    }
}

TEST_F(RegistryTest, StoresLiveWhereTheMapSaysWithTheirModes)
{
    CRegKey key = MakeKey(L"Software\\Quorvane\\Corrivon");
    ASSERT_EQ(key.SetString(L"CompanyName", L"Quorvane"), ERROR_SUCCESS);
    CRegKey user = MakeKey(L"Software\\Mine", HKEY_CURRENT_USER);
    ASSERT_EQ(user.SetDword(L"x", 1), ERROR_SUCCESS);
    CRegKey classes = MakeKey(L".txt", HKEY_CLASSES_ROOT);

    struct stat st;
    ASSERT_EQ(stat(MachineStore().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat(UserStore().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat((Home() + "/.config/quorvane/registry").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::exists(Root() + "/etc/quorvane/registry/HKEY_CLASSES_ROOT.reg"));
    EXPECT_FALSE(fs::exists(MachineStore() + ".tmp"));
    // Roots are separate stores.
    EXPECT_EQ(CRegKey::Open(HKEY_CURRENT_USER, L"Software\\Quorvane", key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(QvTest::ReadFileBytes(UserStore()),
              "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER]\n\n[HKEY_CURRENT_USER\\Software]\n\n"
              "[HKEY_CURRENT_USER\\Software\\Mine]\n\"x\"=dword:00000001\n\n");
}

TEST_F(RegistryTest, AnotherUsersHiveBelongsToThatUserAndFollowsNoLinks)
{
    const std::string home = Root() + "/other";
    fs::create_directories(home);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(home.c_str(), 4321, 4321), 0);
    }

    CRegKey key;
    bool created = false;
    ASSERT_EQ(CRegKey::CreateUser(home, L"Software\\Q", key, &created), ERROR_SUCCESS);
    EXPECT_TRUE(created);
    ASSERT_EQ(key.SetDword(L"v", 3), ERROR_SUCCESS);
    const std::string store = home + "/.config/quorvane/registry/HKEY_CURRENT_USER.reg";
    struct stat st;
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (root) {
        EXPECT_EQ(st.st_uid, 4321u);
        ASSERT_EQ(stat((home + "/.config").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4321u);
    }
    // Not our own HKEY_CURRENT_USER.
    EXPECT_EQ(CRegKey::Open(HKEY_CURRENT_USER, L"Software\\Q", key), ERROR_FILE_NOT_FOUND);
    CRegKey again;
    ASSERT_EQ(CRegKey::OpenUser(home, L"software\\q", again), ERROR_SUCCESS);
    uint32_t dw = 0;
    EXPECT_EQ(again.QueryDword(L"V", dw), ERROR_SUCCESS);
    EXPECT_EQ(dw, 3u);

    // A link planted below the home does not redirect the write.
    const std::string victim = Root() + "/victim";
    const std::string home2 = Root() + "/other2";
    fs::create_directories(victim);
    fs::create_directories(home2);
    fs::create_symlink(victim, home2 + "/.config");
    EXPECT_NE(CRegKey::CreateUser(home2, L"X", key), ERROR_SUCCESS);
    EXPECT_TRUE(fs::is_empty(victim));
    EXPECT_EQ(CRegKey::OpenUser("relative/home", L"X", key), ERROR_INVALID_PARAMETER);
}

// The machine stores' lock opens for root alone: another user who could hold
// it would stall every change the agent makes. A lock file that others can
// open (as older versions left it) is replaced, even while someone holds it.
TEST_F(RegistryTest, MachineLockOpensForRootOnly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(chmod(Root().c_str(), 0755), 0); // the other user may reach the folder
    const std::string lock = MachineStore() + ".lock";
    CRegKey key = MakeKey(L"Software\\Q");
    struct stat st;
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    CRegistryChild opener(kNobody, "open-lock", lock);
    EXPECT_EQ(opener.Finish(), 0) << "another user opened the lock\n" << opener.Output();

    ASSERT_EQ(unlink(lock.c_str()), 0);
    QvTest::WriteFileBytes(lock, "");
    ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
    struct stat planted;
    ASSERT_EQ(stat(lock.c_str(), &planted), 0);
    CRegistryChild holder(kNobody, "share-lock", lock);
    ASSERT_TRUE(holder.Ready()) << holder.Output();
    uint32_t r = ~0u;
    EXPECT_TRUE(EndsInTime([&] { r = key.SetDword(L"v", 1); }, [&] { holder.Finish(); }))
        << "the change waited for another user's lock";
    EXPECT_EQ(r, ERROR_SUCCESS);
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, planted.st_ino);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(holder.Finish(), 0);
}

// Readers take no lock, so whoever holds it (a hung writer, a user at their
// own store) stalls no reader, and a change gives up after its time limit:
// one that root waits for when a user holds the lock of their own store.
TEST_F(RegistryTest, AHeldLockStallsNoReaderAndTimesOutChanges)
{
    CRegKey key = MakeKey(L"Software\\Q");
    ASSERT_EQ(key.SetDword(L"v", 7), ERROR_SUCCESS);
    {
        CRegistryChild holder(0, "hold-lock", MachineStore() + ".lock");
        ASSERT_TRUE(holder.Ready()) << holder.Output();
        uint32_t r = ~0u, dw = 0;
        EXPECT_TRUE(EndsInTime([&] { r = key.QueryDword(L"v", dw); }, [&] { holder.Finish(); }))
            << "a reader waited for the lock";
        EXPECT_EQ(r, ERROR_SUCCESS);
        EXPECT_EQ(dw, 7u);
        CRegStore store;
        ASSERT_EQ(CRegStore::Locate(HKEY_LOCAL_MACHINE, "", store), ERROR_SUCCESS);
        store.SetLockWait(std::chrono::milliseconds(200));
        CRegTree tree(HKEY_LOCAL_MACHINE);
        bool ran = false;
        EXPECT_EQ(store.Modify(tree, [&](CRegTree&, bool&) { ran = true; return ERROR_SUCCESS; }), ERROR_TIMEOUT);
        EXPECT_FALSE(ran);
        EXPECT_EQ(holder.Finish(), 0);
    }
    EXPECT_EQ(key.SetDword(L"v", 8), ERROR_SUCCESS);

    if (geteuid() != 0)
        return; // the rest acts as another user
    constexpr uid_t kUser = 4321;
    ASSERT_EQ(chmod(Root().c_str(), 0755), 0);
    const std::string home = Root() + "/other";
    fs::create_directories(home);
    ASSERT_EQ(chown(home.c_str(), kUser, kUser), 0);
    CRegKey user;
    ASSERT_EQ(CRegKey::CreateUser(home, L"Software\\Q", user), ERROR_SUCCESS);
    ASSERT_EQ(user.SetDword(L"v", 1), ERROR_SUCCESS);
    CRegistryChild holder(kUser, "hold-lock", home + "/.config/quorvane/registry/HKEY_CURRENT_USER.reg.lock");
    ASSERT_TRUE(holder.Ready()) << holder.Output();
    uint32_t r = ~0u, dw = 0;
    EXPECT_TRUE(EndsInTime([&] { r = user.QueryDword(L"v", dw); }, [&] { holder.Finish(); }));
    EXPECT_EQ(r, ERROR_SUCCESS);
    EXPECT_EQ(user.SetDword(L"v", 2), ERROR_TIMEOUT) << "after kRegUserLockWaitMs";
    EXPECT_EQ(holder.Finish(), 0);
    EXPECT_EQ(user.SetDword(L"v", 2), ERROR_SUCCESS);
}

// In another user's folder root changes the owner only of what it has just
// made: a hard link planted as the lock keeps its file's owner. The lock
// stays usable for the user's own programs and for root, and a store with a
// second name is refused.
TEST_F(RegistryTest, InAUsersFolderRootGivesAwayOnlyWhatItMade)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act for another user";
    constexpr uid_t kUser = 4321;
    ASSERT_EQ(chmod(Root().c_str(), 0755), 0);
    const std::string home = Root() + "/other";
    const std::string folder = home + "/.config/quorvane/registry";
    fs::create_directories(folder);
    for (const std::string& p : {home, home + "/.config", home + "/.config/quorvane", folder})
        ASSERT_EQ(chown(p.c_str(), kUser, kUser), 0);
    const std::string victim = Root() + "/victim";
    QvTest::WriteFileBytes(victim, "root's");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    const std::string lock = folder + "/HKEY_CURRENT_USER.reg.lock";
    ASSERT_EQ(link(victim.c_str(), lock.c_str()), 0);

    CRegKey key;
    ASSERT_EQ(CRegKey::CreateUser(home, L"Software\\Q", key), ERROR_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u) << "the planted name is gone";
    EXPECT_EQ(QvTest::ReadFileBytes(victim), "root's");
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    CRegistryChild tray(kUser, "set-own", home);
    EXPECT_EQ(tray.Finish(), 0) << "the user could not change their own store\n" << tray.Output();
    EXPECT_EQ(key.SetDword(L"agent", 2), ERROR_SUCCESS);
    uint32_t dw = 0;
    EXPECT_EQ(key.QueryDword(L"tray", dw), ERROR_SUCCESS);
    EXPECT_EQ(dw, 1u);

    const std::string store = folder + "/HKEY_CURRENT_USER.reg";
    ASSERT_EQ(unlink(store.c_str()), 0);
    const std::string foreign = "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\Q]\n";
    QvTest::WriteFileBytes(victim, foreign);
    ASSERT_EQ(link(victim.c_str(), store.c_str()), 0);
    EXPECT_EQ(CRegKey::OpenUser(home, L"Software\\Q", key), ERROR_ACCESS_DENIED);
    EXPECT_EQ(key.SetDword(L"agent", 3), ERROR_ACCESS_DENIED);
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(QvTest::ReadFileBytes(victim), foreign);
}

// Root reads users' stores, so a store's size is capped: a huge one (sparse,
// so it costs its maker nothing) is an error, never an exception or a vast
// allocation, and it stays as it is.
TEST_F(RegistryTest, OversizedStoresFailAndStayAsTheyAre)
{
    const std::string home = Root() + "/other";
    fs::create_directories(home + "/.config/quorvane/registry");
    fs::create_directories(Root() + "/etc/quorvane/registry");
    const struct {
        std::string store;
        bool user;
        off_t size;
    } cases[] = {
        {MachineStore(), false, off_t(1) << 40},
        {home + "/.config/quorvane/registry/HKEY_CURRENT_USER.reg", true, off_t(1) << 40},
        {MachineStore(), false, static_cast<off_t>(kRegMaxStoreBytes) + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.store + " of " + std::to_string(c.size));
        QvTest::WriteFileBytes(c.store, "Windows Registry Editor Version 5.00\n");
        ASSERT_EQ(truncate(c.store.c_str(), c.size), 0);
        CRegKey key;
        EXPECT_EQ(c.user ? CRegKey::OpenUser(home, L"", key) : CRegKey::Open(HKEY_LOCAL_MACHINE, L"", key),
                  ERROR_FILE_TOO_LARGE);
        EXPECT_EQ(c.user ? CRegKey::CreateUser(home, L"A", key) : CRegKey::Create(HKEY_LOCAL_MACHINE, L"A", key),
                  ERROR_FILE_TOO_LARGE);
        struct stat st;
        ASSERT_EQ(stat(c.store.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, c.size);
        ASSERT_EQ(unlink(c.store.c_str()), 0);
    }
}

// A change whose store would pass the cap fails and keeps the store; so does
// one on a store whose long key paths, repeated in every section, would
// write out into more than that (it still reads).
TEST_F(RegistryTest, ChangesThatWouldPassTheCapFailAndKeepTheStore)
{
    CRegKey key = MakeKey(L"Software\\Q");
    ASSERT_EQ(key.SetDword(L"v", 1), ERROR_SUCCESS);
    const std::string before = QvTest::ReadFileBytes(MachineStore());
    const std::vector<uint8_t> big(kRegMaxStoreBytes / 3 + 1); // three characters a byte: past the cap
    EXPECT_EQ(key.SetBinary(L"big", big), ERROR_FILE_TOO_LARGE);
    EXPECT_EQ(QvTest::ReadFileBytes(MachineStore()), before);

    std::string deep = "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE";
    for (std::size_t i = 0; i < kRegMaxDepth; ++i)
        deep += "\\" + std::string(200, 'k');
    deep += "]\n";
    QvTest::WriteFileBytes(MachineStore(), deep);
    CRegKey top;
    ASSERT_EQ(CRegKey::Open(HKEY_LOCAL_MACHINE, L"", top), ERROR_SUCCESS);
    std::vector<std::wstring> names;
    EXPECT_EQ(top.EnumKeys(names), ERROR_SUCCESS);
    EXPECT_EQ(names.size(), 1u);
    std::wstring text;
    EXPECT_EQ(top.Export(text), ERROR_FILE_TOO_LARGE);
    EXPECT_EQ(top.SetDword(L"v", 1), ERROR_FILE_TOO_LARGE);
    EXPECT_EQ(QvTest::ReadFileBytes(MachineStore()), deep);
}

// A store may delete what it set before ("name"=-) in any number: the rest
// keep their order, and a value set again after its deletion comes last.
// (That such a store loads in time linear in its size is bench_registry's
// to measure.)
TEST_F(RegistryTest, ALongListOfValueDeletionsLoads)
{
    constexpr int kValues = 4000; // with the deletions about 130 KB of lines
    constexpr int kKept = 100;    // every kKept-th value stays
    std::string store = "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n";
    char line[64];
    for (int i = 0; i < kValues; ++i) {
        snprintf(line, sizeof line, "\"v%d\"=dword:%08x\n", i, i);
        store += line;
    }
    for (int i = 0; i < kValues; ++i) {
        if (i % kKept != 0) {
            snprintf(line, sizeof line, "\"v%d\"=-\n", i);
            store += line;
        }
    }
    store += "\"v1\"=dword:ffffffff\n\"V200\"=-\n";
    fs::create_directories(Root() + "/etc/quorvane/registry");
    QvTest::WriteFileBytes(MachineStore(), store);

    CRegKey key;
    ASSERT_EQ(CRegKey::Open(HKEY_LOCAL_MACHINE, L"K", key), ERROR_SUCCESS);
    std::vector<CRegValue> values;
    ASSERT_EQ(key.EnumValues(values), ERROR_SUCCESS);
    std::vector<std::wstring> expected;
    for (int i = 0; i < kValues; i += kKept)
        if (i != 200)
            expected.push_back(L"v" + std::to_wstring(i));
    expected.push_back(L"v1");
    std::vector<std::wstring> got;
    for (const CRegValue& v : values)
        got.push_back(v.name);
    EXPECT_EQ(got, expected);
    uint32_t dw = 0;
    EXPECT_EQ(key.QueryDword(L"v3900", dw), ERROR_SUCCESS);
    EXPECT_EQ(dw, 3900u);
    EXPECT_EQ(key.QueryDword(L"v1", dw), ERROR_SUCCESS);
    EXPECT_EQ(dw, 0xffffffffu);
}

// Every change rewrites the whole store, so a few values per thread keep
// the test short; what it needs is writers that overlap: all threads of both
// processes start together, each read-modify-write racing the others for the
// lock. A reader beside them sees one whole store each time, never fewer
// values than before (a store written in place would show a torn one).
TEST_F(RegistryTest, ConcurrentWritersInTwoProcessesLoseNothing)
{
    // Every write syncs file and folder; on a memory file system the test
    // measures the locking, not the disk.
    std::unique_ptr<QvTest::CTempDir> shm;
    if (access("/dev/shm", W_OK) == 0) {
        const std::string oldTmp = getenv("TMPDIR") ? getenv("TMPDIR") : "";
        setenv("TMPDIR", "/dev/shm", 1);
        shm = std::make_unique<QvTest::CTempDir>();
        oldTmp.empty() ? unsetenv("TMPDIR") : setenv("TMPDIR", oldTmp.c_str(), 1);
        setenv("QUORVANE_ROOT", shm->Path().c_str(), 1);
    }
    CRegKey key = MakeKey(L"Concurrent");
    CRegistryChild child(0, "write", "child");
    ASSERT_TRUE(child.Ready()) << child.Output();
    EXPECT_EQ(WriteConcurrently("parent", [&] { child.Release(); }), 0);
    EXPECT_EQ(child.Finish(), 0) << child.Output();

    std::vector<CRegValue> values;
    ASSERT_EQ(key.EnumValues(values), ERROR_SUCCESS);
    EXPECT_EQ(values.size(), 2u * kWriterThreads * kWriterValues);
    for (const char* who : {"parent", "child"}) {
        for (int t = 0; t < kWriterThreads; ++t) {
            for (int i = 0; i < kWriterValues; ++i) {
                uint32_t dw = ~0u;
                EXPECT_EQ(key.QueryDword(WriterValueName(who, t, i), dw), ERROR_SUCCESS) << who << " " << t << " " << i;
                EXPECT_EQ(dw, static_cast<uint32_t>(i));
            }
        }
    }
}

// The job of a CRegistryChild in a child process; it ends the process with the
// job's result (0 done, 100 not become its user, 101 an unknown job).
TEST(RegistryChild, Job)
{
    const char* job = getenv(kRegistryChildVar);
    if (!job)
        GTEST_SKIP() << "runs only as the child of a RegistryTest";
    const uid_t uid = static_cast<uid_t>(std::strtoul(getenv(kChildUidVar), nullptr, 10));
    const std::string arg = getenv(kChildArgVar);
    const std::string what = job;
    // The parent's pipes: 3 the release, 4 the ready.
    const auto hold = [] {
        char c = 1;
        if (write(4, &c, 1) == 1)
            (void)!read(3, &c, 1);
    };
    int rc = 101;
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)) {
        rc = 100;
    } else if (what == "open-lock") { // fails to open the lock
        const int fd = open(arg.c_str(), O_RDONLY | O_NONBLOCK);
        rc = fd < 0 && errno == EACCES ? 0 : 1;
    } else if (what == "share-lock" || what == "hold-lock") { // holds the lock until released
        const bool shared = what == "share-lock";
        const int fd = open(arg.c_str(), shared ? O_RDONLY | O_NONBLOCK : O_RDWR);
        rc = fd >= 0 && flock(fd, shared ? LOCK_SH : LOCK_EX) == 0 ? 0 : 1;
        if (rc == 0)
            hold();
    } else if (what == "set-own") { // changes the store of the user whose home is arg
        setenv("HOME", arg.c_str(), 1);
        CRegKey mine;
        rc = CRegKey::Create(HKEY_CURRENT_USER, L"Software\\Q", mine) == ERROR_SUCCESS &&
                     mine.SetDword(L"tray", 1) == ERROR_SUCCESS
                 ? 0
                 : 1;
    } else if (what == "write") { // the other process of ConcurrentWriters...
        rc = WriteConcurrently(arg, hold) == 0 ? 0 : 1;
    }
    std::fflush(nullptr);
    _exit(rc);
}

TEST(RegistryTreeTest, ExportOfAParsedTreeParsesToTheSameTree)
{
    const std::string text =
        "Windows Registry Editor Version 5.00\r\n"
        "[HKEY_LOCAL_MACHINE\\b]\r\n\"Z\"=hex(2):41,00\r\n\"y\"=\"\"\r\n"
        "[HKEY_LOCAL_MACHINE\\A\\c]\r\n@=dword:ffffffff\r\n"
        "[HKEY_LOCAL_MACHINE\\a]\r\n\"v\"=hex(0):\r\n\"w\"=hex:01,\r\n";
    CRegTree first(HKEY_LOCAL_MACHINE);
    ASSERT_EQ(first.Parse(text), ERROR_SUCCESS);
    CRegTree second(HKEY_LOCAL_MACHINE);
    ASSERT_EQ(second.Parse(first.Serialize()), ERROR_SUCCESS);
    EXPECT_TRUE(SameRegNode(first.Top(), second.Top()));
    EXPECT_EQ(first.Serialize(), second.Serialize());
}

// Keys cost far more memory than the text that names them: a store dense
// with short key names stops loading at kRegMaxItems, within the size cap.
TEST(RegistryTreeTest, AStoreDenseWithKeysIsTooLargeToLoad)
{
    std::string chain;
    for (int i = 0; i < 500; ++i)
        chain += "\\a";
    std::string store = "Windows Registry Editor Version 5.00\n";
    for (std::size_t n = 0; n * 500 <= kRegMaxItems; ++n)
        store += "[HKEY_LOCAL_MACHINE\\" + std::to_string(n) + chain + "]\n";
    ASSERT_LE(store.size(), kRegMaxStoreBytes);
    CRegTree tree(HKEY_LOCAL_MACHINE);
    EXPECT_EQ(tree.Parse(store), ERROR_FILE_TOO_LARGE);
}
