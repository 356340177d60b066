/*
 * Keeps script results in the `script_result_queue` table, marked with a status and the
 * destination they are meant for. Results are inserted one by one or as a list, then read back by
 * status and destination, either as objects or row by row through a visitor. The status of a
 * destination's rows can be changed in one go, and rows are deleted by key, by status and
 * destination, or all together. All of this runs on statements compiled in the constructors and
 * finalized in the destructor.
 */
#include "dataaccess/dao/SQLiteScriptResultQueueDAO.h"

#include "dataaccess/dao/DAOHelpers.h"

namespace Vaultrow {
namespace {

CLogger s_scriptResultQueueLogger("Vaultrow::CSQLiteScriptResultQueueDAO");

#define TABS10 L"\t\t\t\t\t\t\t\t\t\t"
// The shared head of both reads, so one column struct fits them. It must stay above the texts
// built from it, because globals of one source file are initialized in the order they are written.
// The date is split into parts named as CTimeColumns looks them up.
const std::wstring kScriptResultQueueColumns =
    L"SELECT action_id, action_seq, script_id, result, error_code, status, end_seq, action_status, run_count, "
    L"dest_id, " TABS10 L"strftime(\"%Y\",mod_date) as year," TABS10 L"strftime(\"%d\",mod_date) as day," TABS10
    L"strftime(\"%m\",mod_date) as month," TABS10 L"strftime(\"%H\",mod_date) as hour," TABS10
    L"strftime(\"%M\",mod_date) as min," TABS10 L"strftime(\"%S\",mod_date) as sec ";
const std::wstring kScriptResultQueueOne = kScriptResultQueueColumns + L"\t\t\t\t FROM script_result_queue WHERE action_id = ? and action_seq = ?";
const std::wstring kScriptResultQueueList = kScriptResultQueueColumns + TABS10 L"FROM script_result_queue where status =? and dest_id = ?";
#undef TABS10
// mod_date and dest_id come last here, as parameters 10 and 11, while the reads select dest_id
// before the date. The date passes through strftime, which stores NULL if it can't read the text.
const std::wstring kScriptResultQueueInsert =
    L"INSERT INTO script_result_queue \t\t(action_id, action_seq, script_id, result, error_code, status, end_seq, "
    L"action_status, run_count, mod_date, dest_id )\t\t VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
    L"strftime(\"%Y-%m-%dT%H:%M:%S\",?), ?)";
const std::wstring kScriptResultQueueDeleteOne = L"DELETE FROM script_result_queue WHERE action_id = ? and action_seq = ?";
const std::wstring kScriptResultQueueDeleteAll = L"DELETE FROM script_result_queue";
const std::wstring kScriptResultQueueDeleteByStatus = L"DELETE FROM script_result_queue where status = ? and dest_id = ?";
// Has no condition on the old status: all rows of the destination change.
const std::wstring kScriptResultQueueSetStatus = L"UPDATE script_result_queue SET status = ? WHERE dest_id = ?";

// Column indexes of one query, found once before its rows are read.
struct CResultColumns {
    using Record = IScriptResultQueueDAO::ResultPtr;
    int actionId, scriptId, result, destId, actionSeq, errorCode, status, endSeq, actionStatus, runCount;
    CTimeColumns modDate;

    explicit CResultColumns(const CppSQLite3Query& q)
        : actionId(q.FieldIndex(L"action_id")), scriptId(q.FieldIndex(L"script_id")),
          result(q.FieldIndex(L"result")), destId(q.FieldIndex(L"dest_id")), actionSeq(q.FieldIndex(L"action_seq")),
          errorCode(q.FieldIndex(L"error_code")), status(q.FieldIndex(L"status")), endSeq(q.FieldIndex(L"end_seq")),
          actionStatus(q.FieldIndex(L"action_status")), runCount(q.FieldIndex(L"run_count")),
          modDate(CTimeColumns::Find(q))
    {
    }

