// The router's device identity: the hardware id read from the machine's
// DMI files, the identity entries made at the first start, and a fresh
// install taking its server from the policies.
#include "Common/RequestContext.h"
#include "engine/tests/RouterTestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

using namespace RouterTest;
using Text = QVN::basic_stringex<wchar_t>;

// An absent entry and an entry with an empty value both come back as empty text; the optional
// found flag tells them apart.
std::string IdentityProfileValue(const std::string& key, bool* found = nullptr)
{
    const auto entry = Factory().GetUserProfileEntryDAO()->GetUserProfileEntry(Text(W(key)));
    if (found)
        *found = static_cast<bool>(entry);
    return entry ? U8(entry->GetValue()) : std::string();
}

// ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper, so the
// calling test runs on.
void SetIdentityProfile(const std::string& key, const std::string& value)
{
    ASSERT_TRUE(Factory().GetUserProfileEntryDAO()->Save(
        boost::make_shared<Vaultrow::CUserProfileEntry>(Text(W(key)), Text(W(value)))));
}

std::string HostName()
{
    // The buffer is zero-filled and its last byte is kept from gethostname, so the name ends in a
    // zero even when it is cut off.
    char host[300] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string name = host;
    // Keeps the part before the first dot, so "pc1.lan" gives "pc1". Without a dot, find returns
    // npos and substr keeps the whole name.
    return name.substr(0, name.find('.'));
}

class RouterIdentityTest : public CRouterTest {
protected:
    std::string DmiFolder() const { return Root() + "/sys/class/dmi/id"; }
    // The serials the firmware reports; the id is both, letters and digits only.
    void SetSerials(const std::string& board, const std::string& bios)
    {
        // The old folder goes first because BreakBoardSerial may have left a directory named
        // board_serial, and a file cannot be written in its place.
        std::filesystem::remove_all(DmiFolder());
        std::filesystem::create_directories(DmiFolder());
        QvTest::WriteFileBytes(DmiFolder() + "/board_serial", board + "\n");
        QvTest::WriteFileBytes(DmiFolder() + "/product_serial", bios + "\n");
    }
    // A serial that cannot be read (a folder in the file's place).
    void BreakBoardSerial()
    {
        // The file must go before a directory can take its name. Reading a directory fails for
        // root as well, while removed permission bits would not stop a test that runs as root.
        std::filesystem::remove(DmiFolder() + "/board_serial");
        std::filesystem::create_directories(DmiFolder() + "/board_serial");
    }
};

TEST_F(RouterIdentityTest, FirstStartMakesEveryIdentityEntry)
{
    SetSerials("BRD-1", "BIOS 2");
    Router().InitHardwareID();
    Router().InitUserProfileDefaults();
    // The board serial comes first: "BRD-1" and "BIOS 2" lose the hyphen, the space and their line
    // ends and join to "BRD1BIOS2".
    EXPECT_EQ(IdentityProfileValue("HardwareID"), "BRD1BIOS2");
    EXPECT_EQ(IdentityProfileValue("ComputerName"), HostName());
    for (const char* key : {"DeviceID", "UserID", "CUSTOMER_ID", "SERVER", "LastLoggedOnUser", "ComputerDomain"}) {
        // These entries must exist although they are empty, and the value alone would not show
        // that, so found is checked too.
        bool found = false;
        EXPECT_EQ(IdentityProfileValue(key, &found), "") << key;
        EXPECT_TRUE(found) << key;
    }
    EXPECT_NE(LogText().find("INFO  [CRouter::InitHardwareID] Getting the hardwareID"), std::string::npos);
}

TEST_F(RouterIdentityTest, HardwareChangesClearTheServerIds)
{
    // The ids field is the value expected for both DeviceID and UserID, which start as "dev-1" in
    // every case.
    struct Case {
        const char* name;
        const char* board;
        bool breakBoard;
        const char* hardwareId;
        const char* ids;
    } cases[] = {
        {"unchanged", "BRD-1", false, "BRD1BIOS2", "dev-1"},
        {"changed", "BRD-9", false, "BRD9BIOS2", ""},
        {"unreadable", "BRD-9", true, "BRD1BIOS2", "dev-1"},
    };
    for (const auto& c : cases) {
        // Each round starts from the same stored profile, so the result depends only on the
        // serials set for that case.
        SetIdentityProfile("HardwareID", "BRD1BIOS2");
        SetIdentityProfile("DeviceID", "dev-1");
        SetIdentityProfile("UserID", "dev-1");
        SetSerials(c.board, "BIOS-2");
        if (c.breakBoard)
            BreakBoardSerial();
        // With board "BRD-9" the id becomes "BRD9BIOS2", which differs from the stored one, so
        // both ids are emptied. In the unreadable case the old id and both server ids stay,
        // because a failed read is not taken for new hardware.
        Router().InitHardwareID();
        EXPECT_EQ(IdentityProfileValue("HardwareID"), c.hardwareId) << c.name;
        EXPECT_EQ(IdentityProfileValue("DeviceID"), c.ids) << c.name;
        EXPECT_EQ(IdentityProfileValue("UserID"), c.ids) << c.name;
    }
    EXPECT_NE(LogText().find("ERROR An error occured while getting hardware id:"), std::string::npos) << LogText();
}

