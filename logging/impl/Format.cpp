/*
 * Turns log records into text, either by a configurable "%" pattern or as a fixed XML element.
 * Each layout has two routes that must agree: Format builds a wide string, and FormatTo writes
 * into the caller's CLogText. For patterns, ExpandByStep defines the right result; the single
 * passes are shortcuts that hand a record over to it when their result could differ. A new or
 * changed token therefore has to be made in ExpandByStep, in CPatternFormat::Format, and in both
 * the constructor and FormatTo. Timestamps and thread ids are cached per thread, so those caches
 * need no lock.
 */
#include "logging/impl/Format.h"
#include "logging/impl/LogInternal.h"
#include "logging/impl/Record.h"
#include "platform/xml/XmlEscape.h"

#include <cstring>
#include <ctime>
#include <cwchar>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Replaces every occurrence of the token from left to right, continuing
// after each inserted text. The value is computed only when the token occurs.
template <typename ValueFn>
void ReplaceAll(std::wstring& text, const wchar_t* token, std::size_t tokenLength, ValueFn value)
{
    // Searching goes on in the original text, so a token inside the replacement is not expanded in
    // the same step. For "a%mb%m" the finds are at 1 and 4, and the copied pieces are "a" and "b".
    std::size_t pos = text.find(token, 0, tokenLength);
    if (pos == std::wstring::npos)
        return;
    const std::wstring replacement = value();
    std::wstring out;
    out.reserve(text.size() + replacement.size());
    std::size_t last = 0;
    while (pos != std::wstring::npos) {
        out.append(text, last, pos - last);
        out += replacement;
        last = pos + tokenLength;
        pos = text.find(token, last, tokenLength);
    }
    out.append(text, last, std::wstring::npos);
    text.swap(out);
}

void AppendEscaped(std::wstring& out, const std::wstring& text)
{
    Platform::AppendXmlEscaped(out, text, Platform::kXmlText);
}

} // namespace

// Names are padded to five characters so that columns line up. The table relies on the levels
// running without gaps from FATAL to TRACE; a value outside that range gives an empty text.
const char* CFormat::LevelUtf8(int level)
{
    static const char* const kNames[] = {"FATAL", "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};
    if (level < FATAL || level > TRACE)
        return "";
    return kNames[level - FATAL];
}

// Must hold the same names as LevelUtf8, or a record's level would read differently depending on
// the route it took.
const wchar_t* CFormat::LevelName(int level)
{
    static const wchar_t* const kNames[] = {L"FATAL", L"ERROR", L"WARN ", L"INFO ", L"DEBUG", L"TRACE"};
    if (level < FATAL || level > TRACE)
        return L"";
    return kNames[level - FATAL];
}

std::wstring CFormat::LocalTimestamp()
{
    std::wstring text;
    AppendLocalTimestamp(text);
    return text;
}

void CFormat::AppendLocalTimestamp(std::wstring& out)
{
    // Records arrive many times a second: the text is made once per second per thread.
    thread_local std::time_t cachedSecond = -1;
    thread_local wchar_t cachedText[32] = {};
    const std::time_t now = std::time(nullptr);
    // The start value -1 makes a thread's first call build the text. If the conversion fails,
    // nothing is appended and cachedSecond stays, so the next call tries again.
    if (now != cachedSecond) {
        std::tm local{};
        if (!localtime_r(&now, &local) ||
            std::wcsftime(cachedText, sizeof cachedText / sizeof cachedText[0], L"%Y-%m-%d %H:%M:%S", &local) == 0)
            return;
        cachedSecond = now;
    }
    out += cachedText;
}

// The narrow twin of the function above, with the same layout. It also keeps the length, so a
// cached timestamp is appended without measuring it.
void CFormat::AppendLocalTimestamp(CLogText& out)
{
    thread_local std::time_t cachedSecond = -1;
    thread_local char cachedText[32] = {};
    thread_local std::size_t cachedLength = 0;
    const std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        std::tm local{};
        if (!localtime_r(&now, &local) ||
            (cachedLength = std::strftime(cachedText, sizeof cachedText, "%Y-%m-%d %H:%M:%S", &local)) == 0)
            return;
        cachedSecond = now;
    }
    out.AppendAscii(cachedText, cachedLength);
}

