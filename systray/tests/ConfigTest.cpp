// The tray configuration file: its reader, its cipher and its sealing.
#include "systray/config/ConfigFileCipher.h"
#include "systray/config/ConfigFileParser.h"
#include "systray/config/ConfigStore.h"
#include "systray/tests/TrayTestSupport.h"
#include "utilities/Rc4.h"

#include "platform/text/Utf.h"

#include "platform/xml/Markup.h"

#include <dirent.h>
#include <functional>
#include <gtest/gtest.h>
#include <pwd.h>
#include <set>
#include <sys/stat.h>

namespace {

using namespace SysTray;

// One document that packs the parser's edge cases together: a repeated SkinFileName, second
// Initialization and SysTrayMenu blocks, a foreign element among the DLLs, a lower-case menuitem,
// and child tags that an item must skip. The sealing tests use it as their plain text too, so a
// change to its first eight bytes also changes the fixed cipher bytes those tests expect.
const char kFullConfig[] = R"(<?xml version="1.0" encoding="utf-8"?>
<SysTrayConfig>
  <SkinFileName>first.skn</SkinFileName>
  <FirstIconFileName>one.ico</FirstIconFileName>
  <SecondIconFileName>two.ico</SecondIconFileName>
  <Language DLL="lang.so" LangFunction="GetLang"/>
  <Language DLL="nofunc.so"/>
  <SkinFileName>second.skn</SkinFileName>
  <Initialization>
    <DLL Name="a.so" InitFunction="InitA" UninitFunction="UninitA"/>
    <Other Name="ignored.so"/>
    <DLL Name="b.so" InitFunction="InitB"/>
  </Initialization>
  <Initialization><DLL Name="late.so" InitFunction="X" UninitFunction="Y"/></Initialization>
  <SysTrayMenu>
    <MenuItem ID="status" TextID="Status" Implementor="dll" Default="true">
      <DLL>plugin.so</DLL><StatusFunction>St</StatusFunction><ActionFunction>Act</ActionFunction>
      <EXE>not-read</EXE><Folder>$HOME</Folder>
    </MenuItem>
    <SEPARATOR ID="s1" TextID="x"/>
    <SubMenu ID="more" TextID="More">
      <MenuItem ID="inner" TextID="Inner"/>
    </SubMenu>
    <menuitem ID="open" TextID="Open">
      <EXE>/usr/bin/xdg-open</EXE><Parameters>https://example.invalid</Parameters><exe>lower</exe>
      <DLL>not-read</DLL>
    </menuitem>
    <Unknown ID="u"/>
  </SysTrayMenu>
  <SysTrayMenu><MenuItem ID="late"/></SysTrayMenu>
</SysTrayConfig>
)";

// Files are made below Root(), the temporary root of the base fixture. The code under test looks
// there for its system paths as well: ConfigPassPhrase() takes no argument, yet it finds what
// WritePhrase() puts under Root()/etc.
class TrayConfig : public QvTest::CTempRootTest {
protected:
    // Takes a name relative to Root(), makes its folder if it has one, and returns the full path
    // in the wide form that the parser and ReadConfigText() take. For "cfg/SysTrayConfig.xml" the
    // last slash is at 3, so "cfg" is created; "in.xml" has no slash and skips that step.
    std::wstring Write(const std::string& name, const std::string& bytes)
    {
        const std::size_t slash = name.rfind('/');
        if (slash != std::string::npos) {
            // EXPECT rather than ASSERT, because an ASSERT returns without a value and so does not
            // compile in a function that returns a string.
            EXPECT_EQ(0, ::system(("mkdir -p '" + Root() + "/" + name.substr(0, slash) + "'").c_str()));
        }
        QvTest::WriteFileBytes(Root() + "/" + name, bytes);
        return Platform::Utf8ToWide(Root() + "/" + name);
    }
    // Gives what was logged since the caller took its copy in before. It cuts by length alone, so
    // the log may only grow in between; a log shorter than before would make substr throw.
    std::string NewLog(const std::string& before) const { return TrayTest::LogText().substr(before.size()); }
    std::string PhraseFile() const { return Root() + "/etc/quorvane/traylamp.passphrase"; }
    void WritePhrase(const std::string& phrase, mode_t mode)
    {
        // An ASSERT that fails here leaves this helper, not the test that called it; the test is
        // marked as failed but goes on.
        ASSERT_EQ(0, ::system(("mkdir -p '" + Root() + "/etc/quorvane'").c_str()));
        QvTest::WriteFileBytes(PhraseFile(), phrase);
        // The mode is set with chmod after the write because a mode given at creation is cut down
        // by the umask, and the tests need group and world write bits exactly as asked for.
        ASSERT_EQ(0, ::chmod(PhraseFile().c_str(), mode));
    }
};

