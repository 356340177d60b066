/*
 * Stores which actions belong to which events, as rows of event name, action id and event value in
 * EVENT_ACTION_MAPPING. The statements are compiled on construction, and each method binds its
 * values to one of them and lets the base class run it and log a failure. A lookup or removal by
 * record chooses between two statements, depending on whether the record has an event value.
 */
#include "dataaccess/dao/SQLiteEventActionMappingDAO.h"

#include "dataaccess/dao/DAOHelpers.h"

namespace Vaultrow {
namespace {

CLogger s_eventActionMappingLogger("Vaultrow::CSQLiteEventActionMappingDAO");

// Holds the FROM clause too, so it is a complete query by itself and the filtered ones only add a
// condition. It must be defined before them, as they copy it during initialisation.
const std::wstring kEventActionMappingColumns = L"SELECT event_name, action_id, event_value \t\t\t\t\t\t\t\t\t\t\tFROM EVENT_ACTION_MAPPING";
const std::wstring kEventActionMappingAll = kEventActionMappingColumns;
const std::wstring kEventActionMappingByName = kEventActionMappingColumns + L" where event_name = ?";
const std::wstring kEventActionMappingByNameAction = kEventActionMappingColumns + L" where event_name = ? and action_id = ?";
const std::wstring kEventActionMappingByNameActionValue = kEventActionMappingColumns + L" where event_name = ? and action_id = ? and event_value = ?";
const std::wstring kEventActionMappingInsert =
    L"INSERT INTO EVENT_ACTION_MAPPING (event_name, action_id, event_value) \t\t\t\t\t\t\t\t\t VALUES (?, ?, ?)";
// Takes the action away from all events, whatever their values.
const std::wstring kEventActionMappingDeleteByAction = L"DELETE FROM EVENT_ACTION_MAPPING WHERE action_id = ?";
const std::wstring kEventActionMappingDeleteByNameAction = L"DELETE FROM EVENT_ACTION_MAPPING WHERE event_name = ? and action_id = ?";
const std::wstring kEventActionMappingDeleteByNameActionValue =
    L"DELETE FROM EVENT_ACTION_MAPPING WHERE event_name = ? and action_id = ? and event_value = ?";

// Column indexes of one query, found once before its rows are read.
struct CMappingColumns {
    using Record = IEventActionMappingDAO::MappingPtr;
    int name, action, value;

    explicit CMappingColumns(const CppSQLite3Query& q)
        : name(q.FieldIndex(L"event_name")), action(q.FieldIndex(L"action_id")), value(q.FieldIndex(L"event_value"))
    {
    }

