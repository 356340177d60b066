#pragma once
// A compiled statement of one connection. Moving hands the compiled
// statement over; the source is left without one. One taken from the
// connection's statement cache goes back to it (reset) where it would
// otherwise be finalized.
#include "dataaccess/db/StatementCache.h"

#include <memory>

#include <string>

struct sqlite3;
struct sqlite3_stmt;
class CppSQLite3DB;
class CppSQLite3Query;

class CppSQLite3Statement {
public:
    CppSQLite3Statement();
    CppSQLite3Statement(sqlite3* db, sqlite3_stmt* stmt);
    // A statement of `cache`, given back to `slot` at its end.
    CppSQLite3Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<Vaultrow::CStatementCache> cache,
                        Vaultrow::CStatementCache::CSlot* slot);
    // A statement of `owner` for `sql`, taken from its cache at the first
    // bind or run (a compile failure is thrown there). Both must outlive it.
    CppSQLite3Statement(CppSQLite3DB& owner, const std::wstring& sql);
    CppSQLite3Statement(CppSQLite3Statement&& other) noexcept;
    CppSQLite3Statement& operator=(CppSQLite3Statement&& other) noexcept;
    CppSQLite3Statement(const CppSQLite3Statement&) = delete;
    CppSQLite3Statement& operator=(const CppSQLite3Statement&) = delete;
    virtual ~CppSQLite3Statement();

    // Indices are 1-based. Text is stored as UTF-8.
    void Bind(int param, const wchar_t* value);
    void Bind(int param, int value);
    void Bind(int param, long long value);
    void Bind(int param, double value);
    void Bind(int param, const unsigned char* blob, int length);
    // Text already in UTF-8 (SQLite copies it).
    void BindUtf8(int param, const std::string& value);
    void BindNull(int param);

    int ExecDML();
    CppSQLite3Query ExecQuery();
    void Reset();
    // Finalizes the statement, or gives it back to the cache it came from.
    void Finalize();
    // True also for a statement still to be taken on its first use.
    bool IsCompiled() const { return m_stmt != nullptr || m_pendingSql != nullptr; }
    // The compiled statement (null without one or before its first use),
    // for tests and tools.
    sqlite3_stmt* Handle() const { return m_stmt; }

private:
    void CheckDB() const;
    void CheckVM() const;
    // Finalizes or gives back; what SQLite answered.
    int Release() noexcept;
    // Takes the pending statement from its connection.
    void Acquire();
    sqlite3* m_db;
    sqlite3_stmt* m_stmt;
    std::shared_ptr<Vaultrow::CStatementCache> m_cache;
    Vaultrow::CStatementCache::CSlot* m_slot = nullptr;
    CppSQLite3DB* m_pendingDb = nullptr;
    const std::wstring* m_pendingSql = nullptr;
    std::string m_utf8; // text being bound

};
