/*
 * Takes log records to stderr or to a file, and keeps the appenders that do so in a registry by
 * name. A record enters through AppendRecord, is dropped if it is more detailed than the
 * appender's level, is formatted into a CThreadLogText and is then written. The registry's mutex
 * guards just the map; a file appender's output goes through its CLogFile base, which has a lock
 * of its own. Lookups hand out shared pointers, so an appender taken from the map stays alive
 * while a caller uses it.
 */
#include "logging/impl/Appender.h"

#include "logging/impl/LogCompressor.h"
#include "logging/impl/LogInternal.h"
#include "logging/LoggingSystem.h"
#include "platform/text/Utf.h"

#include <unistd.h>

using ScribblerInternal::ReportLogError;

namespace {

// A text that is no level name gives TRACE, the most detailed level, so a mistyped setting logs
// too much rather than too little.
int LevelOf(const std::wstring& text)
{
    LogLevel level = TRACE;
    return CLoggingSystem::ParseLevelName(text, level) ? level : TRACE;
}

// The record's texts are views of the arguments, so it must not outlive them; the callers here use
// it within the same expression. Only the wide texts are filled in.
CLogRecord MakeRecord(const std::wstring& message, const std::wstring& sourceFile, int line,
                      const std::wstring& loggerName, LogLevel level)
{
    CLogRecord record;
    record.message = message;
    record.sourceFile = sourceFile;
    record.line = line;
    record.loggerName = loggerName;
    record.level = level;
    return record;
}

} // namespace

// The appenders below go the other way, with Append calling AppendRecord. A class that does so
// must override AppendRecord too, or the two would call each other without end.
void CAppender::AppendRecord(const CLogRecord& record)
{
    Append(std::wstring(record.message), std::wstring(record.sourceFile), record.line,
           std::wstring(record.loggerName), record.level);
}

CDebugAppender::CDebugAppender(const CAppenderSettings& settings)
    : m_format(CreateFormat(settings.format))
{
    m_level = LevelOf(settings.level);
}

void CDebugAppender::Append(const std::wstring& message, const std::wstring& sourceFile, int line,
                            const std::wstring& loggerName, LogLevel level)
{
    AppendRecord(MakeRecord(message, sourceFile, line, loggerName, level));
}

void CDebugAppender::AppendRecord(const CLogRecord& record)
{
    // Levels grow from FATAL to TRACE, so a larger value means more detail: an appender at INFO
    // drops DEBUG and TRACE.
    if (record.level > m_level)
        return;
    CThreadLogText text;
    m_format->FormatTo(text.Text(), record);
    // One write per record keeps records of several threads whole.
    if (::write(STDERR_FILENO, text.Text().Data(), text.Text().Size()) < 0)
        return;
}

CFileAppender::CFileAppender()
    : m_format(std::make_shared<CXMLFormat>())
{
    SetExtension(0);
    CompleteDefaults();
}

CFileAppender::CFileAppender(const CAppenderSettings& settings)
    : CLogFile(settings.file), m_format(CreateFormat(settings.format))
{
    m_level = LevelOf(settings.level);
    // An extension chosen in the settings is kept; 1 applies just where none was given.
    if (!HasExtensionChoice())
        SetExtension(1);
    CompleteDefaults();
}

// Closes here, while m_format still exists and GetFooter still resolves to this class; by the time
// the CLogFile destructor runs, neither holds.
CFileAppender::~CFileAppender()
{
    std::lock_guard<std::recursive_timed_mutex> guard(m_lock);
    Close();
}

// Puts the log folder in front of the stem, so it must run once per object: a second call would
// add the folder again. With no stem configured, an application named "Demo" gets the folder
// followed by "Demo.log". Folder and name are joined as they are, with no separator added.
void CFileAppender::CompleteDefaults()
{
    CLoggingSystem& system = CLoggingSystem::Instance();
    const std::wstring folder = system.GetLogFolder();
    if (Stem().empty()) {
        const std::wstring app = system.GetApplicationName();
        SetStem(folder + (app == L"Wardkeep" ? std::wstring(L"prlog") : app + L".log"));
    } else {
        SetStem(folder + Stem());
    }
}

std::wstring CFileAppender::GetHeader()
{
    return m_format->Header();
}

std::wstring CFileAppender::GetFooter()
{
    return m_format->Footer();
}

void CFileAppender::WriteLine(const std::wstring& text)
{
    // Held over both steps, so that no other thread can rotate the file between the preparation
    // and the write.
    std::lock_guard<std::recursive_timed_mutex> guard(m_lock);
    PrepareOrRotate();
    CLogFile::WriteLine(text);
}

void CFileAppender::Append(const std::wstring& message, const std::wstring& sourceFile, int line,
                           const std::wstring& loggerName, LogLevel level)
{
    AppendRecord(MakeRecord(message, sourceFile, line, loggerName, level));
}

void CFileAppender::AppendRecord(const CLogRecord& record)
{
    // Tested first, so a record that is filtered out costs no formatting.
    if (record.level > m_level)
        return;
    // Formatting and encoding need no lock; only the file's share does.
    CThreadLogText text;
    m_format->FormatTo(text.Text(), record);
    WriteRecord(text.Text().Data(), text.Text().Size(), text.Text().Units());
}

