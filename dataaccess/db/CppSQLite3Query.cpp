/*
 * Reads the rows of a running SQLite statement as numbers, wide text, UTF-8 or blobs. The caller
 * tells the constructor whether there is a row, reads its columns, and calls NextRow until Eof
 * turns true. Access by name goes through FieldIndex to a column number, and access by number is
 * range-checked before SQLite is asked. A null m_stmt marks a closed query, whose reads throw.
 * m_ownsStatement decides whether the query finalizes the statement or leaves it to its owner. The
 * connection must outlive the query, because error texts are read from it.
 */
#include "dataaccess/db/CppSQLite3Query.h"

#include "dataaccess/db/CppSQLite3Exception.h"
#include "platform/text/TextUtil.h"
#include "platform/text/Utf.h"

#include <sqlite3.h>

#include <cstring>
#include <utility>

namespace {
// Both texts must end together: "Id" against "idx" agrees for two characters, then fails because b
// still has an "x".
bool EqualNoCase(const std::wstring& a, const wchar_t* b)
{
    std::size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        if (Platform::AsciiLower(a[i]) != Platform::AsciiLower(b[i]))
            return false;
    }
    return i == a.size() && b[i] == 0;
}
// A column name (UTF-8) against a wide name, ASCII letters in either case;
// names with other characters are compared decoded.
bool NameMatches(const char* column, const wchar_t* name)
{
    std::size_t i = 0;
    for (; column[i] && name[i]; ++i) {
        const unsigned char c = static_cast<unsigned char>(column[i]);
        // One byte is no longer one character here, so the whole name is decoded and compared
        // again from the start. The unsigned cast also catches negative values where wchar_t is
        // signed.
        if (c >= 0x80 || static_cast<unsigned long>(name[i]) >= 0x80)
            return EqualNoCase(Platform::Utf8ToWide(column), name);
        if (Platform::AsciiLower(static_cast<wchar_t>(c)) != Platform::AsciiLower(name[i]))
            return false;
    }
    return column[i] == 0 && name[i] == 0;
}
} // namespace

CppSQLite3Query::CppSQLite3Query()
    : m_db(nullptr), m_stmt(nullptr), m_eof(true), m_numFields(0), m_ownsStatement(false)
{
}

// Does not step the statement: a caller passing eof as false must already have it on its first
// row.
CppSQLite3Query::CppSQLite3Query(sqlite3* db, sqlite3_stmt* stmt, bool eof, bool ownsStatement)
    : m_db(db), m_stmt(stmt), m_eof(eof), m_numFields(sqlite3_column_count(stmt)), m_ownsStatement(ownsStatement)
{
}

// Taking m_stmt away leaves the source closed, so only one object can finalize the statement. The
// cached names point into that statement and therefore move with it.
CppSQLite3Query::CppSQLite3Query(CppSQLite3Query&& other) noexcept
    : m_db(other.m_db), m_stmt(std::exchange(other.m_stmt, nullptr)), m_eof(other.m_eof),
      m_numFields(other.m_numFields), m_ownsStatement(other.m_ownsStatement), m_names(std::move(other.m_names)),
      m_text(std::move(other.m_text))
{
}

CppSQLite3Query& CppSQLite3Query::operator=(CppSQLite3Query&& other) noexcept
{
    // Without this test, self-assignment would finalize the statement it is about to keep.
    if (this != &other) {
        if (m_stmt && m_ownsStatement)
            sqlite3_finalize(m_stmt);
        m_db = other.m_db;
        m_stmt = std::exchange(other.m_stmt, nullptr);
        m_eof = other.m_eof;
        m_numFields = other.m_numFields;
        m_ownsStatement = other.m_ownsStatement;
        m_names = std::move(other.m_names);
        m_text = std::move(other.m_text);
    }
    return *this;
}

// A finalize error is dropped here, as a destructor must not throw; call Finalize to see it.
CppSQLite3Query::~CppSQLite3Query()
{
    if (m_stmt && m_ownsStatement)
        sqlite3_finalize(m_stmt);
}

void CppSQLite3Query::CheckVM() const
{
    if (!m_stmt)
        throw CppSQLite3Exception(CPPSQLITE_ERROR, "Null Virtual Machine pointer");
}

void CppSQLite3Query::CheckColumn(int column) const
{
    CheckVM();
    if (column < 0 || column >= m_numFields)
        throw CppSQLite3Exception(CPPSQLITE_ERROR, "Invalid field index requested");
}

// Throws on a closed query instead of returning true, so a loop must not test it again after
// NextRow has thrown.
bool CppSQLite3Query::Eof() const
{
    CheckVM();
    return m_eof;
}

