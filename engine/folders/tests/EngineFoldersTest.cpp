/*
 * Checks the helpers through their public functions: escaping by a table of texts, the folders
 * through a source taken before they are set, the engine's folder by loading a copied library, and
 * the registry readers against keys made in the test. The folder setting belongs to the process,
 * so its test clears it at the end. The registry tests share a fixture that creates the product
 * key on demand.
 */
#include "engine/folders/EngineFolders.h"
#include "platform/registry/Registry.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

const wchar_t* const kProductKey = L"Software\\Quorvane\\Corrivon";

// The first row would fail if "&" were replaced after "<", since "&lt;" would become "&amp;lt;".
// The second shows that text which already looks like a reference is escaped again.
TEST(XmlEscape, EscapesEachSpecialCharacterOnce)
{
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"a&b<\"c\">", L"a&amp;b&lt;&quot;c&quot;&gt;"},
        {L"&amp;", L"&amp;amp;"},
        {L"it's", L"it&apos;s"},
        {L"plain", L"plain"},
        {L"", L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(XmlEscape(c.first), c.second) << c.first;
}

// An object handed the source before the host changes the folders reads the
// new ones; one handed none reads no folders.
TEST(EngineFolders, SourceReadsTheFoldersWhenAsked)
{
    // The source wraps the function itself, not its result, which is why one object sees both of
    // the later settings.
    const AgentFoldersSource source = EngineAgentFolders;
    SetEngineAgentFolders(Platform::CAgentFolders::FromBase("/var/lib/Quorvane/Agent/"));
    EXPECT_EQ(ReadAgentFolders(source).Data(), "/var/lib/Quorvane/Agent/Data/");
    SetEngineAgentFolders(Platform::CAgentFolders::FromBase("/srv/other/"));
    EXPECT_EQ(ReadAgentFolders(source).Base(), "/srv/other/");
    EXPECT_EQ(ReadAgentFolders(AgentFoldersSource()).Base(), "");
    // Puts back the empty folders, or tests run later in this process would see "/srv/other/".
    SetEngineAgentFolders(Platform::CAgentFolders());
}

// Keeps the slash: for "/a/b" it is at 2, so three characters remain, "/a/". With no slash, npos +
// 1 wraps to 0 and the result is empty.
std::wstring FolderOf(const std::string& path)
{
    return Platform::Utf8ToWide(path.substr(0, path.rfind('/') + 1));
}

// The answer follows the file the code sits in: this program for the code
// linked into it, the library's own folder for a library loaded by path.
TEST(EngineFolders, EngineFolderIsTheFolderOfTheFileHoldingTheCode)
{
    // readlink writes no terminator, so the zero fill and the byte held back end the string.
    char self[PATH_MAX] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(GetEngineFolder(), FolderOf(self));

    QvTest::CTempDir dir;
    // The copy sits in a fresh folder that is not the program's, so an answer taken from the
    // running program would fail the comparison below.
    const std::string copy = dir / "librulewright_probe.so";
    QvTest::WriteFileBytes(copy, QvTest::ReadFileBytes(QV_TEST_FOLDER_PROBE));
    void* module = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    auto* probe = reinterpret_cast<void (*)(wchar_t*, std::size_t)>(::dlsym(module, "ProbeEngineFolder"));
    ASSERT_NE(probe, nullptr);
    wchar_t folder[PATH_MAX] = {};
    probe(folder, PATH_MAX);
    EXPECT_EQ(std::wstring(folder), Platform::Utf8ToWide(dir.Path() + "/"));
    // Never unloaded: a library loaded at run time stays for the process.
}

class CorrivonRegistry : public QvTest::CTempRootTest {
protected:
    // Opens the key or creates it. EXPECT_EQ is used because the fatal ASSERT macros need a
    // function that returns void.
    Platform::CRegKey ProductKey(const std::wstring& subKey = std::wstring())
    {
        Platform::CRegKey key;
        std::wstring path = kProductKey;
        if (!subKey.empty())
            path += L"\\" + subKey;
        EXPECT_EQ(Platform::CRegKey::Create(Platform::HKEY_LOCAL_MACHINE, path, key), Platform::ERROR_SUCCESS);
        return key;
    }
};