// The general route for a format that has just Format: it copies the record's texts into strings,
// formats them wide and encodes the result. The pattern and XML formats have their own FormatTo to
// save these steps.
void CFormat::FormatTo(CLogText& out, const CLogRecord& record)
{
    out.AppendWide(Format(std::wstring(record.message), std::wstring(record.sourceFile), record.line,
                          std::wstring(record.loggerName), record.level));
}

// The kernel's id of the calling thread, fetched by one system call per thread and then
// remembered.
unsigned long CFormat::ThreadId()
{
    thread_local const unsigned long tid = static_cast<unsigned long>(::syscall(SYS_gettid));
    return tid;
}

namespace {

// Step-by-step expansion: each token replaced over the whole text in turn, so
// text inserted by one step is expanded by the steps after it.
std::wstring ExpandByStep(const std::wstring& pattern, const std::wstring& message, const std::wstring& sourceFile,
                          int line, const std::wstring& loggerName, LogLevel level)
{
    std::wstring text = pattern;
    // Must come first: it hides each "%%" from the later steps. "%%m" becomes "_PERCENT_SIGN_m"
    // and ends as "%m", not as a "%" and the message.
    ReplaceAll(text, L"%%", 2, [] { return std::wstring(L"_PERCENT_SIGN_"); });
    ReplaceAll(text, L"%f", 2, [&] { return sourceFile; });
    ReplaceAll(text, L"%d", 2, [] { return CFormat::LocalTimestamp(); });
    ReplaceAll(text, L"%c", 2, [&] { return loggerName; });
    // The order of the steps shows in the output. A "%n" inside the message still becomes a line
    // break, because that step comes later, while a "%c" inside it stays, because that step is
    // over.
    ReplaceAll(text, L"%m", 2, [&] { return message; });
    ReplaceAll(text, L"%l", 2, [&] { return std::to_wstring(line); });
    ReplaceAll(text, L"%t", 2, [&] { return std::wstring(CFormat::LevelName(level)); });
    ReplaceAll(text, L"%n", 2, [] { return std::wstring(L"\r\n"); });
    ReplaceAll(text, L"%i", 2, [] { return L"ThreadID:" + std::to_wstring(CFormat::ThreadId()); });
    ReplaceAll(text, L"%x", 2, [] {
        // Large enough for a 64-bit id: 9 characters, up to 16 hex digits, 5 more and the NUL make
        // 31.
        wchar_t buf[48];
        std::swprintf(buf, sizeof buf / sizeof buf[0], L"ThreadID:%lx(hex)", CFormat::ThreadId());
        return std::wstring(buf);
    });
    ReplaceAll(text, L"%p", 2, [] { return L"ProcessID:" + std::to_wstring(::getpid()); });
    // Must come last, or a restored "%" could form a token with the character after it. It also
    // turns the same escape text from the pattern or the message into "%".
    ReplaceAll(text, L"_PERCENT_SIGN_", 14, [] { return std::wstring(L"%"); });
    return text;
}

} // namespace

