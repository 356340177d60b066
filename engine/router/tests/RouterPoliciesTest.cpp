// Policies: the level "Policy" rebuilt from the defaults, the root-only
// install seed and the stored policy files of each stage; what a staging
// load leads to.
#include "Common/RequestContext.h"
#include "engine/hostlink/HostCallbacks.h"
#include "engine/RulewrightExports.h"
#include "engine/messages/Messages.h"
#include "engine/tests/RouterTestSupport.h"
#include "tests/support/DatabaseFault.h"
#include "tests/support/RunSelf.h"
#include "utilities/HttpClient.h"

#include <boost/make_shared.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <mutex>

namespace {

using namespace RouterTest;
using Text = QVN::basic_stringex<wchar_t>;

std::string Policy(const std::string& policy, const std::string& name, const std::string& fallback = "<none>")
{
    Text def(W(fallback)), out;
    Repo().GetPolicy(Text(W(policy)), Text(W(name)), def, out);
    return U8(out);
}

std::string PolicyProfileValue(const std::string& key)
{
    const auto entry = Factory().GetUserProfileEntryDAO()->GetUserProfileEntry(Text(W(key)));
    return entry ? U8(entry->GetValue()) : std::string("<none>");
}

// A policy file of (policy, name, value) params.
std::string PolicyXml(const std::vector<std::tuple<std::string, std::string, std::string>>& params)
{
    // Every tuple gets a Policy element of its own, so two params of UPDATE_PLC give two elements
    // with the same DefName. The texts are pasted in unescaped: a caller must not pass quotes,
    // ampersands or angle brackets.
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Policies>";
    for (const auto& [policy, name, value] : params)
        xml += "<Policy DefName=\"" + policy + "\"><Param Name=\"" + name + "\" Value=\"" + value + "\"/></Policy>";
    return xml + "</Policies>";
}

// Stands in for the process manager: records what the router publishes.
class CPoliciesRecordingEngine : public IEngineRequests {
public:
    void PublishMsg(const boost::shared_ptr<CMsgBase>& message) override
    {
        // The same mutex guards Messages, so a message may be published on one thread while a test
        // reads the list on another.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(message);
    }
    void ProcessPowerEvent(const boost::shared_ptr<CMsgPowerEvent>&) override {}
    std::vector<boost::shared_ptr<CMsgBase>> Messages()
    {
        // The list is copied under the lock. The caller can then walk its copy while further
        // messages are appended.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }

private:
    std::mutex m_mutex;
    std::vector<boost::shared_ptr<CMsgBase>> m_messages;
};

// Puts a recording engine and a marked HTTP timeout around each test, so a test can see both what
// a policy load published and whether it applied the timeout. Everything changed outside the
// fixture is put back in TearDown.
class RouterPoliciesTest : public CRouterTest {
protected:
    void SetUp() override
    {
        CRouterTest::SetUp();
        SetEngineRequests(&m_engine);
        // The timeout is static and so outlives the test; its value is kept for TearDown. The 99
        // stored next is a marker that differs from the default 7200 and from the 30 a policy file
        // here sets, so an unchanged 99 proves that no load touched it.
        m_savedTimeout = CHttpClient::m_nTotalTimeOut.load();
        CHttpClient::m_nTotalTimeOut.store(99);
    }
    void TearDown() override
    {
        // The engine is a member of this fixture, so the pointer has to be withdrawn before the
        // fixture is destroyed; otherwise it would point at a dead object.
        SetEngineRequests(nullptr);
        CHttpClient::m_nTotalTimeOut.store(m_savedTimeout);
        CRouterTest::TearDown();
    }
    static bool StorePolicy(const std::string& name, const std::string& stage, const std::string& xml,
                            const std::string* crc = nullptr)
    {
        // With crc left null the stored file is one that loads. FilesMoveBetweenStages passes a
        // pointer to an empty string instead, which gives a file that is refused, so null and
        // empty are different requests.
        return StoreFile(name, "policy", stage, "pol", xml, "1", crc);
    }
    std::string SeedPath() const { return Root() + "/etc/quorvane/install-policy.xml"; }
    // The defaults, mode 0600 and owner root, are those of a seed that is accepted; tests of
    // refusal change one of them. Changing the owner needs the tests to run as root. A failed
    // ASSERT leaves only this helper, not the test that called it.
    void WriteSeed(const std::string& xml, mode_t mode = 0600, uid_t owner = 0)
    {
        std::filesystem::create_directories(Root() + "/etc/quorvane");
        QvTest::WriteFileBytes(SeedPath(), xml);
        // The mode is set explicitly because the one a new file gets depends on the umask, and
        // because a rewritten file keeps the mode of the earlier write.
        ASSERT_EQ(::chmod(SeedPath().c_str(), mode), 0);
        ASSERT_EQ(::chown(SeedPath().c_str(), owner, 0), 0);
    }
    std::size_t PolicyChanges()
    {
        // Counts from the start of the test, since the recorded list is not cleared between loads:
        // a test with two effective staging loads would see 2. Messages of other types are
        // skipped, and the origin of each change is checked on the way.
        std::size_t n = 0;
        for (const auto& m : m_engine.Messages())
            if (auto change = boost::dynamic_pointer_cast<CMsgPolicyChg>(m)) {
                EXPECT_EQ(change->GetOrigin(), 4);
                ++n;
            }
        return n;
    }

