/*
 * Stores scripts in the `script` table, where a row is addressed by action id and sequence number.
 * The constructors compile the SQL texts below into member statements; a method then binds its
 * values to one of them and lets a helper of the base run it. For reading, a column struct looks
 * up the indexes once per query and turns each row into a CScript, or into a lighter row for a
 * visitor. Saving a script deletes its old row and inserts the new one as one step. The SQL texts,
 * the column structs and the bind calls must be changed together.
 */
#include "dataaccess/dao/SQLiteScriptDAO.h"

#include "dataaccess/dao/DAOHelpers.h"

namespace Vaultrow {
namespace {

CLogger s_scriptLogger("Vaultrow::CSQLiteScriptDAO");

// The columns are found by name, so `SELECT *` doesn't depend on their order in the table. The
// last run comes back as the stored text here, not as parts.
const std::wstring kScriptOne = L"SELECT * FROM script WHERE action_id=? AND action_seq=?";
// The placeholders follow the column list, so parameter 9 is the last run. It sits inside
// strftime, which rewrites it to one fixed form and gives NULL for a text it can't read as a time.
const std::wstring kScriptInsert =
    L"INSERT INTO script (action_id, action_seq, action_name, script_id, script_fn, code, crc, attr, last_run, "
    L"result, error_code, run_count, update_status, local_data, dest_id, version, total_duration, min_duration, "
    L"max_duration) VALUES (?, ?, ?, ?, ?, ?, ?, ?, strftime(\"%Y-%m-%dT%H:%M:%S\",?), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
const std::wstring kScriptDeleteOne = L"DELETE FROM script WHERE action_id=? AND action_seq=?";
const std::wstring kScriptDeleteByAction = L"DELETE FROM script WHERE action_id=?";
const std::wstring kScriptDeleteByStatus = L"DELETE FROM script WHERE update_status=?";
const std::wstring kScriptDeleteAll = L"DELETE FROM script";
// There is no WHERE: the status is set on the whole table.
const std::wstring kScriptSetStatus = L"UPDATE script SET update_status=?";
// Unlike the insert, this stores last_run exactly as bound, without strftime. The key comes last,
// as parameters 9 and 10.
const std::wstring kScriptSetResult =
    L"UPDATE script SET run_count=?, local_data=?, last_run=?, result=?, error_code=?, total_duration=?, "
    L"min_duration=?, max_duration=? WHERE action_id=? AND action_seq=?";
const std::wstring kScriptAll = L"SELECT * FROM script";
// Splits the last run in SQL: a stored 2024-03-05T14:07:09 comes back as year 2024, day 05, month
// 03, hour 14, Min 07 and sec 09. SQLite accepts the double-quoted formats as strings because they
// match no column name.
const std::wstring kScriptByAction =
    L"SELECT action_id, action_seq, action_name, script_id, script_fn, code, crc, attr, result, error_code, "
    L"run_count, update_status, local_data, dest_id, version, \t\tstrftime(\"%Y\",last_run) as year, "
    L"strftime(\"%d\",last_run) as day, strftime(\"%m\",last_run) as month, strftime(\"%H\",last_run) as hour, "
    L"strftime(\"%M\",last_run) as Min, strftime(\"%S\",last_run) as sec, \t\ttotal_duration, min_duration, "
    L"max_duration FROM script WHERE action_id=? order by action_seq";
// The by-action query without the code and the local data, which the
// action lists never show.
const std::wstring kScriptRowsByAction =
    L"SELECT action_seq, script_fn, crc, result, error_code, run_count, dest_id, version, "
    L"strftime(\"%Y\",last_run) as year, strftime(\"%d\",last_run) as day, strftime(\"%m\",last_run) as month, "
    L"strftime(\"%H\",last_run) as hour, strftime(\"%M\",last_run) as min, strftime(\"%S\",last_run) as sec, "
    L"total_duration, min_duration, max_duration FROM script WHERE action_id=? order by action_seq";

// Column indexes of one query, found once before its rows are read;
// `partsOfLastRun`: the query gives the last run as six strftime parts
// (else as the stored text).
struct CScriptColumns {
    using Record = IScriptDAO::ScriptPtr;
    int actionId, actionSeq, actionName, scriptId, scriptFn, code, crc, attr, result, errorCode, runCount,
        updateStatus, localData, destId, version, totalDuration, minDuration, maxDuration;
    bool parts;
    // Stays -1 when the query gives the parts; Read then leaves it alone and uses `lastRun`.
    int lastRunText = -1;
    CTimeColumns lastRun;

