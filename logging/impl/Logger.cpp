#include "logging/Logger.h"

#include "logging/impl/Appender.h"
#include "logging/impl/Record.h"
#include "logging/LoggingSystem.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"

#include <algorithm>
#include <locale>
#include <mutex>
#include <vector>

// What a logger writes to, fixed at its resolution.
struct CLoggerTargets {
    std::wstring fullName;
    std::string fullNameUtf8;
    std::vector<std::shared_ptr<CAppender>> appenders;
};

namespace {

// Resolution is rare (once per logger object and configuration): one lock
// for all of them.
std::mutex& ResolveLock()
{
    static std::mutex lock;
    return lock;
}

// The live loggers, so that a new configuration reaches the resolved ones.
// Never destroyed: static loggers leave it while the process exits.
struct CLoggerList {
    std::mutex lock;
    CLogger* head = nullptr;
};

CLoggerList& LiveLoggers()
{
    static CLoggerList* const list = new CLoggerList;
    return *list;
}

CStringW FromNarrow(const char* text)
{
    return text ? CStringW(Platform::Utf8ToWide(text)) : CStringW();
}

// The appenders named for `fullName` and for each of its ancestors up to
// "root", each once, nearest first.
std::vector<std::shared_ptr<CAppender>> FindAppenders(std::wstring name)
{
    CLoggingSystem& system = CLoggingSystem::Instance();
    std::vector<std::wstring> seen;
    std::vector<std::shared_ptr<CAppender>> found;
    for (;;) {
        for (const std::wstring& appenderName : system.GetAppenderNames(name)) {
            if (std::find(seen.begin(), seen.end(), appenderName) != seen.end())
                continue;
            seen.push_back(appenderName);
            if (auto appender = CAppenderFactory::Instance().FindAppender(appenderName))
                found.push_back(std::move(appender));
        }
        if (name == L"root")
            break;
        const std::size_t dot = name.rfind(L'.');
        name = dot == std::wstring::npos ? std::wstring() : name.substr(0, dot);
        if (name.empty())
            name = L"root";
    }
    for (auto& extra : system.ExtraAppenders())
        found.push_back(std::move(extra));
    return found;
}

} // namespace

CLogger::CLogger(QVN::basic_stringex<wchar_t> name)
    : m_logLevel(TRACE), m_resolved(false)
{
    Init(std::move(name));
    Register();
}

CLogger::CLogger(const char* name)
    : m_logLevel(TRACE), m_resolved(false)
{
    Init(FromNarrow(name));
    Register();
}

CLogger::CLogger(const CLogger& other)
    : m_logLevel(TRACE), m_resolved(false)
{
    CLoggingSystem::Instance();
    CopyFrom(other);
    Register();
}

CLogger& CLogger::operator=(const CLogger& other)
{
    if (this != &other)
        CopyFrom(other);
    return *this;
}

CLogger::~CLogger()
{
    Unregister();
}

void CLogger::Register()
{
    CLoggerList& list = LiveLoggers();
    std::lock_guard<std::mutex> guard(list.lock);
    m_prev = nullptr;
    m_next = list.head;
    if (list.head)
        list.head->m_prev = this;
    list.head = this;
}

void CLogger::Unregister()
{
    CLoggerList& list = LiveLoggers();
    std::lock_guard<std::mutex> guard(list.lock);
    (m_prev ? m_prev->m_next : list.head) = m_next;
    if (m_next)
        m_next->m_prev = m_prev;
    m_prev = m_next = nullptr;
}

void CLogger::ResolveAllAgain()
{
    // Under the resolution lock: a resolution under way finishes first and
    // is then undone, never left standing on the old configuration.
    std::lock_guard<std::mutex> resolving(ResolveLock());
    CLoggerList& list = LiveLoggers();
    std::lock_guard<std::mutex> guard(list.lock);
    for (CLogger* logger = list.head; logger; logger = logger->m_next) {
        logger->m_resolved.store(false, std::memory_order_release);
        logger->m_logLevel.store(TRACE, std::memory_order_relaxed);
    }
}

