/*
 * Stores queued attributes as rows of the device_attr_queue table and reads, deletes or re-marks
 * them by level, name, status, destination and mode. The constructor compiles the SQL texts below
 * into member statements, and the public calls bind values to one of these and run it. Queries go
 * through Read, which turns rows into CDeviceAttrQueue objects; changes go through Exec, which
 * reports a database error as false. A statement keeps its bindings between calls, so two calls
 * that use the same one must not overlap.
 */
#include "dataaccess/SQLiteDeviceAttrQueueDAO.h"

#include "dataaccess/DAOHelpers.h"

namespace Vaultrow {
namespace {

CLogger s_logger("Vaultrow::CSQLiteDeviceAttrQueueDAO");

#define TABS9 L"\t\t\t\t\t\t\t\t\t"
#define TABS10 L"\t\t\t\t\t\t\t\t\t\t"
// These constants are initialised from top to bottom, so this one has to stay above those that
// append to it. strftime cuts mod_date into the parts that CTimeColumns works with: a stored time
// of T05:06:07 yields hour 05, min 06 and sec 07. SQLite takes the double-quoted formats as text
// because they name no column.
const std::wstring kColumns =
    L"SELECT level,name,value,status, dest_id, " TABS10 L"strftime(\"%Y\",mod_date) as year," TABS10
    L"strftime(\"%d\" ,mod_date) as day," TABS10 L"strftime(\"%m\",mod_date) as month," TABS10
    L"strftime(\"%H\",mod_date) as hour," TABS10 L"strftime(\"%M\",mod_date) as min," TABS10
    L"strftime(\"%S\",mod_date) as sec, " TABS10 L"mode ";
const std::wstring kOne = kColumns + TABS10 L"FROM device_attr_queue WHERE level = ? and name = ?";
const std::wstring kListByLevel = kColumns + TABS9 L"FROM device_attr_queue where status = ? and dest_id = ? order by level";
// The bound time passes through strftime, so mod_date is stored in one fixed form with a T between
// date and time. Text that SQLite cannot parse as a time is stored as NULL and raises no error.
const std::wstring kInsert = L"INSERT INTO device_attr_queue (level, name, value,status, mod_date, dest_id, mode) " TABS9
                             L" VALUES (?, ?, ?,?, strftime(\"%Y-%m-%dT%H:%M:%S\",?), ?, ?)";
// Compares level and name alone, so rows with that pair go whatever their status, dest_id or mode.
const std::wstring kDeleteOne = L"DELETE FROM device_attr_queue WHERE level = ? and name = ?";
const std::wstring kDeleteAll = L"DELETE FROM device_attr_queue";
const std::wstring kDeleteByStatus = L"DELETE FROM device_attr_queue where status = ? and dest_id = ?";
const std::wstring kSetStatus = L"UPDATE device_attr_queue set status = ? where dest_id = ?";
const std::wstring kDeleteByName =
    L"DELETE FROM device_attr_queue where status = ? and dest_id = ?  \t\t\tand level = ? and name = ? and mode = ?";
const std::wstring kDeleteByLevel =
    L"DELETE FROM device_attr_queue where status = ? and dest_id = ?  \t\t\tand level = ? and mode = ?";
const std::wstring kListByMode = kColumns + TABS9 L"FROM device_attr_queue where status = ? and dest_id = ? and mode = ?";
#undef TABS9
#undef TABS10

} // namespace

CSQLiteDeviceAttrQueueDAO::CSQLiteDeviceAttrQueueDAO() : CSQLiteDAOBase(s_logger, "CSQLiteDeviceAttrQueueDAO")
{
    PrepareStatements();
}

// Finalizes the statements before any base class part is destroyed. The catch is needed because a
// destructor is noexcept by default, and an exception leaving it would end the process.
CSQLiteDeviceAttrQueueDAO::~CSQLiteDeviceAttrQueueDAO()
{
    try {
        for (CppSQLite3Statement* s : {&m_one, &m_listByLevel, &m_insert, &m_deleteOne, &m_deleteAll,
                                       &m_deleteByStatus, &m_setStatus, &m_deleteByName, &m_deleteByLevel,
                                       &m_listByMode})
            s->Finalize();
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "~CSQLiteDeviceAttrQueueDAO", e);
    }
}

