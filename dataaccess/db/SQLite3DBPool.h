#pragma once
// Idle connections per database path, shared by the whole process.
#include "dataaccess/db/CppSQLite3DB.h"

#include <boost/intrusive_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <map>
#include <string>
#include <vector>

class CSQLiteDBKey;

class CSQLite3DBPool {
public:
    // The process's pool, created on first use and destroyed at exit.
    static CSQLite3DBPool& Instance();
    virtual ~CSQLite3DBPool();

    // The idle connection released last for the path, or a new one opened
    // with the key's candidates (its folder made when missing). Paths are UTF-8.
    boost::intrusive_ptr<CppSQLite3DB> GetConnection(const std::string& path, CSQLiteDBKey* key);
    // The idle connection released last for the path; null when none.
    boost::intrusive_ptr<CppSQLite3DB> TakeIdle(const std::string& path);
    // A new, unopened connection (reference count 1).
    static boost::intrusive_ptr<CppSQLite3DB> CreateConnection();

    // The last reference is gone: keep the connection when it is open and
    // outside any transaction (one left open is rolled back first), else
    // delete it.
    void Release(CppSQLite3DB* db);
    // Deletes the idle connections of a path (after its file was replaced).
    void Purge(const std::string& path);
    std::size_t IdleCount(const std::string& path);

private:
    CSQLite3DBPool() = default;
    std::map<std::string, std::vector<CppSQLite3DB*>> m_idle;
    boost::recursive_mutex m_cs;
};
