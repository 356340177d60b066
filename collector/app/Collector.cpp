/*
 * Carries one run of the collector from command line to exit status. Main parses the arguments,
 * settles which task file to use, checks its owner, and loads the optional tasks before it judges
 * the options given, as only that table tells a valid task name from a mistyped one. Control then
 * passes to the dialog, if one was handed in and "ui" was asked for, or to RunCollection in the
 * console. Both work on the path, the option table and the default-run flag that Main leaves in
 * the members.
 */
#include "collector/app/Collector.h"

#include "collector/core/AgentControl.h"
#include "collector/core/FsUtil.h"
#include "platform/product/ProductFolders.h"

namespace Trailsift {

namespace {

const char kDefaultTaskFileName[] = "ZentroTrailsiftInfo.xml";

// Tells the tool's own options from task IDs. Names must come in upper case, as the comparison is
// exact. An option missing here is taken for an optional task and refused when the task file has
// none of that name; "restartagent" needs no entry because Main returns before this check.
bool IsBuiltIn(const std::string& upperName)
{
    for (const char* name : {"HELP", "?", "UI", "HIDECONSOLE", "CONFIGFILE", "COLLECTMINLOGS"})
        if (upperName == name)
            return true;
    return false;
}

} // namespace

// Members are built in the order the class declares them, so m_out and m_variables exist before
// m_file receives them, and m_file before m_runner. Keep that order in the header.
CCollector::CCollector(CAgentProbes probes)
    : m_file(m_out, m_variables), m_runner(m_out, m_file, std::move(probes))
{
}

std::string CCollector::DefaultTaskFile() { return Platform::ProgramFolder() + "/" + kDefaultTaskFileName; }

void CCollector::PrintUsage()
{
    m_out.Printf("\r\nUsage: %s [-configfile configurationfile] [-ui [-hideconsole]] [-collectMinLogs]",
                 m_cmdLine.ProgramPath().c_str());
    m_out.Write("\r\n\r\nOptions:\r\n");
    // Empty until LoadOptionsFromConfig has run, so a usage printed for an early command line
    // error lists the built-in options alone.
    for (const auto& [id, desc] : m_taskOptions)
        m_out.Printf("\t-%s\t\t%s\r\n", id.c_str(), desc.c_str());
    m_out.Write("\t-configfile\t\tCustom defined trailsift configuration file.\r\n");
    m_out.Write("\t-ui\t\t\tOpens the Trailsift Tool UI.\r\n");
    m_out.Write("\t-hideconsole\t\tHides the console window while running the tool, only applicable when ui option is provided.\r\n");
    m_out.Write("\t-collectMinLogs\t\tCollects minimum trailsifts logs.\r\n");
    m_out.Write("\r\nNote: Param '-configfile' is optional, if it is not specified the default config file(if exists) will be used.\r\n");
}

void CCollector::PrintHelp()
{
    // The usage lists the optional tasks of the task file a run would use
    // (the one named, else the default one), when it may be used.
    std::string path;
    // Main answers "help" before it sets m_configPath, so the path is worked out here from the
    // command line.
    if (!m_cmdLine.GetOption("configfile", path) || path.empty())
        path = DefaultTaskFile();
    // A refused file still leads to the usage: CheckTaskFileOwner prints the reason and the task
    // lines are left out.
    if (FileExists(path) && CheckTaskFileOwner(path) == kExitOk)
        LoadOptionsFromConfig(path);
    PrintUsage();
}

void CCollector::LoadOptionsFromConfig(const std::string& path)
{
    // The table describes one file: entries of a file loaded earlier must not remain valid
    // options.
    m_taskOptions.clear();
    if (!m_file.LoadTaskList(path))
        m_out.ErrorPrintf("Parsing failed for XML file: %s.\r\n", path.c_str());
    // Tasks with a non-zero default are not options. IDs that differ only in case share one entry,
    // and the later description replaces the earlier one.
    for (const auto& task : m_file.Tasks())
        if (task->GetDefault() == 0)
            m_taskOptions[Lower(task->ID())] = task->DESC();
}

int CCollector::RunCollection()
{
    if (!FileExists(m_configPath)) {
        m_out.ErrorPrintf("Configuration file %s was not found.\r\n", m_configPath.c_str());
        if (m_dialogMode)
            return kExitTaskFile;
        m_out.Error("Please provide a valid configuration file through the command line option.\r\n");
        PrintUsage();
        return kExitTaskFile;
    }
    m_out.Printf("Using tasks list from file: %s\r\n", m_configPath.c_str());
    // No task was named, so the runner gets an empty task name.
    if (m_defaultRun)
        return m_runner.RunTasks(m_configPath, std::string()) ? kExitOk : kExitTaskFile;
    bool matched = false;
    // Tasks run in the sorted order of the table, not as typed: "-net -disk" runs disk before net.
    // The first one that fails ends the collection.
    for (const auto& entry : m_taskOptions) {
        if (!m_cmdLine.HasOption(entry.first))
            continue;
        matched = true;
        if (!m_runner.RunTasks(m_configPath, entry.first))
            return kExitTaskFile;
    }
    if (!matched) {
        m_out.Error("\r\nInvalid option. Please refer to usage below.\r\n");
        PrintUsage();
        return kExitCommandLine;
    }
    return kExitOk;
}

int CCollector::CheckTaskFileOwner(const std::string& path)
{
    const std::string reason = CTaskFile::CheckOwnership(path);
    if (reason.empty())
        return kExitOk;
    m_out.ErrorPrintf("\r\nThe configuration file %s is not used: %s.\r\n", path.c_str(), reason.c_str());
    return kExitTaskFile;
}

int CCollector::Main(int argc, const char* const* argv)
{
    m_cmdLine.Parse(argc, argv);
    if (m_cmdLine.HasOption("help") || m_cmdLine.HasOption("?")) {
        PrintHelp();
        return kExitOk;
    }
    // Handled before any task file is looked at, so a restart works without one.
    if (m_cmdLine.HasOption("restartagent")) {
        CAgentControl control(m_out);
        return control.RestartAgent() ? kExitOk : kExitAgent;
    }
    std::string value;
    if (m_cmdLine.GetOption("configfile", value)) {
        if (value.empty()) {
            m_out.Error("\r\nPlease enter a valid configuration file name.\r\n");
            PrintUsage();
            return kExitCommandLine;
        }
        m_configPath = value;
        // A file named by the user must exist. A missing default file is not an error yet;
        // RunCollection reports it.
        if (!FileExists(m_configPath)) {
            m_out.ErrorPrintf("\r\nThe provided configuration file %s does not exits.\r\n", m_configPath.c_str());
            return kExitTaskFile;
        }
    }
    if (m_configPath.empty())
        m_configPath = DefaultTaskFile();
    if (FileExists(m_configPath)) {
        // kExitOk is 0, so any other value is a refusal and becomes the exit status before the
        // file is parsed.
        if (const int refused = CheckTaskFileOwner(m_configPath))
            return refused;
        LoadOptionsFromConfig(m_configPath);
        std::map<std::string, std::string> given;
        m_cmdLine.GetOptions(given);
        for (const auto& entry : given) {
            if (IsBuiltIn(entry.first))
                continue;
            // One option that is not built in is enough to turn the default run off; RunCollection
            // then runs just the named tasks.
            m_defaultRun = false;
            const std::string name = Lower(entry.first);
            if (m_taskOptions.count(name))
                continue;
            m_out.ErrorPrintf(
                "\r\nInvalid option. The non-default option '%s' is not a part of the %s configuration file.\r\n",
                name.c_str(), m_configPath.c_str());
            m_out.Error("\r\nTo provide the configuration file containing this non-default option, refer to the usage "
                        "below.\r\n");
            PrintUsage();
            return kExitCommandLine;
        }
    }
    // The dialog gets this object with path and options already settled, and its return value is
    // the exit status. Without a runner, "ui" falls through to the console run.
    if (m_cmdLine.HasOption("ui") && m_dialogRunner) {
        const int status = m_dialogRunner(*this);
        m_out.RemoveLog();
        return status;
    }
    if (m_cmdLine.HasOption("ui"))
        m_out.Write("\r\nThe Trailsift Tool UI is not available on this system; collecting in the console.\r\n");
    if (m_cmdLine.HasOption("collectMinLogs"))
        m_runner.SetMinimumLogs(true);
    const int status = RunCollection();
    m_out.RemoveLog();
    return status;
}

} // namespace Trailsift