void CLogger::CopyFrom(const CLogger& other)
{
    std::lock_guard<std::mutex> guard(ResolveLock());
    m_name = other.m_name;
    if (!other.m_keptTargets.empty())
        KeepTargets(other.m_keptTargets.back());
    m_logLevel.store(other.m_logLevel.load(std::memory_order_relaxed), std::memory_order_relaxed);
    m_resolved.store(other.m_resolved.load(std::memory_order_relaxed), std::memory_order_release);
}

void CLogger::KeepTargets(std::shared_ptr<const CLoggerTargets> targets)
{
    const CLoggerTargets* current = targets.get();
    if (m_keptTargets.empty() || m_keptTargets.back() != targets)
        m_keptTargets.push_back(std::move(targets));
    m_targets.store(current, std::memory_order_release);
}

void CLogger::Init(std::wstring name)
{
    // The logging system's exit handler must exist before any exit handler
    // of the logger's owner (those stop threads that log), so that it runs
    // after them.
    CLoggingSystem::Instance();
    m_name = std::move(name);
    m_logLevel.store(TRACE, std::memory_order_relaxed);
    m_resolved.store(false, std::memory_order_relaxed);
}

std::wstring CLogger::GetName() const
{
    return CLoggingSystem::Instance().GetApplicationName() + L"." + m_name;
}

bool CLogger::IsApplicationNameDefined() const
{
    return !CLoggingSystem::Instance().GetApplicationName().empty();
}

void CLogger::Resolve()
{
    CLoggingSystem& system = CLoggingSystem::Instance();
    system.Initialize();
    // Many threads may log first through one static logger at once: one of
    // them resolves, the others wait and then see the finished result.
    std::lock_guard<std::mutex> guard(ResolveLock());
    if (m_resolved.load(std::memory_order_relaxed))
        return;
    auto targets = std::make_shared<CLoggerTargets>();
    targets->fullName = GetName();
    targets->fullNameUtf8 = Platform::WideToUtf8(targets->fullName);
    targets->appenders = FindAppenders(targets->fullName);
    const LogLevel level = system.GetLogLevel(targets->fullName);
    KeepTargets(std::move(targets));
    m_logLevel.store(level, std::memory_order_relaxed);
    m_resolved.store(true, std::memory_order_release);
}

bool CLogger::IsLoggingAllowed(LogLevel level)
{
    if (!m_resolved.load(std::memory_order_acquire))
        Resolve();
    return level <= m_logLevel.load(std::memory_order_relaxed);
}

void CLogger::LogMessage(LogLevel level, CStringW message, CStringW sourceFile, int line)
{
    LogText(level, message, sourceFile.c_str(), nullptr, line);
}

void CLogger::LogText(LogLevel level, std::wstring_view message, const wchar_t* sourceFile,
                      const char* sourceFileUtf8, int line)
{
    if (!IsLoggingAllowed(level))
        return;
    const CLoggerTargets* targets = m_targets.load(std::memory_order_acquire);
    if (!targets)
        return;
    CLogRecord record;
    record.message = message;
    record.sourceFile = sourceFile ? std::wstring_view(sourceFile) : std::wstring_view();
    record.sourceFileUtf8 = sourceFile ? sourceFileUtf8 : nullptr;
    record.line = line;
    record.loggerName = targets->fullName;
    record.loggerNameUtf8 = targets->fullNameUtf8;
    record.level = level;
    for (const auto& appender : targets->appenders)
        appender->AppendRecord(record);
}

void CLogger::LogMessage(LogLevel level, const char* message, const char* sourceFile, int line)
{
    if (!IsLoggingAllowed(level))
        return;
    LogMessage(level, FromNarrow(message), FromNarrow(sourceFile), line);
}

QVN::basic_stringex<wchar_t> CLogger::FormatErrorMessageW(uint32_t error, void* /*module*/)
{
    const std::wstring text = Platform::Win32ErrorText(error);
    QVN::basic_stringex<wchar_t> result;
    result.Format(L" Error code:%d. Error description: %s", static_cast<int>(error),
                  text.empty() ? L"(null)" : text.c_str());
    return result;
}

