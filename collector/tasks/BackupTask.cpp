#include "collector/tasks/BackupTask.h"

#include "collector/core/AgentControl.h"
#include "collector/core/FsUtil.h"
#include "collector/core/Output.h"
#include "collector/tasks/FileTasks.h"
#include "platform/fs/BelowBase.h"
#include "platform/fs/FileIo.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace Trailsift {

namespace {

// SQLite's own lock bytes (unix VFS): a reader first tests the pending
// byte, then holds a read lock on the shared range, which keeps any writer
// from taking its exclusive lock until the copy is done.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kSharedFirst = kPendingByte + 2;
constexpr off_t kSharedSize = 510;
// SQLite's wal-index locks in the -shm file: the writer's, then the
// checkpointer's (which writes the database).
constexpr off_t kWalWriterLock = 120;
constexpr off_t kWalLocksHeld = 2;

const int kHeldSignals[] = {SIGINT, SIGHUP, SIGTERM, SIGQUIT};
// Lock-free, so safe in a handler, on whichever thread takes the signal.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> g_heldSignal{0};

extern "C" void HoldSignal(int sig)
{
    int none = 0;
    g_heldSignal.compare_exchange_strong(none, sig);
}

// From the agent's stop to its start: a signal that would end us is only
// recorded, and raised again once the agent was started; the agent is
// started again on every way out, exceptions included. The control
// program's child gets its signals back at its start. SIGKILL cannot be
// held.
class CAgentStartGuard {
public:
    explicit CAgentStartGuard(CAgentControl& control) : m_control(control)
    {
        g_heldSignal = 0;
        struct sigaction hold {};
        hold.sa_handler = HoldSignal;
        hold.sa_flags = SA_RESTART;
        ::sigemptyset(&hold.sa_mask);
        for (std::size_t i = 0; i < std::size(kHeldSignals); ++i)
            ::sigaction(kHeldSignals[i], &hold, &m_old[i]);
    }
    ~CAgentStartGuard()
    {
        if (!m_started) {
            try {
                m_control.StartAgent();
            } catch (...) {
            }
        }
        for (std::size_t i = 0; i < std::size(kHeldSignals); ++i)
            ::sigaction(kHeldSignals[i], &m_old[i], nullptr);
        if (const int sig = g_heldSignal.exchange(0))
            ::raise(sig);
    }
    CAgentStartGuard(const CAgentStartGuard&) = delete;
    CAgentStartGuard& operator=(const CAgentStartGuard&) = delete;

    bool Start()
    {
        m_started = true;
        return m_control.StartAgent();
    }

private:
    CAgentControl& m_control;
    bool m_started = false;
    struct sigaction m_old[std::size(kHeldSignals)];
};

const char kNoDestination[] = "\r\nNo such destination file or directory exists. Please check the path.\r\nPath:%s\r\n";

bool ReadLock(int fd, off_t start, off_t length, short type = F_RDLCK)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// A reader's lock as SQLite takes one; false (EBUSY) while a writer holds
// or waits for the exclusive lock.
bool LockAsReader(int fd)
{
    if (!ReadLock(fd, kPendingByte, 1)) {
        errno = EBUSY;
        return false;
    }
    const bool shared = ReadLock(fd, kSharedFirst, kSharedSize);
    ReadLock(fd, kPendingByte, 1, F_UNLCK);
    if (!shared)
        errno = EBUSY;
    return shared;
}

bool CopyBytes(int src, int dst)
{
    char buf[64 * 1024];
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(src, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!Platform::WriteAll(dst, buf, static_cast<std::size_t>(n)))
            return false;
        at += n;
    }
}

