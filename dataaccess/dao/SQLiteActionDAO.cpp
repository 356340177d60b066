/*
 * Stores scheduled actions in the SQLite table `action` and reads them back as shared records. The
 * constructors have the SQL texts tied to statement members on the base class's connection; each
 * operation then binds its values and runs its statement. Multi-row and single-row reads meet in
 * ReadList, which finds the column indexes once and packs the records into blocks. Writes go
 * through the base's Exec, Replace and ForEachInTransaction helpers. Since an object reuses the
 * same statements call after call, a statement must be reset before it is bound again.
 */
#include "dataaccess/dao/SQLiteActionDAO.h"

#include "dataaccess/dao/DAOHelpers.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Vaultrow {
namespace {

CLogger s_actionLogger("Vaultrow::CSQLiteActionDAO");

// The SELECT list of the readers; `sep` joins the format and the column inside strftime.
std::wstring ActionColumns(const wchar_t* sep)
{
    const std::wstring s = sep;
    auto part = [&s](const wchar_t* fmt, const wchar_t* column, const wchar_t* alias) {
        // With `sep` as ", " the call part("%Y", "last_run", "year") yields: strftime("%Y",
        // last_run) as year. SQLite reads the double-quoted format as a string because no column
        // has that name.
        return std::wstring(L"strftime(\"") + fmt + L"\"" + s + column + L") as " + alias;
    };
    // The aliases are a contract with CActionColumns, which looks columns up by name: the last_run
    // parts carry plain names, the next_run parts the same names with "n_" in front. Renaming one
    // here means changing the lookup too.
    return L"SELECT action_id, action_name, frequency, priority, filename, crc, \t\t" +
           part(L"%Y", L"last_run", L"year") + L", " + part(L"%d", L"last_run", L"day") + L", " +
           part(L"%m", L"last_run", L"month") + L", " + part(L"%H", L"last_run", L"hour") + L", " +
           part(L"%M", L"last_run", L"Min") + L", " + part(L"%S", L"last_run", L"sec") + L", \t\t" +
           part(L"%Y", L"next_run", L"n_year") + L", " + part(L"%d", L"next_run", L"n_day") + L", " +
           part(L"%m", L"next_run", L"n_month") + L", " + part(L"%H", L"next_run", L"n_hour") + L", " +
           part(L"%M", L"next_run", L"n_Min") + L", " + part(L"%S", L"next_run", L"n_sec") +
           L", \t\tnext_seq, last_seq, update_status, version, action_status, active FROM action";
}

// These strings are built during static initialization in the order they are defined, so a text
// that copies another, as kActionDueAtLimited copies kActionDueAt, must stay below it.
const std::wstring kActionById = ActionColumns(L", ") + L" WHERE action_id=?";
const std::wstring kActionByStatus = ActionColumns(L", ") + L" WHERE update_status=?";
const std::wstring kActionDueAt = ActionColumns(L", ") +
                            L" WHERE update_status=? and datetime(next_run) <= datetime(?) order by next_run, priority";
// A read of the first rows (the scheduler's pass) limits the statement too:
// SQLite then sorts keeping only those rows, and works out their columns
// alone. Without a limit the plain sort costs less.
const std::wstring kActionDueAtLimited = kActionDueAt + L" limit ?";
// Its first row only is read.
const std::wstring kActionNextAt =
    ActionColumns(L", ") +
    L" WHERE update_status=? and datetime(next_run) >= datetime(?) order by next_run, priority limit 1";
const std::wstring kActionAll = ActionColumns(L",");
// The rows of a status, due or not, through its index: room for the due
// ones without regrowing.
const std::wstring kActionCountByStatus = L"SELECT count(*) FROM action WHERE update_status=?";
// The order of the columns fixes the parameter numbers 1 to 14 that Save binds. Parameters 7 and 8
// pass through strftime, which stores the times as 2024-03-05T14:07:09; a NULL stays NULL.
const std::wstring kActionInsert =
    L"INSERT INTO action (action_id, action_name, frequency, priority, filename, crc, last_run, next_run, "
    L"next_seq, last_seq, update_status, version, action_status, active) VALUES (?, ?, ?, ?, ?, ?, "
    L"strftime(\"%Y-%m-%dT%H:%M:%S\",?), strftime(\"%Y-%m-%dT%H:%M:%S\",?), ?, ?, ?, ?, ?, ?)";
const std::wstring kActionDeleteById = L"DELETE FROM action WHERE action_id=?";
const std::wstring kActionDeleteByStatus = L"DELETE FROM action WHERE update_status=?";
const std::wstring kActionDeleteAll = L"DELETE FROM action";
const std::wstring kActionSetStatus = L"UPDATE action SET update_status=?";
const std::wstring kActionSetResult =
    L"UPDATE action SET last_run=?, next_run=?, next_seq=?, action_status=? WHERE action_id=?";
// An id that names an action matches only that action: a LIKE pattern
// would let the "_" or "%" inside real ids move other actions too.
const std::wstring kActionSetNextRun =
    L"UPDATE action SET next_run=?1 WHERE CASE WHEN EXISTS (SELECT 1 FROM action WHERE action_id = ?2) "
    L"THEN action_id = ?2 ELSE action_id like ?2 END";
const std::wstring kActionSetNextRunExact = L"UPDATE action SET next_run=? WHERE action_id = ?";
const std::wstring kActionSetActive = L"UPDATE action SET active = ?";
// An aggregate without GROUP BY gives one row even for an empty table, so the six parts are then
// NULL rather than the row missing. The aliases match the unprefixed lookup in GetMaxLastRun.
const std::wstring kActionLastRun =
    L"select strftime(\"%Y\",last_run) as year, \tstrftime(\"%d\",last_run) as day, \tstrftime(\"%m\",last_run) "
    L"as month, strftime(\"%H\",last_run) as hour, \tstrftime(\"%M\",last_run) as Min, "
    L"strftime(\"%S\",last_run) as sec \tfrom (SELECT max(last_run) last_run  from action)";

// The records of one read, made side by side in blocks: no allocation per
// row. Each record shares its block's count, so a block goes when the last
// of its records is let go.
class CRecordBlock {
public:
    // Room for `expected` records in the first block (later blocks: 256).
    explicit CRecordBlock(std::size_t expected) : m_next(std::max<std::size_t>(expected, 1)) {}

