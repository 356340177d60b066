// The router's uploads of queued script results and device attributes:
// the real agent database, the real file request manager library and a
// server on 127.0.0.1 that records what it receives.
#include "Common/HAULProxy.h"
#include "engine/folders/EngineFolders.h"
#include "Common/RequestContext.h"
#include "Common/UploadProxy.h"
#include "dataaccess/DeviceAttrQueue.h"
#include "dataaccess/IDeviceAttrQueueDAO.h"
#include "dataaccess/ScriptResultQueue.h"
#include "engine/tests/RouterTestSupport.h"
#include "tests/support/DatabaseFault.h"
#include "tests/support/HttpTestFixture.h"
#include "tests/support/RunSelf.h"

#include <sqlite3.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// RouterUploads.cpp: called before each post, after the rows were marked.
std::function<void()>& RouterUploadsBeforeSendForTests();

namespace {

using namespace RouterTest;
using Text = QVN::basic_stringex<wchar_t>;
using Vars = std::map<std::wstring, std::wstring>;

// Commits of the agent database, counted by a commit hook on the pooled
// connections that the DAOs take; at the g_killAtQueueCommit-th commit that
// changes a queue table the process is killed before that commit is made.
std::atomic<int> g_commits{0};
std::atomic<bool> g_queueChanged{false};
std::atomic<int> g_queueCommits{0};
std::atomic<int> g_killAtQueueCommit{0};

void OnChange(void*, int, const char*, const char* table, sqlite3_int64)
{
    if (std::strcmp(table, "script_result_queue") == 0 || std::strcmp(table, "device_attr_queue") == 0)
        g_queueChanged = true;
}

int OnCommit(void*)
{
    ++g_commits;
    if (g_queueChanged.exchange(false) && ++g_queueCommits == g_killAtQueueCommit)
        ::raise(SIGKILL);
    return 0;
}

void OnRollback(void*) { g_queueChanged = false; }

// Hooks every connection the pool holds or gives next: more than a DAO
// call takes at once, so each commit of an upload is seen (a connection
// made later, unhooked, would show as a missing commit).
void HookCommits()
{
    std::vector<boost::intrusive_ptr<CppSQLite3DB>> held;
    for (int i = 0; i < 6; ++i)
        held.push_back(CSQLiteDBUtil::GetSystemDatabase(nullptr, true));
    for (const auto& db : held) {
        sqlite3_commit_hook(CSQLiteDBUtil::Handle(db), &OnCommit, nullptr);
        sqlite3_rollback_hook(CSQLiteDBUtil::Handle(db), &OnRollback, nullptr);
        sqlite3_update_hook(CSQLiteDBUtil::Handle(db), &OnChange, nullptr);
    }
    g_commits = 0;
    g_queueCommits = 0;
}

const char kResultContext[] = "<Context><DeviceID>%DeviceID%</DeviceID><DataCrc>%DataCrc%</DataCrc>"
                              "<Proxy>%ProxyPassword%</Proxy><Type>result</Type></Context>";
const char kAttrContext[] = "<Context><DeviceID>%DeviceID%</DeviceID><DataCrc>%DataCrc%</DataCrc>"
                            "<Type>attr</Type></Context>";
// The context of an upload made by a child process: its pid, for the
// server that ends it.
const char kChildContext[] = "<Context><Pid>%ChildPid%</Pid><DataCrc>%DataCrc%</DataCrc></Context>";
const char kSuccess[] = "<Response Status=\"true\"/>";
const char kRefused[] = "<Response Status=\"false\"/>";

std::string HaulmasterLibrary()
{
#ifdef QV_TEST_HAULMASTER_LIBRARY
    return QV_TEST_HAULMASTER_LIBRARY;
#else
    // The test program sits in <build>/bin, the libraries in <build>/lib.
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<std::size_t>(n) : 0);
    path = path.substr(0, path.rfind('/'));
    return path.substr(0, path.rfind('/')) + "/lib/libHaulmaster.so";
#endif
}

std::string ZoneText()
{
    char zone[10] = {};
    GetTimeZoneText(zone, sizeof zone);
    return zone;
}

QVN::_QvnTM Tm(int year, int month, int day, int hour, int minute, int second)
{
    QVN::_QvnTM t{};
    t.year = year;
    t.month = month;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    return t;
}

// The part of `text` from "<tag" to the end of "</tag>"; "" when absent.
std::string UploadSlice(const std::string& text, const std::string& tag)
{
    const std::size_t start = text.find("<" + tag);
    const std::string end = "</" + tag + ">";
    const std::size_t stop = text.find(end, start == std::string::npos ? 0 : start);
    if (start == std::string::npos || stop == std::string::npos)
        return std::string();
    return text.substr(start, stop + end.size() - start);
}

std::string UploadBetween(const std::string& text, const std::string& open, const std::string& close)
{
    const std::size_t start = text.find(open);
    if (start == std::string::npos)
        return std::string();
    const std::size_t stop = text.find(close, start + open.size());
    return stop == std::string::npos ? std::string() : text.substr(start + open.size(), stop - start - open.size());
}

