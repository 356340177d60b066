/*
 * Turns one configured menu entry into something that can be shown and run. The constructor
 * expands and normalises the configured strings, Initialize then finds the program or binds the
 * library's functions through the plug-in loader, and ExecuteActionFunction runs the result.
 * GetStatus may be asked between these steps and remembers its last answer. An entry holds at most
 * one counted reference to its library and gives it back through the loader, so the loader must
 * outlive the entries that loaded from it.
 */
#include "systray/menu/SysTrayMenuItem.h"

#include "platform/product/ProductFolders.h"
#include "platform/process/ProcessUtilsLauncher.h"
#include "platform/text/TextUtil.h"
#include "platform/text/Utf.h"
#include "systray/menu/Spawner.h"
#include "systray/plugins/PluginLoader.h"
#include "systray/plugins/PluginState.h"
#include "utilities/ReplaceAll.h"

#include <utility>

CLogger CSysTrayMenuItem::logger("CSysTrayMenuItem");

namespace {

// "\" to "/", runs of "/" to one, no trailing "/" (except the root).
std::wstring NormaliseFolder(std::wstring folder)
{
    // For example "\opt\\tray\" becomes "/opt/tray", while "/" alone stays as it is because the
    // last step needs more than one character.
    std::wstring out;
    for (wchar_t c : folder) {
        c = c == L'\\' ? L'/' : c;
        if (c == L'/' && !out.empty() && out.back() == L'/')
            continue;
        out += c;
    }
    if (out.size() > 1 && out.back() == L'/')
        out.pop_back();
    return out;
}

// The cast cannot check the signature: F must match what the library really exports under that
// name. A null symbol stays null, which the callers test.
template <typename F>
F Bind(IPluginLoader& loader, void* library, const std::wstring& name)
{
    return reinterpret_cast<F>(loader.Symbol(library, name));
}

} // namespace

// The three flags at the end read the members and not the parameters, which have been moved from
// by then. This relies on the strings being declared before the flags in the class, since members
// are initialised in declaration order. A status function of blanks only counts as none.
CSysTrayMenuItem::CSysTrayMenuItem(std::wstring id, std::wstring textId, int commandId, int kind, void* subMenu,
                                   bool isDefault, std::wstring implementor, std::wstring exe, std::wstring folder,
                                   std::wstring parameters, std::wstring dll, std::wstring statusFunction,
                                   std::wstring actionFunction)
    : m_id(std::move(id)), m_textId(std::move(textId)), m_commandId(commandId), m_kind(kind), m_subMenu(subMenu),
      m_default(isDefault), m_implementor(std::move(implementor)), m_exe(std::move(exe)),
      m_folder(NormaliseFolder(ExpandPathVariables(folder))), m_parameters(ExpandPathVariables(parameters)),
      m_dll(std::move(dll)), m_statusFunction(std::move(statusFunction)), m_actionFunction(std::move(actionFunction)),
      m_separator(Platform::AsciiLower(m_id) == L"separator"),
      m_isLibrary(Platform::AsciiLower(m_implementor) == L"dll"),
      m_hasStatusFunction(!Platform::Trim(m_statusFunction).empty())
{
}

// The library reference changes hands: the source's m_library becomes null, so its destructor
// releases nothing and the loader's count stays right. A plain copy of the pointer would release
// one reference twice.
CSysTrayMenuItem::CSysTrayMenuItem(CSysTrayMenuItem&& other) noexcept
    : m_id(std::move(other.m_id)), m_textId(std::move(other.m_textId)), m_commandId(other.m_commandId),
      m_kind(other.m_kind), m_subMenu(other.m_subMenu), m_default(other.m_default),
      m_implementor(std::move(other.m_implementor)), m_exe(std::move(other.m_exe)),
      m_folder(std::move(other.m_folder)), m_parameters(std::move(other.m_parameters)),
      m_dll(std::move(other.m_dll)), m_statusFunction(std::move(other.m_statusFunction)),
      m_actionFunction(std::move(other.m_actionFunction)), m_status(other.m_status), m_action(other.m_action),
      m_library(std::exchange(other.m_library, nullptr)), m_loader(other.m_loader),
      m_program(std::move(other.m_program)), m_lastStatus(other.m_lastStatus), m_separator(other.m_separator),
      m_isLibrary(other.m_isLibrary), m_hasStatusFunction(other.m_hasStatusFunction),
      m_textGeneration(other.m_textGeneration), m_text(std::move(other.m_text))
{
}

CSysTrayMenuItem::~CSysTrayMenuItem()
{
    ReleaseLibrary();
}