    // Builds the record in place at the end of the current block and returns a pointer that shares
    // the block's ownership. With `expected` 16, rows 1 to 16 fill the first block and row 17
    // opens one with room for 256.
    template <typename... Args>
    IActionDAO::ActionPtr Make(Args&&... args)
    {
        // A block never grows: its records must stay where they are.
        if (!m_block || m_block->size() == m_block->capacity()) {
            m_block = boost::make_shared<std::vector<CAction>>();
            m_block->reserve(m_next);
            m_next = 256;
        }
        m_block->emplace_back(std::forward<Args>(args)...);
        // The aliasing constructor points at the one record but counts references on the whole
        // vector, so a single kept record keeps all its neighbours in memory.
        return IActionDAO::ActionPtr(m_block, &m_block->back());
    }

private:
    boost::shared_ptr<std::vector<CAction>> m_block;
    // Room to reserve for the next block. It starts at 1 or more, because a block reserved with 0
    // would have to grow on its first record.
    std::size_t m_next;
};

// Column indexes of one query, found once before its rows are read.
struct CActionColumns {
    using Record = IActionDAO::ActionPtr;
    int id, name, frequency, priority, filename, crc, version, active, nextSeq, lastSeq, updateStatus,
        actionStatus;
    CTimeColumns lastRun, nextRun;

