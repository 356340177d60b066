#pragma once
// Low-level file writing shared by everything that stores files: whole
// writes, folder creation, and replacing a file so that readers see either
// the old contents or the new ones, never a torn file.
//
// Failures come back as false with errno set; nothing here logs.
#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace Platform {

// Writes every byte, going on after short writes and EINTR. False with
// errno set (EIO when the descriptor takes nothing more).
bool WriteAll(int fd, const void* data, std::size_t size);
bool WriteAll(int fd, std::string_view bytes);
// Reads exactly `size` bytes (retrying short reads and EINTR); false on end
// of file or error. Safe between fork and exec.
bool ReadExactly(int fd, void* data, std::size_t size);

// Creates `path` and each missing folder above it with `mode`. True when
// `path` is a folder afterwards (errno ENOTDIR when something else is there).
bool MakeDirs(const std::string& path, mode_t mode);

// Flushes the folder that holds `path`, so that a rename into it outlives a
// crash.
bool SyncFolderOf(const std::string& path);

// syncfs on the file system of each folder, once per device: every write
// and rename made there before the call outlives a crash, at the cost of
// one flush rather than one per file. A folder that cannot be opened holds
// nothing to flush and is passed over. False (errno set) at the first
// flush that fails, with that folder in `failed`.
bool SyncFileSystems(const std::vector<std::string>& folders, std::string* failed = nullptr);

struct ReplaceOptions {
    // Mode of the new file.
    mode_t mode = 0644;
    // An existing regular file's mode and owner carry over instead (the
    // owner only where this process may give files away).
    bool keepModeAndOwner = false;
    // Added to the target's name to name the temporary file. A trailing
    // "XXXXXX" is made unique; any other name is fixed, and a leftover of it
    // is removed first, so only one writer at a time may use it.
    std::string tempSuffix = ".XXXXXX";
    // A target that exists already wins: the new file goes in only where
    // there is none, and either way the call succeeds.
    bool keepExisting = false;
    // A target that exists already fails the Commit (EEXIST) and stays.
    bool noReplace = false;
    // False: neither the file nor its folder is flushed, only renamed into
    // place (for a batch that flushes once when it ends).
    bool sync = true;
    // False: the file's contents are flushed before it takes the name, but
    // the folder is not. A crash then leaves the old file or the new one,
    // both whole; the new name becomes durable with the folder's next flush.
    bool syncFolder = true;
};

// A new file written beside its target and moved over it on Commit. The
// temporary file is removed when any step fails or the object goes without
// a Commit; errno still tells why.
class CReplacementFile {
public:
    CReplacementFile() = default;
    ~CReplacementFile();
    CReplacementFile(const CReplacementFile&) = delete;
    CReplacementFile& operator=(const CReplacementFile&) = delete;

    bool Open(const std::string& target, const ReplaceOptions& options = ReplaceOptions());
    // The same with `name` relative to the open folder `dirFd`, which must
    // stay open until Commit or Discard. The temporary file is never a link.
    bool OpenAt(int dirFd, const std::string& name, const ReplaceOptions& options = ReplaceOptions());

    // The temporary file while it is open, else -1.
    int Fd() const { return m_fd; }
    bool Write(std::string_view bytes) { return WriteAll(m_fd, bytes); }
    // Puts the contents on disk and closes the file; Commit does it too.
    bool Close();
    // Renames the file over the target (or links it in, see keepExisting).
    bool Commit();
    void Discard();

private:
    int m_dirFd = -1;
    int m_fd = -1;
    std::string m_target;
    std::string m_temp;
    bool m_keepExisting = false;
    bool m_noReplace = false;
    bool m_sync = true;
    bool m_syncFolder = true;
};

// Replaces `path` with `bytes` through a CReplacementFile.
bool WriteFileAtomically(const std::string& path, std::string_view bytes,
                         const ReplaceOptions& options = ReplaceOptions());

// What ReadSecretFile found.
enum class SecretFile { Absent, Refused, Read };

// Reads a secret setting: a regular file (no link followed) owned by root or
// by this process's user that neither group nor others may read or write,
// smaller than `maxSize` bytes. Absent when it cannot be opened (errno
// set), Refused when it is not such a file or cannot be read.
SecretFile ReadSecretFile(const std::string& path, std::size_t maxSize, std::string& content);

// Where a damaged file is moved aside: path + ".bad-<UTC time>"
// ("YYYYMMDDTHHMMSSZ"), with "-2", "-3"... should that name be taken, so an
// earlier copy is never replaced.
std::string AsideName(const std::string& path);

} // namespace Platform