std::wstring CSysTrayMenuItem::ExpandPathVariables(const std::wstring& text)
{
    std::wstring out = text;
    ReplaceAll(out, L"$SYSTEM_DIR", L"/usr/bin");
    // "$WINDOWS_DIR/etc" becomes "//etc". In a folder NormaliseFolder reduces that to "/etc"; in
    // parameters the double slash stays.
    ReplaceAll(out, L"$WINDOWS_DIR", L"/");
    // No plug-in told the install folder: the tray's own folder, where the
    // installer puts the agent's programs.
    const std::wstring install =
        SysTray::InstallFolder().empty() ? Platform::Utf8ToWide(Platform::ProgramFolder()) : SysTray::InstallFolder();
    ReplaceAll(out, L"$INSTALL_DIR", install.c_str());
    return out;
}

bool CSysTrayMenuItem::Initialize(IPluginLoader& loader)
{
    // Headings and separators have nothing to find or bind, so they are accepted whatever their
    // other fields say.
    if (m_kind == kSubMenu || IsSeparator())
        return true;
    return IsLibraryEntry() ? InitializeLibrary(loader) : InitializeProgram(loader);
}

bool CSysTrayMenuItem::InitializeProgram(IPluginLoader& loader)
{
    // On failure the loader leaves m_program empty, which is what ExecuteActionFunction later
    // tests.
    if (!loader.FindProgram(m_folder, m_exe, m_program)) {
        QVN_LOG(logger, ERROR, L"Could not find file " << m_exe << L" in folder " << m_folder);
        return false;
    }
    return true;
}

bool CSysTrayMenuItem::InitializeLibrary(IPluginLoader& loader)
{
    // Bound at an earlier build: libraries stay mapped, so the functions
    // found then are still the ones (and each build need not look again).
    if (m_library && m_action && (m_status || !m_hasStatusFunction)) {
        // The status is asked again even when nothing is rebound, because the answer may differ at
        // each build. Without a status function GetStatus gives 1, so the entry is kept.
        const int status = GetStatus();
        return status != 0 && status != 3;
    }
    // Gives back a reference left by an earlier, incomplete attempt before Load counts a new one;
    // otherwise the count would grow with each build.
    ReleaseLibrary();
    m_loader = &loader;
    m_library = loader.Load(m_dll);
    if (!m_library) {
        QVN_LOG(logger, ERROR, L"Could not load DLL " << m_dll);
        return false;
    }
    if (m_hasStatusFunction) {
        m_status = Bind<TraylampStatusFunction>(loader, m_library, m_statusFunction);
        if (!m_status) {
            QVN_LOG(logger, ERROR,
                    L"Could not get address for status function " << m_statusFunction << L" in DLL " << m_dll);
            ReleaseLibrary();
            return false;
        }
        // With 0 or 3 the entry is left out before its action function is looked up. m_action is
        // then still null, so the next Initialize skips the shortcut above and goes through the
        // whole binding again.
        const int status = GetStatus();
        // Kept loaded and bound: a later refresh asks again.
        if (status == 0 || status == 3)
            return false;
    }
    m_action = Bind<TraylampActionFunction>(loader, m_library, m_actionFunction);
    if (!m_action) {
        QVN_LOG(logger, ERROR,
                L"Could not get address for action function " << m_actionFunction << L" in DLL " << m_dll);
        ReleaseLibrary();
        return false;
    }
    return true;
}

void CSysTrayMenuItem::ReleaseLibrary()
{
    // The function pointers are cleared along with the library, so neither can be called without a
    // reference being held.
    if (m_library && m_loader)
        m_loader->Release(m_library);
    m_library = nullptr;
    m_status = nullptr;
    m_action = nullptr;
}

int CSysTrayMenuItem::GetStatus()
{
    // Entries without a bound status function, programs included, report 1 and so pass the tests
    // for 0 and 3.
    m_lastStatus = m_isLibrary && m_status ? m_status() : 1;
    return m_lastStatus;
}

int CSysTrayMenuItem::ExecuteActionFunction(ISpawner& spawner)
{
    // A library entry whose action was never bound does nothing and gives 0, the same value a
    // program entry gives.
    if (IsLibraryEntry())
        return m_action ? m_action() : 0;
    if (m_program.empty()) {
        QVN_LOG(logger, ERROR, L"Could not find file " << m_exe << L" in folder " << m_folder);
        return 0;
    }
    // The resolved file runs, under the name the entry gives it: a program
    // may choose what it does by that name.
    const std::wstring name = m_folder + L"/" + m_exe;
    QVN_LOG(logger, INFO, L"Executing command " << name << L" " << m_parameters);
    std::vector<std::string> args;
    for (const std::wstring& arg : Platform::SplitCommandLine(m_parameters))
        args.push_back(Platform::WideToUtf8(arg));
    // The outcome of Spawn is not passed on: 0 comes back whether or not the program started, and
    // the spawner logs a failure itself.
    spawner.Spawn(m_program, Platform::WideToUtf8(name), args, Platform::WideToUtf8(m_folder));
    return 0;
}
