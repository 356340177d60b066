/*
 * Holds script results in the script_result_queue table, addressed singly by action id and
 * sequence number and in bulk by status and destination. The constructor compiles the member
 * statements; the getters bind one and call Read, while Save, Remove and UpdateStatus bind and
 * execute inside their own try blocks. The time of a result is written as formatted text and read
 * back as separate parts. Database errors are logged and become false, a null pointer or a list
 * that ends early.
 */
#include "dataaccess/SQLiteScriptResultQueueDAO.h"

#include "dataaccess/DAOHelpers.h"

namespace Vaultrow {
namespace {

CLogger s_logger("Vaultrow::CSQLiteScriptResultQueueDAO");

#define TABS10 L"\t\t\t\t\t\t\t\t\t\t"
// Read finds these columns by name, so their order may change, but a renamed column must be
// changed there too. The constant has to be defined before the two queries that extend it.
const std::wstring kColumns =
    L"SELECT action_id, action_seq, script_id, result, error_code, status, end_seq, action_status, run_count, "
    L"dest_id, " TABS10 L"strftime(\"%Y\",mod_date) as year," TABS10 L"strftime(\"%d\",mod_date) as day," TABS10
    L"strftime(\"%m\",mod_date) as month," TABS10 L"strftime(\"%H\",mod_date) as hour," TABS10
    L"strftime(\"%M\",mod_date) as min," TABS10 L"strftime(\"%S\",mod_date) as sec ";
const std::wstring kOne = kColumns + L"\t\t\t\t FROM script_result_queue WHERE action_id = ? and action_seq = ?";
const std::wstring kList = kColumns + TABS10 L"FROM script_result_queue where status =? and dest_id = ?";
#undef TABS10
// Save binds by position, so a column added in the middle shifts the numbers of those after it. Of
// the eleven placeholders the tenth stands inside strftime, which brings the bound time into one
// form, and the eleventh is dest_id.
const std::wstring kInsert =
    L"INSERT INTO script_result_queue \t\t(action_id, action_seq, script_id, result, error_code, status, end_seq, "
    L"action_status, run_count, mod_date, dest_id )\t\t VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
    L"strftime(\"%Y-%m-%dT%H:%M:%S\",?), ?)";
const std::wstring kDeleteOne = L"DELETE FROM script_result_queue WHERE action_id = ? and action_seq = ?";
const std::wstring kDeleteAll = L"DELETE FROM script_result_queue";
const std::wstring kDeleteByStatus = L"DELETE FROM script_result_queue where status = ? and dest_id = ?";
const std::wstring kSetStatus = L"UPDATE script_result_queue SET status = ? WHERE dest_id = ?";

} // namespace

CSQLiteScriptResultQueueDAO::CSQLiteScriptResultQueueDAO() : CSQLiteDAOBase(s_logger, "CSQLiteScriptResultQueueDAO")
{
    PrepareStatements();
}

// Catches whatever CppSQLite3Exception Finalize raises, since an exception that left a destructor
// would end the process.
CSQLiteScriptResultQueueDAO::~CSQLiteScriptResultQueueDAO()
{
    try {
        for (CppSQLite3Statement* s :
             {&m_one, &m_list, &m_insert, &m_deleteOne, &m_deleteAll, &m_deleteByStatus, &m_setStatus})
            s->Finalize();
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "~CSQLiteScriptResultQueueDAO", e);
    }
}

// An error here is logged but does not reach the code that creates the object; compiling stops at
// the text that failed.
void CSQLiteScriptResultQueueDAO::PrepareStatements()
{
    try {
        m_one = m_db->CompileStatement(kOne.c_str());
        m_list = m_db->CompileStatement(kList.c_str());
        m_insert = m_db->CompileStatement(kInsert.c_str());
        m_deleteOne = m_db->CompileStatement(kDeleteOne.c_str());
        m_deleteAll = m_db->CompileStatement(kDeleteAll.c_str());
        m_deleteByStatus = m_db->CompileStatement(kDeleteByStatus.c_str());
        m_setStatus = m_db->CompileStatement(kSetStatus.c_str());
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "PrepareStatements", e);
    }
}

// Runs a bound statement and builds one object per row, or a single one with firstOnly. The result
// is empty if nothing matched, and holds the rows read so far if an error cut the query short.
IScriptResultQueueDAO::ResultList CSQLiteScriptResultQueueDAO::Read(CppSQLite3Statement& stmt, const char* method,
                                                                    bool firstOnly)
{
    ResultList list;
    try {
        CppSQLite3Query q = stmt.ExecQuery();
        if (!q.Eof()) {
            const int actionId = q.FieldIndex(L"action_id"), scriptId = q.FieldIndex(L"script_id"),
                      result = q.FieldIndex(L"result"), destId = q.FieldIndex(L"dest_id"),
                      actionSeq = q.FieldIndex(L"action_seq"), errorCode = q.FieldIndex(L"error_code"),
                      status = q.FieldIndex(L"status"), endSeq = q.FieldIndex(L"end_seq"),
                      actionStatus = q.FieldIndex(L"action_status"), runCount = q.FieldIndex(L"run_count");
            const CTimeColumns modDate = CTimeColumns::Find(q);
            while (!q.Eof()) {
                // Five integers stand side by side here, from error code to run count; swapping
                // two of them would still compile and fill the wrong fields. A NULL in an integer
                // column other than the date parts reads as 0.
                list.push_back(ResultPtr(new CScriptResultQueue(
                    q.GetStringField(actionId), q.GetIntField(actionSeq, 0), q.GetStringField(scriptId),
                    q.GetStringField(result), q.GetIntField(errorCode, 0), q.GetIntField(status, 0),
                    q.GetIntField(endSeq, 0), q.GetIntField(actionStatus, 0), q.GetIntField(runCount, 0),
                    modDate.Read(q, kNullInt), q.GetStringField(destId))));
                if (firstOnly)
                    break;
                q.NextRow();
            }
        }
        // With firstOnly the query is left in the middle of its rows. Resetting ends it, without
        // which SQLite would reject the next binding.
        stmt.Reset();
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, method, e);
        ResetQuietly(stmt);
    }
    return list;
}

