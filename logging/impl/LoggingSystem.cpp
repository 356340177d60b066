/*
 * Holds the logging library's process-wide settings: the application name and log folder, the
 * level of each configured logger and the names of the appenders it writes to. Initialize reads
 * the configuration once, on demand, and hands the appender settings to CAppenderFactory while the
 * levels and references stay here for loggers to query. Later changes to the appenders end in
 * CLogger::ResolveAllAgain, so that existing loggers pick them up. Three mutexes split the state:
 * m_initLock covers the configuration, m_nameLock the name and folder, and m_extraLock the
 * appenders added at run time. The name and folder have to be set before the first Initialize,
 * because the config path is built from the folder.
 */
#include "logging/LoggingSystem.h"

#include "logging/impl/Appender.h"
#include "logging/impl/LogCompressor.h"
#include "logging/impl/LogConfig.h"
#include "logging/impl/LogInternal.h"
#include "platform/fs/FileIo.h"
#include "platform/fs/Paths.h"
#include "platform/product/ProductFolders.h"
#include "platform/registry/Registry.h"
#include "platform/text/WinError.h"
#include "platform/text/Utf.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

using ScribblerInternal::ReportLogError;

namespace ScribblerInternal {

// Drops the text, so a failure reported through here shows up just in what the caller does next,
// such as falling back to default logging or returning false.
void ReportLogError(const std::wstring& /*text*/)
{
}

} // namespace ScribblerInternal

namespace {

const wchar_t kConfigFileName[] = L"logconfig.xml";

// Lets a folder spelled with backslashes work with the POSIX file calls: "logs\app" becomes
// "logs/app". Replacing single bytes after the conversion cannot damage a character, since every
// byte of a multi-byte UTF-8 sequence is 0x80 or above.
std::string ToFsPath(const std::wstring& path)
{
    std::string bytes = Platform::WideToUtf8(path);
    std::replace(bytes.begin(), bytes.end(), '\\', '/');
    return bytes;
}

std::wstring ErrorText(uint32_t code)
{
    return CLogger::FormatErrorMessageW(code);
}

// <common app data>/<CompanyName>/<ProductName>/Logs/, or empty: the agent's
// Logs folder (Platform::CAgentFolders), spelled the same so that both name one folder.
std::wstring GetLoggerBasePath()
{
    // The one reading of the agent's folder, shared with the host and the
    // collector, so that all name the same Logs folder.
    std::string folder;
    bool keyMissing = false;
    const uint32_t err = Platform::ReadAgentDataFolder(folder, &keyMissing);
    // A missing key gets its own message, but both failures give the same empty path, which
    // callers take as "no folder known".
    if (keyMissing) {
        ReportLogError(L"Error reading Registry in GetLoggerBasePath(). " + ErrorText(err));
        return std::wstring();
    }
    if (err != Platform::ERROR_SUCCESS) {
        ReportLogError(L"Error base path. " + ErrorText(err));
        return std::wstring();
    }
    // The trailing slash matters: callers append a file name directly, and SetLogFolder then has
    // nothing to add.
    return Platform::Utf8ToWide(folder + "/" + Platform::kAgentLogsFolderName) + L"/";
}

} // namespace

CLoggingSystem& CLoggingSystem::Instance()
{
    // Never destroyed: a thread may still log while the process exits (a
    // detached one, or one that an exit handler stops). An exit handler
    // writes the footers instead; records logged after it are dropped.
    // Every CLogger makes this object, so this handler is registered before
    // any that stops a thread with a logger, and runs after it.
    static CLoggingSystem* const instance = [] {
        // Initialization of a function-local static runs once even when several threads arrive
        // together, so one object is made and one exit handler registered.
        CLoggingSystem* system = new CLoggingSystem;
        std::atexit([] { CAppenderFactory::Instance().CloseAllForExit(); });
        return system;
    }();
    return *instance;
}

CLoggingSystem::CLoggingSystem()
    : m_configPending(true)
{
}

CLoggingSystem::~CLoggingSystem() = default;

// Matches the whole name with its case, so "INFO" is found and "Info" is not. On false the output
// level is left as it was, which callers may rely on.
bool CLoggingSystem::ParseLevelName(const std::wstring& name, LogLevel& level)
{
    static const struct {
        const wchar_t* name;
        LogLevel level;
    } kLevels[] = {{L"TRACE", TRACE}, {L"DEBUG", DEBUG}, {L"INFO", INFO},
                   {L"WARN", WARN},   {L"ERROR", ERROR}, {L"FATAL", FATAL}};
    for (const auto& entry : kLevels) {
        if (name == entry.name) {
            level = entry.level;
            return true;
        }
    }
    return false;
}