    // What a start of the agent does with the policies and the profile.
    void Start()
    {
        // The policies are rebuilt first, so that the profile step finds the values now in force.
        // ManagePolicies(true) by itself does not copy stored policy values into the profile, as
        // StagingLoadCopiesProfileValuesInitDoesNot shows.
        Router().ManagePolicies(true);
        Router().InitUserProfileDefaults();
    }

    // The framework builds a new fixture for each test, so the recorded list starts empty every
    // time.
    CPoliciesRecordingEngine m_engine;
    int m_savedTimeout = 0;
};

TEST_F(RouterPoliciesTest, InitWithoutFilesStoresTheDefaults)
{
    Router().ManagePolicies(true);
    EXPECT_EQ(Policy("ACTION_PLC", "SCRIPT_FAILURE_RETRY"), "3");
    EXPECT_EQ(Policy("UPDATE_PLC", "SYNC_INTERVAL"), "120");
    EXPECT_EQ(Policy("UPDATE_PLC", "MAX_SYNC_RETRY"), "1200");
    EXPECT_EQ(Policy("UPDATE_PLC", "TRANSFER_JOB_TYPE"), "1");
    HAULVariableMap templates;
    // The two long defaults are compared with what BuildRequestContexts produces rather than with
    // literals, so the policy and the request templates cannot drift apart unnoticed.
    BuildRequestContexts(templates);
    EXPECT_EQ(W(Policy("UPDATE_PLC", "SCRIPT_RESULT_REQUEST")), templates[L"SCRIPT_RESULT_REQUEST"]);
    EXPECT_EQ(W(Policy("UPDATE_PLC", "MANIFEST_FILE_CRC")), templates[L"MANIFEST_FILE_CRC"]);
    // SetUp left 99 here, so 7200 shows that the load also applied the default timeout to the HTTP
    // client.
    EXPECT_EQ(CHttpClient::m_nTotalTimeOut.load(), 7200);
    // An init load is not announced; a change message belongs to a staging load that took
    // something in.
    EXPECT_EQ(PolicyChanges(), 0u);
}

TEST_F(RouterPoliciesTest, LaterFilesWinAndStagingWinsOverAll)
{
    // X is set by the first file alone, Y by both production files and SYNC_INTERVAL by a file and
    // the defaults, so each expectation below shows one step of the precedence: prod-a, then
    // prod-b over prod-a, then 300 over 120.
    ASSERT_TRUE(StorePolicy("a-prod.xml", "production",
                            PolicyXml({{"UPDATE_PLC", "X", "prod-a"}, {"UPDATE_PLC", "Y", "prod-a"},
                                       {"UPDATE_PLC", "SYNC_INTERVAL", "300"}})));
    ASSERT_TRUE(StorePolicy("b-prod.xml", "production", PolicyXml({{"UPDATE_PLC", "Y", "prod-b"}})));
    ASSERT_TRUE(StorePolicy("c-test.xml", "test", PolicyXml({{"UPDATE_PLC", "Z", "test"}})));
    Router().ManagePolicies(true);
    EXPECT_EQ(Policy("UPDATE_PLC", "X"), "prod-a");
    EXPECT_EQ(Policy("UPDATE_PLC", "Y"), "prod-b");
    EXPECT_EQ(Policy("UPDATE_PLC", "Z"), "test");
    EXPECT_EQ(Policy("UPDATE_PLC", "SYNC_INTERVAL"), "300");

    ASSERT_TRUE(StorePolicy("d-stage.xml", "staging",
                            PolicyXml({{"UPDATE_PLC", "X", "stage"}, {"UPDATE_PLC", "Z", "stage"},
                                       {"CUSTOM_PLC", "K", "v"}})));
    // The staged file names X and Z but not Y. X goes from prod-a to stage and Z from test to
    // stage, while Y must still be prod-b: a staging load lays the new file over the others and
    // does not drop them.
    Router().ManagePolicies(false);
    EXPECT_EQ(Policy("UPDATE_PLC", "X"), "stage");
    EXPECT_EQ(Policy("UPDATE_PLC", "Y"), "prod-b");
    EXPECT_EQ(Policy("UPDATE_PLC", "Z"), "stage");
    EXPECT_EQ(Policy("CUSTOM_PLC", "K"), "v");
    // One message covers the whole staging load although three values changed, and the init load
    // before it added none.
    EXPECT_EQ(PolicyChanges(), 1u);
}

// What the host sets under "Policy" through the exported value functions
// is its own: every rebuild keeps it, with its flags, over a policy file's
// value of that name. Values written otherwise (a script's) are rebuilt away.
TEST_F(RouterPoliciesTest, ValuesTheHostSetSurviveTheRebuilds)
{
    // FILE is set by nobody but this file. Finding it later proves that the file was loaded, so
    // the surviving 45 is a real win over the file's 300.
    ASSERT_TRUE(StorePolicy("p.xml", "production",
                            PolicyXml({{"UPDATE_PLC", "SYNC_INTERVAL", "300"}, {"ACTION_PLC", "FILE", "file"}})));
    SetRepositoryValue(L"Policy/ACTION_PLC", L"HOST", L"h1");
    // The level is written with a backslash here and read back with a slash below; both name the
    // same level. The flags passed here are the read-only and persistent marks that the rebuild
    // must carry over with the value.
    SetRepositoryValueEx(L"Policy\\UPDATE_PLC", L"SYNC_INTERVAL", L"45", 1, 1);
    // This write goes straight to the repository, not through an exported function, so it does not
    // count as the host's and is gone after the next rebuild.
    Repo().SetValue(L"Policy/ACTION_PLC", L"SCRIPT", L"s");
    Router().ManagePolicies(true);
    EXPECT_EQ(Policy("ACTION_PLC", "HOST"), "h1");
    EXPECT_EQ(Policy("UPDATE_PLC", "SYNC_INTERVAL"), "45");
    EXPECT_TRUE(Repo().IsReadOnly(L"Policy/UPDATE_PLC", L"SYNC_INTERVAL"));
    EXPECT_TRUE(Repo().IsPersistent(L"Policy/UPDATE_PLC", L"SYNC_INTERVAL"));
    EXPECT_EQ(Policy("ACTION_PLC", "FILE"), "file");
    EXPECT_EQ(Policy("ACTION_PLC", "SCRIPT"), "<none>");

    // A staging load keeps them too; a value the host deleted stays deleted
    // and the file's value of that name comes in.
    EXPECT_EQ(DeleteRepositoryValue(L"Policy/ACTION_PLC", L"HOST"), 1);
    // The file offers both names: 600 is turned down because the host still holds 45, and "server"
    // is accepted because the host's HOST was deleted above.
    ASSERT_TRUE(StorePolicy("s.xml", "staging",
                            PolicyXml({{"UPDATE_PLC", "SYNC_INTERVAL", "600"}, {"ACTION_PLC", "HOST", "server"}})));
    Router().ManagePolicies(false);
    EXPECT_EQ(Policy("UPDATE_PLC", "SYNC_INTERVAL"), "45");
    EXPECT_EQ(Policy("ACTION_PLC", "HOST"), "server");
    // A full rebuild repeats the check: the deleted "h1" must not come back, and "server" must
    // still be there although its file was no longer newly staged.
    Router().ManagePolicies(true);
    EXPECT_EQ(Policy("ACTION_PLC", "HOST"), "server");
    EXPECT_EQ(Policy("UPDATE_PLC", "SYNC_INTERVAL"), "45");
}

TEST_F(RouterPoliciesTest, EmptyNamesAndValuesAreIgnored)
{
    // Each element breaks one rule: an empty value, an empty name, an element that is not Param, a
    // Policy without DefName and one whose DefName is empty. KEEP stands among them to show that
    // its neighbours do not spoil a good entry.
    ASSERT_TRUE(StorePolicy("p.xml", "production",
                            "<Policies><Policy DefName=\"UPDATE_PLC\"><Param Name=\"SYNC_INTERVAL\" Value=\"\"/>"
                            "<Param Name=\"\" Value=\"x\"/><Param Name=\"KEEP\" Value=\"1\"/>"
                            "<Other Name=\"OTHER\" Value=\"1\"/></Policy>"
                            "<Policy><Param Name=\"NODEF\" Value=\"1\"/></Policy>"
                            "<Policy DefName=\"\"><Param Name=\"EMPTYDEF\" Value=\"1\"/></Policy></Policies>"));
    Router().ManagePolicies(true);
    // The empty value counts as no value at all, so the default 120 stays instead of being
    // blanked.
    EXPECT_EQ(Policy("UPDATE_PLC", "SYNC_INTERVAL"), "120");
    EXPECT_EQ(Policy("UPDATE_PLC", "KEEP"), "1");
    EXPECT_EQ(Policy("UPDATE_PLC", "OTHER"), "<none>");
    EXPECT_EQ(Policy("UPDATE_PLC", "NODEF"), "<none>");
    // Entries without a policy name must not end up under an empty name either, so that level is
    // asked as well.
    EXPECT_EQ(Policy("", "NODEF"), "<none>");
    EXPECT_EQ(Policy("", "EMPTYDEF"), "<none>");
}

TEST_F(RouterPoliciesTest, FilesMoveBetweenStages)
{
    // An empty checksum, passed by pointer so that StorePolicy sees it as given and not as left
    // out.
    const std::string noCrc;
    ASSERT_TRUE(StorePolicy("good.xml", "staging", PolicyXml({{"UPDATE_PLC", "G", "1"}})));
    ASSERT_TRUE(StorePolicy("nocrc.xml", "staging", PolicyXml({{"UPDATE_PLC", "N", "1"}}), &noCrc));
    ASSERT_TRUE(StorePolicy("broken.xml", "staging", "<Policies><Policy DefName=\"UPDATE_PLC\">"));
    ASSERT_TRUE(StorePolicy("empty.xml", "staging", ""));
    ASSERT_TRUE(StorePolicy("local.xml", "test", PolicyXml({{"UPDATE_PLC", "T", "1"}})));
    ASSERT_TRUE(StorePolicy("bad-test.xml", "test", "not xml"));
    // The staging load judges the test files too: bad-test.xml goes to prod_error like the bad
    // staged ones, while local.xml stays in test and its value is used. Only good.xml, staged and
    // valid, moves to production.
    Router().ManagePolicies(false);
    EXPECT_EQ(StageOf("good.xml", "pol"), "production");
    EXPECT_EQ(StageOf("nocrc.xml", "pol"), "prod_error");
    EXPECT_EQ(StageOf("broken.xml", "pol"), "prod_error");
    EXPECT_EQ(StageOf("empty.xml", "pol"), "prod_error");
    EXPECT_EQ(StageOf("local.xml", "pol"), "test");
    EXPECT_EQ(StageOf("bad-test.xml", "pol"), "prod_error");
    EXPECT_EQ(Policy("UPDATE_PLC", "G"), "1");
    EXPECT_EQ(Policy("UPDATE_PLC", "T"), "1");
    EXPECT_EQ(Policy("UPDATE_PLC", "N"), "<none>");
    const std::string log = LogText();
    EXPECT_NE(log.find("ERROR [CRouter::LoadPolicies] Policy file 'broken.xml' does not parse"), std::string::npos)
        << log;
    EXPECT_NE(log.find("ERROR [CRouter::LoadPolices] Failed loading policy 'nocrc.xml' file."), std::string::npos);

    // A newer staging copy replaces the production one.
    ASSERT_TRUE(StorePolicy("good.xml", "staging", PolicyXml({{"UPDATE_PLC", "G", "2"}})));
    // good.xml is already in production under the same name, so this checks that the move replaces
    // it: the value goes from 1 to 2 and the file ends in production again.
    Router().ManagePolicies(false);
    EXPECT_EQ(StageOf("good.xml", "pol"), "production");
    EXPECT_EQ(Policy("UPDATE_PLC", "G"), "2");
}

TEST_F(RouterPoliciesTest, StagingLoadCopiesProfileValuesInitDoesNot)
{
    ASSERT_TRUE(StorePolicy("p.xml", "production",
                            PolicyXml({{"UPDATE_PLC", "USER_DEF_DATA", "ud-1"}, {"UPDATE_PLC", "SERVER", "https://a/"},
                                       {"UPDATE_PLC", "HTTP_TOTAL_TIMEOUT_IN_SECS", "30"}})));
    // The values are in force after this call, as the timeout of 30 shows, but the profile has no
    // copies yet.
    Router().ManagePolicies(true);
    EXPECT_EQ(PolicyProfileValue("USER_DEF_DATA"), "<none>");
    EXPECT_EQ(PolicyProfileValue("SERVER"), "<none>");
    EXPECT_EQ(CHttpClient::m_nTotalTimeOut.load(), 30);

    // A load without staging policy files changes nothing.
    CHttpClient::m_nTotalTimeOut.store(99);
    // The marker 99 survives although the production file says 30: with nothing staged, the load
    // ends before it applies or announces anything.
    Router().ManagePolicies(false);
    EXPECT_EQ(CHttpClient::m_nTotalTimeOut.load(), 99);
    EXPECT_EQ(PolicyChanges(), 0u);
    EXPECT_EQ(PolicyProfileValue("USER_DEF_DATA"), "<none>");

    // The staged file carries CUSTOMER_ID alone, yet USER_DEF_DATA and SERVER reach the profile
    // too. The copies are taken from the whole policy in force, production file included, and not
    // only from what was staged.
    ASSERT_TRUE(StorePolicy("s.xml", "staging", PolicyXml({{"UPDATE_PLC", "CUSTOMER_ID", "c-1"}})));
    Router().ManagePolicies(false);
    EXPECT_EQ(PolicyProfileValue("USER_DEF_DATA"), "ud-1");
    EXPECT_EQ(PolicyProfileValue("SERVER"), "https://a/");
    EXPECT_EQ(PolicyProfileValue("CUSTOMER_ID"), "c-1");
    EXPECT_EQ(CHttpClient::m_nTotalTimeOut.load(), 30);
    EXPECT_EQ(PolicyChanges(), 1u);
    // No scheduled download is loaded to take the new values.
    EXPECT_NE(LogText().find("INFO  [CRouter::ManagePolicies] Policy Update for HAUL is failed"), std::string::npos);

    // The callback's result decides which line is logged: without one the update was reported as
    // failed above, and with one returning true it is reported as successful. The profile copy is
    // made in both cases.
    Router().SetHaulValueChange([] { return true; });
    ASSERT_TRUE(StorePolicy("s2.xml", "staging", PolicyXml({{"UPDATE_PLC", "CUSTOMER_ID", "c-2"}})));
    Router().ManagePolicies(false);
    EXPECT_EQ(PolicyProfileValue("CUSTOMER_ID"), "c-2");
    EXPECT_NE(LogText().find("INFO  [CRouter::ManagePolicies] Policy Update for HAUL is successful"),
              std::string::npos);
}

TEST_F(RouterPoliciesTest, SeedComesAfterTheDefaultsAndBeforeStoredFiles)
{
    // Each name tests one layer: SYNC_INTERVAL 600 beats the default 120, SERVER is in the seed
    // alone, and CUSTOMER_ID is in both, where the stored file's "file-c" must win over "seed-c".
    WriteSeed(PolicyXml({{"UPDATE_PLC", "SYNC_INTERVAL", "600"}, {"UPDATE_PLC", "SERVER", "https://seed/"},
                         {"UPDATE_PLC", "CUSTOMER_ID", "seed-c"}}));
    ASSERT_TRUE(StorePolicy("p.xml", "production", PolicyXml({{"UPDATE_PLC", "CUSTOMER_ID", "file-c"}})));
    Router().ManagePolicies(true);
    EXPECT_EQ(Policy("UPDATE_PLC", "SYNC_INTERVAL"), "600");
    EXPECT_EQ(Policy("UPDATE_PLC", "SERVER"), "https://seed/");
    EXPECT_EQ(Policy("UPDATE_PLC", "CUSTOMER_ID"), "file-c");
}

// The seed is the administrator's word as policy files are the server's:
// a changed one takes over the profile's copies at the next start, an
// unchanged one leaves the server's later values alone.
TEST_F(RouterPoliciesTest, ChangedSeedReplacesTheProfileCopiesAtTheNextStart)
{
    // The fixed start of the log line, up to the list of changed values. Counting it tells how
    // many times a seed was applied, and adding a name to it tells which value the list begins
    // with.
    const std::string applied = "INFO  [CRouter::ManagePolicies] Install policy file '" + SeedPath() +
                                "' changed since it was last applied: ";
    WriteSeed(PolicyXml({{"UPDATE_PLC", "SERVER", "https://a/"}, {"UPDATE_PLC", "CUSTOMER_ID", "c-a"}}));
    Start();
    EXPECT_EQ(PolicyProfileValue("SERVER"), "https://a/");
    EXPECT_EQ(PolicyProfileValue("CUSTOMER_ID"), "c-a");
    // The seed has SERVER first, but the line lists CUSTOMER_ID first, so the order of the list is
    // not that of the file.
    EXPECT_NE(LogText().find(applied + "CUSTOMER_ID=c-a, SERVER=https://a/"), std::string::npos) << LogText();

    // Server policy about other things, and a start with the same seed.
    ASSERT_TRUE(StorePolicy("s.xml", "staging", PolicyXml({{"UPDATE_PLC", "SYNC_INTERVAL", "300"}})));
    Router().ManagePolicies(false);
    Start();
    EXPECT_EQ(PolicyProfileValue("SERVER"), "https://a/");
    // The log still holds the line of the first start, so a count of 1 means that the second start
    // applied nothing.
    EXPECT_EQ(Count(LogText(), applied), 1u);

    // Only SERVER differs from the seed applied before; CUSTOMER_ID is repeated unchanged and must
    // not be listed again.
    WriteSeed(PolicyXml({{"UPDATE_PLC", "SERVER", "https://b/"}, {"UPDATE_PLC", "CUSTOMER_ID", "c-a"}}));
    Start();
    EXPECT_EQ(PolicyProfileValue("SERVER"), "https://b/");
    EXPECT_EQ(PolicyProfileValue("CUSTOMER_ID"), "c-a");
    EXPECT_EQ(Count(LogText(), applied + "SERVER=https://b/"), 1u) << LogText();
    EXPECT_EQ(Count(LogText(), applied + "CUSTOMER_ID"), 1u) << "only what changed is named";

    // The server moves the agent on; the seed, rewritten with the same
    // values and another setting, does not take it back.
    ASSERT_TRUE(StorePolicy("s2.xml", "staging", PolicyXml({{"UPDATE_PLC", "SERVER", "https://c/"}})));
    Router().ManagePolicies(false);
    EXPECT_EQ(PolicyProfileValue("SERVER"), "https://c/");
    WriteSeed(PolicyXml({{"UPDATE_PLC", "CUSTOMER_ID", "c-a"}, {"UPDATE_PLC", "SYNC_INTERVAL", "90"},
                         {"UPDATE_PLC", "SERVER", "https://b/"}}));
    Start();
    EXPECT_EQ(PolicyProfileValue("SERVER"), "https://c/");
    EXPECT_EQ(Count(LogText(), applied), 2u);

    // A missing seed changes nothing either.
    ASSERT_EQ(::unlink(SeedPath().c_str()), 0);
    Start();
    EXPECT_EQ(PolicyProfileValue("SERVER"), "https://c/");
}

// A store that never recorded a seed (made by an agent that did not keep
// one) keeps the copies the policy still gives and replaces stale ones.
TEST_F(RouterPoliciesTest, StoreWithoutASeedRecordKeepsWhatThePolicyGives)
{
    const auto dao = Factory().GetUserProfileEntryDAO();
    ASSERT_TRUE(StorePolicy("p.xml", "production", PolicyXml({{"UPDATE_PLC", "SERVER", "https://c/"}})));
    // The profile entries are saved directly, without a start, so the store has copies but no
    // record of any seed. This one equals what the policy gives, the next one matches nothing.
    ASSERT_TRUE(dao->Save(boost::make_shared<Vaultrow::CUserProfileEntry>(Text(L"SERVER"), Text(L"https://c/"))));
    ASSERT_TRUE(dao->Save(boost::make_shared<Vaultrow::CUserProfileEntry>(Text(L"CUSTOMER_ID"), Text(L"old"))));
    WriteSeed(PolicyXml({{"UPDATE_PLC", "SERVER", "https://a/"}, {"UPDATE_PLC", "CUSTOMER_ID", "new"}}));
    Start();
    EXPECT_EQ(PolicyProfileValue("SERVER"), "https://c/");
    EXPECT_EQ(PolicyProfileValue("CUSTOMER_ID"), "new");
}

TEST_F(RouterPoliciesTest, SeedNotOfRootAloneIsIgnored)
{
    // A null xml stands for a well-formed seed, so that mode or owner is the only ground for
    // refusal. An empty xml asks for the oversized seed built in the loop, and other text is
    // written as it is.
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        const char* xml;
        const char* error;
    } cases[] = {
        {"another owner", 0600, 1234, nullptr, "' ignored: it must be a regular file of root's"},
        {"too large", 0600, 0, "", "' ignored: it must be smaller than 1 MiB"},
        {"others may write", 0666, 0, nullptr, "' ignored: it must be a regular file of root's"},
        {"others may read", 0644, 0, nullptr, "' ignored: it must be a regular file of root's"},
        {"does not parse", 0600, 0, "<Policies><Policy", "' ignored, it does not parse"},
    };
    for (const auto& c : cases) {
        std::string xml = c.xml ? c.xml : PolicyXml({{"UPDATE_PLC", "SERVER", "https://seed/"}});
        // The padding alone is 1 << 20 = 1048576 bytes, which is already the 1 MiB limit. Spaces
        // after the root element keep the XML well formed, so size is the only thing wrong with
        // it.
        if (c.xml && !*c.xml)
            xml = PolicyXml({{"UPDATE_PLC", "SERVER", "https://seed/"}}) + std::string(1 << 20, ' ');
        WriteSeed(xml, c.mode, c.owner);
        Router().ManagePolicies(true);
        EXPECT_EQ(Policy("UPDATE_PLC", "SERVER"), "<none>") << c.name;
        // The default 120 shows that a refused seed does not stop the load; the rest of the policy
        // is built without it.
        EXPECT_EQ(Policy("UPDATE_PLC", "SYNC_INTERVAL"), "120") << c.name;
        EXPECT_NE(LogText().find(SeedPath() + c.error), std::string::npos) << c.name << "\n" << LogText();
    }
}

TEST_F(RouterPoliciesTest, SeedLinkIsNotFollowed)
{
    WriteSeed(PolicyXml({{"UPDATE_PLC", "SERVER", "https://seed/"}}));
    const std::string target = Root() + "/etc/quorvane/elsewhere.xml";
    // A rename keeps owner and mode, so the target is still an acceptable seed of root's and the
    // link is the only reason to refuse it.
    ASSERT_EQ(::rename(SeedPath().c_str(), target.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), SeedPath().c_str()), 0);
    Router().ManagePolicies(true);
    EXPECT_EQ(Policy("UPDATE_PLC", "SERVER"), "<none>");
    // ELOOP is the error that opening a symbolic link gives when links must not be followed.
    EXPECT_NE(LogText().find(SeedPath() + "' cannot be opened: " + std::strerror(ELOOP)), std::string::npos)
        << LogText();
}

