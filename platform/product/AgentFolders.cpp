#include "platform/product/AgentFolders.h"

#include "platform/fs/BelowBase.h"
#include "platform/fs/Fd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

CAgentFolders::CAgentFolders(const std::string& base) : m_base(base)
{
    if (!m_base.empty() && m_base.back() != '/')
        m_base += '/';
    m_data = Below(kAgentDataFolderName);
    m_logs = Below(kAgentLogsFolderName);
    m_cfg = Below(kAgentCfgFolderName);
    m_staging = Below(kAgentStagingFolderName);
    m_policies = Below(kAgentPoliciesFolderName);
    m_download = Below(kAgentDownloadFolderName);
}

namespace {

struct SubFolder {
    const char* name;
    mode_t mode; // given when made; a root-only one is also closed when found wider
    bool rootOnly;
};

// Data is root's as the database layer requires of the database's folder.
const SubFolder kSubFolders[] = {
    {kAgentDataFolderName, kAgentPrivateFolderMode, true},
    {kAgentLogsFolderName, kAgentSharedFolderMode, false},
    {kAgentPoliciesFolderName, kAgentSharedFolderMode, false},
    {kAgentDownloadFolderName, kAgentSharedFolderMode, false},
    {kAgentStagingFolderName, kAgentPrivateFolderMode, true},
    {kAgentCfgFolderName, kAgentPrivateFolderMode, true},
};

std::string Why(int error) { return std::strerror(error); }

std::string ModeText(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

// Opens `name` in `dirFd` (`path` names it in errors), making it with
// exactly `mode` when missing: the service's umask (0077) would otherwise
// close Logs to the tray and the collector. Never through a link: one in the
// folder's place could lead the agent's writes elsewhere.
CFd MakeExactlyIn(int dirFd, const std::string& name, const std::string& path, mode_t mode, std::string& error)
{
    const bool made = ::mkdirat(dirFd, name.c_str(), mode) == 0;
    if (!made && errno != EEXIST) {
        error = path + ": cannot be made: " + Why(errno);
        return CFd();
    }
    CFd folder(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.Valid()) {
        const bool notFolder = errno == ELOOP || errno == ENOTDIR;
        error = notFolder ? path + ": is not a folder" : path + ": cannot be opened: " + Why(errno);
        return CFd();
    }
    if (made && ::fchmod(folder.Get(), mode) != 0) {
        error = path + ": cannot be given mode " + ModeText(mode) + ": " + Why(errno);
        return CFd();
    }
    return folder;
}

// Opens the folder `path` (absolute, above the base), making each missing
// one with 0755; links on the way followed only where root alone could have
// placed them. An error names `child`, the folder that could not be made in
// it, as a walk that made one name after the other would meet it.
CFd OpenOrMakeAbove(const std::string& path, const std::string& child, std::string& error)
{
    CFd opened = OpenFolderPath(path, kTrustedLinks);
    if (opened.Valid())
        return opened;
    if (errno != ENOENT) {
        error = errno == ELOOP ? path + ": leads through a link root alone could not have placed"
                               : child + ": cannot be made: " + Why(errno);
        return CFd();
    }
    std::string parentPath, name;
    if (!SplitParent(path, parentPath, name)) {
        error = path + ": cannot be made: " + Why(EINVAL);
        return CFd();
    }
    CFd parent = OpenOrMakeAbove(parentPath, path, error);
    return parent.Valid() ? MakeExactlyIn(parent.Get(), name, path, 0755, error) : CFd();
}

bool Writable(int folderFd, const std::string& path, std::string& error)
{
    if (::access(FdPath(folderFd).c_str(), W_OK | X_OK) != 0) {
        error = path + ": is not writable: " + Why(errno);
        return false;
    }
    return true;
}

} // namespace

bool MakeAgentFolders(const CAgentFolders& folders, std::string& error)
{
    std::string top = folders.Base();
    if (top.empty() || top[0] != '/') {
        error = "\"" + top + "\": the base folder is not an absolute path";
        return false;
    }
    while (top.size() > 1 && top.back() == '/')
        top.pop_back();
    std::string above, name;
    if (!SplitParent(top, above, name)) {
        error = top + ": is no folder below the root";
        return false;
    }
    const CFd parent = OpenOrMakeAbove(above, top, error);
    if (!parent.Valid())
        return false;
    const CFd base = MakeExactlyIn(parent.Get(), name, top, 0755, error);
    if (!base.Valid() || !Writable(base.Get(), top, error))
        return false;
    for (const SubFolder& sub : kSubFolders) {
        const std::string path = top + "/" + sub.name;
        const CFd folder = MakeExactlyIn(base.Get(), sub.name, path, sub.mode, error);
        if (!folder.Valid())
            return false;
        struct stat st = {};
        if (::fstat(folder.Get(), &st) != 0) {
            error = path + ": cannot be read: " + Why(errno);
            return false;
        }
        // Another user's folder could hand our database or settings to them.
        if (sub.rootOnly && st.st_uid != ::geteuid()) {
            error = path + ": belongs to uid " + std::to_string(st.st_uid) + ", not to this service's uid " +
                    std::to_string(::geteuid());
            return false;
        }
        if (sub.rootOnly && (st.st_mode & 077) != 0 && ::fchmod(folder.Get(), kAgentPrivateFolderMode) != 0) {
            error = path + ": cannot be closed to other users: " + Why(errno);
            return false;
        }
        if (!Writable(folder.Get(), path, error))
            return false;
    }
    return true;
}

CFd MakeAgentFolder(const std::string& relativeOrAbsolute, mode_t mode)
{
    const std::string folder = AbsolutePath(relativeOrAbsolute);
    // A folder moved elsewhere by root's own link stays usable.
    if (CFd existing = OpenFolderPath(folder, kTrustedLinks); existing.Valid())
        return existing;
    std::string name;
    CFd parent = OpenParentPath(folder, name, kTrustedLinks);
    if (!parent.Valid() && errno == ENOENT) {
        std::string above;
        if (SplitParent(folder, above, name))
            parent = MakeFolderPath(above, kAgentSharedFolderMode, kTrustedLinks);
    }
    return parent.Valid() ? MakeFolderIn(parent.Get(), name, mode) : CFd();
}

} // namespace Platform
