#pragma once
// The schema statements by version, and the agent database's schema.
#include <map>
#include <string>
#include <vector>

class CppSQLite3DB;

class CSQLiteSchemaUpdater {
public:
    static constexpr int kCurrentVersion = 3;

    void Add(const wchar_t* statement, int version);
    // That version's statements in the order added.
    std::vector<std::wstring> GetStatements(int version) const;
    int GetMax() const { return m_max; }

    // The statements that bring a database of `version` to the current one.
    static void AddAgentSchema(CSQLiteSchemaUpdater& updater, int version);
    // Reads the version and, when it is below the current one, upgrades.
    static void BringToCurrent(CppSQLite3DB& db);

private:
    int m_max = 0;
    std::multimap<int, std::wstring> m_statements;
};
