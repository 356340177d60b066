#pragma once
// The shared-memory segment behind one named event, mutex or semaphore, the
// name it lives under, and the checks a segment passes before we use it.
// Internal to the named-object layer (NamedObjects.h is the interface); the
// tests and the fuzz target reach it.
//
// A segment is outside input: any process of its owner (or root) may have
// written it. We take one only when it belongs to root or to us, is closed
// to others, and its header and state read as one of ours.
//
// Where segments live: root's in a folder of root's that no other user may
// add names to (so nobody can take a name of root's before root does, or
// once its object ended), every other user's in a folder of that user's
// alone (see OpenUserSegmentFolder), for the same reason. A user's program
// looks in root's folder first, where it finds what root shares with it;
// root never looks in a user's folder.
#include "platform/fs/Fd.h"

#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace Platform {
namespace Ipc {

constexpr uint32_t kSegmentMagic = 0x4f4e5651; // "QVNO"
constexpr uint16_t kSegmentVersion = 1;
constexpr uint32_t kMaxHolders = 128;
// The folder of POSIX shared memory (where shm_open puts its segments).
// No segment of ours lives there: any user may add names to it.
constexpr const char* kShmFolder = "/dev/shm";
// Root's folder of segments (<machine root>/run/quorvane/ipc): root's, 0755.
std::string RootSegmentFolder();
// The folder a segment made by a process of effective user `euid` goes to
// (for a user: the one OpenUserSegmentFolder opens); empty when a user has
// no folder of its own. Nothing is created.
std::string SegmentFolderOf(uid_t euid);

// Root's folder of segments, opened without following a link, made first
// when `make` is set (0755, also under a umask of 0077: users open what
// root shares with them through it). ERROR_FILE_NOT_FOUND when absent and
// not made, ERROR_ACCESS_DENIED when it is not root's alone.
uint32_t OpenRootSegmentFolder(bool make, Platform::CFd& folder, std::string& path);

// A user's folder of segments, below the first of these that is a folder
// (not a link) of `euid`'s: $XDG_RUNTIME_DIR when absolute and closed to
// everyone else, then <machine root>/run/user/<uid> alike, each with
// "quorvane/ipc"; else the home folder ($HOME when absolute, writable by
// nobody else) with ".local/state/quorvane/ipc". Each level is opened
// through the one above it without following a link and must be `euid`'s
// and writable by nobody else; the last is made 0700 when `make` is set.
// ERROR_PATH_NOT_FOUND when no base fits, ERROR_FILE_NOT_FOUND when a level
// is absent and not made, ERROR_ACCESS_DENIED for a level that is another's,
// open to others' writes, a link or no folder.
uint32_t OpenUserSegmentFolder(uid_t euid, bool make, Platform::CFd& folder, std::string& path);

enum class Kind : uint16_t { Event = 1, Mutex = 2, Semaphore = 3 };

// A process that has the object open: its pid, the start time that tells it
// from a later process with the same pid, and its number of open handles.
struct Holder {
    int32_t pid;
    uint32_t refs;
    uint64_t startTime;
};

struct EventState {
    uint32_t manualReset;
    uint32_t signalled;
    // Bumped by each pulse: a waiter that saw an older value was waiting
    // when the pulse came. An auto-reset pulse leaves one token for one of them.
    uint32_t pulseGen;
    // Auto-reset only: bit 0 is the token of the last set (tied to
    // `signalled`); the bits above count the pulses' tokens not yet taken,
    // at most kMaxPulseTokens.
    uint32_t pulseToken;
};
constexpr uint32_t kSetToken = 1;
constexpr uint32_t kPulseTokenShift = 1;
// Pulses nobody waited for leave their tokens too; the cap bounds how many
// extra waiters those can let through later.
constexpr uint32_t kMaxPulseTokens = 4;

struct MutexState {
    int32_t ownerPid; // the owner thread is the one holding ownerLock
    uint32_t recursion;
    uint32_t abandoned; // the owner died; the next owner hears of it
    uint32_t reserved;
    // Where the owner's process has ownerLock mapped when it took it: it is
    // unlocked through that same address, the one its robust list holds.
    uint64_t lockAddress;
};

struct SemaphoreState {
    int32_t count;
    int32_t maximum;
};

struct Segment {
    // Written before the segment gets its name and never changed after.
    uint32_t magic;
    uint16_t version;
    uint16_t kind;
    uint32_t size;
    uint32_t reserved;
    // The segment's wake-up word: bumped under `lock` at every change of the
    // state, then woken (futex). Waiters sleep on it with futex_waitv.
    uint32_t wakeSeq;
    // Set under `lock` once the name no longer leads here.
    uint32_t dead;
    pthread_mutex_t lock;      // process-shared, robust: guards all below
    pthread_mutex_t ownerLock; // mutexes: held by the owner thread
    EventState event;
    MutexState mutex;
    SemaphoreState semaphore;
    uint32_t holderCount;
    uint32_t reserved2;
    Holder holders[kMaxHolders];
};

// The shm name ("/qv....") of an object name: "Global\" or "Local\" taken
// off; the machine root (QUORVANE_ROOT) always and the layer's namespace
// variable (QUORVANE_IPC_NAMESPACE) for names without "Global\" tag it, so
// that tests and other programs keep their own objects. ERROR_SUCCESS,
// ERROR_INVALID_PARAMETER for an empty name, ERROR_FILENAME_EXCED_RANGE for
// one longer than 260 characters.
uint32_t ShmNameOf(const std::wstring& name, std::string& shmName);
constexpr const char* kNamespaceVariable = "QUORVANE_IPC_NAMESPACE";

// The checks of a segment's file: a regular file of our size, owned by root
// or by `euid`, and closed to others. ERROR_ACCESS_DENIED or ERROR_INVALID_DATA.
uint32_t CheckSegmentFile(const struct stat& st, uid_t euid);

// The checks of root's folder of segments: a folder (not a link) of
// root's that nobody else may write. ERROR_ACCESS_DENIED otherwise.
uint32_t CheckRootFolder(const struct stat& st);

// The checks of each level of a user's folder of segments: a folder of
// `euid`'s that nobody else may write. ERROR_ACCESS_DENIED otherwise.
uint32_t CheckUserFolder(const struct stat& st, uid_t euid);
// Whether a runtime folder may hold a user's folder of segments: `euid`'s
// and closed to everyone else, as logind makes them.
bool IsOwnRuntimeFolder(const struct stat& st, uid_t euid);

// The checks of the fixed header: magic, version, size and a known kind.
uint32_t CheckHeader(const Segment& s);

// The checks of the state (called with `lock` held): values in range for
// the segment's kind and a holder table that fits.
uint32_t CheckState(const Segment& s);

} // namespace Ipc
} // namespace Platform
