// The exported value, policy, action and relay functions and the
// repository's change callback, over the engine's own objects: the
// repository singleton, a real encrypted agent database, recording host
// callbacks and a recording stand-in for the process manager.
#include "engine/RulewrightExports.h"

#include "dataaccess/DAOFactory.h"
#include "Common/EngineServices.h"
#include "engine/Repository2.h"
#include "engine/hostlink/HostCallbacks.h"
#include "engine/messages/Messages.h"
#include "platform/text/Utf.h"
#include "tests/support/DatabaseFault.h"
#include "engine/tests/AgentMachineTest.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RunSelf.h"
#include "engine/folders/EngineFolders.h"
#include "tests/support/Text.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cwchar>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Vaultrow::CAction;
using Vaultrow::CScript;

using QvTest::U8;

// A returned text as UTF-8 ("<null>" for null), released.
std::string Take(const wchar_t* owned)
{
    // Null becomes a visible marker so that a test can tell a null result from an empty text. The
    // copy is made before the release, because the buffer is gone afterwards; a pointer handed to
    // Take must not be used again.
    if (!owned)
        return "<null>";
    const std::string text = U8(owned);
    ReleaseRulewrightText(owned);
    return text;
}

// The macro is joined to the path as adjacent string literals, so it has to be defined as a quoted
// literal. The bytes read are compared as they are, so a changed line ending or a trailing newline
// in a data file fails the test.
std::string Golden(const std::string& name)
{
    return QvTest::ReadFileBytes(std::string(QV_TEST_ENGINE_SOURCES "/exports/tests/data/") + name);
}

// Every host callback call, as one line of text, from any thread.
struct CCalls {
    // The recorders below are plain function pointers with no context argument, so they need one
    // process-wide place to write to. It is built on first use and outlives the single test, which
    // is why SetUp empties it.
    static CCalls& Instance()
    {
        static CCalls calls;
        return calls;
    }
    static void Add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(Instance().m_lock);
        Instance().m_lines.push_back(line);
    }
    // Swapping under the lock hands over the lines and empties the store in one step. A second
    // call therefore gives just what was recorded since the first, and no line added by another
    // thread in between is lost.
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<std::string> out;
        out.swap(m_lines);
        return out;
    }
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// Shorthand for the recorders: a null text is written as a marker, so that a null argument and an
// empty one give different lines.
std::string T(const wchar_t* text) { return text ? U8(text) : "<null>"; }
std::string N(unsigned long v) { return std::to_string(v); }

// The recorders return their line's number with a 1 appended: 3 gives 31, 4 gives 41, up to 9
// giving 91. A relay that called the wrong callback, or dropped its result, shows up in the return
// value alone.
long RecRemediate(const wchar_t* a, const wchar_t* b, unsigned int c, unsigned int d)
{
    CCalls::Add("3 " + T(a) + "|" + T(b) + "|" + N(c) + "|" + N(d));
    return 31;
}
long RecNewActions(unsigned int flag)
{
    CCalls::Add("4 " + N(flag));
    return 41;
}
long RecNotification(unsigned int code, const wchar_t* a, const wchar_t* b)
{
    CCalls::Add("5 " + N(code) + "|" + T(a) + "|" + T(b));
    return 51;
}
// The answer written here is 6, while the dialog recorder writes 2. A test that passes the same
// variable to both can thus see that the second call really wrote it. A null answer pointer is
// accepted.
long RecMessageBox(unsigned int a, const wchar_t* b, const wchar_t* c, unsigned int d, unsigned int* answer)
{
    CCalls::Add("6 " + N(a) + "|" + T(b) + "|" + T(c) + "|" + N(d));
    if (answer)
        *answer = 6;
    return 61;
}
long RecDataChange(unsigned int code, const wchar_t* text)
{
    CCalls::Add("7 " + N(code) + "|" + T(text));
    return 71;
}
// The sixth argument is signed, so it goes through std::to_string directly; N takes an unsigned
// long and would turn -1 into a huge number.
long RecDialog(unsigned int a, const wchar_t* b, const wchar_t* c, unsigned int d, unsigned int e, int f,
               const wchar_t* g, const wchar_t* h, const wchar_t* i, unsigned int* answer)
{
    CCalls::Add("9 " + N(a) + "|" + T(b) + "|" + T(c) + "|" + N(d) + "|" + N(e) + "|" + std::to_string(f) + "|" +
                T(g) + "|" + T(h) + "|" + T(i));
    if (answer)
        *answer = 2;
    return 91;
}

HostCallbacks Recording()
{
    HostCallbacks c;
    c.remediateNotify = &RecRemediate;
    c.newActions = &RecNewActions;
    c.notification = &RecNotification;
    c.messageBox = &RecMessageBox;
    c.dataChange = &RecDataChange;
    c.dialog = &RecDialog;
    return c;
}

// Stands in for the process manager: keeps what it is handed.
class CRecordingEngine : public IEngineRequests {
public:
    // Changes made on several threads arrive here at the same time, hence the lock. Keeping the
    // shared pointer keeps the message alive after the export that made it has returned.
    void PublishMsg(const boost::shared_ptr<CMsgBase>& message) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_published.push_back(message);
    }
    void ProcessPowerEvent(const boost::shared_ptr<CMsgPowerEvent>& message) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_power.push_back(message);
    }
    // Returns a copy taken under the lock, so a test can walk it while other threads still
    // publish. The power events have no such accessor; tests read that vector directly once the
    // calls that fill it have returned.
    std::vector<boost::shared_ptr<CMsgBase>> Published()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_published;
    }
    std::mutex m_lock;
    std::vector<boost::shared_ptr<CMsgBase>> m_published;
    std::vector<boost::shared_ptr<CMsgPowerEvent>> m_power;
};

class ExportsTest : public QvTest::CAgentMachineTest {
protected:
    // Callbacks, process manager, tray status, recorded calls and the repository are process-wide,
    // so what an earlier test left behind is cleared here. The recorded calls are emptied last,
    // after the steps before them have run.
    void SetUp() override
    {
        QvTest::CAgentMachineTest::SetUp();
        WriteDebugConfig();
        PrepareAgentMachine();
        CBedrockSingleton<CRepository2>::DeleteInstance();
        SetHostCallbacks(HostCallbacks{});
        SetEngineRequests(nullptr);
        SetSysTrayStatus(0);
        CCalls::Instance().Take();
    }
    // Tests register a local object as the process manager and the registration does not own it,
    // so the pointer is cleared first, before the repository is deleted. The engine's folders are
    // reset before the base fixture ends its own work.
    void TearDown() override
    {
        SetEngineRequests(nullptr);
        SetHostCallbacks(HostCallbacks{});
        CBedrockSingleton<CRepository2>::DeleteInstance();
        SetEngineAgentFolders(Platform::CAgentFolders());
        QvTest::CAgentMachineTest::TearDown();
    }

