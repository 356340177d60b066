/*
 * Converts between date parts and the text of the date columns, and gives the data access classes
 * small tools for reading columns, cutting result texts and resetting statements. Formatting takes
 * any integers, while parsing takes only the 19-character form with parts in range. A date in the
 * years 1000 to 9999 therefore passes both ways, but year 987 gives 18 characters, which
 * ParseTimeText refuses.
 */
#include "dataaccess/dao/DAOHelpers.h"

#include "dataaccess/db/CppSQLite3Exception.h"
#include "dataaccess/db/CppSQLite3Query.h"
#include "dataaccess/db/CppSQLite3Statement.h"
#include "platform/text/Utf.h"

#include <cstdio>
#include <cwchar>

namespace Vaultrow {

namespace {

// "%02d" of 0..99 and of a year 0..9999, without the printf machinery: every
// saved row binds its date texts this way.
char* TwoDigits(char* out, int v)
{
    // Right for 0 to 99 only; 100 would make the first character a colon, hence the check in
    // FitsFastText.
    out[0] = static_cast<char>('0' + v / 10);
    out[1] = static_cast<char>('0' + v % 10);
    return out + 2;
}

// Tests the width of the parts, not the calendar: month 0 or second 99 still takes the fast path.
bool FitsFastText(const QVN::_QvnTM& tm)
{
    const auto part = [](int v) { return v >= 0 && v <= 99; };
    return tm.year >= 0 && tm.year <= 9999 && part(tm.month) && part(tm.day) && part(tm.hour) && part(tm.minute) &&
           part(tm.second);
}

} // namespace

std::string FormatTimeTextUtf8(const QVN::_QvnTM& tm)
{
    if (FitsFastText(tm)) {
        char text[19];
        char* p = text;
        const int y = tm.year;
        // The year is padded to two digits, not four, as "%02d" does: 7 gives "07", 987 gives
        // "987", and 2024 is put together from '2', '0' and "24".
        if (y >= 1000)
            *p++ = static_cast<char>('0' + y / 1000);
        if (y >= 100)
            *p++ = static_cast<char>('0' + y / 100 % 10);
        p = TwoDigits(p, y % 100);
        const int rest[] = {tm.month, tm.day, tm.hour, tm.minute, tm.second};
        const char seps[] = {'-', '-', 'T', ':', ':'};
        for (int i = 0; i < 5; ++i) {
            *p++ = seps[i];
            p = TwoDigits(p, rest[i]);
        }
        return std::string(text, static_cast<std::size_t>(p - text));
    }
    // Six ints of at most 11 characters each, five separators and the NUL.
    char text[6 * 11 + 5 + 1 + 8];
    std::snprintf(text, sizeof text, "%02d-%02d-%02dT%02d:%02d:%02d", tm.year, tm.month, tm.day, tm.hour, tm.minute,
                  tm.second);
    return text;
}

std::wstring FormatTimeText(const QVN::_QvnTM& tm)
{
    return Platform::Utf8ToWide(FormatTimeTextUtf8(tm));
}

std::wstring LocalTimeText()
{
    return FormatTimeText(QVN::CQvnTime::GetLocalTime().GetTM());
}

std::string LocalTimeTextUtf8()
{
    return FormatTimeTextUtf8(QVN::CQvnTime::GetLocalTime().GetTM());
}

QVN::_QvnTM ParseTimeText(const std::wstring& text)
{
    QVN::_QvnTM tm{};
    int y, mo, d, h, mi, s, used = 0;
    // %n is not counted among the six results and is stored only if the scan gets that far, so a
    // used of 19 shows that the whole text matched.
    if (text.size() != 19 ||
        std::swscanf(text.c_str(), L"%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6 ||
        used != 19)
        return tm;
    // A sign counts towards the field width, so "-123" can be read as a year and is refused here.
    // Month 0 is refused too, which lets a caller tell the all-zero failure from a date.
    if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59)
        return tm;
    tm.year = y;
    tm.month = mo;
    tm.day = d;
    tm.hour = h;
    tm.minute = mi;
    tm.second = s;
    return tm;
}

QVN::basic_stringex<wchar_t> TextField(const CppSQLite3Query& q, int column)
{
    QVN::basic_stringex<wchar_t> text;
    q.GetStringField(column, text);
    return text;
}

CTimeColumns CTimeColumns::Find(const CppSQLite3Query& q, const wchar_t* prefix)
{
    // A std::wstring cannot be built from a null pointer, so null counts as no prefix.
    const std::wstring p = prefix ? prefix : L"";
    CTimeColumns c;
    c.year = q.FieldIndex((p + L"year").c_str());
    c.month = q.FieldIndex((p + L"month").c_str());
    c.day = q.FieldIndex((p + L"day").c_str());
    c.hour = q.FieldIndex((p + L"hour").c_str());
    c.minute = q.FieldIndex((p + L"min").c_str());
    c.second = q.FieldIndex((p + L"sec").c_str());
    return c;
}

QVN::_QvnTM CTimeColumns::Read(const CppSQLite3Query& q, int nullValue) const
{
    QVN::_QvnTM tm{};
    tm.year = q.GetIntField(year, nullValue);
    tm.month = q.GetIntField(month, nullValue);
    tm.day = q.GetIntField(day, nullValue);
    tm.hour = q.GetIntField(hour, nullValue);
    tm.minute = q.GetIntField(minute, nullValue);
    tm.second = q.GetIntField(second, nullValue);
    tm.weekday = 0;
    return tm;
}

std::string ResultText(std::string utf8)
{
    const std::size_t nul = utf8.find('\0');
    if (nul != std::string::npos)
        utf8.resize(nul);
    return utf8;
}

std::string ResultText(const QVN::basic_stringex<wchar_t>& wide)
{
    // c_str() ends the view at the first wide NUL, the same cut that the other overload makes in
    // UTF-8.
    return ResultText(Platform::WideToUtf8(std::wstring_view(wide.c_str())));
}

void ResetQuietly(CppSQLite3Statement& stmt)
{
    // sqlite3_reset returns the error of the failed step once more; that failure is already known,
    // so its echo is dropped.
    try {
        stmt.Reset();
    } catch (const CppSQLite3Exception&) {
    }
}

} // namespace Vaultrow