class RouterUploadsTest : public CRouterTest {
protected:
    void SetUp() override
    {
        CRouterTest::SetUp();
        QvTest::UnsetProxyVariables();
        UTILS::IProxyHelper::SetDiscovery(nullptr);
        UTILS::IProxyHelper::Create()->SetUseDirect();
        CHAULProxy::UseLibraryForTests(HaulmasterLibrary());
        SetProfile("UserID", "user-7");
        SetProfile("DeviceID", "dev-9");
        SetTemplate(L"SCRIPT_RESULT_REQUEST", kResultContext);
        SetTemplate(L"DEVICE_ATTRIBUTE_REQUEST", kAttrContext);
        m_server = std::make_unique<QvTest::CHttpTestServer>([this](const QvTest::CHttpRequest& request) {
            std::function<void()> during;
            std::function<void(const QvTest::CHttpRequest&)> seen;
            QvTest::CHttpResponse response;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                during = m_during;
                seen = m_seen;
                response.status = m_status;
                response.body = m_reply;
            }
            if (during)
                during();
            if (seen)
                seen(request);
            return response;
        });
    }
    void TearDown() override
    {
        m_server.reset();
        CHAULProxy::UseLibraryForTests(std::string());
        QvTest::ResetHttpEnvironment();
        CRouterTest::TearDown();
    }

    static void SetProfile(const std::string& key, const std::string& value)
    {
        ASSERT_TRUE(Factory().GetUserProfileEntryDAO()->Save(
            boost::make_shared<Vaultrow::CUserProfileEntry>(Text(W(key)), Text(W(value)))));
    }
    static void SetTemplate(const wchar_t* name, const std::string& text)
    {
        Text value(W(text));
        ASSERT_TRUE(Repo().SetPolicy(L"UPDATE_PLC", name, value));
    }
    // The server's answer, and what it does while the router waits for it.
    void Answer(int status, const std::string& body, std::function<void()> during = nullptr)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_status = status;
        m_reply = body;
        m_during = std::move(during);
        m_seen = nullptr;
    }
    // The same, with what the server does knowing the request.
    void AnswerSeeing(std::function<void(const QvTest::CHttpRequest&)> seen)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_status = 200;
        m_reply = kSuccess;
        m_during = nullptr;
        m_seen = std::move(seen);
    }
    Vars UploadVars() const
    {
        return {{L"SERVER", W(m_server->Url("/upload"))}, {L"DeviceID", L"dev-9"}, {L"CRC", L""},
                {L"DataCrc", L"stale"}, {L"ProxyPassword", L"s3cr&t"}};
    }
    std::vector<std::string> Bodies() const
    {
        std::vector<std::string> bodies;
        for (const auto& r : m_server->Requests())
            bodies.push_back(r.body);
        return bodies;
    }

    static void QueueResult(const std::string& action, int seq, const std::string& result, int error = 0,
                            QVN::_QvnTM modified = Tm(2025, 5, 31, 10, 20, 30))
    {
        ASSERT_TRUE(Factory().GetScriptResultQueueDAO()->Save(boost::make_shared<Vaultrow::CScriptResultQueue>(
            Text(W(action)), seq, Text(W(action + ".lua")), Text(W(result)), error, 0, seq + 1, 1, 1, modified,
            Text(L"0"))));
    }
    static void QueueAttr(const std::string& level, const std::string& name, const std::string& value, int mode = 0,
                          QVN::_QvnTM modified = Tm(2025, 5, 31, 8, 0, 0))
    {
        ASSERT_TRUE(Factory().GetDeviceAttrQueueDAO()->Save(boost::make_shared<Vaultrow::CDeviceAttrQueue>(
            Text(W(level)), Text(W(name)), Text(W(value)), 0, modified, Text(L"0"), mode)));
    }
    // "action|status" of every queued result, queue order.
    static std::vector<std::string> Results()
    {
        std::vector<std::string> rows;
        for (int status : {0, 1})
            for (const auto& r : Factory().GetScriptResultQueueDAO()->GetScriptResultQueueList(status, L"0"))
                rows.push_back(U8(r->GetActionID()) + "|" + std::to_string(r->GetStatus()));
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    // "level/name=value|status" of every queued attribute.
    static std::vector<std::string> Attrs()
    {
        std::vector<std::string> rows;
        for (int status : {0, 1})
            for (const auto& a : Factory().GetDeviceAttrQueueDAO()->GetDeviceAttrQueueList(status, L"0"))
                rows.push_back(U8(a->GetLevel()) + "/" + U8(a->GetName()) + "=" + U8(a->GetValue()) + "|" +
                               std::to_string(a->GetStatus()));
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    std::unique_ptr<QvTest::CHttpTestServer> m_server;
    std::mutex m_lock;
    int m_status = 200;
    std::string m_reply = kSuccess;
    std::function<void()> m_during;
    std::function<void(const QvTest::CHttpRequest&)> m_seen;
};

TEST_F(RouterUploadsTest, ResultsGoAsOneDocumentBehindTheirContextAndAreDeleted)
{
    QueueResult("act-1", 2, "ok <1> & \"done\"\r\nnext");
    QueueResult("act-2", 1, "", -1005, Tm(2025, 5, 31, 11, 0, 0));
    Vars vars = UploadVars();
    ASSERT_TRUE(Router().UploadActionResult(vars));

    const auto bodies = Bodies();
    ASSERT_EQ(bodies.size(), 1u);
    const std::string zone = ZoneText();
    const std::string document = UploadSlice(bodies[0], "ActionResult");
    EXPECT_EQ(document,
              "<ActionResult Version=\"1.0\" Date=\"2025-06-01 12:00:00 " + zone + "\">"
              "<ResultItem><ActionID>act-1</ActionID><ActionSeq>2</ActionSeq><ScriptID>act-1.lua</ScriptID>"
              "<EndSeq>3</EndSeq><Status>1</Status><Result>ok &lt;1&gt; &amp; \"done\"&#13;&#10;next</Result>"
              "<ErrorCode>0</ErrorCode><modified>2025-05-31 10:20:30 " + zone + "</modified></ResultItem>"
              "<ResultItem><ActionID>act-2</ActionID><ActionSeq>1</ActionSeq><ScriptID>act-2.lua</ScriptID>"
              "<EndSeq>2</EndSeq><Status>1</Status><Result></Result><ErrorCode>-1005</ErrorCode>"
              "<modified>2025-05-31 11:00:00 " + zone + "</modified></ResultItem></ActionResult>");
    // Request root, context, document: one line, and DataCrc is the digest
    // of the document bytes as they arrived.
    const std::string context = UploadSlice(bodies[0], "Context");
    EXPECT_EQ(bodies[0].rfind("<Request>" + context + document + "</Request>", 0), 0u) << bodies[0];
    EXPECT_EQ(UploadBetween(context, "<DataCrc>", "</DataCrc>"), Sha1Hex(document));
    EXPECT_EQ(vars[L"DataCrc"], W(Sha1Hex(document)));
    EXPECT_EQ(UploadBetween(context, "<DeviceID>", "</DeviceID>"), "dev-9");
    EXPECT_EQ(UploadBetween(context, "<Proxy>", "</Proxy>"), "s3cr&amp;t");
    EXPECT_EQ(document.find('\n'), std::string::npos);

    EXPECT_TRUE(Results().empty());
    const std::string log = LogText();
    EXPECT_NE(log.find("[CRouter::UploadActionResult] Upload is successful"), std::string::npos);
    EXPECT_NE(log.find("[CRouter::UploadActionResult] request context:<Context>"), std::string::npos);
    EXPECT_EQ(log.find("s3cr"), std::string::npos) << "a secret variable reached the log";
}

TEST_F(RouterUploadsTest, AttributesGoByLevelInQueueOrder)
{
    QueueAttr("", "bare", "1");
    // Appended (mode 1) before an overwrite row of its level: still sent first.
    QueueAttr("a", "zeta", "<&\"x\"\n", 1);
    QueueAttr("b", "only", "b1", 1, Tm(2025, 1, 2, 3, 4, 5));
    QueueAttr("a", "alpha", "2");
    Vars vars = UploadVars();
    ASSERT_TRUE(Router().UploadDeviceAttr(vars));

    const auto bodies = Bodies();
    ASSERT_EQ(bodies.size(), 1u);
    const std::string zone = ZoneText();
    const std::string document = UploadSlice(bodies[0], "Repository");
    const std::string stamp = "2025-05-31 08:00:00 " + zone;
    EXPECT_EQ(document, "<Repository Version=\"1.0\" Date=\"2025-06-01 12:00:00 " + zone + "\">"
                        "<level name=\"\"><Data name=\"bare\" value=\"1\" modified=\"" + stamp + "\"/></level>"
                        "<level name=\"a\"><Data name=\"zeta\" value=\"&lt;&amp;&quot;x&quot;&#10;\" modified=\"" +
                            stamp + "\"/>"
                        "<Data name=\"alpha\" value=\"2\" modified=\"" + stamp + "\"/></level>"
                        "<level name=\"b\"><Data name=\"only\" value=\"b1\" modified=\"2025-01-02 03:04:05 " +
                            zone + "\"/></level></Repository>");
    EXPECT_EQ(UploadBetween(UploadSlice(bodies[0], "Context"), "<DataCrc>", "</DataCrc>"), Sha1Hex(document));
    // The markup class reads it back: the value keeps its line break.
    CMarkup doc;
    ASSERT_TRUE(doc.SetDoc(W(document)));
    ASSERT_TRUE(doc.FindElem(L"Repository") && doc.IntoElem() && doc.FindElem(L"level") && doc.FindElem(L"level"));
    ASSERT_TRUE(doc.IntoElem() && doc.FindElem(L"Data"));
    EXPECT_EQ(doc.GetAttrib(L"value"), L"<&\"x\"\n");
    EXPECT_TRUE(Attrs().empty());
}

TEST_F(RouterUploadsTest, FailedResultUploadKeepsRowsAndSendsThemWithNewOnesNextTime)
{
    const struct {
        int status;
        const char* reply;
    } failures[] = {{200, kRefused}, {500, "oops"}};
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.reply);
        ASSERT_TRUE(Factory().GetScriptResultQueueDAO()->Remove());
        QueueResult("kept", 1, "r");
        Answer(failure.status, failure.reply);
        Vars vars = UploadVars();
        EXPECT_FALSE(Router().UploadActionResult(vars));
        EXPECT_EQ(Results(), std::vector<std::string>{"kept|1"});

        Answer(200, kSuccess);
        QueueResult("fresh", 1, "r");
        vars = UploadVars();
        EXPECT_TRUE(Router().UploadActionResult(vars));
        const std::string last = Bodies().back();
        EXPECT_NE(last.find("<ActionID>kept</ActionID>"), std::string::npos);
        EXPECT_NE(last.find("<ActionID>fresh</ActionID>"), std::string::npos);
        EXPECT_TRUE(Results().empty());
    }
    EXPECT_NE(LogText().find("[CRouter::UploadActionResult] Upload is failed"), std::string::npos);
}