    // Fetched anew on each use rather than kept in a member, because SetUp and TearDown delete the
    // instance and a kept reference would dangle.
    CRepository2& Repo() { return CBedrockSingleton<CRepository2>::Instance(); }
    Vaultrow::CDAOFactory& Factory() { return CBedrockSingleton<Vaultrow::CDAOFactory>::Instance(); }
    std::vector<std::string> Calls() { return CCalls::Instance().Take(); }
    // Reads the files again on each call, so lines written since the last call are included. A
    // test that stores the result checks a snapshot and must take it after the calls it is about.
    std::string Logged() const
    {
        std::string text;
        for (const std::string& name : Files("out"))
            text += Read(name);
        return text;
    }

    // The queued device-attribute rows of a destination, as "level|name|value|mode".
    std::vector<std::string> Rows(const std::wstring& destId)
    {
        std::vector<std::string> out;
        for (const auto& r : Factory().GetDeviceAttrQueueDAO()->GetDeviceAttrQueueList(0, destId))
            out.push_back(U8(r->GetLevel()) + "|" + U8(r->GetName()) + "|" + U8(r->GetValue()) + "|" +
                          std::to_string(r->GetMode()));
        return out;
    }
};

using Lines = std::vector<std::string>;

// The host hands the base folder over before the start, and the engine hands
// it on to the database layer: an unusable one is refused and logged, and
// the folders set before stay.
TEST_F(ExportsTest, TheBaseFolderIsTakenOnlyWhenAbsolute)
{
    // The folder is given without a closing slash and comes back with one: the root plus "/agent"
    // gives "/agent/Data/" for the data folder and "/agent/" for the base.
    ASSERT_EQ(1, SetRulewrightBaseFolder((Root() + "/agent").c_str()));
    EXPECT_EQ(Root() + "/agent/Data/", EngineAgentFolders().Data());
    // The query puts the database layer to use under the new folder, and the check after it then
    // looks for the file there. The destination has no rows, so the list is empty.
    EXPECT_TRUE(Rows(L"none").empty());
    EXPECT_TRUE(std::filesystem::exists(Root() + "/agent/Data/TalvoAgent.db"));
    // The cast gives the braced list a single element type; a bare nullptr next to string literals
    // would not compile in this loop. After the three refusals the base must still be the one
    // accepted above.
    for (const char* unusable : {static_cast<const char*>(nullptr), "", "relative/agent/"})
        EXPECT_EQ(0, SetRulewrightBaseFolder(unusable)) << (unusable ? unusable : "(null)");
    EXPECT_EQ(Root() + "/agent/", EngineAgentFolders().Base());
    const std::string log = Logged();
    for (const char* shown : {"\"(null)\"", "\"\"", "\"relative/agent/\""})
        EXPECT_NE(log.find(std::string("ERROR [SetRulewrightBaseFolder] no absolute base folder given: ") + shown),
                  std::string::npos)
            << shown << "\n" << log;
}

// A base folder handed over again while the engine's objects live reaches
// them: the repository saves a relative path below the new base, and the
// file-request code reads the new folders.
TEST_F(ExportsTest, ALaterBaseFolderReachesTheRepositoryAndTheServices)
{
    // Nothing deletes the repository between the two passes, so the second pass meets an object
    // that already saved below "/first". A base remembered from then would leave "/second" without
    // its file.
    for (const char* name : {"/first", "/second"}) {
        const std::string base = Root() + name;
        std::filesystem::create_directories(base);
        ASSERT_EQ(1, SetRulewrightBaseFolder(base.c_str()));
        CRepository2::Text path = L"Repository.xml";
        // The value differs between the passes, so the repository has a real change to save each
        // time.
        Repo().SetValue(L"L", L"k", Platform::Utf8ToWide(name).c_str(), 1, 0);
        Repo().Serialize(path);
        EXPECT_TRUE(std::filesystem::exists(base + "/Repository.xml")) << name;
        EXPECT_EQ(base + "/", CommonServices::Engine().AgentFolders().Base());
    }
}

TEST_F(ExportsTest, PolicyFormsGiveTheDefaultForMissingValues)
{
    CRepository2::Text seven = L"7", text = L"on";
    Repo().SetPolicy(L"P", L"n", seven);
    Repo().SetPolicy(L"P", L"t", text);

    // Three ways to look a number up: the value is there, the name is missing under a known level,
    // and the level itself is missing. The last uses -3 to show that a negative default comes back
    // unchanged.
    EXPECT_EQ(GetPolicy(L"P", L"n", 5), 7);
    EXPECT_EQ(GetPolicy(L"P", L"missing", 5), 5);
    EXPECT_EQ(GetPolicy(L"Nope", L"n", -3), -3);

    // The return value says whether the policy was found (1) or the default was used (0). The out
    // text is allocated in both cases and belongs to the caller, so Take has to release it after
    // each call.
    wchar_t* out = nullptr;
    EXPECT_EQ(GetPolicyString(L"P", L"t", L"def", &out), 1);
    EXPECT_EQ(Take(out), "on");
    EXPECT_EQ(GetPolicyString(L"P", L"missing", L"def", &out), 0);
    EXPECT_EQ(Take(out), "def");
    EXPECT_EQ(GetPolicyString(L"P", L"missing", nullptr, &out), 0);
    EXPECT_EQ(Take(out), "") << "a null default reads as empty";
}

