#pragma once
// When an action runs next, from its frequency text: a five-field cron line
// (minute, hour, day of month, month, weekday[:week of month]) with an
// optional "+" on the minute field and a tail of keywords ("immediate",
// "interval=<seconds>", "startdate=<y>/<m>/<d>[-<h>:<min>]"). Numbers are
// decimal. The function keeps no state, never logs and always yields a time.
#include "utilities/KitbagApi.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Indices of the eight fields of a result.
enum CronField : unsigned {
    CRON_MINUTE = 0,
    CRON_HOUR = 1,
    CRON_DAY = 2,      // 1-31
    CRON_MONTH = 3,    // 1-12
    CRON_WEEKDAY = 4,  // 0-6, Sunday = 0
    CRON_YEAR = 5,     // full year
    CRON_SECOND = 6,
    CRON_WEEK_OF_MONTH = 7, // 1-6, weeks begin on Sunday
    CRON_FIELD_COUNT = 8
};

// An entry that no date can satisfy (day 31 of February, say) is known to
// be one after a whole 400-year calendar cycle without a match; it then
// yields this moment, 9999-12-31 23:59:00, far beyond any real schedule.
constexpr unsigned kCronNeverYear = 9999;

// Texts longer than these (in UTF-8 bytes) are cut to them: the whole entry,
// each of the five fields, and the tail.
constexpr std::size_t kCronMaxEntry = 1023;
constexpr std::size_t kCronMaxField = 127;
constexpr std::size_t kCronMaxTail = 511;

// The next run time after the current local time, as the eight fields
// above, into `next` (all eight always written). `plusFlag` becomes 1 when
// the minute field begins with "+", else 0. With `allowImmediate`, the
// keyword "immediate" yields the current time itself.
KITBAG_API void processCrontabEntry(std::wstring entry, bool allowImmediate,
                                    unsigned int& plusFlag, unsigned int* const next);

// The same at a given moment (seconds since 1970-01-01 UTC), broken down in
// the process's local time zone: for callers with their own clock.
KITBAG_API void processCrontabEntryAt(std::wstring entry, bool allowImmediate, unsigned int& plusFlag,
                           unsigned int* const next, std::int64_t now);
