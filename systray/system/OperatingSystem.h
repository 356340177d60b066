#pragma once
// The tray's operating-system facts: a name and the version numbers, read
// once on first use and logged. The name is the distribution's (os-release
// PRETTY_NAME, else NAME), the numbers the kernel's (uname: major.minor.
// patch); Linux has no service packs. The version code packs them as the
// design did: major << 24 | minor << 16 | service pack << 8; 0 is no code.
#include "logging/Logger.h"

#include <string>

class COperatingSystem {
public:
    struct CFacts {
        std::wstring name;
        unsigned long major = 0;
        unsigned long minor = 0;
        unsigned long build = 0;
        unsigned short servicePack = 0;
        int versionCode = 0;
    };

    // The one instance, filled (and "Current OS=" logged) on first use.
    static const COperatingSystem& Instance();

    // The facts from an os-release text and a kernel release text ("" when
    // uname could not be read). Without a readable kernel release the name
    // is "Unknown OS" and every number 0; without a distribution name the
    // name is "Unknown OS" and the numbers stay.
    static CFacts FromTexts(const std::string& osRelease, const std::string& kernelRelease);

    const std::wstring& GetName() const { return m_facts.name; }
    unsigned long GetMajorVersion() const { return m_facts.major; }
    unsigned long GetMinorVersion() const { return m_facts.minor; }
    unsigned long GetBuildNumber() const { return m_facts.build; }
    unsigned short GetServicePackMajor() const { return m_facts.servicePack; }
    int GetVersionCode() const { return m_facts.versionCode; }

    static const wchar_t kUnknownOs[];
    static CLogger logger;

private:
    explicit COperatingSystem(CFacts facts) : m_facts(std::move(facts)) {}
    const CFacts m_facts;
};