TEST_F(TrayConfig, ReadsEveryPartOfTheFile)
{
    const std::wstring path = Write("SysTrayConfig.xml", kFullConfig);
    CConfigFileParser parser;
    // The document has no third icon, so a preset value tells an output that was left alone from
    // one that was set to an empty string.
    std::wstring skin, one, two, three = L"kept";
    CConfigFileParser::StringMap languages;
    ASSERT_TRUE(parser.ParseConfiguration(path, skin, one, two, three, languages));
    EXPECT_EQ(L"second.skn", skin) << "the last one wins";
    EXPECT_EQ(L"one.ico", one);
    EXPECT_EQ(L"two.ico", two);
    EXPECT_EQ(L"kept", three) << "absent outputs keep their values";
    // A Language without LangFunction is still an entry, with an empty function name.
    EXPECT_EQ((CConfigFileParser::StringMap{{L"lang.so", L"GetLang"}, {L"nofunc.so", L""}}), languages);

    CConfigFileParser::StringMap init, uninit;
    ASSERT_TRUE(parser.ParseInitConfiguration(path, init, uninit));
    // Just the first Initialization block counts: late.so from the second is in neither map. The
    // Other element is skipped although it has a Name.
    EXPECT_EQ((CConfigFileParser::StringMap{{L"a.so", L"InitA"}, {L"b.so", L"InitB"}}), init);
    // Both maps get a key for each DLL, so b.so, which has no UninitFunction, is present with an
    // empty name instead of being absent.
    EXPECT_EQ((CConfigFileParser::StringMap{{L"a.so", L"UninitA"}, {L"b.so", L""}}), uninit);

    CConfigFileParser::MenuMap menu;
    ASSERT_TRUE(parser.ParseMenuConfiguration(path, menu));
    // Four entries come from the first SysTrayMenu: status, the separator, the submenu and open,
    // keyed 100 to 103 in document order. Unknown uses up no number, inner stays inside its
    // submenu, and the second SysTrayMenu is not read.
    ASSERT_EQ(4u, menu.size());
    const CSysTrayMenuItem& status = menu.at(100);
    EXPECT_EQ(L"status", status.GetID());
    EXPECT_EQ(L"Status", status.GetTextID());
    EXPECT_TRUE(status.IsDefault());
    EXPECT_EQ(L"plugin.so", status.GetDll());
    EXPECT_EQ(L"St", status.GetStatusFunction());
    EXPECT_EQ(L"Act", status.GetActionFunction());
    // With Implementor="dll" the DLL and its two functions are read and the EXE child is passed
    // over, while Folder is read all the same.
    EXPECT_EQ(L"", status.GetExe());
    EXPECT_EQ(L"$HOME", status.GetFolder());
    // A separator does not keep what the document gives it: the ID "s1" becomes the fixed
    // "Separator" and the TextID is dropped.
    EXPECT_EQ(L"Separator", menu.at(101).GetID());
    EXPECT_EQ(L"", menu.at(101).GetTextID());
    EXPECT_EQ(L"more", menu.at(102).GetID());
    EXPECT_EQ(CSysTrayMenuItem::kSubMenu, menu.at(102).GetKind());
    // This entry is written as a lower-case menuitem and still counts, so element names of entries
    // match in either case, unlike the names of their children. It has no Implementor, and then
    // EXE and Parameters are read and DLL is not.
    const CSysTrayMenuItem& open = menu.at(103);
    EXPECT_EQ(L"open", open.GetID()) << "the submenu's children are not entries";
    EXPECT_FALSE(open.IsDefault());
    EXPECT_EQ(L"/usr/bin/xdg-open", open.GetExe()) << "a lower-case exe child is not read";
    EXPECT_EQ(L"https://example.invalid", open.GetParameters());
    EXPECT_EQ(L"", open.GetDll());

    // Reading again numbers the entries from 100 again.
    CConfigFileParser::MenuMap again;
    ASSERT_TRUE(parser.ParseMenuConfiguration(path, again));
    // The same parser object is used again, so this would fail if the counter lived on from call
    // to call: the second run would then start at 104.
    EXPECT_EQ(100, again.begin()->first);
}