// Owned by the user the agent runs as is not enough: the seed is root's.
// The reader runs in a child process whose effective user owns the file;
// its exit code: 10 not read, 11 read, 3 the file out of its reach (0: it
// did not run).
constexpr uid_t kSeedUser = 1234;
// Set only for the child process. An ordinary run of all tests does not have it, and the child's
// test skips itself.
constexpr char kSeedChildVariable[] = "QV_SEED_AS_OWNER";

// A plain TEST, without the fixture: the child has to work on the root its parent prepared, which
// it finds through QUORVANE_ROOT, and not on a new one.
TEST(RouterPoliciesSeedChild, ReadsAsTheSeedsOwner)
{
    if (!std::getenv(kSeedChildVariable))
        GTEST_SKIP() << "run by RouterPoliciesTest.SeedOfTheRunningUserIsIgnored";
    const char* root = std::getenv("QUORVANE_ROOT");
    const std::string seed = std::string(root ? root : "") + "/etc/quorvane/install-policy.xml";
    // The process leaves through _exit, which does not flush stdio buffers, so pending output is
    // written now or lost.
    std::fflush(nullptr);
    if (::seteuid(kSeedUser) != 0 || ::access(seed.c_str(), R_OK) != 0)
        ::_exit(3);
    // ReadInstallSeed is static and needs no router in the child. Its result becomes the exit
    // code, and _exit keeps the framework from putting its own code in that place.
    std::wstring text;
    ::_exit(CRouter::ReadInstallSeed(text) ? 11 : 10);
}

