/*
 * Runs one SQLite statement through bind, step and reset, and throws CppSQLite3Exception when
 * SQLite reports an error. A statement may start out pending, with just a connection and SQL text;
 * the binds and both Exec methods call Acquire, which compiles it on first use. ExecDML resets the
 * statement itself, whereas ExecQuery leaves it stepped for the query it returns. Move assignment,
 * Finalize and the destructor let go of a held statement through Release, which gives it to its
 * cache or finalizes it.
 */
#include "dataaccess/db/CppSQLite3Statement.h"

#include "dataaccess/db/CppSQLite3DB.h"
#include "dataaccess/db/CppSQLite3Exception.h"
#include "dataaccess/db/CppSQLite3Query.h"
#include "platform/text/Utf.h"

#include <sqlite3.h>

#include <cwchar>
#include <utility>

CppSQLite3Statement::CppSQLite3Statement() : m_db(nullptr), m_stmt(nullptr) {}

CppSQLite3Statement::CppSQLite3Statement(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}

CppSQLite3Statement::CppSQLite3Statement(sqlite3* db, sqlite3_stmt* stmt,
                                         std::shared_ptr<Vaultrow::CStatementCache> cache,
                                         Vaultrow::CStatementCache::CSlot* slot)
    : m_db(db), m_stmt(stmt), m_cache(std::move(cache)), m_slot(slot)
{
}

// Keeps the addresses of the connection and the text, not copies: a temporary string would be gone
// by the first bind.
CppSQLite3Statement::CppSQLite3Statement(CppSQLite3DB& owner, const std::wstring& sql)
    : m_db(owner.Handle()), m_stmt(nullptr), m_pendingDb(&owner), m_pendingSql(&sql)
{
}

// Nulling the source's m_stmt keeps its destructor from releasing the statement a second time.
// m_utf8 stays behind, as each wide text bind refills it.
CppSQLite3Statement::CppSQLite3Statement(CppSQLite3Statement&& other) noexcept
    : m_db(other.m_db), m_stmt(std::exchange(other.m_stmt, nullptr)), m_cache(std::move(other.m_cache)),
      m_slot(std::exchange(other.m_slot, nullptr)), m_pendingDb(std::exchange(other.m_pendingDb, nullptr)),
      m_pendingSql(std::exchange(other.m_pendingSql, nullptr))
{
}

CppSQLite3Statement& CppSQLite3Statement::operator=(CppSQLite3Statement&& other) noexcept
{
    if (this != &other) {
        Release();
        m_db = other.m_db;
        m_stmt = std::exchange(other.m_stmt, nullptr);
        m_cache = std::move(other.m_cache);
        m_slot = std::exchange(other.m_slot, nullptr);
        m_pendingDb = std::exchange(other.m_pendingDb, nullptr);
        m_pendingSql = std::exchange(other.m_pendingSql, nullptr);
    }
    return *this;
}

void CppSQLite3Statement::Acquire()
{
    if (m_stmt || !m_pendingSql)
        return;
    // Stays pending when the compile fails: the next use tries again.
    CppSQLite3Statement taken = m_pendingDb->CompileStatement(*m_pendingSql);
    m_db = taken.m_db;
    // `taken` must end up empty, or its destructor would give back the statement just received.
    m_stmt = std::exchange(taken.m_stmt, nullptr);
    m_cache = std::move(taken.m_cache);
    m_slot = std::exchange(taken.m_slot, nullptr);
    m_pendingDb = nullptr;
    m_pendingSql = nullptr;
}

CppSQLite3Statement::~CppSQLite3Statement()
{
    Release();
}

