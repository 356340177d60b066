#pragma once
// The inspection's settings from its command line and "config.xml", and
// their writing into the engine's repository as command-line options.
#include "inspection/cmdline/InspectCommandLine.h"

#include <string>
#include <vector>

class CRepository2;

namespace Lookglass {

struct InspectionConfig {
    bool silent = false;
    bool reportMode = false; // option r
    bool zip = false;        // option z
    std::wstring actions;    // "path;path;"
    std::wstring scripts;
    std::wstring reportPath;
    std::wstring configPath;
    ParamMap params;         // config.xml's parameters
    int timeoutSeconds = 0;  // "TimeOut"; 0: no limit
};

// Reads the options (`engineFolder` and `baseFolder` end with "/") and,
// without option "a", config.xml; empty lists fall back to the engine
// folder's "*.act", then "*.lua" files (absolute paths: the process's
// folder is never changed).
InspectionConfig ReadInspectionConfig(const CInspectCommandLine& commandLine, const std::wstring& engineFolder,
                                      const std::wstring& baseFolder);

// The files a run without a window was told of, checked before it starts
// (the window's run takes them as they are and the engine logs what it
// cannot read): "-a" and "-s" each name at least one readable file, "-x" is
// one, an absolute "-o" lies in a folder that exists. False with the reason.
// The entries of a list that cannot be read go to `skipped` ("no readable
// file: <path> (option -s)"): the engine runs the others.
bool CheckNamedFiles(const CInspectCommandLine& commandLine, const std::wstring& engineFolder, std::wstring& error,
                     std::vector<std::wstring>& skipped);

// Empties the repository, writes the empty one to its file at once (no
// setting of an earlier inspection survives), then stores the options in
// their fixed order followed by config.xml's parameters by name.
void WriteCmdlineOptions(CRepository2& repository, const InspectionConfig& config);

} // namespace Lookglass
