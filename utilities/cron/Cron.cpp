#include "utilities/Cron.h"

#include "platform/text/TextUtil.h"
#include "platform/text/Utf.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <string_view>

namespace {

using Fields = unsigned[CRON_FIELD_COUNT];

struct Bounds {
    unsigned low, high;
};
constexpr Bounds kBounds[CRON_FIELD_COUNT] = {
    {0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 6}, {1900, 2999}, {0, 59}, {1, 6}};

// Every whole-cycle of the Gregorian calendar repeats dates and weekdays, so
// a day search that finds nothing in it will never find anything.
constexpr unsigned kDaysIn400Years = 146097;

// A numeric read saturates here, well above every bound.
constexpr unsigned long kReadCap = 0xFFFFFFFFul;

bool IsLeap(unsigned year)
{
    return year != 0 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

unsigned DaysInMonth(unsigned month, unsigned year)
{
    static const unsigned days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12)
        return 31;
    return (month == 2 && IsLeap(year)) ? 29 : days[month - 1];
}

// ceil((d - w - 1) / 7) + 1: weeks begin on Sunday; week 1 holds the 1st.
unsigned WeekOfMonth(unsigned day, unsigned weekday)
{
    const long x = static_cast<long>(day) - static_cast<long>(weekday) - 1;
    const long ceil7 = x >= 0 ? (x + 6) / 7 : -((-x) / 7);
    return static_cast<unsigned>(ceil7 + 1);
}

// Day of the week of a date of the proleptic Gregorian calendar (0 = Sunday).
unsigned WeekdayOf(unsigned year, unsigned month, unsigned day)
{
    const unsigned long long y = year - 1ull;
    unsigned long long days = y * 365 + y / 4 - y / 100 + y / 400 + day;
    for (unsigned m = 1; m < month; ++m)
        days += DaysInMonth(m, year);
    return static_cast<unsigned>(days % 7);
}

void BreakDown(std::int64_t seconds, Fields& out)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) {
        const std::time_t zero = 0;
        gmtime_r(&zero, &tm);
    }
    out[CRON_MINUTE] = static_cast<unsigned>(tm.tm_min);
    out[CRON_HOUR] = static_cast<unsigned>(tm.tm_hour);
    out[CRON_DAY] = static_cast<unsigned>(tm.tm_mday);
    out[CRON_MONTH] = static_cast<unsigned>(tm.tm_mon + 1);
    out[CRON_WEEKDAY] = static_cast<unsigned>(tm.tm_wday);
    out[CRON_YEAR] = static_cast<unsigned>(tm.tm_year + 1900);
    out[CRON_SECOND] = static_cast<unsigned>(std::min(tm.tm_sec, 59));
    out[CRON_WEEK_OF_MONTH] = WeekOfMonth(out[CRON_DAY], out[CRON_WEEKDAY]);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the decimal digits at `p` (none reads 0), saturating; returns the
// position after them.
const char* ReadDecimal(const char* p, unsigned long& value)
{
    value = 0;
    while (IsDigit(*p)) {
        value = std::min(kReadCap, value * 10 + static_cast<unsigned long>(*p - '0'));
        ++p;
    }
    return p;
}

unsigned long DecimalOf(std::string_view text)
{
    unsigned long value = 0;
    for (char c : text) {
        if (!IsDigit(c))
            break;
        value = std::min(kReadCap, value * 10 + static_cast<unsigned long>(c - '0'));
    }
    return value;
}

// The allowed values of one field, one bit each (every bound is below 64).
class CValueSet {
public:
    bool Empty() const { return m_bits == 0; }
    bool Has(unsigned v) const { return v < 64 && (m_bits >> v) & 1u; }
    void Add(unsigned v)
    {
        if (v < 64)
            m_bits |= std::uint64_t(1) << v;
    }
    // The smallest value above `v`, or false.
    bool NextAbove(unsigned v, unsigned& out) const
    {
        if (v >= 63)
            return false;
        const std::uint64_t rest = m_bits & (~std::uint64_t(0) << (v + 1));
        if (!rest)
            return false;
        out = static_cast<unsigned>(__builtin_ctzll(rest));
        return true;
    }
    unsigned Smallest() const { return Empty() ? 0 : static_cast<unsigned>(__builtin_ctzll(m_bits)); }

private:
    std::uint64_t m_bits = 0;
};

