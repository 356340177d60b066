#pragma once
// One entry of the tray's popup menu as the configuration file gives it.
// Holds the texts only; building and running the menu come with the dialog.
#include <string>

class CSysTrayMenuItem {
public:
    enum Kind { kCommand = 0, kSubMenu = 1 };

    CSysTrayMenuItem(std::wstring id, std::wstring textId, int commandId, int kind, void* subMenu,
                     bool isDefault, std::wstring implementor, std::wstring exe, std::wstring folder,
                     std::wstring parameters, std::wstring dll, std::wstring statusFunction,
                     std::wstring actionFunction);

    std::wstring GetID() const { return m_id; }
    std::wstring GetTextID() const { return m_textId; }
    int GetCommandId() const { return m_commandId; }
    int GetKind() const { return m_kind; }
    void* GetSubMenu() const { return m_subMenu; }
    bool IsDefault() const { return m_default; }
    const std::wstring& GetImplementor() const { return m_implementor; }
    const std::wstring& GetExe() const { return m_exe; }
    const std::wstring& GetFolder() const { return m_folder; }
    const std::wstring& GetParameters() const { return m_parameters; }
    const std::wstring& GetDll() const { return m_dll; }
    const std::wstring& GetStatusFunction() const { return m_statusFunction; }
    const std::wstring& GetActionFunction() const { return m_actionFunction; }

private:
    std::wstring m_id;
    std::wstring m_textId;
    int m_commandId;
    int m_kind;
    void* m_subMenu;
    bool m_default;
    std::wstring m_implementor;
    std::wstring m_exe;
    std::wstring m_folder;
    std::wstring m_parameters;
    std::wstring m_dll;
    std::wstring m_statusFunction;
    std::wstring m_actionFunction;
};
