/*
 * Tests processCrontabEntryAt, which takes a crontab line and a moment and gives the next time to
 * run. CronTest fixes the time zone, turns wall times into epoch seconds with At and prints
 * results with Text, so expectations are plain date strings. Tables cover the parser's rules, the
 * keywords, summer time and overlong input. The last part generates random entries together with
 * the values they should allow, and compares the result with Oracle, a slow search that shares no
 * code with the tested function. That comparison relies on the UTC zone set by SetUp.
 */
#include "utilities/Cron.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <set>
#include <string>

namespace {

// Runs each test in a known time zone and puts the old one back afterwards.
class CronTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The value is copied, because the setenv in UseZone may invalidate the pointer getenv
        // returned. m_hadTz keeps an unset variable apart from one set to nothing.
        const char* tz = std::getenv("TZ");
        m_hadTz = tz != nullptr;
        if (tz)
            m_oldTz = tz;
        UseZone("UTC0");
    }
    void TearDown() override
    {
        if (m_hadTz)
            setenv("TZ", m_oldTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void UseZone(const char* tz)
    {
        // Changing the variable is not enough by itself; tzset makes the C library read it again.
        setenv("TZ", tz, 1);
        tzset();
    }
    // Local wall time "YYYY-MM-DD HH:MM:SS" to seconds since the epoch.
    static std::int64_t At(const std::string& wall, int isDst = -1)
    {
        std::tm tm{};
        EXPECT_NE(strptime(wall.c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr) << wall;
        // With -1 mktime finds out itself whether summer time applies. In the autumn hour that
        // comes twice, 1 selects the first, summer pass.
        tm.tm_isdst = isDst;
        return static_cast<std::int64_t>(mktime(&tm));
    }
    static std::string Text(const unsigned* n)
    {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", n[CRON_YEAR], n[CRON_MONTH],
                      n[CRON_DAY], n[CRON_HOUR], n[CRON_MINUTE], n[CRON_SECOND]);
        return buf;
    }
    // Runs one entry and returns the result as text; plus and out hand over the flag and the raw
    // fields when a test wants them.
    static std::string Next(const std::wstring& entry, std::int64_t now, bool immediate = false,
                            unsigned* plus = nullptr, unsigned* out = nullptr)
    {
        unsigned next[CRON_FIELD_COUNT];
        // 77 is neither 0 nor 1, so a path that forgets to set the flag is caught by the tests
        // that read it.
        unsigned flag = 77;
        processCrontabEntryAt(entry, immediate, flag, next, now);
        if (plus)
            *plus = flag;
        if (out)
            std::copy(next, next + CRON_FIELD_COUNT, out);
        return Text(next);
    }

private:
    std::string m_oldTz;
    bool m_hadTz = false;
};

// Both times are wall times in the zone of the running test.
struct Case {
    const wchar_t* entry;
    const char* now;
    const char* expected;
};

TEST_F(CronTest, CronLinesFromATable)
{
    const Case cases[] = {
        // Next whole minute, year end.
        {L"* * * * *", "2024-03-15 10:15:42", "2024-03-15 10:16:00"},
        {L"* * * * *", "2023-12-31 23:59:10", "2024-01-01 00:00:00"},
        {L"", "2024-03-15 10:15:42", "2024-03-15 10:16:00"},
        // The current minute is never the result.
        {L"30 10 * * *", "2024-03-15 10:30:05", "2024-03-16 10:30:00"},
        {L"0 9,17 * * *", "2024-03-15 17:00:00", "2024-03-16 09:00:00"},
        {L"0 9,17 * * *", "2024-03-15 10:00:00", "2024-03-15 17:00:00"},
        // Leading zeros are decimal.
        {L"0 08 * * *", "2024-03-15 07:00:00", "2024-03-15 08:00:00"},
        {L"09 * * * *", "2024-03-15 07:00:00", "2024-03-15 07:09:00"},
        // Weekday lists, and day-of-month together with weekday.
        {L"0 9 * * 1-5", "2024-03-15 09:30:00", "2024-03-18 09:00:00"},
        {L"0 9 13 * 5", "2024-03-15 00:00:00", "2024-09-13 09:00:00"},
        // Week of month: Monday of week 2 (week 1 holds the 1st, weeks begin on Sunday).
        {L"0 9 * * 1:2", "2024-03-01 00:00:00", "2024-03-04 09:00:00"},
        {L"0 9 * * 6:1", "2024-03-03 00:00:00", "2024-04-06 09:00:00"},
        // Steps; the step number is read again as a list item.
        {L"*/15,40 * * * *", "2024-03-15 10:31:00", "2024-03-15 10:40:00"},
        {L"*/15,40 * * * *", "2024-03-15 10:41:00", "2024-03-15 10:45:00"},
        {L"0 0 */2 * *", "2024-03-03 12:00:00", "2024-03-05 00:00:00"},
        {L"0 0 */2 * *", "2024-03-01 12:00:00", "2024-03-02 00:00:00"},
        {L"0 0 1 */2 *", "2024-03-15 00:00:00", "2024-05-01 00:00:00"},
        {L"*/0 * * * *", "2024-03-15 10:15:00", "2024-03-15 11:00:00"},
        // Ranges and the parser's stopping rules.
        {L"5-3 * * * *", "2024-03-15 10:06:00", "2024-03-15 11:05:00"},
        {L"5- * * * *", "2024-03-15 10:58:00", "2024-03-15 10:59:00"},
        {L"5- * * * *", "2024-03-15 10:59:30", "2024-03-15 11:05:00"},
        {L"50-,10 * * * *", "2024-03-15 10:20:00", "2024-03-15 10:50:00"},
        {L"50-,10 * * * *", "2024-03-15 10:59:00", "2024-03-15 11:10:00"},
        {L"5--9 * * * *", "2024-03-15 10:09:00", "2024-03-15 11:05:00"},
        {L"5,20-x,30 * * * *", "2024-03-15 10:06:00", "2024-03-15 11:05:00"},
        {L"5,20-25-30 * * * *", "2024-03-15 10:26:00", "2024-03-15 11:05:00"},
        // Out-of-range values are never scheduled: the field allows everything.
        {L"70-80 * * * *", "2024-03-15 10:15:42", "2024-03-15 10:16:00"},
        {L"70 * * * *", "2024-03-15 10:15:42", "2024-03-15 10:16:00"},
        {L"0 30-40 * * *", "2024-03-15 10:15:42", "2024-03-15 11:00:00"},
        {L"0 0 * * 7", "2024-03-15 10:15:42", "2024-03-16 00:00:00"},
        {L"0 9 * * mon", "2024-03-15 10:15:42", "2024-03-16 09:00:00"},
        {L"immediate", "2024-03-15 10:15:42", "2024-03-15 10:16:00"},
        // Hour set with a later minute in the current hour.
        {L"*/20 10,12 * * *", "2024-03-15 10:25:00", "2024-03-15 10:40:00"},
        {L"*/20 10,12 * * *", "2024-03-15 10:45:00", "2024-03-15 12:00:00"},
        {L"* 10 * * *", "2024-03-15 10:58:00", "2024-03-15 10:59:00"},
        {L"* 10 * * *", "2024-03-15 10:59:00", "2024-03-16 10:00:00"},
        {L"7 * * * *", "2024-03-15 23:30:00", "2024-03-16 00:07:00"},
        // 29 February and day 31.
        {L"0 0 29 2 *", "2025-03-01 00:00:00", "2028-02-29 00:00:00"},
        {L"0 12 29 2 *", "2024-02-29 11:00:00", "2024-02-29 12:00:00"},
        {L"0 0 31 * *", "2024-04-01 00:00:00", "2024-05-31 00:00:00"},
        {L"0 0 1 3 *", "2100-02-28 00:00:00", "2100-03-01 00:00:00"},
        // No date can satisfy these: the documented far-future answer.
        {L"0 0 31 2 *", "2024-03-15 10:15:42", "9999-12-31 23:59:00"},
        {L"0 0 1 * *:3", "2024-03-15 10:15:42", "9999-12-31 23:59:00"},
        {L"0 0 30 2 1", "2024-03-15 10:15:42", "9999-12-31 23:59:00"},
    };
    // EXPECT_EQ lets the loop go on, and the message names the entry, so one run shows every
    // failing row.
    for (const Case& c : cases)
        EXPECT_EQ(Next(c.entry, At(c.now)), c.expected) << "entry \"" << std::string(c.entry, c.entry + wcslen(c.entry)) << "\" at " << c.now;
}

TEST_F(CronTest, WeekdayAndWeekOfMonthOfTheResult)
{
    unsigned n[CRON_FIELD_COUNT];
    // The result has to carry the weekday and week of its own date, here in the next year, and not
    // those of now.
    Next(L"* * * * *", At("2023-12-31 23:59:00"), false, nullptr, n);
    EXPECT_EQ(n[CRON_WEEKDAY], 1u); // 2024-01-01 is a Monday
    EXPECT_EQ(n[CRON_WEEK_OF_MONTH], 1u);
    Next(L"0 0 30 * *", At("2024-03-01 00:00:00"), false, nullptr, n);
    EXPECT_EQ(n[CRON_WEEKDAY], 6u); // 2024-03-30, Saturday of week 5
    EXPECT_EQ(n[CRON_WEEK_OF_MONTH], 5u);
    Next(L"0 0 31 * *", At("2024-03-01 00:00:00"), false, nullptr, n);
    EXPECT_EQ(n[CRON_WEEK_OF_MONTH], 6u); // Sunday the 31st starts week 6
    // The far-future answer gets a matching weekday and week as well.
    Next(L"0 0 31 2 *", At("2024-03-01 00:00:00"), false, nullptr, n);
    EXPECT_EQ(n[CRON_WEEKDAY], 5u); // 9999-12-31 is a Friday
    EXPECT_EQ(n[CRON_WEEK_OF_MONTH], 5u);
}

// A leading plus only sets the flag; minute 5 is still read after it. The flag must be written
// whichever way the time is found: by schedule, by immediate or by interval.
TEST_F(CronTest, PlusFlagIsSetOnEveryPath)
{
    const std::int64_t now = At("2024-03-15 10:15:42");
    unsigned plus = 0;
    EXPECT_EQ(Next(L"+5 * * * *", now, false, &plus), "2024-03-15 11:05:00");
    EXPECT_EQ(plus, 1u);
    EXPECT_EQ(Next(L"+5 * * * * immediate", now, true, &plus), "2024-03-15 10:15:42");
    EXPECT_EQ(plus, 1u);
    // An interval counts from now with its seconds, so 10:15:42 plus 60 is 10:16:42, whereas a
    // schedule result falls on a whole minute.
    EXPECT_EQ(Next(L"+5 * * * * interval=60", now, false, &plus), "2024-03-15 10:16:42");
    EXPECT_EQ(plus, 1u);
    EXPECT_EQ(Next(L"5 * * * * interval=60", now, false, &plus), "2024-03-15 10:16:42");
    EXPECT_EQ(plus, 0u);
    Next(L"5 * * * *", now, false, &plus);
    EXPECT_EQ(plus, 0u);
}

TEST_F(CronTest, ImmediateOnlyWhenAllowedAndEveryTime)
{
    const std::int64_t now = At("2024-03-15 10:15:42");
    unsigned n[CRON_FIELD_COUNT];
    EXPECT_EQ(Next(L"* * * * * immediate", now, true, nullptr, n), "2024-03-15 10:15:42");
    EXPECT_EQ(n[CRON_WEEKDAY], 5u);
    EXPECT_EQ(n[CRON_WEEK_OF_MONTH], 3u);
    // The same call again gives the same answer, so immediate is not used up by its first use.
    EXPECT_EQ(Next(L"* * * * * immediate", now, true), "2024-03-15 10:15:42");
    // The keyword is found after other words and in any case.
    EXPECT_EQ(Next(L"0 0 * * * run IMMEDIATE", now, true), "2024-03-15 10:15:42");
    // Without the caller's permission the keyword is ignored and the schedule decides.
    EXPECT_EQ(Next(L"* * * * * immediate", now, false), "2024-03-15 10:16:00");
}

TEST_F(CronTest, IntervalAndStartDateKeywords)
{
    const std::int64_t now = At("2024-03-15 10:15:42");
    // The now column is unused here, as the loop passes one fixed moment. A future start date
    // replaces now: the schedule looks for a minute after it, while an interval makes the start
    // itself the result. Start dates that are past, impossible or incomplete are ignored.
    // "2030/1/1-10" lacks its minutes, so the hour is dropped and the start is midnight. The huge
    // interval is capped at 4294967295 seconds, which added to now gives the date in 2160.
    // "interval = 60" with spaces is not recognised.
    const Case cases[] = {
        {L"* * * * * interval=3600", "", "2024-03-15 11:15:42"},
        {L"* * * * * interval=010", "", "2024-03-15 10:15:52"},
        {L"* * * * * interval = 60", "", "2024-03-15 10:16:00"},
        {L"* * * * * interval=0", "", "2024-03-15 10:16:00"},
        {L"* * * * * interval", "", "2024-03-15 10:16:00"},
        {L"* * * * * interval=99999999999999999999", "", "2160-04-21 16:43:57"},
        {L"0 0 * * * startdate=2030/1/1-10:00", "", "2030-01-02 00:00:00"},
        {L"0 0 * * * startdate=2030/1/1-10:00 interval=60", "", "2030-01-01 10:00:00"},
        {L"0 0 * * * interval=60 startdate=2030/1/1", "", "2030-01-01 00:00:00"},
        {L"30 * * * * startdate=2030/1/1-10", "", "2030-01-01 00:30:00"},
        {L"0 0 * * * startdate=2030/08/01", "", "2030-08-02 00:00:00"},
        {L"0 0 * * * startdate=2030/2/30", "", "2024-03-16 00:00:00"},
        {L"0 0 * * * startdate=2030/13/1", "", "2024-03-16 00:00:00"},
        {L"0 0 * * * startdate=2030/1", "", "2024-03-16 00:00:00"},
        {L"0 0 * * * startdate2030/1/1", "", "2024-03-16 00:00:00"},
        {L"0 0 * * * startdate=2020/1/1", "", "2024-03-16 00:00:00"},
        {L"0 0 * * * startdate=99999/1/1", "", "2024-03-16 00:00:00"},
        {L"0 0 * * * startdate=2030/1/1-24:00", "", "2024-03-16 00:00:00"},
        {L"* * * * * startdate=2024/3/15-10:15", "", "2024-03-15 10:16:00"},
        {L"* * * * * startdate=2024/3/15-10:16", "", "2024-03-15 10:17:00"},
        {L"* * * * * startdate=2024/3/15-10:15 interval=5", "", "2024-03-15 10:15:47"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Next(c.entry, now), c.expected) << std::string(c.entry, c.entry + wcslen(c.entry));
    unsigned n[CRON_FIELD_COUNT];
    Next(L"0 0 * * * startdate=2030/1/1-10:00 interval=60", now, false, nullptr, n);
    EXPECT_EQ(n[CRON_WEEKDAY], 2u); // 2030-01-01 is a Tuesday
}

TEST_F(CronTest, DaylightSavingChanges)
{
    // Central European rules: one hour ahead of UTC, two in summer, with changes on the last
    // Sundays of March and October.
    UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
    // Spring forward on 2024-03-31 at 02:00: an interval counts real seconds.
    EXPECT_EQ(Next(L"* * * * * interval=3600", At("2024-03-31 01:30:00")), "2024-03-31 03:30:00");
    // Local time jumps from 02:00 to 03:00, so this run is 30 real minutes away and must not be
    // missed or moved by an hour.
    EXPECT_EQ(Next(L"0 3 * * *", At("2024-03-31 01:30:00")), "2024-03-31 03:00:00");
    EXPECT_EQ(Next(L"* * * * *", At("2024-03-31 03:10:20")), "2024-03-31 03:11:00");
    // Fall back on 2024-10-27 at 03:00 summer time: 02:30 comes twice.
    const std::int64_t firstPass = At("2024-10-27 02:30:00", 1);
    // One real hour after the first 02:30 the clock shows 02:30 again, now in winter time, so the
    // text equals the starting time.
    EXPECT_EQ(Next(L"* * * * * interval=3600", firstPass), "2024-10-27 02:30:00");
    EXPECT_EQ(Next(L"0 4 * * *", firstPass), "2024-10-27 04:00:00");
    EXPECT_EQ(Next(L"* * * * *", firstPass), "2024-10-27 02:31:00");
}

TEST_F(CronTest, OverlongTextIsCut)
{
    // Ten past lies after minutes 5 and 7 and before 30, so the result tells whether the 30 at the
    // end was read.
    const std::int64_t now = At("2024-03-15 10:10:00");
    std::wstring minute = L"5";
    while (minute.size() < 200)
        minute += L",7";
    minute += L",30";
    // Had the last item survived, the answer would be 10:30. It is cut off, and the next allowed
    // minute is 5 of the following hour.
    EXPECT_EQ(Next(minute + L" * * * *", now), "2024-03-15 11:05:00");
    // A tail past its limit loses its keyword.
    EXPECT_EQ(Next(L"* * * * * " + std::wstring(600, L'x') + L" interval=60", now),
               "2024-03-15 10:11:00");
    // Whole entries far past the limit, non-ASCII and NUL inside.
    EXPECT_EQ(Next(std::wstring(5000, L'1'), now), "2024-03-15 10:11:00");
    // A minute field with no digits likewise allows every minute.
    EXPECT_EQ(Next(L"\u00e9\U0001F600 * * * *", now), "2024-03-15 10:11:00");
    // The length of 22 takes in the NUL and the text after it. The entry ends at the NUL, so the
    // interval is not seen; otherwise the result would be 10:11.
    EXPECT_EQ(Next(std::wstring(L"5 * * * *\0 interval=60", 22), now), "2024-03-15 11:05:00");
}

// ---- randomized comparison with a brute-force oracle ----

struct Field {
    std::string text;
    std::set<unsigned> values; // empty: every value
};

// Both ends are included.
unsigned Pick(std::mt19937& rng, unsigned lo, unsigned hi)
{
    return std::uniform_int_distribution<unsigned>(lo, hi)(rng);
}

// Makes a field in one of six forms, each as likely as the others. lo and hi are the field's
// limits, for example 1 and 31 for days.
Field RandomField(std::mt19937& rng, unsigned lo, unsigned hi)
{
    Field f;
    switch (Pick(rng, 0, 5)) {
    case 0:
        f.text = "*";
        break;
    case 1: { // one number, sometimes out of range (then dropped)
        // Up to three above the limit. Such a value is left out of the set, which stays empty and
        // so allows everything, just as the parser does with a dropped number.
        const unsigned v = Pick(rng, lo, hi + 3);
        // An added zero checks that "08" is read as decimal.
        f.text = (Pick(rng, 0, 3) == 0 ? "0" : "") + std::to_string(v);
        if (v <= hi)
            f.values.insert(v);
        break;
    }
    case 2: {
        // b is drawn from a upwards, so reversed ranges do not occur here; the table covers those.
        const unsigned a = Pick(rng, lo, hi), b = Pick(rng, a, hi);
        f.text = std::to_string(a) + "-" + std::to_string(b);
        for (unsigned v = a; v <= b; ++v)
            f.values.insert(v);
        break;
    }
    case 3: {
        const unsigned count = Pick(rng, 2, 4);
        for (unsigned i = 0; i < count; ++i) {
            const unsigned v = Pick(rng, lo, hi);
            f.text += (i ? "," : "") + std::to_string(v);
            f.values.insert(v);
        }
        break;
    }
    case 4: {
        const unsigned step = Pick(rng, 1, (hi - lo) / 2 + 1);
        f.text = "*/" + std::to_string(step);
        for (unsigned v = lo; v <= hi; v += step)
            f.values.insert(v);
        // The step is also an item of its own. This adds something where lo is 1: step 2 over days
        // gives 1, 3, 5 and so on, and then 2 as well. Where lo is 0 the loop has already inserted
        // it.
        if (step >= lo && step <= hi)
            f.values.insert(step);
        break;
    }
    default: { // open range
        const unsigned a = Pick(rng, lo, hi);
        f.text = std::to_string(a) + "-";
        for (unsigned v = a; v <= hi; ++v)
            f.values.insert(v);
        break;
    }
    }
    return f;
}

bool Allows(const Field& f, unsigned v) { return f.values.empty() || f.values.count(v) != 0; }

// Walks minute by minute (skipping days that cannot qualify) in UTC.
std::string Oracle(const Field (&f)[6], std::int64_t now)
{
    // Starts at the next whole minute, even when now is exactly on one, since the current minute
    // must not be the result.
    std::int64_t t = now - now % 60 + 60;
    // The Gregorian calendar repeats after 400 years, which is 146097 days. A date not found
    // within 146100 days therefore never comes.
    const std::int64_t limit = t + 146100ll * 86400;
    while (t < limit) {
        const std::time_t tt = static_cast<std::time_t>(t);
        std::tm tm{};
        gmtime_r(&tt, &tm);
        const unsigned day = tm.tm_mday, month = tm.tm_mon + 1, wd = tm.tm_wday;
        // Weekday of the 1st of the month. Adding 35, a multiple of 7, keeps the unsigned
        // subtraction from wrapping, as day - 1 is at most 30. For Saturday 30 March 2024: (6 + 35
        // - 29) % 7 = 5, a Friday.
        const unsigned firstWd = (wd + 35 - (day - 1)) % 7;
        // Weeks begin on Sunday and week 1 holds the 1st. For that 30 March: (29 + 5) / 7 + 1 = 5;
        // the 31st gives 35 / 7 + 1 = 6.
        const unsigned week = (day - 1 + firstWd) / 7 + 1;
        if (!Allows(f[2], day) || !Allows(f[3], month) || !Allows(f[4], wd) || !Allows(f[5], week)) {
            // Jumps to the next midnight. This is exact because a UTC day has 86400 seconds in
            // epoch time.
            t += 86400 - (t % 86400);
            continue;
        }
        if (Allows(f[0], tm.tm_min) && Allows(f[1], tm.tm_hour)) {
            char buf[64];
            std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
            return buf;
        }
        t += 60;
    }
    return "9999-12-31 23:59:00";
}

TEST_F(CronTest, MatchesBruteForceOracle)
{
    // A fixed seed repeats the same entries on each run with the same standard library, so a
    // mismatch can be reproduced.
    std::mt19937 rng(20240315);
    // The order is minute, hour, day, month, weekday and week of month, the same as the indexes
    // Oracle uses.
    const unsigned lows[6] = {0, 0, 1, 1, 0, 1}, highs[6] = {59, 23, 31, 12, 6, 6};
    int mismatches = 0;
    // Stops after ten mismatches, which keeps the output short when something basic is broken.
    for (int i = 0; i < 3000 && mismatches < 10; ++i) {
        Field f[6];
        for (int k = 0; k < 6; ++k)
            f[k] = RandomField(rng, lows[k], highs[k]);
        // Sparse fields more often plain "*", so most entries match within years.
        for (int k = 2; k < 6; ++k)
            if (Pick(rng, 0, 2) != 0)
                f[k] = Field{"*", {}};
        std::string text = f[0].text + " " + f[1].text + " " + f[2].text + " " + f[3].text + " " + f[4].text;
        // A week of "*" is written out a quarter of the time, so both the short form and the
        // explicit ":*" are tried.
        if (f[5].text != "*" || Pick(rng, 0, 3) == 0)
            text += ":" + f[5].text;
        // Start times run from 2000-01-01 to 2041-12-31 at any second, so they also go past the
        // 32-bit limit of 2038.
        const std::int64_t now = 946684800ll + std::uniform_int_distribution<std::int64_t>(0, 1325376000ll)(rng);
        const std::string expected = Oracle(f, now);
        // The text is plain ASCII, so widening it character by character is enough.
        const std::string got = Next(std::wstring(text.begin(), text.end()), now);
        if (got != expected) {
            ++mismatches;
            ADD_FAILURE() << "\"" << text << "\" at " << now << ": got " << got << ", oracle " << expected;
        }
    }
}

} // namespace