QVN::basic_stringex<char> CLogger::FormatErrorMessageA(uint32_t error, void* module)
{
    return QVN::basic_stringex<char>(Platform::WideToUtf8(FormatErrorMessageW(error, module)));
}

namespace {

// Whole numbers in plain decimal (no width, no sign forced) written
// straight out: the common case of a record's numbers, which the standard
// facet spends most of a number's cost on. Anything else goes its way.
class CPlainNumPut : public std::num_put<wchar_t> {
protected:
    iter_type do_put(iter_type out, std::ios_base& io, wchar_t fill, long v) const override
    {
        if (!Plain(io))
            return num_put::do_put(out, io, fill, v);
        return Digits(out, v < 0,
                      v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v));
    }
    iter_type do_put(iter_type out, std::ios_base& io, wchar_t fill, unsigned long v) const override
    {
        return Plain(io) ? Digits(out, false, v) : num_put::do_put(out, io, fill, v);
    }
    iter_type do_put(iter_type out, std::ios_base& io, wchar_t fill, long long v) const override
    {
        if (!Plain(io))
            return num_put::do_put(out, io, fill, v);
        return Digits(out, v < 0,
                      v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v));
    }
    iter_type do_put(iter_type out, std::ios_base& io, wchar_t fill, unsigned long long v) const override
    {
        return Plain(io) ? Digits(out, false, v) : num_put::do_put(out, io, fill, v);
    }

private:
    static bool Plain(const std::ios_base& io)
    {
        const std::ios_base::fmtflags base = io.flags() & std::ios_base::basefield;
        return io.width() == 0 && !(io.flags() & std::ios_base::showpos) &&
               (base == std::ios_base::dec || base == std::ios_base::fmtflags());
    }
    static iter_type Digits(iter_type out, bool negative, unsigned long long v)
    {
        wchar_t digits[24];
        wchar_t* p = digits + 24;
        do {
            *--p = static_cast<wchar_t>(L'0' + v % 10);
            v /= 10;
        } while (v != 0);
        if (negative)
            *--p = L'-';
        for (; p != digits + 24; ++p)
            *out++ = *p;
        return out;
    }
};

// The classic locale with those numbers: records read the same whatever
// locale the process has set.
const std::locale& LogStreamLocale()
{
    static const std::locale* const locale = [] {
        auto* made = new std::locale(std::locale::classic(), new CPlainNumPut);
        // The facets' caches (made on first use, by allocation) are made
        // now: a record is never the first to write a number.
        std::wostringstream warm;
        warm.imbue(*made);
        warm << 1.5 << true << 1;
        return made;
    }();
    return *locale;
}

} // namespace

// A stream buffer over wide text kept from record to record, whose text
// can be read in place.
class CLogStreamBuffer : public std::wstreambuf {
public:
    CLogStreamBuffer()
    {
        Reset();
        stream.imbue(LogStreamLocale());
    }
    void Reset()
    {
        if (m_text.size() > kKept) {
            m_text.resize(kInitial); // do not keep one huge record's memory
            m_text.shrink_to_fit();
        }
        if (m_text.size() < kInitial)
            m_text.resize(kInitial);
        setp(&m_text[0], &m_text[0] + m_text.size());
    }
    std::wstring_view View() const { return std::wstring_view(pbase(), static_cast<std::size_t>(pptr() - pbase())); }

    // The stream over this buffer, and whether a record is being composed in it.
    std::wostream stream{this};
    bool busy = false;

protected:
    int_type overflow(int_type ch) override
    {
        if (traits_type::eq_int_type(ch, traits_type::eof()))
            return traits_type::not_eof(ch);
        Grow(1);
        *pptr() = traits_type::to_char_type(ch);
        pbump(1);
        return ch;
    }
    std::streamsize xsputn(const wchar_t* text, std::streamsize count) override
    {
        if (count <= 0)
            return 0;
        Grow(static_cast<std::size_t>(count));
        std::char_traits<wchar_t>::copy(pptr(), text, static_cast<std::size_t>(count));
        pbump(static_cast<int>(count));
        return count;
    }

private:
    static constexpr std::size_t kInitial = 256;
    static constexpr std::size_t kKept = 16384;

