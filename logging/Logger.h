#pragma once
// Named loggers, their levels, scope tracers and the call-site macros.
//
// A logger is cheap to construct and touches nothing but the process's
// logging system (made on first use) until its first record; then it looks
// up its threshold and its appenders once (thread-safe) and keeps them until
// the logging system is configured anew (a reset of the configuration, or
// an appender added to every logger), when it looks them up again at its
// next record. Call sites test the public threshold before composing any
// text:
//
//   static CLogger s_logger("CRouter");
//   QVN_LOG(s_logger, INFO, L"[CRouter::Init] started " << n);
//   QVN_TRACER(s_logger, "CRouter::Init");
#include "logging/ScribblerApi.h"
#include "logging/StringEx.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// A record is written when its level is at most the logger's threshold.
enum LogLevel : int { FATAL = 1, ERROR = 2, WARN = 3, INFO = 4, DEBUG = 5, TRACE = 6 };

using CStringW = QVN::basic_stringex<wchar_t>;

struct CLoggerTargets;

class SCRIBBLER_API CLogger {
public:
    CLogger(QVN::basic_stringex<wchar_t> name);
    // The name is UTF-8.
    CLogger(const char* name);
    CLogger(const CLogger& other);
    CLogger& operator=(const CLogger& other);
    virtual ~CLogger();

    // The threshold: TRACE until the logger is resolved on its first record
    // (and again after the configuration changed), then the level configured
    // for its full name. Read it relaxed.
    std::atomic<int> m_logLevel;

    // Resolves the logger on its first call; then level <= threshold.
    bool IsLoggingAllowed(LogLevel level);

    // Writes one record to every appender of the logger when the level is allowed.
    void LogMessage(LogLevel level, CStringW message, CStringW sourceFile, int line);
    // The same with narrow texts (taken as UTF-8: this system's ANSI code page).
    void LogMessage(LogLevel level, const char* message, const char* sourceFile, int line);
    // The call sites' way (QVN_LOG): the text as a view, the source file as
    // its wide literal and the same literal narrow (UTF-8, the compiler's
    // execution character set), so that nothing is copied or converted per
    // record.
    void LogText(LogLevel level, std::wstring_view message, const wchar_t* sourceFile, const char* sourceFileUtf8,
                 int line);

    // The full name: application name + "." + name.
    std::wstring GetName() const;
    bool IsApplicationNameDefined() const;

    // " Error code:<n>. Error description: <text>" for a Windows error code;
    // a code without text prints "(null)" as its description. `module` is
    // accepted for compatibility and not read.
    static QVN::basic_stringex<wchar_t> FormatErrorMessageW(uint32_t error, void* module = nullptr);
    static QVN::basic_stringex<char> FormatErrorMessageA(uint32_t error, void* module = nullptr);

    // For the library itself: every live logger looks up its threshold and
    // appenders again at its next record. Records being written meanwhile
    // finish with what their logger had.
    SCRIBBLER_LOCAL static void ResolveAllAgain();

private:
    SCRIBBLER_LOCAL void Init(std::wstring name);
    SCRIBBLER_LOCAL void Resolve();
    SCRIBBLER_LOCAL void CopyFrom(const CLogger& other);
    SCRIBBLER_LOCAL void KeepTargets(std::shared_ptr<const CLoggerTargets> targets);
    SCRIBBLER_LOCAL void Register();
    SCRIBBLER_LOCAL void Unregister();

    std::wstring m_name;
    // The full name and appenders of the last resolution, replaced whole
    // (never changed in place). Every resolution's targets are kept until
    // the logger goes (there is one per configuration), so a record reads
    // the current ones without a lock or a count and one being written
    // keeps its own.
    std::atomic<const CLoggerTargets*> m_targets{nullptr};
    std::vector<std::shared_ptr<const CLoggerTargets>> m_keptTargets; // under the resolution lock
    std::atomic<bool> m_resolved;
    // The list of live loggers (see ResolveAllAgain).
    CLogger* m_prev = nullptr;
    CLogger* m_next = nullptr;
};

// Writes "Entering '<logger>::<function>'" at construction and
// "Exiting '<logger>::<function>'" at the end of its scope, both at TRACE and
// only while the logger's threshold is exactly TRACE.
class SCRIBBLER_API CTracer {
public:
    CTracer(CLogger& logger, QVN::basic_stringex<wchar_t> function,
            QVN::basic_stringex<wchar_t> sourceFile, int line);
    // Function and file names are UTF-8.
    CTracer(CLogger& logger, const char* function, const char* sourceFile, int line);
    CTracer(CLogger& logger, const wchar_t* function, const char* sourceFile, int line);
    // Copies the fields; writes no record.
    CTracer(const CTracer& other);
    CTracer& operator=(const CTracer&) = delete;
    ~CTracer();

protected:
    void Init(CLogger& logger, QVN::basic_stringex<wchar_t> function,
              QVN::basic_stringex<wchar_t> sourceFile, int line);

private:
    CLogger* m_logger;
    std::wstring m_function;
    std::wstring m_sourceFile;
    bool m_armed; // names were stored: the logger was at TRACE on entry
};

#define QVN_LOG_WIDEN2(x) L##x
#define QVN_LOG_WIDEN(x) QVN_LOG_WIDEN2(x)
#define QVN_LOG_CONCAT2(a, b) a##b
#define QVN_LOG_CONCAT(a, b) QVN_LOG_CONCAT2(a, b)

// The stream a call site composes its text in: the calling thread's own
// stream, reused from record to record (building a wide stream costs more
// than writing the record), or a fresh one when a record is composed while
// another one is being composed on the same thread.
class CLogStreamBuffer;
class SCRIBBLER_API CLogStream {
public:
    CLogStream();
    ~CLogStream();
    CLogStream(const CLogStream&) = delete;
    CLogStream& operator=(const CLogStream&) = delete;
    std::wostream& Stream() { return *m_stream; }
    CStringW Text() const { return CStringW(std::wstring(View())); }
    // The text composed so far, valid until the next output to the stream.
    std::wstring_view View() const;

private:
    std::wostream* m_stream;
    CLogStreamBuffer* m_buffer;
    bool m_owned;
};

// Composes and writes a record only when the logger admits the level: the
// suppressed path is one relaxed load and one comparison.
#define QVN_LOG(logger, level, streamExpr)                                                    \
    do {                                                                                      \
        if (__builtin_expect(static_cast<int>(level) <=                                       \
                                 (logger).m_logLevel.load(std::memory_order_relaxed),         \
                             0)) {                                                            \
            CLogStream qvnLogStream_;                                                         \
            qvnLogStream_.Stream() << streamExpr;                                             \
            (logger).LogText((level), qvnLogStream_.View(), QVN_LOG_WIDEN(__FILE__), __FILE__,   \
                             __LINE__);                                                       \
        }                                                                                     \
    } while (0)

// A tracer for the rest of the enclosing scope.
#define QVN_TRACER(logger, function) \
    CTracer QVN_LOG_CONCAT(qvnTracer_, __COUNTER__)((logger), (function), __FILE__, __LINE__)