// Adds low..high clamped to the bounds. Nothing outside them is ever added:
// a range that lies wholly above the bounds adds nothing, like a single
// out-of-range number.
void AddRange(CValueSet& set, unsigned long a, unsigned long b, const Bounds& bounds)
{
    const unsigned long low = std::max<unsigned long>(a, bounds.low);
    const unsigned long high = std::min<unsigned long>(b, bounds.high);
    if (low > high) {
        if (low <= bounds.high)
            set.Add(static_cast<unsigned>(low));
        return;
    }
    for (unsigned long v = low; v <= high; ++v)
        set.Add(static_cast<unsigned>(v));
}

void AddSingle(CValueSet& set, unsigned long a, const Bounds& bounds)
{
    if (a >= bounds.low && a <= bounds.high)
        set.Add(static_cast<unsigned>(a));
}

// One field's text into its set. Parsing stops at the first thing that does
// not fit, keeping what was added so far.
void ParseField(const std::string& text, const Bounds& bounds, CValueSet& set)
{
    if (text == "*")
        return;
    const char* p = text.c_str();
    if (p[0] == '*' && p[1] == '/' && IsDigit(p[2])) {
        unsigned long step;
        ReadDecimal(p + 2, step);
        if (step > 0)
            for (unsigned long v = bounds.low; v <= bounds.high; v += step)
                set.Add(static_cast<unsigned>(v));
        p += 2; // the step itself is read again as a list item
    }
    for (;;) {
        if (!IsDigit(*p))
            return;
        unsigned long a;
        p = ReadDecimal(p, a);
        if (*p == '-') {
            ++p;
            if (*p == '-')
                ++p;
            if (IsDigit(*p)) {
                unsigned long b;
                p = ReadDecimal(p, b);
                AddRange(set, a, b, bounds);
            } else if (*p == ',' || *p == '\0') {
                AddRange(set, a, 9999, bounds);
            } else {
                return;
            }
        } else if (*p == ',' || *p == '\0') {
            AddSingle(set, a, bounds);
        } else {
            return;
        }
        if (*p == '\0')
            return;
        if (*p != ',')
            return;
        ++p;
    }
}

struct ParsedText {
    std::string field[5];
    std::string tail;
};

// Five whitespace-separated fields, then the rest of the text after the
// whitespace that follows the fifth, each cut to its limit.
ParsedText SplitEntry(const std::string& text)
{
    ParsedText out;
    std::size_t pos = 0;
    auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    for (int i = 0; i < 5; ++i) {
        while (pos < text.size() && isSpace(text[pos]))
            ++pos;
        const std::size_t start = pos;
        while (pos < text.size() && !isSpace(text[pos]))
            ++pos;
        if (start == pos)
            return out;
        out.field[i] = text.substr(start, std::min(pos - start, kCronMaxField));
    }
    while (pos < text.size() && isSpace(text[pos]))
        ++pos;
    out.tail = Platform::AsciiLower(text.substr(pos, kCronMaxTail));
    return out;
}

// The keyword's text up to the first space, then what follows its first
// "="; false without "=".
bool KeywordValue(const std::string& tail, std::size_t at, std::string& value)
{
    std::string word = tail.substr(at);
    word = word.substr(0, word.find(' '));
    const std::size_t eq = word.find('=');
    if (eq == std::string::npos)
        return false;
    value = word.substr(eq + 1);
    return true;
}

struct StartDate {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0;
};