TEST_F(RouterIdentityTest, UnreadableHardwareStillMakesMissingIds)
{
    SetSerials("BRD-1", "BIOS-2");
    BreakBoardSerial();
    Router().InitHardwareID();
    bool found = false;
    // A failed read makes no HardwareID entry at all, not even an empty one, yet the two server
    // ids below still get theirs.
    IdentityProfileValue("HardwareID", &found);
    EXPECT_FALSE(found);
    for (const char* key : {"DeviceID", "UserID"}) {
        IdentityProfileValue(key, &found);
        EXPECT_TRUE(found) << key;
    }
}

TEST_F(RouterIdentityTest, FreshInstallTakesItsServerFromTheSeed)
{
    const std::string seed = Root() + "/etc/quorvane/install-policy.xml";
    std::filesystem::create_directories(Root() + "/etc/quorvane");
    QvTest::WriteFileBytes(seed, "<Policies><Policy DefName=\"UPDATE_PLC\">"
                                 "<Param Name=\"SERVER\" Value=\"https://mgmt.example/\"/>"
                                 "<Param Name=\"CUSTOMER_ID\" Value=\"c-42\"/></Policy></Policies>");
    ASSERT_EQ(::chmod(seed.c_str(), 0600), 0);
    SetSerials("BRD-1", "BIOS-2");
    // The policies must be taken in before the profile defaults are made, since SERVER and
    // CUSTOMER_ID get their first values from the UPDATE_PLC policy in the seed.
    Router().ManagePolicies(true);
    Router().InitHardwareID();
    Router().InitUserProfileDefaults();
    EXPECT_EQ(IdentityProfileValue("SERVER"), "https://mgmt.example/");
    EXPECT_EQ(IdentityProfileValue("CUSTOMER_ID"), "c-42");
    // The server must also reach the variable map, not just the profile entry. If the key were
    // missing, the index below would add an empty text and the comparison would fail.
    HAULVariableMap vars;
    GetHAULVariableMap(vars);
    EXPECT_EQ(vars[L"SERVER"], L"https://mgmt.example/");

    // Values already in the profile are never overwritten.
    SetIdentityProfile("SERVER", "https://other.example/");
    Router().InitUserProfileDefaults();
    EXPECT_EQ(IdentityProfileValue("SERVER"), "https://other.example/");
}

TEST_F(RouterIdentityTest, UploadsWaitForTheServerAndBothIds)
{
    // A null server leaves the key out of the map, while an empty one puts it in without a value;
    // both must hold uploads back.
    struct Case {
        const char* name;
        const wchar_t* server;
        const char* userId;
        const char* deviceId;
        bool expected;
    } cases[] = {
        {"no server", nullptr, "u", "d", false},
        {"empty server", L"", "u", "d", false},
        {"no device id", L"https://s", "u", "", false},
        {"no user id", L"https://s", "", "d", false},
        {"all known", L"https://s", "u", "d", true},
    };
    for (const auto& c : cases) {
        SetIdentityProfile("UserID", c.userId);
        SetIdentityProfile("DeviceID", c.deviceId);
        std::map<std::wstring, std::wstring> vars;
        if (c.server)
            vars[L"SERVER"] = c.server;
        // The server comes from the caller's map, but the two ids are read from the stored
        // profile, which is why they are saved before the call.
        EXPECT_EQ(Router().PreUploadCheck(vars), c.expected) << c.name;
    }
    EXPECT_NE(LogText().find("DEBUG [CRouter::PreUploadCheck] Back end server url is empty"), std::string::npos);
    EXPECT_NE(LogText().find("DEBUG [CRouter::PreUploadCheck] UserID: u DeviceID:d"), std::string::npos);
}

} // namespace
