/*
 * Keeps the rows of table action through statements compiled once in the constructor and reused by
 * the methods. The reads that return actions bind their parameters and go through ReadList, which
 * looks up the column indexes once and turns rows into CAction objects. Saving an action deletes
 * its old row and inserts a new one as a unit. SQLite errors are caught, logged and turned into
 * false, an empty pointer or whatever was read before the failure. A statement holds one set of
 * bindings and one cursor, so it must be reset before the next call binds it again.
 */
#include "dataaccess/SQLiteActionDAO.h"

#include "dataaccess/DAOHelpers.h"

namespace Vaultrow {
namespace {

CLogger s_logger("Vaultrow::CSQLiteActionDAO");

// The SELECT list of the readers; `sep` joins the format and the column inside strftime.
std::wstring ActionColumns(const wchar_t* sep)
{
    const std::wstring s = sep;
    // SQLite takes a double-quoted word that names no column as a string, so the formats need no
    // single quotes. With the separator ", " the first call below gives strftime("%Y", last_run)
    // as year.
    auto part = [&s](const wchar_t* fmt, const wchar_t* column, const wchar_t* alias) {
        return std::wstring(L"strftime(\"") + fmt + L"\"" + s + column + L") as " + alias;
    };
    // The parts of last_run have plain aliases and those of next_run the prefix n_. CActionColumns
    // finds the two times by these names, so an alias changed here must be changed there too.
    return L"SELECT action_id, action_name, frequency, priority, filename, crc, \t\t" +
           part(L"%Y", L"last_run", L"year") + L", " + part(L"%d", L"last_run", L"day") + L", " +
           part(L"%m", L"last_run", L"month") + L", " + part(L"%H", L"last_run", L"hour") + L", " +
           part(L"%M", L"last_run", L"Min") + L", " + part(L"%S", L"last_run", L"sec") + L", \t\t" +
           part(L"%Y", L"next_run", L"n_year") + L", " + part(L"%d", L"next_run", L"n_day") + L", " +
           part(L"%m", L"next_run", L"n_month") + L", " + part(L"%H", L"next_run", L"n_hour") + L", " +
           part(L"%M", L"next_run", L"n_Min") + L", " + part(L"%S", L"next_run", L"n_sec") +
           L", \t\tnext_seq, last_seq, update_status, version, action_status, active FROM action";
}

const std::wstring kById = ActionColumns(L", ") + L" WHERE action_id=?";
const std::wstring kByStatus = ActionColumns(L", ") + L" WHERE update_status=?";
// Both sides go through datetime(), which turns a stored 2024-05-01T08:00:00 into 2024-05-01
// 08:00:00; compared raw, the "T" would sort after the space and give wrong answers within the
// same day. The clock is local time, so next_run must be stored as local time. On equal times the
// lower priority number comes first, and a NULL next_run makes the comparison NULL and leaves the
// row out.
const std::wstring kDue = ActionColumns(L", ") +
                          L" WHERE update_status=? and datetime(next_run) <= datetime('now','localtime') "
                          L"order by next_run, priority";
// The counterpart of kDue for times still to come. Both include the current second, so a row due
// right now can appear in either.
const std::wstring kNext = ActionColumns(L", ") +
                           L" WHERE update_status=? and datetime(next_run) >= datetime('now','localtime') "
                           L"order by next_run, priority";
const std::wstring kAll = ActionColumns(L",");
// strftime rewrites both times to one fixed layout, which the text ordering in kDue, kNext and
// kLastRun depends on; a NULL or unreadable time is stored as NULL. The order of the columns here
// sets the parameter numbers used in Save.
const std::wstring kInsert =
    L"INSERT INTO action (action_id, action_name, frequency, priority, filename, crc, last_run, next_run, "
    L"next_seq, last_seq, update_status, version, action_status, active) VALUES (?, ?, ?, ?, ?, ?, "
    L"strftime(\"%Y-%m-%dT%H:%M:%S\",?), strftime(\"%Y-%m-%dT%H:%M:%S\",?), ?, ?, ?, ?, ?, ?)";
const std::wstring kDeleteById = L"DELETE FROM action WHERE action_id=?";
const std::wstring kDeleteByStatus = L"DELETE FROM action WHERE update_status=?";
const std::wstring kDeleteAll = L"DELETE FROM action";
// There is no WHERE, so the whole table gets the status.
const std::wstring kSetStatus = L"UPDATE action SET update_status=?";
// Leaves last_seq and update_status as they are. The two times are stored as the bound text,
// without the strftime of kInsert, so that text must already have the same layout.
const std::wstring kSetResult =
    L"UPDATE action SET last_run=?, next_run=?, next_seq=?, action_status=? WHERE action_id=?";
// An id that names an action matches only that action: a LIKE pattern
// would let the "_" or "%" inside real ids move other actions too.
const std::wstring kSetNextRun =
    L"UPDATE action SET next_run=?1 WHERE CASE WHEN EXISTS (SELECT 1 FROM action WHERE action_id = ?2) "
    L"THEN action_id = ?2 ELSE action_id like ?2 END";
const std::wstring kSetActive = L"UPDATE action SET active = ?";
// max() compares text, which finds the latest time because year, month, day and time stand in
// falling order of weight. Over an empty table it still gives one row, with NULL in it.
const std::wstring kLastRun =
    L"select strftime(\"%Y\",last_run) as year, \tstrftime(\"%d\",last_run) as day, \tstrftime(\"%m\",last_run) "
    L"as month, strftime(\"%H\",last_run) as hour, \tstrftime(\"%M\",last_run) as Min, "
    L"strftime(\"%S\",last_run) as sec \tfrom (SELECT max(last_run) last_run  from action)";

// Column indexes of one query, found once before its rows are read.
struct CActionColumns {
    int id, name, frequency, priority, filename, crc, version, active, nextSeq, lastSeq, updateStatus,
        actionStatus;
    CTimeColumns lastRun, nextRun;

