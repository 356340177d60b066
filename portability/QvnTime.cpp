/*
 * Converts between calendar fields, seconds since 1970 and the date library's own values. Fields
 * pass through FromFields, which adds the time of day as a span built by HourMinuteSecond and
 * Seconds; both it and the constructor from seconds refuse results off the calendar. Library
 * values and the results of arithmetic are taken unchecked, so a time can also be infinite or
 * not-a-date-time. The readers of fields, text and counts therefore sort out these special values
 * before they touch the date.
 */
#include "portability/QvnTime.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/conversion.hpp>

#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <limits>

namespace QVN {

namespace bpt = boost::posix_time;
namespace bg = boost::gregorian;

namespace {

const bpt::ptime kEpoch(bg::date(1970, 1, 1));
// 1400-01-01 00:00:00 and 9999-12-31 23:59:59 as seconds since 1970: the
// calendar's range.
constexpr std::int64_t kFirstSecond = -17987443200LL;
constexpr std::int64_t kLastSecond = 253402300799LL;

// A span longer than the whole calendar is infinite: it moves no date to
// another date, and its microsecond count could overflow.
bpt::time_duration Seconds(std::int64_t seconds)
{
    // 271389743999 seconds, about 2.7e17 microseconds, which still fits a 64-bit count.
    constexpr std::int64_t kLongest = kLastSecond - kFirstSecond;
    if (seconds > kLongest)
        return bpt::time_duration(bpt::pos_infin);
    if (seconds < -kLongest)
        return bpt::time_duration(bpt::neg_infin);
    return bpt::seconds(seconds);
}

// One negative part makes the whole span negative, whatever the signs of the others: (-1, 30, 0)
// is -(3600 + 1800) = -5400 seconds, not -1800. The parts are widened to 64 bits first, so neither
// the absolute value of the lowest int nor the products overflow.
bpt::time_duration HourMinuteSecond(int hours, int minutes, int seconds)
{
    if (hours < 0 || minutes < 0 || seconds < 0) {
        const std::int64_t total = std::llabs(static_cast<long long>(hours)) * 3600 +
                                   std::llabs(static_cast<long long>(minutes)) * 60 +
                                   std::llabs(static_cast<long long>(seconds));
        return Seconds(-total);
    }
    return Seconds(static_cast<std::int64_t>(hours) * 3600 + static_cast<std::int64_t>(minutes) * 60 + seconds);
}

bpt::ptime FromFields(int year, int month, int day, int hour, int minute, int second)
{
    // These tests must precede the casts to unsigned short below, which would wrap a year of 67560
    // to 2024. Their order decides which exception a date with several bad fields raises.
    if (day < 1 || day > 31)
        throw bg::bad_day_of_month();
    if (month < 1 || month > 12)
        throw bg::bad_month();
    if (year < 1400 || year > 9999)
        throw bg::bad_year();
    // The date itself rejects a day beyond the end of its month.
    const bg::date date(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                        static_cast<unsigned short>(day));
    // A negative part moves back from midnight: 10 March with hour -1 and minute 30 becomes 22:30
    // on 9 March.
    const bpt::ptime time(date, HourMinuteSecond(hour, minute, second));
    // Hours far out of 0-23 can carry the value off the calendar.
    const std::int64_t sinceEpoch = (time - kEpoch).total_seconds();
    // For example, 9999-12-31 with hour 24 is one second past kLastSecond and is refused.
    if (sinceEpoch < kFirstSecond || sinceEpoch > kLastSecond)
        throw bg::bad_year();
    return time;
}

// std::tm counts years from 1900 and months from 0, so 124 and 0 mean January 2024. A leap second
// (tm_sec 60) is accepted and carries into the next minute, since FromFields adds the seconds as a
// span.
CQvnTime FromTm(const std::tm& tm)
{
    return CQvnTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

} // namespace

// ---- CQvnTimeDuration ----

CQvnTimeDuration::CQvnTimeDuration(int hours, int minutes, int seconds)
    : m_duration(HourMinuteSecond(hours, minutes, seconds))
{
}

CQvnTimeDuration::CQvnTimeDuration(std::int64_t seconds) : m_duration(Seconds(seconds)) {}

CQvnTimeDuration::CQvnTimeDuration(bpt::time_duration duration) : m_duration(duration) {}

// A span of 90000 seconds has 25 hours; one of -5400 seconds reads as -1 hour, -30 minutes and 0
// seconds.
int CQvnTimeDuration::GetHours() const { return static_cast<int>(m_duration.hours()); }
int CQvnTimeDuration::GetMinutes() const { return static_cast<int>(m_duration.minutes()); }
int CQvnTimeDuration::GetSeconds() const { return static_cast<int>(m_duration.seconds()); }
std::int64_t CQvnTimeDuration::GetTotalSeconds() const { return m_duration.total_seconds(); }

// ---- CQvnTime ----

CQvnTime::CQvnTime() : m_time(bpt::not_a_date_time) {}

CQvnTime::CQvnTime(int year, int month, int day, int hour, int minute, int second)
    : m_time(FromFields(year, month, day, hour, minute, second))
{
}

CQvnTime::CQvnTime(const _QvnTM& tm) : m_time(FromFields(tm.year, tm.month, tm.day, tm.hour, tm.minute, tm.second)) {}

CQvnTime::CQvnTime(std::int64_t seconds)
{
    // Beyond the calendar there is no date (and the microsecond count would overflow).
    if (seconds < kFirstSecond || seconds > kLastSecond)
        throw bg::bad_year();
    // The accepted range is narrower than the longest finite span, so Seconds does not return an
    // infinity here.
    m_time = kEpoch + Seconds(seconds);
}

// No range check: the special values and the results of operator+ and operator- come in this way.
CQvnTime::CQvnTime(bpt::ptime time) : m_time(time) {}

CQvnTime CQvnTime::GetLocalTime()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // The _r form fills the caller's own structure, so threads do not share a static buffer.
    localtime_r(&now, &tm);
    return FromTm(tm);
}

CQvnTime CQvnTime::GetUTCTime()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    return FromTm(tm);
}

