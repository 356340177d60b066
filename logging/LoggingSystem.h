#pragma once
// The process's logging configuration: application name, log folder, the
// levels and appender names configured per logger name, and the file
// appenders built from "logconfig.xml" in the log folder.
//
// The host sets the application name (and log folder) before anything logs;
// the configuration is read once, on the first record of any logger, and is
// fixed for the life of the process. Errors of the logging library are
// never reported: logging carries on with what could be read or defaults.
#include "logging/Logger.h"
#include "logging/ScribblerApi.h"
#include "logging/StringEx.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CAppender;
struct CLogConfig;

class SCRIBBLER_API CLoggingSystem {
public:
    // The process's object, made on first use and never destroyed; an exit
    // handler writes the footers of the open log files.
    static CLoggingSystem& Instance();
    virtual ~CLoggingSystem();

    // Stores the name and sets the log folder ("/" appended unless it ends in
    // "/" or "\"; an empty folder stays empty: files go to the current folder).
    void SetApplicationName(QVN::basic_stringex<wchar_t> name, QVN::basic_stringex<wchar_t> folder);
    // The same with the folder derived from the registry values CompanyName and
    // ProductName under HKLM "Software\Quorvane\Corrivon":
    // <common app data>/<CompanyName>/<ProductName>/Logs/ (empty when unreadable).
    void SetApplicationName(QVN::basic_stringex<wchar_t> name);
    void SetApplicationName(const char* name);
    void SetApplicationName(const char* name, const char* folder);
    std::wstring GetApplicationName() const;

    // The log folder ("" or ending in a separator); for the library itself.
    SCRIBBLER_LOCAL std::wstring GetLogFolder() const;
    SCRIBBLER_LOCAL void SetLogFolder(const std::wstring& folder);

    // For a program run by a signed-in user (the tray, the inspection
    // program), called before anything logs. Its configuration is then the
    // first of "logconfig.xml" in its log folder (the user's own choice) and
    // the machine's one in the agent's Logs folder (the folder the
    // one-argument SetApplicationName takes), each read only when it is a
    // plain file of root's or the user's that no one else may write, in
    // folders that pass the same test: a file another user planted never
    // steers it. Without either, records of INFO or more severe go to one
    // file appender "defaultAppender" of at most 10 files of 4,000,000
    // characters, closed ones compressed: a user's log folder stays under
    // 50 MB whatever is installed.
    void UseUserProgramConfiguration();

    // Reads the configuration once per process; the argument is not read.
    void Initialize(std::wstring unused = std::wstring());

    // Reads the configuration (Initialize) and adds to the root logger's
    // appenders one that writes each record of `level` or more severe to
    // stderr, whatever "logconfig.xml" says. The loggers' own levels still
    // apply; loggers already resolved take it at their next record. A second
    // call changes only the level.
    void AddStderrAppender(LogLevel level);

    // The level of the nearest configured ancestor; DEBUG when none is.
    LogLevel GetLogLevel(std::wstring loggerName);
    // The appender names configured for exactly this name, in file order.
    std::vector<std::wstring> GetAppenderNames(std::wstring loggerName);

    // Settings of a file appender; -1 / false when there is no file appender of that name.
    int GetFileAppendersMaxFiles(std::wstring appenderName);
    int GetFileAppendersMaxSize(std::wstring appenderName);
    bool GetFileAppendersCompress(std::wstring appenderName, bool& compress);

    // Closes every file appender's file and archives its closed logs.
    void ArchiveLogs();
    bool ArchiveFileAppender(std::wstring appenderName);

    // Writes a new "logconfig.xml" that sends the loggers of "Wardkeep" at the
    // given level ("TRACE" ... "FATAL", exact) to an XML file appender; the
    // existing file is kept as "logconfig.xml.previous". Takes effect in the
    // next process.
    bool ReplaceConfigFile(QVN::basic_stringex<wchar_t> levelName);
    bool ReplaceConfigFile(const char* levelName);

    // Test support, not exported: forgets the configuration, the appenders,
    // the application name and the log folder, so that the next record of
    // every logger, resolved or not, reads the configuration again (and opens
    // files again after the exit handler's work was run by hand). Appenders
    // added with AddAppenderToAll stay. Records written meanwhile by other
    // threads go to what their logger had. Only a program that holds the
    // library's objects (and so the one logging system of its process)
    // reaches it.
    SCRIBBLER_LOCAL static void ResetForTests();

    // Not exported: an appender that every logger writes to besides those of
    // the configuration, until it is removed; configurations read meanwhile
    // keep it (CLogCapture's way in).
    SCRIBBLER_LOCAL void AddAppenderToAll(std::shared_ptr<CAppender> appender);
    SCRIBBLER_LOCAL void RemoveAppenderFromAll(const CAppender* appender);
    SCRIBBLER_LOCAL std::vector<std::shared_ptr<CAppender>> ExtraAppenders() const;

    // The configuration level name ("TRACE", "DEBUG", "INFO", "WARN",
    // "ERROR", "FATAL"; exact) to a level; false for anything else. For the
    // library itself.
    SCRIBBLER_LOCAL static bool ParseLevelName(const std::wstring& name, LogLevel& level);

    CLoggingSystem(const CLoggingSystem&) = delete;
    CLoggingSystem& operator=(const CLoggingSystem&) = delete;

private:
    SCRIBBLER_LOCAL CLoggingSystem();
    SCRIBBLER_LOCAL void CreateDefaultLogging();
    SCRIBBLER_LOCAL void ReadConfiguration();
    SCRIBBLER_LOCAL void ReadUserProgramConfiguration();
    SCRIBBLER_LOCAL void Apply(CLogConfig& config);
    SCRIBBLER_LOCAL void Clear();

    std::atomic<bool> m_configPending;
    bool m_userProgram = false; // under m_initLock
    std::mutex m_initLock;     // the one-time configuration read
    mutable std::mutex m_nameLock; // application name and log folder
    std::wstring m_applicationName;
    std::wstring m_logFolder;
    std::map<std::wstring, LogLevel> m_loggerLevels;
    std::map<std::wstring, std::vector<std::wstring>> m_loggerAppenderRefs;
    mutable std::mutex m_extraLock;
    std::vector<std::shared_ptr<CAppender>> m_extraAppenders;
};
