// Recording a script run into a real encrypted agent database: the script's
// row, the result queue and the action's status, sequence and next run.
#include "engine/script/ScriptResultRecorder.h"

#include "dataaccess/DAOFactory.h"
#include "dataaccess/DAOTransaction.h"
#include "engine/Repository2.h"
#include "platform/registry/Registry.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"
#include "engine/tests/AgentMachineTest.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RunSelf.h"
#include "utilities/Cron.h"
#include "engine/folders/EngineFolders.h"
#include "tests/support/Text.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Vaultrow::CAction;
using Vaultrow::CScript;

using QvTest::U8;

// Local wall-clock time to seconds since 1970 and back.
std::int64_t LocalSeconds(int y, int mo, int d, int h, int mi, int s)
{
    // std::tm counts years from 1900 and months from 0, so 2026 and 1 become 126 and 0. TM below
    // takes both as written.
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // -1 leaves it to mktime to find out whether daylight saving applies; a wrong fixed value
    // could move the result by an hour.
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
}

// Wednesday, away from any daylight-saving change.
const std::int64_t kRecorderNow = LocalSeconds(2026, 1, 14, 10, 20, 30);
// Counted from Sunday as 0.
constexpr int kNowWeekday = 3;

QVN::_QvnTM TM(int y, int mo, int d, int h, int mi, int s, int wd)
{
    // The struct starts at the seconds and the arguments at the year, so the order is turned round
    // here.
    return QVN::_QvnTM{s, mi, h, d, mo, y, wd};
}
const QVN::_QvnTM kNowTM = TM(2026, 1, 14, 10, 20, 30, kNowWeekday);
// All fields zero stands for no next run.
const QVN::_QvnTM kNever{};

std::string Show(const QVN::_QvnTM& t)
{
    char buf[64];
    // The fixed widths matter: date and time fill the first 19 characters, as in "2026-01-14
    // 10:20:30", and Date cuts off the weekday there.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d wd%d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second, t.weekday);
    return buf;
}
// The database keeps no weekday: stored times compare by date and time.
std::string Date(const QVN::_QvnTM& t) { return Show(t).substr(0, 19); }

// Prepares an agent machine and then opens the repository on it, which the recorder borrows by
// plain pointer. The tests seed an action and its script row, record a run, and read the rows back
// through the DAO factory that seeded them.
class ScriptResultRecorderTest : public QvTest::CAgentMachineTest {
protected:
    void SetUp() override
    {
        QvTest::CAgentMachineTest::SetUp();
        WriteDebugConfig();
        PrepareAgentMachine();
        m_repo = std::make_unique<CRepository2>();
    }
    void TearDown() override
    {
        // The repository goes first, while the machine and folders it was opened on are still in
        // place. The folders are then reset, so that later tests do not inherit them.
        m_repo.reset();
        SetEngineAgentFolders(Platform::CAgentFolders());
        QvTest::CAgentMachineTest::TearDown();
    }

    Vaultrow::CDAOFactory& Factory() { return CBedrockSingleton<Vaultrow::CDAOFactory>::Instance(); }

    // Clock and crontab reader both stand at kRecorderNow, so expected next runs can be fixed
    // dates: "0 * * * *" means 11:00 whenever the test is run.
    CScriptResultRecorder Recorder()
    {
        return CScriptResultRecorder(
            [] { return kRecorderNow; },
            [](const std::wstring& entry, unsigned int& plus, unsigned int* next) {
                processCrontabEntryAt(entry, false, plus, next, kRecorderNow);
            },
            m_repo.get());
    }