    // NULL integers read as 0, so they can't be told from a stored 0; only the parts of the date
    // get kNullInt. The result is left empty in the constructor and set afterwards.
    Record Read(const CppSQLite3Query& q) const
    {
        Record record(new CScriptResultQueue(
            TextField(q, actionId), q.GetIntField(actionSeq, 0), TextField(q, scriptId), CScriptResultQueue::Text(),
            q.GetIntField(errorCode, 0), q.GetIntField(status, 0), q.GetIntField(endSeq, 0),
            q.GetIntField(actionStatus, 0), q.GetIntField(runCount, 0), modDate.Read(q, CSQLiteDAOBase::kNullInt),
            TextField(q, destId)));
        // Set from the stored UTF-8 bytes, so a large result isn't converted to wide text and
        // back.
        record->SetResultUtf8(std::string(q.GetUtf8Field(result)));
        return record;
    }
};

} // namespace

// Compiles in the body, after the base has been constructed with its connection.
CSQLiteScriptResultQueueDAO::CSQLiteScriptResultQueueDAO() : CSQLiteDAOBase(s_scriptResultQueueLogger, "CSQLiteScriptResultQueueDAO")
{
    PrepareStatements();
}

// Uses the connection passed in, so that changes made here share its open transaction with other
// users of it.
CSQLiteScriptResultQueueDAO::CSQLiteScriptResultQueueDAO(boost::intrusive_ptr<CppSQLite3DB> shared) : CSQLiteDAOBase(std::move(shared))
{
    PrepareStatements();
}

// Finalizes while the base and its connection still exist, since both are destroyed only after
// this body. The list must name each statement that PrepareStatements compiles.
CSQLiteScriptResultQueueDAO::~CSQLiteScriptResultQueueDAO()
{
    FinalizeStatements(VAULTROW_CALL(s_scriptResultQueueLogger, "~CSQLiteScriptResultQueueDAO"),
                       {&m_one, &m_list, &m_insert, &m_deleteOne, &m_deleteAll, &m_deleteByStatus, &m_setStatus});
}

void CSQLiteScriptResultQueueDAO::PrepareStatements()
{
    CompileStatements(VAULTROW_CALL(s_scriptResultQueueLogger, "PrepareStatements"), {{m_one, kScriptResultQueueOne},
                                                                     {m_list, kScriptResultQueueList},
                                                                     {m_insert, kScriptResultQueueInsert},
                                                                     {m_deleteOne, kScriptResultQueueDeleteOne},
                                                                     {m_deleteAll, kScriptResultQueueDeleteAll},
                                                                     {m_deleteByStatus, kScriptResultQueueDeleteByStatus},
                                                                     {m_setStatus, kScriptResultQueueSetStatus}});
}

// Reads one result by the action id and sequence number it was saved with, whatever its status or
// destination.
IScriptResultQueueDAO::ResultPtr CSQLiteScriptResultQueueDAO::GetScriptResultQueue(Text actionId, int actionSeq)
{
    return ReadRecord<CResultColumns>(VAULTROW_CALL(s_scriptResultQueueLogger, "GetScriptResultQueue"), m_one, [&] {
        BindText(m_one, 1, actionId);
        BindInt(m_one, 2, actionSeq);
    });
}

// Both conditions must hold. The query sets no order, so the list needn't come in the order in
// which results were saved.
IScriptResultQueueDAO::ResultList CSQLiteScriptResultQueueDAO::GetScriptResultQueueList(int status,
                                                                                        const Text& destId)
{
    return ReadRecords<CResultColumns>(VAULTROW_CALL(s_scriptResultQueueLogger, "GetScriptResultQueueList"), m_list, [&] {
        BindInt(m_list, 1, status);
        BindText(m_list, 2, destId);
    });
}

// Shares m_list with GetScriptResultQueueList. While a visit runs, that statement is in the middle
// of its rows, so the visitor mustn't call either method on the same object: it would bind and
// restart the statement under the running loop.
bool CSQLiteScriptResultQueueDAO::ForEachQueuedResult(int status, const Text& destId, const Visit& visit)
{
    // The list's statement and columns, each row handed over as stored.
    try {
        ReadRows<CResultColumns>(VAULTROW_CALL(s_scriptResultQueueLogger, "ForEachQueuedResult"), m_list,
                              [&] {
                                  BindInt(m_list, 1, status);
                                  BindText(m_list, 2, destId);
                              },
                              [&](const CResultColumns& c, const CppSQLite3Query& q) {
                                  // The status and the destination are left out, as they are the
                                  // very values the caller asked for; the run count isn't handed
                                  // over either.
                                  CQueuedResultRow row;
                                  row.actionId = q.GetUtf8Field(c.actionId);
                                  row.scriptId = q.GetUtf8Field(c.scriptId);
                                  row.result = q.GetUtf8Field(c.result);
                                  row.actionSeq = q.GetIntField(c.actionSeq, 0);
                                  row.endSeq = q.GetIntField(c.endSeq, 0);
                                  row.actionStatus = q.GetIntField(c.actionStatus, 0);
                                  row.errorCode = q.GetIntField(c.errorCode, 0);
                                  row.modDate = c.modDate.Read(q, CSQLiteDAOBase::kNullInt);
                                  visit(row);
                                  // Always goes on to the next row: this visitor has no way to
                                  // stop early except by throwing.
                                  return true;
                              });
    } catch (...) {
        // A visit that threw left the statement stepping: its read lock goes.
        ResetQuietly(m_list);
        // The caller gets the visitor's own exception, not a false.
        throw;
    }
    // False means the read failed. An empty queue gives true without a single visit.
    return !m_lastReadFailed;
}

// Runs the single Save for each result inside the helper's transaction.
bool CSQLiteScriptResultQueueDAO::Save(ResultList results)
{
    return ForEachInTransaction(VAULTROW_CALL(s_scriptResultQueueLogger, "Save"), results, [this](const ResultPtr& r) { return Save(r); });
}

// A plain insert: no earlier row with the same action id and sequence number is removed first, so
// what happens to a duplicate is up to the constraints of the table. A null result is logged and
// counts as saved.
bool CSQLiteScriptResultQueueDAO::Save(ResultPtr result)
{
    if (!result) {
        VAULTROW_LOG_NULL(s_scriptResultQueueLogger, "Save", "scriptResultQueue");
        return true;
    }
    return Exec(VAULTROW_CALL(s_scriptResultQueueLogger, "Save"), m_insert, [&] {
        const QVN::_QvnTM modDate = result->GetModDate();
        BindText(m_insert, 1, result->GetActionID());
        BindInt(m_insert, 2, result->GetActionSeq());
        BindText(m_insert, 3, result->GetScriptID());
        BindText(m_insert, 4, result->GetResultUtf8());
        BindInt(m_insert, 5, result->GetErrorCode());
        BindInt(m_insert, 6, result->GetStatus());
        BindInt(m_insert, 7, result->GetEndSeq());
        BindInt(m_insert, 8, result->GetActionStatus());
        BindInt(m_insert, 9, result->GetRunCount());
        // A year of 0 marks a date that was never set, and the current local time is stored
        // instead; any other date is formatted as it is.
        BindText(m_insert, 10, modDate.year == 0 ? LocalTimeTextUtf8() : FormatTimeTextUtf8(modDate));
        BindText(m_insert, 11, result->GetDestID());
    });
}

// Deletes only rows that match both values; results of the same destination in another status
// stay.
bool CSQLiteScriptResultQueueDAO::Remove(int status, const Text& destId)
{
    QVN_TRACER(s_scriptResultQueueLogger, "Remove");
    return Exec(VAULTROW_CALL(s_scriptResultQueueLogger, "Remove"), m_deleteByStatus, [&] {
        BindInt(m_deleteByStatus, 1, status);
        BindText(m_deleteByStatus, 2, destId);
    });
}

bool CSQLiteScriptResultQueueDAO::Remove(ResultList results)
{
    return ForEachInTransaction(VAULTROW_CALL(s_scriptResultQueueLogger, "Remove"), results,
                                [this](ResultPtr r) { return Remove(r); });
}

// Deletes by action id and sequence number alone, so the status and destination held by the object
// play no part.
bool CSQLiteScriptResultQueueDAO::Remove(ResultPtr result)
{
    if (!result) {
        VAULTROW_LOG_NULL(s_scriptResultQueueLogger, "Remove", "scriptResultQueue");
        return true;
    }
    return Exec(VAULTROW_CALL(s_scriptResultQueueLogger, "Remove"), m_deleteOne, [&] {
        BindText(m_deleteOne, 1, result->GetActionID());
        BindInt(m_deleteOne, 2, result->GetActionSeq());
    });
}

// Clears the queue for all destinations.
bool CSQLiteScriptResultQueueDAO::Remove()
{
    QVN_TRACER(s_scriptResultQueueLogger, "Remove");
    return Exec(VAULTROW_CALL(s_scriptResultQueueLogger, "Remove"), m_deleteAll);
}

// Moves every row of one destination to the new status. With rows at status 1 and 2 for a
// destination, a call with 3 leaves both at 3, and the earlier difference is lost. Other
// destinations aren't touched.
bool CSQLiteScriptResultQueueDAO::UpdateStatus(int status, const Text& destId)
{
    QVN_TRACER(s_scriptResultQueueLogger, "UpdateStatus");
    return Exec(VAULTROW_CALL(s_scriptResultQueueLogger, "Update"), m_setStatus, [&] {
        // The new status comes first because SET stands before WHERE in the text.
        BindInt(m_setStatus, 1, status);
        BindText(m_setStatus, 2, destId);
    });
}

} // namespace Vaultrow