    // The prefix n_ selects the next_run aliases; without a prefix the last_run ones are found.
    explicit CActionColumns(const CppSQLite3Query& q)
        : id(q.FieldIndex(L"action_id")), name(q.FieldIndex(L"action_name")),
          frequency(q.FieldIndex(L"frequency")), priority(q.FieldIndex(L"priority")),
          filename(q.FieldIndex(L"filename")), crc(q.FieldIndex(L"crc")), version(q.FieldIndex(L"version")),
          active(q.FieldIndex(L"active")), nextSeq(q.FieldIndex(L"next_seq")), lastSeq(q.FieldIndex(L"last_seq")),
          updateStatus(q.FieldIndex(L"update_status")), actionStatus(q.FieldIndex(L"action_status")),
          lastRun(CTimeColumns::Find(q)), nextRun(CTimeColumns::Find(q, L"n_"))
    {
    }

    IActionDAO::ActionPtr Read(const CppSQLite3Query& q) const
    {
        // CAction takes the action status before the update status. Both are plain integers, so
        // swapping them would compile and mix up the two states.
        return IActionDAO::ActionPtr(new CAction(
            q.GetStringField(id), q.GetStringField(name), q.GetStringField(frequency),
            q.GetIntField(priority, CSQLiteDAOBase::kNullInt), q.GetStringField(filename), q.GetStringField(crc),
            lastRun.Read(q, 0), nextRun.Read(q, 0), q.GetIntField(nextSeq, CSQLiteDAOBase::kNullInt),
            q.GetIntField(lastSeq, CSQLiteDAOBase::kNullInt), q.GetIntField(actionStatus, CSQLiteDAOBase::kNullInt),
            q.GetIntField(updateStatus, CSQLiteDAOBase::kNullInt), q.GetStringField(version),
            q.GetStringField(active)));
    }
};

} // namespace

// The base constructor has set m_db by the time the body runs, which PrepareStatements needs.
CSQLiteActionDAO::CSQLiteActionDAO() : CSQLiteDAOBase(s_logger, "CSQLiteActionDAO") { PrepareStatements(); }

CSQLiteActionDAO::~CSQLiteActionDAO()
{
    // The statements are finalized here, while m_db in the base class still holds the connection.
    // An exception must not leave a destructor, since that would end the process, so it is logged
    // instead.
    try {
        for (CppSQLite3Statement* s : {&m_byStatus, &m_due, &m_next, &m_byId, &m_insert, &m_deleteById,
                                       &m_deleteByStatus, &m_deleteAll, &m_setStatus, &m_setResult, &m_all,
                                       &m_setNextRun, &m_lastRun, &m_setActive})
            s->Finalize();
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "~CSQLiteActionDAO", e);
    }
}

