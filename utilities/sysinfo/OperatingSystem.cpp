/*
 * Reports the kernel version and distribution name, and finds the domain and name of the last user
 * to log on. COperatingSystemImpl gathers its data once, in the constructor, and its getters
 * return the stored values. The text parsing lives in functions that take plain strings and touch
 * no files, so they work on any input. The two global functions at the end share one path:
 * LastLogonName finds a logon name, SplitLogonName divides it, and each function keeps one half.
 */
#include "utilities/OperatingSystem.h"

#include "platform/session/InteractiveUser.h"
#include "platform/fs/Paths.h"
#include "platform/text/Utf.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/utsname.h>
#include <unistd.h>

namespace UTILS {

const std::wstring IOperatingSystem::UNKNOWN_OS = L"Unknown OS";
const std::wstring IOperatingSystem::WINDOWS_OLD = L"Microsoft Windows 95 and older";
const std::wstring IOperatingSystem::WINDOWS_98 = L"Microsoft Windows 98";
const std::wstring IOperatingSystem::WINDOWS_ME = L"Microsoft Windows Me";
const std::wstring IOperatingSystem::WINDOWS_NT = L"Microsoft Windows NT";
const std::wstring IOperatingSystem::WINDOWS_2000 = L"Microsoft Windows 2000";
const std::wstring IOperatingSystem::WINDOWS_XP = L"Microsoft Windows XP";
const std::wstring IOperatingSystem::WINDOWS_2003 = L"Microsoft Windows Server 2003";
const std::wstring IOperatingSystem::WINDOWS_VISTA = L"Microsoft Windows Vista";
const std::wstring IOperatingSystem::WINDOWS_7 = L"Microsoft Windows 7";

namespace {

class COperatingSystemImpl : public IOperatingSystem {
public:
    // A failed uname or an unreadable release leaves the version numbers at 0 and skips the
    // distribution name. A readable release with no distribution name keeps its numbers and takes
    // UNKNOWN_OS as the name.
    COperatingSystemImpl()
    {
        struct utsname u;
        if (uname(&u) != 0 || !ParseKernelRelease(u.release, m_major, m_minor, m_build)) {
            m_name = UNKNOWN_OS;
            return;
        }
        m_name = ReadDistributionName();
        if (m_name.empty())
            m_name = UNKNOWN_OS;
    }
    COperatingSystemImpl(const COperatingSystemImpl&) = default;
    COperatingSystemImpl& operator=(const COperatingSystemImpl&) = default;
    ~COperatingSystemImpl() = default;

    const std::wstring& GetName() const override { return m_name; }
    unsigned long GetVersion() override { return m_major; }
    unsigned long GetMinorVersion() override { return m_minor; }
    unsigned long GetBuildNumber() override { return m_build; }
    unsigned long GetServicePack() override { return m_servicePack; }

private:
    static std::wstring ReadDistributionName()
    {
        // The first file that opens decides the answer, even if it holds no name; the second is
        // tried when the first cannot be opened.
        for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
            std::ifstream in(Platform::RootedPath(path));
            if (!in)
                continue;
            std::ostringstream text;
            text << in.rdbuf();
            return ParseOsReleaseName(text.str());
        }
        return std::wstring();
    }

    std::wstring m_name;
    unsigned long m_major = 0;
    unsigned long m_minor = 0;
    unsigned long m_build = 0;
    unsigned short m_servicePack = 0; // Linux has none
};

// One os-release value: unquoted, or in double quotes with backslash
// escapes, or in single quotes taken literally.
std::string Unquote(const std::string& v)
{
    // The length test keeps a lone quote character from counting as both the opening and the
    // closing one.
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'')
        return v.substr(1, v.size() - 2);
    if (v.size() < 2 || v.front() != '"' || v.back() != '"')
        return v;
    std::string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        // A backslash is dropped and the next character taken as it is, so "a\"b" in quotes gives
        // a"b. A backslash right before the closing quote stays, because skipping there would run
        // onto that quote.
        if (v[i] == '\\' && i + 2 < v.size())
            ++i;
        out += v[i];
    }
    return out;
}

