#include "systray/plugins/PluginState.h"

namespace SysTray {

std::wstring& ProductText()
{
    static std::wstring text;
    return text;
}

std::wstring& InstallFolder()
{
    static std::wstring folder;
    return folder;
}

} // namespace SysTray
