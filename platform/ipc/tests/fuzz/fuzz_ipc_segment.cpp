// Random bytes as the segment of a named object: the header and state
// checks on their own, then the whole open path (and a wait) over a real
// segment holding the bytes.
//
// The two pthread mutexes of a segment are glibc's and never read as data;
// a random lock word would leave us waiting for an owner who never comes,
// so they get fresh ones. The unchecked `reserved` word of the header steers
// the run: its low two bits pick the open (event, mutex, semaphore, or the
// kind the header names), bit 2 makes this process a live holder, so that
// the run gets past the repair of a segment nobody holds.
#include "platform/fs/FileIo.h"
#include "platform/ipc/IpcSegment.h"
#include "platform/ipc/NamedObjects.h"
#include "platform/process/ProcScanner.h"
#include "tests/support/FuzzSupport.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Platform;

namespace {

std::string g_path; // the segment's file, fixed for the run

uint64_t OwnStartTime()
{
    ProcStat stat;
    const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = proc >= 0 && ReadProcStat(proc, "self", stat);
    if (proc >= 0)
        close(proc);
    return ok ? stat.startTime : 0;
}

void FreshLock(pthread_mutex_t& m)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&m, &attr);
    pthread_mutexattr_destroy(&attr);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A root of our own: these segments never meet another program's. Root's
    // segments live below it (its folder made here), other users' in their
    // own folder (none when they have none).
    QvFuzz::ScratchRoot("qv-fuzz-ipc");
    unsetenv(Ipc::kNamespaceVariable);
    const std::string folder = Ipc::SegmentFolderOf(geteuid());
    std::string shm;
    if (!folder.empty() && MakeDirs(folder, geteuid() == 0 ? 0755 : 0700) &&
        Ipc::ShmNameOf(L"fuzz", shm) == ERROR_SUCCESS)
        g_path = folder + shm;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Ipc::Segment* seg = new Ipc::Segment();
    std::memcpy(static_cast<void*>(seg), data, std::min(size, sizeof(Ipc::Segment)));
    if (Ipc::CheckHeader(*seg) == ERROR_SUCCESS)
        Ipc::CheckState(*seg);

    const uint32_t steer = seg->reserved;
    std::vector<uint8_t> bytes(data, data + size);
    if (size == sizeof(Ipc::Segment)) {
        FreshLock(seg->lock);
        FreshLock(seg->ownerLock);
        if ((steer & 4) && seg->holderCount > 0 && seg->holderCount <= Ipc::kMaxHolders)
            seg->holders[0] = Ipc::Holder{static_cast<int32_t>(getpid()), 1, OwnStartTime()};
        std::memcpy(bytes.data(), static_cast<const void*>(seg), size);
    }
    const uint16_t kind = seg->kind;
    delete seg;
    if (g_path.empty())
        return 0;

    unlink(g_path.c_str());
    const int fd = open(g_path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    const bool written = bytes.empty() || write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    if (written) {
        const uint32_t pick = (steer & 3) == 3 ? kind : (steer & 3) + 1;
        CNamedObject object;
        uint32_t rc;
        if (pick == static_cast<uint16_t>(Ipc::Kind::Mutex))
            rc = OpenNamedMutex(L"fuzz", object);
        else if (pick == static_cast<uint16_t>(Ipc::Kind::Semaphore))
            rc = OpenNamedSemaphore(L"fuzz", object);
        else
            rc = OpenNamedEvent(L"fuzz", object);
        if (rc == ERROR_SUCCESS) {
            const uint32_t waited = WaitForOne(object, 0);
            if (object.Kind() == NamedObjectKind::Mutex && (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED_0))
                ReleaseNamedMutex(object);
        }
    }
    unlink(g_path.c_str());
    return 0;
}
