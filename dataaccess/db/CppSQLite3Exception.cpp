/*
 * Builds the message once, in the constructor, from the code's name, its number and the detail,
 * and keeps it in UTF-8 and wide form so the accessors can hand out pointers.
 */
#include "dataaccess/db/CppSQLite3Exception.h"

#include "platform/text/Utf.h"

namespace {
// The position is the SQLite result code, 0 to 25, so the order must not change.
const char* const kNames[] = {
    "SQLITE_OK",       "SQLITE_ERROR",     "SQLITE_INTERNAL", "SQLITE_PERM",     "SQLITE_ABORT",
    "SQLITE_BUSY",     "SQLITE_LOCKED",    "SQLITE_NOMEM",    "SQLITE_READONLY", "SQLITE_INTERRUPT",
    "SQLITE_IOERR",    "SQLITE_CORRUPT",   "SQLITE_NOTFOUND", "SQLITE_FULL",     "SQLITE_CANTOPEN",
    "SQLITE_PROTOCOL", "SQLITE_EMPTY",     "SQLITE_SCHEMA",   "SQLITE_TOOBIG",   "SQLITE_CONSTRAINT",
    "SQLITE_MISMATCH", "SQLITE_MISUSE",    "SQLITE_NOLFS",    "SQLITE_AUTH",     "SQLITE_FORMAT",
    "SQLITE_RANGE",
};
} // namespace

CppSQLite3Exception::CppSQLite3Exception(int code, const char* detail) : m_code(code)
{
    // A null detail becomes empty text: code 5 without one gives "SQLITE_BUSY[5]: ".
    m_message = std::string(ErrorCodeAsString(code)) + "[" + std::to_string(code) + "]: " + (detail ? detail : "");
    m_wideMessage = Platform::Utf8ToWide(m_message);
}

CppSQLite3Exception::~CppSQLite3Exception() = default;

const char* CppSQLite3Exception::ErrorCodeAsString(int code)
{
    if (code >= 0 && code <= 25)
        return kNames[code];
    switch (code) {
    case 100: return "SQLITE_ROW";
    case 101: return "SQLITE_DONE";
    case CPPSQLITE_ERROR: return "CPPSQLITE_ERROR";
    default: return "UNKNOWN_ERROR";
    }
}
