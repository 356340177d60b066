// The request context: its byte-exact templates, the variable map (profile
// over policy), the one-pass escaping substitution, the user-profile
// updates and the time-zone text.
#include "Common/EngineServices.h"
#include "Common/RequestContext.h"
#include "engine/tests/RouterTestSupport.h"
#include "platform/xml/Markup.h"
#include "tests/support/RunSelf.h"

#include <sys/wait.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

namespace {

using namespace RouterTest;
using Text = QVN::basic_stringex<wchar_t>;

// An absent entry and an entry holding an empty value both come back as "". A test that must tell
// them apart passes found, which is true only when the entry exists.
std::string ProfileValue(const std::string& key, bool* found = nullptr)
{
    const auto entry = Factory().GetUserProfileEntryDAO()->GetUserProfileEntry(Text(W(key)));
    if (found)
        *found = static_cast<bool>(entry);
    return entry ? U8(entry->GetValue()) : std::string();
}

// Writes straight through the DAO, so a test can set up a profile without running any of the
// update functions. A failed ASSERT_TRUE leaves only this helper, not the test that called it.
void SetProfile(const std::string& key, const std::string& value)
{
    ASSERT_TRUE(Factory().GetUserProfileEntryDAO()->Save(
        boost::make_shared<Vaultrow::CUserProfileEntry>(Text(W(key)), Text(W(value)))));
}

// Writes into UPDATE_PLC, the policy that the variable map, the proxy settings and the engine
// services are asked for in these tests.
void SetUpdatePolicy(const std::string& name, const std::string& value)
{
    Text v(W(value));
    ASSERT_TRUE(Repo().SetPolicy(Text(L"UPDATE_PLC"), Text(W(name)), v));
}

// The part all five templates share. It stops inside an open Type element, so each expectation
// appends its own type name and the closing tags. PlatformID is the literal 1, while the fields
// around it are placeholders to be filled in later.
const char kContext[] =
    "<Context Version=\"1.0\"><DeviceID>%DeviceID%</DeviceID><UserID>%UserID%</UserID>"
    "<LastAuthZentroUser>%LastAuthZentroUser%</LastAuthZentroUser><LastLoggedOnUser>%LastLoggedOnUser%"
    "</LastLoggedOnUser><ComputerDomain>%ComputerDomain%</ComputerDomain><ComputerName>%ComputerName%"
    "</ComputerName><Crc>%CRC%</Crc><CustomerID>%CUSTOMER_ID%</CustomerID><HardwareID>%HardwareID%</HardwareID>"
    "<PlatformID>1</PlatformID><DataCrc>%DataCrc%</DataCrc><Type>";

class RequestContextTest : public CRouterTest {};

TEST_F(RequestContextTest, TemplatesAreByteExactAndKeepExistingEntries)
{
    // An entry the caller already has must survive: 300 stays, while the missing MAX_SYNC_RETRY
    // and TRANSFER_JOB_TYPE are filled in.
    HAULVariableMap values{{L"SYNC_INTERVAL", L"300"}};
    BuildRequestContexts(values);
    EXPECT_EQ(values[L"SYNC_INTERVAL"], L"300");
    EXPECT_EQ(values[L"MAX_SYNC_RETRY"], L"1200");
    EXPECT_EQ(values[L"TRANSFER_JOB_TYPE"], L"1");
    // The count comes before the subscript: operator[] would itself insert an empty DataCrc, and
    // the comparison with "" would then pass for a missing entry.
    ASSERT_EQ(values.count(L"DataCrc"), 1u);
    EXPECT_EQ(values[L"DataCrc"], L"");
    // Only this template carries the outer Request element. The four types in the loop below are
    // bare Context elements, and a byte of difference in either form fails the test.
    EXPECT_EQ(U8(values[L"MANIFEST_FILE_CRC"]),
              std::string("<Request>") + kContext + "MANIFEST_FILE_CRC</Type></Context></Request>");
    for (const char* type : {"DEVICE_ATTRIBUTE_REQUEST", "SCRIPT_RESULT_REQUEST", "FILE_CHECK_CRC_REQUEST",
                             "FILE_UPLOAD_REQUEST"})
        EXPECT_EQ(U8(values[W(type)]), std::string(kContext) + type + "</Type></Context>") << type;
    // Three settings, DataCrc, the manifest request and the four context types make nine. The
    // subscripts above would have inserted any missing key, but their value checks would have
    // failed; this line catches additional entries.
    EXPECT_EQ(values.size(), 9u);
}

TEST_F(RequestContextTest, VariableMapLaysTheProfileOverThePolicy)
{
    // SERVER is in both places and must come from the profile. SYNC_INTERVAL is only in the
    // policy, DeviceID only in the profile and CRC only in the caller's map, so each source is
    // seen to contribute.
    SetUpdatePolicy("SERVER", "https://policy.example");
    SetUpdatePolicy("SYNC_INTERVAL", "90");
    SetProfile("SERVER", "https://profile.example");
    SetProfile("DeviceID", "dev-7");
    HAULVariableMap vars{{L"CRC", L"abc"}};
    GetHAULVariableMap(vars);
    EXPECT_EQ(vars[L"SERVER"], L"https://profile.example");
    EXPECT_EQ(vars[L"SYNC_INTERVAL"], L"90");
    EXPECT_EQ(vars[L"DeviceID"], L"dev-7");
    EXPECT_EQ(vars[L"CRC"], L"abc");
}

TEST_F(RequestContextTest, SubstitutionEscapesInOnePass)
{
    // Each row isolates one rule. The keys "%Name%" and "Name" stand for the same placeholder, and
    // the first wins here. In "50% %Name%" the stray sign must not take the opening sign of the
    // real placeholder. UserID's value "%DeviceID%" is put in and not scanned again, so it stays
    // although DeviceID has a value. A carriage return becomes &#13;, because an XML parser would
    // otherwise turn the pair \r\n into \n.
    struct Case {
        const char* name;
        HAULVariableMap vars;
        std::wstring text;
        std::wstring expected;
    } cases[] = {
        {"plain name", {{L"Name", L"v"}}, L"<a>%Name%</a>", L"<a>v</a>"},
        {"name with percent signs", {{L"%Name%", L"v"}, {L"Name", L"w"}}, L"%Name% Name%", L"v Name%"},
        {"empty text", {{L"Name", L"v"}}, L"", L""},
        {"no entry", {{L"Name", L"v"}}, L"%Other% 50% %Name%", L"%Other% 50% v"},
        {"ampersand and angle", {{L"A", L"x&y<z>\"'"}}, L"%A%", L"x&amp;y&lt;z&gt;&quot;&apos;"},
        {"placeholder in a value stays",
         {{L"DeviceID", L"dev"}, {L"UserID", L"%DeviceID%"}},
         L"%UserID%/%DeviceID%",
         L"%DeviceID%/dev"},
        {"markup in a name is no placeholder", {{L"a<b%", L"v"}, {L"x;%", L"v"}}, L"a<b% x;%", L"a<b% x;%"},
        {"every occurrence", {{L"N", L"1"}}, L"%N%%N%-%N%", L"11-1"},
        {"carriage return as a reference", {{L"R", L"a\r\nb"}}, L"%R%", L"a&#13;\nb"},
        {"characters XML cannot hold", {{L"C", std::wstring(L"a\x01" L"b")}}, L"%C%", L"a\uFFFDb"},
    };
    // Substitution works in place, so each row starts from a copy of its text. The result is true
    // even where nothing was replaced, as with the empty text.
    for (auto& c : cases) {
        std::wstring text = c.text;
        EXPECT_TRUE(SubstituteMapVariables(c.vars, text));
        EXPECT_EQ(text, c.expected) << c.name;
    }
}

TEST_F(RequestContextTest, FilledContextKeepsValuesLiteral)
{
    HAULVariableMap templates;
    BuildRequestContexts(templates);
    // The values are picked to break a naive fill: an ampersand, markup around another
    // placeholder, a character outside ASCII, and carriage returns both before a newline and at
    // the very end.
    HAULVariableMap vars{{L"DeviceID", L"a&b"}, {L"UserID", L"<u>%DeviceID%"}, {L"ComputerName", L"h\u00e9"},
                         {L"LastLoggedOnUser", L"line 1\r\nline 2\r"}};
    std::wstring text = templates[L"SCRIPT_RESULT_REQUEST"];
    SubstituteMapVariables(vars, text);
    CMarkup doc;
    // Parsing is the real check of the escaping: an unescaped "a&b" or "<u>" would damage the
    // document. The reads that follow make sense only once this has succeeded, hence the ASSERT.
    ASSERT_TRUE(doc.SetDoc(text)) << U8(doc.GetError());
    ASSERT_TRUE(doc.FindElem(L"Context"));
    ASSERT_TRUE(doc.FindChildElem(L"DeviceID"));
    EXPECT_EQ(doc.GetChildData(), L"a&b");
    ASSERT_TRUE(doc.FindChildElem(L"UserID"));
    EXPECT_EQ(doc.GetChildData(), L"<u>%DeviceID%");
    ASSERT_TRUE(doc.FindChildElem(L"LastLoggedOnUser"));
    // Both carriage returns survive the parser only because they were written as character
    // references; as raw characters they would be read back as plain newlines.
    EXPECT_EQ(doc.GetChildData(), L"line 1\r\nline 2\r");
    ASSERT_TRUE(doc.FindChildElem(L"ComputerName"));
    EXPECT_EQ(doc.GetChildData(), L"h\u00e9");
    // HardwareID had no entry in the map, so its placeholder is still there as ordinary text.
    ASSERT_TRUE(doc.FindChildElem(L"HardwareID"));
    EXPECT_EQ(doc.GetChildData(), L"%HardwareID%");
}

TEST_F(RequestContextTest, UserChangeClearsUserIdButFirstRecordingDoesNot)
{
    // A UserID is present before any user has been recorded. Going from no recorded user to alice
    // must not count as a change of user, or this id would be lost.
    SetProfile("UserID", "u-1");
    EXPECT_FALSE(UpdateUserData(L"alice", L"CORP")); // first recording
    EXPECT_EQ(ProfileValue("LastLoggedOnUser"), "alice");
    EXPECT_EQ(ProfileValue("ComputerDomain"), "CORP");
    EXPECT_EQ(ProfileValue("UserID"), "u-1");

    // The same user and domain again: nothing differs, so the result is false and the id stays.
    EXPECT_FALSE(UpdateUserData(L"alice", L"CORP"));
    EXPECT_EQ(ProfileValue("UserID"), "u-1");

    EXPECT_TRUE(UpdateUserData(L"bob", L"CORP"));
    EXPECT_EQ(ProfileValue("LastLoggedOnUser"), "bob");
    bool found = false;
    // The entry is emptied, not removed. The value alone cannot show this, since ProfileValue also
    // gives "" for a missing entry, so found is checked as well.
    EXPECT_EQ(ProfileValue("UserID", &found), "");
    EXPECT_TRUE(found);

    // The id is filled again, because the previous change emptied it and the check below would
    // pass without testing anything. This time only the domain differs, which is enough to clear
    // it.
    SetProfile("UserID", "u-2");
    EXPECT_TRUE(UpdateUserData(L"bob", L"OTHER"));
    EXPECT_EQ(ProfileValue("UserID"), "");
}

TEST_F(RequestContextTest, ZentroUserFollowsTheRepositoryForTheSameUser)
{
    // The repository names an authenticated user together with the logon user and domain he
    // belongs to. He is taken over only if the profile holds the same logon user and domain, which
    // is why the two are set to match below.
    Repo().SetValue(L"Zentro/ZentroUserData", L"LastAuthZentroUser", L"zed");
    Repo().SetValue(L"Zentro/ZentroUserData", L"LastLoggedOnUser", L"alice");
    Repo().SetValue(L"Zentro/ZentroUserData", L"ComputerDomain", L"CORP");
    SetProfile("LastLoggedOnUser", "alice");
    SetProfile("ComputerDomain", "CORP");
    SetProfile("UserID", "u-1");
    // A newly seen authenticated user is a change like a new logon user: the call reports true and
    // empties UserID.
    EXPECT_TRUE(UpdateZentroUserData());
    EXPECT_EQ(ProfileValue("LastAuthZentroUser"), "zed");
    EXPECT_EQ(ProfileValue("UserID"), "");

    // With the same repository values the second call finds nothing new and must leave the fresh
    // id alone.
    SetProfile("UserID", "u-2");
    EXPECT_FALSE(UpdateZentroUserData());
    EXPECT_EQ(ProfileValue("UserID"), "u-2");

    // Another user on the computer: his authenticated user is not ours.
    SetProfile("LastLoggedOnUser", "bob");
    // The profile now says bob while the repository still says alice. The stored "zed" is emptied,
    // and as that is itself a change, "u-2" goes too.
    EXPECT_TRUE(UpdateZentroUserData());
    EXPECT_EQ(ProfileValue("LastAuthZentroUser"), "");
    EXPECT_EQ(ProfileValue("UserID"), "");
}

TEST_F(RequestContextTest, ProxySettingsFollowThePolicy)
{
    // The first call has no stored settings to compare with, so even recording the default counts
    // as a change. The second call compares equal and reports false.
    EXPECT_TRUE(UpdateProxySettings()); // DISABLE_PROXY defaults to "0"
    EXPECT_EQ(ProfileValue("DISABLE_PROXY"), "0");
    EXPECT_FALSE(UpdateProxySettings());
    SetUpdatePolicy("ProxyURL", "http://proxy:3128");
    EXPECT_TRUE(UpdateProxySettings());
    EXPECT_EQ(ProfileValue("ProxyURL"), "http://proxy:3128");
}

// The request context reads the engine only through the services handed
// in: a stand-in's answers are what it sees, and with none handed in it
// says so and keeps to the defaults.
class CStandInEngine : public IEngineServices {
public:
    // Echoes its arguments, so the value that ends up in the profile shows which path and name
    // were asked for.
    std::wstring RepositoryValue(const std::wstring& path, const std::wstring& name) override
    {
        return path + L"|" + name;
    }
    // Gives a policy level in the form the variable map parses: an element named after the policy,
    // with one data child per setting.
    std::wstring PolicyLevel(const std::wstring& policy) override
    {
        return L"<" + policy + L"><data name=\"SERVER\" value=\"https://stand-in.example\"/></" + policy + L">";
    }
    std::wstring PolicyText(const std::wstring&, const std::wstring& key, const std::wstring&) override
    {
        return L"stand-in " + key;
    }
    int PolicyNumber(const std::wstring&, const std::wstring&, int) override { return 7; }
    void ShutDown() override {}
    Platform::CAgentFolders AgentFolders() override { return Platform::CAgentFolders(); }
};

TEST_F(RequestContextTest, EngineIsReachedOnlyThroughTheServicesHandedIn)
{
    SetUpdatePolicy("SERVER", "https://repository.example");
    CStandInEngine standIn;
    // UseEngine hands back the services that were in place. The pointer is kept because the
    // setting is shared by the whole process and must be put back further down.
    IEngineServices* const engine = CommonServices::UseEngine(&standIn);
    ASSERT_NE(engine, nullptr); // the engine handed its own as it loaded
    HAULVariableMap vars;
    GetHAULVariableMap(vars);
    EXPECT_EQ(vars[L"SERVER"], L"https://stand-in.example");
    EXPECT_TRUE(UpdateProxySettings());
    EXPECT_EQ(ProfileValue("ProxyURL"), "stand-in ProxyURL");
    SetProfile("ComputerDomain", "Zentro/ZentroUserData|ComputerDomain");
    SetProfile("LastLoggedOnUser", "Zentro/ZentroUserData|LastLoggedOnUser");
    EXPECT_TRUE(UpdateZentroUserData());
    EXPECT_EQ(ProfileValue("LastAuthZentroUser"), "Zentro/ZentroUserData|LastAuthZentroUser");

    // With null handed in, Engine() still returns a usable object. It answers with the caller's
    // default, so 120 comes back as 120, and the policy's SERVER stays out of the map although the
    // repository holds one.
    CommonServices::UseEngine(nullptr);
    HAULVariableMap none;
    GetHAULVariableMap(none);
    EXPECT_EQ(none.count(L"SERVER"), 0u);
    EXPECT_EQ(CommonServices::Engine().PolicyNumber(L"UPDATE_PLC", L"SYNC_INTERVAL", 120), 120);
    CommonServices::UseEngine(engine);
    EXPECT_NE(LogText().find("No engine services were handed in: PolicyLevel UPDATE_PLC not answered"),
              std::string::npos)
        << LogText();

    vars.clear();
    GetHAULVariableMap(vars);
    EXPECT_EQ(vars[L"SERVER"], L"https://repository.example");
}

TEST_F(RequestContextTest, ServerVariablesNeedPlainNames)
{
    // Letters, digits and underscores pass. Names with percent signs, a space or a line break are
    // refused; a stored "%DeviceID%" would otherwise compete with DeviceID for the same
    // placeholder.
    StoreServerVariables({{L"DeviceID", L"dev-1"}, {L"User_ID2", L"u"}, {L"%DeviceID%", L"x"}, {L"a b", L"y"},
                          {L"", L"z"}, {L"ProxyPassword", L"hunter2"},
                          {L"x\nERROR [Forged] line\\", L"w"}});
    EXPECT_EQ(ProfileValue("DeviceID"), "dev-1");
    EXPECT_EQ(ProfileValue("User_ID2"), "u");
    // Starts as true, so the false expected below has to be written by the lookup.
    bool found = true;
    ProfileValue("%DeviceID%", &found);
    EXPECT_FALSE(found);
    ProfileValue("a b", &found);
    EXPECT_FALSE(found);
    const std::string log = LogText();
    EXPECT_NE(log.find("WARN  [StoreServerVariables] Server variable '%DeviceID%' refused"), std::string::npos) << log;
    EXPECT_NE(log.find("WARN  [StoreServerVariables] Server variable 'a b' refused"), std::string::npos);
    // A control character in a name starts no log line of its own.
    EXPECT_NE(log.find("Server variable 'x\\x0AERROR [Forged] line\\x5C' refused"), std::string::npos) << log;
    // The raw line break must not reach the log: written as it is, the rest of the name would look
    // like an ERROR line of its own.
    EXPECT_EQ(log.find("\nERROR [Forged]"), std::string::npos) << log;
    // The password is stored, as the next line shows, but its value must not appear in the log.
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    EXPECT_EQ(ProfileValue("ProxyPassword"), "hunter2");
}

TEST_F(RequestContextTest, DumpsMaskSecretValues)
{
    // One "name,value" line per entry. The name of a secret stays readable, and the eight
    // asterisks do not follow the seven characters of the value.
    EXPECT_EQ(U8(DescribeVariableMap({{L"ProxyPassword", L"hunter2"}, {L"SERVER", L"https://s"}})),
              "ProxyPassword,********\nSERVER,https://s\n");
}

// The zone texts of the TZ values the parent hands over ("TZ=text;...").
constexpr char kZoneVariable[] = "QV_CONTEXT_ZONES";

TEST(RequestContextZone, Child)
{
    // In an ordinary run of the whole program the variable is unset and this test skips itself. It
    // does its work only in the child process started by the parent test.
    const char* zones = std::getenv(kZoneVariable);
    if (!zones)
        GTEST_SKIP() << "run by RequestContextTest.ZoneTextTakesItsSignFromTheOffset";
    std::stringstream list(zones);
    std::string entry;
    while (std::getline(list, entry, ';')) {
        // The first equals sign splits an entry: "IST-5:30=+0530" gives the TZ value "IST-5:30"
        // and the text "+0530". POSIX counts TZ offsets westwards, so the signs of the two halves
        // are opposite.
        const std::string tz = entry.substr(0, entry.find('='));
        ::setenv("TZ", tz.c_str(), 1);
        ::tzset();
        // Five characters and the terminator fit easily. None of the zones has a summer-time rule,
        // so the fixed moment does not affect the expected text.
        char buffer[10] = {};
        EXPECT_EQ(GetTimeZoneText(buffer, sizeof buffer, std::time_t(1700000000)), 1) << tz;
        EXPECT_EQ(std::string(buffer), entry.substr(entry.find('=') + 1)) << tz;
    }
}

TEST_F(RequestContextTest, ZoneTextTakesItsSignFromTheOffset)
{
    // -1800 is the telling row: its whole hours are 0, so a sign taken from the hour part would be
    // lost and give "+0030". -34200 is nine and a half hours west, hence "-0930".
    const struct {
        long offset;
        const char* text;
    } offsets[] = {{0, "+0000"}, {19800, "+0530"}, {-18000, "-0500"}, {-1800, "-0030"}, {-34200, "-0930"},
                   {50400, "+1400"}};
    for (const auto& o : offsets)
        EXPECT_EQ(TimeZoneText(o.offset), o.text) << o.offset;

    // The real zone database, through tm_gmtoff: TZ is changed in a child
    // process of its own, away from other threads' localtime_r.
    const std::string output = Root() + "/zone-child.txt";
    const int status = QvTest::RunSelf(
        "RequestContextZone.Child", std::string(kZoneVariable) + "=UTC0=+0000;IST-5:30=+0530;EST5=-0500;<-0030>0:30=-0030",
        output, {}, 120);
    // The exit code means something only if the child ended normally, so this is asserted before
    // WEXITSTATUS is used.
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << QvTest::ReadFileBytes(output);
    EXPECT_EQ(WEXITSTATUS(status), 0) << QvTest::ReadFileBytes(output);
    // A child that skipped the test, or whose filter matched nothing, also exits with 0. The
    // summary line proves that one test really ran and passed.
    EXPECT_NE(QvTest::ReadFileBytes(output).find("[  PASSED  ] 1 test"), std::string::npos)
        << QvTest::ReadFileBytes(output);

    // The text needs six bytes with its terminator. A buffer of five is refused with 0, as is a
    // null one.
    char small[5] = {};
    EXPECT_EQ(GetTimeZoneText(small, sizeof small), 0);
    EXPECT_EQ(GetTimeZoneText(nullptr, 10), 0);
}

} // namespace