void CSQLiteActionDAO::PrepareStatements()
{
    // The first failure skips the statements after it, and the object is still constructed; the
    // methods then report their own failures. A statement added here belongs in the destructor's
    // list as well.
    try {
        m_byId = m_db->CompileStatement(kById.c_str());
        m_byStatus = m_db->CompileStatement(kByStatus.c_str());
        m_due = m_db->CompileStatement(kDue.c_str());
        m_next = m_db->CompileStatement(kNext.c_str());
        m_insert = m_db->CompileStatement(kInsert.c_str());
        m_deleteById = m_db->CompileStatement(kDeleteById.c_str());
        m_deleteByStatus = m_db->CompileStatement(kDeleteByStatus.c_str());
        m_deleteAll = m_db->CompileStatement(kDeleteAll.c_str());
        m_setStatus = m_db->CompileStatement(kSetStatus.c_str());
        m_setResult = m_db->CompileStatement(kSetResult.c_str());
        m_all = m_db->CompileStatement(kAll.c_str());
        m_setNextRun = m_db->CompileStatement(kSetNextRun.c_str());
        m_lastRun = m_db->CompileStatement(kLastRun.c_str());
        m_setActive = m_db->CompileStatement(kSetActive.c_str());
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "PrepareStatements", e);
    }
}

// Runs a statement whose parameters are already bound and collects at most maxCount rows, or all
// of them for -1. With maxCount 2, rows 0 and 1 are added and the loop ends at count 2. After an
// error the rows collected up to then are still returned, so a short list is no proof that the
// table held no more.
IActionDAO::ActionList CSQLiteActionDAO::ReadList(CppSQLite3Statement& stmt, const char* method, int maxCount)
{
    ActionList list;
    try {
        CppSQLite3Query q = stmt.ExecQuery();
        if (!q.Eof()) {
            const CActionColumns columns(q);
            for (int count = 0; !q.Eof() && (maxCount == -1 || count < maxCount); ++count) {
                list.push_back(columns.Read(q));
                q.NextRow();
            }
        }
        // Needed above all when maxCount ended the loop early: the statement is then still on a
        // row, and SQLite refuses new bindings until it is reset.
        stmt.Reset();
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, method, e);
        ResetQuietly(stmt); // a statement left stepping would hold its read lock
    }
    return list;
}

IActionDAO::ActionPtr CSQLiteActionDAO::ReadOne(CppSQLite3Statement& stmt, const char* method)
{
    // An empty pointer can mean no matching row or a logged failure; the caller can't tell them
    // apart.
    ActionList list = ReadList(stmt, method, 1);
    return list.empty() ? ActionPtr() : list.front();
}

IActionDAO::ActionList CSQLiteActionDAO::GetAction(int updateStatus)
{
    try {
        // The value -1000 binds NULL, and update_status=NULL is true for no row, so rows without a
        // status can't be fetched this way.
        BindInt(m_byStatus, 1, updateStatus);
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "GetAction", e);
        // The statement hasn't been stepped yet, so there is nothing to reset.
        return ActionList();
    }
    return ReadList(m_byStatus, "GetAction");
}

