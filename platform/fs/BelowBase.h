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

// Opens the folder `relative` ("a/b"; no "..", not absolute) below the open
// folder `baseFd`. An empty `relative` opens the base again. A link met on
// the way may not lead above the base or to an absolute name.
CFd OpenFolderBelow(int baseFd, const std::string& relative, const BelowOptions& options = BelowOptions());

// Opens the absolute folder `path` from "/" in the same way ("/a/../b" goes
// back through the folder actually walked, as the kernel does).
CFd OpenFolderPath(const std::string& path, const BelowOptions& options = BelowOptions());

// "/a/b/c" gives "/a/b" and "c" ("/c" gives "/" and "c"); trailing slashes
// go. False (EINVAL) when there is no last name or it is "." or "..".
bool SplitParent(const std::string& path, std::string& folder, std::string& name);

// One name in a folder: not empty, no "/", no NUL, not "." or "..".
bool IsPlainName(std::string_view name);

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
