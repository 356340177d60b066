// The plug-in libraries of CSysTrayIconDlg: start, end, language, tick.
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
    IPluginLoader& loader = m_ports.loader;
    void* library = loader.Load(name);
    if (!library) {
        QVN_LOG(logger, ERROR, L"Could not load DLL " << name);
        return std::wstring();
    }
    std::wstring language;
    if (!Platform::Trim(function).empty()) {
        auto lang = reinterpret_cast<TraylampLangFunction>(loader.Symbol(library, function));
        if (lang) {
            language = lang();
        } else {
            LogMissing(function, name);
            loader.Release(library);
        }
    }
    language = Platform::Trim(language);
    return language.empty() ? std::wstring(L"1033") : language;
}

void CSysTrayIconDlg::CallOnTimer()
{
    IPluginLoader& loader = m_ports.loader;
    void* library = loader.Load(m_timerLibrary);
    if (!library) {
        QVN_LOG(logger, ERROR, L"Could not load DLL " << m_timerLibrary);
        return;
    }
    auto tick = reinterpret_cast<TraylampTimerFunction>(loader.Symbol(library, L"" TRAYLAMP_TIMER_EXPORT));
    if (tick) {
        tick();
    } else {
        LogMissing(L"" TRAYLAMP_TIMER_EXPORT, m_timerLibrary);
        loader.Release(library);
    }
}
