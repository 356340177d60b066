// The plug-in libraries of CSysTrayIconDlg: start, end, language, tick.
#include "platform/text/Locale.h"
#include "platform/text/TextUtil.h"
#include "systray/TraylampPlugin.h"
#include "systray/dialog/SysTrayIconDlg.h"
#include "systray/plugins/PluginLoader.h"
#include "systray/plugins/PluginState.h"

void CSysTrayIconDlg::LogMissing(const std::wstring& function, const std::wstring& library)
{
    // The same words for every kind of export.
    QVN_LOG(logger, ERROR, L"Could not get address for status function " << function << L" in DLL " << library);
}

bool CSysTrayIconDlg::InitializeDlls()
{
    QVN_TRACER(logger, "CSysTrayIconDlg::InitializeDlls");
    IPluginLoader& loader = m_ports.loader;
    for (const auto& [name, function] : m_initFunctions) {
        // The first library ever visited keeps the tick.
        if (m_timerLibrary.empty())
            m_timerLibrary = name;
        void* library = loader.Load(name);
        if (!library) {
            QVN_LOG(logger, ERROR, L"Could not load DLL " << name);
            return false;
        }
        if (Platform::Trim(function).empty())
            continue;
        auto init = reinterpret_cast<TraylampInitFunction>(loader.Symbol(library, function));
        if (!init) {
            LogMissing(function, name);
            loader.Release(library);
            return false;
        }
        init(&SysTray::ProductText(), &SysTray::InstallFolder());
    }
    return true;
}

void CSysTrayIconDlg::UninitializeDlls()
{
    QVN_TRACER(logger, "CSysTrayIconDlg::UninitializeDlls");
    IPluginLoader& loader = m_ports.loader;
    for (const auto& [name, function] : m_uninitFunctions) {
        void* library = loader.Find(name);
        if (!library)
            QVN_LOG(logger, ERROR, L"Could not load DLL " << name);
        if (Platform::Trim(function).empty())
            continue;
        auto uninit = reinterpret_cast<TraylampUninitFunction>(loader.Symbol(library, function));
        if (uninit)
            uninit();
        else
            LogMissing(function, name);
        if (library)
            loader.Release(library);
    }
}

std::wstring CSysTrayIconDlg::GetCurrentLanguage()
{
    QVN_TRACER(logger, "CSysTrayIconDlg::GetCurrentLanguage");
    std::wstring name, function;
    if (!m_langFunctions.empty()) {
        name = m_langFunctions.begin()->first;
        function = m_langFunctions.begin()->second;
    }
    if (name.empty())
        name = m_timerLibrary;
    // No plug-in named at all: nothing to load and nothing wrong.
    void* library = nullptr;
    if (!name.empty()) {
        library = m_ports.loader.Load(name);
        if (!library)
            QVN_LOG(logger, ERROR, L"Could not load DLL " << name);
    }
    if (!library)
        return UserLocaleLanguage();
    std::wstring language;
    if (!Platform::Trim(function).empty()) {
        auto lang = reinterpret_cast<TraylampLangFunction>(m_ports.loader.Symbol(library, function));
        if (lang) {
            language = lang();
        } else {
            LogMissing(function, name);
            m_ports.loader.Release(library);
        }
    }
    language = Platform::Trim(language);
    return language.empty() ? std::wstring(L"1033") : language;
}

std::wstring CSysTrayIconDlg::UserLocaleLanguage()
{
    // The plug-ins give no language: the user's own locale chooses the
    // skin's texts (none when the locale names a language unknown here).
    const uint32_t id = m_ports.userLanguage ? m_ports.userLanguage() : Platform::UserLanguageId();
    if (id == 0) {
        QVN_LOG(logger, DEBUG, L"No language from the plug-ins or the user's locale.");
        return std::wstring();
    }
    QVN_LOG(logger, DEBUG, L"No language from the plug-ins; the user's locale gives " << id);
    return std::to_wstring(id);
}

void CSysTrayIconDlg::CallOnTimer()
{
    QVN_TRACER(logger, "CSysTrayIconDlg::CallOnTimer");
    // No plug-in configured: the tick has no one to call.
    if (m_timerLibrary.empty())
        return;
    IPluginLoader& loader = m_ports.loader;
    std::wstring why;
    void* library = loader.Load(m_timerLibrary, why);
    if (!library) {
        TickFailed(L"Could not load DLL " + m_timerLibrary + L": " + why);
        return;
    }
    auto tick = reinterpret_cast<TraylampTimerFunction>(loader.Symbol(library, L"" TRAYLAMP_TIMER_EXPORT));
    if (tick) {
        m_tickFailure.clear();
        tick();
    } else {
        TickFailed(L"Could not get address for status function " TRAYLAMP_TIMER_EXPORT L" in DLL " + m_timerLibrary);
        loader.Release(library);
    }
}

void CSysTrayIconDlg::TickFailed(const std::wstring& failure)
{
    // Every 5 seconds the same failure would fill the log: it is told once,
    // and again only when it changes.
    if (failure == m_tickFailure)
        return;
    m_tickFailure = failure;
    QVN_LOG(logger, ERROR, failure << L" (told again only when this changes)");
}