std::wstring CPatternFormat::Format(const std::wstring& message, const std::wstring& sourceFile, int line,
                                    const std::wstring& loggerName, LogLevel level)
{
    // One pass over the pattern gives the same text as the step-by-step
    // expansion unless an inserted text holds a "%" or the result holds the
    // escape text; only those records take the slow road.
    static const wchar_t kEscape[] = L"_PERCENT_SIGN_";
    std::wstring out;
    out.reserve(m_pattern.size() + message.size() + 48);
    bool exact = true;
    // A "%" in an inserted text could be a token to the later steps of ExpandByStep. The loop then
    // stops, and what was built so far is thrown away.
    const auto insert = [&](const std::wstring& value) {
        if (value.find(L'%') != std::wstring::npos)
            exact = false;
        out += value;
    };
    const std::size_t n = m_pattern.size();
    for (std::size_t i = 0; i < n && exact; ++i) {
        const wchar_t ch = m_pattern[i];
        // A "%" at the very end of the pattern has no partner and is kept as text.
        if (ch != L'%' || i + 1 == n) {
            out += ch;
            continue;
        }
        switch (m_pattern[i + 1]) {
        case L'%': out += L'%'; break;
        case L'f': insert(sourceFile); break;
        case L'd': AppendLocalTimestamp(out); break;
        case L'c': insert(loggerName); break;
        case L'm': insert(message); break;
        case L'l': out += std::to_wstring(line); break;
        case L't': out += LevelName(level); break;
        case L'n': out += L"\r\n"; break;
        case L'i': out += L"ThreadID:" + std::to_wstring(ThreadId()); break;
        case L'x': {
            wchar_t buf[48];
            std::swprintf(buf, sizeof buf / sizeof buf[0], L"ThreadID:%lx(hex)", ThreadId());
            out += buf;
            break;
        }
        case L'p': out += L"ProcessID:" + std::to_wstring(::getpid()); break;
        default: out += ch; continue; // no token: the "%" stays, the next character is read as usual
        }
        // Steps over the token's second character; the loop itself steps over the "%".
        ++i;
    }
    // The whole result is searched, since the escape text can also arise across a seam: the
    // pattern "_PERCENT_%m" with the message "SIGN_" yields it, and ExpandByStep would make a "%"
    // of it.
    if (exact && out.find(kEscape, 0, 14) == std::wstring::npos)
        return out;
    return ExpandByStep(m_pattern, message, sourceFile, line, loggerName, level);
}

// Cuts the pattern once into literal and token segments, so that FormatTo need not parse it or
// encode its literals for each record. "[%t] %m%n" gives five: "[", the level, "] ", the message
// and the line break. The pattern itself is kept for Format and ExpandByStep.
CPatternFormat::CPatternFormat(std::wstring pattern)
    : m_pattern(std::move(pattern))
{
    // The same reading as Format's single pass: "%" before a character that
    // is no token stays, and that character is read as usual.
    std::wstring literal;
    // Closes the literal collected so far. An empty one adds no segment, so "%d%m" gives just two.
    const auto flush = [&] {
        if (literal.empty())
            return;
        CLogText encoded;
        encoded.AppendWide(literal);
        m_segments.push_back({Part::Literal, std::string(encoded.Data(), encoded.Size()), encoded.Units()});
        // Notes whether the pattern's own text can contribute to the escape text; FormatTo starts
        // from this flag.
        m_literalUnderscore = m_literalUnderscore || literal.find(L'_') != std::wstring::npos;
        literal.clear();
    };
    const std::size_t n = m_pattern.size();
    for (std::size_t i = 0; i < n; ++i) {
        const wchar_t ch = m_pattern[i];
        if (ch != L'%' || i + 1 == n) {
            literal += ch;
            continue;
        }
        Part part;
        switch (m_pattern[i + 1]) {
        // "%%" joins the running literal as one "%", so "100%% done" stays a single segment.
        case L'%': literal += L'%'; ++i; continue;
        case L'f': part = Part::File; break;
        case L'd': part = Part::Date; break;
        case L'c': part = Part::Logger; break;
        case L'm': part = Part::Message; break;
        case L'l': part = Part::Line; break;
        case L't': part = Part::Level; break;
        case L'n': part = Part::CrLf; break;
        case L'i': part = Part::ThreadDec; break;
        case L'x': part = Part::ThreadHex; break;
        case L'p': part = Part::Process; break;
        default: literal += ch; continue;
        }
        // The literal in front of the token must be stored first to keep the pattern's order.
        flush();
        m_segments.push_back({part, std::string(), 0});
        ++i;
    }
    // Stores the text after the last token; without it "%m end" would lose " end".
    flush();
}