    // Looks each column up by its alias, so the order of the SELECT list is free. The "n_" prefix
    // is what separates the parts of next_run from those of last_run.
    explicit CActionColumns(const CppSQLite3Query& q)
        : id(q.FieldIndex(L"action_id")), name(q.FieldIndex(L"action_name")),
          frequency(q.FieldIndex(L"frequency")), priority(q.FieldIndex(L"priority")),
          filename(q.FieldIndex(L"filename")), crc(q.FieldIndex(L"crc")), version(q.FieldIndex(L"version")),
          active(q.FieldIndex(L"active")), nextSeq(q.FieldIndex(L"next_seq")), lastSeq(q.FieldIndex(L"last_seq")),
          updateStatus(q.FieldIndex(L"update_status")), actionStatus(q.FieldIndex(L"action_status")),
          lastRun(CTimeColumns::Find(q)), nextRun(CTimeColumns::Find(q, L"n_"))
    {
    }

    // The record of the current row, made in `block`.
    Record Read(const CppSQLite3Query& q, CRecordBlock& block) const
    {
        // The texts are copied as stored into the record.
        const int texts[CAction::CTexts::kCount] = {id, name, frequency, filename, crc, version, active};
        // The order of `texts` decides which slot of CTexts each value lands in, since slot i is
        // closed by End(i). A new text needs its place both here and in CTexts.
        std::string_view views[CAction::CTexts::kCount];
        std::size_t bytes = 0;
        // The first pass only measures, so that the buffer can be reserved once for all seven
        // texts; the second pass copies. Both finish before the query steps on, as SQLite's column
        // memory lasts only until then.
        for (std::size_t i = 0; i < CAction::CTexts::kCount; ++i) {
            views[i] = q.GetUtf8Field(texts[i]);
            bytes += views[i].size();
        }
        CAction::CTexts packed;
        packed.Reserve(bytes);
        for (int i = 0; i < CAction::CTexts::kCount; ++i) {
            packed.Append(views[i]);
            packed.End(i);
        }
        // A NULL number is read as kNullInt, the same value that BindInt turns back into NULL, so
        // a record can be read and saved again without a NULL becoming a number.
        return block.Make(std::move(packed), q.GetIntField(priority, CSQLiteDAOBase::kNullInt), lastRun.Read(q, 0),
                          nextRun.Read(q, 0), q.GetIntField(nextSeq, CSQLiteDAOBase::kNullInt),
                          q.GetIntField(lastSeq, CSQLiteDAOBase::kNullInt),
                          q.GetIntField(actionStatus, CSQLiteDAOBase::kNullInt),
                          q.GetIntField(updateStatus, CSQLiteDAOBase::kNullInt));
    }
};

} // namespace

CSQLiteActionDAO::CSQLiteActionDAO() : CSQLiteDAOBase(s_actionLogger, "CSQLiteActionDAO") { PrepareStatements(); }

// The base receives the connection first, because PrepareStatements creates the statements on
// m_db. They therefore take part in whatever transaction is open on that connection.
CSQLiteActionDAO::CSQLiteActionDAO(boost::intrusive_ptr<CppSQLite3DB> shared) : CSQLiteDAOBase(std::move(shared))
{
    PrepareStatements();
}

CSQLiteActionDAO::~CSQLiteActionDAO()
{
    // Every statement member has to be listed here and in PrepareStatements; a new one goes into
    // both lists.
    FinalizeStatements(VAULTROW_CALL(s_actionLogger, "~CSQLiteActionDAO"),
                       {&m_byStatus, &m_dueAt, &m_dueAtLimited, &m_nextAt, &m_byId, &m_insert, &m_deleteById,
                        &m_deleteByStatus, &m_deleteAll, &m_setStatus, &m_setResult, &m_all, &m_setNextRun,
                        &m_setNextRunExact, &m_lastRun, &m_setActive, &m_countByStatus});
}

void CSQLiteActionDAO::PrepareStatements()
{
    CompileStatements(VAULTROW_CALL(s_actionLogger, "PrepareStatements"), {{m_byId, kActionById},
                                                                           {m_byStatus, kActionByStatus},
                                                                           {m_dueAt, kActionDueAt},
                                                                           {m_dueAtLimited, kActionDueAtLimited},
                                                                           {m_nextAt, kActionNextAt},
                                                                           {m_insert, kActionInsert},
                                                                           {m_deleteById, kActionDeleteById},
                                                                           {m_deleteByStatus, kActionDeleteByStatus},
                                                                           {m_deleteAll, kActionDeleteAll},
                                                                           {m_setStatus, kActionSetStatus},
                                                                           {m_setResult, kActionSetResult},
                                                                           {m_all, kActionAll},
                                                                           {m_setNextRun, kActionSetNextRun},
                                                                           {m_setNextRunExact, kActionSetNextRunExact},
                                                                           {m_lastRun, kActionLastRun},
                                                                           {m_setActive, kActionSetActive},
                                                                           {m_countByStatus, kActionCountByStatus}});
}

