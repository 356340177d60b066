/*
 * Collects the SQL that builds or upgrades the agent database, grouped by schema version, and
 * hands it to the connection to run. The version stored in the database decides which groups are
 * gathered; one already at the current version or above is left alone. Within a group the order of
 * adding matters, since tables must exist before their indexes and later alterations. Each upgrade
 * fills an updater of its own, so no state passes from one connection to the next.
 */
#include "dataaccess/db/SQLiteSchemaUpdater.h"

#include "dataaccess/db/CppSQLite3DB.h"

// A null statement is stored as empty text. The highest version seen is kept beside the map, so
// versions may be added in any order.
void CSQLiteSchemaUpdater::Add(const wchar_t* statement, int version)
{
    m_statements.emplace(version, statement ? statement : L"");
    if (version > m_max)
        m_max = version;
}

std::vector<std::wstring> CSQLiteSchemaUpdater::GetStatements(int version) const
{
    std::vector<std::wstring> out;
    // Entries with equal keys keep their insertion order in a multimap, so a version's statements
    // come out as they were added. An unknown version gives an empty range.
    auto range = m_statements.equal_range(version);
    for (auto it = range.first; it != range.second; ++it)
        out.push_back(it->second);
    return out;
}

void CSQLiteSchemaUpdater::AddAgentSchema(CSQLiteSchemaUpdater& u, int version)
{
    if (version >= kCurrentVersion)
        return;
    // A new SQLite file reports version 0, so it gets this group as well as the later two.
    if (version <= 1) {
        u.Add(L"create table userprofile (key varchar, value varchar, ordinal int)", 1);
        u.Add(L"create table script_result_queue (action_id varchar, action_seq integer, script_id varchar, "
              L"result varchar, error_code integer, status integer, end_seq integer, action_status integer, "
              L"run_count integer, mod_date date, dest_id varchar)", 1);
        u.Add(L"create table files (filename varchar, content blob, timestamp_UTC date, size integer, "
              L"crc varchar, type varchar, stage varchar, version varchar, action_id varchar, "
              L"PRIMARY KEY (filename, stage, action_id))", 1);
        u.Add(L"create table device_attr_queue (level varchar, name varchar, value varchar, status integer, "
              L"mod_date date, dest_id varchar, mode integer)", 1);
        u.Add(L"create table action (action_id varchar, action_name varchar, frequency varchar, "
              L"priority integer, filename varchar, crc varchar, last_run date, next_run date, "
              L"next_seq integer, last_seq integer, update_status integer, version varchar, "
              L"PRIMARY KEY (action_id))", 1);
        u.Add(L"create index action_status_index on action (update_status)", 1);
        u.Add(L"create index action_nextrun_index on action (next_run)", 1);
        u.Add(L"create table script (action_id varchar, action_seq integer, action_name varchar, "
              L"script_id varchar, script_fn varchar, code varchar, crc varchar, attr varchar, "
              L"last_run date, result varchar, local_data varchar, error_code integer, run_count integer, "
              L"update_status integer, dest_id varchar, version varchar, "
              L"PRIMARY KEY (action_id, action_seq))", 1);
        u.Add(L"create index script_status_index on script (update_status)", 1);
        u.Add(L"create index script_result_queue_status_index on script_result_queue (status)", 1);
        u.Add(L"create index device_attr_queue_status_index on device_attr_queue (status)", 1);
        u.Add(L"create index device_attr_queue_dlns_index on device_attr_queue (dest_id, level, name, status, mode)", 1);
        // Leaves out the name: the index above can't narrow by status unless a name is given too.
        u.Add(L"create index device_attr_queue_dls_index on device_attr_queue (dest_id, level, status, mode)", 1);
    }
    u.Add(L"create table event_action_mapping (event_name varchar, action_id varchar)", 2);
    u.Add(L"ALTER table action ADD action_status integer", 2);
    u.Add(L"ALTER table action ADD active char(1)", 3);
    u.Add(L"ALTER table script ADD total_duration real", 3);
    u.Add(L"ALTER table script ADD min_duration integer", 3);
    u.Add(L"ALTER table script ADD max_duration integer", 3);
    // SQLite can't add a primary key to an existing table, so version 3 drops the mapping table
    // and creates it anew. Its version 2 rows are lost, and the drop must come first or the create
    // fails.
    u.Add(L"DROP table event_action_mapping", 3);
    u.Add(L"create table event_action_mapping (event_name varchar, action_id varchar, event_value varchar, "
          L"PRIMARY KEY (event_name, action_id, event_value))", 3);
}

void CSQLiteSchemaUpdater::BringToCurrent(CppSQLite3DB& db)
{
    const int version = db.ExecScalar("pragma user_version");
    if (version >= kCurrentVersion)
        return;
    CSQLiteSchemaUpdater updater;
    AddAgentSchema(updater, version);
    // The updater lives on this stack frame, so the pointer is good for the length of the call.
    db.UpgradeSchema(&updater);
}