TEST_F(TrayConfig, BadFilesGiveTheirErrorLinesAndFalse)
{
    // One file and what each of the three parse calls must return for it; lines holds the starts
    // of log lines, to which the test adds the path.
    struct Case {
        const char* name;
        const char* bytes; // null: no file
        bool config, init, menu;
        std::vector<std::string> lines;
    };
    // The menu reader differs from the other two. When the root element is not SysTrayConfig, they
    // log an error and return false, while it returns true with an empty menu. An empty
    // SysTrayConfig element is valid for all three and logs none of their errors.
    const Case cases[] = {
        {"broken.xml", "<SysTrayConfig><SkinFileName>x</SysTrayConfig>", false, false, false,
         {"ERROR ParseConfiguration() - XML not valid in config file ",
          "ERROR ParseInitConfiguration() - XML not valid in config file ",
          "ERROR ParseMenuConfiguration() - XML not valid in config file "}},
        {"missing.xml", nullptr, false, false, false,
         {"ERROR ParseConfiguration() - XML not valid in config file "}},
        {"other.xml", "<Other><SysTrayMenu><MenuItem ID=\"a\"/></SysTrayMenu></Other>", false, false, true,
         {"ERROR ParseConfiguration() - SysTrayConfig tag not found in config file ",
          "ERROR ParseInitConfiguration() - SysTrayConfig tag not found in config file "}},
        {"empty.xml", "<SysTrayConfig/>", true, true, true, {}},
    };
    for (const Case& c : cases) {
        // For a null bytes the path is built but no file is made, so the parser meets a name that
        // does not exist.
        const std::wstring path = c.bytes ? Write(c.name, c.bytes) : Platform::Utf8ToWide(Root() + "/" + c.name);
        const std::string before = TrayTest::LogText();
        CConfigFileParser parser;
        std::wstring skin, one, two, three;
        CConfigFileParser::StringMap languages, init, uninit;
        CConfigFileParser::MenuMap menu;
        EXPECT_EQ(c.config, parser.ParseConfiguration(path, skin, one, two, three, languages)) << c.name;
        EXPECT_EQ(c.init, parser.ParseInitConfiguration(path, init, uninit)) << c.name;
        EXPECT_EQ(c.menu, parser.ParseMenuConfiguration(path, menu)) << c.name;
        // Failed and empty reads alike must add nothing to the maps, even for other.xml, whose
        // MenuItem sits under the wrong root.
        EXPECT_TRUE(menu.empty() && init.empty() && languages.empty()) << c.name;
        const std::string log = NewLog(before);
        // Each line is searched for with the path and the closing CR LF attached, which pins the
        // whole end of the message and not just its start.
        for (const std::string& line : c.lines)
            EXPECT_NE(std::string::npos, log.find(line + Platform::WideToUtf8(path) + "\r\n")) << c.name << log;
        // Where the menu reader succeeds it must also stay silent; that holds for empty.xml, which
        // expects no lines, and for other.xml, whose expected lines come from the other two
        // readers.
        if (c.lines.empty() || std::string(c.name) == "other.xml") {
            EXPECT_EQ(std::string::npos, log.find("ParseMenuConfiguration() -")) << c.name << log;
        }
    }
}

TEST_F(TrayConfig, Rc4GivesTheKeyStreamOfRfc6229)
{
    // RFC 6229, 128-bit key 0x0102...10: 16 bytes of the stream at each offset.
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // From 240 on, the offsets come in pairs around a multiple of 256, such as 240 and 256 or 4080
    // and 4096. RC4's index wraps there, so a slip in the wrap shows up in the second of a pair.
    const struct {
        std::size_t offset;
        const char* hex;
    } vectors[] = {
        {0, "9ac7cc9a609d1ef7b2932899cde41b97"},    {16, "5248c4959014126a6e8a84f11d1a9e1c"},
        {240, "065902e4b620f6cc36c8589f66432f2b"},  {256, "d39d566bc6bce3010768151549f3873f"},
        {496, "b6d1e6c4a5e4771cad79538df295fb11"},  {512, "c68c1d5c559a974123df1dbc52a43b89"},
        {752, "c5ecf88de897fd57fed301701b82a259"},  {768, "eccbe13de1fcc91c11a0b26c0bc8fa4d"},
        {1008, "e7a72574f8782ae26aabcf9ebcd66065"}, {1024, "bdf0324e6083dcc6d3cedd3ca8c53c16"},
        {1520, "b40110c4190b5622a96116b0017ed297"}, {1536, "ffa0b514647ec04f6306b892ae661181"},
        {2032, "d03d1bc03cd33d70dff9fa5d71963ebd"}, {2048, "8a44126411eaa78bd51e8d87a8879bf5"},
        {3056, "fabeb76028ade2d0e48722e46c4615a3"}, {3072, "c05d88abd50357f935a63c59ee537623"},
        {4080, "ff38265c1642c1abe8d3c2fe5e572bf8"}, {4096, "a36a4c301ae8ac13610ccbc12256cacc"},
    };
    // RC4 XORs its stream into the data, so a buffer of zeros comes out as the stream itself. The
    // size is the last offset plus one vector: 4096 + 16 = 4112.
    std::string whole(4112, '\0');
    UTILS::CRc4 rc4(key);
    // In uneven pieces: the stream goes on across calls.
    ASSERT_TRUE(rc4.Apply(reinterpret_cast<unsigned char*>(whole.data()), 7));
    // The first cut, at 7, falls inside the vector at offset 0, and the second, at 1007, is one
    // byte short of the vector at 1008. A cipher that began anew with each call would fail the
    // comparison.
    ASSERT_TRUE(rc4.Apply(reinterpret_cast<unsigned char*>(whole.data()) + 7, 1000));
    ASSERT_TRUE(rc4.Apply(reinterpret_cast<unsigned char*>(whole.data()) + 1007, whole.size() - 1007));
    auto hex = [](const std::string& bytes) {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        // The bytes are taken as unsigned so that a value above 127 is not sign-extended and the
        // shift gives an index from 0 to 15: 0x9a becomes digits[9] and digits[10], "9a".
        for (unsigned char b : bytes) {
            out += digits[b >> 4];
            out += digits[b & 15];
        }
        return out;
    };
    for (const auto& v : vectors)
        EXPECT_EQ(v.hex, hex(whole.substr(v.offset, 16))) << "offset " << v.offset;
}