// Runs `stmt` after `bind` and collects its rows in order. The row callback returns false to stop,
// so for maxCount 1 the first row is stored and a second one, if the statement yields it, ends the
// read.
template <typename Bind>
IActionDAO::ActionList CSQLiteActionDAO::ReadList(const CDAOCall& call, CppSQLite3Statement& stmt, Bind bind,
                                                  int maxCount, std::size_t expected)
{
    ActionList list;
    // A limited read (the scheduler's pass) knows its size; an unlimited
    // one is told how many rows at most to expect, else grows by doubling.
    if (maxCount > 0)
        expected = static_cast<std::size_t>(std::min(maxCount, 1024));
    list.reserve(expected);
    // The block needs some size even when nothing is known about the result; the list itself may
    // start without room, as its pointers can be moved while the records cannot.
    CRecordBlock block(expected > 0 ? expected : 16);
    // Steps on after every row taken, the last one too.
    ReadRows<CActionColumns>(call, stmt, bind, [&](const CActionColumns& columns, const CppSQLite3Query& q) {
        // The check comes before the read, so a surplus row costs no record. The value -1 switches
        // the limit off.
        if (maxCount != -1 && static_cast<int>(list.size()) >= maxCount)
            return false;
        list.push_back(columns.Read(q, block));
        return true;
    });
    return list;
}

// Returns an empty pointer when no row matches. The record outlives the temporary list because the
// pointer shares its block.
template <typename Bind>
IActionDAO::ActionPtr CSQLiteActionDAO::ReadOne(const CDAOCall& call, CppSQLite3Statement& stmt, Bind bind)
{
    ActionList list = ReadList(call, stmt, bind, 1);
    return list.empty() ? ActionPtr() : list.front();
}

IActionDAO::ActionList CSQLiteActionDAO::GetAction(int updateStatus)
{
    return ReadList(VAULTROW_CALL(s_actionLogger, "GetAction"), m_byStatus, [&] { BindInt(m_byStatus, 1, updateStatus); });
}

IActionDAO::ActionPtr CSQLiteActionDAO::GetAction(Text actionId)
{
    return ReadOne(VAULTROW_CALL(s_actionLogger, "GetAction"), m_byId, [&] { BindText(m_byId, 1, actionId); });
}

IActionDAO::ActionList CSQLiteActionDAO::GetActions()
{
    return ReadList(VAULTROW_CALL(s_actionLogger, "GetActions"), m_all, [] {});
}

// Starts from a zeroed time, which is what the caller gets if the query fails before its row is
// read; the exception is logged and not passed on.
QVN::_QvnTM CSQLiteActionDAO::GetMaxLastRun()
{
    QVN::_QvnTM tm{};
    try {
        CppSQLite3Query q = m_lastRun.ExecQuery();
        if (!q.Eof())
            tm = CTimeColumns::Find(q).Read(q, 0);
        // A statement left unreset would stay active and keep its read transaction open, so the
        // normal path resets it here and the failing path in the handler.
        m_lastRun.Reset();
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_actionLogger, "GetMaxLastRun", e);
        ResetQuietly(m_lastRun);
    }
    return tm;
}

IActionDAO::ActionList CSQLiteActionDAO::GetRunActions(int updateStatus, int maxCount)
{
    return GetRunActions(updateStatus, maxCount, QVN::CQvnTime::GetLocalTime().GetTM());
}

IActionDAO::ActionPtr CSQLiteActionDAO::GetNextActionToRun(int updateStatus)
{
    return GetNextActionToRun(updateStatus, QVN::CQvnTime::GetLocalTime().GetTM());
}

