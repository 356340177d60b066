#include "platform/ipc/NamedObjects.h"

#include "platform/fs/FileIo.h"
#include "platform/ipc/IpcSegment.h"
#include "platform/process/ProcScanner.h"
#include "platform/process/WakeFd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <linux/time_types.h>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

// How a waiter wakes up
// ---------------------
// Each segment has one 32-bit wake-up word (Segment::wakeSeq). Every change
// that may satisfy a waiter bumps it under the segment's lock and then wakes
// it (FUTEX_WAKE, shared). A waiter looks at each object under its lock,
// notes the word, unlocks, and sleeps in futex_waitv on the words of all its
// objects at once, with an absolute CLOCK_MONOTONIC deadline: the kernel
// compares the words before sleeping, so no change between the look and the
// sleep is lost, and any one segment wakes a wait on up to 64 of them. No
// waiter leaves anything behind in a segment, so a waiter that is killed
// cannot stall the others (glibc's process-shared condition variables keep
// waiter counts in the shared memory, which a killed waiter leaves wrong).
//
// A process (its pidfd) is signalled once it has ended, for good, and a
// wait never takes it. futex_waitv cannot watch a descriptor, so a wait on
// both kinds starts a watcher thread that polls the pidfds and bumps a
// private word that the waiter sleeps on beside the segments' words; a wait
// on processes alone polls them itself.
//
// A mutex belongs to the thread that holds its robust ownerLock. When that
// thread dies the kernel marks the lock word FUTEX_OWNER_DIED and, when
// FUTEX_WAITERS is set, wakes one sleeper on that word. So a waiter for a
// busy mutex sets FUTEX_WAITERS as glibc's own waiters do and sleeps on the
// lock word too; the one woken bumps the segment's word so that the others
// look again, and the next one to take the lock gets EOWNERDEAD: abandoned.
//
// Who holds a segment, and its end
// --------------------------------
// A new segment is built whole in an unnamed file (O_TMPFILE in the folder
// it goes to) and then linked under its name, which fails when the name exists:
// nobody sees a half-made segment, and of two creators one wins. All else
// happens under the segment's robust mutex: the holder table (pid and
// process start time, refs), the pruning of dead holders, and the end. The
// one who finds no live holder left (the last closer, or an opener after a
// crash) unlinks the name (when it still leads to this segment) and marks
// the segment dead, still under the lock; whoever locks a dead segment
// later starts over from the name. When we may not unlink (a segment of
// root's that root shares with a user's group), a creator resets it in
// place instead.

namespace Platform {

using Ipc::Kind;
using Ipc::Segment;

struct NamedObjectInternals {
    static Segment*& Seg(CNamedObject& o) { return o.m_segment; }
    static Segment* Seg(const CNamedObject& o) { return o.m_segment; }
    static std::string& Path(CNamedObject& o) { return o.m_path; }
    static const std::string& Path(const CNamedObject& o) { return o.m_path; }
    static void SetFile(CNamedObject& o, dev_t dev, ino_t ino)
    {
        o.m_dev = dev;
        o.m_ino = ino;
    }
    static dev_t Dev(const CNamedObject& o) { return o.m_dev; }
    static ino_t Ino(const CNamedObject& o) { return o.m_ino; }
};
using Internals = NamedObjectInternals;

namespace {

// glibc keeps a robust mutex's lock word first: the owner's tid with the
// kernel's FUTEX_WAITERS and FUTEX_OWNER_DIED bits (the robust-futex ABI).
static_assert(offsetof(pthread_mutex_t, __data.__lock) == 0, "the lock word leads a pthread mutex");
static_assert(sizeof(pthread_mutex_t{}.__data.__lock) == sizeof(uint32_t), "the lock word is 32 bits");

uint32_t* LockWord(pthread_mutex_t& m)
{
    return reinterpret_cast<uint32_t*>(&m.__data.__lock);
}

// ---- processes

class CProcFolder {
public:
    CProcFolder() : m_fd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~CProcFolder()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CProcFolder(const CProcFolder&) = delete;
    CProcFolder& operator=(const CProcFolder&) = delete;

