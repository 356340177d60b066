#pragma once
// Helpers of the data access objects: the time texts of the date columns
// and the quiet reset of a statement. Internal to the library.
#include "logging/StringEx.h"
#include "portability/QvnTime.h"

#include <string>

class CppSQLite3Query;
class CppSQLite3Statement;

namespace Vaultrow {

// "%02d-%02d-%02dT%02d:%02d:%02d" of year, month, day, hour, minute and
// second. The buffer holds six integers of any size, so odd values (a
// negative or ten-digit year) give longer text, never a cut or overflow.
std::wstring FormatTimeText(const QVN::_QvnTM& tm);

// The same text in UTF-8, as it is bound.
std::string FormatTimeTextUtf8(const QVN::_QvnTM& tm);

// The text of the current local time, whole seconds.
std::wstring LocalTimeText();
std::string LocalTimeTextUtf8();

// A stored date column read as text ("YYYY-MM-DDTHH:MM:SS", the form that
// strftime stores): the parts, weekday 0; all parts 0 when the text has
// another form or a part is out of range.
QVN::_QvnTM ParseTimeText(const std::wstring& text);

// Column indexes of the six parts that the SELECT lists make of one date
// column with strftime, found once per query.
struct CTimeColumns {
    int year = -1, month = -1, day = -1, hour = -1, minute = -1, second = -1;

    // Names are year/month/day/hour/min/sec with an optional prefix ("n_").
    static CTimeColumns Find(const CppSQLite3Query& q, const wchar_t* prefix = L"");
    // The parts of the current row, NULL giving nullValue; weekday 0.
    QVN::_QvnTM Read(const CppSQLite3Query& q, int nullValue) const;
};

// A text column of the current row with one allocation: widened straight
// into the record's string (the pointer form widens into the query's
// buffer, then the record copies it again).
QVN::basic_stringex<wchar_t> TextField(const CppSQLite3Query& q, int column);

// A result text as the result columns keep it: UTF-8 up to its first NUL
// byte (bound as a C string, the column has never held one).
std::string ResultText(std::string utf8);
std::string ResultText(const QVN::basic_stringex<wchar_t>& wide);

// Resets after a failure: a statement left stepping would keep its read
// lock on the database.
void ResetQuietly(CppSQLite3Statement& stmt);

} // namespace Vaultrow