// Counts through a statement of its own, apart from the read it prepares. Another connection may
// change the table in between; that makes the reserved room too big or too small but leaves the
// result right.
std::size_t CSQLiteActionDAO::CountOfStatus(int updateStatus)
{
    std::size_t count = 0;
    try {
        BindInt(m_countByStatus, 1, updateStatus);
        CppSQLite3Query q = m_countByStatus.ExecQuery();
        // The clamp at 0 comes before the cast, since a negative int would turn into an enormous
        // size.
        if (!q.Eof())
            count = static_cast<std::size_t>(std::max(q.GetIntField(0, 0), 0));
        m_countByStatus.Reset();
    } catch (const CppSQLite3Exception&) {
        // Only a size hint: the read itself reports what fails.
        ResetQuietly(m_countByStatus);
    }
    return count;
}

// Reads the actions of a status whose next_run is at or before `localNow`, earliest first and then
// by ascending priority. A maxCount of -1 means all; 0 and the other negative values give an empty
// list without touching the database.
IActionDAO::ActionList CSQLiteActionDAO::GetRunActions(int updateStatus, int maxCount, const QVN::_QvnTM& localNow)
{
    if (maxCount != -1 && maxCount <= 0)
        return ActionList();
    const bool limited = maxCount > 0;
    // For maxCount 5 the limited statement gets three parameters and room for 5 records. For -1
    // the plain statement gets two, and the count of the status sets the room: with 40 actions of
    // which 3 are due, 40 places are reserved and 3 used.
    return ReadList(
        VAULTROW_CALL(s_actionLogger, "GetRunActions"), limited ? m_dueAtLimited : m_dueAt,
        [&] {
            CppSQLite3Statement& stmt = limited ? m_dueAtLimited : m_dueAt;
            BindInt(stmt, 1, updateStatus);
            BindText(stmt, 2, FormatTimeTextUtf8(localNow));
            if (limited)
                BindInt(stmt, 3, maxCount);
        },
        maxCount, limited ? 0 : CountOfStatus(updateStatus));
}

// The comparison includes the present second, so an action due exactly at `localNow` is found here
// and by GetRunActions as well. An action whose next_run is NULL is found by neither.
IActionDAO::ActionPtr CSQLiteActionDAO::GetNextActionToRun(int updateStatus, const QVN::_QvnTM& localNow)
{
    return ReadOne(VAULTROW_CALL(s_actionLogger, "GetNextActionToRun"), m_nextAt, [&] {
        BindInt(m_nextAt, 1, updateStatus);
        BindText(m_nextAt, 2, FormatTimeTextUtf8(localNow));
    });
}

// Has no WHERE clause: the status of every action in the table is overwritten.
bool CSQLiteActionDAO::SetStatus(int updateStatus)
{
    return Exec(VAULTROW_CALL(s_actionLogger, "SetStatus"), m_setStatus, [&] { BindInt(m_setStatus, 1, updateStatus); });
}

bool CSQLiteActionDAO::SetActive(Text active)
{
    return Exec(VAULTROW_CALL(s_actionLogger, "SetActive"), m_setActive, [&] { BindText(m_setActive, 1, active); });
}

bool CSQLiteActionDAO::SetActionResult(ActionPtr action)
{
    // A null action is logged and reported as success, because there is nothing to write. Save and
    // Remove of a single action follow the same rule.
    if (!action) {
        VAULTROW_LOG_NULL(s_actionLogger, "SetActionResult", "action");
        return true;
    }
    // Updates the row with this id only and creates none; the other columns keep their values.
    return Exec(VAULTROW_CALL(s_actionLogger, "SetActionResult"), m_setResult, [&] {
        BindText(m_setResult, 1, FormatTimeTextUtf8(action->GetLastRun()));
        BindText(m_setResult, 2, FormatTimeTextUtf8(action->GetNextRun()));
        BindInt(m_setResult, 3, action->GetNextSeq());
        BindInt(m_setResult, 4, action->GetActionStatus());
        BindText(m_setResult, 5, action->GetActionID());
    });
}