void CLoggingSystem::SetApplicationName(QVN::basic_stringex<wchar_t> name, QVN::basic_stringex<wchar_t> folder)
{
    {
        // The inner scope releases m_nameLock before SetLogFolder takes it again; std::mutex is
        // not recursive, so holding it across that call would deadlock.
        std::lock_guard<std::mutex> guard(m_nameLock);
        m_applicationName = std::move(name);
    }
    SetLogFolder(folder);
}

void CLoggingSystem::SetApplicationName(QVN::basic_stringex<wchar_t> name)
{
    // When the base path cannot be read the folder becomes empty, and the config file name is then
    // a relative one.
    SetApplicationName(std::move(name), QVN::basic_stringex<wchar_t>(GetLoggerBasePath()));
}

void CLoggingSystem::SetApplicationName(const char* name)
{
    SetApplicationName(QVN::basic_stringex<wchar_t>(Platform::Utf8ToWide(name ? name : "")));
}

void CLoggingSystem::SetApplicationName(const char* name, const char* folder)
{
    SetApplicationName(QVN::basic_stringex<wchar_t>(Platform::Utf8ToWide(name ? name : "")),
                       QVN::basic_stringex<wchar_t>(Platform::Utf8ToWide(folder ? folder : "")));
}

std::wstring CLoggingSystem::GetApplicationName() const
{
    std::lock_guard<std::mutex> guard(m_nameLock);
    return m_applicationName;
}

std::wstring CLoggingSystem::GetLogFolder() const
{
    std::lock_guard<std::mutex> guard(m_nameLock);
    return m_logFolder;
}

void CLoggingSystem::SetLogFolder(const std::wstring& folder)
{
    // Paths are built as folder plus file name, so a missing separator is added here: "/data/logs"
    // becomes "/data/logs/". An empty folder stays empty, as a lone slash would turn "unknown"
    // into the root directory.
    std::wstring value = folder;
    if (!value.empty() && value.back() != L'/' && value.back() != L'\\')
        value += L'/';
    std::lock_guard<std::mutex> guard(m_nameLock);
    m_logFolder = std::move(value);
}

void CLoggingSystem::Initialize(std::wstring /*unused*/)
{
    // The acquire load pairs with the release store below: a thread that sees false here also sees
    // the finished maps, and skips the lock on each later call.
    if (!m_configPending.load(std::memory_order_acquire))
        return;
    // Threads that log first at the same moment wait here until the
    // configuration is complete; a failed read is not repeated.
    std::lock_guard<std::mutex> guard(m_initLock);
    // Another thread may have finished the work while this one waited. The mutex already orders
    // the accesses, so a relaxed load is enough.
    if (!m_configPending.load(std::memory_order_relaxed))
        return;
    ReadConfiguration();
    m_configPending.store(false, std::memory_order_release);
}

// Has an effect on the next read of the configuration, so it must come before the first
// Initialize. Clear resets the flag.
void CLoggingSystem::UseUserProgramConfiguration()
{
    std::lock_guard<std::mutex> guard(m_initLock);
    m_userProgram = true;
}

// Runs with m_initLock held by Initialize, which is why the maps are filled without locking here.
// Nothing called from here may take that mutex again, as GetLogLevel and GetAppenderNames do.
// GetLogFolder takes m_nameLock inside it, so the lock order is m_initLock first.
void CLoggingSystem::ReadConfiguration()
{
    if (m_userProgram) {
        ReadUserProgramConfiguration();
        return;
    }
    const std::string path = ToFsPath(GetLogFolder() + kConfigFileName);
    CLogConfig config;
    if (!CLogConfig::Load(path, config)) {
        ReportLogError(L"Unable to load config file '" + Platform::Utf8ToWide(path) + L"'.");
        CreateDefaultLogging();
        return;
    }
    Apply(config);
}

void CLoggingSystem::ReadUserProgramConfiguration()
{
    const std::wstring own = GetLogFolder() + kConfigFileName;
    const std::wstring machineLogs = GetLoggerBasePath();
    // The program's own folder is tried before the machine's Logs folder, and the first file that
    // loads wins; the two are not merged.
    CLogConfig config;
    // A relative name (no folder known) would be read from wherever the
    // program was started.
    for (const std::wstring& path : {own, machineLogs.empty() ? std::wstring() : machineLogs + kConfigFileName}) {
        // The empty test must come first, because front() on an empty string is undefined.
        if (!path.empty() && path.front() == L'/' && CLogConfig::LoadTrusted(ToFsPath(path), config)) {
            Apply(config);
            return;
        }
    }
    ReportLogError(L"No usable config file; logging INFO to a bounded default file.");
    // The built-in document takes the same way through Parse and Apply as a file, so defaults and
    // configured settings cannot differ in handling.
    CLogConfig::Parse(CLogConfig::UserDefaultDocument(), config);
    Apply(config);
}

