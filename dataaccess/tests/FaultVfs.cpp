/*
 * Wraps SQLite's "unix" VFS so that each file it opens is a small header followed by the real
 * file, and calls on the wrapper are forwarded to the real one. Writes take a detour through
 * FaultWrite, which may refuse them with SQLITE_FULL or keep a copy. RegisterFaultVfs must run
 * before either VFS name is used. The fault counter and the recording are global: they cover all
 * files opened through this VFS together, not one connection.
 */
#include "dataaccess/tests/FaultVfs.h"

#include "dataaccess/crypt/PageCodec.h"

#include <sqlite3.h>

#include <cstring>
#include <mutex>

namespace VaultrowTest {
namespace {

std::atomic<int> g_failAt{0};
std::atomic<int> g_writes{0};
// Guards g_recording and g_recorded; the two counters above are atomic and need no lock.
std::mutex g_recordLock;
bool g_recording = false;
std::vector<std::pair<long long, std::string>> g_recorded;
sqlite3_vfs g_vfs;
sqlite3_io_methods g_methods;
const sqlite3_io_methods* g_realMethods = nullptr;

// `base` must stay the first member: SQLite passes back a sqlite3_file pointer, and Real() casts
// it to this struct.
struct FaultFile {
    sqlite3_file base;
    sqlite3_file* real;
};
// The header size rounded up to a multiple of 16, to keep the real file behind it aligned: 16
// stays 16, 24 would become 32.
constexpr int kHeader = (sizeof(FaultFile) + 15) & ~15;

sqlite3_vfs* Base() { return static_cast<sqlite3_vfs*>(g_vfs.pAppData); }
sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }

int FaultWrite(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset)
{
    const int armed = g_failAt.load();
    // Writes are counted only while armed. With 3 armed, writes 1 and 2 go through, and the third
    // and later ones fail before they touch the real file.
    if (armed > 0 && ++g_writes >= armed)
        return SQLITE_FULL;
    const int rc = Real(f)->pMethods->xWrite(Real(f), buf, amount, offset);
    std::lock_guard<std::mutex> guard(g_recordLock);
    if (g_recording && rc == SQLITE_OK)
        g_recorded.emplace_back(offset, std::string(static_cast<const char*>(buf), static_cast<std::size_t>(amount)));
    return rc;
}

int FaultOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags)
{
    auto* f = reinterpret_cast<FaultFile*>(file);
    // The real file lies in the same block of memory, which SQLite allocates from szOsFile;
    // RegisterFaultVfs makes that large enough for both.
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kHeader);
    std::memset(f->real, 0, static_cast<std::size_t>(Base()->szOsFile));
    const int rc = Base()->xOpen(Base(), name, f->real, flags, outFlags);
    if (rc != SQLITE_OK) {
        // With no methods set, SQLite does not call xClose on a file that failed to open.
        f->base.pMethods = nullptr;
        return rc;
    }
    static std::once_flag once;
    // One table serves all files. It is filled at the first successful open, yet each call goes
    // through the methods of its own real file.
    std::call_once(once, [&] {
        g_realMethods = f->real->pMethods;
        g_methods = *g_realMethods;
        // Version 1 has no shared-memory or mapping methods, so SQLite cannot change a file
        // through a map that bypasses xWrite.
        g_methods.iVersion = 1;
        g_methods.xWrite = FaultWrite;
        g_methods.xClose = [](sqlite3_file* x) { return Real(x)->pMethods->xClose(Real(x)); };
        g_methods.xRead = [](sqlite3_file* x, void* b, int n, sqlite3_int64 o) { return Real(x)->pMethods->xRead(Real(x), b, n, o); };
        g_methods.xTruncate = [](sqlite3_file* x, sqlite3_int64 s) { return Real(x)->pMethods->xTruncate(Real(x), s); };
        g_methods.xSync = [](sqlite3_file* x, int fl) { return Real(x)->pMethods->xSync(Real(x), fl); };
        g_methods.xFileSize = [](sqlite3_file* x, sqlite3_int64* s) { return Real(x)->pMethods->xFileSize(Real(x), s); };
        g_methods.xLock = [](sqlite3_file* x, int l) { return Real(x)->pMethods->xLock(Real(x), l); };
        g_methods.xUnlock = [](sqlite3_file* x, int l) { return Real(x)->pMethods->xUnlock(Real(x), l); };
        g_methods.xCheckReservedLock = [](sqlite3_file* x, int* o) { return Real(x)->pMethods->xCheckReservedLock(Real(x), o); };
        g_methods.xFileControl = [](sqlite3_file* x, int op, void* a) { return Real(x)->pMethods->xFileControl(Real(x), op, a); };
        g_methods.xSectorSize = [](sqlite3_file* x) { return Real(x)->pMethods->xSectorSize(Real(x)); };
        g_methods.xDeviceCharacteristics = [](sqlite3_file* x) { return Real(x)->pMethods->xDeviceCharacteristics(Real(x)); };
        g_methods.xShmMap = nullptr;
        g_methods.xShmLock = nullptr;
        g_methods.xShmBarrier = nullptr;
        g_methods.xShmUnmap = nullptr;
        g_methods.xFetch = nullptr;
        g_methods.xUnfetch = nullptr;
    });
    f->base.pMethods = &g_methods;
    return SQLITE_OK;
}

} // namespace

void RegisterFaultVfs()
{
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_vfs* base = sqlite3_vfs_find("unix");
        g_vfs = *base;
        g_vfs.pNext = nullptr;
        g_vfs.zName = kFaultVfs;
        // Base() reads this, so it has to be set before any of the forwarding functions can run.
        g_vfs.pAppData = base;
        g_vfs.szOsFile = kHeader + base->szOsFile;
        g_vfs.xOpen = FaultOpen;
        g_vfs.xDelete = [](sqlite3_vfs*, const char* n, int s) { return Base()->xDelete(Base(), n, s); };
        g_vfs.xAccess = [](sqlite3_vfs*, const char* n, int fl, int* o) { return Base()->xAccess(Base(), n, fl, o); };
        g_vfs.xFullPathname = [](sqlite3_vfs*, const char* n, int s, char* o) { return Base()->xFullPathname(Base(), n, s, o); };
        // The 0 keeps it from becoming the default VFS: connections that do not name it are
        // unaffected.
        sqlite3_vfs_register(&g_vfs, 0);
        // Comes after the registration above, since the codec is given the faulty VFS by name.
        Vaultrow::CPageCodecVfs::Register(kCodecOverFault, kFaultVfs);
    });
}

void FailNthWrite(int n)
{
    // Reset before arming: with an old count of 5, a write arriving in between would fail at once
    // under n = 2. Disarming clears the count too, so read WritesSeen() first.
    g_writes = 0;
    g_failAt = n;
}

int WritesSeen()
{
    return g_writes.load();
}

void RecordWrites(bool on)
{
    std::lock_guard<std::mutex> guard(g_recordLock);
    // Stopping keeps what was recorded, so RecordedWrites() can be called afterwards.
    if (on)
        g_recorded.clear();
    g_recording = on;
}

std::vector<std::pair<long long, std::string>> RecordedWrites()
{
    std::lock_guard<std::mutex> guard(g_recordLock);
    return g_recorded;
}

} // namespace VaultrowTest