// Re-keying stays on unless the value is there and 0; the two spellings
// of the name are one value.
TEST_F(CorrivonRegistry, RecryptSwitch)
{
    // A null setUp with keyExists true leaves the key there without the value, which is a
    // different case from no key at all.
    struct Case {
        const char* name;
        std::function<void(Platform::CRegKey&)> setUp;
        bool keyExists;
        bool recrypt;
    };
    const Case cases[] = {
        {"no key", nullptr, false, true},
        {"no value", nullptr, true, true},
        {"dword 0", [](Platform::CRegKey& k) { k.SetDword(L"RecryptDb", 0); }, true, false},
        {"dword 0, other spelling", [](Platform::CRegKey& k) { k.SetDword(L"RECRYPTDB", 0); }, true, false},
        {"dword 5", [](Platform::CRegKey& k) { k.SetDword(L"RecryptDb", 5); }, true, true},
        {"long text", [](Platform::CRegKey& k) { k.SetString(L"RecryptDb", L"no thanks"); }, true, true},
    };
    for (const Case& c : cases) {
        // The fixture is set up once per test, not per row, so each row first removes what the one
        // before it stored. If "Software" cannot be opened, the delete is skipped.
        Platform::CRegKey root;
        if (Platform::CRegKey::Open(Platform::HKEY_LOCAL_MACHINE, L"Software", root) == Platform::ERROR_SUCCESS)
            root.DeleteTree(L"Quorvane");
        if (c.keyExists) {
            Platform::CRegKey key = ProductKey();
            if (c.setUp)
                c.setUp(key);
        }
        // In the long text row ReadCorrivonRegDword would give 0, yet true is expected: the switch
        // has to tell a value it cannot read as a DWORD from a stored 0.
        EXPECT_EQ(IsRecryptDbSet(), c.recrypt) << c.name;
    }
}

TEST_F(CorrivonRegistry, DwordReadersReportWhatTheyFound)
{
    // A missing value reads as 0 just like a stored 0; only CorrivonRegValueExists tells them
    // apart.
    EXPECT_EQ(ReadCorrivonRegDword(L"Routescout", L""), 0u);
    EXPECT_EQ(CorrivonRegValueExists(L"Routescout", L""), Platform::ERROR_FILE_NOT_FOUND);

    Platform::CRegKey key = ProductKey();
    key.SetDword(L"Routescout", 7);
    key.SetString(L"Long", L"more than four bytes");
    // Low byte first: 0x34, 0x12 and two zero bytes above them read as 0x1234.
    const uint8_t two[2] = {0x34, 0x12};
    key.SetBinary(L"Short", two, sizeof two);
    // The top bit is set, so the value must come back unsigned and whole.
    ProductKey(L"Sub").SetDword(L"Deep", 0xA0B0C0D0u);

    EXPECT_EQ(ReadCorrivonRegDword(L"routescout", L""), 7u);
    EXPECT_EQ(CorrivonRegValueExists(L"Routescout", L""), Platform::ERROR_SUCCESS);
    EXPECT_EQ(ReadCorrivonRegDword(L"Long", L""), 0u);
    EXPECT_EQ(CorrivonRegValueExists(L"Long", L""), Platform::ERROR_MORE_DATA);
    EXPECT_EQ(ReadCorrivonRegDword(L"Short", L""), 0x1234u);
    EXPECT_EQ(CorrivonRegValueExists(L"Short", L""), Platform::ERROR_SUCCESS);
    EXPECT_EQ(ReadCorrivonRegDword(L"Deep", L"Sub"), 0xA0B0C0D0u);
    // "Deep" exists only under "Sub"; a lookup in the product key must not search its subkeys.
    EXPECT_EQ(ReadCorrivonRegDword(L"Deep", L""), 0u);
    EXPECT_EQ(ReadCorrivonRegDword(L"Deep", L"Missing"), 0u);
    EXPECT_EQ(CorrivonRegValueExists(L"Deep", L"Missing"), Platform::ERROR_FILE_NOT_FOUND);
}

} // namespace