// Copies an open file to `name` below `dstDir` through a temporary name,
// root's only (0600) as the agent keeps it, with its modification time.
bool CopyOpenFile(int src, int dstDir, const std::string& name)
{
    struct stat st;
    if (::fstat(src, &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    const std::string part = name + ".part";
    // Created anew, never opened: in a folder others may write, a .part
    // another user placed there would let them read the copy. A stale one
    // is removed, and a second one in its place fails the copy.
    CFd dst;
    for (int attempt = 0; attempt < 2 && !dst.Valid(); ++attempt) {
        ::unlinkat(dstDir, part.c_str(), 0);
        if (BackupTestHooks().afterPartRemoved)
            BackupTestHooks().afterPartRemoved(dstDir, part);
        dst = OpenOutputFileAt(dstDir, part, O_TRUNC | O_EXCL, 0600);
        if (!dst.Valid() && errno != EEXIST)
            return false;
    }
    if (!dst.Valid())
        return false;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    const bool ok = CopyBytes(src, dst.Get()) && ::fchmod(dst.Get(), 0600) == 0 && ::fsync(dst.Get()) == 0 &&
                    ::futimens(dst.Get(), times) == 0 && ::renameat(dstDir, part.c_str(), dstDir, name.c_str()) == 0;
    if (!ok) {
        const int saved = errno;
        ::unlinkat(dstDir, part.c_str(), 0);
        errno = saved;
    }
    return ok;
}

CFd OpenSource(int dirFd, const std::string& name)
{
    return Platform::OpenRegularAt(dirFd, name, O_RDONLY | O_NOFOLLOW);
}

} // namespace

CBackupTestHooks& BackupTestHooks()
{
    static CBackupTestHooks hooks;
    return hooks;
}

int CopyDatabaseFiles(const std::string& dataDir, const std::string& destDir)
{
    CFd src = OpenFolder(dataDir);
    if (!src.Valid())
        return errno == ENOENT ? 0 : -1;
    CFd db = OpenSource(src.Get(), CTaskBackupDatabase::kDatabaseFile);
    if (!db.Valid())
        return errno == ENOENT ? 0 : -1;
    if (!LockAsReader(db.Get()))
        return -1;
    // In write-ahead-log mode writers and checkpoints take no lock on the
    // database: the wal-index's writer and checkpoint locks keep them out,
    // and the log is copied with the database. Without an index no
    // connection is open.
    const std::string walName = std::string(CTaskBackupDatabase::kDatabaseFile) + CTaskBackupDatabase::kWalSuffix;
    CFd index = Platform::OpenRegularAt(src.Get(), std::string(CTaskBackupDatabase::kDatabaseFile) + "-shm",
                                        O_RDWR | O_NOFOLLOW);
    if (!index.Valid() && errno != ENOENT)
        return -1;
    if (index.Valid() && !ReadLock(index.Get(), kWalWriterLock, kWalLocksHeld, F_WRLCK)) {
        errno = EBUSY;
        return -1;
    }
    // The folder made is the one written in: no second walk by its path.
    CFd dst = Platform::MakeFolderPath(Platform::AbsolutePath(destDir), 0700, Platform::kTrustedLinks);
    if (dst.Valid() && BackupTestHooks().beforeDatabaseCopy)
        BackupTestHooks().beforeDatabaseCopy();
    if (!dst.Valid() || !CopyOpenFile(db.Get(), dst.Get(), CTaskBackupDatabase::kDatabaseFile))
        return -1;
    const std::string journalName = std::string(CTaskBackupDatabase::kDatabaseFile) + CTaskBackupDatabase::kJournalSuffix;
    int copied = 1;
    for (const std::string& name : {journalName, walName}) {
        CFd file = OpenSource(src.Get(), name);
        if (!file.Valid() && errno != ENOENT)
            return -1;
        if (file.Valid() && !CopyOpenFile(file.Get(), dst.Get(), name))
            return -1;
        copied += file.Valid() ? 1 : 0;
    }
    return copied;
}

CTaskBackupDatabase::CTaskBackupDatabase(CTaskCommon common, std::string destinationDir, std::string dataFolder)
    : CTask(std::move(common)), m_destinationDir(std::move(destinationDir)), m_dataFolder(std::move(dataFolder))
{
    while (m_destinationDir.size() > 1 && m_destinationDir.back() == '/')
        m_destinationDir.pop_back();
    while (m_dataFolder.size() > 1 && m_dataFolder.back() == '/')
        m_dataFolder.pop_back();
}

bool CTaskBackupDatabase::CopyFolder(COutput& out, const char* id, const char* desc, const std::string& source,
                                     const std::string& destination, const char* failure)
{
    CTaskCommon common;
    common.id = id;
    common.desc = desc;
    common.minimumLogMode = 0;
    if (BackupTestHooks().beforeCopyFolder)
        BackupTestHooks().beforeCopyFolder(id);
    CTaskCopyFiles copy(common, source, destination, "*", 0, 0, 0);
    if (copy.Execute(out))
        return true;
    out.Error(failure);
    return false;
}

bool CTaskBackupDatabase::CopyDatabase(COutput& out)
{
    const std::string destination = m_destinationDir + "/data/";
    errno = 0;
    const int copied = CopyDatabaseFiles(m_dataFolder + "/Data", destination);
    if (copied < 0) {
        if (errno == EBUSY)
            out.Error("\r\nThe agent database was not copied: another program is writing it.\r\n");
        out.Error("\r\nAn error occured while backing up systemdb\r\n");
        return false;
    }
    out.Printf("\r\n%d files copied to '%s'\r\n", copied, destination.c_str());
    return true;
}

bool CTaskBackupDatabase::Execute(COutput& out)
{
    CAgentControl control(out);
    if (!m_hostName.empty())
        control.SetHostName(m_hostName);
    // No restart from the dialog may bring the agent back mid-copy.
    const auto hold = CAgentControl::HoldOperations();
    CAgentStartGuard startAgain(control);
    const bool stopped = control.StopAgent();
    if (m_destinationDir.empty()) {
        out.ErrorPrintf(kNoDestination, m_destinationDir.c_str());
    } else if (m_dataFolder.empty()) {
        // Nothing of the agent's is known here: each copy finds nothing.
        for (const char* folder : {"/policies/", "/phonebook/", "/data/"})
            out.Printf("\r\n0 files copied to '%s'\r\n", (m_destinationDir + folder).c_str());
    } else {
        CopyFolder(out, "backuppbkpolicy", "Backup Zentro policies", m_dataFolder + "/Policies",
                   m_destinationDir + "/policies", "\r\nAn error occured while backing up policy db\r\n");
        CopyFolder(out, "backuppbk", "Backup Zentro phonebook", m_dataFolder + "/phonebook",
                   m_destinationDir + "/phonebook", "\r\nAn error occured while backing up phonebook db\r\n");
        // A database the agent may still be writing is never copied.
        if (stopped)
            CopyDatabase(out);
        else
            out.Error("\r\nThe agent database was not copied: the Agent could not be stopped.\r\n");
    }
    return startAgain.Start();
}

} // namespace Trailsift