// If the text equals an existing action_id, only that action changes, even if it holds "_" or "%".
// Otherwise it is a LIKE pattern: with actions "a_1" and "ab1", the text "a_1" changes the first
// alone, while "a%" changes both.
bool CSQLiteActionDAO::SetNextRun(Text actionIdPattern, QVN::_QvnTM nextRun)
{
    return Exec(VAULTROW_CALL(s_actionLogger, "SetNextRun"), m_setNextRun, [&] {
        BindText(m_setNextRun, 1, FormatTimeTextUtf8(nextRun));
        BindText(m_setNextRun, 2, actionIdPattern);
    });
}

// Compares the id literally, so a text that names no action changes nothing instead of being tried
// as a pattern.
bool CSQLiteActionDAO::SetNextRunExact(Text actionId, QVN::_QvnTM nextRun)
{
    return Exec(VAULTROW_CALL(s_actionLogger, "SetNextRunExact"), m_setNextRunExact, [&] {
        BindText(m_setNextRunExact, 1, FormatTimeTextUtf8(nextRun));
        BindText(m_setNextRunExact, 2, actionId);
    });
}

bool CSQLiteActionDAO::Save(ActionList actions)
{
    return ForEachInTransaction(VAULTROW_CALL(s_actionLogger, "Save"), actions, [this](ActionPtr a) { return Save(a); });
}

bool CSQLiteActionDAO::Save(ActionPtr action)
{
    if (!action) {
        VAULTROW_LOG_NULL(s_actionLogger, "Save", "action");
        return true;
    }
    // Only m_insert is listed as used, since Remove runs m_deleteById through its own Exec call.
    return Replace(VAULTROW_CALL(s_actionLogger, "Save"), {&m_insert}, [&] {
        // The old row goes first, so that saving an existing id replaces the action instead of
        // adding a second row for it.
        Remove(action);
        BindText(m_insert, 1, action->GetActionID());
        BindText(m_insert, 2, action->GetActionName());
        BindText(m_insert, 3, action->GetFrequency());
        BindInt(m_insert, 4, action->GetPriority());
        BindText(m_insert, 5, action->GetFilename());
        BindText(m_insert, 6, action->GetActionCRC());
        BindText(m_insert, 7, FormatTimeTextUtf8(action->GetLastRun()));
        BindText(m_insert, 8, FormatTimeTextUtf8(action->GetNextRun()));
        BindInt(m_insert, 9, action->GetNextSeq());
        BindInt(m_insert, 10, action->GetLastSeq());
        BindInt(m_insert, 11, action->GetUpdateStatus());
        BindText(m_insert, 12, action->GetVersion());
        BindInt(m_insert, 13, action->GetActionStatus());
        BindText(m_insert, 14, action->GetActive());
        m_insert.ExecDML();
    });
}

bool CSQLiteActionDAO::Remove(ActionList actions)
{
    return ForEachInTransaction(VAULTROW_CALL(s_actionLogger, "Remove"), actions,
                                [this](ActionPtr a) { return Remove(a); });
}

// Deletes by status, not by id. A status of kNullInt is bound as NULL, which equals nothing in
// SQL, so no row is deleted.
bool CSQLiteActionDAO::Remove(int updateStatus)
{
    return Exec(VAULTROW_CALL(s_actionLogger, "Remove"), m_deleteByStatus,
                [&] { BindInt(m_deleteByStatus, 1, updateStatus); });
}

bool CSQLiteActionDAO::Remove(ActionPtr action)
{
    if (!action) {
        VAULTROW_LOG_NULL(s_actionLogger, "Remove", "action");
        return true;
    }
    return Exec(VAULTROW_CALL(s_actionLogger, "Remove"), m_deleteById,
                [&] { BindText(m_deleteById, 1, action->GetActionID()); });
}

bool CSQLiteActionDAO::Remove() { return Exec(VAULTROW_CALL(s_actionLogger, "Remove"), m_deleteAll); }

} // namespace Vaultrow