TEST_F(TrayConfig, SealedFileIsThePlainFileThroughTheStreamAndReadsBack)
{
    // Sealing refuses callers other than root, so without root the test is skipped, not failed.
    if (::geteuid() != 0)
        GTEST_SKIP() << "sealing is root's";
    const std::wstring path = Write("cfg/SysTrayConfig.xml", kFullConfig);
    const std::string plainPath = Platform::WideToUtf8(path);
    std::string message;
    // Zero means success, as with a process exit status; the message carries the reason for a
    // failure and is printed if this one fails.
    ASSERT_EQ(0, SealConfigFile(plainPath, message)) << message;
    const std::string sealed = QvTest::ReadFileBytes(Root() + "/cfg/SysTrayConfig.ecs");
    EXPECT_EQ(std::string(kFullConfig).size(), sealed.size()) << "no header, nothing added";
    EXPECT_NE(std::string::npos, std::string(kFullConfig).find("<SysTrayConfig>"));
    EXPECT_EQ(std::string::npos, sealed.find("SysTrayConfig")) << "the text is hidden";
    struct stat st = {};
    EXPECT_NE(0, ::lstat(plainPath.c_str(), &st)) << "the plain file is gone";
    ASSERT_EQ(0, ::lstat((Root() + "/cfg/SysTrayConfig.ecs").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777u) << "every tray reads it";
    // The built-in phrase is the same in every build: this seal never
    // changes (the bytes as `openssl enc -rc4` gives them under its key).
    const unsigned char head[8] = {0x8d, 0xc2, 0xb8, 0xab, 0x1d, 0xfc, 0xc1, 0x0b};
    // The cipher text depends on the phrase, the key derived from it and the first eight plain
    // bytes, so this catches a change in any of them. Such a change would leave files that are
    // already sealed unreadable. It relies on there being no pass phrase setting under Root().
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(head), 8), sealed.substr(0, 8));

    // The tray decrypts it in memory and writes nothing there.
    std::wstring text, why;
    // The caller still passes the .xml name. With that file gone, the reader turns to the .ecs
    // file beside it, so callers need not know which of the two is present.
    ASSERT_TRUE(ReadConfigText(path, text, why)) << Platform::WideToUtf8(why);
    EXPECT_EQ(Platform::Utf8ToWide(kFullConfig), text);
    CConfigFileParser parser;
    CConfigFileParser::MenuMap menu;
    EXPECT_TRUE(parser.ParseMenuConfiguration(path, menu));
    EXPECT_EQ(4u, menu.size());
    // Looks for the three names the folder might hold after a read; a .dcs or a restored .xml
    // would mean that decrypted text had reached the disk.
    EXPECT_EQ(std::vector<std::string>({"SysTrayConfig.ecs"}), [&] {
        std::vector<std::string> names;
        for (const char* n : {"SysTrayConfig.ecs", "SysTrayConfig.dcs", "SysTrayConfig.xml"})
            if (::lstat((Root() + "/cfg/" + n).c_str(), &st) == 0)
                names.push_back(n);
        return names;
    }());
}

