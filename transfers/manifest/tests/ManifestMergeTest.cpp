// Loading manifests and the merge of a staged manifest with the current
// one, over real (encrypted) manifest files, staged and production files
// in a temporary root.
#include "transfers/client/TransferClient.h"

#include "transfers/HAULProperties.h"
#include "transfers/HAULUtils.h"
#include "transfers/UpdateFile.h"
#include "transfers/tests/ClientTestSupport.h"

#include "platform/text/Utf.h"
#include "utilities/CryptMarkup.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <sys/stat.h>
#include <string>
#include <vector>

namespace {

using HaulTest::W;
using Platform::Utf8ToWide;
using Platform::WideToUtf8;

std::string Sha(const std::string& bytes) { return WideToUtf8(CHAULUtils::calculateCRC(bytes.data(), bytes.size())); }

std::string FileXml(const std::string& name, const std::string& crc, const std::string& extra = "")
{
    return "<File Name='" + name + "' Type='bin' Url='http://h/" + name + "' Crc='" + crc + "' " + extra + "/>";
}

std::string ManifestXml(const std::vector<std::string>& files, const std::string& rootAttributes = "")
{
    std::string xml = "<Manifest " + rootAttributes + "><Files>";
    for (const std::string& f : files)
        xml += f;
    return xml + "</Files></Manifest>";
}

class ManifestMergeTest : public HaulTest::CStagedClientTest {
protected:
    void Prod(const std::string& name, const std::string& bytes) { QvTest::WriteFileBytes(m_prod + "bin/" + name, bytes); }
    void Stage(const std::string& name, const std::string& bytes) { QvTest::WriteFileBytes(m_stage + name, bytes); }
    static void WriteManifest(const std::wstring& path, const std::string& xml)
    {
        ASSERT_TRUE(CCryptMarkup::WriteUtf8File(path, xml, nullptr));
    }
    void Current(const std::string& xml) { WriteManifest(m_client->ManifestPath(), xml); }
    void New(const std::string& xml) { WriteManifest(m_client->NewManifestPath(), xml); }
    std::string NewBytes()
    {
        std::string bytes;
        CDiskFile::ReadContent(m_client->NewManifestPath(), bytes);
        return bytes;
    }
    // The records of the new manifest file, by file name, with their CRCs.
    std::map<std::string, std::string> NewRecords()
    {
        std::unique_ptr<TransferFileMap> map;
        EXPECT_TRUE(
            m_client->Manifests().LoadManifest(std::make_shared<CDiskFile>(m_client->NewManifestPath(), false), map));
        std::map<std::string, std::string> records;
        for (const auto& entry : *map)
            records[WideToUtf8(std::filesystem::path(entry.second->m_strDst).filename().wstring())] =
                WideToUtf8(entry.second->m_strCrc);
        CManifestMerge::FreeFileMap(map);
        return records;
    }

};

// ---- loading ------------------------------------------------------------------------

TEST_F(ManifestMergeTest, LoadingPreparesTheMapAndFailsWhenARecordWasDropped)
{
    std::unique_ptr<TransferFileMap> map;
    std::wstring version;
    bool delta = false;
    New(ManifestXml({FileXml("a", "1", "Version='%V%'")}, "Version='7' Delta='true'"));
    m_client->SetVariableMap({{L"V", L"9"}});
    ASSERT_TRUE(m_client->Manifests().LoadManifest(std::make_shared<CDiskFile>(m_client->NewManifestPath(), false), map,
                                                   version, delta));
    EXPECT_EQ(version, L"7");
    EXPECT_TRUE(delta);
    ASSERT_EQ(map->size(), 1u);
    EXPECT_EQ(map->begin()->second->m_strTarget, Utf8ToWide(m_prod + "bin/a"));
    EXPECT_EQ(map->begin()->second->m_strDst, Utf8ToWide(m_stage + "a"));

    // Variables reach the records that name them; one that leads a
    // destination out of the staging folder drops its record.
    m_client->SetVariableMap({{L"V", L"9"}, {L"UP", L"../../etc/x"}});
    New(ManifestXml({FileXml("a", "1"), "<File Name='b' Type='bin' Url='http://h/%V%/b' Crc='2'/>",
                     FileXml("%UP%", "3")}));
    EXPECT_TRUE(
        m_client->Manifests().LoadManifest(std::make_shared<CDiskFile>(m_client->NewManifestPath(), false), map));
    ASSERT_EQ(map->size(), 2u);
    EXPECT_EQ(map->at(Utf8ToWide(m_prod + "bin/b"))->m_strSrc, L"http://h/9/b");
    EXPECT_EQ(map->at(Utf8ToWide(m_prod + "bin/a"))->m_strSrc, L"http://h/a");
    EXPECT_NE(Logged().find("path leads outside its folder after substitution, entry dropped: " + m_stage +
                            "../../etc/x"),
              std::string::npos);

    // A record the parser could not trust: the rest loads, the load fails.
    New(ManifestXml({FileXml("a", "1"), FileXml("../evil", "2")}));
    EXPECT_FALSE(
        m_client->Manifests().LoadManifest(std::make_shared<CDiskFile>(m_client->NewManifestPath(), false), map));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->size(), 1u);

