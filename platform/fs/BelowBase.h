#pragma once
// File work below a folder that others may change, done by root: every step
// goes through descriptors (openat from the base, one name at a time, never
// through a link unless the caller allows the safe ones), and what follows
// is relative to the folder's descriptor, so that a link planted partway
// down, or a folder swapped for a link after it was opened, cannot lead the
// work out.
//
// Failures come back as false or an invalid descriptor with errno set
// (ELOOP for a refused link, EACCES for a refused folder, EINVAL for a bad
// name); ErrnoToWin32 (platform/text/WinError.h) gives the Windows code.
#include "platform/fs/Fd.h"
#include "platform/fs/FileIo.h"

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace Platform {

struct BelowOptions {
    // Refuses a folder on the way that is owned by someone other than root
    // or this process's effective user, or that group or others may write
    // (a sticky folder passes on the way, not as the last: there only an
    // entry's owner may replace it).
    bool trustedOnly = false;
    // Follows a link on the way when only root or this user could have put
    // it there (its folder is one only they may change, or it is theirs in
    // a sticky folder): "/var/run" -> "/run". Any other link is refused.
    bool followTrustedLinks = false;
};

// Links followed where root alone could have placed them, nothing else
// refused: what root's work below folders of the machine walks with.
constexpr BelowOptions kTrustedLinks{false, true};

// Opens the folder `relative` ("a/b"; no "..", not absolute) below the open
// folder `baseFd`. An empty `relative` opens the base again. A link met on
// the way may not lead above the base or to an absolute name.
CFd OpenFolderBelow(int baseFd, const std::string& relative, const BelowOptions& options = BelowOptions());

// Opens the absolute folder `path` from "/" in the same way ("/a/../b" goes
// back through the folder actually walked, as the kernel does).
CFd OpenFolderPath(const std::string& path, const BelowOptions& options = BelowOptions());

// Opens the absolute folder `path` as OpenFolderPath does, making each
// missing folder (with `mode`) in its parent opened that way.
CFd MakeFolderPath(const std::string& path, mode_t mode, const BelowOptions& options = BelowOptions());

// Opens the folder `name` in the open folder `dirFd`, never through a link,
// making it with `mode` when it is missing.
CFd MakeFolderIn(int dirFd, const std::string& name, mode_t mode);

// Opens the folder that holds `path` (made absolute by AbsolutePath) as
// OpenFolderPath does and gives its last name in `name`, for work on that
// name relative to the folder.
CFd OpenParentPath(const std::string& path, std::string& name, const BelowOptions& options = BelowOptions());

// Opens the file at the absolute `path` (open(2) flags; O_CREAT takes
// `mode`): its folder walked as OpenFolderPath does, the last name never
// through a link unless followTrustedLinks allows that one (a library named
// by its version); with O_PATH a link is never what comes back. `folderFd`, when given, receives the folder the file
// was opened in (after the links followed), for a write beside it.
CFd OpenFilePath(const std::string& path, int flags, mode_t mode = 0, const BelowOptions& options = BelowOptions(),
                 CFd* folderFd = nullptr);

// OpenFilePath and OpenParentPath for many files of a few folders opened
// one after the other (the files a manifest lists): the folder walked to
// for one path is kept for the next path in the same folder, so each
// folder is walked once, not once per file. The folder kept is the one
// the walk found; a path whose last name is a link is walked in full.
// Keep one for a single pass over the files, not for longer.
class CFolderWalks {
public:
    CFd OpenFilePath(const std::string& path, int flags, mode_t mode = 0, const BelowOptions& options = BelowOptions());
    CFd OpenParentPath(const std::string& path, std::string& name, const BelowOptions& options = BelowOptions());

private:
    // The open folder `folder`, walked now or kept from before; -1 (errno
    // set) when the walk fails, which is not kept.
    int Folder(const std::string& folder, const BelowOptions& options);

    std::string m_folder;
    BelowOptions m_options;
    CFd m_fd;
};

// Whether `name` in the open folder `dirFd` is a link that only root (or
// this user) could have placed: one root may follow where it writes.
bool IsTrustedLinkAt(int dirFd, const std::string& name);

// Opens the file `relative` ("a/b/f"; no "..", not absolute) below the open
// folder `baseFd` (open(2) flags; O_CREAT takes `mode`): its folders walked
// as OpenFolderBelow does, the last name through a link only when
// followTrustedLinks allows that one and its text stays below the base
// (".." in it takes back a name of the walk, never above the base).
CFd OpenFileBelow(int baseFd, const std::string& relative, int flags, mode_t mode = 0,
                  const BelowOptions& options = BelowOptions());

// The file an O_PATH descriptor holds, opened anew with open(2) `flags`:
// the object looked at (fstat) is the one read, and a device or FIFO is
// opened only when the caller has seen it is one.
CFd ReopenFile(int pathFd, int flags);

// What OpenRegularAt may open besides a regular file.
enum class ReadableKinds { File, FileOrFolder };

// Opens `name` in the folder `dirFd` (AT_FDCWD: a path from the current
// folder) with open(2) `flags` only when it is a regular file (or a folder,
// where `kinds` allows one): looked at first through an O_PATH descriptor,
// so a FIFO, socket or device node is never opened (an open that could
// block for good, or a driver's open with effects of its own), then that
// same inode opened anew without blocking (O_NONBLOCK, O_NOCTTY). A link is
// followed as open(2) would (not with O_NOFOLLOW: ELOOP). Anything else
// fails with EACCES, a folder with EISDIR (both Windows' 5, access denied,
// as for a device or folder opened as a file). `seen`, when given, receives
// what was looked at (st_mode 0 when nothing was).
CFd OpenRegularAt(int dirFd, const std::string& name, int flags, ReadableKinds kinds = ReadableKinds::File,
                  struct stat* seen = nullptr);
CFd OpenRegularFile(const std::string& path, int flags, ReadableKinds kinds = ReadableKinds::File,
                    struct stat* seen = nullptr);
// The same for the O_PATH descriptor `pathFd` already held (from
// OpenFilePath or OpenFileBelow with O_PATH).
CFd ReopenRegular(int pathFd, int flags, ReadableKinds kinds = ReadableKinds::File, struct stat* seen = nullptr);

// The name that reaches what `fd` holds ("/proc/self/fd/N"), for a
// library that opens files only by name.
std::string FdPath(int fd);

// `path` as it is when absolute, else joined to the current folder (for
// the walks above, which start from "/").
std::string AbsolutePath(const std::string& path);

// "/a/b/c" gives "/a/b" and "c" ("/c" gives "/" and "c"); trailing slashes
// go. False (EINVAL) when there is no last name or it is "." or "..".
bool SplitParent(const std::string& path, std::string& folder, std::string& name);

struct SFolderEntry {
    std::string name;
    struct stat st; // the entry itself (a link is a link)
};

// The entries of the open folder `dirFd` but "." and ".." (those gone
// meanwhile are left out). False when the listing cannot be read whole.
bool ListFolder(int dirFd, std::vector<SFolderEntry>& entries);

// Opens `name` in the folder, never through a link (open(2) flags; O_CREAT
// takes `mode`).
CFd OpenInFolder(int dirFd, const std::string& name, int flags, mode_t mode = 0);

// Removes the name `name` from the folder (a link goes as a link), or the
// empty folder `name`.
bool DeleteInFolder(int dirFd, const std::string& name);
bool RemoveFolderIn(int dirFd, const std::string& name);

// Replaces `name` in the folder with `bytes`: a temporary file beside it,
// written, flushed and renamed over it (CReplacementFile::OpenAt).
bool ReplaceInFolder(int dirFd, const std::string& name, std::string_view bytes,
                     const ReplaceOptions& options = ReplaceOptions());

} // namespace Platform
