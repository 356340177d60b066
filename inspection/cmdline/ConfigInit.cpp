/*
 * Turns parsed options into the settings of one inspection and stores them in the engine's
 * repository. CheckNamedFiles and ReadInspectionConfig expand relative names with the same
 * helpers, so the paths that were checked are the paths that run. ReadInspectionConfig fills the
 * gaps in steps: command line first, then config.xml, then the files found in the engine folder.
 * WriteCmdlineOptions takes the finished InspectionConfig and decides nothing more about which
 * files run.
 */
#include "inspection/cmdline/ConfigInit.h"

#include "engine/Repository2.h"
#include "logging/Logger.h"
#include "platform/text/Utf.h"

#include <sys/stat.h>
#include <unistd.h>

namespace Lookglass {

namespace {

CLogger s_configInitLogger("CLookglassDlg");

// A value that cannot be stored is logged and the caller goes on with the next one; SetText does
// the same.
void SetInt(CRepository2& repository, const wchar_t* name, int value)
{
    if (!repository.SetCmdlineOption(name, value))
        QVN_LOG(s_configInitLogger, ERROR, L"[CLookglassDlg::ConfigInit] cannot store " << name);
}

void SetText(CRepository2& repository, const std::wstring& name, const std::wstring& value)
{
    CRepository2::Text text(value.c_str());
    if (!repository.SetCmdlineOption(CRepository2::Text(name.c_str()), text))
        QVN_LOG(s_configInitLogger, ERROR, L"[CLookglassDlg::ConfigInit] cannot store " << name);
}

// A missing option and one given without a value both come back as an empty string. Where the
// difference matters, the callers ask HasOption first.
std::wstring Option(const CInspectCommandLine& commandLine, const wchar_t* name)
{
    std::wstring value;
    commandLine.GetOption(name, value);
    return value;
}

// The engine folder was the current folder of the engine's own program:
// relative names given to the inspection mean files there, whatever folder
// it was started from.
std::wstring BelowFolder(const std::wstring& folder, const std::wstring& path)
{
    // An empty path stays empty instead of becoming the bare folder, because ReadInspectionConfig
    // tests for empty to choose its defaults. The folder must end with "/": "/e/" and "a.act" give
    // "/e/a.act".
    return path.empty() || path[0] == L'/' ? path : folder + path;
}

std::wstring ListBelowFolder(const std::wstring& folder, const std::wstring& list)
{
    // Separators and empty entries are kept as they stand: with the folder "/e/", the list
    // "a.act;/x/b.act;" becomes "/e/a.act;/x/b.act;". The part after the closing ";" is empty and
    // gets no folder.
    std::wstring out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = list.find(L';', at);
        out += BelowFolder(folder, list.substr(at, end == std::wstring::npos ? end : end - at));
        if (end == std::wstring::npos)
            return out;
        out += L';';
        at = end + 1;
    }
}

bool IsReadableFile(const std::wstring& path)
{
    const std::string narrow = Platform::WideToUtf8(path);
    struct stat st{};
    // stat follows symbolic links, so a link to a regular file passes. The type is tested as well
    // because a folder can also be readable.
    return ::stat(narrow.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(narrow.c_str(), R_OK) == 0;
}

bool IsFolder(const std::string& path)
{
    struct stat st{};
    // An empty path stands for the root: CheckNamedFiles cuts "/r.xml" before its last "/", which
    // leaves nothing.
    return ::stat(path.empty() ? "/" : path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

bool CheckNamedFiles(const CInspectCommandLine& commandLine, const std::wstring& engineFolder, std::wstring& error,
                     std::vector<std::wstring>& skipped)
{
    // Entries are added option by option, so after a false return the list may already hold some
    // from -a when -s or a later option was the one that failed.
    skipped.clear();
    for (const wchar_t* name : {L"a", L"s"}) {
        if (!commandLine.HasOption(name))
            continue;
        const std::wstring list = ListBelowFolder(engineFolder, Option(commandLine, name));
        const std::wstring option = std::wstring(L" (option -") + name + L")";
        bool any = false;
        bool readable = false;
        std::vector<std::wstring> unreadable;
        std::size_t at = 0;
        // Without a further ";" the entry runs to the end of the list and at becomes size + 1,
        // which ends the loop.
        while (at < list.size()) {
            std::size_t end = list.find(L';', at);
            if (end == std::wstring::npos)
                end = list.size();
            const std::wstring entry = list.substr(at, end - at);
            at = end + 1;
            // An empty entry (";;", a closing ";") names nothing.
            if (entry.empty())
                continue;
            any = true;
            if (IsReadableFile(entry))
                readable = true;
            else
                unreadable.push_back(entry);
        }
        if (!any) {
            error = std::wstring(L"the option -") + name + L" names no file";
            return false;
        }
        // One readable file is enough to go on. With "a.act;b.act" and only a.act readable, b.act
        // is reported as skipped; with neither readable, the error names both and the run is
        // refused.
        if (!readable) {
            std::wstring all;
            for (const std::wstring& entry : unreadable)
                all += (all.empty() ? L"" : L"; ") + entry;
            error = L"no readable file: " + all + option;
            return false;
        }
        for (const std::wstring& entry : unreadable)
            skipped.push_back(L"no readable file: " + entry + option);
    }
    if (commandLine.HasOption(L"x")) {
        const std::wstring config = BelowFolder(engineFolder, Option(commandLine, L"x"));
        if (!IsReadableFile(config)) {
            error = L"no readable file: " + config + L" (option -x)";
            return false;
        }
    }
    const std::wstring report = Option(commandLine, L"o");
    // Just an absolute report path is tested here. A relative one will be joined to the base
    // folder, which this function is not given.
    if (!report.empty() && report[0] == L'/') {
        const std::string narrow = Platform::WideToUtf8(report);
        // Cuts the file name off: "/data/r.xml" is tested as "/data".
        if (!IsFolder(narrow.substr(0, narrow.rfind('/')))) {
            error = L"the report's folder does not exist: " + report + L" (option -o)";
            return false;
        }
    }
    return true;
}

InspectionConfig ReadInspectionConfig(const CInspectCommandLine& commandLine, const std::wstring& engineFolder,
                                      const std::wstring& baseFolder)
{
    InspectionConfig config;
    if (commandLine.HasOption(L"silent")) {
        config.silent = true;
        QVN_LOG(s_configInitLogger, DEBUG, L"[CLookglassDlg::ConfigInit] silent mode on");
    }
    config.actions = ListBelowFolder(engineFolder, Option(commandLine, L"a"));
    config.scripts = ListBelowFolder(engineFolder, Option(commandLine, L"s"));
    // The report is the inspection's own: a relative one goes to the base.
    config.reportPath = BelowFolder(baseFolder, Option(commandLine, L"o"));
    config.configPath = BelowFolder(engineFolder, Option(commandLine, L"x"));
    if (commandLine.HasOption(L"r")) {
        config.reportMode = true;
        QVN_LOG(s_configInitLogger, DEBUG, L"[CLookglassDlg::ConfigInit] Display report when complete");
    }
    if (commandLine.HasOption(L"z")) {
        config.zip = true;
        QVN_LOG(s_configInitLogger, DEBUG, L"[CLookglassDlg::ConfigInit] Create zip when complete");
    }
    if (config.reportPath.empty())
        config.reportPath = baseFolder + L"Inspection_Report.xml";
    if (config.configPath.empty())
        config.configPath = engineFolder + L"config.xml";
    // The configuration file is read only while no action was named, so with -a its parameters and
    // its TimeOut do not apply either. With -s alone it is still read, and its actions are added
    // to the scripts. The result of ReadConfigXml is not needed: after a failure the list is still
    // empty and the next step takes over.
    if (config.actions.empty()) {
        ReadConfigXml(config.configPath, config.actions, config.params);
        int timeout = 0;
        // Zero or a negative number leaves timeoutSeconds at 0, which means no limit.
        if (GetIntParam(config.params, L"TimeOut", timeout) && timeout > 0)
            config.timeoutSeconds = timeout;
    }
    // The folder is searched only when neither list has anything, and Lua files are looked for
    // only when it holds no .act file. A folder with both kinds therefore runs its actions alone.
    if (config.actions.empty() && config.scripts.empty()) {
        config.actions = ListFilesByPattern(engineFolder, L".act");
        if (config.actions.empty())
            config.scripts = ListFilesByPattern(engineFolder, L".lua");
    }
    QVN_LOG(s_configInitLogger, DEBUG, L"[CLookglassDlg::ConfigInit] actions: " << config.actions);
    QVN_LOG(s_configInitLogger, DEBUG, L"[CLookglassDlg::ConfigInit] scripts: " << config.scripts);
    QVN_LOG(s_configInitLogger, DEBUG, L"[CLookglassDlg::ConfigInit] config: " << config.configPath);
    QVN_LOG(s_configInitLogger, DEBUG, L"[CLookglassDlg::ConfigInit] report: " << config.reportPath);
    return config;
}

void WriteCmdlineOptions(CRepository2& repository, const InspectionConfig& config)
{
    // The order matters: the repository is saved while empty, and the options are set after that.
    // Nothing in this function calls Serialize again.
    repository.Clear();
    repository.Serialize();
    SetInt(repository, L"CMDLINE_SHOWDATACHGSINSYSTRAY", 0);
    SetInt(repository, L"CMDLINE_NO_DOWNLOAD", 1);
    // The run flags are derived from the lists, so a flag of 1 always comes with a non-empty list.
    // An empty list is still written, next to its 0.
    SetInt(repository, L"CMDLINE_RUN_ACTIONS", config.actions.empty() ? 0 : 1);
    SetText(repository, L"CMDLINE_ACTION_LIST", config.actions);
    SetInt(repository, L"CMDLINE_RUN_SCRIPTS", config.scripts.empty() ? 0 : 1);
    SetText(repository, L"CMDLINE_SCRIPT_LIST", config.scripts);
    SetInt(repository, L"CMDLINE_NO_CERT_POLL", 1);
    SetInt(repository, L"CMDLINE_DATA_PATH", 1);
    SetInt(repository, L"CMDLINE_SAVE_OUTPUT", 1);
    SetText(repository, L"CMDLINE_OUTPUT_PATH", config.reportPath);
    SetInt(repository, L"CMDLINE_SHOW_REPORT", config.reportMode ? 1 : 0);
    SetInt(repository, L"CMDLINE_CREATE_ZIP", config.zip ? 1 : 0);
    // std::map orders by wchar_t value: the ordinal order of the names.
    for (const auto& param : config.params)
        SetText(repository, param.first, param.second);
}

} // namespace Lookglass
