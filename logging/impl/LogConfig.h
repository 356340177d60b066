#pragma once
// The reader of "logconfig.xml": the appender elements, and the logger
// elements of the container element that follows the last appender.
// Internal to the library; its tests and fuzz target reach it through the
// library's objects.
#include "logging/impl/Appender.h"
#include "logging/Logger.h"

#include <map>
#include <string>
#include <vector>

struct CLogConfig {
    std::vector<CAppenderSettings> appenders; // in file order
    std::map<std::wstring, LogLevel> levels;
    std::map<std::wstring, std::vector<std::wstring>> appenderRefs;

    // False when the document cannot be parsed or has no root element; the
    // caller then builds the default configuration.
    static bool Parse(const std::wstring& document, CLogConfig& out);
    static bool Load(const std::string& path, CLogConfig& out);
    // Load for a program run by a signed-in user: the file is read only when
    // it is a plain file of root's or the effective user's that neither
    // group nor others may write, reached through folders that pass the
    // same test (links only where root or the user placed them). False, and
    // `out` untouched, for a file that is missing, refused or unparsable.
    static bool LoadTrusted(const std::string& path, CLogConfig& out);

    // A user program's configuration when none is found: INFO and more
    // severe to one appender "defaultAppender" with XML records, bounded as
    // the configuration shipped for the machine bounds the agent's files.
    static std::wstring UserDefaultDocument();

    // The document ReplaceConfigFile writes: the appender "CmdLineAppender"
    // (XML records to "prlog") and the logger "Wardkeep" at the given level,
    // inside a "loggers" container where the reader looks for loggers.
    static std::wstring ReplacementDocument(const std::wstring& levelName);
};