TEST_F(RouterPoliciesTest, SeedOfTheRunningUserIsIgnored)
{
    // The mode is the accepted 0600 and the owner is the very user the child runs as, so ownership
    // is the only ground left for refusing the file.
    WriteSeed(PolicyXml({{"UPDATE_PLC", "SERVER", "https://seed/"}}), 0600, kSeedUser);
    // The child gives up root, so other users must be able to pass through the test's root folder
    // to reach the seed.
    ASSERT_EQ(::chmod(Root().c_str(), 0755), 0);
    const std::string output = Root() + "/seed-child.txt";
    const int status =
        QvTest::RunSelf("RouterPoliciesSeedChild.ReadsAsTheSeedsOwner", std::string(kSeedChildVariable) + "=1",
                        output, {}, 120);
    // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal is caught
    // here first.
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << QvTest::ReadFileBytes(output);
    // Exactly 10 is asked for: a child that skipped its test would end with 0 and must not pass
    // for one that refused the seed.
    EXPECT_EQ(WEXITSTATUS(status), 10) << "11: the seed was read; 3: the child could not reach it\n"
                                      << QvTest::ReadFileBytes(output);
}

// A stored list that cannot be read leaves the policies in force alone:
// nothing rebuilt from the defaults, no staged file taken, no change sent.
TEST_F(RouterPoliciesTest, UnreadableStoredFilesKeepThePolicies)
{
    ASSERT_TRUE(StorePolicy("p.xml", "production", PolicyXml({{"UPDATE_PLC", "SYNC_INTERVAL", "300"}})));
    Router().ManagePolicies(true);
    ASSERT_EQ(Policy("UPDATE_PLC", "SYNC_INTERVAL"), "300");

    // Renaming the table makes every read of the stored files fail and keeps its rows, so the old
    // state can be restored at the end.
    QvTest::ExecuteSql("ALTER TABLE files RENAME TO files_away");
    // The init load above applied a timeout, so the marker is set again; finding 99 afterwards
    // shows that neither of the two failing loads reached that step.
    CHttpClient::m_nTotalTimeOut.store(99);
    Router().ManagePolicies(true);
    Router().ManagePolicies(false);
    EXPECT_EQ(Policy("UPDATE_PLC", "SYNC_INTERVAL"), "300");
    EXPECT_EQ(CHttpClient::m_nTotalTimeOut.load(), 99);
    EXPECT_EQ(PolicyChanges(), 0u);
    EXPECT_NE(LogText().find("ERROR [CRouter::ManagePolicies] Stored policy files could not be read"),
              std::string::npos)
        << LogText();
    // Gives the table its name back, so that the store is whole when the fixture is torn down.
    QvTest::ExecuteSql("ALTER TABLE files_away RENAME TO files");
}

