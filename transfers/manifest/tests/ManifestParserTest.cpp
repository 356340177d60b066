// Both manifest formats read into transfer file records, the format 2
// writer, and the path rules that keep a server's manifest inside the
// agent's folders.
#include "transfers/TagManifestParser.h"

#include "platform/text/Utf.h"
#include "transfers/tests/HaulTestSupport.h"
#include "utilities/CryptMarkup.h"
#include "utilities/PasswordDecoder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using Platform::Utf8ToWide;

// One record as "src|dst|target|relTarget|script|crc".
std::wstring Show(const CTransferFileInfo& r)
{
    return r.m_strSrc + L"|" + r.m_strDst + L"|" + r.m_strTarget + L"|" + r.m_strRelTarget + L"|" +
           (r.m_bScript ? L"S" : L"-") + L"|" + r.m_strCrc;
}
std::vector<std::wstring> Show(const TransferFileMap& map)
{
    std::vector<std::wstring> out;
    for (const auto& e : map)
        out.push_back(Show(*e.second));
    return out;
}

class ManifestParserTest : public HaulTest::CLoggedTest {
protected:
    size_t ErrorLines() const { return Count(Logged(), "ERROR "); }
};

// ---- format 1 -----------------------------------------------------------------

struct Format1Case {
    const char* what;
    const wchar_t* xml;
    bool upgrades;
    bool withTargets;
    std::vector<std::wstring> records; // in key order
    size_t errors;
};

