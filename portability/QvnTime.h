#pragma once
// Points in time and spans of time over the date-time library (microsecond
// resolution, Gregorian calendar). Local time and UTC are not told apart:
// a value holds whatever clock reading it was built from. Seconds since
// 1970 are 64-bit throughout, so dates past 2038 work.
#include "portability/BedrockApi.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <string>

namespace QVN {

// The broken-down form in which times cross library boundaries.
struct _QvnTM {
    int second;  // 0-59
    int minute;  // 0-59
    int hour;    // 0-23
    int day;     // 1-31
    int month;   // 1-12
    int year;    // full year
    int weekday; // 0-6, Sunday = 0
};

class BEDROCK_API CQvnTimeDuration {
public:
    // Negative as a whole when any part is negative: -(|h|*3600 + |m|*60 + |s|).
    CQvnTimeDuration(int hours, int minutes, int seconds);
    // A span longer than the whole calendar (1400-9999) is +/-infinity.
    explicit CQvnTimeDuration(std::int64_t seconds);
    CQvnTimeDuration(boost::posix_time::time_duration duration);

    // Whole hours of the whole span, truncated toward zero (not modulo 24).
    int GetHours() const;
    // Whole minutes / seconds modulo 60, with the sign of the span.
    int GetMinutes() const;
    int GetSeconds() const;
    // Whole seconds, truncated toward zero.
    std::int64_t GetTotalSeconds() const;

    const boost::posix_time::time_duration& Get() const { return m_duration; }

private:
    boost::posix_time::time_duration m_duration;
};

class BEDROCK_API CQvnTime {
public:
    // Not-a-date-time.
    CQvnTime();
    // Checks the day (1-31), the month (1-12), the year (1400-9999) and the
    // day within its month, in that order, throwing the date library's
    // bad_day_of_month, bad_month or bad_year (all std::out_of_range).
    // Hour, minute and second are added as CQvnTimeDuration(h, m, s) does:
    // hour 25 is 01:00 of the next day.
    CQvnTime(int year, int month, int day, int hour, int minute, int second);
    // The same from the structure; its weekday is ignored.
    explicit CQvnTime(const _QvnTM& tm);
    // 1970-01-01 00:00:00 plus the seconds, all 64 bits of them. Throws
    // boost::gregorian::bad_year when the result falls outside 1400-9999.
    explicit CQvnTime(std::int64_t seconds);
    CQvnTime(boost::posix_time::ptime time);

    // Now, in whole seconds.
    static CQvnTime GetLocalTime();
    static CQvnTime GetUTCTime();

    // All fields are 0 for the special values.
    _QvnTM GetTM() const;
    // Seconds since 1970-01-01 00:00:00, truncated toward zero; 0 for
    // -infinity, INT64_MAX for +infinity, -1 for not-a-date-time.
    std::int64_t GetTime_t() const;
    // The value through wcsftime with `format`, at most 99 characters.
    // Empty for the special values, a null format, or text that does not fit.
    std::wstring Format(const wchar_t* format) const;

    CQvnTime operator+(const CQvnTimeDuration& d) const;
    CQvnTime operator-(const CQvnTimeDuration& d) const;
    CQvnTimeDuration operator-(const CQvnTime& other) const;

    // Ordered by the underlying count: -infinity first, then every date,
    // then not-a-date-time, then +infinity. Two not-a-date-times are equal.
    bool operator==(const CQvnTime& other) const { return Count() == other.Count(); }
    bool operator!=(const CQvnTime& other) const { return Count() != other.Count(); }
    bool operator<(const CQvnTime& other) const { return Count() < other.Count(); }
    bool operator>(const CQvnTime& other) const { return Count() > other.Count(); }
    bool operator<=(const CQvnTime& other) const { return Count() <= other.Count(); }
    bool operator>=(const CQvnTime& other) const { return Count() >= other.Count(); }

    // Calendar fields; 0 for the special values.
    int GetYear() const;
    int GetMonth() const;
    int GetDay() const;
    int GetHour() const;
    int GetMinute() const;
    int GetSecond() const;

    const boost::posix_time::ptime& Get() const { return m_time; }

private:
    std::int64_t Count() const;
    boost::posix_time::ptime m_time;
};

} // namespace QVN