// Replaces the previous levels and references as a whole and moves them out of config, which is
// used up afterwards. Appenders are created in document order, so of two with one name the later
// is handled last.
void CLoggingSystem::Apply(CLogConfig& config)
{
    for (const CAppenderSettings& appender : config.appenders)
        CAppenderFactory::Instance().CreateAppender(appender);
    m_loggerLevels = std::move(config.levels);
    m_loggerAppenderRefs = std::move(config.appenderRefs);
}

void CLoggingSystem::AddStderrAppender(LogLevel level)
{
    static const wchar_t kName[] = L"__stderrAppender";
    static const wchar_t* const kLevelNames[] = {L"FATAL", L"ERROR", L"WARN", L"INFO", L"DEBUG", L"TRACE"};
    // The configuration has to be read first: a later Initialize would run Apply, overwrite
    // m_loggerAppenderRefs and lose the reference added below.
    Initialize();
    CAppenderSettings settings;
    settings.name = kName;
    settings.type = L"Debug";
    // Appender settings carry the level as text, so the enum value is turned back into its name by
    // parsing each candidate and comparing.
    for (const wchar_t* name : kLevelNames) {
        LogLevel parsed = TRACE;
        if (ParseLevelName(name, parsed) && parsed == level)
            settings.level = name;
    }
    settings.format.present = true;
    settings.format.type = L"PatternFormat";
    settings.format.pattern = L"%d %t [%c] %m%n";
    CAppenderFactory::Instance().CreateAppender(settings);
    {
        std::lock_guard<std::mutex> guard(m_initLock);
        std::vector<std::wstring>& root = m_loggerAppenderRefs[L"root"];
        // Calling this twice leaves one reference in the root list.
        if (std::find(root.begin(), root.end(), kName) == root.end())
            root.emplace_back(kName);
    }
    // Called after the lock is released, since GetLogLevel and GetAppenderNames need the same
    // mutex to answer a logger that is resolving.
    CLogger::ResolveAllAgain();
}

// Ignores null. These appenders are kept apart from the configured ones, so Clear and a new read
// of the configuration leave them in place.
void CLoggingSystem::AddAppenderToAll(std::shared_ptr<CAppender> appender)
{
    if (!appender)
        return;
    {
        std::lock_guard<std::mutex> guard(m_extraLock);
        m_extraAppenders.push_back(std::move(appender));
    }
    CLogger::ResolveAllAgain();
}

// Compares addresses without dereferencing the pointer, so an unknown or null one removes nothing.
// Each entry with that address goes, even if it was added more than once.
void CLoggingSystem::RemoveAppenderFromAll(const CAppender* appender)
{
    {
        std::lock_guard<std::mutex> guard(m_extraLock);
        m_extraAppenders.erase(std::remove_if(m_extraAppenders.begin(), m_extraAppenders.end(),
                                              [&](const std::shared_ptr<CAppender>& a) { return a.get() == appender; }),
                               m_extraAppenders.end());
    }
    CLogger::ResolveAllAgain();
}

// Returns a copy, whose shared pointers keep the appenders alive for the caller even if another
// thread removes them meanwhile.
std::vector<std::shared_ptr<CAppender>> CLoggingSystem::ExtraAppenders() const
{
    std::lock_guard<std::mutex> guard(m_extraLock);
    return m_extraAppenders;
}

void CLoggingSystem::CreateDefaultLogging()
{
    CAppenderFactory::Instance().CreateDefaultAppender(L"defaultAppender");
    // No level is set here, so GetLogLevel ends at its own fallback, DEBUG.
    m_loggerAppenderRefs[L"root"] = {L"defaultAppender"};
}

// Walks up the dotted name until a level is found: "App.Sub.CBaz", "App.Sub", "App", then the
// "root" entry, and DEBUG if that is absent too. The nearest configured ancestor decides alone.
LogLevel CLoggingSystem::GetLogLevel(std::wstring loggerName)
{
    std::lock_guard<std::mutex> guard(m_initLock);
    std::wstring name = std::move(loggerName);
    for (;;) {
        if (name.empty()) {
            const auto root = m_loggerLevels.find(L"root");
            return root == m_loggerLevels.end() ? DEBUG : root->second;
        }
        const auto it = m_loggerLevels.find(name);
        if (it != m_loggerLevels.end())
            return it->second;
        const std::size_t dot = name.rfind(L'.');
        name = dot == std::wstring::npos ? std::wstring() : name.substr(0, dot);
    }
}

