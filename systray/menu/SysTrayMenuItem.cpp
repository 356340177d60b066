#include "systray/menu/SysTrayMenuItem.h"

#include <utility>

CSysTrayMenuItem::CSysTrayMenuItem(std::wstring id, std::wstring textId, int commandId, int kind, void* subMenu,
                                   bool isDefault, std::wstring implementor, std::wstring exe, std::wstring folder,
                                   std::wstring parameters, std::wstring dll, std::wstring statusFunction,
                                   std::wstring actionFunction)
    : m_id(std::move(id)), m_textId(std::move(textId)), m_commandId(commandId), m_kind(kind), m_subMenu(subMenu),
      m_default(isDefault), m_implementor(std::move(implementor)), m_exe(std::move(exe)),
      m_folder(std::move(folder)), m_parameters(std::move(parameters)), m_dll(std::move(dll)),
      m_statusFunction(std::move(statusFunction)), m_actionFunction(std::move(actionFunction))
{
}