CAppenderFactory& CAppenderFactory::Instance()
{
    // Left to the end of the process: threads may still log while it exits.
    static CAppenderFactory* const instance = new CAppenderFactory;
    return *instance;
}

// A setting without name or type, or with a type other than exactly "Debug" or "File", is reported
// and leaves the registry as it was. A name already in use gets the new appender; holders of the
// old one keep it alive until they let go.
void CAppenderFactory::CreateAppender(const CAppenderSettings& settings)
{
    if (settings.name.empty() || settings.type.empty()) {
        ReportLogError(L"Skipping  appender with no name or type. ");
        return;
    }
    std::shared_ptr<CAppender> appender;
    if (settings.type == L"Debug")
        appender = std::make_shared<CDebugAppender>(settings);
    else if (settings.type == L"File")
        appender = std::make_shared<CFileAppender>(settings);
    else {
        ReportLogError(L"Invalid appender type " + settings.type);
        return;
    }
    // Taken after the appender is built, so its constructor runs outside the registry lock.
    std::lock_guard<std::mutex> guard(m_lock);
    m_appenders[settings.name] = std::move(appender);
}

void CAppenderFactory::CreateDefaultAppender(const std::wstring& name)
{
    auto appender = std::make_shared<CFileAppender>();
    std::lock_guard<std::mutex> guard(m_lock);
    m_appenders[name] = std::move(appender);
}

std::shared_ptr<CAppender> CAppenderFactory::FindAppender(const std::wstring& name)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = m_appenders.find(name);
    if (it == m_appenders.end()) {
        ReportLogError(L"Appender not found: " + name);
        return nullptr;
    }
    return it->second;
}

// An unknown name and an appender of another kind both give null and the same error; `operation`
// serves just as the prefix of that message.
std::shared_ptr<CFileAppender> CAppenderFactory::FindFileAppender(const std::wstring& name, const wchar_t* operation)
{
    std::shared_ptr<CFileAppender> file;
    {
        // The block ends the lock before the error is reported. The shared pointer keeps the
        // appender usable after that, even if Clear empties the map meanwhile.
        std::lock_guard<std::mutex> guard(m_lock);
        const auto it = m_appenders.find(name);
        if (it != m_appenders.end())
            file = std::dynamic_pointer_cast<CFileAppender>(it->second);
    }
    if (!file)
        ReportLogError(std::wstring(operation) + L"(): Appender " + name + L" not found or is not a File Appender");
    return file;
}

int CAppenderFactory::GetMaxFiles(const std::wstring& name)
{
    const auto file = FindFileAppender(name, L"GetFileAppendersMaxFiles");
    return file ? file->MaxFiles() : -1;
}

int CAppenderFactory::GetMaxSize(const std::wstring& name)
{
    const auto file = FindFileAppender(name, L"GetFileAppendersMaxSize");
    return file ? file->MaxSize() : -1;
}

// On false, `compress` keeps the caller's value.
bool CAppenderFactory::GetCompress(const std::wstring& name, bool& compress)
{
    const auto file = FindFileAppender(name, L"GetFileAppendersCompress");
    if (!file)
        return false;
    compress = file->Compress();
    return true;
}

// True means that the file appender was found; it says nothing of how the archiving went.
bool CAppenderFactory::ArchiveFileAppender(const std::wstring& name)
{
    const auto file = FindFileAppender(name, L"ArchiveFileAppender");
    if (!file)
        return false;
    file->CloseAndArchive();
    return true;
}

// A snapshot in name order. Callers do their file work on it without the registry lock, so lookups
// by other threads need not wait; an appender added later is not in it.
std::vector<std::shared_ptr<CFileAppender>> CAppenderFactory::FileAppenders()
{
    std::vector<std::shared_ptr<CFileAppender>> files;
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& entry : m_appenders) {
        if (auto file = std::dynamic_pointer_cast<CFileAppender>(entry.second))
            files.push_back(std::move(file));
    }
    return files;
}

void CAppenderFactory::ArchiveAll()
{
    for (const auto& file : FileAppenders())
        file->CloseAndArchive();
}

// The appenders stay in the registry, because threads may still log to them while the process
// exits.
void CAppenderFactory::CloseAllForExit()
{
    // First the flag, then each file under its lock: a record written
    // after the footer of its file finds the flag set and is dropped.
    CLogFile::SetClosedForExit(true);
    for (const auto& file : FileAppenders())
        file->CloseForExit();
    // Archives already begun are finished, within a bound: a log whose
    // compression is cut short stays as it is for the next start.
    CLogCompressor::Instance().Shutdown(std::chrono::milliseconds(m_exitWait.load()));
}

void CAppenderFactory::Clear()
{
    // Declared outside the locked block, so appenders whose last reference was the map are
    // destroyed, and their files closed, after the registry lock is released.
    std::map<std::wstring, std::shared_ptr<CAppender>> old;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        old.swap(m_appenders);
    }
}
