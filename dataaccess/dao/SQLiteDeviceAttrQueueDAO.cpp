/*
 * Stores queued device attributes in the table device_attr_queue and reads them back by key, by
 * status and destination, or row by row. The SQL texts are compiled into statement members when an
 * object is made; a method then binds its filters and lets the base class run the statement and
 * log a failure. Sending takes three steps: Save inserts rows, ForEachQueuedAttr hands them out
 * with their row ids, and RemoveQueuedAttrs deletes by those ids or GiveBackQueuedAttrs returns
 * the rows to waiting. Statements and the read-failure flag are shared by the calls on one object,
 * so a visit must not start the same read again.
 */
#include "dataaccess/dao/SQLiteDeviceAttrQueueDAO.h"

#include "dataaccess/dao/DAOHelpers.h"

namespace Vaultrow {
namespace {

CLogger s_deviceAttrQueueLogger("Vaultrow::CSQLiteDeviceAttrQueueDAO");

#define TABS9 L"\t\t\t\t\t\t\t\t\t"
#define TABS10 L"\t\t\t\t\t\t\t\t\t\t"
// The date comes back as six separate texts under the aliases year to sec. The format strings
// stand in double quotes, which SQLite takes as text only where they name no column. This constant
// must stay above the queries that append it, since the strings of one source file are initialised
// in the order they are defined.
const std::wstring kDeviceAttrQueueColumns =
    L"SELECT level,name,value,status, dest_id, " TABS10 L"strftime(\"%Y\",mod_date) as year," TABS10
    L"strftime(\"%d\" ,mod_date) as day," TABS10 L"strftime(\"%m\",mod_date) as month," TABS10
    L"strftime(\"%H\",mod_date) as hour," TABS10 L"strftime(\"%M\",mod_date) as min," TABS10
    L"strftime(\"%S\",mod_date) as sec, " TABS10 L"mode ";
// Without an ORDER BY, SQLite chooses which row comes first if several share the level and name.
const std::wstring kDeviceAttrQueueOne = kDeviceAttrQueueColumns + TABS10 L"FROM device_attr_queue WHERE level = ? and name = ?";
// Rows are grouped by level and, within a level, go by row id. With row 7 at level B and rows 8
// and 9 at level A, the order is 8, 9, 7.
const std::wstring kDeviceAttrQueueListByLevel = kDeviceAttrQueueColumns + TABS9 L"FROM device_attr_queue where status = ? and dest_id = ? order by level, rowid";
// The bound date text passes through strftime, so it is stored in one fixed form; text that SQLite
// cannot read as a date is stored as NULL.
const std::wstring kDeviceAttrQueueInsert = L"INSERT INTO device_attr_queue (level, name, value,status, mod_date, dest_id, mode) " TABS9
                             L" VALUES (?, ?, ?,?, strftime(\"%Y-%m-%dT%H:%M:%S\",?), ?, ?)";
// Neither status nor destination is a condition here: every row with this level and name goes.
const std::wstring kDeviceAttrQueueDeleteOne = L"DELETE FROM device_attr_queue WHERE level = ? and name = ?";
const std::wstring kDeviceAttrQueueDeleteAll = L"DELETE FROM device_attr_queue";
const std::wstring kDeviceAttrQueueDeleteByStatus = L"DELETE FROM device_attr_queue where status = ? and dest_id = ?";
// The current status is not a condition, so all rows of the destination end up with the same
// status.
const std::wstring kDeviceAttrQueueSetStatus = L"UPDATE device_attr_queue set status = ? where dest_id = ?";
const std::wstring kDeviceAttrQueueDeleteByName =
    L"DELETE FROM device_attr_queue where status = ? and dest_id = ?  \t\t\tand level = ? and name = ? and mode = ?";
const std::wstring kDeviceAttrQueueDeleteByLevel =
    L"DELETE FROM device_attr_queue where status = ? and dest_id = ?  \t\t\tand level = ? and mode = ?";
// Unlike the list by level, this one promises no order.
const std::wstring kDeviceAttrQueueListByMode = kDeviceAttrQueueColumns + TABS9 L"FROM device_attr_queue where status = ? and dest_id = ? and mode = ?";
// The upload's read: the rows of the level-ordered list, each with its id.
const std::wstring kDeviceAttrQueueListWithIds = kDeviceAttrQueueColumns + L", rowid AS queue_row " TABS9
    L"FROM device_attr_queue where status = ? and dest_id = ? order by level, rowid";
// Status and destination are checked besides the id, so a row that has moved to another status
// since it was read stays in the queue.
const std::wstring kDeviceAttrQueueDeleteById =
    L"DELETE FROM device_attr_queue WHERE rowid = ? and status = ? and dest_id = ?";
// The in-flight overwrite rows that a waiting overwrite row of the same
// attribute replaced (1 in flight, 2 waiting, 3 destination); a NULL level
// or name matches nothing, as in the deletes by name.
const std::wstring kDeviceAttrQueueDeleteReplaced =
    L"DELETE FROM device_attr_queue WHERE status = ?1 and dest_id = ?3 and mode = 0 and EXISTS (SELECT 1 FROM "
    L"device_attr_queue AS newer WHERE newer.status = ?2 and newer.dest_id = ?3 and newer.mode = 0 and "
    L"newer.level = device_attr_queue.level and newer.name = device_attr_queue.name)";
#undef TABS9
#undef TABS10

// Column indexes of one query, found once before its rows are read.
struct CAttrColumns {
    using Record = IDeviceAttrQueueDAO::AttrPtr;
    CTimeColumns modDate;
    int level, name, value, destId, status, mode;