// Each null argument is logged and answered with the empty or default result.
TEST_F(ExportsTest, NullArgumentsAreLoggedAndGiveTheEmptyResult)
{
    // The refused setters in the table are followed by a read of this value: it must still be "1",
    // which shows that a null argument stopped the write and did not store an empty text.
    Repo().SetValue(L"A", L"x", L"1");
    // A marker for an untouched output: the two refused integer reads must leave 42 in place,
    // which is checked after the loop.
    int out = 42;
    // Deliberately not null and not readable. The null-path GetPolicyString case must overwrite it
    // with an allocated text, or Take would read from address 1. That case expects "0d": the
    // return value 0 followed by the default text "d".
    wchar_t* text = reinterpret_cast<wchar_t*>(1);
    struct Case {
        const char* call;
        std::function<std::string()> run;
        const char* expect;
    };
    // The cases run in order against the same repository, and some read back the value set above,
    // so a new case must not change that value.
    const Case cases[] = {
        {"GetRepositoryValue", [] { return Take(GetRepositoryValue(nullptr, L"x")); }, "<null>"},
        {"GetRepositoryValueInt", [&] { return std::to_string(GetRepositoryValueInt(L"A", L"x", nullptr)); }, "0"},
        {"GetRepositoryValueInt", [&] { return std::to_string(GetRepositoryValueInt(L"A", nullptr, &out)); }, "0"},
        {"SetRepositoryValue", [] { SetRepositoryValue(L"A", L"x", nullptr); return Take(GetRepositoryValue(L"A", L"x")); }, "1"},
        {"SetRepositoryValueEx", [] { SetRepositoryValueEx(nullptr, L"x", L"2", 0, 0); return Take(GetRepositoryValue(L"A", L"x")); }, "1"},
        {"IncrementRepositoryValue", [] { return std::to_string(IncrementRepositoryValue(L"A", nullptr)); }, "0"},
        {"DecrementRepositoryValue", [] { return std::to_string(DecrementRepositoryValue(nullptr, L"x")); }, "0"},
        {"DeleteRepositoryValue", [] { return std::to_string(DeleteRepositoryValue(L"A", nullptr)); }, "0"},
        {"DeleteRepositoryLevel", [] { return std::to_string(DeleteRepositoryLevel(nullptr)); }, "0"},
        {"GetRepositoryLevel", [] { return Take(GetRepositoryLevel(nullptr)); }, "<null>"},
        {"IsRepositoryValueReadonly", [] { return std::to_string(IsRepositoryValueReadonly(nullptr, L"x")); }, "0"},
        {"GetRepositoryAttr", [] { return Take(GetRepositoryAttr(L"A", nullptr)); }, "<null>"},
        {"GetAllFromPolicy", [] { return Take(GetAllFromPolicy(nullptr)); }, "<null>"},
        {"GetPolicy", [] { return std::to_string(GetPolicy(L"P", nullptr, 9)); }, "9"},
        {"GetPolicyString", [] { return std::to_string(GetPolicyString(L"P", L"k", L"d", nullptr)); }, "0"},
        {"GetPolicyString", [&] { const int r = GetPolicyString(nullptr, L"k", L"d", &text); return std::to_string(r) + Take(text); }, "0d"},
        {"GetActive", [] { return Take(GetActive(L"<level name=\"A\"/>", nullptr)); }, "<null>"},
        {"RunActNow", [] { return std::to_string(RunActNow(nullptr)); }, "-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(c.run(), c.expect);
    }
    EXPECT_EQ(out, 42);
    const std::string log = Logged();
    for (const Case& c : cases) {
        if (std::string(c.call) == "RunActNow")
            continue; // refused before its argument is read: no engine runs
        // The search stops after "null ", so it does not depend on how the argument is named.
        // Where a function has two cases, one logged line satisfies both.
        EXPECT_NE(log.find(std::string("ERROR [") + c.call + "] null "), std::string::npos) << c.call;
    }
}

TEST_F(ExportsTest, GetActiveTakesTheFirstActiveLevel)
{
    // Three levels with different texts, so the result tells which level was chosen. They are
    // stored in another order than the XML lists them, so the choice cannot come from the order of
    // storing.
    Repo().SetValue(L"Cfg\\L2", L"v", L"two");
    Repo().SetValue(L"Cfg\\L3", L"v", L"three");
    Repo().SetValue(L"Cfg\\L1", L"v", L"one");
    struct Case {
        const char* what;
        const wchar_t* xml;
        const char* expect;
    };
    // In the first case L1 has 0 and is passed over, L2 matches although its name is written
    // "active", and L3 is never reached, so the result is "two". In the second, the first matching
    // data of L1 is "ACTIVE" with 0; that settles L1, its later 1 is not considered, and the
    // search goes on to L3.
    const Case cases[] = {
        {"second level active",
         L"<level name=\"Cfg\"><level name=\"L1\"><data name=\"Active\" value=\"0\"/></level>"
         L"<level name=\"L2\"><data name=\"x\" value=\"1\"/><data name=\"active\" value=\"1\"/></level>"
         L"<level name=\"L3\"><data name=\"Active\" value=\"1\"/></level></level>",
         "two"},
        {"only the first Active data counts",
         L"<level name=\"Cfg\"><level name=\"L1\"><data name=\"ACTIVE\" value=\"0\"/><data name=\"Active\" "
         L"value=\"1\"/></level><level name=\"L3\"><data name=\"Active\" value=\"1\"/></level></level>",
         "three"},
        {"value must be exactly 1",
         L"<level name=\"Cfg\"><level name=\"L1\"><data name=\"Active\" value=\" 1\"/></level>"
         L"<level name=\"L2\"><data name=\"Active\" value=\"true\"/></level></level>",
         "<null>"},
        {"data elsewhere than a level is not looked at",
         L"<level name=\"Cfg\"><data name=\"Active\" value=\"1\"/><group name=\"L1\"><data name=\"Active\" "
         L"value=\"1\"/></group></level>",
         "<null>"},
        {"active level without the value", L"<level name=\"Cfg\"><level name=\"L9\"><data name=\"Active\" value=\"1\"/></level></level>",
         "<null>"},
        {"empty level", L"<level name=\"Cfg\"/>", "<null>"},
        {"empty text", L"", "<null>"},
        {"null text", nullptr, "<null>"},
        {"not XML", L"<level name=\"Cfg\"><level name=\"L1\">", "<null>"},
        {"two roots", L"<a/><b/>", "<null>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Take(GetActive(c.xml, L"v")), c.expect);
    }
    // The repository's own text of a level goes back in as it came out.
    Repo().SetValue(L"Cfg\\L2", L"Active", L"1");
    // Held in a variable because the text must live until GetActive has parsed it, and is then
    // released by hand. Take would return UTF-8 and free the wide text that is needed here.
    const wchar_t* level = GetRepositoryLevel(L"Cfg");
    EXPECT_EQ(Take(GetActive(level, L"v")), "two");
    ReleaseRulewrightText(level);
    // The inputs that parse but name no usable level also answer null, yet without this line. So
    // of the ten cases just four are logged, and the round trip above adds none.
    EXPECT_EQ(QvTest::CLoggingTest::Count(Logged(), "ERROR [GetActive] the level is not XML"), 4u)
        << "empty, null, unclosed and two roots";
}

TEST_F(ExportsTest, RelaysPassArgumentsAndResults)
{
    unsigned int answer = 0;
    // No callbacks yet: logged, 0, the answer untouched.
    EXPECT_EQ(SendRemediateNotificationAPI(L"t", L"x", 1, 2), 0);
    EXPECT_EQ(SendNewActionsMessageAPI(1), 0);
    EXPECT_EQ(SendNotificationMessageAPI(5, L"t", L"x"), 0);
    EXPECT_EQ(SendMessageBoxAPI(1, L"t", L"x", 4, &answer), 0);
    EXPECT_EQ(SendDialogAPI(1, L"t", L"x", 2, 3, -4, L"a", L"b", L"c", &answer), 0);
    EXPECT_EQ(answer, 0u);
    const std::string log = Logged();
    for (const char* line : {"ERROR [SendRemediateNotificationAPI] null callback m_fire_OnRemediateNotifyCB_func",
                             "ERROR [SendNewActionsMessageAPI] null callback m_fire_OnNewActionsCB_func",
                             "ERROR [SendNotificationMessageAPI] null callback m_fire_OnNotificationCB_func",
                             "ERROR [SendMessageBoxAPI] null callback m_fire_OnMessageBoxCB_func",
                             "ERROR [SendDialogAPI] null callback m_fire_OnDialogCB_func"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_TRUE(Calls().empty());

    // From here on the same relays are called with the recorders in place, so the return values
    // are those of the recorders and the answers are the ones they write.
    SetHostCallbacks(Recording());
    EXPECT_EQ(SendRemediateNotificationAPI(L"title", L"text", 7, 8), 31);
    EXPECT_EQ(SendNewActionsMessageAPI(1), 41);
    EXPECT_EQ(SendNotificationMessageAPI(12, L"t", nullptr), 51);
    EXPECT_EQ(SendMessageBoxAPI(3, L"box", L"ask", 4, &answer), 61);
    EXPECT_EQ(answer, 6u);
    EXPECT_EQ(SendDialogAPI(1, L"dlg", L"body", 2, 300, -1, L"OK", L"", L"Cancel", &answer), 91);
    EXPECT_EQ(answer, 2u);
    // Compared as a whole list, so the order and the number of calls count as well as the
    // arguments. The null text arrives as null, the empty button text stays empty between the
    // bars, and -1 keeps its sign.
    EXPECT_EQ(Calls(), (Lines{"3 title|text|7|8", "4 1", "5 12|t|<null>", "6 3|box|ask|4",
                              "9 1|dlg|body|2|300|-1|OK||Cancel"}));
}

TEST_F(ExportsTest, PowerEventsAndRunNowNeedTheProcessManager)
{
    // No process manager: refused, except the filtered status change.
    EXPECT_EQ(ProcessPowerEvent(10, 0), 0);
    // Event 10 above is filtered before the process manager is needed, so it gives 0 even without
    // one. Event 4 has to be handed on and gives -1 when there is nobody to take it.
    EXPECT_EQ(ProcessPowerEvent(4, 0), -1);
    EXPECT_EQ(RunActNow(L"A1"), -1);

    CRecordingEngine engine;
    SetEngineRequests(&engine);
    EXPECT_EQ(ProcessPowerEvent(10, 0), 0);
    // The negative second parameter must reach the message as -2, which shows that it is not made
    // unsigned on the way.
    EXPECT_EQ(ProcessPowerEvent(4, -2), 0);
    // An id with a percent sign must arrive as it was given, which is compared below.
    EXPECT_EQ(RunActNow(L"A%"), 0);
    ASSERT_EQ(engine.m_power.size(), 1u) << "the status change is filtered out";
    EXPECT_EQ(engine.m_power[0]->GetWParam(), 4u);
    EXPECT_EQ(engine.m_power[0]->GetLParam(), -2);
    const auto published = engine.Published();
    ASSERT_EQ(published.size(), 1u);
    // The published messages are kept by their base type, so the cast both checks that the right
    // kind was sent and gives access to the id. The size was asserted first, since indexing an
    // empty vector would be undefined.
    const auto* runNow = dynamic_cast<CMsgRunNow*>(published[0].get());
    ASSERT_NE(runNow, nullptr);
    EXPECT_EQ(runNow->GetActionId(), L"A%");

    const std::string log = Logged();
    EXPECT_NE(log.find("DEBUG [ProcessPowerEvent] Receiving power event, wparam=4, lparam=-2"), std::string::npos);
    // One for the filtered event sent before the process manager was registered and one for the
    // event sent after, so the count covers both states.
    EXPECT_EQ(QvTest::CLoggingTest::Count(log, "[ProcessPowerEvent] Filter out the power status change event"), 2u);
}

// The process manager may be destroyed once it has unregistered: the
// unregistering waits for a power event still running through it.
TEST_F(ExportsTest, UnregisteringWaitsForCallsInFlight)
{
    // Holds a power event inside the process manager for as long as the test wants. m_inside tells
    // the test that the call has arrived and m_release lets it go on; both are guarded by m_gate.
    struct CBlockingEngine : CRecordingEngine {
        void ProcessPowerEvent(const boost::shared_ptr<CMsgPowerEvent>& message) override
        {
            std::unique_lock<std::mutex> lock(m_gate);
            m_inside = true;
            m_changed.notify_all();
            // Waiting gives m_gate back, so the test can lock it to read m_inside and later to set
            // m_release. The predicate makes a spurious wake-up or an early notification harmless.
            m_changed.wait(lock, [this] { return m_release; });
            CRecordingEngine::ProcessPowerEvent(message);
        }
        std::mutex m_gate;
        std::condition_variable m_changed;
        bool m_inside = false, m_release = false;
    } engine;
    SetEngineRequests(&engine);
    std::thread host([] { EXPECT_EQ(ProcessPowerEvent(4, 0), 0); });
    {
        // The stopper must not start before the event is inside the process manager. Otherwise the
        // unregistering could win the race, the event would be refused with -1, and there would be
        // no call in flight to wait for.
        std::unique_lock<std::mutex> lock(engine.m_gate);
        engine.m_changed.wait(lock, [&] { return engine.m_inside; });
    }
    std::atomic<bool> unregistered{false};
    // Runs on its own thread because the call is expected to block until the event is released,
    // and it is this thread that releases it.
    std::thread stopper([&] {
        SetEngineRequests(nullptr);
        unregistered = true;
    });
    // Gives the stopper time to return too early. If it is slow to start, the check still passes,
    // so a busy machine does not make the test fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(unregistered.load()) << "returned while a call still ran through the process manager";
    {
        std::lock_guard<std::mutex> lock(engine.m_gate);
        engine.m_release = true;
    }
    engine.m_changed.notify_all();
    host.join();
    stopper.join();
    EXPECT_TRUE(unregistered.load());
    // Both threads are joined, so the vector can be read without its lock. The one held event was
    // delivered, and the next is refused because nothing is registered any more.
    EXPECT_EQ(engine.m_power.size(), 1u);
    EXPECT_EQ(ProcessPowerEvent(4, 0), -1);
}

// Once the engine shuts down (until StopRulewright clears it: run in a child of its own).
TEST_F(ExportsTest, ShuttingDownRefusesEngineRequests)
{
    // The test has two roles. Without the variable it starts this program again for this one test
    // and judges the exit status; with it, it is the child and runs the checks below. The shutdown
    // state thus stays in the child and cannot make later tests of this process fail.
    if (!std::getenv("QV_EXPORTS_SHUTDOWN_CHILD")) {
        const std::string output = Root() + "/child.txt";
        const int status =
            QvTest::RunSelf("ExportsTest.ShuttingDownRefusesEngineRequests", "QV_EXPORTS_SHUTDOWN_CHILD=1", output);
        // The status is in the form wait gives, so the exit code means something only after
        // WIFEXITED. The child's output is shown on failure, since its failed checks are reported
        // there.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << QvTest::ReadFileBytes(output);
        return;
    }
    CRecordingEngine engine;
    SetEngineRequests(&engine);
    // The callback and the script subscription are set up before the shutdown, so the later
    // SetValue takes the path that would otherwise publish a message. Without them the empty list
    // at the end would prove nothing about changes.
    InstallChangeCallback();
    Repo().SetOnChangeNotifyInternal(L"P", L"v", L"@script");
    SetEngineShuttingDown();
    EXPECT_EQ(ProcessPowerEvent(10, 0), 0);
    EXPECT_EQ(ProcessPowerEvent(4, 0), -1);
    EXPECT_EQ(ProcessPowerEvent(7, 0), -1);
    EXPECT_EQ(RunActNow(L"A1"), -1);
    Repo().SetValue(L"P", L"v", L"1");
    EXPECT_TRUE(engine.Published().empty());
    EXPECT_TRUE(engine.m_power.empty());
}

TEST_F(ExportsTest, TrayStatusIsKept)
{
    EXPECT_EQ(GetSysTrayStatus(), 0);
    SetSysTrayStatus(1);
    EXPECT_EQ(GetSysTrayStatus(), 1);
    SetSysTrayStatus(0);
    EXPECT_EQ(GetSysTrayStatus(), 0);
}

// --- the change callback --------------------------------------------------

class ChangeNotificationTest : public ExportsTest {
protected:
    void SetUp() override
    {
        // Has to come first: the base SetUp clears the callbacks and deletes the repository, which
        // would undo what the next two calls set up.
        ExportsTest::SetUp();
        SetHostCallbacks(Recording());
        InstallChangeCallback();
    }
    // "7 ..." and "5 ..." lines of the changes, one per line.
    std::string Notices()
    {
        // Empties the recorded calls as it reads them, so a second use in a test starts from the
        // changes made in between.
        std::string text;
        for (const std::string& line : Calls())
            text += line + "\n";
        return text;
    }
};

TEST_F(ChangeNotificationTest, DataChangeNoticeAndTrayText)
{
    // The value holds the characters that have a special meaning in markup, so the stored text
    // fixes how they appear in a notice. It is set once before the tray option is on and once
    // after, which covers the notice with and without the tray text.
    Repo().SetValue(L"Policy", L"A", L"x<y\"'&");
    Repo().SetCmdlineOption(L"CMDLINE_SHOWDATACHGSINSYSTRAY", 1); // itself a change, with the option not yet set
    Repo().SetValue(L"Policy", L"A", L"x<y");
    Repo().SetValue(L"Policy", L"A", L"x<y"); // unchanged: no notice
    EXPECT_EQ(Notices(), Golden("exports_data_change.txt"));
    EXPECT_NE(Logged().find("DEBUG m_fire_OnDataChangeCB_func() returned: 71"), std::string::npos);
}

TEST_F(ChangeNotificationTest, SecretsAreMaskedInNoticesAndLogsButNotInQueuedRows)
{
    Repo().SetCmdlineOption(L"CMDLINE_SHOWDATACHGSINSYSTRAY", 1);
    // Setting the option is itself a change and gives notices of its own. They are dropped here so
    // that the expected text begins with the first credential.
    Calls();
    // The empty name subscribes to the whole level: the six secret names and the two plain ones
    // below each queue a row, which makes the eight rows counted at the end.
    Repo().SetOnChangeNotifyInternal(L"Creds", L"", L"d1@destination@append");
    // The names mix case and put the telling word at the start, in the middle or at the end, so a
    // match on the exact name would not be enough. The next loop uses "user" and "pw", whose
    // values are expected to be shown.
    for (const wchar_t* name :
         {L"password", L"UserPWD", L"client_secret", L"AccessToken", L"CREDENTIALS", L"passphrase"})
        Repo().SetValue(L"Creds", name, L"hunter2<&>");
    for (const wchar_t* name : {L"user", L"pw"})
        Repo().SetValue(L"Creds", name, L"shown<&>");
    EXPECT_EQ(Notices(), Golden("exports_redaction.txt"));
    const std::string log = Logged();
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << "no secret reaches the log\n" << log;
    // The queued rows are what a script asked to send: the values themselves.
    const auto rows = Rows(L"d1");
    EXPECT_EQ(rows.size(), 8u);
    // The closing 1 is the mode of an appended row, as the subscription asked for. The value is
    // unescaped and unmasked, unlike in the notices.
    EXPECT_NE(std::find(rows.begin(), rows.end(), "Creds|password|hunter2<&>|1"), rows.end());
}

TEST_F(ChangeNotificationTest, NullCallbacksAreLoggedAndTheChangeStands)
{
    SetHostCallbacks(HostCallbacks{});
    // With the option on, a change uses the tray notification as well as the data-change callback,
    // so both missing callbacks get their log line.
    Repo().SetCmdlineOption(L"CMDLINE_SHOWDATACHGSINSYSTRAY", 1);
    Repo().SetValue(L"A", L"x", L"1");
    EXPECT_EQ(Take(GetRepositoryValue(L"A", L"x")), "1");
    const std::string log = Logged();
    EXPECT_NE(log.find("ERROR [OnChangeNotification] null callback m_fire_OnDataChangeCB_func"), std::string::npos);
    EXPECT_NE(log.find("ERROR [OnChangeNotification] null callback m_fire_OnNotificationCB_func"), std::string::npos);
    // Called directly, because the SetValue calls above pass a path, a name and a value and so do
    // not reach this check.
    OnChangeNotification(nullptr, L"x", L"1");
    EXPECT_NE(Logged().find("ERROR [OnChangeNotification] null path, name or value"), std::string::npos);
}

// Each destination form, on real rows of a real encrypted database.
TEST_F(ChangeNotificationTest, DestinationsOnRealRows)
{
    CRecordingEngine engine;
    SetEngineRequests(&engine);
    auto dao = Factory().GetDeviceAttrQueueDAO();
    // An older row of each destination: overwrite replaces it, append keeps it.
    for (const wchar_t* dest : {L"ov", L"ap", L"ov2"})
        ASSERT_TRUE(dao->Save(boost::make_shared<Vaultrow::CDeviceAttrQueue>(L"P", L"v", L"old", 0, dest, 0)));

    // A destination reads as id, kind and mode, split at "@". "ap@destination@append" queues a row
    // for "ap" and keeps the older ones; "ov@destination" has no mode and replaces them. The kind
    // is matched without regard to case, the mode exactly, which is why "Append" counts as
    // overwrite.
    Repo().SetOnChangeNotifyInternal(L"P", L"v", L"noat");               // no "@": script
    Repo().SetOnChangeNotifyInternal(L"P", L"v", L"s1@SCRIPT");          // kind script, any case
    Repo().SetOnChangeNotifyInternal(L"P", L"v", L"ov@destination");     // overwrite
    Repo().SetOnChangeNotifyInternal(L"P", L"v", L"ap@destination@append");
    Repo().SetOnChangeNotifyInternal(L"P", L"v", L"ov2@destination@Append"); // not exactly "append": overwrite
    Repo().SetOnChangeNotifyInternal(L"P", L"v", L"x@mail");             // other kind: nothing
    Repo().SetOnChangeNotifyInternal(L"", L"_ALL", L"all@destination@append");
    // A single change sets off the subscriptions above together, so the checks that follow show
    // them side by side.
    Repo().SetValue(L"P", L"v", L"new");

    EXPECT_EQ(Rows(L"ov"), (Lines{"P|v|new|0"}));
    EXPECT_EQ(Rows(L"ap"), (Lines{"P|v|old|0", "P|v|new|1"}));
    EXPECT_EQ(Rows(L"ov2"), (Lines{"P|v|new|0"}));
    EXPECT_EQ(Rows(L"x"), Lines{});
    EXPECT_EQ(Rows(L"all"), (Lines{"|_ALL||1"})) << "every-change subscribers are told of \"_ALL\" at the empty path";

    const auto published = engine.Published();
    // One message each for "noat" and "s1@SCRIPT". The destination kinds write rows instead, and
    // the unknown kind "mail" gives neither.
    ASSERT_EQ(published.size(), 2u);
    for (const auto& m : published) {
        const auto* change = dynamic_cast<CMsgRespChange*>(m.get());
        ASSERT_NE(change, nullptr);
        EXPECT_EQ(change->GetPath(), L"P");
        EXPECT_EQ(change->GetName(), L"v");
    }

    // Without a process manager a script destination publishes nothing.
    SetEngineRequests(nullptr);
    // The value differs from the last one, so this is a real change and the subscriptions run
    // again. The count staying at 2 therefore comes from the missing process manager and not from
    // a skipped notice.
    Repo().SetValue(L"P", L"v", L"newer");
    EXPECT_EQ(engine.Published().size(), 2u);
}

TEST_F(ChangeNotificationTest, FailedOverwriteRemovalInsertsNothing)
{
    auto dao = Factory().GetDeviceAttrQueueDAO();
    ASSERT_TRUE(dao->Save(boost::make_shared<Vaultrow::CDeviceAttrQueue>(L"P", L"v", L"old", 0, L"d", 0)));
    // Overwrite is a removal followed by an insert. With the removal failing, an insert would
    // leave two rows for a destination that asked for just the latest one, so the insert is
    // skipped. Append has no removal step and must still work under the same fault.
    QvTest::RefuseDeletesFrom("device_attr_queue"); // inserts still work
    Repo().SetOnChangeNotifyInternal(L"P", L"v", L"d@destination@overwrite");
    Repo().SetOnChangeNotifyInternal(L"P", L"v", L"e@destination@append");
    Repo().SetValue(L"P", L"v", L"new");

    EXPECT_EQ(Rows(L"d"), (Lines{"P|v|old|0"})) << "the old row stays and no second row joins it";
    EXPECT_EQ(Rows(L"e"), (Lines{"P|v|new|1"})) << "append needs no removal";
    EXPECT_EQ(Take(GetRepositoryValue(L"P", L"v")), "new") << "the change stands";
    EXPECT_NE(Logged().find("DEBUG Failed to remove the old device attr queue records for mode overwrite and won't "
                            "insert the new record, dest:d path:P name:v"),
              std::string::npos);
}

// Changes of "@script"-subscribed items on many threads, while another
// thread holds the stand-in process manager's lock and reads the
// repository under it (as the pool's hang check does): the notices run
// outside the repository lock, so neither waits on the other for ever.
TEST_F(ChangeNotificationTest, ScriptDestinationsOnManyThreadsKeepTheLockOrder)
{
    struct CLockingEngine : CRecordingEngine {
        void PublishMsg(const boost::shared_ptr<CMsgBase>& message) override
        {
            std::lock_guard<std::recursive_mutex> lock(m_poolLock);
            CRecordingEngine::PublishMsg(message);
        }
        std::recursive_mutex m_poolLock;
    } engine;
    SetEngineRequests(&engine);
    for (int t = 0; t < 8; ++t)
        Repo().SetOnChangeNotifyInternal(L"S", (L"v" + std::to_wstring(t)).c_str(), L"@script");

    std::atomic<bool> done{false};
    // This thread takes the pool lock first and the repository's inside it. If a writer published
    // while still holding the repository lock, each would hold what the other waits for, and the
    // test would hang at the joins instead of reporting a failed check.
    std::thread checker([&] {
        while (!done.load()) {
            std::lock_guard<std::recursive_mutex> lock(engine.m_poolLock);
            int minutes = 0;
            Repo().GetPolicy(L"ACTION_PLC", L"MAX_ALLOWED_ACTION_RUN_IN_MIN", 120, &minutes);
        }
    });
    std::vector<std::thread> writers;
    // Eight threads with 50 changes each give 400 messages and 400 data-change calls. Each thread
    // writes 0 to 49 to a name of its own, so no value equals the one before it; a repeated value
    // would give no notice and break the count.
    constexpr int kChanges = 50;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([this, t] {
            const std::wstring name = L"v" + std::to_wstring(t);
            for (int i = 0; i < kChanges; ++i)
                Repo().SetValue(L"S", name.c_str(), std::to_wstring(i).c_str());
        });
    }
    for (std::thread& w : writers)
        w.join();
    // Set after the writers have finished, so the checker keeps competing for the locks during the
    // whole run.
    done = true;
    checker.join();
    // One message a change comes from the script subscription. The calls also number one a change,
    // because the tray option is off here and just the data-change callback is used.
    EXPECT_EQ(engine.Published().size(), 8u * kChanges);
    EXPECT_EQ(Calls().size(), 8u * kChanges);
}

// --- action lists -----------------------------------------------------------

class ActionListsTest : public ExportsTest {
protected:
    // Takes a date from year to second and turns it round into the order of the structure:
    // TM(2026, 1, 14, 10, 20, 30) becomes {30, 20, 10, 14, 1, 2026, 0}. Year and month are stored
    // as given, without the offsets of the C library's tm.
    static QVN::_QvnTM TM(int y, int mo, int d, int h, int mi, int s) { return QVN::_QvnTM{s, mi, h, d, mo, y, 0}; }
    // A failed ASSERT needs a function returning void and leaves just that function, so the
    // calling test goes on. The first action has its fields filled and a name that needs escaping;
    // the second has no schedule, no times and no scripts.
    void Seed()
    {
        auto actions = Factory().GetActionDAO();
        ASSERT_TRUE(actions->Save(boost::make_shared<CAction>(L"A1", L"Inventory <daily>", L"0 * * * *", 2, L"inv.lua",
                                                              L"c1", TM(2026, 1, 14, 10, 20, 30),
                                                              TM(2026, 1, 14, 11, 0, 0), 2, 3, 1, 0, L"1.2", L"Y")));
        ASSERT_TRUE(actions->Save(boost::make_shared<CAction>(L"A2", L"Never run", L"", 5, L"none.lua", L"c2",
                                                              QVN::_QvnTM{}, QVN::_QvnTM{}, 1, 1, 0, 0, L"", L"Y")));
        auto scripts = Factory().GetScriptDAO();
        // The code is passed with a length of 8, the characters of "return 1" without the
        // terminating NUL that the array also holds.
        const unsigned char code[] = "return 1";
        // Saved out of order: listed by sequence.
        ASSERT_TRUE(scripts->Save(boost::make_shared<CScript>(
            L"A1", 2, L"Inventory", L"A1-2", L"two.lua", code, 8, L"s2", L"", L"line1\r\nline2\tend\nx", -1005, 4, 0,
            L"", L"dest", L"1.0", QVN::_QvnTM{}, 7.99, 1, 5)));
        ASSERT_TRUE(scripts->Save(boost::make_shared<CScript>(L"A1", 1, L"Inventory", L"A1-1", L"one.lua", code, 8,
                                                              L"s1", L"", L"ok & <done>", 0, 12, 0, L"", L"dest",
                                                              L"1.0", TM(2026, 1, 14, 10, 20, 30), 1234.56, 50, 900)));
    }
};

TEST_F(ActionListsTest, EmptyDatabase)
{
    EXPECT_EQ(Take(GetActions()), Golden("exports_actions_empty.xml"));
    const wchar_t* tabbed = GetActionsTabbed();
    ASSERT_NE(tabbed, nullptr);
    EXPECT_EQ(tabbed[0], L'\0') << "a buffer holding only its terminating NUL";
    ReleaseRulewrightText(tabbed);
}

TEST_F(ActionListsTest, TwoActions)
{
    Seed();
    EXPECT_EQ(Take(GetActions()), Golden("exports_actions.xml"));
    EXPECT_EQ(Take(GetActionsTabbed()), Golden("exports_actions_tabbed.txt"));
    EXPECT_EQ(BuildActionsText(ActionsTextForm::kXml).utf8, Golden("exports_actions.xml"))
        << "the scripts' functions read the same text";
}

// A text that would pass the limit is counted, never built.
TEST_F(ActionListsTest, TextsPastTheLimitAreNotBuilt)
{
    Seed();
    for (const ActionsTextForm form : {ActionsTextForm::kXml, ActionsTextForm::kTabbed}) {
        // Built without a limit first, to learn the exact size. The limit is inclusive: for a text
        // of 500 bytes a limit of 500 builds it, while 499 reports it as passed, gives no text and
        // still returns a size of at least 500.
        const std::string whole = BuildActionsText(form).utf8;
        ASSERT_FALSE(whole.empty());
        const CActionsText fits = BuildActionsText(form, whole.size());
        EXPECT_FALSE(fits.passed);
        EXPECT_EQ(fits.utf8, whole);
        EXPECT_EQ(fits.size, whole.size());
        const CActionsText past = BuildActionsText(form, whole.size() - 1);
        EXPECT_TRUE(past.passed);
        EXPECT_TRUE(past.utf8.empty());
        EXPECT_GE(past.size, whole.size());
    }
}

// The exports' buffer is sized by characters: text of 2 and 3 bytes a
// character, at its end where the buffer is nearly full, neither makes it
// grow nor leaves it larger than the text.
TEST_F(ActionListsTest, TheExportsBufferHoldsItsTextExactly)
{
    ASSERT_TRUE(Factory().GetActionDAO()->Save(boost::make_shared<CAction>(
        L"W", L"Wide", L"", 1, L"w.lua", L"c", QVN::_QvnTM{}, QVN::_QvnTM{}, 1, 1, 1, 0, L"1", L"Y")));
    const unsigned char code[] = "return 1";
    int seq = 0;
    // The first tail takes two bytes a character in UTF-8 and the second three, but each fills one
    // wide character. The two results are 101000 and 101500 bytes long for 100500 characters each,
    // so a count of bytes and a count of characters differ clearly.
    for (const char* tail : {"\xD0\x96", "\xE4\xB8\xAD"}) {
        std::string result(100000, 'a');
        for (int i = 0; i < 500; ++i)
            result += tail;
        ++seq;
        auto script = boost::make_shared<CScript>(L"W", seq, L"Wide", L"W-" + std::to_wstring(seq), L"w.lua", code, 8,
                                                  L"c", L"", L"", 0, 1, 0, L"", L"d", L"", QVN::_QvnTM{}, 1, 1, 1);
        // Sets the result as raw UTF-8 in place of the empty one given to the constructor. The
        // string is moved, so it must not be read afterwards.
        script->SetResultUtf8(std::move(result));
        ASSERT_TRUE(Factory().GetScriptDAO()->Save(script));
    }
    for (const ActionsTextForm form : {ActionsTextForm::kXml, ActionsTextForm::kTabbed}) {
        SCOPED_TRACE(form == ActionsTextForm::kXml ? "GetActions" : "GetActionsTabbed");
        const wchar_t* text = form == ActionsTextForm::kXml ? GetActions() : GetActionsTabbed();
        ASSERT_NE(text, nullptr);
        const std::size_t needed = (std::wcslen(text) + 1) * sizeof(wchar_t);
        // What the allocator adds to a request rounds it up to a page at most.
        const std::size_t held = ::malloc_usable_size(const_cast<wchar_t*>(text));
        EXPECT_GE(held, needed);
        // The bound is tight enough to notice sizing by bytes. The two tails hold 500 and 1000
        // bytes more than characters; at four bytes for a wide character, that is 6000 bytes too
        // many, beyond the 4160 allowed here.
        EXPECT_LT(held, needed + 4096 + 64);
        // Comes last because Take releases the buffer, and its length and allocated size have to
        // be read before that.
        EXPECT_EQ(Take(text), BuildActionsText(form).utf8);
    }
}

// Texts the document must carry as they were always written: quotes, tabs,
// lone CRs and controls as they are (the tabbed line loses the tabs, line
// feeds and CRs of CR-LF pairs once the tabs are gone), bad UTF-8 as
// U+FFFD, an empty value as an empty element, NULL numbers as -1000,
// totals out of range clamped.
TEST_F(ActionListsTest, OddTextsKeepTheirForm)
{
    ASSERT_TRUE(Factory().GetActionDAO()->Save(boost::make_shared<CAction>(
        L"A3", L"Tab\there \"q\" 'a' & <x>\r\nnext", L"*/5 * * * *", 1, L"a&b.lua", L"c3",
        TM(2026, 2, 1, 0, 0, 1), QVN::_QvnTM{}, 4, 1, 1, 0, L"2.0\u00e9", L"Y")));
    auto scripts = Factory().GetScriptDAO();
    const unsigned char code[] = "return 1";
    struct Row {
        const char* result;
        const wchar_t* filename;
        const wchar_t* crc;
        const wchar_t* destId;
        int errorCode;
        double total;
        int min;
    };
    // The last two rows need the tabs removed before CR-LF pairs are looked for. "five", CR, tab,
    // LF, ".lua" has no pair until the tab is gone; then the pair goes too and "five.lua" is left.
    // The last result becomes "ab", CR, "c", CR, CR, "end", CR: the CRs that precede a line feed
    // go with it, the lone ones stay.
    const Row rows[] = {
        {"ok \xC3( \xFF end \xF0\x9F\x98\x80", L"f\tname.lua", L"\u00e9", L"", -1000, 1e12, -1000},
        {"lone\rCR\r\n\tx\x01y]]>\"'", L"two.lua", L"s", L"d", 3, -5.5, 0},
        {"", L"three.lua", L"", L"d", 0, 0, 1},
        {"cut\0after", L"four.lua", L"x", L"d", 0, -1e12, 2},
        {"\r\t\n", L"five\r\t\n.lua", L"y", L"d", 0, 1, 3},
        {"a\r\t\t\nb\r\tc\t\r\n\r\r\tend\r\t", L"six.lua", L"z", L"d", 0, 2, 4},
    };
    int seq = 0;
    for (const Row& r : rows) {
        ++seq;
        auto script = boost::make_shared<CScript>(L"A3", seq, L"Odd", L"A3-" + std::to_wstring(seq), r.filename, code,
                                                  8, r.crc, L"", L"", r.errorCode, seq, 0, L"", r.destId, L"",
                                                  TM(2026, 2, 1, 0, 0, seq), r.total, r.min, 9);
        // The fourth result holds a NUL in the middle. strlen would stop after "cut" and give 3,
        // so its length is given by hand: 3 + 1 + 5 = 9. If rows are added before it or its text
        // changes, both numbers here must follow.
        script->SetResultUtf8(std::string(r.result, seq == 4 ? 9 : std::strlen(r.result)));
        ASSERT_TRUE(scripts->Save(script));
    }
    EXPECT_EQ(Take(GetActions()), Golden("exports_actions_odd.xml"));
    EXPECT_EQ(Take(GetActionsTabbed()), Golden("exports_actions_odd_tabbed.txt"));
    // The same stored texts again, now from the UTF-8 builder. Together with the two checks above
    // this shows that the wide texts of the exports and the builder's bytes agree, even for the
    // replaced and control characters.
    EXPECT_EQ(BuildActionsText(ActionsTextForm::kXml).utf8, Golden("exports_actions_odd.xml"));
    EXPECT_EQ(BuildActionsText(ActionsTextForm::kTabbed).utf8, Golden("exports_actions_odd_tabbed.txt"));
}

} // namespace
