/*
 * Turns the outcome of one script run into database updates and works out when the action runs
 * next. Record loads the script and its action inside one transaction, updates the script's
 * counters, result and timings, and queues a result row if the result or error code changed. It
 * then advances the action's sequence and derives the next run from the deferral, the sequence or
 * the cron frequency, in that order. The order of steps matters: the status uses the sequence
 * before it advances, and the next run uses it afterwards. The clock, cron evaluation and
 * repository can be replaced through the constructor.
 */
#include "engine/script/ScriptResultRecorder.h"

#include "dataaccess/DAOTransaction.h"
#include "engine/Repository2.h"
#include "engine/folders/EngineFolders.h"
#include "logging/Logger.h"
#include "platform/text/WinError.h"
#include "utilities/Cron.h"

#include <boost/make_shared.hpp>

#include <chrono>
#include <ctime>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

namespace {

CLogger s_scriptResultRecorderLogger("CScriptThread");

// After an exception the rows already saved are kept; a commit that fails
// too leaves the database as it was.
void KeepWhatWasSaved(std::optional<Vaultrow::CDAOTransaction>& open)
{
    // Empty when opening the transaction itself threw, so there is nothing to commit.
    if (!open)
        return;
    // Record calls this from its own catch block, so an exception let out here would escape Record
    // instead of becoming a result code.
    try {
        open->Commit();
    } catch (...) {
        QVN_LOG(s_scriptResultRecorderLogger, ERROR, L"[ScriptThread::UpdateScriptResults] what was saved could not be "
                                                     L"committed.");
    }
}

const wchar_t* const kEveryMinute = L"* * * * *";
const wchar_t* const kDefaultInterval = L"*/15 * * * *";

// Shifts the C ranges to calendar ones: tm_mon 11 becomes month 12 and tm_year 100 becomes 2000.
// localtime_r fills a local struct, whereas localtime shares one buffer between the threads that
// may record at once.
QVN::_QvnTM LocalTM(std::int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    return QVN::_QvnTM{tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_wday};
}

// The steady clock keeps the measured time right when the system time is set meanwhile.
long long MillisSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

CScriptResultRecorder::CScriptResultRecorder()
    : CScriptResultRecorder(nullptr, nullptr, nullptr)
{
}

// A null clock or cron function is replaced by its default here, each on its own. A null
// repository stays null, and Record turns to the singleton only when it needs a policy.
CScriptResultRecorder::CScriptResultRecorder(Clock clock, CronEval cron, CRepository2* repository)
    : m_clock(std::move(clock)), m_cron(std::move(cron)), m_repository(repository)
{
    if (!m_clock)
        m_clock = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
    if (!m_cron)
        m_cron = [](const std::wstring& entry, unsigned int& plusFlag, unsigned int* next) {
            processCrontabEntry(entry, false, plusFlag, next);
        };
}

bool CScriptResultRecorder::RecryptDbStopsFailedActions()
{
    // Unlike IsRecryptDbSet (which re-keys when the value is missing), an
    // absent value must not take failed actions off the schedule.
    const uint32_t found = CorrivonRegValueExists(L"RecryptDb", L"");
    // A present value counts as set for any number but 0. The longer value below counts as set
    // without being read.
    if (found == Platform::ERROR_SUCCESS)
        return ReadCorrivonRegDword(L"RecryptDb", L"") != 0;
    // Present but longer than a DWORD: set, as IsRecryptDbSet reads it.
    return found == Platform::ERROR_MORE_DATA;
}

ScriptRecordResult CScriptResultRecorder::Record(ScriptRunOutcome run) const
{
    ScriptRecordResult out;
    // Read once, so the script row, the queue row and the action row of a run carry the same time.
    const QVN::_QvnTM now = LocalTM(m_clock());
    const int err = run.errorCode;
    // Done before the comparison with the stored result, so a second empty run finds the stored 0
    // and counts as unchanged.
    if (run.result.empty())
        run.result = "0";
    // The bracket is left open; each message that uses the tag closes it.
    const std::wstring threadTag = L"[Thread:" + run.threadName;

    // The device-attribute rows the run queued (its thread's queue batch),
    // the script row, the queue row and the action row are written in one
    // transaction, whose write lock is taken before the rows are read: no
    // other writer changes them in between, and a run costs one commit. What
    // was saved before a failure or an exception stays saved.
    std::optional<Vaultrow::CDAOTransaction> open;
    try {
        open.emplace();
        Vaultrow::CDAOTransaction& transaction = *open;
        // Comes before the row lookups, so the rows the run queued are also part of what is
        // committed when the script or action turns out to be missing.
        Vaultrow::CQueueBatch::WriteInto(transaction);
        auto scriptDao = transaction.GetScriptDAO();
        auto script = scriptDao->GetScript(run.actionId, run.sequence);
        if (!script) {
            QVN_LOG(s_scriptResultRecorderLogger, ERROR, L"[ScriptThread::UpdateScriptResults] Script not found.");
            KeepWhatWasSaved(open);
            return out;
        }
        auto actionDao = transaction.GetActionDAO();
        auto action = actionDao->GetAction(script->GetActionID());
        if (!action) {
            QVN::basic_stringex<wchar_t> text;
            text.Format(L"[ScriptThread::UpdateScriptResults] No action '%s' for script '%s' seq '%d'.",
                        script->GetActionID().c_str(), script->GetScriptID().c_str(), run.sequence);
            QVN_LOG(s_scriptResultRecorderLogger, ERROR, text);
            KeepWhatWasSaved(open);
            return out;
        }
        // A failed save does not end the recording: the later steps still run, and the caller
        // learns of it through recorded.
        bool allSaved = true;

        // Raised before the queue row is built and the average is logged, since both use the count
        // including this run.
        script->SetRunCount(script->GetRunCount() + 1);
        script->SetLastRun(now);
        if (run.hasLocalData)
            script->SetLocalDataUtf8(std::move(run.localDataXml));

        // An error code gives 3 whatever else holds. Otherwise sequence 1 of 3 gives 1, as does a
        // deferral at any sequence, and sequence 3 of 3 without one gives 2.
        int status = 2;
        if (err != 0)
            status = 3;
        else if (action->GetNextSeq() < action->GetLastSeq() || run.defer != 0)
            status = 1;
        action->SetActionStatus(status);
        out.actionStatus = status;

        // Compared as the row keeps it, up to a NUL byte (CScript::SetResultUtf8).
        out.changed = script->GetResultUtf8() != std::string_view(run.result.c_str()) || script->GetErrorCode() != err;
        if (out.changed) {
            // Moved into the script's row; the queue's row needs the one copy.
            script->SetResultUtf8(std::move(run.result));
            script->SetErrorCode(err);
            // Reached only for a changed result, so a failure that repeats the stored result and
            // code keeps the deferral it came with. Setting -1 here steers both the sequence and
            // the next run below.
            if (run.errorSource == 1 && RecryptDbStopsFailedActions())
                run.defer = -1;
            auto row = boost::make_shared<Vaultrow::CScriptResultQueue>(
                script->GetActionID(), script->GetActionSeq(), script->GetScriptID(), Vaultrow::CScript::Text(), err,
                0, action->GetLastSeq(), status, script->GetRunCount(), now, script->GetDestID());
            // run.result has been moved from by now, so the text has to come from the script.
            row->SetResultUtf8(script->GetResultUtf8());
            if (!transaction.GetScriptResultQueueDAO()->Save(row)) {
                QVN_LOG(s_scriptResultRecorderLogger, ERROR, threadTag << L"] UpdateScriptResults could not queue the result of action '"
                                                   << script->GetActionID().c_str() << L"' seq "
                                                   << script->GetActionSeq());
                allSaved = false;
            }
        }
        out.defer = run.defer;

        const int elapsed = run.elapsedMs;
        // A minimum of 0 means none recorded yet. Starting from zeros, runs of 120 and 80 ms give
        // minimum 120 then 80, maximum 120 and a total of 1.2 then 2.0; the total is in tenths of
        // a second, the other two in milliseconds.
        if (elapsed < script->GetMinDuration() || script->GetMinDuration() == 0)
            script->SetMinDuration(elapsed);
        if (elapsed > script->GetMaxDuration())
            script->SetMaxDuration(elapsed);
        script->SetTotalDuration(script->GetTotalDuration() + elapsed * 0.01);

        auto started = std::chrono::steady_clock::now();
        if (!scriptDao->SetScriptResult(script)) {
            QVN_LOG(s_scriptResultRecorderLogger, ERROR, threadTag << L"] UpdateScriptResults could not save the script of action '"
                                               << script->GetActionID().c_str() << L"' seq "
                                               << script->GetActionSeq());
            allSaved = false;
        }
        QVN_LOG(s_scriptResultRecorderLogger, DEBUG, threadTag << L"] UpdateScriptResults SetScriptResult time: "
                                           << MillisSince(started) << L" ms");

        // Guards the division for the average below.
        if (script->GetRunCount() != 0)
            QVN_LOG(s_scriptResultRecorderLogger, INFO, L"[Script:" << script->GetScriptFilename().c_str()
                                                << L"] Execution time: " << elapsed * 0.01
                                                << L"ds, Average run time: "
                                                << script->GetTotalDuration() / script->GetRunCount()
                                                << L" ds, Max run time: " << script->GetMaxDuration()
                                                << L" ms, Min run time: " << script->GetMinDuration() << L"ms");

        // A failed or deferred run keeps its sequence: the same script runs again.
        int nextSeq = action->GetNextSeq();
        if (err == 0 && run.defer == 0) {
            ++nextSeq;
            // With a last sequence of 3 the order is 1, 2, 3, 1. An action with a single script
            // wraps to 1 after each successful run, which sends it to its frequency below.
            if (nextSeq > action->GetLastSeq())
                nextSeq = 1;
        }
        action->SetNextSeq(nextSeq);
        action->SetLastRun(now);
        out.nextSeq = nextSeq;
        out.lastRun = now;

        QVN::_QvnTM next{};
        // The first matching case wins, so a deferral overrides sequence and frequency. A run that
        // failed at sequence 2 with no deferral keeps 2 and is due again at once, while one that
        // failed at sequence 1 waits for the frequency.
        if (run.defer > 0) {
            next = (QVN::CQvnTime(now) + QVN::CQvnTimeDuration(static_cast<std::int64_t>(run.defer))).GetTM();
            next.weekday = now.weekday;
        } else if (run.defer == -1) {
            // All zero: no due-action query selects it.
        } else if (nextSeq != 1) {
            // The action's next script, at the scheduler's next pass.
            next = now;
        } else {
            std::wstring frequency = action->GetFrequency();
            // An every-minute frequency is replaced by the policy's interval, with the
            // quarter-hour entry handed over as the fallback. Other frequencies are used as they
            // stand and need no repository.
            if (frequency == kEveryMinute) {
                CRepository2& repo = m_repository ? *m_repository : CBedrockSingleton<CRepository2>::Instance();
                CRepository2::Text fallback = kDefaultInterval;
                CRepository2::Text policy;
                repo.GetPolicy(L"ACTION_PLC", L"DEFAULT_INTERVAL", fallback, policy);
                frequency = policy;
            }
            // With no frequency next stays all zero, the same as for a deferral of -1.
            if (!frequency.empty()) {
                unsigned int plus = 0;
                unsigned int fields[CRON_FIELD_COUNT] = {};
                m_cron(frequency, plus, fields);
                // A run-once ("+") entry has no next run after its cycle.
                if (plus == 0)
                    next = QVN::_QvnTM{static_cast<int>(fields[CRON_SECOND]), static_cast<int>(fields[CRON_MINUTE]),
                                       static_cast<int>(fields[CRON_HOUR]),   static_cast<int>(fields[CRON_DAY]),
                                       static_cast<int>(fields[CRON_MONTH]),  static_cast<int>(fields[CRON_YEAR]),
                                       0};
            }
        }
        action->SetNextRun(next);
        out.nextRun = next;

        started = std::chrono::steady_clock::now();
        if (!actionDao->SetActionResult(action)) {
            QVN_LOG(s_scriptResultRecorderLogger, ERROR, threadTag << L"] UpdateScriptResults could not save action '"
                                               << action->GetActionID().c_str() << L"'");
            allSaved = false;
        }
        QVN_LOG(s_scriptResultRecorderLogger, DEBUG, threadTag << L"] UpdateScriptResults SetActionResult time: "
                                           << MillisSince(started) << L" ms");
        transaction.Commit();
        // Set after the commit, so a commit that throws cannot be reported as recorded.
        out.recorded = allSaved;
    } catch (...) {
        QVN_LOG(s_scriptResultRecorderLogger, ERROR, L"[ScriptThread::UpdateScriptResults] Vaultrow::IScriptDAOPtr exception.");
        // The other fields of out keep what was worked out before the exception.
        out.code = -1003;
        out.recorded = false;
        KeepWhatWasSaved(open);
    }
    return out;
}
