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

    // The document ReplaceConfigFile writes: the appender "CmdLineAppender"
    // (XML records to "prlog") and the logger "Wardkeep" at the given level,
    // inside a "loggers" container where the reader looks for loggers.
    static std::wstring ReplacementDocument(const std::wstring& levelName);
};