    // Nothing there: an empty map, false.
    EXPECT_FALSE(m_client->Manifests().LoadManifest(std::make_shared<CDiskFile>(Utf8ToWide(Root() + "/none.xml"), false), map));
    ASSERT_NE(map, nullptr);
    EXPECT_TRUE(map->empty());
    CManifestMerge::FreeFileMap(map);
    EXPECT_EQ(map, nullptr);
    CManifestMerge::FreeFileMap(map); // harmless twice

    EXPECT_FALSE(m_client->Manifests().PrepareManifestFiles(nullptr));
    TransferFileMap empty;
    EXPECT_TRUE(m_client->Manifests().PrepareManifestFiles(&empty));
    EXPECT_EQ(m_client->Manifests().m_manifestParser, nullptr) << "the parser is freed after each use";
}

// ---- the merge ----------------------------------------------------------------------

TEST_F(ManifestMergeTest, DeltaManifestIsFoldedIntoTheCurrentOne)
{
    Prod("a", "A");
    Prod("b", "B");
    Prod("c", "C");
    Current(ManifestXml({FileXml("a", Sha("A")), FileXml("b", Sha("B")), FileXml("c", Sha("C"))}));

    struct Case {
        const char* what;
        std::vector<std::string> delta;
        std::vector<std::pair<std::string, std::string>> staged;
        std::map<std::string, std::string> merged;
        std::pair<std::string, std::string> source = {}; // a record's Url after the merge
    };
    const std::string upperC = [] {
        std::string s = Sha("C");
        for (char& ch : s)
            ch = char(std::toupper(static_cast<unsigned char>(ch)));
        return s;
    }();
    const Case cases[] = {
        {"\"DEL\" removes a listed file",
         {FileXml("b", Sha("B"), "Change='DEL'")},
         {},
         {{"a", Sha("A")}, {"c", Sha("C")}}},
        {"a changed CRC replaces the record",
         {FileXml("a", Sha("A2"))},
         {{"a", "A2"}},
         {{"a", Sha("A2")}, {"b", Sha("B")}, {"c", Sha("C")}}},
        {"a CRC differing only in case counts as changed: the whole record is replaced",
         {"<File Name='c' Type='bin' Url='http://other/c' Crc='" + upperC + "'/>"},
         {{"c", "C"}},
         {{"a", Sha("A")}, {"b", Sha("B")}, {"c", upperC}},
         {"c", "http://other/c"}},
        {"a new file arrives, a deletion of an unlisted one is ignored",
         {FileXml("d", Sha("D")), FileXml("z", "0", "Change='del'")},
         {{"d", "D"}},
         {{"a", Sha("A")}, {"b", Sha("B")}, {"c", Sha("C")}, {"d", Sha("D")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [name, bytes] : c.staged)
            Stage(name, bytes);
        New(ManifestXml(c.delta, "Delta='true'"));
        m_client->SetNewManifestCRC(L"old");

        EXPECT_TRUE(m_client->Manifests().MergeStagedManifest());
        EXPECT_EQ(NewRecords(), c.merged);
        if (!c.source.first.empty()) {
            std::unique_ptr<TransferFileMap> map;
            ASSERT_TRUE(m_client->Manifests().LoadManifest(
                std::make_shared<CDiskFile>(m_client->NewManifestPath(), false), map));
            const auto found = map->find(Utf8ToWide(m_prod + "bin/" + c.source.first));
            ASSERT_NE(found, map->end());
            EXPECT_EQ(found->second->m_strSrc, Utf8ToWide(c.source.second));
            CManifestMerge::FreeFileMap(map);
        }
        const std::string merged = NewBytes();
        EXPECT_EQ(merged.find("Delta"), std::string::npos) << merged;
        EXPECT_EQ(m_client->NewManifestCRC(), Utf8ToWide(Sha(merged))) << "the digest of the merged text";
        EXPECT_EQ(m_client->Manifests().m_manifestFiles, nullptr);
        std::string raw;
        ASSERT_NO_THROW(raw = QvTest::ReadFileBytes(WideToUtf8(m_client->NewManifestPath())));
        EXPECT_NE(raw.substr(0, 5), "<Mani") << "the merged manifest is stored encrypted";
    }
}

TEST_F(ManifestMergeTest, DecisionTable)
{
    Prod("a", "A");
    Prod("b", "B");
    const std::string current = ManifestXml({FileXml("a", Sha("A")), FileXml("b", Sha("B"))});
    const std::string unverifiedDelta = ManifestXml({FileXml("a", Sha("A2"))}, "Delta='true'");

    struct Case {
        const char* what;
        std::string newManifest;
        std::vector<std::pair<std::string, std::string>> staged;
        bool initPolicy;
        bool result;
        std::string localA = "A";
    };
    const Case cases[] = {
        {"identical full manifest, local files match", current, {}, false, false},
        {"identical full manifest with InitPolicy.xml: nothing differs", current, {}, true, false},
        {"records needing no transfer, another digest (nothingLeft)",
         ManifestXml({FileXml("a", Sha("A")), FileXml("b", Sha("B"))}, "Version='2'"), {}, false, true},
        {"full manifest with a verified new file", ManifestXml({FileXml("a", Sha("A")), FileXml("c", Sha("C"))}),
         {{"c", "C"}}, false, true},
        {"full manifest whose staged file does not verify",
         ManifestXml({FileXml("a", Sha("A")), FileXml("c", Sha("C"))}), {{"c", "wrong"}}, false, false},
        {"a listed file changes, its download staged",
         ManifestXml({FileXml("a", Sha("A2")), FileXml("b", Sha("B"))}), {{"a", "A2"}}, false, true},
        {"a local file changed by hand comes back", current, {{"a", "A"}}, false, true, "edited"},
        {"a local file changed by hand, nothing staged", current, {}, false, false, "edited"},
        {"unverified delta", unverifiedDelta, {{"a", "not A2"}}, false, false},
        {"unverified delta with InitPolicy.xml", unverifiedDelta, {{"a", "not A2"}}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(m_stage);
        std::filesystem::create_directories(m_stage);
        ::chmod(m_stage.c_str(), 0700);
        Current(current);
        Prod("a", c.localA);
        for (const auto& [name, bytes] : c.staged)
            Stage(name, bytes);
        if (c.initPolicy)
            Stage("InitPolicy.xml", "<p/>");
        New(c.newManifest);
        const std::string before = NewBytes();

        EXPECT_EQ(m_client->Manifests().MergeStagedManifest(), c.result);
        EXPECT_EQ(m_client->ManifestCRC(), Utf8ToWide(Sha(current)));
        if (c.result)
            EXPECT_EQ(m_client->NewManifestCRC(), Utf8ToWide(Sha(NewBytes())));
        else
            EXPECT_EQ(m_client->NewManifestCRC(), L"");
        if (c.newManifest == unverifiedDelta) {
            EXPECT_EQ(NewBytes(), before) << "an unverified delta writes nothing";
            EXPECT_FALSE(std::filesystem::exists(m_stage + "a")) << "the staged file that failed goes";
        }
    }
    EXPECT_NE(Logged().find("No new changes detected at the files at staging"), std::string::npos);
    EXPECT_NE(Logged().find("File InitPolicy.xml exists at staging"), std::string::npos);
    // A local file that differs is told the way the comparison always tells it.
    const std::string log = Logged();
    EXPECT_NE(log.find("DEBUG [CFileCRCValidator::CompareWithLocal] CRC is changed from last download for the local "
                       "file :Disk File: " +
                       m_prod + "bin/a"),
              std::string::npos);
    const std::string marked = "DEBUG  the crc of file at local and server doesn't match";
    const size_t at = log.find(marked);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_TRUE(log[at + marked.size()] == '\r' || log[at + marked.size()] == '\n') << log.substr(at, 200);
    EXPECT_EQ(log.find("doesn't match: "), std::string::npos) << log;
}

// Records the loader takes the short way (nothing to substitute) fare as
// their twins that take the full way, also when a folder is relative.
TEST_F(ManifestMergeTest, PlainRecordsFareAsSubstitutedOnes)
{
    m_client->SetVariableMap({{L"V", L"9"}});
    const std::wstring stage = m_client->StagingDir(), bin = Utf8ToWide(m_prod + "bin"),
                       data = Utf8ToWide(Root() + "/data/");
    const struct {
        const char* what;
        std::wstring staging, target, dataDir;
        bool kept;
    } cases[] = {
        {"absolute folders", stage, bin, data, true},
        {"staging folder \"./\"", L"./", bin, data, false},
        {"staging folder \"../s/\"", L"../s/", bin, data, false},
        {"target folder \".\"", stage, L".", data, false},
        {"target folder \"../prod\"", stage, L"../prod", data, false},
        {"data folder \"../d/\"", stage, bin, L"../d/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_client->SetUpdateFiles(c.staging, m_client->ManifestPath(), m_client->NewManifestPath());
        m_client->ClearTargetDirs();
        ASSERT_TRUE(m_client->SetTargetDir(L"bin", c.target.c_str()));
        CHAULProperties::Instance().SetGlobalDataDir(c.dataDir);
        New(ManifestXml({FileXml("a", "1"), "<File Name='b' Type='bin' Url='http://h/%V%/b' Crc='2'/>"}));
        std::unique_ptr<TransferFileMap> map;
        m_client->Manifests().LoadManifest(std::make_shared<CDiskFile>(m_client->NewManifestPath(), false), map);
        bool plain = false, substituted = false;
        for (const auto& entry : *map) {
            plain = plain || entry.second->m_strSrc == L"http://h/a";
            substituted = substituted || entry.second->m_strSrc == L"http://h/9/b";
        }
        EXPECT_EQ(plain, substituted) << "the short way agrees with the full one";
        EXPECT_EQ(plain, c.kept);
        CManifestMerge::FreeFileMap(map);
    }
    CHAULProperties::Instance().SetGlobalDataDir(data);
    m_client->SetUpdateFiles(stage, m_client->ManifestPath(), m_client->NewManifestPath());
}

TEST_F(ManifestMergeTest, MissingOrBrokenManifests)
{
    Prod("a", "A");
    // No current manifest: an empty current state, the merge goes on.
    Stage("a2", "A2");
    New(ManifestXml({FileXml("a", Sha("A")), FileXml("a2", Sha("A2"))}));
    EXPECT_TRUE(m_client->Manifests().MergeStagedManifest());
    EXPECT_NE(Logged().find("There is no current manifest file "), std::string::npos);

    // No new manifest: false, the previous digest stays.
    std::filesystem::remove(WideToUtf8(m_client->NewManifestPath()));
    m_client->SetNewManifestCRC(L"kept");
    EXPECT_FALSE(m_client->Manifests().MergeStagedManifest());
    EXPECT_EQ(m_client->NewManifestCRC(), L"kept");
    EXPECT_NE(Logged().find("No new manifest file "), std::string::npos);
    EXPECT_EQ(m_client->Manifests().m_manifestFiles, nullptr);

    // A new manifest with a record the parser dropped is not merged.
    Stage("x", "X");
    New(ManifestXml({FileXml("x", Sha("X")), FileXml("..", "1")}));
    EXPECT_FALSE(m_client->Manifests().MergeStagedManifest());
    EXPECT_EQ(m_client->NewManifestCRC(), L"kept");
}

TEST_F(ManifestMergeTest, CopyOfTheCurrentManifestKeepsItsBytes)
{
    // CRLF, single quotes, an entity reference and a non-ASCII name.
    const std::string current =
        "<Manifest Version='1'>\r\n<Files>\r\n<File Name='caf\xc3\xa9 &amp; co' Type='bin' Crc='1'/>\r\n</Files>"
        "</Manifest>";
    New("<old/>");
    m_client->Manifests().CopyCurrentManifestToNew(); // no current manifest: the new one stays
    EXPECT_EQ(NewBytes(), "<old/>");

    Current(current);
    m_client->Manifests().CopyCurrentManifestToNew();
    EXPECT_EQ(NewBytes(), current);
    EXPECT_EQ(CDiskFile(m_client->NewManifestPath(), false).GetCrc(true), Utf8ToWide(Sha(current)));

    // A new-manifest path that cannot be written.
    m_client->SetUpdateFiles(m_client->StagingDir(), m_client->ManifestPath(), Utf8ToWide(m_prod + "bin/a/b/c"));
    Prod("a", "file in the way");
    m_client->Manifests().CopyCurrentManifestToNew();
    EXPECT_NE(Logged().find("Unable to copy current Manifest file to new manifest file location"), std::string::npos);
}

} // namespace
