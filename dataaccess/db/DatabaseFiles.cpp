/*
 * Checks and corrects the owner, type and mode of the database, its side files and the key file,
 * and creates or removes database files. SecureDatabaseFiles secures the folder first and then
 * reaches each entry through the folder's descriptor; what it cannot accept goes to Refuse, which
 * logs and throws. SecureKeyFile only logs, and the create and remove functions answer with a
 * bool. RefuseForeignLog differs in needing an open connection, because it reads the header
 * through SQLite's file object.
 */
#include "dataaccess/db/DatabaseFiles.h"

#include "dataaccess/crypt/PageCodec.h"
#include "dataaccess/db/CppSQLite3Exception.h"
#include "logging/Logger.h"
#include "platform/product/AgentFolders.h"
#include "platform/text/Utf.h"

#include <sqlite3.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vaultrow {
namespace {

CLogger s_databaseFilesLogger("Vaultrow::DatabaseFiles");

constexpr mode_t kFolderMode = Platform::kAgentPrivateFolderMode;
// Modes are compared under the mask 07777, so a setuid, setgid or sticky bit counts as a wrong
// mode too. The warnings spell out 0600 and 0700 and must follow these constants.
constexpr mode_t kFileMode = 0600;

std::wstring W(const std::string& s) { return Platform::Utf8ToWide(s); }

[[noreturn]] void Refuse(const std::string& message)
{
    QVN_LOG(s_databaseFilesLogger, ERROR, L"SecureDatabaseFiles() " << W(message));
    throw CppSQLite3Exception(SQLITE_PERM, message.c_str());
}

// Starts with a space because callers append it to a path; SecureKeyFile tests for that space when
// it builds its log line.
std::string ForeignOwner(uid_t owner)
{
    return " belongs to uid " + std::to_string(owner) + ", not to this agent (uid " + std::to_string(::geteuid()) +
           "): refused";
}

// A database file or journal below the (already secured) folder.
void SecureEntry(int dirFd, const std::string& folder, const std::string& name)
{
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return; // not there (yet): made 0600 where it is opened (CreatePrivateDatabaseFile)
    // The lookup did not follow links, so a symbolic link shows up as itself and is refused here,
    // as is a folder or a pipe. These checks must precede the mode change, which would follow a
    // link.
    if (!S_ISREG(st.st_mode))
        Refuse(path + " is not a plain file: refused");
    if (st.st_uid != ::geteuid())
        Refuse(path + ForeignOwner(st.st_uid));
    if ((st.st_mode & 07777) == kFileMode)
        return;
    // Never opened here: closing any descriptor of the database would drop
    // this process's locks on it.
    if (::fchmodat(dirFd, name.c_str(), kFileMode, 0) != 0)
        Refuse("cannot make " + path + " private: errno " + std::to_string(errno));
    QVN_LOG(s_databaseFilesLogger, WARN, L"SecureDatabaseFiles() " << W(path) << L" had mode 0" << std::oct
                                                     << (st.st_mode & 07777) << L", now 0600");
}

} // namespace

void SecureDatabaseFiles(const std::string& dbPath)
{
    // "/var/lib/a.db" splits into "/var/lib" and "a.db", "/a.db" into "/" and "a.db", and a bare
    // "a.db" gets the folder ".".
    const std::size_t slash = dbPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : dbPath.substr(0, slash));
    const std::string name = dbPath.substr(slash == std::string::npos ? 0 : slash + 1);
    // A folder that cannot be reached through descriptors is refused, never
    // left to SQLite, which would open the path through any link.
    const Platform::CFd dir = Platform::MakeAgentFolder(folder, kFolderMode);
    if (!dir.Valid())
        Refuse("cannot open the folder " + folder + ": errno " + std::to_string(errno) +
               (errno == ELOOP ? " (reached through a link others could have placed)" : ""));
    const int dirFd = dir.Get();
    // Owner and mode are read from the open descriptor that fchmod also uses, so the check and the
    // change concern the same folder even if its path is renamed meanwhile.
    struct stat st {};
    if (::fstat(dirFd, &st) != 0)
        Refuse("cannot read the owner of " + folder + ": errno " + std::to_string(errno));
    if (st.st_uid != ::geteuid())
        Refuse(folder + ForeignOwner(st.st_uid));
    if ((st.st_mode & 07777) != kFolderMode) {
        if (::fchmod(dirFd, kFolderMode) != 0)
            Refuse("cannot make " + folder + " private: errno " + std::to_string(errno));
        QVN_LOG(s_databaseFilesLogger, WARN, L"SecureDatabaseFiles() " << W(folder) << L" had mode 0" << std::oct
                                                         << (st.st_mode & 07777) << L", now 0700");
    }
    SecureEntry(dirFd, folder, name);
    for (const char* suffix : kDatabaseSideFiles)
        SecureEntry(dirFd, folder, name + suffix);
}

