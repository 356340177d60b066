#pragma once
// The collector's run: the command line, the optional-task table, the
// usage text and one collection in the console.
#include "collector/core/CommandLine.h"
#include "collector/core/Output.h"
#include "collector/core/PathVariables.h"
#include "collector/tasks/TaskFile.h"
#include "collector/tasks/TaskRunner.h"

#include <functional>
#include <map>
#include <string>

namespace Trailsift {

// Exit statuses of the program.
enum ExitStatus : int {
    kExitOk = 0,
    kExitCommandLine = 2,
    kExitTaskFile = 3,     // missing, refused or unparsable task file: nothing ran
    kExitAgent = 4,        // the agent restart asked for failed
    kExitNoDisplay = 5,    // "ui" without a display the dialog can open on
};

class CCollector {
public:
    explicit CCollector(CAgentProbes probes = CAgentProbes::Real());

    int Main(int argc, const char* const* argv);

    COutput& Output() { return m_out; }
    void PrintUsage();
    // "help": the usage with the optional tasks of the task file in use.
    void PrintHelp();
    void LoadOptionsFromConfig(const std::string& path);
    // One collection with the configuration path; an exit status.
    int RunCollection();

    const std::map<std::string, std::string>& TaskOptions() const { return m_taskOptions; }
    static std::string DefaultTaskFile();

    // The dialog of the "ui" option lives apart (collector/ui/): main hands
    // it in. It returns the exit status.
    using DialogRunner = std::function<int(CCollector&)>;
    void SetDialogRunner(DialogRunner runner) { m_dialogRunner = std::move(runner); }
    // In the dialog a missing task file is reported without the usage.
    void SetDialogMode(bool on) { m_dialogMode = on; }
    CTaskRunner& Runner() { return m_runner; }

private:
    int CheckTaskFileOwner(const std::string& path);

    COutput m_out;
    CCommandLineInfoEx m_cmdLine;
    CPathVariables m_variables;
    CTaskFile m_file;
    CTaskRunner m_runner;
    std::string m_configPath;
    bool m_defaultRun = true;
    bool m_dialogMode = false;
    DialogRunner m_dialogRunner;
    std::map<std::string, std::string> m_taskOptions; // lower-cased ID -> DESC
};

} // namespace Trailsift
