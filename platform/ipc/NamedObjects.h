#pragma once
// Named events, mutexes and semaphores shared between processes, with the
// behaviour programs written for Windows expect of them.
//
// Each named object is one shared-memory segment ("Global\" and "Local\"
// taken off the name; see Ipc::ShmNameOf for the namespace rules), mode
// 0600, or 0660 for a group given at creation. Root's objects live in a
// folder only root may add names to, so no other user can take their names
// first; other users' live in a folder of their own, for the same reason
// (Ipc::OpenUserSegmentFolder), and their programs find the objects root
// shares with them (through the group) in root's folder first. The segment
// holds the object's state under a process-shared robust mutex and the list
// of the processes that have it open. The layer keeps nothing of its own in
// the process: every copy of it linked into a program agrees, since all
// state lives in the segments.
//
// - The object goes when the last process holding it closes it. A segment
//   whose holders all died (a crash) is replaced by a fresh one at the next
//   create, and an open does not find it.
// - A mutex belongs to a thread. When that thread or its process ends while
//   owning it, the next owner gets WAIT_ABANDONED_0 + index.
// - An empty name gives an unnamed object, shared only with children made
//   by fork after its creation.
// - Handles are not inherited: a forked child opens its own by name (it may
//   wait on and signal through the parent's, but is no holder of them).
//
// Every function returns a Windows error code (WinError.h); the waits return
// a wait result and give the error code of WAIT_FAILED through `error`.
#include "platform/text/WinError.h"

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace Platform {

namespace Ipc {
struct Segment;
}

constexpr uint32_t INFINITE = 0xFFFFFFFF;
constexpr uint32_t MAXIMUM_WAIT_OBJECTS = 64;

enum class NamedObjectKind : uint16_t { None = 0, Event = 1, Mutex = 2, Semaphore = 3 };

// Who else may use an object we create: by default only our user (and
// root); with a group, its members too (mode 0660), e.g. the agent and its
// tray. Ignored when the object exists already.
struct NamedObjectAccess {
    gid_t group = static_cast<gid_t>(-1);
};

// A handle to a named (or unnamed) object; closes on destruction.
class CNamedObject {
public:
    CNamedObject() = default;
    ~CNamedObject() { Close(); }
    CNamedObject(CNamedObject&& other) noexcept;
    CNamedObject& operator=(CNamedObject&& other) noexcept;
    CNamedObject(const CNamedObject&) = delete;
    CNamedObject& operator=(const CNamedObject&) = delete;

    bool Valid() const { return m_segment != nullptr; }
    NamedObjectKind Kind() const;
    // ERROR_SUCCESS, or ERROR_INVALID_HANDLE when nothing was open.
    uint32_t Close();

private:
    friend struct NamedObjectInternals;
    Ipc::Segment* m_segment = nullptr;
    std::string m_path; // the segment's file; empty for an unnamed object
    dev_t m_dev = 0;
    ino_t m_ino = 0;
};

// Create: ERROR_SUCCESS for a new object, ERROR_ALREADY_EXISTS with a valid
// handle to the existing one (whose settings stay as they are), else an
// error and no handle: ERROR_INVALID_HANDLE when the name belongs to another
// kind of object, ERROR_ACCESS_DENIED or ERROR_INVALID_DATA for a segment we
// refuse. Open: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, or the same errors.
uint32_t CreateNamedEvent(const std::wstring& name, bool manualReset, bool initialState, CNamedObject& object,
                          const NamedObjectAccess& access = NamedObjectAccess());
uint32_t OpenNamedEvent(const std::wstring& name, CNamedObject& object);
// The creating thread owns a new mutex when `initialOwner` is set.
uint32_t CreateNamedMutex(const std::wstring& name, bool initialOwner, CNamedObject& object,
                          const NamedObjectAccess& access = NamedObjectAccess());
uint32_t OpenNamedMutex(const std::wstring& name, CNamedObject& object);
// ERROR_INVALID_PARAMETER unless 0 <= initialCount <= maximumCount and maximumCount > 0.
uint32_t CreateNamedSemaphore(const std::wstring& name, long initialCount, long maximumCount,
                              CNamedObject& object, const NamedObjectAccess& access = NamedObjectAccess());
uint32_t OpenNamedSemaphore(const std::wstring& name, CNamedObject& object);

// Also releases the threads waiting at this moment when a reset follows at
// once (one of them for an auto-reset event): a stop signal that is set and
// reset still reaches everyone who waits for it.
uint32_t SetNamedEvent(const CNamedObject& event);
uint32_t ResetNamedEvent(const CNamedObject& event);
// Releases the threads waiting at this moment (one of them for an
// auto-reset event) and leaves the event reset.
uint32_t PulseNamedEvent(const CNamedObject& event);
// ERROR_NOT_OWNER unless the calling thread owns the mutex.
uint32_t ReleaseNamedMutex(const CNamedObject& mutex);
// ERROR_TOO_MANY_POSTS (count unchanged) when the count would pass the maximum.
uint32_t ReleaseNamedSemaphore(const CNamedObject& semaphore, long releaseCount, long* previousCount = nullptr);

// Waits until the object is signalled (and takes it: an auto-reset event is
// reset, a semaphore counted down, a mutex owned) or `timeoutMs` passes
// (INFINITE: no limit). WAIT_OBJECT_0, WAIT_ABANDONED_0, WAIT_TIMEOUT, or
// WAIT_FAILED with the reason in `error`.
uint32_t WaitForOne(const CNamedObject& object, uint32_t timeoutMs, uint32_t* error = nullptr);
// The same for 1 to MAXIMUM_WAIT_OBJECTS objects: for any of them (the
// lowest index wins) or for all at once (all are taken together, and none
// before). WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i (for all: the lowest
// abandoned mutex), WAIT_TIMEOUT or WAIT_FAILED (ERROR_INVALID_PARAMETER for
// a bad count or the same object twice in a wait for all,
// ERROR_INVALID_HANDLE for a closed handle).
uint32_t WaitForMany(const CNamedObject* const* objects, uint32_t count, bool waitAll, uint32_t timeoutMs,
                     uint32_t* error = nullptr);

// One thing to wait on: a named object, or else a process through its
// pidfd, which is signalled once the process has ended (and stays so; a
// wait never takes it). The caller keeps the pidfd open during the wait.
struct WaitTarget {
    const CNamedObject* object = nullptr;
    int pidfd = -1;
};
// WaitForMany over objects and processes, with the same results; a process
// target with a bad pidfd fails with ERROR_INVALID_HANDLE.
uint32_t WaitForTargets(const WaitTarget* targets, uint32_t count, bool waitAll, uint32_t timeoutMs,
                        uint32_t* error = nullptr);
uint32_t WaitForProcess(int pidfd, uint32_t timeoutMs, uint32_t* error = nullptr);

} // namespace Platform