// Compiles each SQL text once, so later calls need only bind and run. A failure is logged and not
// passed on: the constructor still finishes, and the statements after the failing one stay
// uncompiled.
void CSQLiteDeviceAttrQueueDAO::PrepareStatements()
{
    try {
        m_one = m_db->CompileStatement(kOne.c_str());
        m_listByLevel = m_db->CompileStatement(kListByLevel.c_str());
        m_insert = m_db->CompileStatement(kInsert.c_str());
        m_deleteOne = m_db->CompileStatement(kDeleteOne.c_str());
        m_deleteAll = m_db->CompileStatement(kDeleteAll.c_str());
        m_deleteByStatus = m_db->CompileStatement(kDeleteByStatus.c_str());
        m_setStatus = m_db->CompileStatement(kSetStatus.c_str());
        m_deleteByName = m_db->CompileStatement(kDeleteByName.c_str());
        m_deleteByLevel = m_db->CompileStatement(kDeleteByLevel.c_str());
        m_listByMode = m_db->CompileStatement(kListByMode.c_str());
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "PrepareStatements", e);
    }
}

// Runs a statement that the caller has already bound, stopping after one row if firstOnly is set.
// An error midway returns the rows read before it, so an empty list can mean either no match or a
// failure that was logged.
IDeviceAttrQueueDAO::AttrList CSQLiteDeviceAttrQueueDAO::Read(CppSQLite3Statement& stmt, const char* method,
                                                              bool firstOnly)
{
    AttrList list;
    try {
        CppSQLite3Query q = stmt.ExecQuery();
        if (!q.Eof()) {
            // ExecQuery has already moved to the first row, so the column positions are looked up
            // once here and reused for the rows that follow.
            const CTimeColumns modDate = CTimeColumns::Find(q);
            const int level = q.FieldIndex(L"level"), name = q.FieldIndex(L"name"), value = q.FieldIndex(L"value"),
                      destId = q.FieldIndex(L"dest_id"), status = q.FieldIndex(L"status"),
                      mode = q.FieldIndex(L"mode");
            while (!q.Eof()) {
                // The second argument of GetIntField is what a NULL column yields, so a row
                // without status or mode gets 0 for them.
                list.push_back(AttrPtr(new CDeviceAttrQueue(q.GetStringField(level), q.GetStringField(name),
                                                            q.GetStringField(value), q.GetIntField(status, 0),
                                                            modDate.Read(q, kNullInt), q.GetStringField(destId),
                                                            q.GetIntField(mode, 0))));
                if (firstOnly)
                    break;
                q.NextRow();
            }
        }
        // SQLite refuses new bindings on a statement that was stepped and not reset, so the next
        // call depends on this, above all when firstOnly stopped before the end.
        stmt.Reset();
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, method, e);
        ResetQuietly(stmt);
    }
    return list;
}

// Runs bind and the statement under one try, so a failed binding is handled like a failed
// execution. The lambda must bind the same statement that is passed as stmt. True means that no
// error was raised, not that a row changed: a DELETE that matches nothing also returns true.
template <typename Bind>
bool CSQLiteDeviceAttrQueueDAO::Exec(CppSQLite3Statement& stmt, const char* method, Bind bind)
{
    try {
        bind();
        stmt.ExecDML();
        return true;
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, method, e);
        ResetQuietly(stmt);
        return false;
    }
}

// Returns a null pointer when nothing matches or the query fails. If several rows share level and
// name, SQLite decides which comes first, as the query has no ORDER BY.
IDeviceAttrQueueDAO::AttrPtr CSQLiteDeviceAttrQueueDAO::GetDeviceAttrQueue(Text level, Text name)
{
    try {
        BindText(m_one, 1, level);
        BindText(m_one, 2, name);
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "GetDeviceAttrQueue", e);
        return AttrPtr();
    }
    AttrList list = Read(m_one, "GetDeviceAttrQueue", true);
    return list.empty() ? AttrPtr() : list.front();
}

// Filters by mode as well and, unlike the overload without it, returns the rows in no set order.
IDeviceAttrQueueDAO::AttrList CSQLiteDeviceAttrQueueDAO::GetDeviceAttrQueueList(int status, Text destId, int mode)
{
    try {
        BindInt(m_listByMode, 1, status);
        BindText(m_listByMode, 2, destId);
        BindInt(m_listByMode, 3, mode);
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "GetDeviceAttrQueueList", e);
        return AttrList();
    }
    return Read(m_listByMode, "GetDeviceAttrQueueList", false);
}