    void SeedAction(const std::wstring& id, const std::wstring& frequency, int nextSeq, int lastSeq)
    {
        // A failing ASSERT leaves only this helper; the test that called it goes on. The same
        // holds for the other helpers that assert.
        ASSERT_TRUE(Factory().GetActionDAO()->Save(boost::make_shared<CAction>(
            id, L"name", frequency, 1, L"file.lua", L"crc", TM(2025, 1, 1, 0, 0, 0, 3), TM(2025, 1, 1, 0, 0, 0, 3),
            nextSeq, lastSeq, 0, 0, L"1.0", L"Y")));
    }
    void SeedScript(const std::wstring& id, int seq, const std::wstring& result, int errorCode, int runCount,
                    int minMs, int maxMs, double total)
    {
        // The literal has 8 characters and a closing NUL, which the length of 8 leaves out. Ids
        // are built from the arguments: "a" and 2 give the script id "a-s2" and the file
        // script2.lua, and tests look for such names in rows and log lines.
        const unsigned char code[] = "return 1";
        ASSERT_TRUE(Factory().GetScriptDAO()->Save(boost::make_shared<CScript>(
            id, seq, L"name", id + L"-s" + std::to_wstring(seq), L"script" + std::to_wstring(seq) + L".lua", code,
            8, L"crc", L"attr", result, errorCode, runCount, 0, L"", id, L"1.0", TM(2025, 1, 1, 0, 0, 0, 3), total,
            minMs, maxMs)));
    }
    size_t QueueRows(const std::wstring& destId)
    {
        return Factory().GetScriptResultQueueDAO()->GetScriptResultQueueList(0, destId).size();
    }
    // -1: no value; else the DWORD.
    void SetRecryptDb(int value)
    {
        Platform::CRegKey key;
        ASSERT_EQ(0u, Platform::CRegKey::Create(Platform::HKEY_LOCAL_MACHINE, L"Software\\Quorvane\\Corrivon", key));
        // The delete goes unchecked because the value may not exist yet, as in the first case of
        // the table. The cases share this key, so each sets or removes the value for itself.
        if (value < 0)
            key.DeleteValue(L"RecryptDb");
        else
            ASSERT_EQ(0u, key.SetDword(L"RecryptDb", static_cast<uint32_t>(value)));
    }
    // The stored rows of a seeded script ("old", run count 4) and its queue:
    // untouched, or with the script and queue rows of one run saved.
    void ExpectRows(const std::wstring& id, int seq, bool scriptSaved)
    {
        auto script = Factory().GetScriptDAO()->GetScript(id, seq);
        ASSERT_TRUE(script);
        EXPECT_EQ(U8(script->GetResult()), scriptSaved ? "new" : "old");
        EXPECT_EQ(script->GetRunCount(), scriptSaved ? 5 : 4);
        EXPECT_EQ(QueueRows(id), scriptSaved ? 1u : 0u);
        auto action = Factory().GetActionDAO()->GetAction(id);
        ASSERT_TRUE(action);
        // The action's row has to be as seeded in both forms, since these checks are for runs that
        // stopped before its update.
        EXPECT_EQ(action->GetNextSeq(), seq);
        EXPECT_EQ(action->GetActionStatus(), 0);
    }
    std::string Logged() const
    {
        std::string text;
        for (const std::string& name : Files("out"))
            text += Read(name);
        return text;
    }

    std::unique_ptr<CRepository2> m_repo;
};

// With the defaults this is a run that succeeded in 100 ms and did not defer; a test overrides
// only what it is about.
ScriptRunOutcome Outcome(const std::wstring& id, int seq, const std::wstring& result, int err = 0, int source = 0,
                     int defer = 0, int elapsed = 100)
{
    ScriptRunOutcome run;
    run.threadName = L"ST0";
    run.actionId = id;
    run.sequence = seq;
    run.result = Platform::WideToUtf8(result);
    run.errorCode = err;
    run.errorSource = source;
    run.defer = defer;
    run.elapsedMs = elapsed;
    return run;
}