TEST_F(RouterUploadsTest, ResultQueuedDuringAnUploadGoesNextTime)
{
    QueueResult("first", 1, "r");
    Answer(200, kSuccess, [] { QueueResult("during", 1, "r"); });
    Vars vars = UploadVars();
    ASSERT_TRUE(Router().UploadActionResult(vars));
    EXPECT_EQ(Bodies()[0].find("during"), std::string::npos);
    EXPECT_EQ(Results(), std::vector<std::string>{"during|0"});

    Answer(200, kSuccess);
    vars = UploadVars();
    ASSERT_TRUE(Router().UploadActionResult(vars));
    EXPECT_NE(Bodies()[1].find("<ActionID>during</ActionID>"), std::string::npos);
    EXPECT_TRUE(Results().empty());
}

TEST_F(RouterUploadsTest, FailedAttributeUploadRestoresRowsButKeepsOnlyTheNewestOverwrite)
{
    QueueAttr("a", "x", "old");          // overwrite mode, replaced while it is sent
    QueueAttr("a", "log", "line-1", 1);  // append mode, stays
    QueueAttr("b", "y", "same");         // not replaced, stays
    Answer(200, kRefused, [] { QueueAttr("a", "x", "new"); });
    Vars vars = UploadVars();
    // False although the rows were given back: the server did not take them,
    // and true would report that failure as a success.
    EXPECT_FALSE(Router().UploadDeviceAttr(vars));
    EXPECT_EQ(Attrs(), (std::vector<std::string>{"a/log=line-1|0", "a/x=new|0", "b/y=same|0"}));
    EXPECT_NE(LogText().find("[CRouter::UploadDeviceAttr] the attributes were not uploaded; they wait for the next pass"),
              std::string::npos);
    EXPECT_NE(LogText().find("New Device Attr Records with overwrite mode are added during uploading"),
              std::string::npos);

    // A refused upload without a newer row puts every row back as it was.
    Answer(500, "down");
    vars = UploadVars();
    EXPECT_FALSE(Router().UploadDeviceAttr(vars));
    EXPECT_EQ(Attrs(), (std::vector<std::string>{"a/log=line-1|0", "a/x=new|0", "b/y=same|0"}));

    Answer(200, kSuccess, [] { QueueAttr("c", "late", "1"); });
    vars = UploadVars();
    EXPECT_TRUE(Router().UploadDeviceAttr(vars));
    EXPECT_EQ(Bodies().back().find("late"), std::string::npos);
    EXPECT_EQ(Attrs(), std::vector<std::string>{"c/late=1|0"});
}