    // The start time of a live process (zombies are dead); false when none.
    bool StartTime(const char* pid, uint64_t& startTime) const
    {
        ProcStat stat;
        if (m_fd < 0 || !ReadProcStat(m_fd, pid, stat) || stat.state == 'Z' || stat.state == 'X' ||
            stat.state == 'x')
            return false;
        startTime = stat.startTime;
        return true;
    }
    // Without /proc nobody can be shown dead: every holder counts as alive.
    bool Alive(const Ipc::Holder& h) const
    {
        if (m_fd < 0)
            return true;
        uint64_t t = 0;
        return StartTime(std::to_string(h.pid).c_str(), t) && t == h.startTime;
    }

private:
    int m_fd;
};

Ipc::Holder Self(const CProcFolder& proc)
{
    Ipc::Holder self{static_cast<int32_t>(::getpid()), 1, 0};
    proc.StartTime("self", self.startTime);
    return self;
}

// ---- the holder table (segment locked)

// The count was checked at open; whoever may write the segment could have
// changed it since.
void ClampHolders(Segment& s)
{
    s.holderCount = std::min(s.holderCount, Ipc::kMaxHolders);
}

bool AddHolder(Segment& s, const Ipc::Holder& self)
{
    ClampHolders(s);
    for (uint32_t i = 0; i < s.holderCount; ++i) {
        Ipc::Holder& h = s.holders[i];
        if (h.pid == self.pid && h.startTime == self.startTime) {
            if (h.refs < UINT32_MAX)
                ++h.refs;
            return true;
        }
    }
    if (s.holderCount >= Ipc::kMaxHolders)
        return false;
    s.holders[s.holderCount++] = self;
    return true;
}

void RemoveHolder(Segment& s, const Ipc::Holder& self)
{
    ClampHolders(s);
    for (uint32_t i = 0; i < s.holderCount; ++i) {
        Ipc::Holder& h = s.holders[i];
        if (h.pid == self.pid && h.startTime == self.startTime) {
            if (--h.refs == 0)
                h = s.holders[--s.holderCount];
            return;
        }
    }
}

void PruneHolders(Segment& s, const CProcFolder& proc)
{
    ClampHolders(s);
    for (uint32_t i = 0; i < s.holderCount;) {
        if (proc.Alive(s.holders[i]))
            ++i;
        else
            s.holders[i] = s.holders[--s.holderCount];
    }
}

// True when the name no longer leads to the segment (dev, ino): we unlinked
// it, or it had gone or been replaced already.
bool UnlinkIfSame(int folder, const std::string& name, dev_t dev, ino_t ino)
{
    struct stat st;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (st.st_dev != dev || st.st_ino != ino)
        return true;
    return ::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
}

// The same by the segment's path, for a closer: its folder is reopened
// without following a link and must still be root's or ours alone.
bool UnlinkIfSame(const std::string& path, dev_t dev, ino_t ino)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return false;
    const CFd folder(::open(path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!folder.Valid() || ::fstat(folder.Get(), &st) != 0)
        return false;
    if (Ipc::CheckRootFolder(st) != ERROR_SUCCESS && Ipc::CheckUserFolder(st, ::geteuid()) != ERROR_SUCCESS)
        return false;
    return UnlinkIfSame(folder.Get(), path.substr(slash + 1), dev, ino);
}

// ---- locking and waking

// A holder that died inside the lock left the state as it was at that
// moment: bring the values back in range.
void Repair(Segment& s)
{
    s.dead = s.dead ? 1 : 0;
    ClampHolders(s);
    s.event.manualReset = s.event.manualReset ? 1 : 0;
    s.event.signalled = s.event.signalled ? 1 : 0;
    s.event.pulseToken = (s.event.pulseToken & Ipc::kSetToken) |
                         (std::min(s.event.pulseToken >> Ipc::kPulseTokenShift, Ipc::kMaxPulseTokens)
                          << Ipc::kPulseTokenShift);
    s.mutex.abandoned = s.mutex.abandoned ? 1 : 0;
    s.semaphore.maximum = std::max(s.semaphore.maximum, 1);
    s.semaphore.count = std::clamp(s.semaphore.count, 0, s.semaphore.maximum);
}

class CSegmentLock {
public:
    explicit CSegmentLock(Segment* s) : m_segment(s)
    {
        int rc = ::pthread_mutex_lock(&s->lock);
        if (rc == EOWNERDEAD) {
            Repair(*s);
            rc = ::pthread_mutex_consistent(&s->lock);
            if (rc != 0)
                ::pthread_mutex_unlock(&s->lock);
        }
        m_locked = rc == 0;
    }
    ~CSegmentLock() { Unlock(); }
    CSegmentLock(const CSegmentLock&) = delete;
    CSegmentLock& operator=(const CSegmentLock&) = delete;
    bool Locked() const { return m_locked; }
    void Unlock()
    {
        if (m_locked)
            ::pthread_mutex_unlock(&m_segment->lock);
        m_locked = false;
    }

private:
    Segment* m_segment;
    bool m_locked = false;
};

void Bump(Segment* s)
{
    __atomic_add_fetch(&s->wakeSeq, 1, __ATOMIC_RELEASE);
}

void WakeAll(Segment* s)
{
    ::syscall(SYS_futex, &s->wakeSeq, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// ---- mutex ownership (segment locked)

bool OwnedByCaller(Segment* s)
{
    const uint32_t word = __atomic_load_n(LockWord(s->ownerLock), __ATOMIC_ACQUIRE);
    return s->mutex.recursion > 0 && s->mutex.ownerPid == ::getpid() &&
           (word & FUTEX_TID_MASK) == static_cast<uint32_t>(::gettid());
}

// Some thread of this process owns the mutex, so its robust list points
// into our mapping: that mapping must stay.
bool OwnedInProcess(Segment* s)
{
    const uint32_t word = __atomic_load_n(LockWord(s->ownerLock), __ATOMIC_ACQUIRE);
    return s->mutex.recursion > 0 && s->mutex.ownerPid == ::getpid() && (word & FUTEX_TID_MASK) != 0;
}

// What a look at a mutex found: held by another thread, by the caller,
// free (not yet taken), or taken by the caller now (from a dead owner).
enum class Own { Busy, Mine, Free, Taken, TakenAbandoned };

Own TryOwn(Segment* s)
{
    if (OwnedByCaller(s))
        return Own::Mine;
    const int rc = ::pthread_mutex_trylock(&s->ownerLock);
    if (rc == 0)
        return Own::Taken;
    if (rc == EOWNERDEAD) {
        ::pthread_mutex_consistent(&s->ownerLock);
        return Own::TakenAbandoned;
    }
    return Own::Busy;
}

// Makes the ownership taken by TryOwn the caller's; true when abandoned.
bool CommitOwn(Segment* s, Own own)
{
    if (own == Own::Mine) {
        if (s->mutex.recursion < static_cast<uint32_t>(INT_MAX))
            ++s->mutex.recursion;
        return false;
    }
    const bool abandoned = own == Own::TakenAbandoned || s->mutex.abandoned != 0;
    s->mutex.ownerPid = ::getpid();
    s->mutex.recursion = 1;
    s->mutex.abandoned = 0;
    s->mutex.lockAddress = reinterpret_cast<uintptr_t>(&s->ownerLock);
    return abandoned;
}

// Gives back what TryOwn took for a wait that did not end; an abandonment
// seen on the way stays for the next owner.
void UndoOwn(Segment* s, Own own)
{
    if (own == Own::TakenAbandoned)
        s->mutex.abandoned = 1;
    if (own == Own::Taken || own == Own::TakenAbandoned)
        ::pthread_mutex_unlock(&s->ownerLock);
}

// Sets FUTEX_WAITERS on a busy mutex's lock word, so that the kernel wakes a
// sleeper on it when the owner dies. False when the word is not held any
// more: look again without sleeping.
bool WatchOwner(Segment* s, uint32_t& expected)
{
    uint32_t* word = LockWord(s->ownerLock);
    uint32_t v = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    if ((v & FUTEX_TID_MASK) == 0)
        return false;
    if ((v & FUTEX_WAITERS) == 0) {
        if (!__atomic_compare_exchange_n(word, &v, v | FUTEX_WAITERS, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return false;
        v |= FUTEX_WAITERS;
    }
    expected = v;
    return true;
}

// ---- creation

struct CreateParams {
    Kind kind = Kind::Event;
    bool manualReset = false;
    bool initialState = false;
    bool initialOwner = false;
    int32_t initialCount = 0;
    int32_t maximumCount = 1;
};

// The state of a new object; for a mutex the ownerLock is free on entry.
void SetFreshState(Segment* s, const CreateParams& p)
{
    s->event = Ipc::EventState{};
    s->mutex = Ipc::MutexState{};
    s->semaphore = Ipc::SemaphoreState{};
    switch (p.kind) {
    case Kind::Event:
        s->event.manualReset = p.manualReset ? 1 : 0;
        s->event.signalled = p.initialState ? 1 : 0;
        break;
    case Kind::Mutex:
        if (p.initialOwner && ::pthread_mutex_lock(&s->ownerLock) == 0)
            CommitOwn(s, Own::Taken);
        break;
    case Kind::Semaphore:
        s->semaphore.count = p.initialCount;
        s->semaphore.maximum = p.maximumCount;
        break;
    }
}

bool InitSegment(Segment* s, const CreateParams& p)
{
    s->magic = Ipc::kSegmentMagic;
    s->version = Ipc::kSegmentVersion;
    s->kind = static_cast<uint16_t>(p.kind);
    s->size = sizeof(Segment);
    pthread_mutexattr_t attr;
    if (::pthread_mutexattr_init(&attr) != 0)
        return false;
    bool ok = ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              ::pthread_mutex_init(&s->lock, &attr) == 0;
    if (ok && p.kind == Kind::Mutex)
        ok = ::pthread_mutex_init(&s->ownerLock, &attr) == 0;
    ::pthread_mutexattr_destroy(&attr);
    if (ok)
        SetFreshState(s, p);
    return ok;
}

// Undoes what a creator did to a segment that never got used.
void DropSegment(Segment* s)
{
    if (s->kind == static_cast<uint16_t>(Kind::Mutex) && OwnedByCaller(s))
        ::pthread_mutex_unlock(&s->ownerLock);
    ::munmap(s, sizeof(Segment));
}

Segment* MapSegment(int fd)
{
    void* p = ::mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<Segment*>(p);
}

constexpr uint32_t kRaced = 0xFFFFFFFE; // another creator linked the name first
// How long an open or create keeps starting over while others race it.
constexpr std::chrono::seconds kRaceLimit{10};
constexpr int kYieldRounds = 64;

// Where a name may live: a folder opened once, and the segment's name and
// path in it.
struct Place {
    CFd folder;
    std::string name;
    std::string path;
};

uint32_t CreateFresh(const Place& place, const CreateParams& p, const NamedObjectAccess& access,
                     const Ipc::Holder& self, CNamedObject& object)
{
    const int fd = ::openat(place.folder.Get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return ErrnoToWin32(errno);
    const bool shared = access.group != static_cast<gid_t>(-1);
    Segment* s = nullptr;
    uint32_t rc = ERROR_SUCCESS;
    if ((shared && ::fchown(fd, static_cast<uid_t>(-1), access.group) != 0) ||
        ::fchmod(fd, shared ? 0660 : 0600) != 0 || ::ftruncate(fd, sizeof(Segment)) != 0)
        rc = ErrnoToWin32(errno);
    else if (!(s = MapSegment(fd)))
        rc = ErrnoToWin32(errno);
    else if (!InitSegment(s, p))
        rc = ERROR_INTERNAL_ERROR;
    struct stat st;
    if (rc == ERROR_SUCCESS) {
        s->holders[0] = self;
        s->holderCount = 1;
        const std::string fdPath = "/proc/self/fd/" + std::to_string(fd);
        if (::linkat(AT_FDCWD, fdPath.c_str(), place.folder.Get(), place.name.c_str(), AT_SYMLINK_FOLLOW) != 0)
            rc = errno == EEXIST ? kRaced : ErrnoToWin32(errno);
        else if (::fstat(fd, &st) != 0)
            rc = ErrnoToWin32(errno);
    }
    ::close(fd);
    if (rc != ERROR_SUCCESS) {
        if (s)
            DropSegment(s);
        return rc;
    }
    Internals::Seg(object) = s;
    Internals::Path(object) = place.path;
    Internals::SetFile(object, st.st_dev, st.st_ino);
    return ERROR_SUCCESS;
}

// A stale segment we may not unlink becomes a new object where it is.
uint32_t ResetInPlace(Segment* s, const CreateParams& p, const Ipc::Holder& self)
{
    if (p.kind == Kind::Mutex) {
        const Own own = TryOwn(s);
        if (own == Own::Busy || own == Own::Mine)
            return ERROR_BUSY;
        ::pthread_mutex_unlock(&s->ownerLock);
    }
    SetFreshState(s, p);
    s->holderCount = 0;
    AddHolder(*s, self);
    Bump(s);
    return ERROR_SUCCESS;
}

// Create (params) or open (no params) the named object of `kind`.
uint32_t OpenOrCreate(const std::wstring& name, Kind kind, const CreateParams* create,
                      const NamedObjectAccess& access, CNamedObject& object)
{
    object.Close();
    std::string shmName;
    if (const uint32_t rc = Ipc::ShmNameOf(name, shmName))
        return rc;
    // Where the name may live, in the order looked at; a new object goes to
    // the last. Root looks only in its own folder: a segment another user
    // made under one of root's names never stands in root's way. A user's
    // own folder is no other user's to add names to.
    std::vector<Place> places;
    const auto addPlace = [&](CFd& folder, const std::string& path) {
        places.push_back(Place{std::move(folder), shmName.substr(1), path + shmName});
    };
    CFd folder;
    std::string folderPath;
    const uid_t euid = ::geteuid();
    const uint32_t found = Ipc::OpenRootSegmentFolder(euid == 0 && create, folder, folderPath);
    // Why a user's name cannot be in (or go to) its own folder, if so.
    uint32_t ownError = ERROR_SUCCESS;
    if (euid == 0) {
        if (found != ERROR_SUCCESS)
            return found;
        addPlace(folder, folderPath);
    } else {
        // A user's program finds what root shares with it; a folder that is
        // not root's alone is no one's to trust.
        if (found == ERROR_SUCCESS)
            addPlace(folder, folderPath);
        CFd own;
        ownError = Ipc::OpenUserSegmentFolder(euid, create != nullptr, own, folderPath);
        if (ownError == ERROR_SUCCESS)
            addPlace(own, folderPath);
        else if (!create && (ownError == ERROR_FILE_NOT_FOUND || ownError == ERROR_PATH_NOT_FOUND))
            ownError = ERROR_FILE_NOT_FOUND; // no folder of its own, so no object there either
    }
    const CProcFolder proc;
    const Ipc::Holder self = Self(proc);

    // Each round that starts over does so because another process got
    // further (a segment ended or a name got linked), but threads that open
    // and close one name all the time can beat one caller many rounds in a
    // row on a loaded machine: only time bounds the retries, not a count.
    // Past the first rounds the caller sleeps between them, so that a name
    // that keeps sending it back (a dead segment it may not replace) costs
    // no CPU while it waits.
    const auto giveUp = std::chrono::steady_clock::now() + kRaceLimit;
    for (int round = 0; round == 0 || std::chrono::steady_clock::now() < giveUp; ++round) {
        if (round > 0 && round < kYieldRounds) {
            ::sched_yield();
        } else if (round > 0) {
            const struct timespec pause = {0, 1000000};
            ::nanosleep(&pause, nullptr);
        }
        int fd = -1;
        errno = ENOENT;
        const Place* place = nullptr;
        for (const Place& candidate : places) {
            place = &candidate;
            fd = ::openat(place->folder.Get(), place->name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0 || errno != ENOENT)
                break;
        }
        if (fd < 0) {
            if (errno == ELOOP)
                return ERROR_ACCESS_DENIED;
            if (errno != ENOENT)
                return ErrnoToWin32(errno);
            if (ownError != ERROR_SUCCESS)
                return ownError;
            if (!create)
                return ERROR_FILE_NOT_FOUND;
            const uint32_t rc = CreateFresh(places.back(), *create, access, self, object);
            if (rc == kRaced)
                continue;
            return rc;
        }
        struct stat st;
        uint32_t rc = ::fstat(fd, &st) == 0 ? Ipc::CheckSegmentFile(st, ::geteuid()) : ErrnoToWin32(errno);
        Segment* s = rc == ERROR_SUCCESS ? MapSegment(fd) : nullptr;
        if (rc == ERROR_SUCCESS && !s)
            rc = ErrnoToWin32(errno);
        ::close(fd);
        if (rc != ERROR_SUCCESS)
            return rc;
        if ((rc = Ipc::CheckHeader(*s)) != ERROR_SUCCESS) {
            ::munmap(s, sizeof(Segment));
            return rc;
        }

        bool startOver = false;
        bool fresh = false;
        {
            CSegmentLock lock(s);
            if (!lock.Locked()) {
                rc = ERROR_INVALID_DATA;
            } else if (s->dead) {
                startOver = true;
            } else if ((rc = Ipc::CheckState(*s)) == ERROR_SUCCESS) {
                PruneHolders(*s, proc);
                if (s->holderCount == 0) {
                    // Nobody alive holds it: it ended with a crash.
                    if (UnlinkIfSame(place->folder.Get(), place->name, st.st_dev, st.st_ino)) {
                        s->dead = 1;
                        startOver = true;
                    } else if (!create) {
                        rc = ERROR_FILE_NOT_FOUND;
                    } else if (s->kind != static_cast<uint16_t>(kind)) {
                        rc = ERROR_ACCESS_DENIED;
                    } else {
                        rc = ResetInPlace(s, *create, self);
                        fresh = rc == ERROR_SUCCESS;
                    }
                } else if (s->kind != static_cast<uint16_t>(kind)) {
                    rc = ERROR_INVALID_HANDLE;
                } else if (!AddHolder(*s, self)) {
                    rc = ERROR_TOO_MANY_OPEN_FILES;
                }
            }
        }
        if (fresh)
            WakeAll(s);
        if (startOver) {
            ::munmap(s, sizeof(Segment));
            continue;
        }
        if (rc != ERROR_SUCCESS) {
            ::munmap(s, sizeof(Segment));
            return rc;
        }
        Internals::Seg(object) = s;
        Internals::Path(object) = place->path;
        Internals::SetFile(object, st.st_dev, st.st_ino);
        return create && !fresh ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
    }
    return ERROR_BUSY;
}

uint32_t CreateUnnamed(const CreateParams& p, CNamedObject& object)
{
    object.Close();
    void* m = ::mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return ErrnoToWin32(errno);
    Segment* s = static_cast<Segment*>(m);
    if (!InitSegment(s, p)) {
        ::munmap(s, sizeof(Segment));
        return ERROR_INTERNAL_ERROR;
    }
    Internals::Seg(object) = s;
    return ERROR_SUCCESS;
}

uint32_t Create(const std::wstring& name, const CreateParams& p, const NamedObjectAccess& access,
                CNamedObject& object)
{
    if (name.empty())
        return CreateUnnamed(p, object);
    return OpenOrCreate(name, p.kind, &p, access, object);
}

// ---- signalling

// Runs `change` on the locked segment of a handle of `kind`; it returns
// the error code and says whether waiters must look again.
template <typename F>
uint32_t Change(const CNamedObject& object, Kind kind, F change)
{
    Segment* s = Internals::Seg(object);
    if (!s || s->kind != static_cast<uint16_t>(kind))
        return ERROR_INVALID_HANDLE;
    bool wake = false;
    uint32_t rc;
    {
        CSegmentLock lock(s);
        if (!lock.Locked())
            return ERROR_INVALID_DATA;
        rc = change(s, wake);
        if (wake)
            Bump(s);
    }
    if (wake)
        WakeAll(s);
    return rc;
}

// ---- waiting

// What a waiter took of an auto-reset event, so that a wait for all that
// fails gives back just that.
enum class EventTaken : uint8_t { Nothing, Pulse, Set, Signalled, SetAndSignalled };

struct Slot {
    Segment* segment = nullptr; // null for a process
    int pidfd = -1;
    bool ended = false;         // the process was seen ended
    uint32_t index = 0;
    bool seen = false;      // pulseGen below is set
    uint32_t pulseGen = 0;  // the event's pulse count when last looked at
    uint32_t wakeSeq = 0;   // the wake-up word when last looked at
    bool watchOwner = false;
    uint32_t ownerWord = 0;
    Own own = Own::Busy; // what the last look at a mutex found
    EventTaken taken = EventTaken::Nothing; // what a wait for all took of an event
};

Kind KindOf(const Segment* s)
{
    return static_cast<Kind>(s->kind);
}

uint32_t PulseTokens(const Ipc::EventState& e)
{
    return e.pulseToken >> Ipc::kPulseTokenShift;
}

void AddPulseToken(Ipc::EventState& e)
{
    const uint32_t n = std::min(PulseTokens(e) + 1, Ipc::kMaxPulseTokens);
    e.pulseToken = (e.pulseToken & Ipc::kSetToken) | (n << Ipc::kPulseTokenShift);
}

// Whether an event is signalled for this waiter: set, or pulsed since the
// waiter first looked (an auto-reset pulse only while a token lasts).
bool EventReady(Slot& slot)
{
    const Ipc::EventState& e = slot.segment->event;
    if (!slot.seen) {
        slot.seen = true;
        slot.pulseGen = e.pulseGen;
    }
    return e.signalled || (e.pulseGen != slot.pulseGen && (e.manualReset || e.pulseToken));
}

// An auto-reset event lets one waiter through per release. A set leaves
// both the state and a token for the waiters of that moment, and whoever
// takes either takes both; each pulse leaves a token of its own. A waiter
// of the moment takes a pulse's token first, so that a set right after a
// pulse still releases one more (or stays set).
EventTaken EventTake(Slot& slot)
{
    Ipc::EventState& e = slot.segment->event;
    if (e.manualReset)
        return EventTaken::Nothing;
    if (e.pulseGen != slot.pulseGen && PulseTokens(e) > 0) {
        e.pulseToken -= 1u << Ipc::kPulseTokenShift;
        return EventTaken::Pulse;
    }
    const bool set = (e.pulseToken & Ipc::kSetToken) != 0;
    const bool signalled = e.signalled != 0;
    e.signalled = 0;
    e.pulseToken &= ~Ipc::kSetToken;
    return set && signalled ? EventTaken::SetAndSignalled : set ? EventTaken::Set : EventTaken::Signalled;
}

// Notes what the waiter will sleep on (segment locked): the wake-up word,
// and the lock word of a mutex found busy. False when it must look again
// at once.
bool Note(Slot& slot, bool busyMutex)
{
    Segment* s = slot.segment;
    slot.wakeSeq = __atomic_load_n(&s->wakeSeq, __ATOMIC_ACQUIRE);
    if (KindOf(s) == Kind::Event)
        slot.pulseGen = s->event.pulseGen;
    slot.watchOwner = false;
    if (busyMutex) {
        if (!WatchOwner(s, slot.ownerWord))
            return false;
        slot.watchOwner = true;
    }
    return true;
}

// Whether a process has ended: 1, 0 while it runs, -1 for a bad descriptor.
int ProcessEnded(int pidfd)
{
    pollfd p{pidfd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0 || (p.revents & POLLNVAL))
        return -1;
    return rc > 0 ? 1 : 0;
}

// Looks at a process slot; false (with the failure set) for a bad descriptor.
bool LookProcess(Slot& slot, uint32_t& result, uint32_t& error)
{
    const int ended = ProcessEnded(slot.pidfd);
    if (ended < 0) {
        error = ERROR_INVALID_HANDLE;
        result = WAIT_FAILED;
        return false;
    }
    slot.ended = ended > 0;
    return true;
}

// Polls the pidfds of a wait on processes and named objects and bumps a
// private word, which the waiter sleeps on beside the segments' words,
// whenever one of the processes ends.
class CProcessWatch {
public:
    explicit CProcessWatch(const std::vector<Slot>& slots)
    {
        for (const Slot& slot : slots) {
            if (!slot.segment && !slot.ended)
                m_pidfds.push_back(slot.pidfd);
        }
        // Without its cancel descriptor the thread could not be stopped: it
        // would run until every process ends.
        if (!m_cancel.Valid()) {
            m_error = ERROR_TOO_MANY_OPEN_FILES;
            return;
        }
        try {
            m_thread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            m_error = ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    ~CProcessWatch()
    {
        if (m_thread.joinable()) {
            m_cancel.Signal();
            m_thread.join();
        }
    }
    CProcessWatch(const CProcessWatch&) = delete;
    CProcessWatch& operator=(const CProcessWatch&) = delete;
    bool Valid() const { return m_thread.joinable(); }
    // Why it is not valid.
    uint32_t Error() const { return m_error; }
    uint32_t* Word() { return &m_word; }
    uint32_t Seen() const { return __atomic_load_n(&m_word, __ATOMIC_ACQUIRE); }

private:
    void Run()
    {
        std::vector<int> watched = m_pidfds;
        while (!watched.empty()) {
            std::vector<pollfd> fds;
            for (int fd : watched)
                fds.push_back(pollfd{fd, POLLIN, 0});
            fds.push_back(pollfd{m_cancel.Fd(), POLLIN, 0});
            const int rc = ::poll(fds.data(), fds.size(), -1);
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc < 0 || fds.back().revents != 0)
                return;
            std::vector<int> left;
            for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
                if (fds[i].revents == 0)
                    left.push_back(fds[i].fd);
            }
            watched.swap(left);
            __atomic_add_fetch(&m_word, 1, __ATOMIC_RELEASE);
            ::syscall(SYS_futex, &m_word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
        }
    }

    std::vector<int> m_pidfds;
    CWakeFd m_cancel;
    uint32_t m_word = 0;
    uint32_t m_error = ERROR_SUCCESS;
    std::thread m_thread;
};

// One look for a wait on any: takes the first signalled object.
bool LookAny(std::vector<Slot>& slots, uint32_t& result, bool& again, uint32_t& error)
{
    again = false;
    for (Slot& slot : slots) {
        if (!slot.segment) {
            if (!LookProcess(slot, result, error))
                return true;
            if (slot.ended) {
                result = WAIT_OBJECT_0 + slot.index;
                return true;
            }
            continue;
        }
        Segment* s = slot.segment;
        CSegmentLock lock(s);
        if (!lock.Locked()) {
            error = ERROR_INVALID_DATA;
            result = WAIT_FAILED;
            return true;
        }
        switch (KindOf(s)) {
        case Kind::Event:
            if (EventReady(slot)) {
                EventTake(slot);
                result = WAIT_OBJECT_0 + slot.index;
                return true;
            }
            break;
        case Kind::Mutex:
            slot.own = TryOwn(s);
            if (slot.own != Own::Busy) {
                result = (CommitOwn(s, slot.own) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + slot.index;
                return true;
            }
            break;
        case Kind::Semaphore:
            if (s->semaphore.count > 0) {
                --s->semaphore.count;
                result = WAIT_OBJECT_0 + slot.index;
                return true;
            }
            break;
        }
        if (!Note(slot, KindOf(s) == Kind::Mutex))
            again = true;
    }
    return false;
}

// Whether nobody alive holds a mutex (segment locked). Its lock is only
// ever taken under the segment's lock and the kernel only ever frees it
// (owner died), so the next trylock under this lock gets it.
bool OwnerFree(Segment* s)
{
    return (__atomic_load_n(LockWord(s->ownerLock), __ATOMIC_ACQUIRE) & FUTEX_TID_MASK) == 0;
}

// Gives back an event or semaphore taken by a wait for all that could not
// end after all: for an event, just what was taken (a pulse's token stays a
// token, not a lasting set).
void GiveBack(Slot& slot)
{
    Segment* s = slot.segment;
    {
        CSegmentLock lock(s);
        if (KindOf(s) == Kind::Event && !s->event.manualReset) {
            Ipc::EventState& e = s->event;
            switch (slot.taken) {
            case EventTaken::Pulse: AddPulseToken(e); break;
            case EventTaken::Set: e.pulseToken |= Ipc::kSetToken; break;
            case EventTaken::Signalled: e.signalled = 1; break;
            case EventTaken::SetAndSignalled:
                e.pulseToken |= Ipc::kSetToken;
                e.signalled = 1;
                break;
            case EventTaken::Nothing: break;
            }
            slot.taken = EventTaken::Nothing;
        } else if (KindOf(s) == Kind::Semaphore && s->semaphore.count < s->semaphore.maximum)
            ++s->semaphore.count;
        Bump(s);
    }
    WakeAll(s);
}

// One look for a wait on all: all segments locked in one order (their
// names), so that two such waits never deadlock, and all taken or none.
// Events and semaphores are taken first and their locks let go at once,
// so that few locks are held while the mutexes are taken.
bool LookAll(std::vector<Slot>& slots, const std::vector<std::size_t>& order, uint32_t& result, bool& again,
             uint32_t& error)
{
    again = false;
    std::vector<bool> locked(slots.size(), false);
    auto unlock = [&](std::size_t i) {
        if (locked[i])
            ::pthread_mutex_unlock(&slots[i].segment->lock);
        locked[i] = false;
    };
    auto unlockAll = [&] {
        for (auto it = order.rbegin(); it != order.rend(); ++it)
            unlock(*it);
    };
    for (std::size_t i : order) {
        Segment* s = slots[i].segment;
        int rc = ::pthread_mutex_lock(&s->lock);
        if (rc == EOWNERDEAD) {
            Repair(*s);
            rc = ::pthread_mutex_consistent(&s->lock);
            if (rc != 0)
                ::pthread_mutex_unlock(&s->lock);
        }
        if (rc != 0) {
            unlockAll();
            error = ERROR_INVALID_DATA;
            result = WAIT_FAILED;
            return true;
        }
        locked[i] = true;
    }

    bool all = true;
    for (Slot& slot : slots) {
        Segment* s = slot.segment;
        if (!s) {
            if (!LookProcess(slot, result, error)) {
                unlockAll();
                return true;
            }
            all = slot.ended && all;
            continue;
        }
        switch (KindOf(s)) {
        case Kind::Event:
            all = EventReady(slot) && all;
            break;
        case Kind::Mutex:
            slot.own = OwnedByCaller(s) ? Own::Mine : OwnerFree(s) ? Own::Free : Own::Busy;
            all = slot.own != Own::Busy && all;
            break;
        case Kind::Semaphore:
            all = s->semaphore.count > 0 && all;
            break;
        }
    }
    if (!all) {
        for (Slot& slot : slots) {
            if (!slot.segment)
                continue;
            const bool busy = KindOf(slot.segment) == Kind::Mutex && slot.own == Own::Busy;
            if (!Note(slot, busy))
                again = true;
        }
        unlockAll();
        return false;
    }

    for (std::size_t i = 0; i < slots.size(); ++i) {
        Segment* s = slots[i].segment;
        if (!s)
            continue;
        if (KindOf(s) == Kind::Event)
            slots[i].taken = EventTake(slots[i]);
        else if (KindOf(s) == Kind::Semaphore)
            --s->semaphore.count;
        if (KindOf(s) != Kind::Mutex)
            unlock(i);
    }
    bool taken = true;
    for (Slot& slot : slots) {
        if (!slot.segment || KindOf(slot.segment) != Kind::Mutex || slot.own == Own::Mine)
            continue;
        slot.own = TryOwn(slot.segment);
        taken = taken && slot.own != Own::Busy;
    }
    if (!taken) {
        // Someone outside this layer holds a lock it found free.
        for (Slot& slot : slots) {
            if (slot.segment && KindOf(slot.segment) == Kind::Mutex)
                UndoOwn(slot.segment, slot.own);
        }
        unlockAll();
        for (Slot& slot : slots) {
            if (slot.segment && KindOf(slot.segment) != Kind::Mutex)
                GiveBack(slot);
        }
        error = ERROR_INVALID_DATA;
        result = WAIT_FAILED;
        return true;
    }
    uint32_t abandoned = UINT32_MAX;
    for (Slot& slot : slots) {
        if (slot.segment && KindOf(slot.segment) == Kind::Mutex && CommitOwn(slot.segment, slot.own))
            abandoned = std::min(abandoned, slot.index);
    }
    unlockAll();
    result = abandoned == UINT32_MAX ? WAIT_OBJECT_0 : WAIT_ABANDONED_0 + abandoned;
    return true;
}

// Milliseconds left until the deadline, rounded up; -1 without one.
int MsLeft(const timespec* deadline)
{
    if (!deadline)
        return -1;
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long ns = (static_cast<long long>(deadline->tv_sec) - now.tv_sec) * 1000000000LL +
                         (deadline->tv_nsec - now.tv_nsec);
    if (ns <= 0)
        return 0;
    return static_cast<int>(std::min<long long>((ns + 999999) / 1000000, INT_MAX));
}

// A wait on processes alone: until one of the running ones ends.
uint32_t SleepOnProcesses(const std::vector<Slot>& slots, const timespec* deadline)
{
    std::vector<pollfd> fds;
    for (const Slot& slot : slots) {
        if (!slot.ended)
            fds.push_back(pollfd{slot.pidfd, POLLIN, 0});
    }
    const int rc = ::poll(fds.data(), fds.size(), MsLeft(deadline));
    if (rc < 0 && errno != EINTR)
        return ErrnoToWin32(errno);
    return 0;
}

// Sleeps until a noted word changes or the deadline passes: 0 on a change
// (or a signal), WAIT_TIMEOUT, or an error code. With a process watch, its
// word (noted as `watchWord` before the look) wakes the sleep too.
uint32_t Sleep(std::vector<Slot>& slots, const timespec* deadline, CProcessWatch* watch, uint32_t watchWord)
{
    std::vector<futex_waitv> waits;
    std::vector<Segment*> owners; // per entry: the mutex whose owner it watches
    waits.reserve(slots.size() * 2 + 1);
    for (const Slot& slot : slots) {
        if (!slot.segment)
            continue;
        futex_waitv w{};
        w.uaddr = reinterpret_cast<uintptr_t>(&slot.segment->wakeSeq);
        w.val = slot.wakeSeq;
        w.flags = FUTEX_32;
        waits.push_back(w);
        owners.push_back(nullptr);
    }
    if (waits.empty())
        return SleepOnProcesses(slots, deadline);
    for (const Slot& slot : slots) {
        if (!slot.segment || !slot.watchOwner)
            continue;
        futex_waitv w{};
        w.uaddr = reinterpret_cast<uintptr_t>(LockWord(slot.segment->ownerLock));
        w.val = slot.ownerWord;
        w.flags = FUTEX_32;
        waits.push_back(w);
        owners.push_back(slot.segment);
    }
    if (watch) {
        futex_waitv w{};
        w.uaddr = reinterpret_cast<uintptr_t>(watch->Word());
        w.val = watchWord;
        w.flags = FUTEX_32 | FUTEX_PRIVATE_FLAG;
        waits.push_back(w);
        owners.push_back(nullptr);
    }
    __kernel_timespec until{};
    if (deadline) {
        until.tv_sec = deadline->tv_sec;
        until.tv_nsec = deadline->tv_nsec;
    }
    const long rc = ::syscall(SYS_futex_waitv, waits.data(), static_cast<unsigned>(waits.size()), 0,
                              deadline ? &until : nullptr, CLOCK_MONOTONIC);
    if (rc >= 0) {
        // Woken through an owner's lock word (its owner died, or it was
        // freed): the kernel woke only us; let the others look again too.
        if (Segment* s = owners[static_cast<std::size_t>(rc)]) {
            {
                CSegmentLock lock(s);
                Bump(s);
            }
            WakeAll(s);
        }
        return 0;
    }
    if (errno == EAGAIN || errno == EINTR)
        return 0;
    if (errno == ETIMEDOUT)
        return WAIT_TIMEOUT;
    return ErrnoToWin32(errno);
}

bool Passed(const timespec& deadline)
{
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

uint32_t FailWith(uint32_t code, uint32_t* error)
{
    if (error)
        *error = code;
    return WAIT_FAILED;
}

} // namespace

// ---- CNamedObject

CNamedObject::CNamedObject(CNamedObject&& other) noexcept
    : m_segment(std::exchange(other.m_segment, nullptr)), m_path(std::move(other.m_path)),
      m_dev(other.m_dev), m_ino(other.m_ino)
{
    other.m_path.clear();
}

CNamedObject& CNamedObject::operator=(CNamedObject&& other) noexcept
{
    if (this != &other) {
        Close();
        m_segment = std::exchange(other.m_segment, nullptr);
        m_path = std::move(other.m_path);
        other.m_path.clear();
        m_dev = other.m_dev;
        m_ino = other.m_ino;
    }
    return *this;
}

NamedObjectKind CNamedObject::Kind() const
{
    return m_segment ? static_cast<NamedObjectKind>(m_segment->kind) : NamedObjectKind::None;
}

uint32_t CNamedObject::Close()
{
    Segment* s = std::exchange(m_segment, nullptr);
    if (!s)
        return ERROR_INVALID_HANDLE;
    bool keepMapped = false;
    {
        CSegmentLock lock(s);
        if (lock.Locked()) {
            keepMapped = KindOf(s) == Ipc::Kind::Mutex && OwnedInProcess(s);
            if (!m_path.empty()) {
                const CProcFolder proc;
                RemoveHolder(*s, Self(proc));
                PruneHolders(*s, proc);
                if (s->holderCount == 0 && !s->dead && UnlinkIfSame(m_path, m_dev, m_ino))
                    s->dead = 1;
            }
        }
    }
    // A thread of ours that owns the mutex keeps it after the handle goes:
    // its robust list points into this mapping, so the mapping stays.
    if (!keepMapped)
        ::munmap(s, sizeof(Segment));
    m_path.clear();
    return ERROR_SUCCESS;
}

// ---- creation and opening

uint32_t CreateNamedEvent(const std::wstring& name, bool manualReset, bool initialState, CNamedObject& object,
                          const NamedObjectAccess& access)
{
    CreateParams p;
    p.kind = Kind::Event;
    p.manualReset = manualReset;
    p.initialState = initialState;
    return Create(name, p, access, object);
}

uint32_t OpenNamedEvent(const std::wstring& name, CNamedObject& object)
{
    return OpenOrCreate(name, Kind::Event, nullptr, NamedObjectAccess(), object);
}

uint32_t CreateNamedMutex(const std::wstring& name, bool initialOwner, CNamedObject& object,
                          const NamedObjectAccess& access)
{
    CreateParams p;
    p.kind = Kind::Mutex;
    p.initialOwner = initialOwner;
    return Create(name, p, access, object);
}

uint32_t OpenNamedMutex(const std::wstring& name, CNamedObject& object)
{
    return OpenOrCreate(name, Kind::Mutex, nullptr, NamedObjectAccess(), object);
}

uint32_t CreateNamedSemaphore(const std::wstring& name, long initialCount, long maximumCount, CNamedObject& object,
                              const NamedObjectAccess& access)
{
    if (maximumCount <= 0 || maximumCount > INT32_MAX || initialCount < 0 || initialCount > maximumCount)
        return ERROR_INVALID_PARAMETER;
    CreateParams p;
    p.kind = Kind::Semaphore;
    p.initialCount = static_cast<int32_t>(initialCount);
    p.maximumCount = static_cast<int32_t>(maximumCount);
    return Create(name, p, access, object);
}

uint32_t OpenNamedSemaphore(const std::wstring& name, CNamedObject& object)
{
    return OpenOrCreate(name, Kind::Semaphore, nullptr, NamedObjectAccess(), object);
}

// ---- signalling

uint32_t SetNamedEvent(const CNamedObject& event)
{
    return Change(event, Kind::Event, [](Segment* s, bool& wake) {
        // A set counts as a pulse too, so that a reset right after it still
        // lets through whoever was waiting at the set.
        Ipc::EventState& e = s->event;
        e.signalled = 1;
        ++e.pulseGen;
        if (!e.manualReset)
            e.pulseToken |= Ipc::kSetToken;
        wake = true;
        return ERROR_SUCCESS;
    });
}

uint32_t ResetNamedEvent(const CNamedObject& event)
{
    return Change(event, Kind::Event, [](Segment* s, bool&) {
        s->event.signalled = 0;
        return ERROR_SUCCESS;
    });
}

uint32_t PulseNamedEvent(const CNamedObject& event)
{
    return Change(event, Kind::Event, [](Segment* s, bool& wake) {
        Ipc::EventState& e = s->event;
        ++e.pulseGen;
        if (!e.manualReset)
            AddPulseToken(e);
        e.signalled = 0;
        wake = true;
        return ERROR_SUCCESS;
    });
}

uint32_t ReleaseNamedMutex(const CNamedObject& mutex)
{
    return Change(mutex, Kind::Mutex, [](Segment* s, bool& wake) {
        if (!OwnedByCaller(s))
            return ERROR_NOT_OWNER;
        if (--s->mutex.recursion > 0)
            return ERROR_SUCCESS;
        // The owner may have taken it through another handle, whose mapping
        // stays while it owns the mutex (see Close).
        pthread_mutex_t* lock = s->mutex.lockAddress ? reinterpret_cast<pthread_mutex_t*>(s->mutex.lockAddress)
                                                      : &s->ownerLock;
        s->mutex.ownerPid = 0;
        s->mutex.lockAddress = 0;
        if (::pthread_mutex_unlock(lock) != 0)
            return ERROR_NOT_OWNER;
        wake = true;
        return ERROR_SUCCESS;
    });
}

uint32_t ReleaseNamedSemaphore(const CNamedObject& semaphore, long releaseCount, long* previousCount)
{
    if (releaseCount <= 0)
        return ERROR_INVALID_PARAMETER;
    return Change(semaphore, Kind::Semaphore, [&](Segment* s, bool& wake) {
        Ipc::SemaphoreState& sem = s->semaphore;
        if (releaseCount > static_cast<long>(sem.maximum) - sem.count)
            return ERROR_TOO_MANY_POSTS;
        if (previousCount)
            *previousCount = sem.count;
        sem.count += static_cast<int32_t>(releaseCount);
        wake = true;
        return ERROR_SUCCESS;
    });
}

// ---- waiting

uint32_t WaitForOne(const CNamedObject& object, uint32_t timeoutMs, uint32_t* error)
{
    const CNamedObject* objects[] = {&object};
    return WaitForMany(objects, 1, false, timeoutMs, error);
}

uint32_t WaitForMany(const CNamedObject* const* objects, uint32_t count, bool waitAll, uint32_t timeoutMs,
                     uint32_t* error)
{
    if (!objects || count == 0 || count > MAXIMUM_WAIT_OBJECTS)
        return FailWith(ERROR_INVALID_PARAMETER, error);
    WaitTarget targets[MAXIMUM_WAIT_OBJECTS];
    for (uint32_t i = 0; i < count; ++i)
        targets[i].object = objects[i];
    return WaitForTargets(targets, count, waitAll, timeoutMs, error);
}

uint32_t WaitForProcess(int pidfd, uint32_t timeoutMs, uint32_t* error)
{
    WaitTarget target;
    target.pidfd = pidfd;
    return WaitForTargets(&target, 1, false, timeoutMs, error);
}

uint32_t WaitForTargets(const WaitTarget* targets, uint32_t count, bool waitAll, uint32_t timeoutMs,
                        uint32_t* error)
{
    if (!targets || count == 0 || count > MAXIMUM_WAIT_OBJECTS)
        return FailWith(ERROR_INVALID_PARAMETER, error);
    std::vector<Slot> slots(count);
    bool anySegment = false, anyProcess = false;
    for (uint32_t i = 0; i < count; ++i) {
        const WaitTarget& t = targets[i];
        slots[i].index = i;
        if (t.object) {
            if (!t.object->Valid())
                return FailWith(ERROR_INVALID_HANDLE, error);
            slots[i].segment = Internals::Seg(*t.object);
            anySegment = true;
        } else if (t.pidfd >= 0) {
            slots[i].pidfd = t.pidfd;
            anyProcess = true;
        } else {
            return FailWith(ERROR_INVALID_HANDLE, error);
        }
    }
    // The segments of a wait for all, in the one order they are locked in.
    std::vector<std::size_t> order;
    if (waitAll) {
        // One object twice cannot be taken twice at once.
        auto key = [&](std::size_t i) {
            const std::string& name = Internals::Path(*targets[i].object);
            return std::make_pair(name, name.empty() ? reinterpret_cast<uintptr_t>(slots[i].segment) : 0);
        };
        for (std::size_t i = 0; i < count; ++i) {
            if (slots[i].segment)
                order.push_back(i);
        }
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
        for (std::size_t i = 1; i < order.size(); ++i) {
            if (key(order[i - 1]) == key(order[i]))
                return FailWith(ERROR_INVALID_PARAMETER, error);
        }
    }

    timespec deadline{};
    const bool limited = timeoutMs != INFINITE;
    if (limited) {
        ::clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += timeoutMs / 1000;
        deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            ++deadline.tv_sec;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    std::unique_ptr<CProcessWatch> watch;
    uint32_t code = ERROR_SUCCESS;
    for (;;) {
        // Noted before the look, so that an end after it wakes the sleep.
        const uint32_t watchWord = watch ? watch->Seen() : 0;
        uint32_t result = WAIT_FAILED;
        bool again = false;
        const bool done = waitAll ? LookAll(slots, order, result, again, code) : LookAny(slots, result, again, code);
        if (done)
            return result == WAIT_FAILED ? FailWith(code, error) : result;
        if (again)
            continue;
        if (limited && (timeoutMs == 0 || Passed(deadline)))
            return WAIT_TIMEOUT;
        if (anySegment && anyProcess && !watch) {
            watch = std::make_unique<CProcessWatch>(slots);
            if (!watch->Valid())
                return FailWith(watch->Error(), error);
            continue;
        }
        const uint32_t rc = Sleep(slots, limited ? &deadline : nullptr, watch.get(), watchWord);
        if (rc == WAIT_TIMEOUT)
            return WAIT_TIMEOUT;
        if (rc != 0)
            return FailWith(rc, error);
    }
}

} // namespace Platform