TEST_F(ScriptResultRecorderTest, StatusSequenceNextRunAndQueueFollowTheRun)
{
    // Times from the crontab come back with weekday 0 whatever the day, while now and deferred
    // times carry today's 3. Show includes the weekday, so the expected values keep that
    // difference.
    const QVN::_QvnTM hourly = TM(2026, 1, 14, 11, 0, 0, 0); // "0 * * * *" after now
    struct Case {
        const char* name;
        const wchar_t* frequency;
        // nextSeq is also the sequence of the script that runs.
        int nextSeq, lastSeq;
        // The run is compared with this stored result and error code, and a queue row is written
        // if either differs: "ok" with 3 against "ok" with 0 queues, "ok" with 0 against the same
        // does not.
        const wchar_t* storedResult;
        int storedErr;
        const wchar_t* result;
        int err, source, defer;
        int recrypt; // -1: absent
        // Status is 1 while scripts of the action remain or the run was deferred, 2 once the last
        // script succeeded, and 3 after an error, deferred or not. The sequence moves on only
        // after a success without a defer, and wraps from the last script to 1.
        int status, expectSeq;
        QVN::_QvnTM nextRun;
        size_t queued;
        const wchar_t* expectResult;
    };
    // A defer decides the next run first: 60 gives 10:21:30, even after an error, and -1 gives
    // none. Without one, the action is due at once if the expected sequence is above 1, and on its
    // frequency if it is 1. RecryptDb 1 takes the next run away for a new failure of source 1; the
    // same failure again is scheduled, and so is the error from _SetErrorCode.
    const Case cases[] = {
        {"first of three succeeds", L"0 * * * *", 1, 3, L"", 0, L"ok", 0, 0, 0, -1, 1, 2, kNowTM, 1, L"ok"},
        {"middle of three succeeds", L"0 * * * *", 2, 3, L"ok", 0, L"ok", 0, 0, 0, -1, 1, 3, kNowTM, 0, L"ok"},
        {"last of three wraps to one", L"0 * * * *", 3, 3, L"", 0, L"ok", 0, 0, 0, -1, 2, 1, hourly, 1, L"ok"},
        {"single script runs on its frequency", L"0 * * * *", 1, 1, L"", 0, L"ok", 0, 0, 0, -1, 2, 1, hourly, 1,
         L"ok"},
        {"failed first script waits for its frequency", L"0 * * * *", 1, 3, L"ok", 0, L"EXECUTION ERROR: boom",
         -1005, 1, 0, -1, 3, 1, hourly, 1, L"EXECUTION ERROR: boom"},
        {"failed later script runs again at once", L"0 * * * *", 2, 3, L"ok", 0, L"EXECUTION ERROR: boom", -1005, 1,
         0, -1, 3, 2, kNowTM, 1, L"EXECUTION ERROR: boom"},
        {"failed run, RecryptDb 0", L"0 * * * *", 1, 1, L"ok", 0, L"EXECUTION ERROR: boom", -1005, 1, 0, 0, 3, 1,
         hourly, 1, L"EXECUTION ERROR: boom"},
        {"failed run, RecryptDb 1: no next run", L"0 * * * *", 1, 1, L"ok", 0, L"EXECUTION ERROR: boom", -1005, 1, 0,
         1, 3, 1, kNever, 1, L"EXECUTION ERROR: boom"},
        {"same failure again, RecryptDb 1: still scheduled", L"0 * * * *", 1, 1, L"EXECUTION ERROR: boom", -1005,
         L"EXECUTION ERROR: boom", -1005, 1, 0, 1, 3, 1, hourly, 0, L"EXECUTION ERROR: boom"},
        {"_SetErrorCode 7 keeps the sequence, RecryptDb 1 aside", L"0 * * * *", 2, 3, L"ok", 0, L"ok", 7, 2, 0, 1, 3,
         2, kNowTM, 1, L"ok"},
        {"_Defer 3600", L"0 * * * *", 1, 1, L"ok", 0, L"ok", 0, 0, 3600, -1, 1, 1,
         TM(2026, 1, 14, 11, 20, 30, kNowWeekday), 0, L"ok"},
        {"_Defer into the next day keeps today's weekday", L"0 * * * *", 2, 3, L"ok", 0, L"ok", 0, 0, 86400, -1, 1,
         2, TM(2026, 1, 15, 10, 20, 30, kNowWeekday), 0, L"ok"},
        {"_Defer -1", L"0 * * * *", 2, 3, L"ok", 0, L"ok", 0, 0, -1, -1, 1, 2, kNever, 0, L"ok"},
        {"_Defer 60 then an error", L"0 * * * *", 1, 1, L"ok", 0, L"EXECUTION ERROR: x", -1005, 1, 60, -1, 3, 1,
         TM(2026, 1, 14, 10, 21, 30, kNowWeekday), 1, L"EXECUTION ERROR: x"},
        {"every minute takes the default interval", L"* * * * *", 1, 1, L"ok", 0, L"ok", 0, 0, 0, -1, 2, 1,
         TM(2026, 1, 14, 10, 30, 0, 0), 0, L"ok"},
        {"run once has no next run", L"+* * * * *", 2, 2, L"ok", 0, L"ok", 0, 0, 0, -1, 2, 1, kNever, 0, L"ok"},
        {"no frequency, no next run", L"", 1, 1, L"ok", 0, L"ok", 0, 0, 0, -1, 2, 1, kNever, 0, L"ok"},
        {"empty result compares as 0", L"0 * * * *", 1, 1, L"0", 0, L"", 0, 0, 0, -1, 2, 1, hourly, 0, L"0"},
        {"changed error code alone queues", L"0 * * * *", 1, 1, L"ok", 3, L"ok", 0, 0, 0, -1, 2, 1, hourly, 1,
         L"ok"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database, so each gets an id of its own: act0, act1 and so on.
        const std::wstring id = L"act" + std::to_wstring(n++);
        const int seq = c.nextSeq;
        SetRecryptDb(c.recrypt);
        SeedAction(id, c.frequency, c.nextSeq, c.lastSeq);
        SeedScript(id, seq, c.storedResult, c.storedErr, 4, 50, 200, 10.0);

        const ScriptRecordResult r = Recorder().Record(Outcome(id, seq, c.result, c.err, c.source, c.defer));
        EXPECT_EQ(r.code, 0);
        EXPECT_TRUE(r.recorded);
        EXPECT_EQ(r.changed, c.queued == 1);

        auto action = Factory().GetActionDAO()->GetAction(id);
        ASSERT_TRUE(action);
        EXPECT_EQ(action->GetActionStatus(), c.status);
        EXPECT_EQ(action->GetNextSeq(), c.expectSeq);
        EXPECT_EQ(Show(r.nextRun), Show(c.nextRun));
        EXPECT_EQ(Show(r.lastRun), Show(kNowTM));
        EXPECT_EQ(r.actionStatus, c.status);
        EXPECT_EQ(r.nextSeq, c.expectSeq);
        EXPECT_EQ(Date(action->GetNextRun()), Date(c.nextRun));
        EXPECT_EQ(Date(action->GetLastRun()), Date(kNowTM));

        auto script = Factory().GetScriptDAO()->GetScript(id, seq);
        ASSERT_TRUE(script);
        EXPECT_EQ(U8(script->GetResult()), U8(c.expectResult));
        EXPECT_EQ(script->GetErrorCode(), c.err);
        EXPECT_EQ(script->GetRunCount(), 5) << "the row is updated whether or not the result changed";
        EXPECT_EQ(Date(script->GetLastRun()), Date(kNowTM));
        EXPECT_EQ(QueueRows(id), c.queued);
    }
}

TEST_F(ScriptResultRecorderTest, EveryMinuteFollowsTheDefaultIntervalPolicy)
{
    // With this policy "* * * * *" is due at the next even hour, 12:00, where the table above
    // expects 10:30 without one.
    CRepository2::Text every2h = L"0 */2 * * *";
    ASSERT_TRUE(m_repo->SetPolicy(L"ACTION_PLC", L"DEFAULT_INTERVAL", every2h));
    SeedAction(L"a", L"* * * * *", 1, 1);
    SeedScript(L"a", 1, L"ok", 0, 0, 0, 0, 0.0);
    const ScriptRecordResult r = Recorder().Record(Outcome(L"a", 1, L"ok"));
    EXPECT_EQ(Show(r.nextRun), Show(TM(2026, 1, 14, 12, 0, 0, 0)));
    EXPECT_EQ(Date(Factory().GetActionDAO()->GetAction(L"a")->GetNextRun()), Date(r.nextRun));
}

TEST_F(ScriptResultRecorderTest, ChangedResultQueuesTheWholeRecordAndLocalDataIsWrittenBack)
{
    SeedAction(L"a", L"0 * * * *", 2, 3);
    SeedScript(L"a", 2, L"old", 0, 6, 0, 0, 0.0);
    ScriptRunOutcome run = Outcome(L"a", 2, L"new", 0, 0, 0);
    // The second run below leaves this unset, so the document stored by the first has to stay.
    run.hasLocalData = true;
    run.localDataXml = "<ScriptLocalData><Data Name=\"k\" Value=\"v\"/></ScriptLocalData>";
    ASSERT_TRUE(Recorder().Record(run).recorded);

    // The row mixes two views: sequence 2 is the script that ran, while run count 7 and status 1
    // are values after the run, 6 plus one and script 3 still to come. The end sequence is the
    // action's last script.
    const auto rows = Factory().GetScriptResultQueueDAO()->GetScriptResultQueueList(0, L"a");
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = *rows[0];
    EXPECT_EQ(U8(row.GetActionID()), "a");
    EXPECT_EQ(row.GetActionSeq(), 2);
    EXPECT_EQ(U8(row.GetScriptID()), "a-s2");
    EXPECT_EQ(U8(row.GetResult()), "new");
    EXPECT_EQ(row.GetErrorCode(), 0);
    EXPECT_EQ(row.GetStatus(), 0);
    EXPECT_EQ(row.GetEndSeq(), 3);
    EXPECT_EQ(row.GetActionStatus(), 1);
    EXPECT_EQ(row.GetRunCount(), 7);
    EXPECT_EQ(Date(row.GetModDate()), Date(kNowTM));
    EXPECT_EQ(U8(Factory().GetScriptDAO()->GetScript(L"a", 2)->GetLocalData()), U8(run.localDataXml));

    // Without local data from the thread, the stored local data stays.
    ASSERT_TRUE(Recorder().Record(Outcome(L"a", 2, L"new")).recorded);
    EXPECT_EQ(U8(Factory().GetScriptDAO()->GetScript(L"a", 2)->GetLocalData()), U8(run.localDataXml));
    EXPECT_EQ(QueueRows(L"a"), 1u) << "same result again: nothing queued";
}

TEST_F(ScriptResultRecorderTest, DurationsTrackMinimumMaximumAndTotal)
{
    struct Step {
        // elapsed, min and max are in milliseconds, total in tenths of a second.
        int elapsed, min, max;
        double total;
    };
    // The first run (minimum 0) sets both bounds; the total counts tenths of a second.
    const Step steps[] = {{300, 300, 300, 3.0}, {100, 100, 300, 4.0}, {900, 100, 900, 13.0}, {500, 100, 900, 18.0}};
    SeedAction(L"a", L"0 * * * *", 1, 1);
    SeedScript(L"a", 1, L"ok", 0, 0, 0, 0, 0.0);
    // The runs build on each other through the stored row: after 300 and 100 ms the minimum is 100
    // and the total 3.0 + 1.0 = 4.0.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.elapsed);
        ASSERT_TRUE(Recorder().Record(Outcome(L"a", 1, L"ok", 0, 0, 0, s.elapsed)).recorded);
        auto script = Factory().GetScriptDAO()->GetScript(L"a", 1);
        EXPECT_EQ(script->GetMinDuration(), s.min);
        EXPECT_EQ(script->GetMaxDuration(), s.max);
        EXPECT_DOUBLE_EQ(script->GetTotalDuration(), s.total);
    }
    // The last run's 500 ms are 5 ds, and the average is the total of 18.0 over 4 runs, 4.5 ds.
    EXPECT_NE(Logged().find("INFO  [Script:script1.lua] Execution time: 5ds, Average run time: 4.5 ds, "
                            "Max run time: 900 ms, Min run time: 100ms"),
              std::string::npos)
        << Logged();
    EXPECT_NE(Logged().find("[Thread:ST0] UpdateScriptResults SetActionResult time: "), std::string::npos);
}