// A throw on the way out (memory for a large document, the library) after
// the rows were marked: attributes are given back as after a failed upload,
// results stay in flight, nothing is sent.
TEST_F(RouterUploadsTest, ExceptionDuringAnUploadGivesTheRowsBack)
{
    struct CHook {
        ~CHook() { RouterUploadsBeforeSendForTests() = nullptr; }
    } reset;
    QueueResult("act", 1, "r");
    QueueAttr("a", "x", "old");
    QueueAttr("b", "y", "same");
    RouterUploadsBeforeSendForTests() = [] {
        QueueAttr("a", "x", "new");
        throw std::bad_alloc();
    };
    Vars vars = UploadVars();
    EXPECT_FALSE(Router().UploadActionResult(vars));
    EXPECT_EQ(Results(), std::vector<std::string>{"act|1"});
    EXPECT_FALSE(Router().UploadDeviceAttr(vars));
    EXPECT_EQ(Attrs(), (std::vector<std::string>{"a/x=new|0", "b/y=same|0"}));
    EXPECT_EQ(m_server->RequestCount(), 0u);
    const std::string log = LogText();
    EXPECT_NE(log.find("[CRouter::UploadActionResult] the upload stopped on an exception"), std::string::npos);
    EXPECT_NE(log.find("[CRouter::UploadDeviceAttr] the upload stopped on an exception"), std::string::npos);

    RouterUploadsBeforeSendForTests() = nullptr;
    vars = UploadVars();
    ASSERT_TRUE(Router().UploadDeviceAttr(vars));
    EXPECT_EQ(Bodies().back().find("old"), std::string::npos) << "a superseded value went out";
    EXPECT_TRUE(Attrs().empty());
}

TEST_F(RouterUploadsTest, AQueueReadThatFailsPartWaySendsAndRemovesNothing)
{
    struct CHook {
        ~CHook() { RouterUploadsBeforeSendForTests() = nullptr; }
    } reset;
    QueueResult("read", 1, "r");
    QueueResult("unreadable", 1, "r");
    // The queue becomes a view, written through to the table, whose second
    // row fails to read (abs of the smallest integer overflows) from the
    // marking on until the document is sent.
    for (const char* sql : {
             "CREATE TABLE qvtest_armed (armed INTEGER)",
             "INSERT INTO qvtest_armed VALUES (0)",
             "ALTER TABLE script_result_queue RENAME TO qvtest_queue",
             "CREATE VIEW script_result_queue AS SELECT action_id, action_seq, script_id, CASE WHEN action_id = "
             "'unreadable' AND (SELECT armed FROM qvtest_armed) = 1 THEN abs(-9223372036854775808) ELSE result END "
             "AS result, error_code, status, end_seq, action_status, run_count, mod_date, dest_id FROM qvtest_queue",
             "CREATE TRIGGER qvtest_queue_update INSTEAD OF UPDATE ON script_result_queue BEGIN UPDATE qvtest_queue "
             "SET status = NEW.status WHERE action_id = OLD.action_id AND action_seq = OLD.action_seq; "
             "UPDATE qvtest_armed SET armed = 1; END",
             "CREATE TRIGGER qvtest_queue_delete INSTEAD OF DELETE ON script_result_queue BEGIN DELETE FROM "
             "qvtest_queue WHERE action_id = OLD.action_id AND action_seq = OLD.action_seq; END",
         })
        QvTest::ExecuteSql(sql);
    RouterUploadsBeforeSendForTests() = [] { QvTest::ExecuteSql("UPDATE qvtest_armed SET armed = 0"); };
    Vars vars = UploadVars();
    EXPECT_FALSE(Router().UploadActionResult(vars));
    for (const char* sql : {"DROP VIEW script_result_queue", "DROP TABLE qvtest_armed",
                            "ALTER TABLE qvtest_queue RENAME TO script_result_queue"})
        QvTest::ExecuteSql(sql);
    EXPECT_EQ(m_server->RequestCount(), 0u);
    EXPECT_EQ(Results(), (std::vector<std::string>{"read|1", "unreadable|1"}));
    EXPECT_NE(LogText().find("reading the queued results failed"), std::string::npos);
}