// One action can have several results, told apart by sequence number: with rows 1 and 2 stored for
// an action, asking for 2 skips the first. A null pointer stands for no match as well as for an
// error.
IScriptResultQueueDAO::ResultPtr CSQLiteScriptResultQueueDAO::GetScriptResultQueue(Text actionId, int actionSeq)
{
    try {
        BindText(m_one, 1, actionId);
        BindInt(m_one, 2, actionSeq);
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "GetScriptResultQueue", e);
        return ResultPtr();
    }
    ResultList list = Read(m_one, "GetScriptResultQueue", true);
    return list.empty() ? ResultPtr() : list.front();
}

// The query has no ORDER BY, so a caller that needs the results in sequence has to sort them by
// action and sequence number.
IScriptResultQueueDAO::ResultList CSQLiteScriptResultQueueDAO::GetScriptResultQueueList(int status,
                                                                                        const Text& destId)
{
    try {
        BindInt(m_list, 1, status);
        BindText(m_list, 2, destId);
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "GetScriptResultQueueList", e);
        return ResultList();
    }
    return Read(m_list, "GetScriptResultQueueList", false);
}

// Each result goes through the single-result overload, which binds all eleven values anew, so
// nothing carries over from the result before.
bool CSQLiteScriptResultQueueDAO::Save(ResultList results)
{
    return ForEachInTransaction(s_logger, "Save", results, [this](ResultPtr r) { return Save(r); }, __FILE__,
                                __LINE__);
}

bool CSQLiteScriptResultQueueDAO::Save(ResultPtr result)
{
    // Logged and reported as success, so a null in a list does not look like a database failure.
    if (!result) {
        VAULTROW_LOG_NULL(s_logger, "Save", "scriptResultQueue");
        return true;
    }
    try {
        const QVN::_QvnTM modDate = result->GetModDate();
        BindText(m_insert, 1, result->GetActionID());
        BindInt(m_insert, 2, result->GetActionSeq());
        BindText(m_insert, 3, result->GetScriptID());
        BindText(m_insert, 4, result->GetResult());
        BindInt(m_insert, 5, result->GetErrorCode());
        BindInt(m_insert, 6, result->GetStatus());
        BindInt(m_insert, 7, result->GetEndSeq());
        BindInt(m_insert, 8, result->GetActionStatus());
        BindInt(m_insert, 9, result->GetRunCount());
        // A result whose year is 0 has no time of its own and gets the one from LocalTimeText();
        // otherwise its own time is formatted and kept.
        BindText(m_insert, 10, modDate.year == 0 ? LocalTimeText() : FormatTimeText(modDate));
        BindText(m_insert, 11, result->GetDestID());
        m_insert.ExecDML();
        return true;
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "Save", e);
        // The error may come from a binding or from the insert itself. Resetting covers both and
        // leaves the statement ready for the next result.
        ResetQuietly(m_insert);
        return false;
    }
}

// Uses the same filter as GetScriptResultQueueList, so a result that took this status and
// destination after the list was read is deleted as well.
bool CSQLiteScriptResultQueueDAO::Remove(int status, const Text& destId)
{
    QVN_TRACER(s_logger, "Remove");
    try {
        BindInt(m_deleteByStatus, 1, status);
        BindText(m_deleteByStatus, 2, destId);
        m_deleteByStatus.ExecDML();
        return true;
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "Remove", e);
        ResetQuietly(m_deleteByStatus);
        return false;
    }
}

bool CSQLiteScriptResultQueueDAO::Remove(ResultList results)
{
    return ForEachInTransaction(s_logger, "Remove", results, [this](ResultPtr r) { return Remove(r); }, __FILE__,
                                __LINE__);
}

// Takes just the action id and sequence number from the object; its status and destination are not
// compared. A result that is no longer stored also gives true.
bool CSQLiteScriptResultQueueDAO::Remove(ResultPtr result)
{
    if (!result) {
        VAULTROW_LOG_NULL(s_logger, "Remove", "scriptResultQueue");
        return true;
    }
    try {
        BindText(m_deleteOne, 1, result->GetActionID());
        BindInt(m_deleteOne, 2, result->GetActionSeq());
        m_deleteOne.ExecDML();
        return true;
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "Remove", e);
        ResetQuietly(m_deleteOne);
        return false;
    }
}

// Deletes all results, whatever their status and destination; the overloads with arguments narrow
// the deletion.
bool CSQLiteScriptResultQueueDAO::Remove()
{
    QVN_TRACER(s_logger, "Remove");
    try {
        m_deleteAll.ExecDML();
        return true;
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "Remove", e);
        return false;
    }
}

// Changes all rows of the destination without looking at their present status: rows at 0 and 3
// both stand at 1 after a call with status 1.
bool CSQLiteScriptResultQueueDAO::UpdateStatus(int status, const Text& destId)
{
    QVN_TRACER(s_logger, "UpdateStatus");
    try {
        BindInt(m_setStatus, 1, status);
        BindText(m_setStatus, 2, destId);
        m_setStatus.ExecDML();
        return true;
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "Update", e);
        ResetQuietly(m_setStatus);
        return false;
    }
}

} // namespace Vaultrow
