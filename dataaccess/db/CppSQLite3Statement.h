#pragma once
// A compiled statement of one connection. Moving hands the compiled
// statement over; the source is left without one.
struct sqlite3;
struct sqlite3_stmt;
class CppSQLite3Query;

class CppSQLite3Statement {
public:
    CppSQLite3Statement();
    CppSQLite3Statement(sqlite3* db, sqlite3_stmt* stmt);
    CppSQLite3Statement(CppSQLite3Statement&& other) noexcept;
    CppSQLite3Statement& operator=(CppSQLite3Statement&& other) noexcept;
    CppSQLite3Statement(const CppSQLite3Statement&) = delete;
    CppSQLite3Statement& operator=(const CppSQLite3Statement&) = delete;
    virtual ~CppSQLite3Statement();

    // Indices are 1-based. Text is stored as UTF-8.
    void Bind(int param, const wchar_t* value);
    void Bind(int param, int value);
    void Bind(int param, double value);
    void Bind(int param, const unsigned char* blob, int length);
    void BindNull(int param);

    int ExecDML();
    CppSQLite3Query ExecQuery();
    void Reset();
    void Finalize();
    bool IsCompiled() const { return m_stmt != nullptr; }

private:
    void CheckDB() const;
    void CheckVM() const;
    sqlite3* m_db;
    sqlite3_stmt* m_stmt;
};