// Looks up the exact name, without the walk that GetLogLevel does. A logger that inherits
// appenders has to ask for each ancestor and for "root" itself.
std::vector<std::wstring> CLoggingSystem::GetAppenderNames(std::wstring loggerName)
{
    std::lock_guard<std::mutex> guard(m_initLock);
    const auto it = m_loggerAppenderRefs.find(loggerName);
    return it == m_loggerAppenderRefs.end() ? std::vector<std::wstring>() : it->second;
}

// Does not run Initialize, and neither do the size and compress getters below, so appenders from
// the config file are unknown here until something else has initialized the system.
int CLoggingSystem::GetFileAppendersMaxFiles(std::wstring appenderName)
{
    return CAppenderFactory::Instance().GetMaxFiles(appenderName);
}

int CLoggingSystem::GetFileAppendersMaxSize(std::wstring appenderName)
{
    return CAppenderFactory::Instance().GetMaxSize(appenderName);
}

bool CLoggingSystem::GetFileAppendersCompress(std::wstring appenderName, bool& compress)
{
    return CAppenderFactory::Instance().GetCompress(appenderName, compress);
}

void CLoggingSystem::ArchiveLogs()
{
    CAppenderFactory::Instance().ArchiveAll();
}

bool CLoggingSystem::ArchiveFileAppender(std::wstring appenderName)
{
    return CAppenderFactory::Instance().ArchiveFileAppender(appenderName);
}

// Writes a new config file for the given level and keeps the current one as ".previous", replacing
// an older ".previous". The running process goes on with its settings, because m_configPending is
// not touched.
bool CLoggingSystem::ReplaceConfigFile(QVN::basic_stringex<wchar_t> levelName)
{
    LogLevel level = TRACE;
    // The parsed value serves as a check alone; a bad name returns here before any file is opened
    // or moved.
    if (!ParseLevelName(levelName, level))
        return false;
    const std::string path = ToFsPath(GetLogFolder() + kConfigFileName);
    Platform::ReplaceOptions options;
    options.tempSuffix = ".new";
    Platform::CReplacementFile file;
    // The new file is complete on disk before the old one moves aside.
    if (!file.Open(path, options) || !file.Write(Platform::WideToUtf8(CLogConfig::ReplacementDocument(levelName))) ||
        !file.Close()) {
        ReportLogError(L"Error saving log config file in ReplaceConfigFile(). ");
        return false;
    }
    struct stat st;
    // With no config file yet there is nothing to move aside, and the step is skipped. lstat looks
    // at a link itself, as rename does, so a dangling link is moved too. If the move fails, the
    // current file stays where it is.
    if (::lstat(path.c_str(), &st) == 0 && ::rename(path.c_str(), (path + ".previous").c_str()) != 0)
        return false;
    if (!file.Commit()) {
        ReportLogError(L"Error saving log config file in ReplaceConfigFile(). ");
        return false;
    }
    return true;
}

bool CLoggingSystem::ReplaceConfigFile(const char* levelName)
{
    return ReplaceConfigFile(QVN::basic_stringex<wchar_t>(Platform::Utf8ToWide(levelName ? levelName : "")));
}

// Makes the next Initialize read the configuration again. The created appenders belong to the
// factory, and the name and folder stay set; ResetForTests clears those separately.
void CLoggingSystem::Clear()
{
    std::lock_guard<std::mutex> guard(m_initLock);
    m_loggerLevels.clear();
    m_loggerAppenderRefs.clear();
    m_userProgram = false;
    m_configPending.store(true, std::memory_order_release);
}

void CLoggingSystem::ResetForTests()
{
    CLoggingSystem& system = Instance();
    // No archive is still being written into a folder the test removes.
    CLogCompressor::Instance().WaitIdle();
    CLogCompressor::Instance().Restart();
    system.Clear();
    CAppenderFactory::Instance().Clear();
    CLogFile::SetClosedForExit(false);
    {
        std::lock_guard<std::mutex> guard(system.m_nameLock);
        system.m_applicationName.clear();
        system.m_logFolder.clear();
    }
    // Comes last, so that loggers still alive resolve against the emptied state.
    CLogger::ResolveAllAgain();
}