// "y/m/d" or "y/m/d-h:min"; false when the text does not have that form or
// names no real moment. Years past kCronNeverYear are refused.
bool ParseStartDate(const std::string& text, StartDate& out)
{
    const std::size_t slash1 = text.find('/');
    if (slash1 == std::string::npos)
        return false;
    const std::size_t slash2 = text.find('/', slash1 + 1);
    if (slash2 == std::string::npos)
        return false;
    const unsigned long year = DecimalOf(std::string_view(text).substr(0, slash1));
    const unsigned long month = DecimalOf(std::string_view(text).substr(slash1 + 1, slash2 - slash1 - 1));
    const std::string rest = text.substr(slash2 + 1);
    unsigned long day, hour = 0, minute = 0;
    const std::size_t dash = rest.find('-');
    if (dash == std::string::npos) {
        day = DecimalOf(rest);
    } else {
        day = DecimalOf(std::string_view(rest).substr(0, dash));
        const std::string time = rest.substr(dash + 1);
        const std::size_t colon = time.find(':');
        if (colon != std::string::npos) {
            hour = DecimalOf(std::string_view(time).substr(0, colon));
            minute = DecimalOf(std::string_view(time).substr(colon + 1));
        }
    }
    if (year < 1 || year > kCronNeverYear || month < 1 || month > 12)
        return false;
    if (day < 1 || day > DaysInMonth(static_cast<unsigned>(month), static_cast<unsigned>(year)))
        return false;
    if (hour > 23 || minute > 59)
        return false;
    out = StartDate{static_cast<unsigned>(year), static_cast<unsigned>(month),
                    static_cast<unsigned>(day), static_cast<unsigned>(hour),
                    static_cast<unsigned>(minute)};
    return true;
}

bool IsAfter(const StartDate& s, const Fields& now)
{
    const unsigned a[5] = {s.year, s.month, s.day, s.hour, s.minute};
    const unsigned b[5] = {now[CRON_YEAR], now[CRON_MONTH], now[CRON_DAY], now[CRON_HOUR],
                           now[CRON_MINUTE]};
    return std::lexicographical_compare(b, b + 5, a, a + 5);
}

void SetDate(Fields& f, unsigned year, unsigned month, unsigned day)
{
    f[CRON_YEAR] = year;
    f[CRON_MONTH] = month;
    f[CRON_DAY] = day;
    f[CRON_WEEKDAY] = WeekdayOf(year, month, day);
    f[CRON_WEEK_OF_MONTH] = WeekOfMonth(day, f[CRON_WEEKDAY]);
}

void Copy(const Fields& from, unsigned* const to)
{
    std::copy(from, from + CRON_FIELD_COUNT, to);
}

struct Sets {
    CValueSet minute, hour, day, month, weekday, week;
};

bool TodayHasRunTime(const Sets& s, const Fields& now)
{
    const unsigned h = now[CRON_HOUR], m = now[CRON_MINUTE];
    unsigned unused;
    if (s.hour.NextAbove(h, unused))
        return true;
    if (s.hour.Empty() && h < 23)
        return true;
    const bool hourAllowed = s.hour.Empty() || s.hour.Has(h);
    if (!hourAllowed)
        return false;
    return s.minute.NextAbove(m, unused) || (s.minute.Empty() && m < 59);
}

bool DateQualifies(const Sets& s, const Fields& d)
{
    return (s.day.Empty() || s.day.Has(d[CRON_DAY])) &&
           (s.month.Empty() || s.month.Has(d[CRON_MONTH])) &&
           (s.weekday.Empty() || s.weekday.Has(d[CRON_WEEKDAY])) &&
           (s.week.Empty() || s.week.Has(d[CRON_WEEK_OF_MONTH]));
}

void AdvanceDay(Fields& d)
{
    d[CRON_DAY] = d[CRON_DAY] % DaysInMonth(d[CRON_MONTH], d[CRON_YEAR]) + 1;
    if (d[CRON_DAY] == 1) {
        d[CRON_MONTH] = d[CRON_MONTH] % 12 + 1;
        if (d[CRON_MONTH] == 1)
            ++d[CRON_YEAR];
    }
    d[CRON_WEEKDAY] = (d[CRON_WEEKDAY] + 1) % 7;
    d[CRON_WEEK_OF_MONTH] = WeekOfMonth(d[CRON_DAY], d[CRON_WEEKDAY]);
}

// Time of day on the found date when it is today: the first allowed minute
// after the current one.
void TimeToday(const Sets& s, const Fields& now, unsigned& hour, unsigned& minute)
{
    const unsigned h = now[CRON_HOUR], m = now[CRON_MINUTE];
    unsigned v;
    if (s.hour.Empty() && s.minute.Empty()) {
        minute = (m + 1) % 60;
        hour = minute == 0 ? (h + 1) % 24 : h;
        return;
    }
    if (s.hour.Empty()) {
        if (s.minute.NextAbove(m, v)) {
            hour = h;
            minute = v;
        } else {
            hour = (h + 1) % 24;
            minute = s.minute.Smallest();
        }
        return;
    }
    if (s.hour.NextAbove(h, v)) {
        hour = v;
        minute = s.minute.Smallest();
    }
    if (s.hour.Has(h)) {
        if (s.minute.Empty() && m < 59) {
            hour = h;
            minute = m + 1;
        } else if (s.minute.NextAbove(m, v)) {
            hour = h;
            minute = v;
        }
    }
}