// Weekday 0 also means Sunday, so a special value is to be recognised by its day, month or year of
// 0.
_QvnTM CQvnTime::GetTM() const
{
    _QvnTM out{};
    if (m_time.is_special())
        return out;
    const bg::date date = m_time.date();
    const bpt::time_duration tod = m_time.time_of_day();
    out.second = static_cast<int>(tod.seconds());
    out.minute = static_cast<int>(tod.minutes());
    out.hour = static_cast<int>(tod.hours());
    out.day = date.day();
    out.month = date.month();
    out.year = date.year();
    out.weekday = date.day_of_week();
    return out;
}

// The results for special values are not unique: 0 is also 1970-01-01 00:00:00 and -1 the second
// before it. Callers that must tell them apart can ask Get().is_special().
std::int64_t CQvnTime::GetTime_t() const
{
    if (m_time.is_neg_infinity())
        return 0;
    if (m_time.is_pos_infinity())
        return std::numeric_limits<std::int64_t>::max();
    if (m_time.is_not_a_date_time())
        return -1;
    return (m_time - kEpoch).total_seconds();
}

std::wstring CQvnTime::Format(const wchar_t* format) const
{
    if (!format || m_time.is_special())
        return std::wstring();
    std::tm tm = bpt::to_tm(m_time);
    // The value carries no time zone, so whether daylight saving applies is marked as unknown.
    tm.tm_isdst = -1;
    wchar_t buffer[100] = {};
    // On a result of 0 the buffer's content is unspecified, so it is not used. A format that
    // yields no text also gives 0 and the same empty string.
    if (std::wcsftime(buffer, sizeof buffer / sizeof buffer[0], format, &tm) == 0)
        return std::wstring();
    return std::wstring(buffer);
}

CQvnTime CQvnTime::operator+(const CQvnTimeDuration& d) const { return CQvnTime(m_time + d.Get()); }
CQvnTime CQvnTime::operator-(const CQvnTimeDuration& d) const { return CQvnTime(m_time - d.Get()); }
CQvnTimeDuration CQvnTime::operator-(const CQvnTime& other) const { return CQvnTimeDuration(m_time - other.m_time); }

int CQvnTime::GetYear() const { return m_time.is_special() ? 0 : static_cast<int>(m_time.date().year()); }
int CQvnTime::GetMonth() const { return m_time.is_special() ? 0 : static_cast<int>(m_time.date().month()); }
int CQvnTime::GetDay() const { return m_time.is_special() ? 0 : static_cast<int>(m_time.date().day()); }
int CQvnTime::GetHour() const { return m_time.is_special() ? 0 : static_cast<int>(m_time.time_of_day().hours()); }
int CQvnTime::GetMinute() const { return m_time.is_special() ? 0 : static_cast<int>(m_time.time_of_day().minutes()); }
int CQvnTime::GetSecond() const { return m_time.is_special() ? 0 : static_cast<int>(m_time.time_of_day().seconds()); }

std::int64_t CQvnTime::Count() const
{
    // The date library's own count: -infinity lowest, then the dates,
    // then not-a-date-time, then +infinity.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (m_time.is_neg_infinity())
        return std::numeric_limits<std::int64_t>::min();
    if (m_time.is_pos_infinity())
        return kMax;
    // Above every calendar date, as the year 9999 ends near 2.5e17 microseconds, and just below
    // +infinity.
    if (m_time.is_not_a_date_time())
        return kMax - 1;
    // From the count itself, not the calendar: arithmetic may have carried
    // the value past the calendar's ends, and comparing must not throw.
    return (m_time - kEpoch).total_microseconds();
}

} // namespace QVN
