// The router's side of a synchronisation, on a real process manager (its
// scheduler, script threads and router), the real database and the real
// file request manager posting to a server on 127.0.0.1: a staged bundle
// loaded, the scheduler let go, the completion event set before the
// uploads, the host told before and after; an update with program files
// answered after the scripts were (or could not be) stopped; the
// update-in-progress flag held over a whole cycle.
#include "Common/HAULProxy.h"
#include "dataaccess/DeviceAttrQueue.h"
#include "dataaccess/IDeviceAttrQueueDAO.h"
#include "dataaccess/IScriptResultQueueDAO.h"
#include "dataaccess/ISecureFileDAO.h"
#include "dataaccess/ScriptResultQueue.h"
#include "dataaccess/SecureFile.h"
#include "engine/messages/Messages.h"
#include "engine/messages/MsgQueue.h"
#include "engine/tests/EngineTestSupport.h"
#include "engine/tests/RouterTestSupport.h"
#include "tests/support/HttpTestFixture.h"
#include "tests/support/ManagementServer.h"
#include "utilities/ProxyHelper.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

using namespace std::chrono_literals;
using QvTest::CManagementServer;
using QvTest::CTestProcMgr;
using QvTest::QueuedRows;
using QvTest::WaitUntil;
using Text = QVN::basic_stringex<wchar_t>;

const char kServerPath[] = "/agent";

// What the host's new-actions callback was told, in order.
std::mutex g_newActionsLock;
std::vector<unsigned> g_newActions;
long RecordNewActions(unsigned int starting)
{
    std::lock_guard<std::mutex> lock(g_newActionsLock);
    g_newActions.push_back(starting);
    return 0;
}
// A host whose callback throws when told that actions are about to change.
long ThrowOnStarting(unsigned int starting)
{
    RecordNewActions(starting);
    if (starting == 1)
        throw std::runtime_error("host refused");
    return 0;
}
std::vector<unsigned> NewActions()
{
    std::lock_guard<std::mutex> lock(g_newActionsLock);
    return g_newActions;
}

class RouterMessagesTest : public QvTest::CEngineTest {
protected:
    void SetUp() override
    {
        QvTest::CEngineTest::SetUp();
        QvTest::UnsetProxyVariables();
        UTILS::IProxyHelper::SetDiscovery(nullptr);
        UTILS::IProxyHelper::Create()->SetUseDirect();
        CHAULProxy::UseLibraryForTests(QV_TEST_HAULMASTER_LIBRARY);
        {
            std::lock_guard<std::mutex> lock(g_newActionsLock);
            g_newActions.clear();
        }
        m_manager = new CTestProcMgr(false, true);
        ASSERT_TRUE(m_manager->StartAndWait());
        // The identity the uploads need.
        SetProfile(L"UserID", L"user-7");
        SetProfile(L"DeviceID", L"dev-9");
        NewServer();
    }
    void TearDown() override
    {
        if (m_manager) {
            EXPECT_TRUE(CTestProcMgr::StopAndDelete(m_manager));
        }
        m_server.reset();
        SetHostCallbacks(HostCallbacks{});
        CHAULProxy::UseLibraryForTests(std::string());
        QvTest::ResetHttpEnvironment();
        QvTest::CEngineTest::TearDown();
    }

    // A server of its own for each case, so that its posts are the case's.
    void NewServer()
    {
        m_server = std::make_unique<CManagementServer>(Root());
        SetProfile(L"SERVER", Platform::Utf8ToWide(m_server->Url(kServerPath)).c_str());
    }
    CRouter& Router() { return *m_manager->GetRouter(); }
    void Push(const boost::shared_ptr<CMsgBase>& message) { Router().GetQueue()->Push(false, message); }
    void ResumeScheduler()
    {
        m_manager->FireSchedulerResume();
        ASSERT_TRUE(WaitUntil([this] { return m_manager->SchedulerRunning(); }));
    }

    static void StoreStaged(const std::string& name, const std::string& type, const std::string& actionId,
                            const std::string& bytes)
    {
        auto file = boost::make_shared<Vaultrow::CSecureFile>(Platform::Utf8ToWide(name));
        file->Write(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size()),
                    nullptr);
        file->SetType(Platform::Utf8ToWide(type));
        file->SetStage(L"staging");
        file->SetCrc(Platform::Utf8ToWide(RouterTest::Sha1Hex(bytes)));
        file->SetVersion(L"1");
        file->SetActionID(Platform::Utf8ToWide(actionId));
        ASSERT_TRUE(Factory().GetSecureFileDAO()->Save(file));
    }
    static void QueueRows()
    {
        ASSERT_TRUE(Factory().GetScriptResultQueueDAO()->Save(boost::make_shared<Vaultrow::CScriptResultQueue>(
            Text(L"A0"), 1, Text(L"A0.lua"), Text(L"hello"), 0, 0, 2, 2, 1, Text(L"0"))));
        ASSERT_TRUE(Factory().GetDeviceAttrQueueDAO()->Save(
            boost::make_shared<Vaultrow::CDeviceAttrQueue>(Text(L"Probe"), Text(L"City"), Text(L"Bern"), 0, Text(L"0"), 0)));
    }
    std::vector<std::string> PostedDocuments() const
    {
        std::vector<std::string> roots;
        for (const auto& post : m_server->Posts())
            for (const char* root : {"<ActionResult ", "<Repository "})
                if (post.body.find(root) != std::string::npos)
                    roots.emplace_back(root + 1, std::strlen(root) - 2);
        return roots;
    }
    static bool Signalled(const boost::shared_ptr<QVN::EventMgr::CEvent>& event, std::chrono::milliseconds limit = 20s)
    {
        return WaitUntil([&] { return event->isSignalled(); }, limit);
    }

    std::unique_ptr<CManagementServer> m_server;
    CTestProcMgr* m_manager = nullptr;
};