namespace {

// Whether an inserted text keeps the single pass exact (no "%"), and
// whether it could make part of the escape text (a "_").
bool Plain(std::wstring_view text, bool& underscore)
{
    for (wchar_t ch : text) {
        if (ch == L'%')
            return false;
        if (ch == L'_')
            underscore = true;
    }
    return true;
}

// `text` must not be null. Searching bytes is enough: in UTF-8 the codes of "%" and "_" do not
// occur inside longer sequences.
bool Plain(const char* text, bool& underscore)
{
    if (std::strchr(text, '%'))
        return false;
    underscore = underscore || std::strchr(text, '_');
    return true;
}

bool Plain(std::string_view text, bool& underscore)
{
    if (text.find('%') != std::string_view::npos)
        return false;
    underscore = underscore || text.find('_') != std::string_view::npos;
    return true;
}

} // namespace

void CPatternFormat::FormatTo(CLogText& out, const CLogRecord& record)
{
    // As in Format: the single pass holds unless an inserted text has a "%"
    // or the result has the escape text; those records take the slow road.
    // The escape text needs a "_", which only the pattern's literal texts
    // and the inserted texts can bring.
    const std::size_t start = out.Size();
    // The buffer may hold earlier text, and its unit count must be rolled back together with its
    // bytes.
    const int64_t startUnits = out.Units();
    bool exact = true;
    bool underscore = m_literalUnderscore;
    for (const CSegment& segment : m_segments) {
        switch (segment.part) {
        case Part::Literal: out.AppendEncoded(segment.literal, segment.units); break;
        case Part::File:
            // A UTF-8 form is preferred, as it needs no conversion from wide text. When the check
            // fails nothing is appended, and the test after the switch ends the loop.
            if (record.sourceFileUtf8) {
                if ((exact = Plain(record.sourceFileUtf8, underscore)))
                    out.AppendUtf8(record.sourceFileUtf8);
            } else if ((exact = Plain(record.sourceFile, underscore))) {
                out.AppendWide(record.sourceFile);
            }
            break;
        case Part::Date: AppendLocalTimestamp(out); break;
        case Part::Logger:
            // Tests the pointer, not the length, so a UTF-8 name that is present but empty still
            // counts as given.
            if (record.loggerNameUtf8.data()) {
                if ((exact = Plain(record.loggerNameUtf8, underscore)))
                    out.AppendUtf8(record.loggerNameUtf8);
            } else if ((exact = Plain(record.loggerName, underscore))) {
                out.AppendWide(record.loggerName);
            }
            break;
        case Part::Message:
            if ((exact = Plain(record.message, underscore)))
                out.AppendWide(record.message);
            break;
        case Part::Line: out.AppendInt(record.line); break;
        case Part::Level: out.AppendAscii(CFormat::LevelUtf8(record.level)); break;
        case Part::CrLf: out.AppendAscii("\r\n", 2); break;
        case Part::ThreadDec:
            out.AppendAscii("ThreadID:", 9);
            out.AppendUnsigned(ThreadId());
            break;
        case Part::ThreadHex:
            out.AppendAscii("ThreadID:", 9);
            out.AppendUnsigned(ThreadId(), 16);
            out.AppendAscii("(hex)", 5);
            break;
        case Part::Process:
            out.AppendAscii("ProcessID:", 10);
            out.AppendInt(::getpid());
            break;
        }
        // The breaks above leave just the switch; this one leaves the loop.
        if (!exact)
            break;
    }
    static const char kEscape[] = "_PERCENT_SIGN_";
    // Without a "_" the search can be skipped. It begins at `start`, so text that was in the
    // buffer before cannot send this record down the slow road, and sizeof less 1 leaves out the
    // NUL.
    if (exact && (!underscore || !::memmem(out.Data() + start, out.Size() - start, kEscape, sizeof kEscape - 1)))
        return;
    // Removes the partial or unsuitable text of this record before the full expansion takes its
    // place.
    out.Truncate(start, startUnits);
    out.AppendWide(ExpandByStep(m_pattern, std::wstring(record.message), std::wstring(record.sourceFile), record.line,
                                std::wstring(record.loggerName), record.level));
}

