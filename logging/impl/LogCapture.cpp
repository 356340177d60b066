/*
 * Gathers formatted log text in one in-memory string for as long as a capture object lives: its
 * constructor adds an appender to the logging system and its destructor takes it off by address.
 * Records are formatted on the thread that delivers them and appended under a mutex that the
 * readers also take, and a condition variable wakes waiting readers after an append.
 */
#include "logging/LogCapture.h"

#include "logging/impl/Appender.h"
#include "logging/impl/Format.h"
#include "logging/impl/Record.h"
#include "logging/LoggingSystem.h"

#include <condition_variable>
#include <mutex>

class CCaptureAppender : public CAppender {
public:
    explicit CCaptureAppender(const std::wstring& pattern) : m_format(std::make_shared<CPatternFormat>(pattern)) {}

    void Append(const std::wstring& message, const std::wstring& sourceFile, int line,
                const std::wstring& loggerName, LogLevel level) override
    {
        CLogRecord record;
        record.message = message;
        record.sourceFile = sourceFile;
        record.line = line;
        record.loggerName = loggerName;
        record.level = level;
        AppendRecord(record);
    }

    void AppendRecord(const CLogRecord& record) override
    {
        CThreadLogText text;
        // Formatting is done before the lock is taken, so threads contend only for the append of
        // finished bytes, and one record's text is never interleaved with another's.
        m_format->FormatTo(text.Text(), record);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_text.append(text.Text().Data(), text.Text().Size());
        }
        m_grown.notify_all();
    }

    std::string Text() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_text;
    }

    bool WaitFor(const std::string& text, std::chrono::milliseconds limit) const
    {
        std::unique_lock<std::mutex> guard(m_lock);
        // The search covers the whole text before the first wait and again after each wake, so
        // text that is already there returns at once and a match may span two records. On timeout
        // the result is that of a last search.
        return m_grown.wait_for(guard, limit, [&] { return m_text.find(text) != std::string::npos; });
    }

    void Clear()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_text.clear();
    }

private:
    std::shared_ptr<CFormat> m_format;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_grown;
    std::string m_text;
};

CLogCapture::CLogCapture(const std::wstring& pattern) : m_appender(std::make_shared<CCaptureAppender>(pattern))
{
    CLoggingSystem::Instance().AddAppenderToAll(m_appender);
}

CLogCapture::~CLogCapture()
{
    CLoggingSystem::Instance().RemoveAppenderFromAll(m_appender.get());
}

std::string CLogCapture::Text() const
{
    return m_appender->Text();
}

bool CLogCapture::WaitFor(const std::string& text, std::chrono::milliseconds limit) const
{
    return m_appender->WaitFor(text, limit);
}

void CLogCapture::Clear()
{
    m_appender->Clear();
}