    Record Read(const CppSQLite3Query& q) const
    {
        return Record(
            new CEventActionMapping(q.GetStringField(name), q.GetStringField(action), q.GetStringField(value)));
    }
};

} // namespace

// The connection is settled by the base class before the statements are compiled on it; if it is
// not open, they stay empty and later calls fail with a log line.
CSQLiteEventActionMappingDAO::CSQLiteEventActionMappingDAO()
    : CSQLiteDAOBase(s_eventActionMappingLogger, "CSQLiteEventActionMappingDAO")
{
    PrepareStatements();
}

CSQLiteEventActionMappingDAO::~CSQLiteEventActionMappingDAO()
{
    FinalizeStatements(VAULTROW_CALL(s_eventActionMappingLogger, "~CSQLiteEventActionMappingDAO"),
                       {&m_all, &m_byName, &m_byNameAction, &m_byNameActionValue, &m_insert, &m_deleteByNameAction,
                        &m_deleteByAction, &m_deleteByNameActionValue});
}

// The SQL must have as many parameters as the methods bind to that member. A statement added here
// also belongs in the destructor's list.
void CSQLiteEventActionMappingDAO::PrepareStatements()
{
    CompileStatements(VAULTROW_CALL(s_eventActionMappingLogger, "PrepareStatements"),
                      {{m_all, kEventActionMappingAll},
                       {m_byName, kEventActionMappingByName},
                       {m_byNameAction, kEventActionMappingByNameAction},
                       {m_byNameActionValue, kEventActionMappingByNameActionValue},
                       {m_insert, kEventActionMappingInsert},
                       {m_deleteByAction, kEventActionMappingDeleteByAction},
                       {m_deleteByNameAction, kEventActionMappingDeleteByNameAction},
                       {m_deleteByNameActionValue, kEventActionMappingDeleteByNameActionValue}});
}

IEventActionMappingDAO::MappingList CSQLiteEventActionMappingDAO::GetAllMappings()
{
    return ReadRecords<CMappingColumns>(VAULTROW_CALL(s_eventActionMappingLogger, "GetAllMappings"), m_all, [] {});
}

// Finds the mappings of one event and action, and of one value if the filter has one. A null
// filter means no filter at all and gives the whole table.
IEventActionMappingDAO::MappingList CSQLiteEventActionMappingDAO::GetEventActionMappingList(MappingPtr filter)
{
    if (!filter) {
        QVN_LOG(s_eventActionMappingLogger, WARN, L"GetEventActionMappingList() Null EventActionMapping. Getting all records.");
        return GetAllMappings();
    }
    // An empty value means any value. It cannot simply be bound, since BindText would make it NULL
    // and event_value = NULL matches no row.
    const bool withValue = !filter->GetEventValue().empty();
    CppSQLite3Statement& stmt = withValue ? m_byNameActionValue : m_byNameAction;
    return ReadRecords<CMappingColumns>(VAULTROW_CALL(s_eventActionMappingLogger, "GetEventActionMappingList"), stmt, [&] {
        BindText(stmt, 1, filter->GetEventName());
        BindText(stmt, 2, filter->GetActionID());
        // The statement without a value has just two parameters, so a third must not be bound to
        // it.
        if (withValue)
            BindText(stmt, 3, filter->GetEventValue());
    });
}

// An empty event name is bound as NULL and gives an empty list, not all mappings.
IEventActionMappingDAO::MappingList CSQLiteEventActionMappingDAO::GetEventActionMappingList(Text eventName)
{
    return ReadRecords<CMappingColumns>(VAULTROW_CALL(s_eventActionMappingLogger, "GetEventActionMappingList"), m_byName,
                                        [&] { BindText(m_byName, 1, eventName); });
}

// Adds a row without looking for an equal one first. An empty event value is stored as NULL, so
// that row is later found by name and action but not by value.
bool CSQLiteEventActionMappingDAO::Save(MappingPtr mapping)
{
    if (!mapping) {
        VAULTROW_LOG_NULL(s_eventActionMappingLogger, "Save", "EventActionMapping");
        return true;
    }
    return Exec(VAULTROW_CALL(s_eventActionMappingLogger, "Save"), m_insert, [&] {
        BindText(m_insert, 1, mapping->GetEventName());
        BindText(m_insert, 2, mapping->GetActionID());
        BindText(m_insert, 3, mapping->GetEventValue());
    });
}

// One transaction for the whole list: if one removal fails, the earlier ones are undone. Null
// entries are logged and passed over.
bool CSQLiteEventActionMappingDAO::Remove(MappingList mappings)
{
    return ForEachInTransaction(VAULTROW_CALL(s_eventActionMappingLogger, "Remove"), mappings,
                                [this](MappingPtr m) { return Remove(m); });
}

// True means that the statement ran, even if no mapping had this action.
bool CSQLiteEventActionMappingDAO::Remove(Text actionId)
{
    return Exec(VAULTROW_CALL(s_eventActionMappingLogger, "Remove"), m_deleteByAction,
                [&] { BindText(m_deleteByAction, 1, actionId); });
}

bool CSQLiteEventActionMappingDAO::Remove(MappingPtr mapping)
{
    if (!mapping) {
        VAULTROW_LOG_NULL(s_eventActionMappingLogger, "Remove", "EventActionMapping");
        return true;
    }
    // The same choice as in the lookup. A mapping of E and A without a value deletes all rows of
    // that pair, including those with a NULL value; with the value 5 it deletes only the rows that
    // hold 5.
    const bool withValue = !mapping->GetEventValue().empty();
    CppSQLite3Statement& stmt = withValue ? m_deleteByNameActionValue : m_deleteByNameAction;
    return Exec(VAULTROW_CALL(s_eventActionMappingLogger, "Remove"), stmt, [&] {
        BindText(stmt, 1, mapping->GetEventName());
        BindText(stmt, 2, mapping->GetActionID());
        if (withValue)
            BindText(stmt, 3, mapping->GetEventValue());
    });
}

} // namespace Vaultrow