TEST_F(RouterUploadsTest, AnAttributeReadThatFailsPartWaySendsAndRemovesNothing)
{
    QueueAttr("a", "read", "1");
    QueueAttr("a", "unreadable", "2");
    QueueAttr("b", "after", "3");
    // The queue becomes a view, written through to the table, whose second
    // row fails to read (abs of the smallest integer overflows) while the
    // rows are marked in flight.
    for (const char* sql : {
             "CREATE TABLE qvtest_armed (armed INTEGER)",
             "INSERT INTO qvtest_armed VALUES (0)",
             "ALTER TABLE device_attr_queue RENAME TO qvtest_queue",
             "CREATE VIEW device_attr_queue AS SELECT rowid AS rowid, level, name, CASE WHEN name = 'unreadable' "
             "AND (SELECT armed FROM qvtest_armed) = 1 THEN abs(-9223372036854775808) ELSE value END AS value, "
             "status, mod_date, dest_id, mode FROM qvtest_queue",
             "CREATE TRIGGER qvtest_queue_update INSTEAD OF UPDATE ON device_attr_queue BEGIN UPDATE qvtest_queue "
             "SET status = NEW.status WHERE rowid = OLD.rowid; UPDATE qvtest_armed SET armed = NEW.status; END",
             "CREATE TRIGGER qvtest_queue_delete INSTEAD OF DELETE ON device_attr_queue BEGIN DELETE FROM "
             "qvtest_queue WHERE rowid = OLD.rowid; END",
         })
        QvTest::ExecuteSql(sql);
    Vars vars = UploadVars();
    EXPECT_FALSE(Router().UploadDeviceAttr(vars));
    for (const char* sql : {"DROP VIEW device_attr_queue", "DROP TABLE qvtest_armed",
                            "ALTER TABLE qvtest_queue RENAME TO device_attr_queue"})
        QvTest::ExecuteSql(sql);
    EXPECT_EQ(m_server->RequestCount(), 0u);
    // The broken row also keeps them from being set waiting again: they stay
    // in flight, and the next pass marks and sends them.
    EXPECT_EQ(Attrs(), (std::vector<std::string>{"a/read=1|1", "a/unreadable=2|1", "b/after=3|1"}));
    EXPECT_NE(LogText().find("reading the queued attributes failed"), std::string::npos);

    vars = UploadVars();
    ASSERT_TRUE(Router().UploadDeviceAttr(vars));
    EXPECT_NE(Bodies().back().find("name=\"unreadable\" value=\"2\""), std::string::npos);
    EXPECT_TRUE(Attrs().empty());
}

// Rows that reach status 1 while the document is out (another pass's mark)
// were not in it: only the rows read are removed.
TEST_F(RouterUploadsTest, OnlyTheAttributesSentAreRemoved)
{
    QueueAttr("a", "x", "sent");
    Answer(200, kSuccess, [] {
        QueueAttr("a", "y", "late");
        ASSERT_TRUE(Factory().GetDeviceAttrQueueDAO()->UpdateStatus(1, L"0"));
    });
    Vars vars = UploadVars();
    ASSERT_TRUE(Router().UploadDeviceAttr(vars));
    EXPECT_EQ(Bodies().back().find("late"), std::string::npos);
    EXPECT_EQ(Attrs(), std::vector<std::string>{"a/y=late|1"});
}

// However it ends, an upload commits once to mark its rows and at most once
// more, to remove them or to give attributes back.
TEST_F(RouterUploadsTest, AnUploadCommitsOnceToMarkAndOnceToRemoveOrGiveBack)
{
    struct CHook {
        ~CHook() { RouterUploadsBeforeSendForTests() = nullptr; }
    } reset;
    const struct {
        const char* name;
        bool results;
        int status;
        const char* reply;
        bool replaceWhileSent; // the test's own insert is one commit more
        int commits;
    } cases[] = {
        {"results taken", true, 200, kSuccess, false, 2},
        {"results refused", true, 200, kRefused, false, 1},
        {"attributes taken", false, 200, kSuccess, false, 2},
        {"attributes refused", false, 500, "down", false, 2},
        {"attributes refused, one replaced meanwhile", false, 200, kRefused, true, 3},
    };
    // The first upload's client records who is signed in, once.
    QueueResult("first", 1, "r");
    Vars first = UploadVars();
    ASSERT_TRUE(Router().UploadActionResult(first));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Factory().GetScriptResultQueueDAO()->Remove());
        ASSERT_TRUE(Factory().GetDeviceAttrQueueDAO()->Remove());
        for (int i = 0; i < 40; ++i) {
            QueueResult("act-" + std::to_string(i), i, "r");
            QueueAttr("l" + std::to_string(i % 4), "n" + std::to_string(i), "v");
        }
        Answer(c.status, c.reply);
        RouterUploadsBeforeSendForTests() = nullptr;
        if (c.replaceWhileSent)
            RouterUploadsBeforeSendForTests() = [] { QueueAttr("l1", "n1", "newer"); };
        Vars vars = UploadVars();
        HookCommits();
        const bool taken = c.results ? Router().UploadActionResult(vars) : Router().UploadDeviceAttr(vars);
        EXPECT_EQ(taken, c.reply == kSuccess);
        EXPECT_EQ(g_commits, c.commits);
    }
    const auto attrs = Attrs();
    EXPECT_EQ(attrs.size(), 40u);
    EXPECT_NE(std::find(attrs.begin(), attrs.end(), "l1/n1=newer|0"), attrs.end());
    EXPECT_EQ(std::find(attrs.begin(), attrs.end(), "l1/n1=v|0"), attrs.end());
}