TEST_F(ManifestParserTest, Format1EdgeCases)
{
    const TargetDirMap targets = {{L"binaries", L"/opt/app"}, {L"scripts", L"/opt/scripts"}};
    const Format1Case cases[] = {
        {"base URL without slash, base folder with backslashes, group target",
         L"<m><binaries target='prog/'><binary name='a.exe' path='bin' crc='c1'/></binaries></m>", false, false,
         {L"http://srv/u/bin/a.exe|/s/prog/a.exe|||-|c1"}, 0},
        {"backslash path and target become slashes; element target beats the group's",
         L"<m><binaries target='g'><binary name='a' path='x\\y\\' target='t\\u' crc='c'/></binaries></m>", false,
         false, {L"http://srv/u/x/y/a|/s/t/u/a|||-|c"}, 0},
        {"element without crc is skipped with an ERROR, its siblings are read",
         L"<m><binaries><binary name='a'/><binary name='b' crc='c'/></binaries></m>", false, false,
         {L"http://srv/u/b|/s/b|||-|c"}, 1},
        {"a script is a script, a binary is not; target map builds target and relative target",
         L"<m><binaries target='bin'><binary name='a.exe' crc='1'/></binaries>"
         L"<scripts><script name='s.lua' target='lua' crc='2'/></scripts></m>",
         false, true,
         {L"http://srv/u/a.exe|/s/bin/a.exe|/opt/app/bin/a.exe|bin/a.exe|-|1",
          L"http://srv/u/s.lua|/s/lua/s.lua|/opt/scripts/lua/s.lua|lua/s.lua|S|2"},
         0},
        {"same target twice: the first stays, without a message",
         L"<m><binaries><binary name='a' path='p1' crc='1'/><binary name='a' path='p2' crc='2'/></binaries></m>",
         false, true, {L"http://srv/u/p1/a|/s/a|/opt/app/a|a|-|1"}, 0},
        {"upgrades mode reads only upgrades",
         L"<m><upgrades target='up'><upgrade name='u' crc='1'/></upgrades>"
         L"<binaries><binary name='b' crc='2'/></binaries></m>",
         true, false, {L"http://srv/u/u|/s/up/u|||-|1"}, 0},
        {"no groups at all: empty and fine", L"<m><other/></m>", false, false, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t errorsBefore = ErrorLines();
        CTagManifestParser parser;
        TransferFileMap map;
        EXPECT_TRUE(parser.LoadFileMapFromText(map, c.xml, L"http://srv/u", L"\\s", c.withTargets ? &targets : nullptr,
                                               c.upgrades));
        EXPECT_EQ(Show(map), c.records);
        EXPECT_EQ(ErrorLines() - errorsBefore, c.errors) << Logged();
    }
    EXPECT_NE(Logged().find("ERROR [CTagManifestParser::ParseFileNode] some information is missing: a "),
              std::string::npos);
}

TEST_F(ManifestParserTest, Format1ActionsListAndVersionFromAFile)
{
    // Encrypted on disk, as the agent keeps its manifests.
    const std::string path = Root() + "/m1.xml";
    ASSERT_TRUE(CCryptMarkup::WriteUtf8File(
        Utf8ToWide(path),
        "<m><upgrades version='7.1'><upgrade name='b' crc='1' action='run %0%' actionType='shell'/>"
        "<upgrade name='a' crc='2' actionType='RUN'/><upgrade name='c' crc='3'/></upgrades></m>",
        nullptr));
    CTagManifestParser parser;
    TransferFileList list;
    ASSERT_TRUE(parser.LoadFileList(list, Utf8ToWide(path), L"u/", L"/s/", nullptr, true));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->m_strDst, L"/s/b") << "document order, not key order";
    EXPECT_EQ(list[0]->m_strAction, L"run %0%");
    EXPECT_EQ(list[0]->m_nActionType, 2);
    EXPECT_EQ(list[1]->m_nActionType, 99);
    EXPECT_EQ(list[2]->m_nActionType, 0);

    std::wstring version = L"old";
    EXPECT_TRUE(parser.ReadManifestVersion(Utf8ToWide(path), version));
    EXPECT_EQ(version, L"7.1");
    EXPECT_FALSE(parser.ReadManifestVersion(Utf8ToWide(Root() + "/none.xml"), version));
    EXPECT_EQ(version, L"7.1");

    // A file that is not XML fails and leaves the list alone.
    QvTest::WriteFileBytes(Root() + "/bad.xml", "<m><upgrades>");
    EXPECT_FALSE(parser.LoadFileList(list, Utf8ToWide(Root() + "/bad.xml"), L"u", L"/s", nullptr, true));
    EXPECT_EQ(list.size(), 3u);
    EXPECT_NE(Logged().find("ERROR [CTagManifestParser::LoadFileList] couldn't load the manifest file:" + Root() +
                            "/bad.xml"),
              std::string::npos);

    // The same parser then reads the file as a map: the records go there
    // alone, the list of the earlier load is left as it was.
    TransferFileMap map;
    ASSERT_TRUE(parser.LoadFileMap(map, Utf8ToWide(path), L"u/", L"/s/", nullptr, true));
    EXPECT_EQ(map.size(), 3u);
    EXPECT_EQ(list.size(), 3u);
    EXPECT_FALSE(parser.LoadFileMap(map, Utf8ToWide(Root() + "/bad.xml"), L"u", L"/s", nullptr, true));
    EXPECT_EQ(map.size(), 3u);
    EXPECT_NE(
        Logged().find("ERROR [CTagManifestParser::LoadFileMap] couldn't load the manifest file:" + Root() + "/bad.xml"),
        std::string::npos);
}

// ---- format 2 -----------------------------------------------------------------