TEST_F(TrayConfig, PlainFileIsReadWithAWarningAndLeftAlone)
{
    // A UTF-16 file with its byte-order mark reads the same.
    std::string utf16 = "\xFF\xFE" + Platform::WideToUtf16Le(L"<SysTrayConfig><SkinFileName>\u00e9.skn</SkinFileName></SysTrayConfig>");
    const std::wstring path = Write("SysTrayConfig.xml", utf16);
    const std::string before = TrayTest::LogText();
    CConfigFileParser parser;
    std::wstring skin, one, two, three;
    CConfigFileParser::StringMap languages;
    ASSERT_TRUE(parser.ParseConfiguration(path, skin, one, two, three, languages));
    EXPECT_EQ(L"\u00e9.skn", skin);
    EXPECT_NE(std::string::npos, NewLog(before).find("WARN  The configuration file")) << NewLog(before);
    // Reading must not rewrite the file, for example as UTF-8, nor make a sealed copy of it, as
    // the two checks below show.
    EXPECT_EQ(utf16, QvTest::ReadFileBytes(Platform::WideToUtf8(path)));
    struct stat st = {};
    EXPECT_NE(0, ::lstat((Root() + "/SysTrayConfig.ecs").c_str(), &st));
    EXPECT_NE(0, ::lstat((Root() + "/SysTrayConfig.dcs").c_str(), &st));
}

TEST_F(TrayConfig, OnlyFilesOfRootThatNoOneElseWritesAreRead)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "gives files to another user";
    const std::wstring path = Write("cfg/SysTrayConfig.xml", kFullConfig);
    const std::string plainPath = Platform::WideToUtf8(path);
    const std::string sealedPath = Root() + "/cfg/SysTrayConfig.ecs";
    const std::wstring sealedWide = Platform::Utf8ToWide(sealedPath);
    CConfigFileCipher cipher;
    ASSERT_TRUE(cipher.Initialize());
    // The cipher is called directly because SealConfigFile() removes the plain file, and the cases
    // below need both files side by side.
    ASSERT_TRUE(cipher.TransformFile(path, sealedWide));
    std::wstring text, why;

    // A plain or sealed file another user owns or may write: refused, with
    // an ERROR naming it, and never sealed.
    const struct {
        bool sealed;
        uid_t owner;
        mode_t mode;
    } planted[] = {{false, 65534, 0644}, {false, 0, 0666}, {false, 0, 0664}, {true, 65534, 0644}, {true, 0, 0646}};
    // Each round spoils one file, checks the refusal and puts the file back, so the next round
    // starts with both files in order again.
    for (const auto& c : planted) {
        const std::string& file = c.sealed ? sealedPath : plainPath;
        const std::string label = file + " owner " + std::to_string(c.owner) + " mode " + std::to_string(c.mode);
        if (c.sealed) {
            // The plain file is looked at first, so it has to go before the sealed one is reached
            // at all.
            ASSERT_EQ(0, ::unlink(plainPath.c_str()));
        }
        ASSERT_EQ(0, ::chown(file.c_str(), c.owner, c.owner));
        ASSERT_EQ(0, ::chmod(file.c_str(), c.mode));
        const std::string before = TrayTest::LogText();
        // In the plain cases the sealed file still lies beside it, yet the read fails: a file
        // refused for its owner or mode does not give way to the sealed one, unlike the unreadable
        // kinds in the next test.
        EXPECT_FALSE(ReadConfigText(path, text, why)) << label;
        EXPECT_NE(std::string::npos, NewLog(before).find("ERROR ReadConfigText() - config file refused"))
            << label << NewLog(before);
        EXPECT_NE(std::string::npos, NewLog(before).find(file)) << label;
        if (!c.sealed) {
            std::string message;
            EXPECT_NE(0, SealConfigFile(plainPath, message)) << label;
            EXPECT_NE(std::string::npos, message.find("refused to seal")) << message;
            EXPECT_EQ(kFullConfig, QvTest::ReadFileBytes(plainPath)) << label;
        }
        ASSERT_EQ(0, ::chown(file.c_str(), 0, 0));
        ASSERT_EQ(0, ::chmod(file.c_str(), 0644));
        if (c.sealed)
            Write("cfg/SysTrayConfig.xml", kFullConfig);
    }
    // With owner and mode restored the same content is accepted, so the refusals above were due to
    // those two and not to the bytes.
    ASSERT_TRUE(ReadConfigText(path, text, why)) << Platform::WideToUtf8(why);
}