TEST_F(RouterPoliciesTest, ParsesTheParamsOfTheRootPoliciesElementOnly)
{
    // The entries list what must come out, in document order. The nested case expects A/n=1 alone:
    // the inner Policies element is passed over, but the Param that follows it inside A is still
    // read.
    struct Case {
        const char* name;
        const char* xml;
        std::vector<std::string> entries;
    } cases[] = {
        {"no Policies", "<Other><Policy DefName=\"A\"><Param Name=\"n\" Value=\"v\"/></Policy></Other>", {}},
        {"two policies in order",
         "<Policies><Policy DefName=\"A\"><Param Name=\"n\" Value=\"1\"/><Param Name=\"m\" Value=\"2\"/></Policy>"
         "<Policy DefName=\"B\"><Param Name=\"n\" Value=\"3\"/></Policy></Policies>",
         {"A/n=1", "A/m=2", "B/n=3"}},
        {"Policies nested in a Policy",
         "<Policies><Policy DefName=\"A\"><Policies><Policy DefName=\"B\"><Param Name=\"n\" Value=\"2\"/>"
         "</Policy></Policies><Param Name=\"n\" Value=\"1\"/></Policy></Policies>",
         {"A/n=1"}},
        {"escaped values", "<Policies><Policy DefName=\"A\"><Param Name=\"n\" Value=\"a&amp;b&lt;\"/></Policy></Policies>",
         {"A/n=a&b<"}},
    };
    for (const auto& c : cases) {
        CMarkup doc;
        doc.SetDoc(W(c.xml));
        std::vector<std::unique_ptr<PolicyEntry>> entries;
        CRouter::ParsePolicies(doc, entries);
        std::vector<std::string> got;
        // Each entry is folded into one text such as "A/n=1", so a single comparison covers
        // content, number and order.
        for (const auto& e : entries)
            got.push_back(U8(e->m_policy) + "/" + U8(e->m_name) + "=" + U8(e->m_value));
        EXPECT_EQ(got, c.entries) << c.name;
    }
}

} // namespace
