// The date texts of the script table's last run, read without SQLite.
#include "dataaccess/dao/DAOHelpers.h"
#include "dataaccess/tests/DAOTestSupport.h"

#include <gtest/gtest.h>

using namespace VaultrowTest;

TEST(TimeText, ReadsOnlyWholeInRangeDates)
{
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
