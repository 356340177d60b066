// Variable substitution, the data checks and the CRC validators over real
// files in a temporary root.
#include "transfers/ManifestValidation.h"

#include "platform/text/Utf.h"
#include "transfers/HAULProperties.h"
#include "transfers/HAULUtils.h"
#include "transfers/TagManifestParser.h"
#include "transfers/tests/HaulTestSupport.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <filesystem>
#include <string>
#include <tuple>

namespace {

using Platform::Utf8ToWide;
using Platform::WideToUtf8;

std::unique_ptr<CTransferFileInfo> Record(const std::wstring& target, const std::wstring& crc)
{
    auto r = std::make_unique<CTransferFileInfo>();
    r->m_strTarget = target;
    r->m_strCrc = crc;
    return r;
}

void Put(TransferFileMap& map, std::unique_ptr<CTransferFileInfo> r)
{
    const std::wstring key = r->GetKey();
    map.emplace(key, std::move(r));
}

std::wstring ValidationSha1(const std::string& bytes) { return CHAULUtils::calculateCRC(bytes.data(), bytes.size()); }

class ManifestValidationTest : public HaulTest::CLoggedTest {
protected:
    void SetUp() override
    {
        CLoggedTest::SetUp();
        CHAULProperties::Instance().SetGlobalDataDir(Utf8ToWide(Root() + "/data/"));
        CHAULProperties::Instance().SetFileMediaType(0); // script files on disk here
        std::filesystem::create_directories(Root() + "/st");
    }
    void TearDown() override
    {
        CHAULProperties::Instance().SetFileMediaType(1);
        CLoggedTest::TearDown();
    }
    std::string File(const std::string& rel, const std::string& bytes)
    {
        const std::string path = Root() + "/" + rel;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        QvTest::WriteFileBytes(path, bytes);
        return path;
    }
};

// ---- substitution -------------------------------------------------------------------

TEST_F(ManifestValidationTest, SubstitutesVariablesThenFoldersThenTheDestination)
{
    const std::map<std::wstring, std::wstring> vars = {{L"A", L"x"}, {L"%B", L"y"}};
    TransferFileList list;
    auto r = std::make_unique<CTransferFileInfo>();
    r->m_strSrc = L"http://h/%A%/f";
    r->m_strDst = L"/st/%A%/%B/f";
    r->m_strDstBase = L"/st/";
    r->m_strAction = L"run %0% %A%";
    list.push_back(std::move(r));
    auto plain = std::make_unique<CTransferFileInfo>();
    plain->m_strSrc = L"%UNKNOWN_HAUL_VAR%";
    list.push_back(std::move(plain));

    CVariableSubstituter substituter(&vars);
    EXPECT_TRUE(substituter.SubstituteList(list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->m_strSrc, L"http://h/x/f");
    EXPECT_EQ(list[0]->m_strDst, L"/st/x/y/f") << "a name given with its per-cent sign is replaced as given";
    EXPECT_EQ(list[0]->m_strAction, L"run /st/x/y/f x") << "%0% is the destination after every other step";
    EXPECT_EQ(list[1]->m_strSrc, L"%UNKNOWN_HAUL_VAR%");

    CVariableSubstituter none(nullptr);
    TransferFileMap empty;
    EXPECT_TRUE(none.SubstituteMap(empty));
}

TEST_F(ManifestValidationTest, AServerVariableCannotLeadADestinationOutOfItsFolder)
{
    // As the client loads it: parsed against the staging folder, then the
    // server's Params substituted.
    const TargetDirMap targets = {{L"bin", L"/opt/bin"}};
    CTagManifestParser2 parser;
    TransferFileMap map;
    ASSERT_TRUE(parser.LoadFileMapFromText(map,
                                           L"<Manifest><Files><File Name='ok' Type='bin' Target='%DIR%' Crc='1'/>"
                                           L"<File Name='x' Type='bin' Target='%UP%/%UP%/etc' Crc='2'/>"
                                           L"</Files></Manifest>",
                                           L"", L"/st", &targets, false));
    ASSERT_EQ(map.size(), 2u);
    const std::map<std::wstring, std::wstring> vars = {{L"DIR", L"sub"}, {L"UP", L".."}};
    CVariableSubstituter substituter(&vars);
    EXPECT_FALSE(substituter.SubstituteMap(map));
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->second->m_strDst, L"/st/sub/ok");
    EXPECT_NE(Logged().find("ERROR [CVariableSubstituter::SubstituteMap] path leads outside its folder after "
                            "substitution, entry dropped: /st/../../etc/x"),
              std::string::npos)
        << Logged();

    struct Case {
        const char* what;
        std::wstring dst, base, target, targetBase, relTarget;
        bool inside;
    };
    const Case cases[] = {
        {"plain", L"/st/a/b", L"/st/", L"/opt/a", L"/opt/", L"a", true},
        {"dot-dot that stays inside", L"/st/a/../b", L"/st/", L"", L"", L"", true},
        {"a sibling folder sharing the prefix", L"/st2/x", L"/st/", L"", L"", L"", false},
        {"NUL in the destination", std::wstring(L"/st/a\0b", 7), L"/st/", L"", L"", L"", false},
        {"target out of its folder", L"/st/a", L"/st/", L"/opt/../etc/a", L"/opt/", L"", false},
        {"relative target out of the archive", L"/st/a", L"/st/", L"", L"", L"../../a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CTransferFileInfo r;
        r.m_strDst = c.dst;
        r.m_strDstBase = c.base;
        r.m_strTarget = c.target;
        r.m_strTargetBase = c.targetBase;
        r.m_strRelTarget = c.relTarget;
        EXPECT_EQ(CVariableSubstituter::StaysInside(r), c.inside);
    }
}

// ---- data checks ----------------------------------------------------------------------

TEST_F(ManifestValidationTest, ValidateReportsLeftoverVariablesAndFolderDestinations)
{
    struct Case {
        const char* what;
        std::wstring src, dst, action, line;
    };
    const Case cases[] = {
        {"escaped blank in a URL passes", L"http://h/a%20b", L"/st/a", L"", L""},
        {"a variable in the destination", L"http://h/a", L"/st/%B%", L"",
         L"HAUL variable  should not be presented for:/st/%B%\n"},
        {"a blank escape after a variable does not excuse it", L"http://h/%B%/a%20b", L"/st/a", L"",
         L"HAUL variable  should not be presented for:http://h/%B%/a%20b\n"},
        {"a variable in the action", L"h", L"/st/a", L"go %X%", L"HAUL variable  should not be presented for:go %X%\n"},
        {"a folder as destination", L"h", L"/st/a/", L"", L"destination can not be a directory\n"},
        {"the first failing check ends the record", L"h", L"/st/%B%/", L"",
         L"HAUL variable  should not be presented for:/st/%B%/\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TransferFileMap map;
        auto r = std::make_unique<CTransferFileInfo>();
        r->m_strSrc = c.src;
        r->m_strDst = c.dst;
        r->m_strAction = c.action;
        Put(map, std::move(r));
        std::wstring errors = L"before;";
        EXPECT_EQ(CDataValidator::Validate(errors, map), c.line.empty());
        EXPECT_EQ(errors, L"before;" + c.line);
    }
}

// ---- CRC validators --------------------------------------------------------------------

TEST_F(ManifestValidationTest, CompareWithLocalMarksOrDescribesTheLocalFiles)
{
    const std::wstring same = Utf8ToWide(File("prod/same", "same"));
    const std::wstring changed = Utf8ToWide(File("prod/changed", "new bytes"));
    const std::wstring missing = Utf8ToWide(Root() + "/prod/missing");
    for (bool marking : {true, false}) {
        SCOPED_TRACE(marking ? "marking" : "describing");
        TransferFileMap map;
        Put(map, Record(same, ValidationSha1("same")));
        Put(map, Record(changed, ValidationSha1("old bytes")));
        Put(map, Record(missing, L"abc"));
        // Upper-case digits compare equal.
        std::wstring upper = ValidationSha1("same");
        for (wchar_t& c : upper)
            c = static_cast<wchar_t>(std::towupper(c));
        map.at(same)->m_strCrc = upper;

        EXPECT_TRUE(CFileCRCValidator::CompareWithLocal(map, L"production", marking));
        EXPECT_FALSE(map.at(same)->m_bChanged);
        EXPECT_EQ(map.at(same)->m_strCrc, upper);
        if (marking) {
            EXPECT_TRUE(map.at(changed)->m_bChanged);
            EXPECT_TRUE(map.at(missing)->m_bChanged);
            EXPECT_EQ(map.at(changed)->m_strCrc, ValidationSha1("old bytes"));
        } else {
            EXPECT_FALSE(map.at(changed)->m_bChanged);
            EXPECT_EQ(map.at(changed)->m_strCrc, ValidationSha1("new bytes"));
            EXPECT_EQ(map.at(missing)->m_strCrc, L"0");
        }
    }
    TransferFileMap unchanged;
    Put(unchanged, Record(same, ValidationSha1("same")));
    EXPECT_FALSE(CFileCRCValidator::CompareWithLocal(unchanged, L"production", true));
}

TEST_F(ManifestValidationTest, RemoveFileByCrcKeepsOnlyChangedFilesThatMovedOn)
{
    TransferFileMap oldMap, newMap;
    Put(oldMap, Record(L"/p/same", L"AA"));
    Put(oldMap, Record(L"/p/zero", L"0"));
    Put(oldMap, Record(L"/p/moved", L"11"));
    for (const wchar_t* t : {L"/p/same", L"/p/zero", L"/p/moved", L"/p/unchanged"}) {
        auto r = Record(t, std::wstring(t) == L"/p/same" ? L"aa" : std::wstring(t) == L"/p/zero" ? L"0" : L"22");
        r->m_bChanged = std::wstring(t) != L"/p/unchanged";
        Put(newMap, std::move(r));
    }
    // Keyed by source and destination: never found by target.
    auto untargeted = std::make_unique<CTransferFileInfo>();
    untargeted->m_strSrc = L"u";
    untargeted->m_strDst = L"d";
    Put(newMap, std::move(untargeted));

    EXPECT_TRUE(CFileCRCValidator::RemoveFileByCRC(&oldMap, newMap));
    std::vector<std::wstring> keys;
    for (const auto& e : newMap)
        keys.push_back(e.first);
    EXPECT_EQ(keys, (std::vector<std::wstring>{L"/p/moved", L"/p/zero", L"ud"})) << "an old CRC of 0 never matches";
    EXPECT_NE(Logged().find("sth is wrong here, we should find one"), std::string::npos);

    EXPECT_TRUE(CFileCRCValidator::RemoveFileByCRC(nullptr, newMap));
    EXPECT_EQ(newMap.size(), 3u);
}

TEST_F(ManifestValidationTest, VerifyStagedChecksDownloadsAndDeletesMismatches)
{
    TransferFileMap empty;
    EXPECT_FALSE(CFileCRCValidator::VerifyStaged(empty));

    // Only deletions: true, nothing marked, nothing read.
    TransferFileMap deletions;
    auto del = Record(L"/p/gone", L"ff");
    del->m_strDst = Utf8ToWide(Root() + "/st/absent");
    del->m_strChange = L"DEL";
    Put(deletions, std::move(del));
    EXPECT_TRUE(CFileCRCValidator::VerifyStaged(deletions));
    EXPECT_FALSE(deletions.begin()->second->m_bStaged);

    const std::string good = File("st/good", "good");
    const std::string bad = File("st/bad", "tampered");
    TransferFileMap map;
    const std::tuple<std::wstring, std::string, std::wstring> staged[] = {
        {L"/p/good", good, ValidationSha1("good")}, {L"/p/bad", bad, ValidationSha1("expected")}, {L"/p/missing", Root() + "/st/missing", ValidationSha1("x")}};
    for (const auto& [target, dst, crc] : staged) {
        auto r = Record(target, crc);
        r->m_strDst = Utf8ToWide(dst);
        r->m_strDstBase = Utf8ToWide(Root() + "/st/");
        Put(map, std::move(r));
    }
    EXPECT_FALSE(CFileCRCValidator::VerifyStaged(map));
    EXPECT_TRUE(map.at(L"/p/good")->m_bStaged);
    EXPECT_FALSE(map.at(L"/p/bad")->m_bStaged);
    EXPECT_FALSE(map.at(L"/p/missing")->m_bStaged);
    EXPECT_TRUE(std::filesystem::exists(good));
    EXPECT_FALSE(std::filesystem::exists(bad)) << "a mismatching staged file is deleted";
    EXPECT_NE(Logged().find("ERROR [CFileCRCValidator::VerifyStaged] staged file does not match its CRC, deleted: " +
                            bad + " expected " + WideToUtf8(ValidationSha1("expected")) + " actual " +
                            WideToUtf8(ValidationSha1("tampered"))),
              std::string::npos)
        << Logged();

    // DropUnstaged then leaves only what was verified.
    CFileCRCValidator::DropUnstaged(map);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->first, L"/p/good");
    EXPECT_NE(Logged().find("Remove the local file :Disk File: /p/bad for the update since it is not avail at staging"),
              std::string::npos);
}

TEST_F(ManifestValidationTest, VerifyStagedNeverDeletesAMismatchWithoutAStagingFolder)
{
    // A record built without a base could name any file: it is left, and
    // still not staged.
    const std::string file = File("etc/important", "machine's own");
    TransferFileMap map;
    auto r = Record(L"/p/x", ValidationSha1("expected"));
    r->m_strDst = Utf8ToWide(file);
    Put(map, std::move(r));
    EXPECT_FALSE(CFileCRCValidator::VerifyStaged(map));
    EXPECT_FALSE(map.at(L"/p/x")->m_bStaged);
    EXPECT_EQ(QvTest::ReadFileBytes(file), "machine's own");
    EXPECT_NE(Logged().find("ERROR [CFileCRCValidator::VerifyStaged] staged file does not match its CRC, no staging "
                            "folder given, left: " +
                            file),
              std::string::npos)
        << Logged();
}

} // namespace