void CronPath(ParsedText& text, const Fields& now, unsigned* const next)
{
    std::string& weekday = text.field[4];
    std::string week = "*";
    const std::size_t colon = weekday.find(':');
    if (colon != std::string::npos) {
        week = weekday.substr(colon + 1);
        weekday.resize(colon);
    }
    Sets s;
    ParseField(text.field[0], kBounds[CRON_MINUTE], s.minute);
    ParseField(text.field[1], kBounds[CRON_HOUR], s.hour);
    ParseField(text.field[2], kBounds[CRON_DAY], s.day);
    ParseField(text.field[3], kBounds[CRON_MONTH], s.month);
    ParseField(weekday, kBounds[CRON_WEEKDAY], s.weekday);
    ParseField(week, kBounds[CRON_WEEK_OF_MONTH], s.week);

    Fields date;
    std::copy(now, now + CRON_FIELD_COUNT, date);
    if (!TodayHasRunTime(s, now))
        AdvanceDay(date);
    unsigned searched = 0;
    while (!DateQualifies(s, date)) {
        if (++searched > kDaysIn400Years) {
            Fields never{};
            never[CRON_HOUR] = 23;
            never[CRON_MINUTE] = 59;
            SetDate(never, kCronNeverYear, 12, 31);
            Copy(never, next);
            return;
        }
        AdvanceDay(date);
    }
    const bool today = date[CRON_DAY] == now[CRON_DAY] && date[CRON_MONTH] == now[CRON_MONTH] &&
                       date[CRON_YEAR] == now[CRON_YEAR];
    unsigned hour = 0, minute = 0;
    if (today) {
        TimeToday(s, now, hour, minute);
    } else {
        hour = s.hour.Smallest();
        minute = s.minute.Smallest();
    }
    date[CRON_HOUR] = hour;
    date[CRON_MINUTE] = minute;
    date[CRON_SECOND] = 0;
    Copy(date, next);
}

} // namespace

void processCrontabEntryAt(std::wstring entry, bool allowImmediate, unsigned int& plusFlag,
                           unsigned int* const next, std::int64_t nowSeconds)
{
    std::string text = Platform::WideToUtf8(entry);
    if (text.size() > kCronMaxEntry)
        text.resize(kCronMaxEntry);
    if (const std::size_t nul = text.find('\0'); nul != std::string::npos)
        text.resize(nul);

    Fields now;
    BreakDown(nowSeconds, now);

    ParsedText parsed = SplitEntry(text);
    plusFlag = 0;
    if (!parsed.field[0].empty() && parsed.field[0][0] == '+') {
        plusFlag = 1;
        parsed.field[0].erase(0, 1);
    }

    const std::string& tail = parsed.tail;
    if (allowImmediate && tail.find("immediate") != std::string::npos) {
        Copy(now, next);
        return;
    }
    unsigned long interval = 0;
    std::string value;
    if (const std::size_t at = tail.find("interval"); at != std::string::npos)
        if (KeywordValue(tail, at, value))
            interval = DecimalOf(value);
    if (const std::size_t at = tail.find("startdate"); at != std::string::npos) {
        StartDate start;
        if (KeywordValue(tail, at, value) && ParseStartDate(value, start) && IsAfter(start, now)) {
            SetDate(now, start.year, start.month, start.day);
            now[CRON_HOUR] = start.hour;
            now[CRON_MINUTE] = start.minute;
            now[CRON_SECOND] = 0;
            if (interval > 0) {
                Copy(now, next);
                return;
            }
        }
    }
    if (interval > 0) {
        Fields later;
        BreakDown(nowSeconds + static_cast<std::int64_t>(interval), later);
        Copy(later, next);
        return;
    }
    CronPath(parsed, now, next);
}

void processCrontabEntry(std::wstring entry, bool allowImmediate, unsigned int& plusFlag,
                         unsigned int* const next)
{
    processCrontabEntryAt(std::move(entry), allowImmediate, plusFlag, next,
                          static_cast<std::int64_t>(std::time(nullptr)));
}