TEST_F(TrayConfig, UnreadablePlainFileGivesWayToTheSealedOneALinkDoesNot)
{
    const std::wstring path = Platform::Utf8ToWide(Root() + "/cfg/SysTrayConfig.xml");
    const std::string plainPath = Platform::WideToUtf8(path);
    const std::wstring in = Write("cfg/in.xml", kFullConfig);
    CConfigFileCipher cipher;
    ASSERT_TRUE(cipher.Initialize());
    ASSERT_TRUE(cipher.TransformFile(in, Platform::Utf8ToWide(Root() + "/cfg/SysTrayConfig.ecs")));
    // Each entry puts something at the plain path that cannot be read as a config file. The FIFO
    // also guards against a hang: a blocking open for reading waits until a writer appears, and
    // here none does.
    const struct {
        const char* what;
        std::function<void()> make;
    } unreadable[] = {
        {"a folder", [&] { ASSERT_EQ(0, ::mkdir(plainPath.c_str(), 0755)); }},
        {"a FIFO", [&] { ASSERT_EQ(0, ::mkfifo(plainPath.c_str(), 0644)); }},
        {"too large",
         [&] {
             QvTest::WriteFileBytes(plainPath, "<x/>");
             // Growing the file by truncate makes it one byte larger than the limit without
             // writing that much data.
             ASSERT_EQ(0, ::truncate(plainPath.c_str(), static_cast<off_t>(CMarkup::kMaxFileSize) + 1));
         }},
    };
    std::wstring text, why;
    for (const auto& c : unreadable) {
        c.make();
        const std::string before = TrayTest::LogText();
        // Emptied each time so that the text of the round before cannot satisfy the comparison.
        text.clear();
        EXPECT_TRUE(ReadConfigText(path, text, why)) << c.what << ": " << Platform::WideToUtf8(why);
        EXPECT_EQ(Platform::Utf8ToWide(kFullConfig), text) << c.what;
        EXPECT_NE(std::string::npos, NewLog(before).find("cannot be read")) << c.what << NewLog(before);
        // remove() deletes an empty folder as well as a file or a FIFO, so one call serves all
        // three cases.
        ASSERT_EQ(0, ::remove(plainPath.c_str()));
    }
    // A link is refused outright, whatever it points at.
    ASSERT_EQ(0, ::symlink(Platform::WideToUtf8(in).c_str(), plainPath.c_str()));
    const std::string before = TrayTest::LogText();
    EXPECT_FALSE(ReadConfigText(path, text, why));
    EXPECT_NE(std::string::npos, NewLog(before).find("ERROR ReadConfigText() - link refused")) << NewLog(before);
}

TEST_F(TrayConfig, FailedReadBackKeepsThePlainFileAndTheOldSealedFile)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "sealing is root's";
    const std::wstring path = Write("cfg/SysTrayConfig.xml", kFullConfig);
    const std::string plainPath = Platform::WideToUtf8(path);
    const std::string sealedPath = Root() + "/cfg/SysTrayConfig.ecs";
    QvTest::WriteFileBytes(sealedPath, "the old sealed file");
    // Lists the folder's names in sorted order, leaving out those that begin with a dot, "." and
    // ".." among them. A folder that cannot be opened gives an empty set.
    auto cfgNames = [&] {
        std::set<std::string> names;
        DIR* dir = ::opendir((Root() + "/cfg").c_str());
        while (const dirent* e = dir ? ::readdir(dir) : nullptr)
            if (e->d_name[0] != '.')
                names.insert(e->d_name);
        if (dir)
            ::closedir(dir);
        return names;
    };
    std::string message;
    // The third argument of SealConfigFile() replaces the step that reads the new sealed file
    // back. This one reports success but hands over other text, so the comparison with the plain
    // file must fail.
    auto corrupt = [](int, std::string& plain) {
        plain = "something else";
        return true;
    };
    EXPECT_NE(0, SealConfigFile(plainPath, message, corrupt));
    EXPECT_NE(std::string::npos, message.find("the plain file is kept")) << message;
    EXPECT_EQ(kFullConfig, QvTest::ReadFileBytes(plainPath));
    EXPECT_EQ("the old sealed file", QvTest::ReadFileBytes(sealedPath));
    // The other way to fail: the read-back itself reports that it could not read. The outcome has
    // to be the same, with both files untouched.
    auto unreadable = [](int, std::string&) { return false; };
    EXPECT_NE(0, SealConfigFile(plainPath, message, unreadable));
    EXPECT_EQ(kFullConfig, QvTest::ReadFileBytes(plainPath));
    EXPECT_EQ("the old sealed file", QvTest::ReadFileBytes(sealedPath));
    EXPECT_EQ((std::set<std::string>{"SysTrayConfig.ecs", "SysTrayConfig.xml"}), cfgNames()) << "no temporary file left";

    // The default read-back sees what was written before it goes in.
    ASSERT_EQ(0, SealConfigFile(plainPath, message)) << message;
    // The placeholder of 19 bytes has now been replaced by a seal as long as the plain file, so an
    // existing sealed file is no obstacle once the read-back agrees.
    EXPECT_EQ(std::string(kFullConfig).size(), QvTest::ReadFileBytes(sealedPath).size());
    EXPECT_EQ((std::set<std::string>{"SysTrayConfig.ecs"}), cfgNames());

    // Nothing to seal: a clear refusal.
    EXPECT_NE(0, SealConfigFile(Root() + "/none.xml", message));
    EXPECT_NE(std::string::npos, message.find("cannot read")) << message;
}