TEST_F(ScriptResultRecorderTest, MissingRowsAreLoggedAndNothingIsWritten)
{
    SeedAction(L"a", L"0 * * * *", 1, 1);
    SeedScript(L"orphan", 1, L"old", 0, 2, 0, 0, 0.0); // its action was never stored

    // A missing row does not give an error code: code stays 0, and recorded tells the caller that
    // the run was dropped.
    ScriptRecordResult r = Recorder().Record(Outcome(L"nope", 1, L"x"));
    EXPECT_EQ(r.code, 0);
    EXPECT_FALSE(r.recorded);
    EXPECT_NE(Logged().find("ERROR [ScriptThread::UpdateScriptResults] Script not found."), std::string::npos)
        << Logged();

    // Here the script row exists and its action does not. The script row has to stay as seeded, or
    // it would count a run its action knows nothing of.
    r = Recorder().Record(Outcome(L"orphan", 1, L"x"));
    EXPECT_FALSE(r.recorded);
    EXPECT_NE(Logged().find("ERROR [ScriptThread::UpdateScriptResults] No action 'orphan' for script 'orphan-s1' "
                            "seq '1'."),
              std::string::npos)
        << Logged();
    auto script = Factory().GetScriptDAO()->GetScript(L"orphan", 1);
    ASSERT_TRUE(script);
    EXPECT_EQ(script->GetRunCount(), 2);
    EXPECT_EQ(U8(script->GetResult()), "old");
    EXPECT_EQ(QueueRows(L"orphan"), 0u);
    EXPECT_EQ(Factory().GetActionDAO()->GetAction(L"a")->GetActionStatus(), 0);
}