// Moves to the next row and drops the texts handed out for the current one. Any result other than
// a row or the end closes the query and throws.
void CppSQLite3Query::NextRow()
{
    CheckVM();
    m_text.clear();
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_DONE) {
        m_eof = true;
        return;
    }
    if (rc == SQLITE_ROW)
        return;
    // Finalize or reset reports the failure of the last step again, sometimes with a more exact
    // code, so its answer is preferred. If it reports SQLITE_OK, the step's own code is thrown.
    int code = rc;
    if (m_ownsStatement) {
        sqlite3_stmt* stmt = std::exchange(m_stmt, nullptr);
        const int fr = sqlite3_finalize(stmt);
        code = fr != SQLITE_OK ? fr : rc;
    } else {
        // The reset ends the failed run, so the owner can use the statement again.
        const int rr = sqlite3_reset(m_stmt);
        code = rr != SQLITE_OK ? rr : rc;
        m_stmt = nullptr; // the statement stays its owner's
    }
    m_eof = true;
    throw CppSQLite3Exception(code, sqlite3_errmsg(m_db));
}

int CppSQLite3Query::NumFields() const
{
    CheckVM();
    return m_numFields;
}

// Returns the leftmost match when several columns share a name; a null or unknown name throws.
int CppSQLite3Query::FieldIndex(const wchar_t* name) const
{
    CheckVM();
    if (name) {
        // The names are fetched once per query; a first-letter test skips
        // most of them before any compare.
        if (m_names.size() != static_cast<std::size_t>(m_numFields)) {
            // An exception while filling leaves the list short; the size test then fails next time
            // and the list is built afresh. A column without a name still gets an entry, which
            // keeps positions equal to column numbers.
            m_names.clear();
            for (int i = 0; i < m_numFields; ++i) {
                const char* col = sqlite3_column_name(m_stmt, i);
                m_names.emplace_back(col ? Platform::AsciiLower(static_cast<wchar_t>(static_cast<unsigned char>(*col)))
                                         : L'\0',
                                     col);
            }
        }
        const wchar_t first = Platform::AsciiLower(*name);
        for (int i = 0; i < m_numFields; ++i) {
            const auto& col = m_names[static_cast<std::size_t>(i)];
            // A name starting with a non-ASCII byte always takes the full compare.
            if (col.second && (col.first == first || col.first >= 0x80) && NameMatches(col.second, name))
                return i;
        }
    }
    throw CppSQLite3Exception(CPPSQLITE_ERROR, "Invalid field name requested");
}

int CppSQLite3Query::FieldDataType(int column) const
{
    CheckColumn(column);
    return sqlite3_column_type(m_stmt, column);
}

bool CppSQLite3Query::FieldIsNull(int column) const
{
    return FieldDataType(column) == SQLITE_NULL;
}

// The type is asked first because SQLite itself reads NULL as 0, which would hide nullValue.
long long CppSQLite3Query::GetInt64Field(int column, long long nullValue) const
{
    if (FieldDataType(column) == SQLITE_NULL)
        return nullValue;
    return sqlite3_column_int64(m_stmt, column);
}

int CppSQLite3Query::GetIntField(int column, int nullValue) const
{
    const int type = FieldDataType(column);
    if (type == SQLITE_NULL)
        return nullValue;
    if (type == SQLITE_TEXT) {
        // The date parts of the readers are short digit texts (strftime);
        // read as SQLite would, without its general number parser.
        const unsigned char* text = sqlite3_column_text(m_stmt, column);
        if (text) {
            int value = 0;
            int digits = 0;
            // Nine digits at most, so 999999999 still fits an int. "08" gives 8 here; "12a", "-5"
            // or a tenth digit leaves the loop before the terminating NUL and goes to SQLite's
            // conversion below.
            for (; digits < 9 && text[digits] >= '0' && text[digits] <= '9'; ++digits)
                value = value * 10 + (text[digits] - '0');
            if (digits > 0 && text[digits] == 0)
                return value;
        }
    }
    return sqlite3_column_int(m_stmt, column);
}

int CppSQLite3Query::GetIntField(const wchar_t* name, int nullValue) const
{
    return GetIntField(FieldIndex(name), nullValue);
}

double CppSQLite3Query::GetFloatField(int column, double nullValue) const
{
    if (FieldIsNull(column))
        return nullValue;
    return sqlite3_column_double(m_stmt, column);
}

double CppSQLite3Query::GetFloatField(const wchar_t* name, double nullValue) const
{
    return GetFloatField(FieldIndex(name), nullValue);
}