TEST_F(TrayConfig, SealingByTheProgramAsRootAndRefusedToOthers)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "runs the program as root and as nobody";
    const std::wstring path = Write("cfg/SysTrayConfig.xml", kFullConfig);
    const std::string plainPath = Platform::WideToUtf8(path);
    // Lets the other user reach the file. Otherwise the first run below could fail on folder
    // permissions and not on the root check it is meant to show.
    for (const std::string& f : {Root(), Root() + "/cfg"})
        ASSERT_EQ(0, ::chmod(f.c_str(), 0755));
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_TRUE(nobody);
    {
        TrayTest::CChild seal;
        ASSERT_TRUE(seal.Start({QV_TRAYLAMP, "-sealconfig", plainPath}, {}, nobody->pw_uid, nobody->pw_gid));
        EXPECT_NE(std::string::npos, seal.ReadAll().find("needs root"));
        const int status = seal.Wait();
        // Exit status 2 stands for a job that was not begun, here for want of root and further
        // down for want of a file name; a finished seal exits with 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
        EXPECT_EQ(kFullConfig, QvTest::ReadFileBytes(plainPath));
        struct stat st = {};
        // The refusal comes before any output: the plain file is unchanged and no sealed file
        // exists.
        EXPECT_NE(0, ::lstat((Root() + "/cfg/SysTrayConfig.ecs").c_str(), &st));
    }
    {
        TrayTest::CChild seal;
        // The "/" form of the switch, with a path that begins with "/" too.
        ASSERT_TRUE(seal.Start({QV_TRAYLAMP, "/SealConfig", plainPath},
                               {"HOME=" + Home(), "XDG_STATE_HOME=" + Root() + "/callerstate"}));
        const std::string out = seal.ReadAll();
        const int status = seal.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        // Root logs to the agent's log folder, nothing in the caller's.
        struct stat st = {};
        EXPECT_NE(0, ::lstat((Home() + "/.local/state").c_str(), &st));
        EXPECT_NE(0, ::lstat((Root() + "/callerstate").c_str(), &st));
        ASSERT_EQ(0, ::lstat((Root() + "/var/lib/Veltrix/Lucenta/Logs").c_str(), &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0);
        EXPECT_EQ(std::string(kFullConfig).size(), QvTest::ReadFileBytes(Root() + "/cfg/SysTrayConfig.ecs").size());
        EXPECT_NE(0, ::lstat(plainPath.c_str(), &st));
    }
    {
        TrayTest::CChild usage;
        // Without its file the sealing job says how it is called.
        ASSERT_TRUE(usage.Start({QV_TRAYLAMP, "-sealconfig"}));
        EXPECT_NE(std::string::npos, usage.ReadAll().find("usage"));
        const int status = usage.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    }
}

