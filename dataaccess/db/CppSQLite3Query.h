#pragma once
// A forward-only result. Fields are found by name without regard to case.
// Text read from a row stays valid until the next step or finalize.
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

class CppSQLite3Query {
public:
    CppSQLite3Query();
    CppSQLite3Query(sqlite3* db, sqlite3_stmt* stmt, bool eof, bool ownsStatement);
    CppSQLite3Query(CppSQLite3Query&& other) noexcept;
    CppSQLite3Query& operator=(CppSQLite3Query&& other) noexcept;
    CppSQLite3Query(const CppSQLite3Query&) = delete;
    CppSQLite3Query& operator=(const CppSQLite3Query&) = delete;
    virtual ~CppSQLite3Query();

    bool Eof() const;
    void NextRow();
    int NumFields() const;
    int FieldIndex(const wchar_t* name) const;
    int FieldDataType(int column) const;
    bool FieldIsNull(int column) const;

    int GetIntField(int column, int nullValue = 0) const;
    int GetIntField(const wchar_t* name, int nullValue = 0) const;
    // The column as SQLite's 64-bit integer (a row id); NULL gives nullValue.
    long long GetInt64Field(int column, long long nullValue = 0) const;
    double GetFloatField(int column, double nullValue = 0.0) const;
    double GetFloatField(const wchar_t* name, double nullValue = 0.0) const;
    const wchar_t* GetStringField(int column, const wchar_t* nullValue = L"") const;
    const wchar_t* GetStringField(const wchar_t* name, const wchar_t* nullValue = L"") const;
    // The column's text (up to a NUL, as the pointer form gives it) straight
    // into `out` (NULL: empty), for readers of many rows: no copy is kept in
    // the query.
    void GetStringField(int column, std::wstring& out) const;
    // The same text appended to `out` (NULL: nothing), so that a reader can
    // put several columns into one buffer.
    void AppendStringField(int column, std::wstring& out) const;
    // The column's length in bytes as UTF-8 text: at least the characters
    // AppendStringField adds.
    int FieldBytes(int column) const;
    // The same text as stored (UTF-8, up to a NUL; NULL: empty), valid until
    // the next step: nothing converted or copied.
    std::string_view GetUtf8Field(int column) const;
    // A NULL column gives null and length 0.
    const unsigned char* GetBlobField(int column, int& length) const;
    const unsigned char* GetBlobField(const wchar_t* name, int& length) const;

    void Finalize();

private:
    void CheckVM() const;
    void CheckColumn(int column) const;
    sqlite3* m_db;
    sqlite3_stmt* m_stmt;
    bool m_eof;
    int m_numFields;
    bool m_ownsStatement;
    // Lower-cased first letter and name of each column, for FieldIndex.
    mutable std::vector<std::pair<wchar_t, const char*>> m_names;
    mutable std::deque<std::wstring> m_text;
};