IActionDAO::ActionPtr CSQLiteActionDAO::GetAction(Text actionId)
{
    try {
        BindText(m_byId, 1, actionId);
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "GetAction", e);
        return ActionPtr();
    }
    return ReadOne(m_byId, "GetAction");
}

IActionDAO::ActionList CSQLiteActionDAO::GetActions() { return ReadList(m_all, "GetActions"); }

// Returns the parts of the latest last_run. The time starts out zeroed, so a query that fails
// before a row is read gives all zeros rather than random parts.
QVN::_QvnTM CSQLiteActionDAO::GetMaxLastRun()
{
    QVN::_QvnTM tm{};
    try {
        CppSQLite3Query q = m_lastRun.ExecQuery();
        if (!q.Eof())
            tm = CTimeColumns::Find(q).Read(q, 0);
        m_lastRun.Reset();
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "GetMaxLastRun", e);
        ResetQuietly(m_lastRun);
    }
    return tm;
}

// Returns the actions already due, earliest first, at most maxCount of them. -1 means no limit; 0
// or any other negative count gives an empty list without running the query.
IActionDAO::ActionList CSQLiteActionDAO::GetRunActions(int updateStatus, int maxCount)
{
    if (maxCount != -1 && maxCount <= 0)
        return ActionList();
    try {
        BindInt(m_due, 1, updateStatus);
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "GetRunActions", e);
        return ActionList();
    }
    return ReadList(m_due, "GetRunActions", maxCount);
}

// Returns the earliest action whose time is now or later. One that is overdue doesn't show up
// here; GetRunActions reports it.
IActionDAO::ActionPtr CSQLiteActionDAO::GetNextActionToRun(int updateStatus)
{
    try {
        BindInt(m_next, 1, updateStatus);
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "GetNextActionToRun", e);
        return ActionPtr();
    }
    return ReadOne(m_next, "GetNextActionToRun");
}

// Marks all actions at once. A status of -1000 is stored as NULL, after which neither GetAction
// nor Remove by status can select these rows.
bool CSQLiteActionDAO::SetStatus(int updateStatus)
{
    try {
        BindInt(m_setStatus, 1, updateStatus);
        m_setStatus.ExecDML();
        return true;
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "SetStatus", e);
        ResetQuietly(m_setStatus);
        return false;
    }
}

bool CSQLiteActionDAO::SetActive(Text active)
{
    try {
        // Applies to the whole table as well; an empty text is stored as NULL.
        BindText(m_setActive, 1, active);
        m_setActive.ExecDML();
        return true;
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "SetActive", e);
        ResetQuietly(m_setActive);
        return false;
    }
}

bool CSQLiteActionDAO::SetActionResult(ActionPtr action)
{
    if (!action) {
        VAULTROW_LOG_NULL(s_logger, "SetActionResult", "action");
        // Nothing is written for a null action, yet it counts as success. The same holds for an id
        // without a row, since the number of changed rows isn't looked at.
        return true;
    }
    try {
        BindText(m_setResult, 1, FormatTimeText(action->GetLastRun()));
        BindText(m_setResult, 2, FormatTimeText(action->GetNextRun()));
        BindInt(m_setResult, 3, action->GetNextSeq());
        BindInt(m_setResult, 4, action->GetActionStatus());
        BindText(m_setResult, 5, action->GetActionID());
        m_setResult.ExecDML();
        return true;
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "SetActionResult", e);
        ResetQuietly(m_setResult);
        return false;
    }
}

bool CSQLiteActionDAO::SetNextRun(Text actionIdPattern, QVN::_QvnTM nextRun)
{
    try {
        BindText(m_setNextRun, 1, FormatTimeText(nextRun));
        // The statement uses this one value three times through ?2. If an action is called a_b,
        // only that row moves and axb stays; if no id equals job%, the text works as a pattern and
        // moves the ids starting with job. An empty text binds NULL and moves none.
        BindText(m_setNextRun, 2, actionIdPattern);
        m_setNextRun.ExecDML();
        return true;
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "SetNextRun", e);
        ResetQuietly(m_setNextRun);
        return false;
    }
}