// Takes rows of whatever mode, sorted by level.
IDeviceAttrQueueDAO::AttrList CSQLiteDeviceAttrQueueDAO::GetDeviceAttrQueueList(int status, Text destId)
{
    try {
        BindInt(m_listByLevel, 1, status);
        BindText(m_listByLevel, 2, destId);
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "GetDeviceAttrQueueList", e);
        return AttrList();
    }
    return Read(m_listByLevel, "GetDeviceAttrQueueList", false);
}

bool CSQLiteDeviceAttrQueueDAO::Save(AttrList attrs)
{
    return ForEachInTransaction(s_logger, "Save", attrs, [this](AttrPtr a) { return Save(a); }, __FILE__, __LINE__);
}

bool CSQLiteDeviceAttrQueueDAO::Save(AttrPtr attr)
{
    // A null entry is logged and counts as done, so it does not by itself report a failure to the
    // list overload.
    if (!attr) {
        VAULTROW_LOG_NULL(s_logger, "Save", "deviceAttrQueue");
        return true;
    }
    return Exec(m_insert, "Save", [&] {
        const QVN::_QvnTM modDate = attr->GetModDate();
        BindText(m_insert, 1, attr->GetLevel());
        BindText(m_insert, 2, attr->GetName());
        BindText(m_insert, 3, attr->GetValue());
        BindInt(m_insert, 4, attr->GetStatus());
        // Year 0 counts as no date, and LocalTimeText() supplies one instead; any other year keeps
        // the entry's own time.
        BindText(m_insert, 5, modDate.year == 0 ? LocalTimeText() : FormatTimeText(modDate));
        BindText(m_insert, 6, attr->GetDestID());
        BindInt(m_insert, 7, attr->GetMode());
    });
}

// Clears a whole level: the name is not compared, so all attributes queued there for this status,
// destination and mode go.
bool CSQLiteDeviceAttrQueueDAO::Remove(int status, Text destId, Text level, int mode)
{
    QVN_TRACER(s_logger, "Remove");
    return Exec(m_deleteByLevel, "Remove", [&] {
        BindInt(m_deleteByLevel, 1, status);
        BindText(m_deleteByLevel, 2, destId);
        BindText(m_deleteByLevel, 3, level);
        BindInt(m_deleteByLevel, 4, mode);
    });
}

bool CSQLiteDeviceAttrQueueDAO::Remove(int status, Text destId, Text level, Text name, int mode)
{
    QVN_TRACER(s_logger, "Remove");
    return Exec(m_deleteByName, "Remove", [&] {
        BindInt(m_deleteByName, 1, status);
        BindText(m_deleteByName, 2, destId);
        BindText(m_deleteByName, 3, level);
        BindText(m_deleteByName, 4, name);
        BindInt(m_deleteByName, 5, mode);
    });
}

bool CSQLiteDeviceAttrQueueDAO::Remove(int status, Text destId)
{
    QVN_TRACER(s_logger, "Remove");
    return Exec(m_deleteByStatus, "Remove", [&] {
        BindInt(m_deleteByStatus, 1, status);
        BindText(m_deleteByStatus, 2, destId);
    });
}

bool CSQLiteDeviceAttrQueueDAO::Remove(AttrList attrs)
{
    return ForEachInTransaction(s_logger, "Remove", attrs, [this](AttrPtr a) { return Remove(a); }, __FILE__,
                                __LINE__);
}

bool CSQLiteDeviceAttrQueueDAO::Remove(AttrPtr attr)
{
    if (!attr) {
        VAULTROW_LOG_NULL(s_logger, "Remove", "deviceAttrQueue");
        return true;
    }
    return Exec(m_deleteOne, "Remove", [&] {
        BindText(m_deleteOne, 1, attr->GetLevel());
        BindText(m_deleteOne, 2, attr->GetName());
    });
}

// Empties the table for all destinations. The SQL has no placeholders, hence the empty lambda.
bool CSQLiteDeviceAttrQueueDAO::Remove()
{
    QVN_TRACER(s_logger, "Remove");
    return Exec(m_deleteAll, "Remove", [] {});
}

// Sets the status of all rows of the destination, with no condition on the old one: rows at 0, 1
// and 1 all stand at 2 after a call with status 2.
bool CSQLiteDeviceAttrQueueDAO::UpdateStatus(int status, Text destId)
{
    QVN_TRACER(s_logger, "UpdateStatus");
    return Exec(m_setStatus, "UpdateStatus", [&] {
        BindInt(m_setStatus, 1, status);
        BindText(m_setStatus, 2, destId);
    });
}

} // namespace Vaultrow
