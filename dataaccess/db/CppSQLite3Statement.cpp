#include "dataaccess/db/CppSQLite3Statement.h"

#include "dataaccess/db/CppSQLite3Exception.h"
#include "dataaccess/db/CppSQLite3Query.h"
#include "platform/text/Utf.h"

#include <sqlite3.h>

#include <utility>

CppSQLite3Statement::CppSQLite3Statement() : m_db(nullptr), m_stmt(nullptr) {}

CppSQLite3Statement::CppSQLite3Statement(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}

CppSQLite3Statement::CppSQLite3Statement(CppSQLite3Statement&& other) noexcept
    : m_db(other.m_db), m_stmt(std::exchange(other.m_stmt, nullptr))
{
}

CppSQLite3Statement& CppSQLite3Statement::operator=(CppSQLite3Statement&& other) noexcept
{
    if (this != &other) {
        if (m_stmt)
            sqlite3_finalize(m_stmt);
        m_db = other.m_db;
        m_stmt = std::exchange(other.m_stmt, nullptr);
    }
    return *this;
}

CppSQLite3Statement::~CppSQLite3Statement()
{
    if (m_stmt)
        sqlite3_finalize(m_stmt);
}

void CppSQLite3Statement::CheckDB() const
{
    if (!m_db)
        throw CppSQLite3Exception(CPPSQLITE_ERROR, "Database not open");
}

void CppSQLite3Statement::CheckVM() const
{
    if (!m_stmt)
        throw CppSQLite3Exception(CPPSQLITE_ERROR, "Null Virtual Machine pointer");
}

void CppSQLite3Statement::Bind(int param, const wchar_t* value)
{
    CheckVM();
    const std::string utf8 = Platform::WideToUtf8(value ? value : L"");
    const int rc = sqlite3_bind_text(m_stmt, param, utf8.c_str(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        throw CppSQLite3Exception(rc, "Error binding string param");
}

void CppSQLite3Statement::Bind(int param, int value)
{
    CheckVM();
    const int rc = sqlite3_bind_int(m_stmt, param, value);
    if (rc != SQLITE_OK)
        throw CppSQLite3Exception(rc, "Error binding int param");
}

void CppSQLite3Statement::Bind(int param, double value)
{
    CheckVM();
    const int rc = sqlite3_bind_double(m_stmt, param, value);
    if (rc != SQLITE_OK)
        throw CppSQLite3Exception(rc, "Error binding double param");
}

void CppSQLite3Statement::Bind(int param, const unsigned char* blob, int length)
{
    CheckVM();
    const int rc = sqlite3_bind_blob(m_stmt, param, blob, length < 0 ? 0 : length, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        throw CppSQLite3Exception(rc, "Error binding blob param");
}

void CppSQLite3Statement::BindNull(int param)
{
    CheckVM();
    const int rc = sqlite3_bind_null(m_stmt, param);
    if (rc != SQLITE_OK)
        throw CppSQLite3Exception(rc, "Error binding NULL param");
}

int CppSQLite3Statement::ExecDML()
{
    CheckDB();
    CheckVM();
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_DONE) {
        const int changed = sqlite3_changes(m_db);
        const int rr = sqlite3_reset(m_stmt);
        if (rr != SQLITE_OK)
            throw CppSQLite3Exception(rr, sqlite3_errmsg(m_db));
        return changed;
    }
    const int rr = sqlite3_reset(m_stmt);
    throw CppSQLite3Exception(rr != SQLITE_OK ? rr : rc, sqlite3_errmsg(m_db));
}

CppSQLite3Query CppSQLite3Statement::ExecQuery()
{
    CheckDB();
    CheckVM();
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW)
        return CppSQLite3Query(m_db, m_stmt, rc == SQLITE_DONE, false);
    const int rr = sqlite3_reset(m_stmt);
    throw CppSQLite3Exception(rr != SQLITE_OK ? rr : rc, sqlite3_errmsg(m_db));
}

void CppSQLite3Statement::Reset()
{
    if (!m_stmt)
        return;
    const int rc = sqlite3_reset(m_stmt);
    if (rc != SQLITE_OK)
        throw CppSQLite3Exception(rc, sqlite3_errmsg(m_db));
}

void CppSQLite3Statement::Finalize()
{
    if (!m_stmt)
        return;
    sqlite3_stmt* stmt = std::exchange(m_stmt, nullptr);
    const int rc = sqlite3_finalize(stmt);
    if (rc != SQLITE_OK)
        throw CppSQLite3Exception(rc, sqlite3_errmsg(m_db));
}
