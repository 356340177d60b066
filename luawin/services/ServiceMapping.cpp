#include "luawin/services/ServiceMapping.h"

#include "platform/text/WinError.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace Sysbind {

namespace {

const char kSuffix[] = ".service";
constexpr std::size_t kSuffixLen = sizeof(kSuffix) - 1;
// systemd's longest unit name (UNIT_NAME_MAX less its NUL).
constexpr std::size_t kUnitNameMax = 255;

bool EndsWith(const std::string& s, const char* tail, std::size_t len)
{
    return s.size() >= len && s.compare(s.size() - len, len, tail) == 0;
}

bool IsUnitChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '-' ||
           c == '_' || c == '.' || c == '\\';
}

} // namespace

bool ServiceUnitName(const std::string& name, std::string& unit)
{
    unit = EndsWith(name, kSuffix, kSuffixLen) ? name : name + kSuffix;
    if (unit.size() > kUnitNameMax || unit.size() == kSuffixLen)
        return false;
    const std::string stem = unit.substr(0, unit.size() - kSuffixLen);
    const std::size_t at = stem.find('@');
    // "a@b" is an instance; "a@" is a template, which no one can open.
    if (at != std::string::npos && (at == 0 || at + 1 == stem.size() || stem.find('@', at + 1) != std::string::npos))
        return false;
    return std::all_of(stem.begin(), stem.end(), [](char c) { return c == '@' || IsUnitChar(c); });
}

std::string ServiceNameOfUnit(const std::string& unit)
{
    return EndsWith(unit, kSuffix, kSuffixLen) ? unit.substr(0, unit.size() - kSuffixLen) : unit;
}

bool IsListedServiceUnit(const std::string& unit)
{
    return EndsWith(unit, kSuffix, kSuffixLen) && !EndsWith(unit, "@.service", kSuffixLen + 1) &&
           unit.size() > kSuffixLen;
}

uint32_t ServiceStateOf(const std::string& activeState)
{
    if (activeState == "active" || activeState == "reloading")
        return 4;
    if (activeState == "activating")
        return 2;
    if (activeState == "deactivating")
        return 3;
    return 1;
}

uint32_t StartTypeOf(const std::string& unitFileState)
{
    if (unitFileState == "enabled")
        return 2;
    if (unitFileState == "static" || unitFileState == "indirect")
        return 3;
    return 4;
}

std::string StartNameOf(const std::string& user)
{
    return user.empty() ? "root" : user;
}

std::string CommandLineOf(const std::string& program, const std::vector<std::string>& argv)
{
    auto word = [](const std::string& w) {
        return w.find_first_of(" \t\"") == std::string::npos && !w.empty() ? w : "\"" + w + "\"";
    };
    std::string line = program.empty() ? std::string() : word(program);
    for (std::size_t i = 1; i < argv.size(); ++i)
        line += " " + word(argv[i]);
    return line;
}

uint32_t Win32CodeOfBusError(const char* errorName, int err)
{
    static const struct {
        const char* name;
        uint32_t code;
    } kNames[] = {
        {"org.freedesktop.systemd1.NoSuchUnit", ERROR_SERVICE_DOES_NOT_EXIST},
        {"org.freedesktop.systemd1.LoadFailed", ERROR_SERVICE_DOES_NOT_EXIST},
        {"org.freedesktop.systemd1.UnitMasked", ERROR_SERVICE_DISABLED},
        {"org.freedesktop.DBus.Error.AccessDenied", Platform::ERROR_ACCESS_DENIED},
        {"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", Platform::ERROR_ACCESS_DENIED},
        {"org.freedesktop.DBus.Error.InvalidArgs", ERROR_INVALID_NAME},
        {"org.freedesktop.DBus.Error.ServiceUnknown", RPC_S_SERVER_UNAVAILABLE},
        {"org.freedesktop.DBus.Error.NameHasNoOwner", RPC_S_SERVER_UNAVAILABLE},
        {"org.freedesktop.DBus.Error.NoReply", ERROR_SERVICE_REQUEST_TIMEOUT},
        {"org.freedesktop.DBus.Error.Timeout", ERROR_SERVICE_REQUEST_TIMEOUT},
    };
    if (errorName) {
        for (const auto& n : kNames) {
            if (std::strcmp(errorName, n.name) == 0)
                return n.code;
        }
    }
    if (err == ETIMEDOUT)
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    // A bus that refuses or drops the connection: the manager is unreachable.
    if (err == ECONNREFUSED || err == ECONNRESET || err == ENOTCONN || err == EPIPE || err == ESHUTDOWN)
        return RPC_S_SERVER_UNAVAILABLE;
    const uint32_t code = Platform::ErrnoToWin32(err);
    return code == Platform::ERROR_SUCCESS ? Platform::ERROR_INTERNAL_ERROR : code;
}

std::size_t CutUtf8Length(const std::string& text, std::size_t max)
{
    if (text.size() <= max)
        return text.size();
    std::size_t end = max;
    // Back off continuation bytes so the cut lands before a lead byte.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return end;
}

std::string CutUtf8(const std::string& text, std::size_t max)
{
    return text.substr(0, CutUtf8Length(text, max));
}

std::vector<CServiceEntry> MergeServiceLists(const std::vector<CLoadedUnit>& loaded,
                                             const std::vector<std::string>& unitFiles)
{
    std::vector<CServiceEntry> out;
    std::set<std::string> seen;
    for (const CLoadedUnit& u : loaded) {
        if (!IsListedServiceUnit(u.name) || u.loadState == "not-found" || !seen.insert(u.name).second)
            continue;
        CServiceEntry e;
        e.name = ServiceNameOfUnit(u.name);
        e.display = u.description.empty() ? e.name : u.description;
        e.state = ServiceStateOf(u.activeState);
        out.push_back(std::move(e));
    }
    for (const std::string& path : unitFiles) {
        const std::size_t slash = path.rfind('/');
        const std::string unit = slash == std::string::npos ? path : path.substr(slash + 1);
        if (!IsListedServiceUnit(unit) || !seen.insert(unit).second)
            continue;
        CServiceEntry e;
        e.name = ServiceNameOfUnit(unit);
        e.display = e.name;
        out.push_back(std::move(e));
    }
    std::sort(out.begin(), out.end(),
              [](const CServiceEntry& a, const CServiceEntry& b) { return a.name < b.name; });
    return out;
}

} // namespace Sysbind
