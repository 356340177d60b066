#pragma once
// Appenders: named outputs of log records, each with its own level filter
// and record format, and the process-wide registry that holds them.
// Internal to the library; its tests reach it through the library's objects.
#include "logging/impl/Format.h"
#include "logging/impl/LogFile.h"
#include "logging/impl/Record.h"
#include "logging/Logger.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CAppender {
public:
    virtual ~CAppender() = default;
    virtual void Append(const std::wstring& message, const std::wstring& sourceFile, int line,
                        const std::wstring& loggerName, LogLevel level) = 0;
    // The loggers' way in: the record's texts as views. The base makes
    // strings of them for Append.
    virtual void AppendRecord(const CLogRecord& record);
    int Level() const { return m_level; }

protected:
    std::wstring m_name;
    int m_level = TRACE;
};

// What the configuration says of one appender element.
struct CAppenderSettings {
    std::wstring name;
    std::wstring type;
    std::wstring level;
    CFormatSettings format; // the first <format> child
    CLogFileSettings file;
};

// One write of each record to stderr, standing in for the debugger output.
class CDebugAppender : public CAppender {
public:
    explicit CDebugAppender(const CAppenderSettings& settings);
    void Append(const std::wstring& message, const std::wstring& sourceFile, int line,
                const std::wstring& loggerName, LogLevel level) override;
    void AppendRecord(const CLogRecord& record) override;

private:
    std::shared_ptr<CFormat> m_format;
};

class CFileAppender : public CAppender, public CLogFile {
public:
    // The default appender: XML records, default file name and limits.
    CFileAppender();
    explicit CFileAppender(const CAppenderSettings& settings);
    ~CFileAppender() override;

    void Append(const std::wstring& message, const std::wstring& sourceFile, int line,
                const std::wstring& loggerName, LogLevel level) override;
    void AppendRecord(const CLogRecord& record) override;
    std::wstring GetHeader() override;
    std::wstring GetFooter() override;
    void WriteLine(const std::wstring& text) override;

private:
    void CompleteDefaults();
    std::shared_ptr<CFormat> m_format;
};

// The process's appenders by name. Never destroyed (see CloseAllForExit).
class CAppenderFactory {
public:
    static CAppenderFactory& Instance();
    virtual ~CAppenderFactory() = default;

    void CreateAppender(const CAppenderSettings& settings);
    void CreateDefaultAppender(const std::wstring& name);
    std::shared_ptr<CAppender> FindAppender(const std::wstring& name);

    // -1 / false when `name` is not a file appender.
    int GetMaxFiles(const std::wstring& name);
    int GetMaxSize(const std::wstring& name);
    bool GetCompress(const std::wstring& name, bool& compress);
    bool ArchiveFileAppender(const std::wstring& name);
    void ArchiveAll();
    // The exit handler's work: every file appender writes its footer and
    // closes its file, and no file is opened after that (CLogFile).
    void CloseAllForExit();
    void Clear();
    // How long the exit waits for archives already begun (10 s): a test
    // whose compressor a loaded machine starves waits longer.
    void SetExitWait(std::chrono::milliseconds wait) { m_exitWait.store(wait.count()); }

private:
    CAppenderFactory() = default;
    std::shared_ptr<CFileAppender> FindFileAppender(const std::wstring& name, const wchar_t* operation);
    std::vector<std::shared_ptr<CFileAppender>> FileAppenders();

    std::mutex m_lock;
    std::map<std::wstring, std::shared_ptr<CAppender>> m_appenders;
    std::atomic<std::chrono::milliseconds::rep> m_exitWait{10000};
};