// A child process uploads and is killed: at the commit that marks the rows
// ("mark"), before the post ("post"), by the server once the body arrived
// ("server") or at the commit that removes the rows ("remove"). Its rows
// and identity are the parent's: the same machine root. Variable:
// "results|attributes;<point>;<server url>".
constexpr char kKillVariable[] = "QV_UPLOAD_KILL";

TEST(RouterUploadsKill, Child)
{
    const char* spec = std::getenv(kKillVariable);
    if (!spec)
        GTEST_SKIP() << "run by RouterUploadsTest.NoQueuedRowIsLostWhereverAnUploadIsKilled";
    std::stringstream in(spec);
    std::string what, point, url;
    std::getline(in, what, ';');
    std::getline(in, point, ';');
    std::getline(in, url);
    SetEngineAgentFolders(Platform::CAgentFolders::FromBase(std::string(std::getenv("QUORVANE_ROOT")) + "/base/"));
    QvTest::UnsetProxyVariables();
    UTILS::IProxyHelper::SetDiscovery(nullptr);
    UTILS::IProxyHelper::Create()->SetUseDirect();
    CHAULProxy::UseLibraryForTests(HaulmasterLibrary());
    Text context(W(kChildContext));
    ASSERT_TRUE(Repo().SetPolicy(L"UPDATE_PLC", L"SCRIPT_RESULT_REQUEST", context));
    ASSERT_TRUE(Repo().SetPolicy(L"UPDATE_PLC", L"DEVICE_ATTRIBUTE_REQUEST", context));
    if (point == "post")
        RouterUploadsBeforeSendForTests() = [] { ::raise(SIGKILL); };
    CRouter router;
    Vars vars = {{L"SERVER", W(url)}, {L"ChildPid", std::to_wstring(::getpid())}};
    HookCommits();
    g_killAtQueueCommit = point == "mark" ? 1 : point == "remove" ? 2 : 0;
    const bool taken = what == "results" ? router.UploadActionResult(vars) : router.UploadDeviceAttr(vars);
    ADD_FAILURE() << "the upload ended (" << taken << ") instead of being killed at " << point;
}

// Nothing queued is lost: rows marked but not removed go with the next
// upload, a row queued while the body was out is kept; and rows go twice
// only when the server had them before the kill.
TEST_F(RouterUploadsTest, NoQueuedRowIsLostWhereverAnUploadIsKilled)
{
    const struct {
        bool results;
        const char* point;
        bool serverHadThem;
    } cases[] = {
        {true, "mark", false},  {true, "post", false},  {true, "server", true},  {true, "remove", true},
        {false, "mark", false}, {false, "post", false}, {false, "server", true}, {false, "remove", true},
    };
    for (const auto& c : cases) {
        const std::string what = c.results ? "results" : "attributes";
        SCOPED_TRACE(what + " killed at " + c.point);
        ASSERT_TRUE(Factory().GetScriptResultQueueDAO()->Remove());
        ASSERT_TRUE(Factory().GetDeviceAttrQueueDAO()->Remove());
        const auto queue = [&c](const std::string& name) {
            if (c.results)
                QueueResult(name, 1, "r");
            else
                QueueAttr("a", name, "v");
        };
        const auto sent = [&c](const std::string& body, const std::string& name) {
            const std::string mark = c.results ? "<ActionID>" + name + "</ActionID>" : "name=\"" + name + "\"";
            return body.find(mark) != std::string::npos;
        };
        queue("one");
        queue("two");
        const bool killByServer = std::string(c.point) == "server";
        AnswerSeeing([&queue, killByServer](const QvTest::CHttpRequest& request) {
            queue("during");
            const int pid = std::atoi(UploadBetween(request.body, "<Pid>", "</Pid>").c_str());
            if (killByServer && pid > 1 && pid != ::getpid())
                ::kill(pid, SIGKILL);
        });
        const std::size_t before = m_server->RequestCount();
        QvTest::CTempDir folder;
        const std::string output = folder.Path() + "/child.txt";
        const int status = QvTest::RunSelf(
            "RouterUploadsKill.Child",
            std::string(kKillVariable) + "=" + what + ";" + c.point + ";" + m_server->Url("/upload"), output, {}, 120);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << QvTest::ReadFileBytes(output);
        ASSERT_EQ(m_server->RequestCount() - before, c.serverHadThem ? 1u : 0u);

        Answer(200, kSuccess);
        Vars vars = UploadVars();
        ASSERT_TRUE(c.results ? Router().UploadActionResult(vars) : Router().UploadDeviceAttr(vars));
        EXPECT_TRUE(c.results ? Results().empty() : Attrs().empty());
        const auto bodies = Bodies();
        const auto times = [&](const std::string& name) {
            int n = 0;
            for (std::size_t i = before; i < bodies.size(); ++i)
                n += sent(bodies[i], name);
            return n;
        };
        EXPECT_EQ(times("one"), c.serverHadThem ? 2 : 1);
        EXPECT_EQ(times("two"), c.serverHadThem ? 2 : 1);
        EXPECT_EQ(times("during"), c.serverHadThem ? 1 : 0);
    }
}

