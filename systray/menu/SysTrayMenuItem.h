#pragma once
// One entry of the tray's popup menu: a separator, a submenu heading, or an
// item run by a plug-in library's functions or by starting a program.
// Folder and Parameters have their path variables expanded when the entry
// is made. Used on the tray's user-interface thread.
#include "logging/Logger.h"
#include "systray/TraylampPlugin.h"

#include <string>

class IPluginLoader;
class ISpawner;

class CSysTrayMenuItem {
public:
    enum Kind { kCommand = 0, kSubMenu = 1 };

    CSysTrayMenuItem(std::wstring id, std::wstring textId, int commandId, int kind, void* subMenu,
                     bool isDefault, std::wstring implementor, std::wstring exe, std::wstring folder,
                     std::wstring parameters, std::wstring dll, std::wstring statusFunction,
                     std::wstring actionFunction);
    CSysTrayMenuItem(CSysTrayMenuItem&& other) noexcept;
    CSysTrayMenuItem& operator=(CSysTrayMenuItem&&) = delete;
    CSysTrayMenuItem(const CSysTrayMenuItem&) = delete;
    CSysTrayMenuItem& operator=(const CSysTrayMenuItem&) = delete;
    // Releases the library when one is loaded.
    ~CSysTrayMenuItem();

    // "$SYSTEM_DIR", "$WINDOWS_DIR" and "$INSTALL_DIR" (exact case) wherever
    // they occur.
    static std::wstring ExpandPathVariables(const std::wstring& text);

    std::wstring GetID() const { return m_id; }
    std::wstring GetTextID() const { return m_textId; }
    int GetCommandId() const { return m_commandId; }
    int GetKind() const { return m_kind; }
    void* GetSubMenu() const { return m_subMenu; }
    void SetSubMenu(void* subMenu) { m_subMenu = subMenu; }
    bool IsDefault() const { return m_default; }
    bool IsSeparator() const { return m_separator; }
    bool IsLibraryEntry() const { return m_isLibrary; }
    const std::wstring& GetImplementor() const { return m_implementor; }
    const std::wstring& GetExe() const { return m_exe; }
    const std::wstring& GetFolder() const { return m_folder; }
    const std::wstring& GetParameters() const { return m_parameters; }
    const std::wstring& GetDll() const { return m_dll; }
    const std::wstring& GetStatusFunction() const { return m_statusFunction; }
    const std::wstring& GetActionFunction() const { return m_actionFunction; }
    int GetLastStatus() const { return m_lastStatus; }
    // The displayed text kept for a translation generation; nullptr when it
    // was made for another one.
    const std::wstring* CachedText(unsigned generation) const
    {
        return m_textGeneration == generation ? &m_text : nullptr;
    }
    const std::wstring& CacheText(unsigned generation, std::wstring text)
    {
        m_textGeneration = generation;
        m_text = std::move(text);
        return m_text;
    }

    // Prepares the entry before it goes into the menu: the program found, or
    // the library loaded and its functions bound. False leaves it out.
    bool Initialize(IPluginLoader& loader);
    // The status function's result, else 1; kept as the last status.
    int GetStatus();
    // Runs the entry: the action function's result, or 0 after starting the
    // program (not waited for).
    int ExecuteActionFunction(ISpawner& spawner);
    // Stores the flag; when set, the command becomes the menu's default.
    template <typename Menu>
    void SetDefault(Menu& menu, bool isDefault)
    {
        m_default = isDefault;
        if (isDefault)
            menu.SetDefaultItem(static_cast<uint32_t>(m_commandId));
    }

    static CLogger logger;

private:
    bool InitializeProgram(IPluginLoader& loader);
    bool InitializeLibrary(IPluginLoader& loader);
    void ReleaseLibrary();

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
    TraylampStatusFunction m_status = nullptr;
    TraylampActionFunction m_action = nullptr;
    void* m_library = nullptr;
    IPluginLoader* m_loader = nullptr;
    std::string m_program;
    int m_lastStatus = 3;
    bool m_separator = false;
    bool m_isLibrary = false;
    bool m_hasStatusFunction = false;
    unsigned m_textGeneration = 0;
    std::wstring m_text;
};