// -1003, and what was saved before the exception stays saved.
TEST_F(ScriptResultRecorderTest, AnExceptionGives1003AndKeepsWhatWasSaved)
{
    SeedAction(L"a", L"0 * * * *", 1, 1);
    SeedScript(L"a", 1, L"old", 0, 4, 0, 0, 0.0);
    const std::string exceptionLine = "ERROR [ScriptThread::UpdateScriptResults] Vaultrow::IScriptDAOPtr exception.";

    {
        SCOPED_TRACE("the database cannot be opened");
        // The data folder is a file: no database can be made below it.
        std::filesystem::create_directories(Root() + "/broken");
        QvTest::WriteFileBytes(Root() + "/broken/Data", "not a folder");
        SetEngineAgentFolders(Platform::CAgentFolders::FromBase(Root() + "/broken/"));
        const ScriptRecordResult r = Recorder().Record(Outcome(L"a", 1, L"new"));
        // The real base has to be back before the checks, since ExpectRows reads the database
        // there. This relies on Record returning a code instead of letting the exception out.
        SetEngineAgentFolders(Platform::CAgentFolders::FromBase(Root() + "/base/"));
        EXPECT_EQ(r.code, -1003);
        EXPECT_FALSE(r.recorded);
        EXPECT_NE(Logged().find(exceptionLine), std::string::npos) << Logged();
        ExpectRows(L"a", 1, false);
    }
    {
        SCOPED_TRACE("thrown after the script and queue rows were written");
        // The next run is computed after those writes, before the action's.
        CScriptResultRecorder throwing(
            [] { return kRecorderNow; },
            [](const std::wstring&, unsigned int&, unsigned int*) { throw std::runtime_error("cron"); },
            m_repo.get());
        const ScriptRecordResult r = throwing.Record(Outcome(L"a", 1, L"new"));
        EXPECT_EQ(r.code, -1003);
        EXPECT_FALSE(r.recorded);
        // recorded is false, yet the run's script and queue rows are there: an exception gives up
        // the action's row and keeps the earlier writes. A process that dies at the same point,
        // tested below, leaves none of them.
        ExpectRows(L"a", 1, true);
    }
}