// The staged bundle is loaded and the scheduler let go when it waited; the
// download side is released before the uploads, which run either way; the
// host hears 1 before the load and 0 after the uploads (when it listens).
TEST_F(RouterMessagesTest, LoadActionsLoadsTheStageAndReleasesTheSenderBeforeTheUploads)
{
    struct Case {
        const char* name;
        bool schedulerRunning;
        bool hostListens;
    };
    const Case cases[] = {
        {"scheduler waiting for the update", false, true},
        {"scripts running meanwhile, host without callback", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewServer();
        HostCallbacks host;
        host.newActions = c.hostListens ? &RecordNewActions : nullptr;
        SetHostCallbacks(host);
        if (c.schedulerRunning)
            ResumeScheduler();
        const std::string id = c.schedulerRunning ? "A2" : "A1";
        StoreStaged(id + ".xml", "act", id, RouterTest::SimpleAction(id, {id + ".lua"}));
        StoreStaged(id + ".lua", "script", id, "return 'one'");
        QueueRows();
        m_server->SetFault(kServerPath, CManagementServer::Fault::Hold);
        const std::size_t from = Logged().size();
        const std::size_t updates = Count(Logged(), "[Router::Run] Event update");
        const std::vector<unsigned> before = NewActions();

        const auto message = boost::make_shared<CMsgLoadActions>(1);
        Push(message);
        ASSERT_TRUE(Signalled(message->GetCompletionEvent()));
        // Set while the first upload is still held by the server.
        ASSERT_TRUE(m_server->WaitHeld(1, 20000));
        EXPECT_EQ(before.size() + (c.hostListens ? 1 : 0), NewActions().size());
        ASSERT_TRUE(Factory().GetActionDAO()->GetAction(Platform::Utf8ToWide(id)));
        m_server->SetFault(kServerPath, CManagementServer::Fault::None);
        m_server->ReleaseHeld();

        ASSERT_TRUE(WaitLog("[Router::Run] Event update", updates + 1));
        ASSERT_TRUE(WaitUntil([] { return QueuedRows() == 0; }));
        const std::string log = Logged().substr(from);
        std::vector<unsigned> told = before;
        if (c.hostListens)
            told.insert(told.end(), {1, 0});
        EXPECT_EQ(told, NewActions());
        EXPECT_EQ((std::vector<std::string>{"ActionResult", "Repository"}), PostedDocuments());
        EXPECT_EQ(c.schedulerRunning ? 0u : 1u,
                  Count(log, "[Router::ProcessMsg] Scheduler and Script Threads are resumed"));
        EXPECT_TRUE(m_manager->SchedulerRunning());
        EXPECT_EQ(1u, Count(log, "Load Actions for stage: staging"));
        EXPECT_TRUE(Factory().GetSecureFileDAO()->GetSecureFiles(L"act", L"staging").empty());
        EXPECT_FALSE(Router().IsUpdateInProgress());
    }
}

// A step that throws costs none of the steps after it: the sender is
// released, the stage loaded, the rows uploaded, the host hears its 0 and
// the cycle closes.
TEST_F(RouterMessagesTest, LoadActionsFinishesTheCycleWhenAStepThrows)
{
    HostCallbacks host;
    host.newActions = &ThrowOnStarting;
    SetHostCallbacks(host);
    StoreStaged("A3.xml", "act", "A3", RouterTest::SimpleAction("A3", {"A3.lua"}));
    StoreStaged("A3.lua", "script", "A3", "return 'one'");
    QueueRows();
    Push(boost::make_shared<CMsgUpdateAvail>(1));
    const auto message = boost::make_shared<CMsgLoadActions>(1);
    Push(message);
    ASSERT_TRUE(Signalled(message->GetCompletionEvent()));
    ASSERT_TRUE(WaitLog("[Router::ProcessMsg] Failed telling the host that actions change: host refused"));
    EXPECT_TRUE(WaitUntil([] { return NewActions() == std::vector<unsigned>{1, 0}; }));
    EXPECT_TRUE(WaitUntil([this] { return !Router().IsUpdateInProgress(); }));
    EXPECT_TRUE(WaitUntil([] { return QueuedRows() == 0; }));
    EXPECT_TRUE(Factory().GetActionDAO()->GetAction(L"A3"));
}

// With no script running the answer is true and the scheduler stays
// paused for the update; a script that will not end makes it false and the
// scheduler runs on. The sender is released either way, and the cycle stays
// open until its load or no-update message.
TEST_F(RouterMessagesTest, BinaryUpdateAnswersWhetherTheScriptsStopped)
{
    // Each of the two waits for the scripts: one second.
    ASSERT_TRUE(Repo().SetPolicy(L"UPDATE_PLC", L"APPLYUPDATE_WAIT_TIME", 1));
    struct Case {
        const char* name;
        bool scriptBlocked;
        bool paused;
        const char* line;
    };
    const Case cases[] = {
        {"idle", false, true, "[Router::ProcessMsg] Scheduler and Script Threads are paused"},
        {"a script that ignores the cancel", true, false,
         "[Router::ProcessMsg] Scheduler and Script Threads are not paused successfully, updates will be postponed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResumeScheduler();
        if (c.scriptBlocked) {
            ASSERT_TRUE(RunBlocking("stuck"));
        }
        const auto message = boost::make_shared<CMsgBinUpdateAvail>(1);
        Push(message);
        ASSERT_TRUE(Signalled(message->GetCompletionEvent()));
        EXPECT_EQ(c.paused, message->IsPaused());
        ASSERT_TRUE(WaitLog(c.line));
        EXPECT_TRUE(Router().IsUpdateInProgress());
        // Paused for the update, or running on with the script's context kept.
        EXPECT_TRUE(WaitUntil([&] { return m_manager->SchedulerRunning() != c.paused; }));
        if (c.scriptBlocked) {
            ASSERT_TRUE(Release("stuck"));
        }

        Push(boost::make_shared<CMsgNoUpdate>(1));
        EXPECT_TRUE(WaitUntil([this] { return !Router().IsUpdateInProgress(); }));
        EXPECT_TRUE(WaitUntil([this] { return m_manager->SchedulerRunning(); }));
    }
}

// An update announced without program files keeps the flag through other
// messages until the cycle's closing message.
TEST_F(RouterMessagesTest, AnnouncedUpdateStaysInProgressUntilTheCycleCloses)
{
    const std::vector<std::pair<const char*, std::function<boost::shared_ptr<CMsgBase>()>>> closers = {
        {"no update", [] { return boost::make_shared<CMsgNoUpdate>(1); }},
        {"load actions", [] { return boost::make_shared<CMsgLoadActions>(1); }},
    };
    for (const auto& closer : closers) {
        SCOPED_TRACE(closer.first);
        const std::size_t announced = Count(Logged(), "Receiving Msg for updates avail without binary");
        Push(boost::make_shared<CMsgUpdateAvail>(1));
        Push(boost::make_shared<CMsgIPAddrChange>());
        ASSERT_TRUE(WaitLog("Receiving Msg for updates avail without binary", announced + 1));
        ASSERT_TRUE(WaitLog("Receiving IP Addr Change Notification", announced + 1));
        EXPECT_TRUE(Router().IsUpdateInProgress());
        Push(closer.second());
        EXPECT_TRUE(WaitUntil([this] { return !Router().IsUpdateInProgress(); }));
    }
}

// A synchronisation without news uploads the queued rows and empties the
// queues; the request context's %CRC% is filled from the map, which always
// holds the name (empty) and keeps a value of its own.
TEST_F(RouterMessagesTest, NoUpdateUploadsTheQueuedRowsWithACrcEntryAlwaysPresent)
{
    struct Case {
        const char* name;
        const wchar_t* crc;
        const char* sent;
    };
    const Case cases[] = {
        {"no value of its own", nullptr, "<Crc></Crc>"},
        {"a value kept", L"c-77", "<Crc>c-77</Crc>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewServer();
        if (c.crc)
            SetProfile(L"CRC", c.crc);
        QueueRows();
        Push(boost::make_shared<CMsgNoUpdate>(1));
        ASSERT_TRUE(WaitUntil([this] { return m_server->Posts().size() == 2; }));
        EXPECT_TRUE(WaitUntil([] { return QueuedRows() == 0; }));
        EXPECT_EQ((std::vector<std::string>{"ActionResult", "Repository"}), PostedDocuments());
        for (const auto& post : m_server->Posts()) {
            EXPECT_NE(std::string::npos, post.body.find(c.sent)) << post.body;
            EXPECT_EQ(std::string::npos, post.body.find("%CRC%")) << post.body;
        }
        EXPECT_TRUE(NewActions().empty());
    }
}

} // namespace
