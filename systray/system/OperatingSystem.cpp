#include "systray/system/OperatingSystem.h"

#include "utilities/OperatingSystem.h"

#include <fstream>
#include <sstream>
#include <sys/utsname.h>

CLogger COperatingSystem::logger("COperatingSystem");

const wchar_t COperatingSystem::kUnknownOs[] = L"Unknown OS";

namespace {

// os-release where the system keeps it: the machine's own, never moved by
// QUORVANE_ROOT (these are facts of the running system).
std::string ReadOsRelease()
{
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path);
        if (!in)
            continue;
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    return std::string();
}

// A number that does not fit its byte of the code leaves no code.
int VersionCode(unsigned long major, unsigned long minor, unsigned servicePack)
{
    if (major == 0 || major > 0x7F || minor > 0xFF || servicePack > 0xFF)
        return 0;
    return static_cast<int>(major << 24 | minor << 16 | servicePack << 8);
}

} // namespace

COperatingSystem::CFacts COperatingSystem::FromTexts(const std::string& osRelease, const std::string& kernelRelease)
{
    CFacts facts;
    if (!UTILS::ParseKernelRelease(kernelRelease, facts.major, facts.minor, facts.build)) {
        facts = CFacts();
        facts.name = kUnknownOs;
        return facts;
    }
    facts.name = UTILS::ParseOsReleaseName(osRelease);
    if (facts.name.empty())
        facts.name = kUnknownOs;
    facts.versionCode = VersionCode(facts.major, facts.minor, facts.servicePack);
    return facts;
}

const COperatingSystem& COperatingSystem::Instance()
{
    static const COperatingSystem instance = [] {
        struct utsname u = {};
        const std::string release = ::uname(&u) == 0 ? u.release : "";
        COperatingSystem os(FromTexts(ReadOsRelease(), release));
        QVN_LOG(logger, INFO, L"Current OS=" << os.GetName());
        return os;
    }();
    return instance;
}