bool CSQLiteActionDAO::Save(ActionList actions)
{
    // Each record goes through the single Save inside one transaction, and the first false undoes
    // the whole list. The file and line passed along make a failed BEGIN or COMMIT show up in the
    // log at this place.
    return ForEachInTransaction(s_logger, "Save", actions, [this](ActionPtr a) { return Save(a); }, __FILE__,
                                __LINE__);
}

bool CSQLiteActionDAO::Save(ActionPtr action)
{
    if (!action) {
        VAULTROW_LOG_NULL(s_logger, "Save", "action");
        // Reporting true lets a list with a null entry go on; false would roll back the other
        // records.
        return true;
    }
    try {
        // A list operation rolls back a failed replace itself; alone, the
        // savepoint keeps the old row when the insert fails.
        const auto replace = [&] {
            // Deletes by action id, so the insert replaces what was stored under that id. Both
            // steps must stay inside replace, or a failed insert would lose the old row.
            Remove(action);
            // The numbers follow the column list of kInsert. They differ from the argument order
            // of CAction, where the action status comes before the update status and the version.
            BindText(m_insert, 1, action->GetActionID());
            BindText(m_insert, 2, action->GetActionName());
            BindText(m_insert, 3, action->GetFrequency());
            BindInt(m_insert, 4, action->GetPriority());
            BindText(m_insert, 5, action->GetFilename());
            BindText(m_insert, 6, action->GetActionCRC());
            BindText(m_insert, 7, FormatTimeText(action->GetLastRun()));
            BindText(m_insert, 8, FormatTimeText(action->GetNextRun()));
            BindInt(m_insert, 9, action->GetNextSeq());
            BindInt(m_insert, 10, action->GetLastSeq());
            BindInt(m_insert, 11, action->GetUpdateStatus());
            BindText(m_insert, 12, action->GetVersion());
            BindInt(m_insert, 13, action->GetActionStatus());
            BindText(m_insert, 14, action->GetActive());
            m_insert.ExecDML();
        };
        // Inside a list operation the transaction is already open, and a false from here makes it
        // roll back.
        if (m_db->IsInTransaction())
            replace();
        else
            InSavepoint(replace);
        return true;
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "Save", e);
        ResetQuietly(m_insert);
        return false;
    }
}

bool CSQLiteActionDAO::Remove(ActionList actions)
{
    // As with the list form of Save, one failed delete restores the records deleted before it.
    return ForEachInTransaction(s_logger, "Remove", actions, [this](ActionPtr a) { return Remove(a); }, __FILE__,
                                __LINE__);
}

bool CSQLiteActionDAO::Remove(int updateStatus)
{
    try {
        // -1000 binds NULL, which equals no row, so nothing is deleted and the call still
        // succeeds.
        BindInt(m_deleteByStatus, 1, updateStatus);
        m_deleteByStatus.ExecDML();
        return true;
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "Remove", e);
        ResetQuietly(m_deleteByStatus);
        return false;
    }
}

bool CSQLiteActionDAO::Remove(ActionPtr action)
{
    if (!action) {
        VAULTROW_LOG_NULL(s_logger, "Remove", "action");
        return true;
    }
    try {
        // An empty id binds NULL and matches no row. Deleting an id that isn't stored is a success
        // too, so Save can call this for a new action.
        BindText(m_deleteById, 1, action->GetActionID());
        m_deleteById.ExecDML();
        return true;
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "Remove", e);
        ResetQuietly(m_deleteById);
        return false;
    }
}

// Empties the table but keeps the table itself; an already empty one is a success.
bool CSQLiteActionDAO::Remove()
{
    try {
        m_deleteAll.ExecDML();
        return true;
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "Remove", e);
        return false;
    }
}

} // namespace Vaultrow