// A large document with characters of every UTF-8 length: the digest taken
// a slice at a time is the one of the bytes the server received.
TEST_F(RouterUploadsTest, DataCrcOfALargeDocumentIsTheDigestOfTheBytesSent)
{
    std::string result;
    for (int i = 0; i < 9000; ++i)
        result += "aÃ©â¬ð<";
    QueueResult("big", 1, result);
    Vars vars = UploadVars();
    ASSERT_TRUE(Router().UploadActionResult(vars));
    const std::string body = Bodies().at(0);
    const std::string document = UploadSlice(body, "ActionResult");
    ASSERT_GT(document.size(), 100000u);
    EXPECT_EQ(UploadBetween(UploadSlice(body, "Context"), "<DataCrc>", "</DataCrc>"), Sha1Hex(document));
}

// Written straight from the rows as they are read, the body is byte for
// byte the one built from the records the list read gives: a large
// document whose pieces end inside characters of every UTF-8 length, and
// text XML cannot carry.
TEST_F(RouterUploadsTest, LargeBodyFromTheRowsIsTheBodyOfTheRecords)
{
    std::string result;
    for (int i = 0; i < 20000; ++i)
        result += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80<\r\n";
    QueueResult("big", 1, result, -1005);
    QueueResult("odd", 2, std::string("x\x01y\xEF\xBF\xBEz&\"'\t"), 0, Tm(2024, 2, 29, 23, 59, 58));
    for (int i = 0; i < 300; ++i)
        QueueResult("row-" + std::to_string(i), i, "\xE4\xB8\xAD" + std::to_string(i));
    const auto records = Factory().GetScriptResultQueueDAO()->GetScriptResultQueueList(0, L"0");
    const std::string expected = U8(CRouter::ActionResultDocument(records, FixedNow()));
    ASSERT_GT(expected.size(), 3u * 65536);

    Vars vars = UploadVars();
    ASSERT_TRUE(Router().UploadActionResult(vars));
    const std::string body = Bodies().at(0);
    const std::string context = UploadSlice(body, "Context");
    EXPECT_TRUE(body == "<Request>" + context + expected + "</Request>\r\n") << body.size() << " " << expected.size();
    EXPECT_EQ(UploadBetween(context, "<DataCrc>", "</DataCrc>"), Sha1Hex(expected));
    EXPECT_TRUE(Results().empty());
}

// The widest parts a row's time can hold still print in full.
TEST(RouterUploadsStamp, WidestTimePartsPrintInFull)
{
    const auto row = boost::make_shared<Vaultrow::CScriptResultQueue>(
        Text(L"a"), 1, Text(L"s"), Text(L"r"), 0, 1, 1, 1, 1, Tm(INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX),
        Text(L"0"));
    const std::string document = U8(CRouter::ActionResultDocument({row}, QVN::CQvnTime(2024, 3, 1, 0, 0, 1)));
    const std::string big = "2147483647";
    EXPECT_NE(document.find("<modified>" + big + "-" + big + "-" + big + " " + big + ":" + big + ":" + big + " " +
                            ZoneText() + "</modified>"),
              std::string::npos)
        << document;
}

// Each character class as an element's text and as an attribute's value:
// quotes and tabs escaped only in attributes, line breaks always as
// references, characters XML cannot carry replaced; numbers of any sign.
TEST(RouterUploadsEscape, TextAndAttributeValuesEscapeByWhereTheyStand)
{
    struct Case {
        std::wstring value;
        std::string element, attribute;
    } cases[] = {
        {L"plain", "plain", "plain"},
        {L"", "", ""},
        {L"a<b>&c", "a&lt;b&gt;&amp;c", "a&lt;b&gt;&amp;c"},
        {L"\"q'", "\"q'", "&quot;q&apos;"},
        {L"\t\r\n", "\t&#13;&#10;", "&#9;&#13;&#10;"},
        {std::wstring(L"x\x01y") + wchar_t(0xD800) + L"\uFFFEz", "x\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBDz",
         "x\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBDz"},
        {L"\u00e9\u4e2d<", "\xC3\xA9\xE4\xB8\xAD&lt;", "\xC3\xA9\xE4\xB8\xAD&lt;"},
    };
    const QVN::CQvnTime now(2024, 3, 1, 0, 0, 1);
    for (const Case& c : cases) {
        const auto result = boost::make_shared<Vaultrow::CScriptResultQueue>(
            Text(L"a"), -7, Text(L"s"), Text(c.value), INT_MIN, 1, 0, 1, 1, Tm(2025, 1, 2, 3, 4, 5), Text(L"0"));
        const auto attr = boost::make_shared<Vaultrow::CDeviceAttrQueue>(Text(L"l"), Text(L"n"), Text(c.value), 0,
                                                                         Tm(2025, 1, 2, 3, 4, 5), Text(L"0"), 0);
        const std::string results = U8(CRouter::ActionResultDocument({result}, now));
        const std::string attrs = U8(CRouter::DeviceAttrDocument({attr}, now));
        EXPECT_NE(results.find("<ActionSeq>-7</ActionSeq><ScriptID>s</ScriptID><EndSeq>0</EndSeq>"
                               "<Status>1</Status><Result>" +
                               c.element + "</Result><ErrorCode>-2147483648</ErrorCode><modified>2025-01-02 03:04:05 "),
                  std::string::npos)
            << results;
        EXPECT_NE(attrs.find("<Data name=\"n\" value=\"" + c.attribute + "\" modified=\"2025-01-02 03:04:05 "),
                  std::string::npos)
            << attrs;
    }
}

