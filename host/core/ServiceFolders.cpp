#include "host/core/ServiceFolders.h"

#include "platform/fs/FileIo.h"
#include "platform/fs/Paths.h"
#include "platform/fs/ProductFolders.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Wardkeep {

namespace {

struct SubFolder {
    const char* name;
    mode_t mode; // given when made; a root-only one is also closed when found wider
    bool rootOnly;
};

// One spelling each: the names most of the code uses. Data is root's as the
// database layer requires of the database's folder.
const SubFolder kSubFolders[] = {
    {"Data", 0700, true},        {"Logs", 0755, false},   {"Policies", 0755, false},
    {"__download", 0755, false}, {"Staging", 0700, true}, {"Cfg", 0700, true},
};

std::string Why(int error) { return std::strerror(error); }

std::string ModeText(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

// Makes each missing folder of `path` with exactly `mode`: the service's
// umask (0077) would otherwise close Logs to the tray and the collector.
bool MakeDirsExactly(const std::string& path, mode_t mode, std::string& error)
{
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string part = path.substr(0, end);
        if (::mkdir(part.c_str(), mode) == 0) {
            if (::chmod(part.c_str(), mode) != 0) {
                error = part + ": cannot be given mode " + ModeText(mode) + ": " + Why(errno);
                return false;
            }
        } else if (errno != EEXIST) {
            error = part + ": cannot be made: " + Why(errno);
            return false;
        }
        if (end == std::string::npos)
            return true;
    }
}

bool MakeFolder(const std::string& path, mode_t mode, bool rootOnly, std::string& error)
{
    if (!MakeDirsExactly(path, mode, error))
        return false;
    struct stat st{};
    // A link in the tree's place could lead the agent's writes elsewhere.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = path + ": is not a folder";
        return false;
    }
    // Another user's folder could hand our database or settings to them.
    if (rootOnly && st.st_uid != ::geteuid()) {
        error = path + ": belongs to uid " + std::to_string(st.st_uid) + ", not to this service's uid " +
                std::to_string(::geteuid());
        return false;
    }
    if (rootOnly && (st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
        error = path + ": cannot be closed to other users: " + Why(errno);
        return false;
    }
    if (::access(path.c_str(), W_OK | X_OK) != 0) {
        error = path + ": is not writable: " + Why(errno);
        return false;
    }
    return true;
}

} // namespace

bool ResolveBaseFolder(std::string& base, std::string& error)
{
    std::string folder;
    const uint32_t rc = Platform::ReadAgentDataFolder(folder);
    if (rc != Platform::ERROR_SUCCESS) {
        error = "HKLM\\" + Platform::WideToUtf8(Platform::kCorrivonKey) +
                ": no usable CompanyName and ProductName for the base folder: " +
                Platform::WideToUtf8(Platform::Win32ErrorText(rc));
        return false;
    }
    base = folder + "/";
    return true;
}

bool PrepareServiceFolders(const std::string& base, std::string& error)
{
    std::string top = base;
    while (top.size() > 1 && top.back() == '/')
        top.pop_back();
    if (!MakeFolder(top, 0755, false, error))
        return false;
    for (const SubFolder& sub : kSubFolders) {
        if (!MakeFolder(top + "/" + sub.name, sub.mode, sub.rootOnly, error))
            return false;
    }
    return true;
}

std::string CInstanceLock::LockPath() { return Platform::RootedPath("/run/quorvane") + "/wardkeep.lock"; }

bool CInstanceLock::Take(std::string& error)
{
    int code = 0;
    std::string what;
    switch (m_lock.Take(LockPath(), 0600, false, code, what)) {
    case Platform::CInstanceLock::Taken:
        return true;
    case Platform::CInstanceLock::HeldElsewhere:
        return false;
    case Platform::CInstanceLock::Failed:
        break;
    }
    error = what + ": cannot be made or locked: " + Why(code);
    return false;
}

} // namespace Wardkeep
