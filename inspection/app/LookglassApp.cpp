/*
 * Runs the program from its raw arguments to its exit code. The words are first sorted into a
 * Launch that stays unchanged afterwards; help and the headless checks are answered from it before
 * the instance lock is taken or a folder is prepared. Then come the lock, the base folder and the
 * session options, and a failure in taking the lock or preparing the folders leaves through
 * StartupFailed with 1. Last, either RunHeadless or the Qt window drives an inspection session
 * built on those options, and its code becomes the result.
 */
#include "inspection/app/LookglassApp.h"

#include "inspection/cmdline/ConfigInit.h"
#include "inspection/cmdline/InspectCommandLine.h"
#include "inspection/headless/HeadlessView.h"
#include "inspection/session/Startup.h"
#include "inspection/session/WindowEntry.h"
#include "logging/Logger.h"
#include "platform/text/Utf.h"

#include <QCoreApplication>

#include <cstdio>
#include <string>
#include <vector>

namespace Lookglass {

namespace {

CLogger s_lookglassAppLogger("CLookglassApp");

const wchar_t* const kHeadlessWord = L"--headless";

struct Launch {
    std::vector<std::wstring> args; // without the program and --headless
    CInspectCommandLine options;
    bool headless = false;
    bool silent = false;
    std::wstring baseOption;
    std::wstring commandLine;
};

// The --headless word is dropped wherever it stands and its neighbours close up: "-o --headless
// r.xml" leaves "-o r.xml", so r.xml is still the value of -o.
Launch ReadLaunch(int argc, char** argv)
{
    Launch launch;
    for (int i = 0; i < argc; ++i) {
        const std::wstring word = Platform::Utf8ToWide(argv[i]);
        launch.commandLine += (i ? L" " : L"") + word;
        if (i == 0)
            continue;
        if (word == kHeadlessWord)
            launch.headless = true;
        else
            launch.args.push_back(word);
    }
    launch.options.Parse(launch.args);
    launch.silent = launch.options.HasOption(L"silent");
    launch.options.GetOption(L"b", launch.baseOption);
    return launch;
}

// A run without a window is checked before anything is made: a wrong word
// or a missing file would otherwise run an inspection of nothing, or wait
// for work that never comes.
bool CheckHeadless(const Launch& launch, std::wstring& error, std::vector<std::wstring>& skipped)
{
    // Words come before files: the && stops at the first failure, so the files are looked up only
    // for options already known to carry their values.
    return CheckHeadlessWords(launch.args, error) &&
           CheckNamedFiles(launch.options, RulewrightFolder(), error, skipped);
}

int StartupFailed(const Launch& launch, int& argc, char** argv, const std::wstring& text)
{
    QVN_LOG(s_lookglassAppLogger, ERROR, L"[CLookglassApp::InitInstance] " << text);
    if (launch.headless || launch.silent)
        std::fprintf(stderr, "Lookglass: %s\n", Platform::WideToUtf8(text).c_str());
    else
        ShowStartupError(argc, argv, text);
    return 1;
}

} // namespace

int RunLookglass(int argc, char** argv)
{
    // Before any thread: every later name without "Global\" is our own.
    UseOwnIpcNamespace();
    const Launch launch = ReadLaunch(argc, argv);
    // Help goes ahead of CheckHeadless, which would refuse "--help" as an unknown option, and
    // ahead of the lock, so it also works while another copy runs.
    if (AsksForHelp(launch.args)) {
        std::fputs(InspectUsage().c_str(), stdout);
        return 0;
    }
    std::wstring error;
    std::vector<std::wstring> skipped;
    if (launch.headless && !CheckHeadless(launch, error, skipped)) {
        std::fprintf(stderr, "Lookglass: %s\n%s", Platform::WideToUtf8(error).c_str(), InspectUsage().c_str());
        return static_cast<int>(InspectionEnd::Usage);
    }
    // The rest of the list runs; each entry left out is said here and logged below.
    for (const std::wstring& entry : skipped)
        std::fprintf(stderr, "Lookglass: skipped: %s\n", Platform::WideToUtf8(entry).c_str());

    // A local of the whole function, so it lives until the inspection has returned. A refusal with
    // an empty error is taken to mean that another copy is running.
    CInstanceLock instance;
    if (!instance.Take(error))
        return StartupFailed(launch, argc, argv,
                             error.empty() ? L"Another copy of Lookglass is already running" : error);

    std::wstring base;
    std::wstring note;
    if (!ResolveBaseFolder(launch.baseOption, base, error) || !PrepareInspectionFolders(base, error, note))
        return StartupFailed(launch, argc, argv, error);
    for (const std::wstring& entry : skipped)
        QVN_LOG(s_lookglassAppLogger, WARN, L"[CLookglassApp::InitInstance] Skipped: " << entry);

    QVN_LOG(s_lookglassAppLogger, DEBUG, L"[CLookglassApp::InitInstance] Command line = " << launch.commandLine);
    QVN_LOG(s_lookglassAppLogger, INFO, L"[CLookglassApp::InitInstance] Starting Lookglass Dialog");

    SessionOptions options;
    options.args = launch.args;
    options.folders.engine = RulewrightFolder();
    options.folders.base = base;
    if (!note.empty())
        options.startNotes.push_back(note);

    int code = 0;
    if (launch.headless) {
        // The application object must exist before RunHeadless, whose timers and exec() depend on
        // it.
        QCoreApplication app(argc, argv);
        code = RunHeadless(options, stdout);
    } else {
        // The factory below captures by reference, so the engine, the actions and the options must
        // live until RunInspectionWindow returns.
        const std::unique_ptr<IEngineHost> engine = IEngineHost::Create();
        const std::unique_ptr<IActionSource> actions = IActionSource::Create();
        code = RunInspectionWindow(
            argc, argv,
            [&](IInspectionView& view) {
                return std::make_unique<CInspectionSession>(view, *engine, *actions, options);
            },
            launch.silent);
    }
    QVN_LOG(s_lookglassAppLogger, INFO, L"[CLookglassApp::InitInstance] Inspection Complete.");
    return code;
}

} // namespace Lookglass
