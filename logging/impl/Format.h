#pragma once
// Record formats: turn one record into the text an appender writes, and give
// the header and footer of each log file. Internal to the library; its tests
// reach it through the library's objects.
#include "logging/Logger.h"

#include <memory>
#include <string>

class CFormat {
public:
    virtual ~CFormat() = default;
    virtual std::wstring Format(const std::wstring& message, const std::wstring& sourceFile, int line,
                                const std::wstring& loggerName, LogLevel level) = 0;
    virtual std::wstring Header() { return std::wstring(); }
    virtual std::wstring Footer() { return std::wstring(); }

    // The five-character record name of a level ("INFO ", "WARN "); empty
    // for a value outside the six levels.
    static const wchar_t* LevelName(int level);
    // The local date and time "%Y-%m-%d %H:%M:%S" (empty when unknown).
    static std::wstring LocalTimestamp();
    static void AppendLocalTimestamp(std::wstring& out);
    // The calling thread's id as the system knows it.
    static unsigned long ThreadId();
};

// Expands a pattern of tokens (%d %t %m %n %c %f %l %i %x %p %%).
class CPatternFormat : public CFormat {
public:
    static constexpr const wchar_t* kDefaultPattern = L"[%d] %t %m%n";
    CPatternFormat() : m_pattern(kDefaultPattern) {}
    explicit CPatternFormat(std::wstring pattern) : m_pattern(std::move(pattern)) {}
    std::wstring Format(const std::wstring& message, const std::wstring& sourceFile, int line,
                        const std::wstring& loggerName, LogLevel level) override;
    const std::wstring& Pattern() const { return m_pattern; }

private:
    std::wstring m_pattern;
};

// One <processLogMessage> element per record, framed by <processLog>.
class CXMLFormat : public CFormat {
public:
    std::wstring Format(const std::wstring& message, const std::wstring& sourceFile, int line,
                        const std::wstring& loggerName, LogLevel level) override;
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