// The returned pointer refers to a copy held in m_text, so it must not be used after NextRow or
// Finalize clears that. For a NULL column the caller's own nullValue pointer comes back.
const wchar_t* CppSQLite3Query::GetStringField(int column, const wchar_t* nullValue) const
{
    if (FieldIsNull(column))
        return nullValue;
    const auto* text = sqlite3_column_text(m_stmt, column);
    // Asked after sqlite3_column_text, so that it counts the bytes of the UTF-8 form just
    // produced.
    const int bytes = sqlite3_column_bytes(m_stmt, column);
    m_text.push_back(Platform::Utf8ToWide(
        std::string_view(reinterpret_cast<const char*>(text ? text : reinterpret_cast<const unsigned char*>("")),
                         text ? static_cast<std::size_t>(bytes) : 0)));
    return m_text.back().c_str();
}

// Unlike the pointer form it keeps nothing in m_text: the caller owns the result, and a NULL
// column gives an empty string.
void CppSQLite3Query::GetStringField(int column, std::wstring& out) const
{
    CheckColumn(column);
    // Null only for a NULL column (or no memory, which the type tells apart).
    const auto* text = sqlite3_column_text(m_stmt, column);
    if (!text) {
        out.clear();
        return;
    }
    // Up to the first NUL, as the text of the pointer form reads.
    const std::size_t n = std::strlen(reinterpret_cast<const char*>(text));
    // Stored text is mostly ASCII: widened as it is copied, decoded only when not.
    unsigned char high = 0;
    // Every byte of a non-ASCII UTF-8 character has its top bit set, so one OR over the text finds
    // them: C3 A9 gives EB, which is not below 80 hex.
    for (std::size_t i = 0; i < n; ++i)
        high |= text[i];
    if (high < 0x80)
        out = std::wstring(text, text + n); // one allocation, widened in the copy
    else
        out = Platform::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(text), n));
}

// Adds to what out already holds; a NULL column leaves it unchanged. With "ab" in out and "cde" in
// the column, at is 2, out grows to 5 and positions 2 to 4 are filled.
void CppSQLite3Query::AppendStringField(int column, std::wstring& out) const
{
    CheckColumn(column);
    const auto* text = sqlite3_column_text(m_stmt, column);
    if (!text)
        return;
    const std::size_t n = std::strlen(reinterpret_cast<const char*>(text));
    unsigned char high = 0;
    for (std::size_t i = 0; i < n; ++i)
        high |= text[i];
    if (high < 0x80) {
        // Widened in place: append(first, last) would build a string first.
        const std::size_t at = out.size();
        out.resize(at + n);
        for (std::size_t i = 0; i < n; ++i)
            out[at + i] = static_cast<wchar_t>(text[i]);
    } else
        out += Platform::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(text), n));
}

// For a number SQLite converts to text and counts that, so 1234 gives 4; NULL gives 0.
int CppSQLite3Query::FieldBytes(int column) const
{
    CheckColumn(column);
    return sqlite3_column_bytes(m_stmt, column);
}

// Copies nothing: the view points into SQLite's memory and ends with the next step, a conversion
// of the same column or the finalize. It stops at the first NUL, and NULL gives an empty view.
std::string_view CppSQLite3Query::GetUtf8Field(int column) const
{
    CheckColumn(column);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    return text ? std::string_view(text, std::strlen(text)) : std::string_view();
}

const wchar_t* CppSQLite3Query::GetStringField(const wchar_t* name, const wchar_t* nullValue) const
{
    return GetStringField(FieldIndex(name), nullValue);
}

// The pointer is SQLite's own and is valid only while the row is current. An empty blob also comes
// back as null with length 0, so use FieldIsNull to tell it from NULL.
const unsigned char* CppSQLite3Query::GetBlobField(int column, int& length) const
{
    CheckColumn(column);
    const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(m_stmt, column));
    length = data ? sqlite3_column_bytes(m_stmt, column) : 0;
    return data;
}

const unsigned char* CppSQLite3Query::GetBlobField(const wchar_t* name, int& length) const
{
    return GetBlobField(FieldIndex(name), length);
}

// Closes the query early and reports what the destructor would swallow. A second call does
// nothing, and a statement owned elsewhere is only let go, not reset.
void CppSQLite3Query::Finalize()
{
    m_text.clear();
    if (m_stmt && m_ownsStatement) {
        // Detached before the call, so that the destructor cannot finalize it a second time when
        // the throw below is taken.
        sqlite3_stmt* stmt = std::exchange(m_stmt, nullptr);
        const int rc = sqlite3_finalize(stmt);
        if (rc != SQLITE_OK)
            throw CppSQLite3Exception(rc, sqlite3_errmsg(m_db));
    }
    m_stmt = nullptr;
}
