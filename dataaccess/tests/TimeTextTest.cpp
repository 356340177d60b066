// The date texts of the script table's last run, read without SQLite.
#include "dataaccess/dao/DAOHelpers.h"
#include "dataaccess/tests/DAOTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace VaultrowTest;

// A text is read whole or not at all: one wrong separator, a stray letter or an extra digit gives
// the all-zero time. The year is taken as written and months count from 1.
TEST(TimeText, ReadsOnlyWholeInRangeDates)
{
    // The all-zero time cannot be mistaken for a date that was read, because month 0 and day 0 are
    // themselves rejected.
    const QVN::_QvnTM none{};
    const struct {
        const wchar_t* text;
        QVN::_QvnTM expected;
    } cases[] = {
        {L"2024-02-29T12:00:01", TM(2024, 2, 29, 12, 0, 1)},
        {L"0000-01-01T00:00:00", TM(0, 1, 1)},
        {L"9999-12-31T23:59:59", TM(9999, 12, 31, 23, 59, 59)},
        {L"2024-13-01T00:00:00", none}, // month
        {L"2024-00-01T00:00:00", none},
        {L"2024-01-32T00:00:00", none}, // day
        {L"2024-01-00T00:00:00", none},
        {L"2024-01-01T24:00:00", none}, // hour
        {L"2024-01-01T00:60:00", none}, // minute
        {L"2024-01-01T00:00:60", none}, // second
        {L"00-00-00T00:00:00", none},   // what an all-zero time is stored as
        {L"2024-01-01 00:00:00", none},
        {L"2024-01-01T00:00:0x", none},
        {L"2024-01-01T00:00:001", none},
        {L"", none},
    };
    for (const auto& c : cases) {
        const QVN::_QvnTM got = Vaultrow::ParseTimeText(c.text);
        EXPECT_TRUE(SameTime(c.expected, got)) << Platform::WideToUtf8(c.text) << " gave " << Show(got);
    }
    EXPECT_EQ(Vaultrow::FormatTimeText(TM(2024, 2, 29, 12, 0, 1)), L"2024-02-29T12:00:01");
}

// The date text of a bind is what "%02d-%02d-%02dT%02d:%02d:%02d" makes,
// odd values included.
TEST(TimeText, FormatsAsPrintfDoes)
{
    // The width in %02d is a minimum: 5 gives "05", 100 stays "100" and -5 stays "-5". The last
    // row covers both ends of int; the lowest is written as a subtraction because its digits alone
    // do not fit an int.
    const QVN::_QvnTM cases[] = {
        TM(2024, 2, 29, 12, 0, 1),
        TM(0, 0, 0),
        TM(5, 1, 1),
        TM(99, 12, 31, 23, 59, 59),
        TM(100, 1, 1),
        TM(999, 1, 1),
        TM(1000, 1, 1),
        TM(9999, 99, 99, 99, 99, 99),
        TM(10000, 1, 1),
        TM(-1, 1, 1),
        TM(2024, 100, 1),
        TM(2024, 1, -5),
        TM(2147483647, -2147483647 - 1, 7),
    };
    for (const QVN::_QvnTM& tm : cases) {
        // Room for the longest result: six numbers of up to 11 characters, five separators and the
        // NUL make 72.
        char expected[96];
        std::snprintf(expected, sizeof expected, "%02d-%02d-%02dT%02d:%02d:%02d", tm.year, tm.month, tm.day, tm.hour,
                      tm.minute, tm.second);
        EXPECT_EQ(Vaultrow::FormatTimeTextUtf8(tm), expected);
    }
}
