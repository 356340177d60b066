/*
 * Checks a target, then starts xdg-open on it under the account of the interactive user. Addresses
 * go through as they are; anything else must exist as a path and is made absolute first. The
 * launch takes its identity, groups, environment and home folder from that user, and each failure
 * before or during it becomes a small shell-style code.
 */
#include "luawin/messages/ShellOpen.h"

#include "platform/process/ProcessUtilsLauncher.h"
#include "platform/session/InteractiveUser.h"
#include "platform/session/SessionEnvironment.h"
#include "platform/text/WinError.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace Sysbind {

namespace {
constexpr uint32_t SE_ERR_NOASSOC = 31;
}

bool IsAddress(const std::string& target)
{
    std::size_t i = 0;
    // "mailto:x" stops at 6 on the colon and is an address; "notes.txt" runs to the end without
    // one and is a path. The first character must be a letter.
    while (i < target.size() && (std::isalnum(static_cast<unsigned char>(target[i])) || target[i] == '+' ||
                                 target[i] == '-' || target[i] == '.'))
        ++i;
    // One letter and a colon is a drive ("C:"), not a scheme.
    return i >= 2 && i < target.size() && target[i] == ':' && std::isalpha(static_cast<unsigned char>(target[0]));
}

uint32_t ShellOpenTarget(const std::string& target)
{
    if (target.empty())
        return Platform::ERROR_FILE_NOT_FOUND;
    std::string arg = target;
    if (!IsAddress(target)) {
        struct stat st;
        // stat follows links, so a dangling link counts as a file that does not exist.
        if (::stat(target.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR)
                return Platform::ERROR_FILE_NOT_FOUND;
            return Platform::ERROR_ACCESS_DENIED;
        }
        // The program runs in the user's home: a relative path is made
        // absolute here, which also keeps a name like "-x" from being read
        // as an option.
        if (target[0] != '/') {
            char cwd[PATH_MAX];
            if (!::getcwd(cwd, sizeof(cwd)))
                return Platform::ERROR_FILE_NOT_FOUND;
            arg = std::string(cwd) + "/" + target;
        }
    }
    Platform::InteractiveUser user;
    if (!Platform::GetInteractiveUser(user))
        return Platform::ERROR_ACCESS_DENIED;
    Platform::Environment session;
    Platform::GetSessionEnvironment(user, session);
    Platform::CLaunchSpec spec;
    spec.argv = {"xdg-open", arg};
    spec.env = Platform::BuildUserEnvironment(user, session);
    spec.asAccount = true;
    spec.uid = user.uid;
    spec.gid = user.gid;
    // If the group list cannot be read, the user's primary group alone is used.
    if (!Platform::GetUserGroups(user.name, user.gid, spec.groups))
        spec.groups.assign(1, user.gid);
    spec.workDir = user.home;
    spec.quietStdio = true;
    pid_t pid = 0;
    const int rc = Platform::LaunchDetached(spec, pid);
    if (rc == 0)
        return 0;
    const uint32_t code = Platform::ErrnoToWin32(rc);
    // A missing xdg-open would otherwise come out as 2, which callers read as a missing target.
    // Codes above 32 are outside the failure range, and 0 would mean started.
    return rc == ENOENT || rc == EACCES || code > 32 || code == 0 ? SE_ERR_NOASSOC : code;
}

} // namespace Sysbind