    explicit CScriptColumns(const CppSQLite3Query& q, bool partsOfLastRun = false)
        : actionId(q.FieldIndex(L"action_id")), actionSeq(q.FieldIndex(L"action_seq")),
          actionName(q.FieldIndex(L"action_name")), scriptId(q.FieldIndex(L"script_id")),
          scriptFn(q.FieldIndex(L"script_fn")), code(q.FieldIndex(L"code")), crc(q.FieldIndex(L"crc")),
          attr(q.FieldIndex(L"attr")), result(q.FieldIndex(L"result")), errorCode(q.FieldIndex(L"error_code")),
          runCount(q.FieldIndex(L"run_count")), updateStatus(q.FieldIndex(L"update_status")),
          localData(q.FieldIndex(L"local_data")), destId(q.FieldIndex(L"dest_id")),
          version(q.FieldIndex(L"version")), totalDuration(q.FieldIndex(L"total_duration")),
          minDuration(q.FieldIndex(L"min_duration")), maxDuration(q.FieldIndex(L"max_duration")),
          parts(partsOfLastRun)
    {
        // A query has either the six parts or the last_run column, so only the form it really has
        // is looked up.
        if (parts)
            lastRun = CTimeColumns::Find(q);
        else
            lastRunText = q.FieldIndex(L"last_run");
    }

    // Builds a whole CScript from the current row. The result and the local data are passed to the
    // constructor empty and set afterwards from their UTF-8 bytes.
    Record Read(const CppSQLite3Query& q) const
    {
        int length = 0;
        // The pointer belongs to SQLite's current row and is good only until the statement moves
        // on, so it is used at once, together with the length this call fills in.
        const unsigned char* bytes = q.GetBlobField(code, length);
        // The stored text read the way strftime would make the parts of it.
        const QVN::_QvnTM last = parts ? lastRun.Read(q, 0) : ParseTimeText(q.GetStringField(lastRunText));
        // Given to the integer getters as the value for a NULL column. The time parts above use 0
        // for that instead.
        const int nul = CSQLiteDAOBase::kNullInt;
        Record record(new CScript(
            q.GetStringField(actionId), q.GetIntField(actionSeq, nul), q.GetStringField(actionName),
            q.GetStringField(scriptId), q.GetStringField(scriptFn), bytes, length, q.GetStringField(crc),
            q.GetStringField(attr), CScript::Text(), q.GetIntField(errorCode, nul),
            q.GetIntField(runCount, nul), q.GetIntField(updateStatus, nul), CScript::Text(),
            q.GetStringField(destId), q.GetStringField(version), last,
            q.GetFloatField(totalDuration, CSQLiteDAOBase::kNullReal), q.GetIntField(minDuration, nul),
            q.GetIntField(maxDuration, nul)));
        // As stored: never widened on the way (a result and the local data
        // can be large).
        record->SetResultUtf8(std::string(q.GetUtf8Field(result)));
        record->SetLocalDataUtf8(std::string(q.GetUtf8Field(localData)));
        return record;
    }
};

// The columns of the by-action query, which gives the last run as parts.
struct CScriptPartsColumns : CScriptColumns {
    // The read helpers are told only the column type, so the choice of parts is fixed in a type of
    // its own rather than passed as an argument.
    explicit CScriptPartsColumns(const CppSQLite3Query& q) : CScriptColumns(q, true) {}
};

// The columns of the rows query.
struct CScriptRowColumns {
    int actionSeq, scriptFn, crc, result, errorCode, runCount, destId, version, totalDuration, minDuration,
        maxDuration;
    CTimeColumns lastRun;

