#include "systray/system/Elevation.h"

#include "platform/text/Utf.h"
#include "platform/text/WinError.h"
#include "systray/menu/Spawner.h"

#include <fstream>
#include <grp.h>
#include <sstream>
#include <unistd.h>

CLogger CVistaUtils::logger("CVistaUtils");

namespace {

// The groups polkit's default rules treat as administrators (Debian and
// Ubuntu "sudo", Ubuntu's older "admin", Fedora's and others' "wheel").
const char* const kAdminGroups[] = {"sudo", "wheel", "admin"};

std::string GroupName(gid_t gid)
{
    struct group entry = {};
    struct group* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::string();
    return found->gr_name;
}

// The effective uid and the groups of a process from /proc/<pid>/status.
bool ReadProcessIds(pid_t pid, uid_t& euid, std::vector<gid_t>& gids)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    bool haveUid = false;
    for (std::string line; std::getline(status, line);) {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "Uid:") {
            unsigned long real = 0, effective = 0;
            haveUid = static_cast<bool>(fields >> real >> effective);
            euid = static_cast<uid_t>(effective);
        } else if (key == "Gid:") {
            unsigned long real = 0, effective = 0;
            if (fields >> real >> effective)
                gids.push_back(static_cast<gid_t>(effective));
        } else if (key == "Groups:") {
            for (unsigned long gid = 0; fields >> gid;)
                gids.push_back(static_cast<gid_t>(gid));
        }
    }
    return haveUid;
}

bool OwnIds(uid_t& euid, std::vector<gid_t>& gids)
{
    euid = ::geteuid();
    const int count = ::getgroups(0, nullptr);
    if (count < 0)
        return false;
    gids.resize(static_cast<std::size_t>(count));
    if (count > 0 && ::getgroups(count, gids.data()) != count)
        return false;
    gids.push_back(::getegid());
    return true;
}

std::vector<std::string> GroupNames(const std::vector<gid_t>& gids)
{
    std::vector<std::string> names;
    for (gid_t gid : gids)
        names.push_back(GroupName(gid));
    return names;
}

} // namespace

int CVistaUtils::ElevationOf(uid_t euid, const std::vector<std::string>& groups)
{
    if (euid == 0)
        return kElevationFull;
    return IsAdministrator(euid, groups) ? kElevationLimited : kElevationDefault;
}

bool CVistaUtils::IsAdministrator(uid_t euid, const std::vector<std::string>& groups)
{
    if (euid == 0)
        return true;
    for (const std::string& group : groups)
        for (const char* admin : kAdminGroups)
            if (group == admin)
                return true;
    return false;
}

void CVistaUtils::GetElevationType(int& type)
{
    uid_t euid = 0;
    std::vector<gid_t> gids;
    if (!OwnIds(euid, gids)) {
        // Without the groups only root's rights are known.
        type = ::geteuid() == 0 ? kElevationFull : kElevationDefault;
        return;
    }
    type = ElevationOf(euid, GroupNames(gids));
}

bool CVistaUtils::IsAdminUser(pid_t pid)
{
    uid_t euid = 0;
    std::vector<gid_t> gids;
    const bool read = pid == -1 ? OwnIds(euid, gids) : pid > 0 && ReadProcessIds(pid, euid, gids);
    if (!read) {
        QVN_LOG(logger, ERROR, L"IsAdminUser: the rights of process " << pid << L" cannot be read");
        return false;
    }
    return IsAdministrator(euid, GroupNames(gids));
}

namespace SysTray {

const char kPkexec[] = "/usr/bin/pkexec";

std::vector<std::string> ElevatedArguments(bool cSeen, const std::wstring& configFile, bool pSeen,
                                           const std::wstring& product, bool inspect)
{
    std::vector<std::string> arguments;
    if (cSeen) {
        arguments.push_back("-c");
        if (!configFile.empty())
            arguments.push_back(Platform::WideToUtf8(configFile));
    }
    if (pSeen) {
        arguments.push_back("-p");
        if (!product.empty())
            arguments.push_back(Platform::WideToUtf8(product));
    }
    arguments.push_back(inspect ? "-Inspect" : "-TLV");
    return arguments;
}

int RelaunchElevated(ISpawner& spawner, const std::string& pkexec, const std::string& program,
                     const std::vector<std::string>& arguments)
{
    const std::size_t slash = program.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string("/") : program.substr(0, slash + 1);
    std::wstring shown;
    for (const std::string& argument : arguments)
        shown += L" " + Platform::Utf8ToWide(argument);
    QVN_LOG(CVistaUtils::logger, INFO,
            L"Starting systray exe " << Platform::Utf8ToWide(folder) << L" with cmd line " << shown
                                     << L" in an elevated mode \t\t\t\t\tfor an admin user running with limited "
                                        L"priveleges on Vista");
    if (::access(pkexec.c_str(), X_OK) != 0) {
        QVN_LOG(CVistaUtils::logger, ERROR, L"Cannot start the tray with administrator rights: polkit's "
                                                << Platform::Utf8ToWide(pkexec) << L" is not installed (error "
                                                << Platform::ERROR_CALL_NOT_IMPLEMENTED << L")");
        return static_cast<int>(Platform::ERROR_CALL_NOT_IMPLEMENTED);
    }
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    return spawner.Spawn(pkexec, "pkexec", args, folder) ? 0 : -1;
}

} // namespace SysTray