// A device-attribute row a run queued on its thread, as the change callback
// queues one for a destination.
void QueueAttr(const std::wstring& name)
{
    // name is captured by value because the lambda may run after this call has returned, when the
    // record is made or the batch closes.
    Vaultrow::CQueueBatch::Queue([name](Vaultrow::IDeviceAttrQueueDAO& dao) {
        dao.Save(boost::make_shared<Vaultrow::CDeviceAttrQueue>(L"Level", name, L"value", 0, L"0", 0));
    });
}

size_t AttrRows()
{
    return CBedrockSingleton<Vaultrow::CDAOFactory>::Instance().GetDeviceAttrQueueDAO()->GetDeviceAttrQueueList(0, L"0")
        .size();
}

// The rows a run queued go with its record; a run that is not recorded
// (cancelled) still writes them when its batch closes; without a batch
// they are written at once.
TEST_F(ScriptResultRecorderTest, QueuedAttributesGoWithTheRecordOrWhenTheBatchCloses)
{
    SeedAction(L"a", L"0 * * * *", 1, 1);
    SeedScript(L"a", 1, L"old", 0, 4, 0, 0, 0.0);
    {
        // Opened before the row is queued, so the row waits in it. The record writes the row and
        // empties the batch, so closing it adds nothing: the next block still counts one row.
        const Vaultrow::CQueueBatch batch;
        QueueAttr(L"recorded");
        EXPECT_EQ(AttrRows(), 0u) << "kept for the run's record";
        ASSERT_TRUE(Recorder().Record(Outcome(L"a", 1, L"new")).recorded);
        EXPECT_EQ(Vaultrow::CQueueBatch::Pending(), 0u);
        EXPECT_EQ(AttrRows(), 1u);
        EXPECT_EQ(QueueRows(L"a"), 1u);
    }
    {
        const Vaultrow::CQueueBatch batch;
        QueueAttr(L"cancelled");
        // Nothing is recorded in this block. The new row is not in the table yet; closing the
        // batch writes it, which makes the count 2 after the block.
        EXPECT_EQ(AttrRows(), 1u);
    }
    EXPECT_EQ(AttrRows(), 2u);
    {
        SCOPED_TRACE("a recording whose script row is gone keeps the run's rows");
        const Vaultrow::CQueueBatch batch;
        QueueAttr(L"orphan");
        EXPECT_FALSE(Recorder().Record(Outcome(L"gone", 1, L"x")).recorded);
        // Checked while the batch is still open, so it was the failed recording that wrote the row
        // and not the end of the block.
        EXPECT_EQ(AttrRows(), 3u);
    }
    QueueAttr(L"alone");
    EXPECT_EQ(AttrRows(), 4u);
}

