#pragma once
// Loads the plug-in libraries and finds the programs that the tray
// configuration names. Both run in every user's session, so only files that
// root controls qualify (TrustedFile): a library is a bare name (looked up
// in the install folder, the tray's own) or an absolute path inside it; a
// program is an absolute path. Anything else is refused with an ERROR line.
//
// A library is dlopened once and never closed while the process runs (its
// objects may outlive any one user of it); "release" only drops one of the
// references that the tray's callers count.
#include "logging/Logger.h"

#include <memory>
#include <string>

namespace SysTray {

// Checks `path` for code run in users' sessions: absolute, no ".." part,
// the file regular, and the file, every folder above it and every link on
// the way owned by root and writable by no group or others (a folder with
// the sticky bit may be world-writable: no one else can replace root's
// entries there). `resolved` gets the path with links resolved; when
// `inside` is not empty, it must lie below that folder. False with a reason.
bool TrustedFile(const std::string& path, const std::string& inside, std::string& resolved, std::string& why);

} // namespace SysTray

class IPluginLoader {
public:
    // `installFolder` "" means the folder of the running program.
    static std::unique_ptr<IPluginLoader> Create(const std::string& installFolder = std::string());
    virtual ~IPluginLoader() = default;

    // The library's handle with one more reference; nullptr when it is
    // refused or cannot be loaded (the reason logged at ERROR).
    virtual void* Load(const std::wstring& name) = 0;
    // The same without the line: `why` tells the reason (a caller that
    // tries again and again logs only a changed one).
    virtual void* Load(const std::wstring& name, std::wstring& why) = 0;
    // The handle of a library that holds references; nullptr otherwise.
    virtual void* Find(const std::wstring& name) = 0;
    // Drops one reference (the library stays mapped).
    virtual void Release(void* library) = 0;
    // The export of that name; nullptr when there is none.
    virtual void* Symbol(void* library, const std::wstring& function) = 0;
    // The trusted file Folder + "/" + EXE (links resolved); false (reason
    // logged) when there is none.
    virtual bool FindProgram(const std::wstring& folder, const std::wstring& exe, std::string& path) = 0;
    virtual const std::string& InstallFolder() const = 0;
};