TEST_F(TrayConfig, PassPhraseSettingIsUsedOnlyWhenOnlyRootMayWriteIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the setting counts only as root's file";
    // Taken before any setting exists, so it is the built-in phrase, and the later cases compare
    // against it to show that a setting was ignored.
    const std::string builtIn = ConfigPassPhrase();
    EXPECT_EQ(30u, builtIn.size());
    for (char c : builtIn)
        EXPECT_TRUE(c >= 'a' && c <= 'z');

    WritePhrase("a setting phrase\n", 0644);
    // The newline that an editor leaves at the end of the file is not part of the phrase; kept, it
    // would give another key.
    EXPECT_EQ("a setting phrase", ConfigPassPhrase()) << "readable by every tray";

    const struct {
        mode_t mode;
        const char* why;
    } ignored[] = {{0666, "others may write"}, {0664, "its group may write"}};
    for (const auto& c : ignored) {
        WritePhrase("planted phrase", c.mode);
        const std::string before = TrayTest::LogText();
        // A setting that others can change is passed over with a warning, and the built-in phrase
        // is used in its place; it is not an error that stops the caller.
        EXPECT_EQ(builtIn, ConfigPassPhrase()) << c.why;
        EXPECT_NE(std::string::npos, NewLog(before).find("WARN  The pass phrase setting")) << c.why;
    }
    WritePhrase("a user's phrase", 0644);
    ASSERT_EQ(0, ::chown(PhraseFile().c_str(), 65534, 65534));
    EXPECT_EQ(builtIn, ConfigPassPhrase()) << "not root's";
    ASSERT_EQ(0, ::unlink(PhraseFile().c_str()));
    // The target is written by root like any good setting, so the link itself is what makes it
    // ignored.
    QvTest::WriteFileBytes(Root() + "/phrase", "linked phrase");
    ASSERT_EQ(0, ::symlink((Root() + "/phrase").c_str(), PhraseFile().c_str()));
    EXPECT_EQ(builtIn, ConfigPassPhrase()) << "a link is not followed";

    // A file sealed under the setting's phrase reads back only with it.
    ASSERT_EQ(0, ::unlink(PhraseFile().c_str()));
    WritePhrase("site phrase", 0644);
    const std::wstring path = Write("SysTrayConfig.xml", kFullConfig);
    std::string message;
    ASSERT_EQ(0, SealConfigFile(Platform::WideToUtf8(path), message)) << message;
    std::wstring text, why;
    ASSERT_TRUE(ReadConfigText(path, text, why));
    EXPECT_EQ(Platform::Utf8ToWide(kFullConfig), text);
    ASSERT_EQ(0, ::unlink(PhraseFile().c_str()));
    // The read still returns true under the wrong phrase. The sealed file is exactly as long as
    // the plain one and so holds no check value; a wrong key just yields other text. That is why
    // the test compares the text and does not go by the result.
    ASSERT_TRUE(ReadConfigText(path, text, why));
    EXPECT_NE(Platform::Utf8ToWide(kFullConfig), text);

    // A phrase root could use but trays could not read seals nothing.
    const std::string sealedBefore = QvTest::ReadFileBytes(Root() + "/SysTrayConfig.ecs");
    // The seal above removed the plain file, so it is written again to give the next attempts
    // something to seal.
    Write("SysTrayConfig.xml", kFullConfig);
    // Neither mode lets other users read the file. Root reads it regardless of the mode bits, so
    // the seal itself would work and the trouble would show up later in the trays; the check has
    // to be on the mode.
    for (mode_t mode : {0600, 0640}) {
        WritePhrase("root's own phrase", mode);
        EXPECT_NE(0, SealConfigFile(Platform::WideToUtf8(path), message)) << mode;
        EXPECT_NE(std::string::npos, message.find("is not readable by every user")) << message;
        EXPECT_EQ(kFullConfig, QvTest::ReadFileBytes(Platform::WideToUtf8(path)));
        EXPECT_EQ(sealedBefore, QvTest::ReadFileBytes(Root() + "/SysTrayConfig.ecs"));
    }
}

TEST_F(TrayConfig, CipherWithoutKeyMakesNoOutput)
{
    const std::wstring in = Write("in.xml", "data");
    const std::wstring out = Platform::Utf8ToWide(Root() + "/out.ecs");
    CConfigFileCipher cipher;
    // Without Initialize() there is no key, and the call has to fail before it creates the output,
    // or an empty or unencrypted file would be left under the sealed name.
    EXPECT_FALSE(cipher.TransformFile(in, out));
    struct stat st = {};
    EXPECT_NE(0, ::lstat(Platform::WideToUtf8(out).c_str(), &st));
    ASSERT_TRUE(cipher.Initialize());
    // Now the key is there and the input is missing; again no output may be made.
    EXPECT_FALSE(cipher.TransformFile(Platform::Utf8ToWide(Root() + "/none"), out));
    EXPECT_NE(0, ::lstat(Platform::WideToUtf8(out).c_str(), &st));
    ASSERT_TRUE(cipher.TransformFile(in, out));
    EXPECT_EQ(4u, QvTest::ReadFileBytes(Platform::WideToUtf8(out)).size());
    cipher.Release();
    // Release() drops the key, and the cipher is back in its first state. The output of the call
    // before still exists, so here just the result is checked.
    EXPECT_FALSE(cipher.TransformFile(in, out));

    // The new extension replaces what follows the last dot of the file name, so "b.c.xml" keeps
    // its "b.c". A dot in a folder name does not count: "/a.d/cfg" has no extension and gets
    // ".ecs" added at the end.
    EXPECT_EQ(L"/a/b/SysTrayConfig.ecs", EncryptedConfigPath(L"/a/b/SysTrayConfig.xml"));
    EXPECT_EQ(L"/a.d/cfg.ecs", EncryptedConfigPath(L"/a.d/cfg"));
    EXPECT_EQ(L"/a/b.c.ecs", EncryptedConfigPath(L"/a/b.c.xml"));
}

} // namespace