TEST_F(ManifestParserTest, Format2EdgeCases)
{
    const TargetDirMap targets = {{L"bin", L"/opt/bin"}, {L"script", L"/opt/scripts"}, {L"files", L"/opt/files"}};
    struct Case {
        const char* what;
        const wchar_t* file; // attributes of one File element
        bool withTargets;
        std::wstring dst, target, relTarget, type, version;
        bool script;
    };
    const Case cases[] = {
        {"script with an action id and no target: the id is the target", L"Name='x.lua' Type='Script' ActionID='42'",
         true, L"/st/42/x.lua", L"/opt/scripts/42/x.lua", L"42/x.lua", L"script", L"", true},
        {"BIN: no target from the action id, not a script", L"Name='x.lua' Type='BIN' ActionID='42'", true,
         L"/st/x.lua", L"/opt/bin/x.lua", L"x.lua", L"bin", L"", false},
        {"data with an unknown type key falls back to the group, lowered", L"Name='d' Type='data' Target='t'", true,
         L"/st/t/d", L"/opt/files/t/d", L"t/d", L"data", L"", false},
        {"no target map: no target", L"Name='d' Type='bin' Target='t\\u'", false, L"/st/t/u/d", L"", L"", L"bin",
         L"", false},
        {"version from the URL's last folder", L"Name='x.dll' Type='bin' Url='http://h/a/1.0/x.dll'", false,
         L"/st/x.dll", L"", L"", L"bin", L"1.0", false},
        {"a URL with a single slash gives the text before it", L"Name='x' Type='bin' Url='host/x'", false, L"/st/x",
         L"", L"", L"bin", L"host", false},
        {"a URL without a slash gives no version", L"Name='x' Type='bin' Url='x'", false, L"/st/x", L"", L"", L"bin",
         L"", false},
        {"a given version wins", L"Name='x' Type='bin' Url='h/a/1.0/x' Version='9'", false, L"/st/x", L"", L"", L"bin",
         L"9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CTagManifestParser2 parser;
        TransferFileMap map;
        const std::wstring xml = std::wstring(L"<Manifest><Files><File ") + c.file + L"/></Files></Manifest>";
        ASSERT_TRUE(parser.LoadFileMapFromText(map, xml, L"", L"/st", c.withTargets ? &targets : nullptr, false));
        ASSERT_EQ(map.size(), 1u);
        const CTransferFileInfo& r = *map.begin()->second;
        EXPECT_EQ(r.m_strDst, c.dst);
        EXPECT_EQ(r.m_strTarget, c.target);
        EXPECT_EQ(r.m_strRelTarget, c.relTarget);
        EXPECT_EQ(r.m_strType, c.type);
        EXPECT_EQ(r.m_strVersion, c.version);
        EXPECT_EQ(r.m_bScript, c.script);
        EXPECT_EQ(map.begin()->first, r.GetKey());
    }
}

// The DEBUG line of each file node names its source without the user part
// or the signature of the URL.
TEST_F(ManifestParserTest, FileNodeLineRedactsTheSourceUrl)
{
    CTagManifestParser2 parser;
    TransferFileMap map;
    const std::wstring xml = L"<Manifest><Files><File Name='x.bin' Type='bin' "
                             L"Url='https://bob:hunter2@cdn.example/1.0/x.bin?X-Amz-Signature=c0ffee&amp;sig=5ig'/>"
                             L"</Files></Manifest>";
    ASSERT_TRUE(parser.LoadFileMapFromText(map, xml, L"", L"/st", nullptr, false));
    ASSERT_EQ(map.size(), 1u);
    EXPECT_NE(map.begin()->second->m_strSrc.find(L"hunter2"), std::wstring::npos) << "redacted in the log only";
    const std::string log = Captured();
    EXPECT_NE(log.find("MF node: https://***@cdn.example/1.0/x.bin?X-Amz-Signature=********&sig=********"),
              std::string::npos)
        << log;
    for (const char* secret : {"bob", "hunter2", "c0ffee", "5ig"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
}

TEST_F(ManifestParserTest, Format2DocumentRules)
{
    const TargetDirMap targets = {{L"bin", L"/opt/bin"}};
    CTagManifestParser2 parser;
    TransferFileMap map;

    // Same target twice: the first stays, with the two ERROR lines.
    ASSERT_TRUE(parser.LoadFileMapFromText(
        map,
        L"<Manifest Version='3' Delta='True'><Files><File Name='a' Type='bin' Crc='1'/>"
        L"<File Name='a' Type='bin' Crc='2'/><File Type='bin' Crc='3'/></Files></Manifest>",
        L"", L"/st", &targets, false));
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at(L"/opt/bin/a")->m_strCrc, L"1");
    const std::string log = Logged();
    EXPECT_NE(log.find("ERROR [CTagManifestParser2::ParseFileNode] file already exists for the same key:/opt/bin/a"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ERROR \tthis entry in manifest file is ingored"), std::string::npos);
    EXPECT_NE(log.find("ERROR [CTagManifestParser2::ParseFileNode] name is missing: "), std::string::npos);
    EXPECT_EQ(parser.GetVersion(), L"3");
    EXPECT_FALSE(parser.IsDelta()) << "only \"true\" sets the delta flag";

    TransferFileMap second;
    ASSERT_TRUE(parser.LoadFileMapFromText(second, L"<Manifest Delta='true'><Files/></Manifest>", L"", L"/st",
                                           nullptr, false));
    EXPECT_TRUE(second.empty()) << "Files without File is an empty map";
    EXPECT_TRUE(parser.IsDelta());
    ASSERT_TRUE(parser.LoadFileMapFromText(second, L"<Manifest/>", L"", L"/st", nullptr, false));
    EXPECT_TRUE(parser.IsDelta()) << "the delta flag never goes back";

    const size_t before = Logged().size();
    EXPECT_FALSE(parser.LoadFileMapFromText(second, L"", L"", L"/st", nullptr, false));
    EXPECT_EQ(Logged().size(), before) << "an empty text fails without a message";
    EXPECT_FALSE(parser.LoadFileMapFromText(second, L"<Manifest><Files>", L"", L"/st", nullptr, false));
    EXPECT_NE(Logged().find("[CTagManifestParser::LoadFileMapFromText] couldn't load the manifest file with "
                            "contents:<Manifest><Files>"),
              std::string::npos)
        << Logged();
    // The dump masks secrets, terminated or not.
    EXPECT_FALSE(parser.LoadFileMapFromText(
        second, L"<Manifest><Files><File Name = 'a' Password= \"SECRET1\" x='1'/><File Password='SECRET2", L"",
        L"/st", nullptr, false));
    const std::string dump = Logged();
    EXPECT_NE(dump.find("<File Name = 'a' Password= \"********\" x='1'/><File Password='********"), std::string::npos)
        << dump;
    EXPECT_EQ(dump.find("SECRET"), std::string::npos);
}

TEST_F(ManifestParserTest, WriteManifestRoundTripKeepsRecordsTargetRuleAndEncodedPassword)
{
    const TargetDirMap targets = {{L"bin", L"/opt/bin"}, {L"script", L"/opt/scripts"}, {L"lib", L"/opt/lib"}};
    const std::wstring encoded = L"40041004200430044";
    std::wstring plain;
    decryptPwdOuter(encoded, plain);
    ASSERT_FALSE(plain.empty());
    ASSERT_NE(plain, encoded);

    const std::wstring source =
        L"<Manifest Version='5'><Files>"
        L"<File Name='x.lua' Crc='aa' Url='http://h/s/1/x.lua' Type='Script' ActionID='42' Version='1'/>"
        L"<File Name='y.lua' Crc='bb' Url='http://h/s/1/y.lua' Type='lib' Target='lib' ActionID='42' Version='1'/>"
        L"<File Name='t.exe' Crc='cc' Url='http://h/b/2/t.exe' Type='bin' Target='tools' UserName='u' Password='" +
        encoded + L"' Version='2'/></Files></Manifest>";
    CTagManifestParser2 parser;
    TransferFileMap first;
    ASSERT_TRUE(parser.LoadFileMapFromText(first, source, L"", L"/st", &targets, false));
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first.at(L"/opt/bin/tools/t.exe")->m_strPassword, plain);

    std::wstring written;
    ASSERT_TRUE(parser.WriteManifest(first, L"5", written));
    EXPECT_EQ(written.find(plain), std::wstring::npos) << "the decoded password is never written";
    EXPECT_NE(written.find(L"Password=\"" + encoded + L"\""), std::wstring::npos) << Platform::WideToUtf8(written);
    EXPECT_NE(written.find(L"<File Name=\"x.lua\" Crc=\"aa\" Url=\"http://h/s/1/x.lua\" Type=\"script\" Target=\"\""),
              std::wstring::npos)
        << "relative target 42/x.lua with action id 42 writes no Target: " << Platform::WideToUtf8(written);
    EXPECT_NE(written.find(L"Name=\"y.lua\" Crc=\"bb\" Url=\"http://h/s/1/y.lua\" Type=\"lib\" Target=\"lib\""),
              std::wstring::npos);

    CTagManifestParser2 again;
    TransferFileMap second;
    ASSERT_TRUE(again.LoadFileMapFromText(second, written, L"", L"/st", &targets, false));
    EXPECT_EQ(Show(second), Show(first));
    for (const auto& e : first) {
        const CTransferFileInfo& a = *e.second;
        const CTransferFileInfo& b = *second.at(e.first);
        EXPECT_EQ(b.m_strType, a.m_strType);
        EXPECT_EQ(b.m_strVersion, a.m_strVersion);
        EXPECT_EQ(b.m_strActionID, a.m_strActionID);
        EXPECT_EQ(b.m_strUserName, a.m_strUserName);
        EXPECT_EQ(b.m_strPassword, a.m_strPassword);
        EXPECT_EQ(b.m_strEncodedPassword, a.m_strEncodedPassword);
    }
    EXPECT_EQ(again.GetVersion(), L"5");

    CTagManifestParser format1;
    EXPECT_FALSE(format1.WriteManifest(first, L"5", written)) << "format 1 writes nothing";
}

// ---- paths that would leave their folders ---------------------------------------------

TEST_F(ManifestParserTest, UnsafeNamesAndTargetsAreDroppedAndFailTheLoad)
{
    const TargetDirMap targets = {{L"bin", L"/opt/bin"}, {L"script", L"/opt/scripts"}, {L"binaries", L"/opt/bin"}};
    struct Case {
        const char* what;
        std::wstring name, target, actionId;
    };
    const Case cases[] = {
        {"backslash climb", L"x", L"..\\x", L""},
        {"climb through a folder", L"x", L"a/../../x", L""},
        {"absolute target", L"x", L"/etc/x", L""},
        {"drive target", L"x", L"C:\\x", L""},
        {"backslash in the name", L"a\\b", L"", L""},
        {"slash in the name", L"a/b", L"", L""},
        {"dot-dot as the name", L"..", L"", L""},
        {"action id standing in for the target", L"x", L"", L"../../etc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t errorsBefore = ErrorLines();
        // Format 2, beside a good entry.
        {
            CTagManifestParser2 parser;
            TransferFileMap map;
            const std::wstring xml = L"<Manifest><Files><File Name='ok' Type='bin' Crc='1'/><File Name='" + c.name +
                                     L"' Type='" + (c.actionId.empty() ? L"bin" : L"script") + L"' Target='" +
                                     c.target + L"' ActionID='" + c.actionId + L"' Crc='2'/></Files></Manifest>";
            EXPECT_FALSE(parser.LoadFileMapFromText(map, xml, L"", L"/st", &targets, false));
            EXPECT_EQ(Show(map), std::vector<std::wstring>{L"|/st/ok|/opt/bin/ok|ok|-|1"});
        }
        // Format 1, in list mode.
        if (c.actionId.empty()) {
            CTagManifestParser parser;
            const std::string path = Root() + "/m1.xml";
            QvTest::WriteFileBytes(path, Platform::WideToUtf8(L"<m><binaries><binary name='ok' crc='1'/><binary name='" +
                                                              c.name + L"' target='" + c.target +
                                                              L"' crc='2'/></binaries></m>"));
            TransferFileList list;
            EXPECT_FALSE(parser.LoadFileList(list, Utf8ToWide(path), L"u", L"/st", &targets, false));
            ASSERT_EQ(list.size(), 1u);
            EXPECT_EQ(list[0]->m_strDst, L"/st/ok");
        }
        EXPECT_EQ(ErrorLines() - errorsBefore, c.actionId.empty() ? 2u : 1u);
    }
    EXPECT_NE(Logged().find("ERROR [CTagManifestParser::ParseFileNode] file name or target leads outside its folder, "
                            "entry dropped: name 'x' target '/etc/x'"),
              std::string::npos);

    // NUL cannot come through the XML reader; the rules refuse it anyway.
    EXPECT_FALSE(CTagManifestParser::IsPlainFileName(std::wstring(L"a\0b", 3)));
    EXPECT_FALSE(CTagManifestParser::IsRelativeFolder(std::wstring(L"a\0b", 3)));
    EXPECT_TRUE(CTagManifestParser::IsPlainFileName(L"..x"));
    EXPECT_TRUE(CTagManifestParser::IsRelativeFolder(L"a/..b/c"));
    CTagManifestParser2 parser;
    TransferFileMap map;
    EXPECT_FALSE(parser.LoadFileMapFromText(map, L"<Manifest><Files><File Name='a&#0;b'/></Files></Manifest>", L"",
                                            L"/st", nullptr, false));
    EXPECT_TRUE(map.empty());
}

} // namespace