std::string HostName()
{
    char buf[256] = {0};
    // One byte less than the buffer is offered, so the zero fill still terminates a name that was
    // cut.
    if (gethostname(buf, sizeof(buf) - 1) != 0)
        return std::string();
    std::string h(buf);
    return h.substr(0, h.find('.'));
}

// Prefers the interactive user and falls back to the last wtmp entry. Empty means that neither was
// found.
std::wstring LastLogonName()
{
    Platform::InteractiveUser u;
    if (Platform::GetInteractiveUser(u))
        return Platform::Utf8ToWide(u.name);
    std::string name;
    if (Platform::GetLastWtmpUser(name))
        return Platform::Utf8ToWide(name);
    return std::wstring();
}

} // namespace

boost::shared_ptr<IOperatingSystem> IOperatingSystem::Create()
{
    return boost::shared_ptr<IOperatingSystem>(new COperatingSystemImpl());
}

// Reads up to three dot-separated numbers from the start: "5.15.0-91-generic" gives 5, 15, 0 and
// "6.1" gives 6, 1, 0. The outputs are written on success alone, so a caller's defaults survive a
// false.
bool ParseKernelRelease(const std::string& release, unsigned long& major, unsigned long& minor,
                        unsigned long& build)
{
    unsigned long parts[3] = {0, 0, 0};
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        std::size_t digits = 0;
        unsigned long v = 0;
        // Nine digits at most, so v cannot exceed 999999999 and fits even a 32-bit unsigned long.
        while (pos < release.size() && release[pos] >= '0' && release[pos] <= '9' && digits < 9) {
            v = v * 10 + static_cast<unsigned long>(release[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0) {
            // The first number is required; a later one that is missing counts as 0.
            if (i == 0)
                return false;
            break;
        }
        parts[i] = v;
        if (pos >= release.size() || release[pos] != '.')
            break;
        ++pos;
    }
    major = parts[0];
    minor = parts[1];
    build = parts[2];
    return true;
}

std::wstring ParseOsReleaseName(const std::string& text)
{
    std::istringstream in(text);
    std::string line, pretty, name;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t eq = line.find('=');
        // line[0] is read after an equals sign was found, so the line cannot be empty there.
        if (eq == std::string::npos || line[0] == '#')
            continue;
        const std::string key = line.substr(0, eq);
        if (key == "PRETTY_NAME")
            pretty = Unquote(line.substr(eq + 1));
        else if (key == "NAME")
            name = Unquote(line.substr(eq + 1));
    }
    // A later line with the same key replaces an earlier one. NAME is used when PRETTY_NAME is
    // missing or empty.
    return Platform::Utf8ToWide(!pretty.empty() ? pretty : name);
}

// "CORP\ann" and "ann@CORP" both give domain CORP and user ann; the backslash is looked for first.
// The outputs must be other strings than logon, which is still read after the first one is
// written.
void SplitLogonName(const std::wstring& logon, std::wstring& domain, std::wstring& user)
{
    const std::size_t bs = logon.find(L'\\');
    if (bs != std::wstring::npos) {
        domain = logon.substr(0, bs);
        user = logon.substr(bs + 1);
        return;
    }
    const std::size_t at = logon.find(L'@');
    if (at != std::wstring::npos) {
        user = logon.substr(0, at);
        domain = logon.substr(at + 1);
        return;
    }
    user = logon;
    // A bare name belongs to this machine, so its short host name serves as the domain. With no
    // logon at all both outputs are empty.
    domain = logon.empty() ? std::wstring() : Platform::Utf8ToWide(HostName());
}

} // namespace UTILS

void GetComputerDomain(std::wstring& domain)
{
    std::wstring user;
    UTILS::SplitLogonName(UTILS::LastLogonName(), domain, user);
}

void GetLastLoggedOnUser(std::wstring& user)
{
    std::wstring domain;
    UTILS::SplitLogonName(UTILS::LastLogonName(), domain, user);
}
