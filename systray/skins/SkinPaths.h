#pragma once
// The skin folders of the tray (beside its program, or two levels up in the
// developer layout) and the resolution of an icon name to a file.
//
// Folders are kept once they exist; one that did not exist is looked for
// again at the next use. Names are joined below a folder only when they
// stay inside it (no ".." component).
#include <mutex>
#include <string>

namespace SysTray {

// The skin scheme's prefix: a skin path written as a URL.
extern const wchar_t kSkinSchemePrefix[];

class CSkinFolders {
public:
    // The folders of a given program folder and settings.
    CSkinFolders(std::string programFolder, bool devMode, std::string skinsFolderName);
    // The running program's: /proc/self/exe, HKLM Corrivon DevFolders (a
    // DWORD equal to 1) and SkinsFolderName ("Skins" when absent), read once.
    static CSkinFolders& Process();
    // The folders of a program folder with the settings in the registry.
    static CSkinFolders FromRegistry(std::string programFolder);

    const std::string& ProgramFolder() const { return m_program; }
    bool DevMode() const { return m_devMode; }
    // Each "" while the folder does not exist.
    std::string SkinsRoot();
    std::string DefaultSkinFolder();
    std::string DevSkinsFolder();
    std::string TrayIconsFolder();

private:
    std::string Cached(std::string& slot, std::string (CSkinFolders::*compute)() const);
    std::string ComputeSkinsRoot() const;
    std::string ComputeDevSkins() const;
    std::string ComputeTrayIcons() const;

    const std::string m_program;
    const bool m_devMode;
    const std::string m_skinsFolderName;
    std::mutex m_lock;
    std::string m_skinsRoot, m_devSkins, m_trayIcons;
};

// A skin path relative to the skins root: the skin scheme's path, a
// "file://" URL (%-escapes decoded) or an absolute path inside the root
// lose their prefix (and any separators after it); anything else (a
// relative path, another URL, a path outside the root, a URL whose escapes
// do not decode, a name that would be empty or hold "..", "\" read as "/")
// comes back unchanged. So the result is the path itself or a plain
// relative name.
std::wstring MakeSkinRelativePath(const std::wstring& path, const std::string& skinsRoot);

// The default skin folder's file of the name's file name, when it exists.
bool FindInDefaultSkin(CSkinFolders& folders, const std::wstring& name, std::wstring& path);
// An "http://" name as it is; a non-icon file below the program folder
// when it exists; an ".ico" below the tray icons folder whether it exists
// or not; in the developer layout, a stored path that does not exist gives
// way to the developer skins folder's file of that file name.
void FindIconFile(CSkinFolders& folders, const std::wstring& name, std::wstring& path);
// A non-empty name through MakeSkinRelativePath, FindInDefaultSkin, then
// FindIconFile; an empty one leaves `path` unchanged.
void ResolveIconPath(CSkinFolders& folders, const std::wstring& name, std::wstring& path);

// `folder` + "/" + name ("\" read as "/"), or "" when the folder is empty or
// the name is empty, absolute or holds a ".." component.
std::string JoinInside(const std::string& folder, const std::wstring& name);

} // namespace SysTray