// The level is written as its number, and source file and line are left out. Logger name and
// message are free text and must be escaped, or a markup character in them would break the
// element; the other values are digits or a timestamp.
std::wstring CXMLFormat::Format(const std::wstring& message, const std::wstring& /*sourceFile*/, int /*line*/,
                                const std::wstring& loggerName, LogLevel level)
{
    std::wstring out;
    out.reserve(160 + message.size() + loggerName.size());
    out += L"<processLogMessage><messageType>";
    out += std::to_wstring(static_cast<int>(level));
    out += L"</messageType><component>";
    AppendEscaped(out, loggerName);
    out += L"</component><timestamp>";
    AppendLocalTimestamp(out);
    out += L"</timestamp><tid>";
    out += std::to_wstring(ThreadId());
    out += L"</tid><message>";
    AppendEscaped(out, message);
    out += L"</message></processLogMessage>\r\n";
    return out;
}

namespace {

// Straight into the record's buffer, plain runs appended whole.
void AppendEscaped(CLogText& out, std::wstring_view text)
{
    // The first callback gets the stretches that need no change, the second the references that
    // replace special characters. "R&D" arrives as "R", the reference for the ampersand, and "D".
    Platform::ForEachXmlEscaped(
        text, Platform::kXmlText, [&out](std::wstring_view run) { out.AppendWide(run); },
        [&out](std::string_view ref) { out.AppendAscii(ref.data(), ref.size()); });
}

void AppendEscaped(CLogText& out, std::string_view text)
{
    Platform::ForEachXmlEscaped(
        text, Platform::kXmlText, [&out](std::string_view run) { out.AppendUtf8(run); },
        [&out](std::string_view ref) { out.AppendAscii(ref.data(), ref.size()); });
}

} // namespace

// Must write the same elements in the same order as Format. There is no slow road here, because
// inserted texts are escaped and not searched for tokens.
void CXMLFormat::FormatTo(CLogText& out, const CLogRecord& record)
{
    out.AppendAscii("<processLogMessage><messageType>");
    out.AppendInt(static_cast<int>(record.level));
    out.AppendAscii("</messageType><component>");
    if (record.loggerNameUtf8.data())
        AppendEscaped(out, record.loggerNameUtf8);
    else
        AppendEscaped(out, record.loggerName);
    out.AppendAscii("</component><timestamp>");
    AppendLocalTimestamp(out);
    out.AppendAscii("</timestamp><tid>");
    out.AppendUnsigned(ThreadId());
    out.AppendAscii("</tid><message>");
    AppendEscaped(out, record.message);
    out.AppendAscii("</message></processLogMessage>\r\n");
}

// The result is not null in any branch, so the appenders use their format without a check. Missing
// settings and unknown types are reported and fall back to the default pattern. Type names must
// match exactly, including case.
std::shared_ptr<CFormat> CreateFormat(const CFormatSettings& settings)
{
    using ScribblerInternal::ReportLogError;
    if (!settings.present) {
        ReportLogError(L"No Format Node, returning default pattern format.");
        return std::make_shared<CPatternFormat>();
    }
    if (settings.type == L"XMLFormat")
        return std::make_shared<CXMLFormat>();
    if (settings.type == L"PatternFormat")
        return std::make_shared<CPatternFormat>(settings.pattern);
    ReportLogError(L"Invalid type element for format. [" + settings.type + L"]");
    ReportLogError(L"Returning default pattern format.");
    return std::make_shared<CPatternFormat>();
}
