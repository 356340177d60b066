/*
 * Pins down a calendar time and its matching span type against fixed expected values. Times are
 * built from fields, from seconds since 1970 or from Boost's special values, then compared,
 * converted back and formatted. Constructing a time outside the years 1400 to 9999 throws, while
 * arithmetic may carry a value past either end, and spans too long to matter turn infinite. Tables
 * of cases run under SCOPED_TRACE, so a failure names its case.
 */
#include "portability/QvnTime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>

using QVN::_QvnTM;
using QVN::CQvnTime;
using QVN::CQvnTimeDuration;

namespace {

TEST(QvnTime, FieldRangeErrors)
{
    struct Case { int year, month, day; const char* message; };
    const Case cases[] = {
        {2009, 2, 29, "Day of month is not valid for year"},
        {2009, 4, 31, "Day of month is not valid for year"},
        {1399, 1, 1, "Year is out of valid range: 1400..9999"},
        {10000, 1, 1, "Year is out of valid range: 1400..9999"},
        {2009, 0, 32, "Day of month value is out of range 1..31"}, // the day is checked first
        {2009, 13, 0, "Day of month value is out of range 1..31"},
        {2009, 13, 1, "Month number is out of range 1..12"},
        {2009, 0, 1, "Month number is out of range 1..12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month) + "-" + std::to_string(c.day));
        // Caught by hand because the message matters as well as the type. An exception of another
        // type escapes and fails the test.
        try {
            CQvnTime(c.year, c.month, c.day, 0, 0, 0);
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_NO_THROW(CQvnTime(2008, 2, 29, 0, 0, 0));
    // The fields run from second up to year, then the weekday: this is 9999-12-31 23:59:59, the
    // last second accepted.
    EXPECT_NO_THROW(CQvnTime(_QvnTM{59, 59, 23, 31, 12, 9999, 0}));
    // Hours that carry the value off the calendar.
    EXPECT_THROW(CQvnTime(9999, 12, 31, 24, 0, 0), std::out_of_range);
}

TEST(QvnTime, SecondsSince1970KeepAll64Bits)
{
    EXPECT_EQ(CQvnTime(0), CQvnTime(1970, 1, 1, 0, 0, 0));
    EXPECT_EQ(CQvnTime(0).GetTime_t(), 0);
    EXPECT_EQ(CQvnTime(-1), CQvnTime(1969, 12, 31, 23, 59, 59));

    // 86400 seconds are one day, hence 2 January. Weekdays count from Sunday as 0.
    const _QvnTM tm = CQvnTime(86400).GetTM();
    EXPECT_EQ(tm.day, 2);
    EXPECT_EQ(tm.month, 1);
    EXPECT_EQ(tm.year, 1970);
    EXPECT_EQ(tm.weekday, 5); // a Friday

    // Past 2038: nothing wraps.
    EXPECT_EQ(CQvnTime(0x100000000LL), CQvnTime(2106, 2, 7, 6, 28, 16));
    // One more than a signed 32-bit count can hold; wrapped, it would land in 1901.
    EXPECT_EQ(CQvnTime(2147483648LL), CQvnTime(2038, 1, 19, 3, 14, 8));
    const CQvnTime late(2100, 6, 15, 12, 0, 0);
    // From 1970 to 2100 there are 130 * 365 + 32 leap days = 47482 days, and 165 more to 15 June.
    // So 47647 * 86400 + 43200 for noon gives 4116744000.
    EXPECT_EQ(late.GetTime_t(), 4116744000LL);
    EXPECT_EQ(CQvnTime(late.GetTime_t()), late);
    EXPECT_GT(late, CQvnTime(2147483647LL));
    EXPECT_EQ((late - CQvnTime(0)).GetTotalSeconds(), 4116744000LL);

    EXPECT_EQ(CQvnTime(253402300799LL), CQvnTime(9999, 12, 31, 23, 59, 59));
    // One second past the last valid one. The two extremes below must be refused too, without
    // overflowing on the way.
    EXPECT_THROW(CQvnTime(253402300800LL), std::out_of_range);
    EXPECT_THROW(CQvnTime(std::numeric_limits<std::int64_t>::max()), std::out_of_range);
    EXPECT_THROW(CQvnTime(std::numeric_limits<std::int64_t>::min()), std::out_of_range);
}

TEST(QvnTime, FieldsAndFormat)
{
    // The weekday 6 given here is ignored: the date is a Thursday, and GetTM below returns 4.
    const CQvnTime t(_QvnTM{30, 15, 10, 5, 3, 2009, 6});
    EXPECT_EQ(t.Format(L"%Y-%m-%dT%H:%M:%S"), L"2009-03-05T10:15:30");
    // The day of the year is 31 + 28 + 5 = 64, padded to three digits.
    EXPECT_EQ(t.Format(L"%a %j"), L"Thu 064");
    EXPECT_EQ(CQvnTime(2040, 2, 29, 23, 59, 59).Format(L"%Y-%m-%d %H:%M:%S"), L"2040-02-29 23:59:59");
    // 99 characters are the longest result. One more gives an empty string, not a truncated one.
    EXPECT_EQ(t.Format(std::wstring(99, L'x').c_str()), std::wstring(99, L'x'));
    EXPECT_EQ(t.Format(std::wstring(100, L'x').c_str()), L""); // does not fit
    EXPECT_EQ(t.Format(nullptr), L"");

    const _QvnTM tm = t.GetTM();
    EXPECT_EQ(tm.second, 30);
    EXPECT_EQ(tm.minute, 15);
    EXPECT_EQ(tm.hour, 10);
    EXPECT_EQ(tm.day, 5);
    EXPECT_EQ(tm.month, 3);
    EXPECT_EQ(tm.year, 2009);
    EXPECT_EQ(tm.weekday, 4);
    // Packs three getters into one number: 2009 * 10000 + 3 * 100 + 5.
    EXPECT_EQ(t.GetYear() * 10000 + t.GetMonth() * 100 + t.GetDay(), 20090305);
    EXPECT_EQ(t.GetHour() * 10000 + t.GetMinute() * 100 + t.GetSecond(), 101530);

    // Hour, minute and second are a span added to midnight.
    EXPECT_EQ(CQvnTime(2009, 12, 31, 25, 0, 0), CQvnTime(2010, 1, 1, 1, 0, 0));
    EXPECT_EQ(CQvnTime(2009, 3, 5, 0, 90, 0), CQvnTime(2009, 3, 5, 1, 30, 0));
    // A negative hour makes the whole span negative: -1 and 30 mean minus 90 minutes, so midnight
    // goes back to 22:30, not 23:30.
    EXPECT_EQ(CQvnTime(2009, 3, 5, -1, 30, 0), CQvnTime(2009, 3, 4, 22, 30, 0));
}

TEST(QvnTime, SpecialValuesOrderAndConvert)
{
    const CQvnTime negInf(boost::posix_time::ptime(boost::posix_time::neg_infin));
    const CQvnTime posInf(boost::posix_time::ptime(boost::posix_time::pos_infin));
    // Default construction gives "not a date", which has a fixed place in the order: after the
    // last date, before positive infinity, and equal to itself.
    const CQvnTime nadt;
    const CQvnTime early(1400, 1, 1, 0, 0, 0);
    const CQvnTime late(9999, 12, 31, 23, 59, 59);

    EXPECT_LT(negInf, early);
    EXPECT_LT(late, nadt);
    EXPECT_LT(nadt, posInf);
    EXPECT_GT(posInf, late);
    EXPECT_LE(nadt, CQvnTime());
    EXPECT_EQ(nadt, CQvnTime());
    EXPECT_NE(nadt, posInf);
    EXPECT_FALSE(nadt < CQvnTime());

    // These conversions cannot be reversed: negative infinity gives the same 0 as the start of
    // 1970, and "not a date" the same -1 as the second before it.
    EXPECT_EQ(negInf.GetTime_t(), 0);
    EXPECT_EQ(posInf.GetTime_t(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(nadt.GetTime_t(), -1);
    EXPECT_EQ(nadt.Format(L"%Y"), L"");
    EXPECT_EQ(posInf.GetTM().year, 0);
    EXPECT_EQ(nadt.GetYear(), 0);
}

TEST(QvnTime, Arithmetic)
{
    const CQvnTime t(2009, 3, 5, 10, 15, 30);
    EXPECT_EQ(t + CQvnTimeDuration(1, 0, 0), CQvnTime(2009, 3, 5, 11, 15, 30));
    EXPECT_EQ(t - CQvnTimeDuration(24, 0, 0), CQvnTime(2009, 3, 4, 10, 15, 30));
    EXPECT_EQ((CQvnTime(2009, 3, 4, 10, 15, 30) - t).GetTotalSeconds(), -86400);

    // Arithmetic may carry a value off the calendar; comparing it still works.
    const CQvnTime last(9999, 12, 31, 23, 59, 59);
    const CQvnTime first(1400, 1, 1, 0, 0, 0);
    const CQvnTime after = last + CQvnTimeDuration(48, 0, 0);
    const CQvnTime before = first - CQvnTimeDuration(48, 0, 0);
    // Values off the calendar must be compared without being turned into dates, which would throw.
    // They also stay distinct: 48 and 47 hours past the end differ, and the 48 hours come back
    // exactly.
    EXPECT_NO_THROW({
        EXPECT_LT(last, after);
        EXPECT_LT(after, CQvnTime());
        EXPECT_GT(first, before);
        EXPECT_NE(after, last + CQvnTimeDuration(47, 0, 0));
        EXPECT_EQ((after - last).GetTotalSeconds(), 48 * 3600);
    });
}

TEST(QvnTimeDuration, Parts)
{
    struct Case { CQvnTimeDuration d; int hours, minutes, seconds; std::int64_t total; };
    // Each nonzero part carries the sign of the whole: -3725 is -(3600 + 2 * 60 + 5). Excess
    // minutes and seconds carry over, so 61 and 61 make 3721 seconds, or 1:02:01.
    const Case cases[] = {
        {CQvnTimeDuration(3725), 1, 2, 5, 3725},
        {CQvnTimeDuration(-3725), -1, -2, -5, -3725},
        {CQvnTimeDuration(-1, 30, 0), -1, -30, 0, -5400}, // negative as a whole
        {CQvnTimeDuration(0, 0, -5), 0, 0, -5, -5},
        {CQvnTimeDuration(100, 0, 0), 100, 0, 0, 360000}, // hours not modulo 24
        {CQvnTimeDuration(0, 61, 61), 1, 2, 1, 3721},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        EXPECT_EQ(c.d.GetHours(), c.hours);
        EXPECT_EQ(c.d.GetMinutes(), c.minutes);
        EXPECT_EQ(c.d.GetSeconds(), c.seconds);
        EXPECT_EQ(c.d.GetTotalSeconds(), c.total);
    }
}

TEST(QvnTimeDuration, SpansBeyondTheCalendarAreInfinite)
{
    // A span longer than the whole calendar moves no date to another date:
    // it saturates instead of overflowing the microsecond count.
    const CQvnTime t(2020, 1, 1, 0, 0, 0);
    const CQvnTime posInf(boost::posix_time::ptime(boost::posix_time::pos_infin));
    const CQvnTime negInf(boost::posix_time::ptime(boost::posix_time::neg_infin));
    // 1 << 50 seconds is about 1.1e21 microseconds, far beyond the 9.2e18 that a signed 64-bit
    // count can hold.
    for (std::int64_t huge : {std::numeric_limits<std::int64_t>::max(), std::int64_t(1) << 50}) {
        SCOPED_TRACE(huge);
        EXPECT_EQ(t + CQvnTimeDuration(huge), posInf);
        EXPECT_EQ(t - CQvnTimeDuration(huge), negInf);
        EXPECT_EQ(t + CQvnTimeDuration(-huge), negInf);
    }
    // Tested apart from the loop, which negates its values: the smallest 64-bit number has no
    // positive counterpart.
    EXPECT_EQ(t + CQvnTimeDuration(std::numeric_limits<std::int64_t>::min()), negInf);
    // The longest real span still counts.
    EXPECT_EQ(CQvnTime(1400, 1, 1, 0, 0, 0) + CQvnTimeDuration(253402300799LL + 17987443200LL),
              CQvnTime(9999, 12, 31, 23, 59, 59));
}

TEST(QvnTime, ClocksGiveWholeSeconds)
{
    // Two readings of the system clock bracket the call, so the result is checked without knowing
    // the current time.
    const std::int64_t before = std::time(nullptr);
    const CQvnTime utc = CQvnTime::GetUTCTime();
    const std::int64_t after = std::time(nullptr);
    EXPECT_GE(utc.GetTime_t(), before);
    EXPECT_LE(utc.GetTime_t(), after);
    EXPECT_EQ(utc.Get().time_of_day().fractional_seconds(), 0);
    // Only the fraction is checked, since the local time's offset from UTC depends on the
    // machine's time zone.
    EXPECT_EQ(CQvnTime::GetLocalTime().Get().time_of_day().fractional_seconds(), 0);
}

} // namespace
