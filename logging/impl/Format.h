#pragma once
// Record formats: turn one record into the text an appender writes, and give
// the header and footer of each log file. Internal to the library; its tests
// reach it through the library's objects.
#include "logging/Logger.h"

#include <memory>
#include <string>
#include <vector>

struct CLogRecord;
class CLogText;

class CFormat {
public:
    virtual ~CFormat() = default;
    virtual std::wstring Format(const std::wstring& message, const std::wstring& sourceFile, int line,
                                const std::wstring& loggerName, LogLevel level) = 0;
    virtual std::wstring Header() { return std::wstring(); }
    virtual std::wstring Footer() { return std::wstring(); }
    // The record's text in UTF-8 appended to `out`: the same text as
    // Format, written without making strings on the way. The base makes it
    // through Format.
    virtual void FormatTo(CLogText& out, const CLogRecord& record);

    // The five-character record name of a level ("INFO ", "WARN "); empty
    // for a value outside the six levels.
    static const wchar_t* LevelName(int level);
    static const char* LevelUtf8(int level);
    // The local date and time "%Y-%m-%d %H:%M:%S" (empty when unknown).
    static std::wstring LocalTimestamp();
    static void AppendLocalTimestamp(std::wstring& out);
    static void AppendLocalTimestamp(CLogText& out);
    // The calling thread's id as the system knows it.
    static unsigned long ThreadId();
};

// Expands a pattern of tokens (%d %t %m %n %c %f %l %i %x %p %%).
class CPatternFormat : public CFormat {
public:
    static constexpr const wchar_t* kDefaultPattern = L"[%d] %t %m%n";
    CPatternFormat() : CPatternFormat(kDefaultPattern) {}
    explicit CPatternFormat(std::wstring pattern);
    std::wstring Format(const std::wstring& message, const std::wstring& sourceFile, int line,
                        const std::wstring& loggerName, LogLevel level) override;
    void FormatTo(CLogText& out, const CLogRecord& record) override;
    const std::wstring& Pattern() const { return m_pattern; }

    // The pattern read once into literal texts (UTF-8) and tokens.
    enum class Part { Literal, File, Date, Logger, Message, Line, Level, CrLf, ThreadDec, ThreadHex, Process };
    struct CSegment {
        Part part;
        std::string literal;
        int64_t units;
    };

private:
    std::wstring m_pattern;
    std::vector<CSegment> m_segments;
    bool m_literalUnderscore = false;
};

// One <processLogMessage> element per record, framed by <processLog>.
class CXMLFormat : public CFormat {
public:
    std::wstring Format(const std::wstring& message, const std::wstring& sourceFile, int line,
                        const std::wstring& loggerName, LogLevel level) override;
    void FormatTo(CLogText& out, const CLogRecord& record) override;
    std::wstring Header() override { return L"<processLog>"; }
    std::wstring Footer() override { return L"</processLog>"; }
};

// What the configuration says of a record format: whether an appender has a
// <format> element, and its type and pattern attributes.
struct CFormatSettings {
    bool present = false;
    std::wstring type;
    std::wstring pattern;
};

// The format an appender's settings ask for; the default pattern format for
// a missing element or an unknown type.
std::shared_ptr<CFormat> CreateFormat(const CFormatSettings& settings);