int CppSQLite3Statement::Release() noexcept
{
    // The statement's fields are emptied before SQLite or the cache is called, so a second Release
    // returns SQLITE_OK at once. The local shared_ptr keeps the cache alive until Give returns.
    m_pendingDb = nullptr;
    m_pendingSql = nullptr;
    sqlite3_stmt* stmt = std::exchange(m_stmt, nullptr);
    const std::shared_ptr<Vaultrow::CStatementCache> cache = std::move(m_cache);
    Vaultrow::CStatementCache::CSlot* slot = std::exchange(m_slot, nullptr);
    if (!stmt)
        return SQLITE_OK;
    if (cache)
        return cache->Give(slot, stmt);
    return sqlite3_finalize(stmt);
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

// A null value binds an empty string, not SQL NULL; BindNull does that.
void CppSQLite3Statement::Bind(int param, const wchar_t* value)
{
    Acquire();
    CheckVM();
    // SQLite copies the text: one buffer of the statement serves every bind,
    // and ASCII (nearly all of it) is narrowed without the encoder.
    const wchar_t* text = value ? value : L"";
    const std::size_t n = std::wcslen(text);
    // Two plain loops (both vectorize): test, then narrow.
    unsigned long high = 0;
    for (std::size_t i = 0; i < n; ++i)
        high |= static_cast<unsigned long>(text[i]);
    // The OR keeps every bit seen: "ab" gives 0x61 | 0x62 = 0x63 and is narrowed, while a single
    // 0xE9 lifts the result above 0x7F and sends the whole text to the encoder.
    if (high < 0x80) {
        m_utf8.resize(n);
        char* out = m_utf8.data();
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<char>(text[i]);
    } else {
        m_utf8 = Platform::WideToUtf8(std::wstring_view(text, n));
    }
    const int rc = sqlite3_bind_text(m_stmt, param, m_utf8.data(), static_cast<int>(m_utf8.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        throw CppSQLite3Exception(rc, "Error binding string param");
}

void CppSQLite3Statement::BindUtf8(int param, const std::string& value)
{
    Acquire();
    CheckVM();
    const int rc = sqlite3_bind_text(m_stmt, param, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        throw CppSQLite3Exception(rc, "Error binding string param");
}

void CppSQLite3Statement::Bind(int param, int value)
{
    Acquire();
    CheckVM();
    const int rc = sqlite3_bind_int(m_stmt, param, value);
    if (rc != SQLITE_OK)
        throw CppSQLite3Exception(rc, "Error binding int param");
}

void CppSQLite3Statement::Bind(int param, long long value)
{
    Acquire();
    CheckVM();
    const int rc = sqlite3_bind_int64(m_stmt, param, value);
    if (rc != SQLITE_OK)
        throw CppSQLite3Exception(rc, "Error binding int64 param");
}

void CppSQLite3Statement::Bind(int param, double value)
{
    Acquire();
    CheckVM();
    const int rc = sqlite3_bind_double(m_stmt, param, value);
    if (rc != SQLITE_OK)
        throw CppSQLite3Exception(rc, "Error binding double param");
}

void CppSQLite3Statement::Bind(int param, const unsigned char* blob, int length)
{
    Acquire();
    CheckVM();
    // SQLite leaves a negative blob length undefined, so it becomes 0. A null blob pointer binds
    // NULL whatever the length.
    const int rc = sqlite3_bind_blob(m_stmt, param, blob, length < 0 ? 0 : length, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        throw CppSQLite3Exception(rc, "Error binding blob param");
}

void CppSQLite3Statement::BindNull(int param)
{
    Acquire();
    CheckVM();
    const int rc = sqlite3_bind_null(m_stmt, param);
    if (rc != SQLITE_OK)
        throw CppSQLite3Exception(rc, "Error binding NULL param");
}

int CppSQLite3Statement::ExecDML()
{
    Acquire();
    CheckDB();
    CheckVM();
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_DONE) {
        // The count belongs to the connection, so it is read before anything else can run there.
        // An UPDATE of three rows returns 3.
        const int changed = sqlite3_changes(m_db);
        const int rr = sqlite3_reset(m_stmt);
        if (rr != SQLITE_OK)
            throw CppSQLite3Exception(rr, sqlite3_errmsg(m_db));
        return changed;
    }
    // The reset makes the statement usable again and normally repeats the step's error. A
    // statement that yields a row also ends here: the reset gives SQLITE_OK and the exception
    // carries SQLITE_ROW.
    const int rr = sqlite3_reset(m_stmt);
    throw CppSQLite3Exception(rr != SQLITE_OK ? rr : rc, sqlite3_errmsg(m_db));
}

CppSQLite3Query CppSQLite3Statement::ExecQuery()
{
    Acquire();
    CheckDB();
    CheckVM();
    const int rc = sqlite3_step(m_stmt);
    // The first step is already done: SQLITE_ROW puts the query on its first row, SQLITE_DONE
    // means it is empty. The false leaves ownership here, so the statement must outlive the query,
    // and SQLite refuses new binds until it is reset.
    if (rc == SQLITE_DONE || rc == SQLITE_ROW)
        return CppSQLite3Query(m_db, m_stmt, rc == SQLITE_DONE, false);
    const int rr = sqlite3_reset(m_stmt);
    throw CppSQLite3Exception(rr != SQLITE_OK ? rr : rc, sqlite3_errmsg(m_db));
}

void CppSQLite3Statement::Reset()
{
    if (!m_stmt)
        return;
    // sqlite3_reset returns the last step's error, so this can throw for an earlier failure. Bound
    // values survive it.
    const int rc = sqlite3_reset(m_stmt);
    if (rc != SQLITE_OK)
        throw CppSQLite3Exception(rc, sqlite3_errmsg(m_db));
}

void CppSQLite3Statement::Finalize()
{
    if (!m_stmt) {
        m_pendingDb = nullptr; // never taken: nothing to give back
        m_pendingSql = nullptr;
        return;
    }
    // m_stmt is already null if this throws, so the destructor releases nothing twice.
    const int rc = Release();
    if (rc != SQLITE_OK)
        throw CppSQLite3Exception(rc, sqlite3_errmsg(m_db));
}