// Environment variable that carries "crash:" or "commit:" and the parent's root to the child.
// Without it the child test skips, as when all tests are run.
constexpr char kCrashVariable[] = "QV_RECORDER_CRASH";

// In a child: the agent machine of the parent's root; a run queues an
// attribute row and is recorded. "crash" ends the process in the middle of
// the recording (after the script, result queue and attribute rows were
// written, before the action's row and the commit); "commit" ends it right
// after the recording, before anything is closed.
TEST(ScriptResultRecorderCrash, Child)
{
    const char* given = std::getenv(kCrashVariable);
    if (!given)
        GTEST_SKIP() << "run by RecordingIsWholeAcrossACrash";
    const std::string value = given;
    // Split at the first colon, so the root path may contain colons itself.
    const std::string mode = value.substr(0, value.find(':'));
    const std::string root = value.substr(value.find(':') + 1);
    ::setenv("QUORVANE_ROOT", root.c_str(), 1);
    // Set before the repository is opened, so the child works on the parent's database. The
    // fixture is not used because it would prepare a machine of its own.
    SetEngineAgentFolders(Platform::CAgentFolders::FromBase(root + "/base/"));
    CRepository2 repo;
    const bool crash = mode == "crash";
    CScriptResultRecorder recorder(
        [] { return kRecorderNow; },
        [crash](const std::wstring& entry, unsigned int& plus, unsigned int* next) {
            // _exit runs no destructors or exit handlers, so no cleanup can finish or undo the
            // transaction. Status 0 tells the parent that this point was reached.
            if (crash)
                ::_exit(0);
            processCrontabEntryAt(entry, false, plus, next, kRecorderNow);
        },
        &repo);
    const Vaultrow::CQueueBatch batch;
    QueueAttr(L"Seen");
    // In crash mode Record must not return; if it does, the status is 3. In commit mode 0 needs a
    // recorded run, and _exit then skips closing the batch and the repository.
    const ScriptRecordResult r = recorder.Record(Outcome(L"a", 1, L"new"));
    ::_exit(!crash && r.recorded ? 0 : 3);
}

