#pragma once
// File-system helpers of the file tasks: every walk goes through open
// folder descriptors and never follows a symbolic link below its start.
#include "platform/fs/Fd.h"
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace Trailsift {

using Platform::CFd;

enum class EntryKind { File, Folder, Link, Other };

struct CDirEntry {
    std::string name;
    EntryKind kind = EntryKind::Other;
};

// The entries of an open folder other than "." and "..", in the order the
// file system gives them; false when the folder cannot be read.
bool ReadFolder(int dirFd, std::vector<CDirEntry>& entries);

// A pattern of a task file against a name: case-insensitive shell matching
// as the Windows search does it ("*.*" matches every name).
bool MatchesPattern(const std::string& pattern, const std::string& name);

// Opens a folder through descriptors from "/": a link on the way is
// followed only where root alone could have placed it, and the last
// component must not be a link (trailing "/" is ignored, so it cannot make
// the open follow one).
CFd OpenFolder(const std::string& path);
// Opens a destination folder the same way, a link as its last component
// followed too when root alone could have placed it.
CFd OpenDestinationFolder(const std::string& path);
// Opens (mkdir=true: creating, mode 0700) a relative folder below `base`
// one component at a time without following links; "" gives a copy of base.
CFd OpenRelativeFolder(int baseFd, const std::string& relative, bool create);

// Whether a file or folder of that name exists (trailing "/" ignored; a
// link counts as existing, it is never followed).
bool FileExists(const std::string& path);
// Creates a folder with its missing parents (0700 for what it makes),
// walking as OpenDestinationFolder does; false with errno when something
// else stands in the way.
bool CreateDirectoryRecursive(const std::string& path);
// The folder part of a path ("" when it has no "/").
std::string ParentOf(const std::string& path);
// Makes a path end with exactly one "/".
void EnsureTrailingSlash(std::string& path);
// Creates the folder an output file goes into when neither the file nor
// that folder is there yet (failures show when the file is opened).
void EnsureParentFolder(const std::string& path);

// Opens `name` below the folder `dirFd` (AT_FDCWD: a path) for writing,
// creating it with `mode`; `flags` adds O_APPEND or O_TRUNC. A link in its
// place is never followed (errno ELOOP) and anything but a regular file is
// refused (errno EINVAL); a FIFO does not hang the open.
CFd OpenOutputFileAt(int dirFd, const std::string& name, int flags, mode_t mode);
// Opens a file for writing (append or truncate) without following a link
// at its name, its folder opened as OpenFolder does;
// lines written through WriteText get CR LF.
CFd OpenOutputFile(const std::string& path, bool append);
bool WriteText(int fd, const std::string& text);

// The file's birth time where the file system keeps one, else the older
// of its change and modification times.
struct timespec CreationTime(int dirFd, const std::string& name, const struct stat& st);

} // namespace Trailsift
