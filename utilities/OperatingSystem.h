#pragma once
// Which system the agent runs on: a display name and the version numbers,
// read once when the object is made. Here the name is the distribution's
// (os-release) and the numbers are the kernel's (uname: major.minor.patch).
#include "utilities/KitbagApi.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace UTILS {

class KITBAG_API IOperatingSystem {
public:
    static boost::shared_ptr<IOperatingSystem> Create();

    virtual const std::wstring& GetName() const = 0;
    virtual unsigned long GetVersion() = 0;
    virtual unsigned long GetMinorVersion() = 0;
    virtual unsigned long GetBuildNumber() = 0;
    virtual unsigned long GetServicePack() = 0;

    // The names of the Windows releases, kept for callers that compare with them.
    static const std::wstring UNKNOWN_OS;
    static const std::wstring WINDOWS_OLD;
    static const std::wstring WINDOWS_98;
    static const std::wstring WINDOWS_ME;
    static const std::wstring WINDOWS_NT;
    static const std::wstring WINDOWS_2000;
    static const std::wstring WINDOWS_XP;
    static const std::wstring WINDOWS_2003;
    static const std::wstring WINDOWS_VISTA;
    static const std::wstring WINDOWS_7;

protected:
    // Owners hold the object through Create's shared pointer only.
    ~IOperatingSystem() = default;
};

// Parsers of the system's texts (the tray builds its own facts on them).

// The numbers of a kernel release text ("6.1.0-13-amd64" gives 6, 1, 0);
// missing or unreadable parts are 0. False when not even the major is there.
KITBAG_API bool ParseKernelRelease(const std::string& release, unsigned long& major, unsigned long& minor,
                                   unsigned long& build);

// The distribution's display name from os-release text: PRETTY_NAME, else
// NAME; empty when neither is set.
KITBAG_API std::wstring ParseOsReleaseName(const std::string& text);

// Splits a log-on name into domain and user: "CORP\user" and "user@CORP"
// give CORP and user; a plain local name belongs to this computer, so its
// domain is the host name.
void SplitLogonName(const std::wstring& logon, std::wstring& domain, std::wstring& user);

} // namespace UTILS

// The domain and the name of the last user who logged on: the user of the
// active local session, else the latest log-on in wtmp. Empty when unknown.
KITBAG_API void GetComputerDomain(std::wstring& domain);
KITBAG_API void GetLastLoggedOnUser(std::wstring& user);
