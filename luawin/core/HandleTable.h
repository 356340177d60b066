#pragma once
// The handles that sysbind gives scripts: numbers in one table per process,
// shared by every script thread. A number is a multiple of 4 below 2^31,
// never 0 (so never -1 nor a registry root key, which lie at 2^31 and up);
// numbers are not used again until the counter wraps, so a closed number
// reaches nothing. Each entry owns what it stands for (a named object, a
// process descriptor, a file descriptor, a search, a device set) and knows
// its kind: a function given a closed, unknown or wrong-kind number fails
// with ERROR_INVALID_HANDLE and touches no other object.
#include "platform/ipc/NamedObjects.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <unordered_map>

namespace Sysbind {

enum class HandleKind : uint8_t {
    Event,
    Mutex,
    Semaphore,
    Process,
    File,
    FindSearch,
    ServiceManager,
    Service,
    DeviceSet,
    NetDevice, // "\\.\<interface>" opened by CreateFile
};

using KindMask = uint32_t;
constexpr KindMask MaskOf(HandleKind k)
{
    return 1u << static_cast<unsigned>(k);
}
template <typename... K>
constexpr KindMask MaskOf(HandleKind k, K... more)
{
    return MaskOf(k) | MaskOf(more...);
}
// What WaitForSingleObject and WaitForMultipleObjects accept.
constexpr KindMask kWaitable = MaskOf(HandleKind::Event, HandleKind::Mutex, HandleKind::Semaphore, HandleKind::Process);
// What CloseHandle closes (searches and services have their own).
constexpr KindMask kClosable = MaskOf(HandleKind::Event, HandleKind::Mutex, HandleKind::Semaphore,
                                      HandleKind::Process, HandleKind::File, HandleKind::NetDevice);

class CHandleObject {
public:
    explicit CHandleObject(HandleKind kind) : m_kind(kind) {}
    virtual ~CHandleObject() = default;
    CHandleObject(const CHandleObject&) = delete;
    CHandleObject& operator=(const CHandleObject&) = delete;
    HandleKind Kind() const { return m_kind; }

private:
    HandleKind m_kind;
};

// An event, mutex or semaphore of the named-object layer.
class CSyncHandle : public CHandleObject {
public:
    CSyncHandle(HandleKind kind, Platform::CNamedObject object) : CHandleObject(kind), m_object(std::move(object)) {}
    const Platform::CNamedObject& Object() const { return m_object; }

private:
    Platform::CNamedObject m_object;
};

// A descriptor the handle owns: a process's pidfd, a file.
class CFdHandle : public CHandleObject {
public:
    CFdHandle(HandleKind kind, int fd, pid_t pid = 0) : CHandleObject(kind), m_fd(fd), m_pid(pid) {}
    ~CFdHandle() override;
    int Fd() const { return m_fd; }
    pid_t Pid() const { return m_pid; }

private:
    int m_fd;
    pid_t m_pid;
};

class CHandleTable {
public:
    static CHandleTable& Instance();

    // The new number, or 0 when the table is full (ERROR_TOO_MANY_OPEN_FILES).
    uint32_t Add(std::shared_ptr<CHandleObject> object);
    // The object of a number of one of the kinds; null when there is none
    // (the caller reports ERROR_INVALID_HANDLE). The object stays alive for
    // the holder of the result even when another thread closes the number.
    std::shared_ptr<CHandleObject> Find(uint32_t handle, KindMask kinds) const;
    // False when the number is closed, unknown or of another kind.
    bool Close(uint32_t handle, KindMask kinds);
    // Closes every handle (a fuzz run between inputs, a test between cases).
    void CloseAll();
    std::size_t Count() const;

    static constexpr std::size_t kMaxHandles = 1u << 20;

private:
    CHandleTable() = default;
    mutable std::mutex m_lock;
    std::unordered_map<uint32_t, std::shared_ptr<CHandleObject>> m_entries;
    uint32_t m_next = 4;
};

} // namespace Sysbind