    // Has to match kScriptRowsByAction, not the wider by-action query: code, attributes, local
    // data and the ids of action and script aren't selected there and so can't be looked up here.
    explicit CScriptRowColumns(const CppSQLite3Query& q)
        : actionSeq(q.FieldIndex(L"action_seq")), scriptFn(q.FieldIndex(L"script_fn")), crc(q.FieldIndex(L"crc")),
          result(q.FieldIndex(L"result")), errorCode(q.FieldIndex(L"error_code")),
          runCount(q.FieldIndex(L"run_count")), destId(q.FieldIndex(L"dest_id")), version(q.FieldIndex(L"version")),
          totalDuration(q.FieldIndex(L"total_duration")), minDuration(q.FieldIndex(L"min_duration")),
          maxDuration(q.FieldIndex(L"max_duration")), lastRun(CTimeColumns::Find(q))
    {
    }

    // Fills a plain row with the text columns as UTF-8, so that no CScript is built for a mere
    // listing. NULL numbers become kNullInt or kNullReal, while NULL time parts become 0.
    CActionScriptRow Read(const CppSQLite3Query& q) const
    {
        const int nul = CSQLiteDAOBase::kNullInt;
        CActionScriptRow row;
        row.filename = q.GetUtf8Field(scriptFn);
        row.crc = q.GetUtf8Field(crc);
        row.result = q.GetUtf8Field(result);
        row.destId = q.GetUtf8Field(destId);
        row.version = q.GetUtf8Field(version);
        row.actionSeq = q.GetIntField(actionSeq, nul);
        row.errorCode = q.GetIntField(errorCode, nul);
        row.runCount = q.GetIntField(runCount, nul);
        row.minDuration = q.GetIntField(minDuration, nul);
        row.maxDuration = q.GetIntField(maxDuration, nul);
        row.totalDuration = q.GetFloatField(totalDuration, CSQLiteDAOBase::kNullReal);
        row.lastRun = lastRun.Read(q, 0);
        return row;
    }
};

} // namespace

// The statements can be compiled only in the body: by then the base is constructed and the
// statement members exist.
CSQLiteScriptDAO::CSQLiteScriptDAO() : CSQLiteDAOBase(s_scriptLogger, "CSQLiteScriptDAO") { PrepareStatements(); }

// Works on a connection that somebody else also holds, so the reads and writes of this object take
// part in whatever transaction is open on it.
CSQLiteScriptDAO::CSQLiteScriptDAO(boost::intrusive_ptr<CppSQLite3DB> shared) : CSQLiteDAOBase(std::move(shared))
{
    PrepareStatements();
}

// The body of a destructor runs before the members and the base are destroyed, so the statements
// are finalized while the base still exists. A statement added to the class belongs in this list
// as well as in PrepareStatements.
CSQLiteScriptDAO::~CSQLiteScriptDAO()
{
    FinalizeStatements(VAULTROW_CALL(s_scriptLogger, "~CSQLiteScriptDAO"),
                       {&m_one, &m_insert, &m_deleteOne, &m_deleteByAction, &m_deleteByStatus, &m_deleteAll,
                        &m_setStatus, &m_setResult, &m_all, &m_byAction, &m_rowsByAction});
}

// Pairs each member with its SQL text. Both constructors come through here, so an object on a
// shared connection has the same statements as one on its own.
void CSQLiteScriptDAO::PrepareStatements()
{
    CompileStatements(VAULTROW_CALL(s_scriptLogger, "PrepareStatements"), {{m_one, kScriptOne},
                                                                     {m_insert, kScriptInsert},
                                                                     {m_deleteOne, kScriptDeleteOne},
                                                                     {m_deleteByAction, kScriptDeleteByAction},
                                                                     {m_deleteByStatus, kScriptDeleteByStatus},
                                                                     {m_deleteAll, kScriptDeleteAll},
                                                                     {m_setStatus, kScriptSetStatus},
                                                                     {m_setResult, kScriptSetResult},
                                                                     {m_all, kScriptAll},
                                                                     {m_byAction, kScriptByAction},
                                                                     {m_rowsByAction, kScriptRowsByAction}});
}

// Looks up one row by its full key. It uses CScriptColumns without the parts, since this query
// returns last_run as text.
IScriptDAO::ScriptPtr CSQLiteScriptDAO::GetScript(Text actionId, int actionSeq)
{
    return ReadRecord<CScriptColumns>(VAULTROW_CALL(s_scriptLogger, "GetScript"), m_one, [&] {
        BindText(m_one, 1, actionId);
        BindInt(m_one, 2, actionSeq);
    });
}

// Gives the scripts of one action in the order of their sequence numbers, which the query sorts
// by. Needs the parts columns because this query has no plain last_run.
IScriptDAO::ScriptList CSQLiteScriptDAO::GetScripts(Text actionId)
{
    return ReadRecords<CScriptPartsColumns>(VAULTROW_CALL(s_scriptLogger, "GetScripts"), m_byAction,
                                            [&] { BindText(m_byAction, 1, actionId); });
}

// Hands the rows of one action to `visit` in sequence order without collecting them. The visitor's
// answer is passed on to the row loop as its own, true to go on and false to stop. The statement
// is still in use during a visit, so a visitor mustn't call this method again on the same object.
bool CSQLiteScriptDAO::ForEachScriptOf(const Text& actionId, const Visit& visit)
{
    try {
        ReadRows<CScriptRowColumns>(
            VAULTROW_CALL(s_scriptLogger, "ForEachScriptOf"), m_rowsByAction,
            [&] { BindText(m_rowsByAction, 1, actionId); },
            [&](const CScriptRowColumns& c, const CppSQLite3Query& q) { return visit(c.Read(q)); });
    } catch (...) {
        // A visit that threw left the statement stepping: its read lock goes.
        ResetQuietly(m_rowsByAction);
        // The visitor's exception goes on to the caller; only the statement is put in order here.
        throw;
    }
    // The flag tells a failed read from an empty one: an action without scripts gives no visits
    // and still returns true.
    return !m_lastReadFailed;
}

// The query has no ORDER BY, so callers can't rely on any order of the scripts, unlike the list of
// a single action.
IScriptDAO::ScriptList CSQLiteScriptDAO::GetScripts()
{
    return ReadRecords<CScriptColumns>(VAULTROW_CALL(s_scriptLogger, "GetScripts"), m_all, [] {});
}

// Touches every script of every action, whatever its status was before.
bool CSQLiteScriptDAO::SetStatus(int updateStatus)
{
    return Exec(VAULTROW_CALL(s_scriptLogger, "SetStatus"), m_setStatus, [&] { BindInt(m_setStatus, 1, updateStatus); });
}

// Writes back only what a run changes: count, local data, time, result, error code and durations.
// The code, the version and the update status keep their stored values. It never inserts; for a
// script whose key isn't in the table the UPDATE matches no row, which SQLite doesn't treat as an
// error.
bool CSQLiteScriptDAO::SetScriptResult(ScriptPtr script)
{
    if (!script) {
        VAULTROW_LOG_NULL(s_scriptLogger, "SetScriptResult", "script");
        // A null script is logged and counts as done, as it does in Save and Remove.
        return true;
    }
    return Exec(VAULTROW_CALL(s_scriptLogger, "SetScriptResult"), m_setResult, [&] {
        // Parameters count from 1 and follow the order in kScriptSetResult, which differs from the
        // insert: the run count is 1 here and 12 there.
        BindInt(m_setResult, 1, script->GetRunCount());
        BindText(m_setResult, 2, script->GetLocalDataUtf8());
        // Goes into the column as it is, so the text must be one that strftime can read when the
        // action lists split it later.
        BindText(m_setResult, 3, FormatTimeTextUtf8(script->GetLastRun()));
        BindText(m_setResult, 4, script->GetResultUtf8());
        BindInt(m_setResult, 5, script->GetErrorCode());
        BindReal(m_setResult, 6, script->GetTotalDuration());
        BindInt(m_setResult, 7, script->GetMinDuration());
        BindInt(m_setResult, 8, script->GetMaxDuration());
        BindText(m_setResult, 9, script->GetActionID());
        BindInt(m_setResult, 10, script->GetActionSeq());
    });
}

// Sends each script through the single Save below, inside the helper's transaction rather than one
// commit per script.
bool CSQLiteScriptDAO::Save(ScriptList scripts)
{
    return ForEachInTransaction(VAULTROW_CALL(s_scriptLogger, "Save"), scripts, [this](ScriptPtr s) { return Save(s); });
}

// Replaces the row with the same action id and sequence number, or simply inserts if there is
// none. Unlike SetScriptResult it writes all columns, so a script that was only partly filled in
// overwrites what was stored.
bool CSQLiteScriptDAO::Save(ScriptPtr script)
{
    if (!script) {
        VAULTROW_LOG_NULL(s_scriptLogger, "Save", "script");
        return true;
    }
    return Replace(VAULTROW_CALL(s_scriptLogger, "Save"), {&m_insert}, [&] {
        // The old row has to go before the insert, or the key would be there twice. This runs
        // m_deleteOne, so it doesn't disturb the values bound to m_insert below.
        Remove(script);
        BindText(m_insert, 1, script->GetActionID());
        BindInt(m_insert, 2, script->GetActionSeq());
        BindText(m_insert, 3, script->GetActionName());
        BindText(m_insert, 4, script->GetScriptID());
        BindText(m_insert, 5, script->GetScriptFilename());
        // The code is bound as a blob with its explicit length, so it may hold zero bytes.
        BindBlob(m_insert, 6, script->GetScriptCode(), script->GetScriptCodeLen());
        BindText(m_insert, 7, script->GetScriptCRC());
        BindText(m_insert, 8, script->GetScriptAttr());
        BindText(m_insert, 9, FormatTimeTextUtf8(script->GetLastRun()));
        BindText(m_insert, 10, script->GetResultUtf8());
        BindInt(m_insert, 11, script->GetErrorCode());
        BindInt(m_insert, 12, script->GetRunCount());
        BindInt(m_insert, 13, script->GetUpdateStatus());
        BindText(m_insert, 14, script->GetLocalDataUtf8());
        BindText(m_insert, 15, script->GetDestID());
        BindText(m_insert, 16, script->GetVersion());
        BindReal(m_insert, 17, script->GetTotalDuration());
        BindInt(m_insert, 18, script->GetMinDuration());
        BindInt(m_insert, 19, script->GetMaxDuration());
        // Replace expects its body to run the statements itself; the bodies given to Exec only
        // bind.
        m_insert.ExecDML();
    });
}

bool CSQLiteScriptDAO::Remove(ScriptList scripts)
{
    return ForEachInTransaction(VAULTROW_CALL(s_scriptLogger, "Remove"), scripts,
                                [this](ScriptPtr s) { return Remove(s); });
}

// The type of the argument picks the column: an int deletes by update status across all actions, a
// Text deletes the scripts of one action.
bool CSQLiteScriptDAO::Remove(int updateStatus)
{
    return Exec(VAULTROW_CALL(s_scriptLogger, "Remove"), m_deleteByStatus,
                [&] { BindInt(m_deleteByStatus, 1, updateStatus); });
}

bool CSQLiteScriptDAO::Remove(Text actionId)
{
    return Exec(VAULTROW_CALL(s_scriptLogger, "Remove"), m_deleteByAction, [&] { BindText(m_deleteByAction, 1, actionId); });
}

// Only the action id and the sequence number of `script` matter; a row is deleted even if its
// other columns differ from the object.
bool CSQLiteScriptDAO::Remove(ScriptPtr script)
{
    if (!script) {
        VAULTROW_LOG_NULL(s_scriptLogger, "Remove", "script");
        return true;
    }
    return Exec(VAULTROW_CALL(s_scriptLogger, "Remove"), m_deleteOne, [&] {
        BindText(m_deleteOne, 1, script->GetActionID());
        BindInt(m_deleteOne, 2, script->GetActionSeq());
    });
}

// Empties the table, so a call that loses its argument by mistake deletes everything.
bool CSQLiteScriptDAO::Remove() { return Exec(VAULTROW_CALL(s_scriptLogger, "Remove"), m_deleteAll); }

} // namespace Vaultrow