// A recording is one transaction with the rows its run queued: a process
// that dies in its middle leaves none of them, and one that dies right
// after it leaves all of them, read back by the next process to open the
// database.
TEST_F(ScriptResultRecorderTest, RecordingIsWholeAcrossACrash)
{
    SeedAction(L"a", L"0 * * * *", 1, 1);
    SeedScript(L"a", 1, L"old", 0, 4, 0, 0, 0.0);
    const std::string output = Root() + "/child.txt";
    {
        SCOPED_TRACE("a crash in the middle of the recording");
        const int status = QvTest::RunSelf("ScriptResultRecorderCrash.Child",
                                           std::string(kCrashVariable) + "=crash:" + Root(), output);
        // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal has to
        // fail here first.
        ASSERT_TRUE(WIFEXITED(status)) << status;
        ASSERT_EQ(WEXITSTATUS(status), 0) << QvTest::ReadFileBytes(output);
        // The child had written the script and queue rows without a commit, so the parent must
        // find the seeded values.
        ExpectRows(L"a", 1, false);
        EXPECT_EQ(AttrRows(), 0u);
    }
    {
        SCOPED_TRACE("a crash right after the recording");
        const int status = QvTest::RunSelf("ScriptResultRecorderCrash.Child",
                                           std::string(kCrashVariable) + "=commit:" + Root(), output);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        ASSERT_EQ(WEXITSTATUS(status), 0) << QvTest::ReadFileBytes(output);
        // Checked one by one because ExpectRows expects an action that was not updated. Here the
        // action has to reach status 2, as its only script succeeded.
        auto script = Factory().GetScriptDAO()->GetScript(L"a", 1);
        ASSERT_TRUE(script);
        EXPECT_EQ(U8(script->GetResult()), "new");
        EXPECT_EQ(script->GetRunCount(), 5);
        EXPECT_EQ(QueueRows(L"a"), 1u);
        EXPECT_EQ(AttrRows(), 1u);
        EXPECT_EQ(Factory().GetActionDAO()->GetAction(L"a")->GetActionStatus(), 2);
    }
}

} // namespace