bool CreatePrivateDatabaseFile(const std::string& path)
{
    if (path.empty() || path == ":memory:" || path.compare(0, 5, "file:") == 0)
        return true;
    struct stat st {};
    // lstat does not follow a link, so a link gives false, as does a file with content. An
    // existing empty file gives true, but its mode is not touched here.
    if (::lstat(path.c_str(), &st) == 0)
        return S_ISREG(st.st_mode) && st.st_size == 0;
    if (errno != ENOENT)
        return false; // left to SQLite to report
    // O_EXCL makes the open fail if another process created the file after the lstat; the result
    // is then false.
    const Platform::CFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!fd.Valid())
        return false; // not made here: SQLite's own open reports why
    // The umask may have taken bits the owner needs.
    if (::fchmod(fd.Get(), kFileMode) != 0)
        QVN_LOG(s_databaseFilesLogger, ERROR, L"CreatePrivateDatabaseFile() cannot make " << W(path)
                                                         << L" private: errno " << errno);
    return true;
}

// O_NONBLOCK keeps the open from hanging on a named pipe, and O_NOFOLLOW makes it fail on a link.
// A missing file is normal and passes silently.
void SecureKeyFile(const std::string& keyPath)
{
    // The log folder may be writable by other programs: the file is judged
    // by what is opened, never by its name.
    const int fd = ::open(keyPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            QVN_LOG(s_databaseFilesLogger, ERROR, L"SecureKeyFile() " << W(keyPath) << L" cannot be opened (errno " << errno
                                                         << L"; a link is refused)");
        return;
    }
    // The first test that fails names the problem. A second hard link is refused because fchmod
    // would change the file under its other name too. The fourth test also performs the fchmod:
    // with mode 0644 and a successful change it is false, and the last branch logs the old mode,
    // which `st` still holds. With 0600 neither branch runs.
    struct stat st {};
    std::wstring problem;
    if (::fstat(fd, &st) != 0)
        problem = L"cannot be read";
    else if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
        problem = L"is not a plain file of its own: refused";
    else if (st.st_uid != ::geteuid())
        problem = W(ForeignOwner(st.st_uid));
    else if ((st.st_mode & 07777) != kFileMode && ::fchmod(fd, kFileMode) != 0)
        problem = L"cannot be made private (errno " + std::to_wstring(errno) + L")";
    else if ((st.st_mode & 07777) != kFileMode)
        QVN_LOG(s_databaseFilesLogger, WARN, L"SecureKeyFile() " << W(keyPath) << L" had mode 0" << std::oct
                                                    << (st.st_mode & 07777) << L", now 0600");
    ::close(fd);
    if (!problem.empty())
        QVN_LOG(s_databaseFilesLogger, ERROR, L"SecureKeyFile() " << W(keyPath) << (problem[0] == L' ' ? L"" : L" ") << problem);
}

void RefuseForeignLog(sqlite3* db, const std::string& dbPath)
{
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
        return;
    unsigned char header[20];
    // Twenty bytes just reach offsets 18 and 19. A shorter file makes xRead return an error code,
    // so an empty database passes.
    if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK)
        return; // new or short: nothing to judge
    // One byte equal to 2 is enough, but only together with the legacy format: 2 and 2 in another
    // format pass, and so do 1 and 1 in the legacy one.
    if ((header[18] != 2 && header[19] != 2) || CPageCodecVfs::FileFormat(db) != CPageCodecVfs::FORMAT_LEGACY)
        return;
    const std::string message = "The database " + dbPath +
                                " is in write-ahead-log mode (set by another tool) but in the page codec's first "
                                "format, which has no write-ahead log; switch it back with "
                                "\"PRAGMA journal_mode=DELETE\"";
    QVN_LOG(s_databaseFilesLogger, ERROR, L"Open() " << W(message));
    throw CppSQLite3Exception(SQLITE_CANTOPEN, message.c_str());
}

bool RemoveDatabaseFile(const std::string& path)
{
    // Below, unlink stands before `&& removed` so that each side file is still tried after a
    // failure. If the database stays but its journal goes, the result is true && false, so false.
    bool removed = ::unlink(path.c_str()) == 0 || errno == ENOENT;
    for (const char* suffix : kDatabaseSideFiles)
        removed = (::unlink((path + suffix).c_str()) == 0 || errno == ENOENT) && removed;
    return removed;
}

} // namespace Vaultrow