    explicit CAttrColumns(const CppSQLite3Query& q)
        : modDate(CTimeColumns::Find(q)), level(q.FieldIndex(L"level")), name(q.FieldIndex(L"name")),
          value(q.FieldIndex(L"value")), destId(q.FieldIndex(L"dest_id")), status(q.FieldIndex(L"status")),
          mode(q.FieldIndex(L"mode"))
    {
    }

    // A NULL status or mode reads as 0, so a caller cannot tell it from a stored 0. The SQL test
    // mode = 0 does tell them apart, as it does not match NULL.
    Record Read(const CppSQLite3Query& q) const
    {
        return Record(new CDeviceAttrQueue(TextField(q, level), TextField(q, name), TextField(q, value),
                                           q.GetIntField(status, 0), modDate.Read(q, CSQLiteDAOBase::kNullInt),
                                           TextField(q, destId), q.GetIntField(mode, 0)));
    }
};

} // namespace

// The base class settles the connection first, because the statements are compiled on it. If that
// connection could not be opened, the object still exists: its reads come back empty and its
// changes return false.
CSQLiteDeviceAttrQueueDAO::CSQLiteDeviceAttrQueueDAO() : CSQLiteDAOBase(s_deviceAttrQueueLogger, "CSQLiteDeviceAttrQueueDAO")
{
    PrepareStatements();
}

// Statements run on the connection passed in, so their changes belong to whatever transaction is
// open there and are undone with it.
CSQLiteDeviceAttrQueueDAO::CSQLiteDeviceAttrQueueDAO(boost::intrusive_ptr<CppSQLite3DB> shared)
    : CSQLiteDAOBase(std::move(shared))
{
    PrepareStatements();
}

CSQLiteDeviceAttrQueueDAO::~CSQLiteDeviceAttrQueueDAO()
{
    // Finalizing here, and not just in the members' destructors, gets a failure logged. The
    // connection is held by the base class and so outlives the statements.
    FinalizeStatements(VAULTROW_CALL(s_deviceAttrQueueLogger, "~CSQLiteDeviceAttrQueueDAO"),
                       {&m_one, &m_listByLevel, &m_insert, &m_deleteOne, &m_deleteAll, &m_deleteByStatus, &m_setStatus,
                        &m_deleteByName, &m_deleteByLevel, &m_listByMode, &m_listWithIds, &m_deleteById,
                        &m_deleteReplaced});
}

// Pairs each statement member with its SQL. A new statement needs an entry here and one in the
// destructor's list.
void CSQLiteDeviceAttrQueueDAO::PrepareStatements()
{
    CompileStatements(VAULTROW_CALL(s_deviceAttrQueueLogger, "PrepareStatements"),
                      {{m_one, kDeviceAttrQueueOne},
                       {m_listByLevel, kDeviceAttrQueueListByLevel},
                       {m_insert, kDeviceAttrQueueInsert},
                       {m_deleteOne, kDeviceAttrQueueDeleteOne},
                       {m_deleteAll, kDeviceAttrQueueDeleteAll},
                       {m_deleteByStatus, kDeviceAttrQueueDeleteByStatus},
                       {m_setStatus, kDeviceAttrQueueSetStatus},
                       {m_deleteByName, kDeviceAttrQueueDeleteByName},
                       {m_deleteByLevel, kDeviceAttrQueueDeleteByLevel},
                       {m_listByMode, kDeviceAttrQueueListByMode},
                       {m_listWithIds, kDeviceAttrQueueListWithIds},
                       {m_deleteById, kDeviceAttrQueueDeleteById},
                       {m_deleteReplaced, kDeviceAttrQueueDeleteReplaced}});
}

// Reads one row at most. The pointer is null both when no row matches and when the read fails. An
// empty level or name is bound as NULL, which equals nothing in SQL, so it finds no row.
IDeviceAttrQueueDAO::AttrPtr CSQLiteDeviceAttrQueueDAO::GetDeviceAttrQueue(Text level, Text name)
{
    return ReadRecord<CAttrColumns>(VAULTROW_CALL(s_deviceAttrQueueLogger, "GetDeviceAttrQueue"), m_one, [&] {
        BindText(m_one, 1, level);
        BindText(m_one, 2, name);
    });
}

// After a failure part way the list holds the rows read before it, and the result does not show
// that it is incomplete.
IDeviceAttrQueueDAO::AttrList CSQLiteDeviceAttrQueueDAO::GetDeviceAttrQueueList(int status, Text destId, int mode)
{
    return ReadRecords<CAttrColumns>(VAULTROW_CALL(s_deviceAttrQueueLogger, "GetDeviceAttrQueueList"), m_listByMode, [&] {
        BindInt(m_listByMode, 1, status);
        BindText(m_listByMode, 2, destId);
        BindInt(m_listByMode, 3, mode);
    });
}

IDeviceAttrQueueDAO::AttrList CSQLiteDeviceAttrQueueDAO::GetDeviceAttrQueueList(int status, Text destId)
{
    return ReadRecords<CAttrColumns>(VAULTROW_CALL(s_deviceAttrQueueLogger, "GetDeviceAttrQueueList"), m_listByLevel, [&] {
        BindInt(m_listByLevel, 1, status);
        BindText(m_listByLevel, 2, destId);
    });
}

// If the second of three records fails, the first is undone and the third is not tried. A null
// entry counts as done and does not stop the list.
bool CSQLiteDeviceAttrQueueDAO::Save(AttrList attrs)
{
    return ForEachInTransaction(VAULTROW_CALL(s_deviceAttrQueueLogger, "Save"), attrs, [this](AttrPtr a) { return Save(a); });
}

bool CSQLiteDeviceAttrQueueDAO::Save(AttrPtr attr)
{
    if (!attr) {
        VAULTROW_LOG_NULL(s_deviceAttrQueueLogger, "Save", "deviceAttrQueue");
        // True, because a false would make the list form roll back the other records.
        return true;
    }
    return Exec(VAULTROW_CALL(s_deviceAttrQueueLogger, "Save"), m_insert, [&] {
        const QVN::_QvnTM modDate = attr->GetModDate();
        BindText(m_insert, 1, attr->GetLevel());
        BindText(m_insert, 2, attr->GetName());
        BindText(m_insert, 3, attr->GetValue());
        BindInt(m_insert, 4, attr->GetStatus());
        // A year of 0 means the record has no date and gets the current local time; any other year
        // is formatted from the record itself.
        BindText(m_insert, 5, modDate.year == 0 ? LocalTimeTextUtf8() : FormatTimeTextUtf8(modDate));
        BindText(m_insert, 6, attr->GetDestID());
        BindInt(m_insert, 7, attr->GetMode());
    });
}

// Removes all names of one level that have this status, destination and mode. The result says that
// the statement ran, not that a row was deleted; an empty level matches nothing and still gives
// true.
bool CSQLiteDeviceAttrQueueDAO::Remove(int status, Text destId, Text level, int mode)
{
    QVN_TRACER(s_deviceAttrQueueLogger, "Remove");
    return Exec(VAULTROW_CALL(s_deviceAttrQueueLogger, "Remove"), m_deleteByLevel, [&] {
        BindInt(m_deleteByLevel, 1, status);
        BindText(m_deleteByLevel, 2, destId);
        BindText(m_deleteByLevel, 3, level);
        BindInt(m_deleteByLevel, 4, mode);
    });
}

// Narrows the removal by level to a single name; an empty name matches nothing, it does not stand
// for all names.
bool CSQLiteDeviceAttrQueueDAO::Remove(int status, Text destId, Text level, Text name, int mode)
{
    QVN_TRACER(s_deviceAttrQueueLogger, "Remove");
    return Exec(VAULTROW_CALL(s_deviceAttrQueueLogger, "Remove"), m_deleteByName, [&] {
        BindInt(m_deleteByName, 1, status);
        BindText(m_deleteByName, 2, destId);
        BindText(m_deleteByName, 3, level);
        BindText(m_deleteByName, 4, name);
        BindInt(m_deleteByName, 5, mode);
    });
}

// Level and mode do not count here: everything the destination has in this status goes.
bool CSQLiteDeviceAttrQueueDAO::Remove(int status, Text destId)
{
    QVN_TRACER(s_deviceAttrQueueLogger, "Remove");
    return Exec(VAULTROW_CALL(s_deviceAttrQueueLogger, "Remove"), m_deleteByStatus, [&] {
        BindInt(m_deleteByStatus, 1, status);
        BindText(m_deleteByStatus, 2, destId);
    });
}

// All or none, like the list form of Save: the first failed delete brings back the rows already
// deleted.
bool CSQLiteDeviceAttrQueueDAO::Remove(AttrList attrs)
{
    return ForEachInTransaction(VAULTROW_CALL(s_deviceAttrQueueLogger, "Remove"), attrs, [this](AttrPtr a) { return Remove(a); });
}

// Uses only the level and name of the record. Its status, destination and mode are ignored, so
// rows queued for other destinations under the same pair go too.
bool CSQLiteDeviceAttrQueueDAO::Remove(AttrPtr attr)
{
    if (!attr) {
        VAULTROW_LOG_NULL(s_deviceAttrQueueLogger, "Remove", "deviceAttrQueue");
        return true;
    }
    return Exec(VAULTROW_CALL(s_deviceAttrQueueLogger, "Remove"), m_deleteOne, [&] {
        BindText(m_deleteOne, 1, attr->GetLevel());
        BindText(m_deleteOne, 2, attr->GetName());
    });
}

// Empties the whole table, for all destinations and statuses.
bool CSQLiteDeviceAttrQueueDAO::Remove()
{
    QVN_TRACER(s_deviceAttrQueueLogger, "Remove");
    return Exec(VAULTROW_CALL(s_deviceAttrQueueLogger, "Remove"), m_deleteAll);
}

bool CSQLiteDeviceAttrQueueDAO::UpdateStatus(int status, Text destId)
{
    QVN_TRACER(s_deviceAttrQueueLogger, "UpdateStatus");
    return Exec(VAULTROW_CALL(s_deviceAttrQueueLogger, "UpdateStatus"), m_setStatus, [&] {
        BindInt(m_setStatus, 1, status);
        BindText(m_setStatus, 2, destId);
    });
}

// Calls visit for each matching row in level order while the statement is still open. False means
// the read failed, but rows visited before that have already been handed out. A database exception
// thrown by visit is caught in ReadRows and counts as a failed read; other exceptions reach the
// caller.
bool CSQLiteDeviceAttrQueueDAO::ForEachQueuedAttr(int status, const Text& destId, const IQueuedAttrReader::Visit& visit)
{
    // The id column is not part of CAttrColumns. It is looked up on the first row, while this is
    // still -1, and kept for the rest.
    int idColumn = -1;
    try {
        ReadRows<CAttrColumns>(VAULTROW_CALL(s_deviceAttrQueueLogger, "ForEachQueuedAttr"), m_listWithIds,
                               [&] {
                                   BindInt(m_listWithIds, 1, status);
                                   BindText(m_listWithIds, 2, destId);
                               },
                               [&](const CAttrColumns& c, const CppSQLite3Query& q) {
                                   if (idColumn < 0)
                                       idColumn = q.FieldIndex(L"queue_row");
                                   CQueuedAttrRow row;
                                   row.id = q.GetInt64Field(idColumn, 0);
                                   row.level = q.GetUtf8Field(c.level);
                                   row.name = q.GetUtf8Field(c.name);
                                   row.value = q.GetUtf8Field(c.value);
                                   row.mode = q.GetIntField(c.mode, 0);
                                   row.modDate = c.modDate.Read(q, CSQLiteDAOBase::kNullInt);
                                   visit(row);
                                   return true;
                               });
    } catch (...) {
        // A visit that threw left the statement stepping: its read lock goes.
        ResetQuietly(m_listWithIds);
        throw;
    }
    // ReadRows clears this flag at its start and sets it on failure, so it must be read before
    // another read on this object.
    return !m_lastReadFailed;
}

// Deletes the given rows if they still have this status and destination. An id that no longer
// matches deletes nothing and is no error; an empty list gives true.
bool CSQLiteDeviceAttrQueueDAO::RemoveQueuedAttrs(int status, const Text& destId, const std::vector<std::int64_t>& ids)
{
    QVN_TRACER(s_deviceAttrQueueLogger, "RemoveQueuedAttrs");
    const CDAOCall call = VAULTROW_CALL(s_deviceAttrQueueLogger, "RemoveQueuedAttrs");
    try {
        // All or none: a failure part way leaves every row queued, to be
        // sent again, rather than some removed and the rest resent.
        InSavepoint([&] {
            for (const std::int64_t id : ids) {
                // Bound directly because row ids have 64 bits, while BindInt takes an int and
                // turns -1000 into NULL.
                m_deleteById.Bind(1, static_cast<long long>(id));
                BindInt(m_deleteById, 2, status);
                BindText(m_deleteById, 3, destId);
                m_deleteById.ExecDML();
            }
        });
        return true;
    } catch (const CppSQLite3Exception& e) {
        LogDesc(call.logger, call.method, e, call.file, call.line);
        // A failed statement is reset so that it holds no lock and can be bound again by the next
        // call.
        ResetQuietly(m_deleteById);
        return false;
    }
}

// Returns in-flight rows to waiting after dropping those that a newer waiting row replaces. The
// two statuses must differ: if they were equal, each overwrite row with a level and name would
// match itself and be deleted.
bool CSQLiteDeviceAttrQueueDAO::GiveBackQueuedAttrs(int inFlight, int waiting, const Text& destId, int& replaced)
{
    QVN_TRACER(s_deviceAttrQueueLogger, "GiveBackQueuedAttrs");
    const CDAOCall call = VAULTROW_CALL(s_deviceAttrQueueLogger, "GiveBackQueuedAttrs");
    replaced = 0;
    try {
        // One commit: a kill between the deletes and the status change
        // cannot leave a replaced value beside its newer one.
        int deleted = 0;
        // The delete must come first, since it tells old rows from new by their status, and the
        // update makes all statuses equal. Say row 7 is in flight and row 9 waiting, both with
        // mode 0 and the same level and name: row 7 is deleted, row 9 stays, and the count is 1.
        InSavepoint([&] {
            BindInt(m_deleteReplaced, 1, inFlight);
            BindInt(m_deleteReplaced, 2, waiting);
            BindText(m_deleteReplaced, 3, destId);
            deleted = m_deleteReplaced.ExecDML();
            BindInt(m_setStatus, 1, waiting);
            BindText(m_setStatus, 2, destId);
            m_setStatus.ExecDML();
        });
        // Set only after the commit, so a failure that rolls the deletes back leaves the caller
        // with 0.
        replaced = deleted;
        return true;
    } catch (const CppSQLite3Exception& e) {
        LogDesc(call.logger, call.method, e, call.file, call.line);
        // Either statement may be the one that failed, so both are reset.
        ResetQuietly(m_deleteReplaced);
        ResetQuietly(m_setStatus);
        return false;
    }
}

} // namespace Vaultrow
