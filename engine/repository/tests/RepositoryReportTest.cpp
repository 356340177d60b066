// The inspection report built from the repository, with the host and
// hardware identity read from a real agent database.
#include "dataaccess/DAOFactory.h"
#include "engine/repository/tests/RepositoryTestSupport.h"

#include <algorithm>

using namespace RepositoryTest;

namespace {

class RepositoryReportTest : public CRepositoryTest {
protected:
    // The base set-up runs first; a fixed machine-id below the test root then gives the tests of
    // this fixture the same identity to work with.
    void SetUp() override
    {
        CRepositoryTest::SetUp();
        std::filesystem::create_directories(Root() + "/etc");
        QvTest::WriteFileBytes(Root() + "/etc/machine-id", "5f1e2d3c4b5a69788796a5b4c3d2e1f1\n");
    }
    // Stores a profile entry through the shared DAO factory, from which the report takes its
    // identity: without entries, host and hardware id come out empty.
    void Profile(const wchar_t* key, const wchar_t* value)
    {
        auto dao = CBedrockSingleton<Vaultrow::CDAOFactory>::Instance().GetUserProfileEntryDAO();
        ASSERT_TRUE(dao->Save(Vaultrow::IUserProfileEntryDAO::EntryPtr(new Vaultrow::CUserProfileEntry(key, value, 0))));
    }
    // Date and time are fixed so that the text can be compared as a whole, and carriage returns
    // are dropped to match the "\n" line ends of the expected text. A null level asks for the
    // whole repository.
    std::string Report(const wchar_t* level = nullptr)
    {
        std::string text = U8(Repo().GetInspectionReportXml(L"14 Dec, 2026", L"15:10:00 GMT", level));
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        return text;
    }
};

TEST_F(RepositoryReportTest, EmptyRepositoryGivesTheRootAlone)
{
    EXPECT_EQ("<report date=\"14 Dec, 2026\" time=\"15:10:00 GMT\" version=\"2.1\" host=\"\" zentrohardwareid=\"\"/>\n",
              Report())
        << "no profile entries: empty host and hardware id";
    Profile(L"ComputerName", L"desk-7");
    Profile(L"HardwareID", L"HW-01&02");
    EXPECT_EQ(Golden("report_empty.xml"), Report());
    // An unknown level gives the same report as an empty repository, not an error or an empty
    // text.
    EXPECT_EQ(Golden("report_empty.xml"), Report(L"No/Such/Level"));
}

// Values come before attributes because SetAttribute does not create a missing level and
// SetNodeAttr fails on a missing item. The type names are spelled in different cases on purpose,
// and values hold characters that XML has to escape.
void FillInventory(CRepository2& r)
{
    r.SetValue(L"Engine", L"state", L"internal");                 // untyped top level: left out
    r.SetValue(L"Globals", L"g", L"1");
    r.SetAttribute(L"Globals", L"type", L"SingleInstance");        // left out whatever its type
    r.SetValue(L"policy/Sub", L"p", L"1");
    r.SetAttribute(L"policy", L"type", L"SingleInstance");
    r.SetValue(L"Inv", L"RUNNING", L"1");
    r.SetValue(L"Inv", L"ACTIVE", L"1");
    r.SetValue(L"Inv", L"Note", L"a<b & 'c'");
    r.SetNodeAttr(L"Inv", L"Note", L"url", L"x?a=1&b=2");
    r.SetNodeAttr(L"Inv", L"Note", L"status", L"ok");
    r.SetNodeAttr(L"Inv", L"Note", L"displayname", L"");
    r.SetAttribute(L"Inv", L"type", L"singleinstance");
    r.SetAttribute(L"Inv", L"displaytype", L"List");
    r.SetAttribute(L"Inv", L"ActionID", L"a1");
    r.SetValue(L"Inv/Proc", L"Running", L"0");
    r.SetValue(L"Inv/Proc/Deeper", L"RUNNING", L"2");
    r.SetNodeAttr(L"Inv/Proc/Deeper", L"RUNNING", L"displayname", L"Is running");
    r.SetValue(L"Multi", L"m", L"1");
    r.SetAttribute(L"Multi", L"type", L"MULTIINSTANCE");
}

TEST_F(RepositoryReportTest, LevelsAndItemsBecomeCategoriesInstancesAndData)
{
    Profile(L"ComputerName", L"desk-7");
    Profile(L"HardwareID", L"HW-01&02");
    FillInventory(Repo());
    EXPECT_EQ(Golden("report_inventory.xml"), Report());
    // One level: the level is the root, so its untyped children are left out.
    EXPECT_EQ(Golden("report_level.xml"), Report(L"Inv"));
}

TEST_F(RepositoryReportTest, HostnameResolutionIsTypedByItsChildren)
{
    // The stored type is "Plain" in all three cases, and the report decides from the children. One
    // child makes it SingleInstance; three with the summary item make it a MultiInstance table;
    // three without the summary keep Plain, written as an instance instead of a category.
    struct Case {
        const char* what;
        std::vector<const wchar_t*> items;
        std::string element;
        // False in all three cases: the summary item steers the type but is expected to stay out
        // of the report, even in the case that stores it.
        bool allResolvedShown;
    } cases[] = {
        {"one child", {L"srv1"}, "<category name=\"HOSTNAME_RESOLUTION\" type=\"SingleInstance\">", false},
        {"three with the summary",
         {L"srv1", L"ALL_QUORVANE_SERVERS_SUCCESSFULLY_RESOLVED", L"srv2"},
         "<category name=\"HOSTNAME_RESOLUTION\" type=\"MultiInstance\" displaytype=\"Table\">",
         false},
        {"three without it", {L"srv1", L"srv2", L"srv3"}, "<instance name=\"HOSTNAME_RESOLUTION\" type=\"Plain\">", false},
    };
    for (const Case& c : cases) {
        // Without this the servers of the case before would remain as children and change the type
        // under test.
        Repo().Clear();
        for (const wchar_t* item : c.items)
            Repo().SetValue(L"NETWORK/HOSTNAME_RESOLUTION", item, L"1");
        // Has to follow the values above, since they create both levels and an attribute set on a
        // missing level is dropped.
        Repo().SetAttribute(L"NETWORK", L"type", L"SingleInstance");
        Repo().SetAttribute(L"NETWORK/HOSTNAME_RESOLUTION", L"type", L"Plain");
        const std::string report = Report();
        EXPECT_NE(std::string::npos, report.find(c.element)) << c.what << "\n" << report;
        EXPECT_EQ(c.allResolvedShown, report.find("ALL_QUORVANE") != std::string::npos) << c.what;
        // The repository itself is never changed by the report.
        EXPECT_EQ("Plain", Take(Repo().GetAttribute(L"NETWORK/HOSTNAME_RESOLUTION", L"type"))) << c.what;
    }
}

} // namespace
