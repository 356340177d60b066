// Any frequency text yields a time with every field in range.
#include "platform/text/Utf.h"
#include "utilities/Cron.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool immediate = data[0] & 1;
    // The first byte also picks the clock. Steps of one second less than a day shift the date and
    // the time of day together, from November 2023 to July 2024, so the year can't be below 2023.
    const std::int64_t now = 1700000000 + static_cast<std::int64_t>(data[0]) * 86399;
    const std::wstring entry =
        Platform::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    unsigned next[CRON_FIELD_COUNT];
    // Starts outside the accepted 0 to 1, so a call that leaves it unset is caught.
    unsigned plus = 5;
    processCrontabEntryAt(entry, immediate, plus, next, now);
    if (plus > 1 || next[CRON_MINUTE] > 59 || next[CRON_HOUR] > 23 || next[CRON_DAY] < 1 ||
        next[CRON_DAY] > 31 || next[CRON_MONTH] < 1 || next[CRON_MONTH] > 12 || next[CRON_WEEKDAY] > 6 ||
        next[CRON_SECOND] > 59 || next[CRON_WEEK_OF_MONTH] < 1 || next[CRON_WEEK_OF_MONTH] > 6 ||
        next[CRON_YEAR] < 2023 || next[CRON_YEAR] > 10400)
        __builtin_trap();
    return 0;
}
