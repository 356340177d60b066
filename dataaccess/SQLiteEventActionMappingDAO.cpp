/*
 * Keeps the links between event names, action ids and event values in the EVENT_ACTION_MAPPING
 * table. The constructor compiles the statements; lookups bind one and pass it to Read, while Save
 * and Remove bind and execute theirs directly. Where a mapping object serves as the key, an empty
 * event value widens the match, because it selects the statement that leaves event_value out.
 * Failures are logged and come back as false from Save and Remove, or as a short or empty list
 * from the lookups.
 */
#include "dataaccess/SQLiteEventActionMappingDAO.h"

#include "dataaccess/DAOHelpers.h"

namespace Vaultrow {
namespace {

CLogger s_logger("Vaultrow::CSQLiteEventActionMappingDAO");

// Ends with the table name, so a filter added to it has to begin with a space; otherwise the SQL
// would run on as EVENT_ACTION_MAPPINGwhere. It must also stay above the constants built from it,
// which are initialised in this order.
const std::wstring kColumns = L"SELECT event_name, action_id, event_value \t\t\t\t\t\t\t\t\t\t\tFROM EVENT_ACTION_MAPPING";
const std::wstring kAll = kColumns;
const std::wstring kByName = kColumns + L" where event_name = ?";
const std::wstring kByNameAction = kColumns + L" where event_name = ? and action_id = ?";
const std::wstring kByNameActionValue = kColumns + L" where event_name = ? and action_id = ? and event_value = ?";
const std::wstring kInsert =
    L"INSERT INTO EVENT_ACTION_MAPPING (event_name, action_id, event_value) \t\t\t\t\t\t\t\t\t VALUES (?, ?, ?)";
const std::wstring kDeleteByAction = L"DELETE FROM EVENT_ACTION_MAPPING WHERE action_id = ?";
const std::wstring kDeleteByNameAction = L"DELETE FROM EVENT_ACTION_MAPPING WHERE event_name = ? and action_id = ?";
const std::wstring kDeleteByNameActionValue =
    L"DELETE FROM EVENT_ACTION_MAPPING WHERE event_name = ? and action_id = ? and event_value = ?";

} // namespace

CSQLiteEventActionMappingDAO::CSQLiteEventActionMappingDAO()
    : CSQLiteDAOBase(s_logger, "CSQLiteEventActionMappingDAO")
{
    PrepareStatements();
}

// The loop names the same statements that PrepareStatements compiles, so a new one has to be added
// in both places. Exceptions stop here because one that left the destructor would end the process.
CSQLiteEventActionMappingDAO::~CSQLiteEventActionMappingDAO()
{
    try {
        for (CppSQLite3Statement* s : {&m_all, &m_byName, &m_byNameAction, &m_byNameActionValue, &m_insert,
                                       &m_deleteByNameAction, &m_deleteByAction, &m_deleteByNameActionValue})
            s->Finalize();
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "~CSQLiteEventActionMappingDAO", e);
    }
}

// The first text that fails to compile skips those after it; the error is logged and the object is
// still constructed.
void CSQLiteEventActionMappingDAO::PrepareStatements()
{
    try {
        m_all = m_db->CompileStatement(kAll.c_str());
        m_byName = m_db->CompileStatement(kByName.c_str());
        m_byNameAction = m_db->CompileStatement(kByNameAction.c_str());
        m_byNameActionValue = m_db->CompileStatement(kByNameActionValue.c_str());
        m_insert = m_db->CompileStatement(kInsert.c_str());
        m_deleteByAction = m_db->CompileStatement(kDeleteByAction.c_str());
        m_deleteByNameAction = m_db->CompileStatement(kDeleteByNameAction.c_str());
        m_deleteByNameActionValue = m_db->CompileStatement(kDeleteByNameActionValue.c_str());
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "PrepareStatements", e);
    }
}

// Expects a statement whose placeholders are already bound. After an error it returns the mappings
// read up to then.
IEventActionMappingDAO::MappingList CSQLiteEventActionMappingDAO::Read(CppSQLite3Statement& stmt, const char* method)
{
    MappingList list;
    try {
        CppSQLite3Query q = stmt.ExecQuery();
        if (!q.Eof()) {
            const int name = q.FieldIndex(L"event_name"), action = q.FieldIndex(L"action_id"),
                      value = q.FieldIndex(L"event_value");
            for (; !q.Eof(); q.NextRow())
                list.push_back(MappingPtr(new CEventActionMapping(q.GetStringField(name), q.GetStringField(action),
                                                                  q.GetStringField(value))));
        }
        // Ends the query, so that the next lookup can bind new values to the same statement.
        stmt.Reset();
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, method, e);
        ResetQuietly(stmt);
    }
    return list;
}