    void Grow(std::size_t extra)
    {
        const std::size_t used = static_cast<std::size_t>(pptr() - pbase());
        if (used + extra <= m_text.size())
            return;
        std::size_t size = m_text.size() * 2;
        while (size < used + extra)
            size *= 2;
        m_text.resize(size);
        setp(&m_text[0], &m_text[0] + m_text.size());
        pbump(static_cast<int>(used));
    }

    std::wstring m_text;
};

namespace {

using CThreadStream = CLogStreamBuffer;

// The stream lives on the heap behind plain thread-local values, which
// outlast the thread's thread-local destructors: a thread still logs after
// those have run (the main thread from exit handlers and static
// destructors), and then gets a stream of its own per record.
thread_local CThreadStream* t_stream = nullptr;
thread_local bool t_streamGone = false;

struct CThreadStreamOwner {
    ~CThreadStreamOwner()
    {
        delete t_stream;
        t_stream = nullptr;
        t_streamGone = true;
    }
};

// Null once the thread's thread-local destructors have run.
CThreadStream* ThreadStream()
{
    if (!t_stream && !t_streamGone) {
        thread_local CThreadStreamOwner owner;
        t_stream = new CThreadStream;
    }
    return t_stream;
}

} // namespace

CLogStream::CLogStream()
{
    CThreadStream* own = ThreadStream();
    if (!own || own->busy) {
        own = new CThreadStream;
        m_owned = true;
    } else {
        m_owned = false;
    }
    own->busy = true;
    m_stream = &own->stream;
    m_buffer = own;
    // A fresh stream's state: what one record set (hex, width, fill) does
    // not leak into the next.
    m_buffer->Reset();
    m_stream->clear();
    m_stream->flags(std::ios_base::dec | std::ios_base::skipws);
    m_stream->fill(L' ');
    m_stream->precision(6);
    m_stream->width(0);
}

CLogStream::~CLogStream()
{
    if (m_owned) {
        delete m_buffer;
        return;
    }
    t_stream->busy = false; // still there: a record never spans the thread's end
}

std::wstring_view CLogStream::View() const
{
    return m_buffer->View();
}

CTracer::CTracer(CLogger& logger, QVN::basic_stringex<wchar_t> function, QVN::basic_stringex<wchar_t> sourceFile,
                 int line)
{
    Init(logger, std::move(function), std::move(sourceFile), line);
}

CTracer::CTracer(CLogger& logger, const char* function, const char* sourceFile, int line)
    : m_logger(&logger), m_armed(false)
{
    // Names are converted only when a record will be written.
    if (logger.m_logLevel.load(std::memory_order_relaxed) == TRACE)
        Init(logger, FromNarrow(function), FromNarrow(sourceFile), line);
}

CTracer::CTracer(CLogger& logger, const wchar_t* function, const char* sourceFile, int line)
    : m_logger(&logger), m_armed(false)
{
    if (logger.m_logLevel.load(std::memory_order_relaxed) == TRACE)
        Init(logger, CStringW(function), FromNarrow(sourceFile), line);
}

CTracer::CTracer(const CTracer& other)
    : m_logger(other.m_logger), m_function(other.m_function), m_sourceFile(other.m_sourceFile),
      m_armed(other.m_armed)
{
}

void CTracer::Init(CLogger& logger, QVN::basic_stringex<wchar_t> function, QVN::basic_stringex<wchar_t> sourceFile,
                   int line)
{
    m_logger = &logger;
    m_armed = false;
    if (logger.m_logLevel.load(std::memory_order_relaxed) != TRACE)
        return;
    m_function = std::move(function);
    m_sourceFile = std::move(sourceFile);
    m_armed = true;
    logger.LogMessage(TRACE, CStringW(L"Entering '" + logger.GetName() + L"::" + m_function + L"'"),
                      CStringW(m_sourceFile), line);
}

CTracer::~CTracer()
{
    if (!m_armed || m_logger->m_logLevel.load(std::memory_order_relaxed) != TRACE)
        return;
    m_logger->LogMessage(TRACE, CStringW(L"Exiting '" + m_logger->GetName() + L"::" + m_function + L"'"),
                         CStringW(m_sourceFile), -1);
}
