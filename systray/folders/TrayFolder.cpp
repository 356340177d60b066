/*
 * Turns a runtime folder into the path of a private subfolder: the name is made or found, opened
 * once, and its type, owner and mode are then checked on that one descriptor. A failure returns ""
 * with `error` set, while success leaves `error` untouched, so callers must test the returned
 * path.
 */
#include "systray/folders/TrayFolder.h"

#include "platform/fs/Fd.h"
#include "systray/SysTrayComm.h"
#include "systray/utils/TrayLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SysTray {

std::string PrepareTrayFolder(const std::string& runtimeFolder, std::string& error)
{
    std::string runtime = runtimeFolder;
    while (runtime.size() > 1 && runtime.back() == '/')
        runtime.pop_back();
    if (runtime.empty() || runtime[0] != '/') {
        error = "the runtime folder \"" + runtimeFolder + "\" is not an absolute path";
        return std::string();
    }
    // For "/" the runtime part becomes empty, so the path starts with one slash and not two.
    const std::string folder = (runtime == "/" ? std::string() : runtime) + "/" + kTrayCommFolder;
    // A name that already exists is accepted here and judged by the checks below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot make " + folder + ": " + std::strerror(errno);
        return std::string();
    }
    // Checked through the opened folder: the name may change under us.
    const Platform::CFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.Valid()) {
        // Copied at once, because building the message may change errno.
        const int e = errno;
        error = folder + (e == ELOOP || e == ENOTDIR ? " is not a folder (or is a link)" : ": " + std::string(std::strerror(e)));
        return std::string();
    }
    struct stat st = {};
    if (::fstat(dir.Get(), &st) != 0) {
        error = folder + ": " + std::strerror(errno);
        return std::string();
    }
    // Compared before the mode is touched: a process running as root could otherwise change
    // another user's folder.
    if (st.st_uid != ::geteuid()) {
        error = folder + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user";
        return std::string();
    }
    // Ours, so narrowing it is safe; others must not enter it as it was.
    if ((st.st_mode & 077) != 0 && ::fchmod(dir.Get(), 0700) != 0) {
        error = "cannot make " + folder + " private: " + std::strerror(errno);
        return std::string();
    }
    return folder;
}

std::string OwnTrayFolder(std::string& error) { return PrepareTrayFolder(OwnRuntimeFolder(), error); }

} // namespace SysTray