IEventActionMappingDAO::MappingList CSQLiteEventActionMappingDAO::GetAllMappings()
{
    return Read(m_all, "GetAllMappings");
}

// A null filter means no filter and returns the whole table, whereas a null mapping given to
// Remove deletes nothing.
IEventActionMappingDAO::MappingList CSQLiteEventActionMappingDAO::GetEventActionMappingList(MappingPtr filter)
{
    if (!filter) {
        QVN_LOG(s_logger, WARN, L"GetEventActionMappingList() Null EventActionMapping. Getting all records.");
        return GetAllMappings();
    }
    // A filter with value 1 compares all three columns. With an empty value only name and action
    // count, so rows valued 1, 2 and empty are all returned.
    const bool withValue = !filter->GetEventValue().empty();
    // The flag that picks the statement must also decide on the third binding: the two-column text
    // has no placeholder 3, and binding one would fail.
    CppSQLite3Statement& stmt = withValue ? m_byNameActionValue : m_byNameAction;
    try {
        BindText(stmt, 1, filter->GetEventName());
        BindText(stmt, 2, filter->GetActionID());
        if (withValue)
            BindText(stmt, 3, filter->GetEventValue());
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "GetEventActionMappingList", e);
        return MappingList();
    }
    return Read(stmt, "GetEventActionMappingList");
}

// Returns the mappings of the event for all its actions and values.
IEventActionMappingDAO::MappingList CSQLiteEventActionMappingDAO::GetEventActionMappingList(Text eventName)
{
    try {
        BindText(m_byName, 1, eventName);
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "GetEventActionMappingList", e);
        return MappingList();
    }
    return Read(m_byName, "GetEventActionMappingList");
}

// Adds a row and stores the event value even if it is empty. Such a row can be read through an
// empty filter value, but that filter also returns the rows with other values.
bool CSQLiteEventActionMappingDAO::Save(MappingPtr mapping)
{
    if (!mapping) {
        VAULTROW_LOG_NULL(s_logger, "Save", "EventActionMapping");
        return true;
    }
    try {
        BindText(m_insert, 1, mapping->GetEventName());
        BindText(m_insert, 2, mapping->GetActionID());
        BindText(m_insert, 3, mapping->GetEventValue());
        m_insert.ExecDML();
        return true;
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "Save", e);
        ResetQuietly(m_insert);
        return false;
    }
}

// Each mapping chooses its own statement in the single-mapping overload, so one list may mix
// entries with and without an event value.
bool CSQLiteEventActionMappingDAO::Remove(MappingList mappings)
{
    return ForEachInTransaction(s_logger, "Remove", mappings, [this](MappingPtr m) { return Remove(m); }, __FILE__,
                                __LINE__);
}

// Unties the action from all events. The text is an action id here, not an event name as in
// GetEventActionMappingList(Text).
bool CSQLiteEventActionMappingDAO::Remove(Text actionId)
{
    try {
        BindText(m_deleteByAction, 1, actionId);
        m_deleteByAction.ExecDML();
        return true;
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "Remove", e);
        ResetQuietly(m_deleteByAction);
        return false;
    }
}

// An empty event value deletes all rows of that name and action: of two rows valued 1 and 2, a
// mapping with value 1 removes the first, and one with an empty value removes both. The result is
// true even if no row matched.
bool CSQLiteEventActionMappingDAO::Remove(MappingPtr mapping)
{
    if (!mapping) {
        VAULTROW_LOG_NULL(s_logger, "Remove", "EventActionMapping");
        return true;
    }
    const bool withValue = !mapping->GetEventValue().empty();
    CppSQLite3Statement& stmt = withValue ? m_deleteByNameActionValue : m_deleteByNameAction;
    try {
        BindText(stmt, 1, mapping->GetEventName());
        BindText(stmt, 2, mapping->GetActionID());
        if (withValue)
            BindText(stmt, 3, mapping->GetEventValue());
        stmt.ExecDML();
        return true;
    } catch (const CppSQLite3Exception& e) {
        VAULTROW_LOG_DESC(s_logger, "Remove", e);
        ResetQuietly(stmt);
        return false;
    }
}

} // namespace Vaultrow