// The upload proxy takes a moved text's buffer, and lets it go once the
// library holds the body.
TEST_F(RouterUploadsTest, UploadProxyTakesTheMovedBufferAndReleasesIt)
{
    std::wstring data(L"<Context/>");
    data.reserve(1 << 16);
    const wchar_t* buffer = data.data();
    CUploadProxy proxy(UPLOAD_POST);
    proxy.AddData(std::move(data));
    EXPECT_EQ(proxy.Data().data(), buffer);
    EXPECT_TRUE(proxy.Upload(L"Request", W(m_server->Url("/upload")), 1));
    EXPECT_TRUE(proxy.Data().empty());
    EXPECT_EQ(proxy.Data().capacity(), std::wstring().capacity());
    EXPECT_EQ(Bodies().at(0).rfind("<Request><Context/></Request>", 0), 0u);
}

TEST_F(RouterUploadsTest, NothingIsMarkedOrSentWhenTheUploadCannotGo)
{
    QueueResult("act", 1, "r");
    QueueAttr("a", "x", "1");

    // No UserID: the pre-upload check holds both back and touches nothing.
    SetProfile("UserID", "");
    Vars vars = UploadVars();
    EXPECT_TRUE(Router().UploadActionResult(vars));
    EXPECT_TRUE(Router().UploadDeviceAttr(vars));
    EXPECT_EQ(Results(), std::vector<std::string>{"act|0"});
    EXPECT_EQ(Attrs(), std::vector<std::string>{"a/x=1|0"});
    EXPECT_EQ(m_server->RequestCount(), 0u);
    const std::string log = LogText();
    EXPECT_NE(log.find("[CRouter::UploadActionResult] won't upload action results since UserID or DeviceID or URL "
                       "is empty."),
              std::string::npos);
    EXPECT_NE(log.find("[CRouter::UploadDeviceAttr] won't upload device attr since UserID or DeviceID  or URL is "
                       "empty."),
              std::string::npos);

    // No request context: the rows stay in flight for the next pass, nothing is sent.
    SetProfile("UserID", "user-7");
    SetTemplate(L"SCRIPT_RESULT_REQUEST", "");
    EXPECT_FALSE(Router().UploadActionResult(vars));
    EXPECT_EQ(Results(), std::vector<std::string>{"act|1"});
    EXPECT_EQ(m_server->RequestCount(), 0u);
    EXPECT_NE(LogText().find("[CRouter::UploadActionResult] Couldn't get the request context, upload is aborted"),
              std::string::npos);
}

TEST_F(RouterUploadsTest, EmptyQueuesSendNothing)
{
    Vars vars = UploadVars();
    EXPECT_FALSE(Router().UploadActionResult(vars));
    EXPECT_FALSE(Router().UploadDeviceAttr(vars));
    EXPECT_EQ(m_server->RequestCount(), 0u);
    const std::string log = LogText();
    EXPECT_NE(log.find("[CRouter::UploadActionResult] no results at script_result_queue to upload."),
              std::string::npos);
    EXPECT_NE(log.find("[CRouter::UploadDeviceAttr] no attributes at device_attr_queue to upload."),
              std::string::npos);
}

// The zone text of the dates, for TZ values set in a child process (away
// from the other threads' localtime calls). The child gets "TZ=text;...".
constexpr char kUploadZoneVariable[] = "QV_UPLOAD_ZONES";

TEST(RouterUploadsZone, Child)
{
    const char* zones = std::getenv(kUploadZoneVariable);
    if (!zones)
        GTEST_SKIP() << "run by RouterUploadsZone.DatesCarryTheLocalZone";
    std::stringstream list(zones);
    std::string entry;
    while (std::getline(list, entry, ';')) {
        const std::string tz = entry.substr(0, entry.find('='));
        const std::string text = entry.substr(entry.find('=') + 1);
        ::setenv("TZ", tz.c_str(), 1);
        ::tzset();
        const auto result = boost::make_shared<Vaultrow::CScriptResultQueue>(
            Text(L"a"), 1, Text(L"s"), Text(L"r"), 0, 1, 1, 1, 1, Tm(2024, 2, 29, 23, 59, 58), Text(L"0"));
        const auto attr = boost::make_shared<Vaultrow::CDeviceAttrQueue>(Text(L"l"), Text(L"n"), Text(L"v"), 1,
                                                                         Tm(2024, 2, 29, 1, 2, 3), Text(L"0"), 0);
        const QVN::CQvnTime now(2024, 3, 1, 0, 0, 1);
        const std::string results = U8(CRouter::ActionResultDocument({result}, now));
        const std::string attrs = U8(CRouter::DeviceAttrDocument({attr}, now));
        EXPECT_NE(results.find("Date=\"2024-03-01 00:00:01 " + text + "\""), std::string::npos) << tz << results;
        EXPECT_NE(results.find("<modified>2024-02-29 23:59:58 " + text + "</modified>"), std::string::npos)
            << tz << results;
        EXPECT_NE(attrs.find("modified=\"2024-02-29 01:02:03 " + text + "\""), std::string::npos) << tz << attrs;
    }
}

TEST(RouterUploadsZone, DatesCarryTheLocalZone)
{
    QvTest::CTempDir root;
    const std::string output = root.Path() + "/child.txt";
    const int status = QvTest::RunSelf("RouterUploadsZone.Child",
                                       std::string(kUploadZoneVariable) + "=UTC0=+0000;IST-5:30=+0530;EST5=-0500", output);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << QvTest::ReadFileBytes(output);
    EXPECT_NE(QvTest::ReadFileBytes(output).find("[  PASSED  ] 1 test"), std::string::npos);
}

} // namespace
