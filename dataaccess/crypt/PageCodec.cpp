/*
 * Puts an encrypting layer over a base SQLite VFS. CCodecKey::Create derives the keys and files
 * them under a slot number, BuildUri writes that number into the database's URI, and CodecOpen
 * reads it back to choose a kind and cipher for each file. From then on the kind decides where
 * reads, writes, truncations and sizes go: to the page, stream or log routines, or straight to the
 * base VFS. The locking calls also note what is held and wake waiting connections through
 * CLockWait. The VFS must be registered before a URI is opened with it, a key must live as long as
 * the connections using it, and PrepareNewFile belongs before the first write to an empty
 * database.
 */
#include "dataaccess/crypt/PageCodec.h"

#include "dataaccess/crypt/CodecFile.h"
#include "dataaccess/crypt/LockWait.h"
#include "logging/Logger.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace Vaultrow {
namespace {

using namespace codec;

// URI parameter that carries the slot number, never the key. BuildUri writes it and SetUpCipher
// reads it, so both must use the same name.
constexpr const char* kKeyParam = "qvkey";

// Private file control: the format of a main database file.
constexpr int kFcntlFormat = 0x51560001;

// All that is derived from one caller's key. The legacy pair serves the first page format; pages,
// journals and wal are separate keys for the three kinds of sealed file. It holds plain bytes
// only, which is what lets it be copied by assignment and wiped with a single OPENSSL_cleanse.
struct KeyMaterial {
    unsigned char legacyAes[kAesKeyLen];
    unsigned char legacyPrefix[kLegacyPrefixLen];
    unsigned char pages[kAesKeyLen];
    unsigned char journals[kAesKeyLen];
    unsigned char wal[kAesKeyLen];
    unsigned char check[kAesKeyLen];
};

// Slot numbers to key material, for the whole process. The mutex guards both the map and the
// counter. Numbering starts at 1 because SetUpCipher takes 0 to mean that the URI names no key.
struct KeyRegistry {
    std::mutex lock;
    std::map<uint64_t, KeyMaterial> slots;
    uint64_t next = 1;
};

KeyRegistry& Keys()
{
    static KeyRegistry* registry = new KeyRegistry; // outlives every static connection
    return *registry;
}

// SHA-256 over the label followed by the key, so one key yields a different 32-byte value for each
// label. False on any OpenSSL failure, in which case `out` must not be used.
bool Digest(const char* label, const unsigned char* key, std::size_t length, unsigned char out[32])
{
    unsigned int len = 0;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (!md)
        return false;
    const bool ok = EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(md, label, std::strlen(label)) == 1 &&
                    EVP_DigestUpdate(md, key, length) == 1 &&
                    EVP_DigestFinal_ex(md, out, &len) == 1;
    EVP_MD_CTX_free(md);
    return ok && len == 32;
}

// Hands out a copy, so the lock is not held while ciphers are set up and the slot may be erased
// meanwhile. The caller has to wipe the copy.
bool FindKey(uint64_t slot, KeyMaterial& out)
{
    KeyRegistry& reg = Keys();
    std::lock_guard<std::mutex> guard(reg.lock);
    auto it = reg.slots.find(slot);
    if (it == reg.slots.end())
        return false;
    out = it->second;
    return true;
}

// Offset of the base VFS's file object behind ours, rounded up to a multiple of 16 so that object
// is aligned. A CodecFile of 100 bytes would give (100 + 15) & ~15 = 112.
constexpr std::size_t kHeaderSize = (sizeof(CodecFile) + 15) & ~static_cast<std::size_t>(15);

sqlite3_vfs* BaseOf(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }
CodecFile* Codec(sqlite3_file* f) { return reinterpret_cast<CodecFile*>(f); }

// Files whose layout differs from what SQLite sees: their sizes, truncations and size hints can't
// be passed to the base VFS as they are.
bool IsStream(const CodecFile* f) { return f->kind == kMainJournal || f->kind == kTemp; }

// Also the clean-up for a failed CodecOpen, so it must cope with a handle that is only partly set
// up. The zeroed struct makes that work: a null pMethods means the base file was never opened, and
// null buffers are skipped. Buffers are wiped before they are freed, since they can hold plaintext
// pages.
int CodecClose(sqlite3_file* file)
{
    CodecFile* f = Codec(file);
    const int rc = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
    Platform::AesGcmFree(f->gcm);
    EVP_CIPHER_CTX_free(f->legacy);
    f->legacy = nullptr;
    if (f->scratch) {
        OPENSSL_cleanse(f->scratch, static_cast<std::size_t>(f->scratchLen));
        sqlite3_free(f->scratch);
    }
    f->scratch = nullptr;
    if (f->pageOne) {
        // The buffer is two pages long, hence twice pageOneSize.
        OPENSSL_cleanse(f->pageOne, 2 * static_cast<std::size_t>(f->pageOneSize));
        sqlite3_free(f->pageOne);
    }
    f->pageOne = nullptr;
    OPENSSL_cleanse(f->cache, sizeof f->cache);
    OPENSSL_cleanse(f->check, sizeof f->check);
    return rc;
}

// SQLite reads the database header before it takes any lock (at open, for
// the page size) and copes with a stale one; a page read half written by
// another connection, though, fails its tag and would read as damaged. A
// read of the main database without a lock takes a shared one around it
// when it can (a writer holding the file a while longer: the read goes
// ahead unlocked, as SQLite does).
class CUnlockedReadGuard {
public:
    // Tries for the shared lock up to kAttempts times with a sleep of 1 ms between them, and only
    // while the answer is SQLITE_BUSY; any other error ends the attempt at once. The lock is taken
    // on the base file directly, so lockLevel stays at SQLITE_LOCK_NONE and SQLite's own view of
    // its locks is not disturbed.
    explicit CUnlockedReadGuard(CodecFile* f) : m_f(f)
    {
        if (f->kind != kMainDb || f->lockLevel != SQLITE_LOCK_NONE)
            return;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            const int rc = f->real->pMethods->xLock(f->real, SQLITE_LOCK_SHARED);
            if (rc == SQLITE_OK) {
                m_locked = true;
                return;
            }
            if (rc != SQLITE_BUSY)
                return;
            sqlite3_sleep(1);
        }
    }
    ~CUnlockedReadGuard()
    {
        // Only a lock this guard took is given back; one that SQLite holds must survive the read.
        if (m_locked)
            m_f->real->pMethods->xUnlock(m_f->real, SQLITE_LOCK_NONE);
    }
    CUnlockedReadGuard(const CUnlockedReadGuard&) = delete;
    CUnlockedReadGuard& operator=(const CUnlockedReadGuard&) = delete;

private:
    static constexpr int kAttempts = 1000; // about a second
    CodecFile* m_f;
    bool m_locked = false;
};

int CodecRead(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset)
{
    CodecFile* f = Codec(file);
    if (f->kind == kMainDb) {
        // Lives until ReadMainDb has returned, so the lock covers both the read and the tag check.
        CUnlockedReadGuard guard(f);
        return ReadMainDb(f, buf, amount, offset);
    }
    if (IsStream(f))
        return StreamRead(f, buf, amount, offset);
    if (f->kind == kWal)
        return WalRead(f, buf, amount, offset);
    return RealRead(f, buf, amount, offset);
}

int CodecWrite(sqlite3_file* file, const void* buf, int amount, sqlite3_int64 offset)
{
    CodecFile* f = Codec(file);
    if (f->kind == kMainDb)
        return WriteMainDb(f, buf, amount, offset);
    if (IsStream(f))
        return StreamWrite(f, buf, amount, offset);
    if (f->kind == kWal)
        return WalWrite(f, buf, amount, offset);
    return RealWrite(f, buf, amount, offset);
}

int CodecTruncate(sqlite3_file* file, sqlite3_int64 size)
{
    CodecFile* f = Codec(file);
    if (IsStream(f))
        return StreamTruncate(f, size);
    if (f->kind == kWal)
        return WalTruncate(f, size);
    const int rc = f->real->pMethods->xTruncate(f->real, size);
    // Once the database is emptied, what was learnt about its format no longer holds. A failed
    // truncation leaves the content, and so the format, in place.
    if (rc == SQLITE_OK && size == 0 && f->kind == kMainDb)
        ForgetFormat(f);
    return rc;
}

int CodecSync(sqlite3_file* file, int flags)
{
    CodecFile* f = Codec(file);
    const int rc = f->real->pMethods->xSync(f->real, flags);
    // Runs only after the base file is really synced; its own result then becomes the result of
    // the sync.
    return rc == SQLITE_OK ? MarkSynced(f) : rc;
}

int CodecFileSize(sqlite3_file* file, sqlite3_int64* size)
{
    CodecFile* f = Codec(file);
    if (IsStream(f))
        return StreamSize(f, size);
    // Sealed database pages and log frames keep their tags inside the page, so for them the
    // physical size is the size SQLite expects.
    return RealSize(f, size);
}

int CodecLock(sqlite3_file* file, int lock)
{
    CodecFile* f = Codec(file);
    const int rc = f->real->pMethods->xLock(f->real, lock);
    // Recorded on success only. CUnlockedReadGuard relies on this level to tell whether a read
    // needs a lock of its own; a level noted too high would let a page be read while it is half
    // written.
    if (rc == SQLITE_OK)
        f->lockLevel = lock;
    return rc;
}

int CodecUnlock(sqlite3_file* file, int lock)
{
    CodecFile* f = Codec(file);
    const int rc = f->real->pMethods->xUnlock(f->real, lock);
    if (rc == SQLITE_OK) {
        f->lockLevel = lock;
        // Connections of this process waiting for a lock try again now.
        CLockWait::Released();
    }
    return rc;
}
int CodecCheckReserved(sqlite3_file* f, int* out) { return Codec(f)->real->pMethods->xCheckReservedLock(Codec(f)->real, out); }
int CodecSectorSize(sqlite3_file* f) { return Codec(f)->real->pMethods->xSectorSize(Codec(f)->real); }
int CodecDeviceCharacteristics(sqlite3_file* f) { return Codec(f)->real->pMethods->xDeviceCharacteristics(Codec(f)->real); }

int CodecFileControl(sqlite3_file* file, int op, void* arg)
{
    CodecFile* f = Codec(file);
    // Memory mapping would hand SQLite the ciphertext.
    if (op == SQLITE_FCNTL_MMAP_SIZE) {
        if (arg)
            *static_cast<sqlite3_int64*>(arg) = 0;
        return SQLITE_OK;
    }
    if (op == kFcntlFormat) {
        auto* out = static_cast<int*>(arg);
        // Only a main database has a format to read. A file without a key answers plain; journals,
        // logs and temporary files answer SQLITE_NOTFOUND.
        if (f->kind != kMainDb) {
            *out = CPageCodecVfs::FORMAT_PLAIN;
            return f->kind == kPlain ? SQLITE_OK : SQLITE_NOTFOUND;
        }
        // ReadFormat looks at the file too, so it needs the same protection as CodecRead.
        CUnlockedReadGuard guard(f);
        *out = ReadFormat(f);
        return SQLITE_OK;
    }
    // Sizes given to the base VFS would be physical sizes of another layout.
    if (IsStream(f) && (op == SQLITE_FCNTL_SIZE_HINT || op == SQLITE_FCNTL_CHUNK_SIZE))
        return SQLITE_OK;
    return f->real->pMethods->xFileControl(f->real, op, arg);
}

// The wal-index holds no row data: page numbers, frame numbers, salts and
// locks. It is the base VFS's, with note kept of the recovery lock (see
// CodecWal.cpp).
int CodecShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out)
{
    CodecFile* f = Codec(file);
    return f->real->pMethods->xShmMap(f->real, region, size, extend, out);
}

int CodecShmLock(sqlite3_file* file, int offset, int n, int flags)
{
    CodecFile* f = Codec(file);
    const int rc = f->real->pMethods->xShmLock(f->real, offset, n, flags);
    // The range check keeps the shifts defined. Example: offset 2 and n 3 give ((1 << 3) - 1) << 2
    // = 28, bits 2 to 4. With n 32, where a shift by 32 would be undefined, 0 - 1 sets all bits.
    // Shared locks are not noted, because InRecovery asks only for the exclusive recovery lock.
    if (rc == SQLITE_OK && offset >= 0 && n > 0 && offset + n <= 32) {
        const unsigned bits = ((n == 32 ? 0u : (1u << n)) - 1u) << offset;
        if (flags & SQLITE_SHM_UNLOCK) {
            f->shmExclusive &= ~bits;
            CLockWait::Released(); // a writer of this process waiting for the log's write lock tries again
        } else if (flags & SQLITE_SHM_EXCLUSIVE)
            f->shmExclusive |= bits;
    }
    return rc;
}

void CodecShmBarrier(sqlite3_file* file)
{
    CodecFile* f = Codec(file);
    f->real->pMethods->xShmBarrier(f->real);
}

int CodecShmUnmap(sqlite3_file* file, int deleteFlag)
{
    CodecFile* f = Codec(file);
    // No lock on the wal-index outlasts its mapping; a recovery bit left behind would make WalRead
    // treat a damaged frame as the end of the log.
    f->shmExclusive = 0;
    return f->real->pMethods->xShmUnmap(f->real, deleteFlag);
}

// Version 2: shared memory for the write-ahead log; no memory mapping
// (version 3), which would hand SQLite the ciphertext.
const sqlite3_io_methods kCodecMethods = {
    2,
    CodecClose,
    CodecRead,
    CodecWrite,
    CodecTruncate,
    CodecSync,
    CodecFileSize,
    CodecLock,
    CodecUnlock,
    CodecCheckReserved,
    CodecFileControl,
    CodecSectorSize,
    CodecDeviceCharacteristics,
    CodecShmMap,
    CodecShmLock,
    CodecShmBarrier,
    CodecShmUnmap,
    nullptr,
    nullptr,
};

// A log goes with a database this key opens in the sealed format: the
// first format has no room for tags (it is converted before any log is
// made), and a database read under a wrong key must never rebuild the
// wal-index from a log it cannot read (the rebuilt index would hide the
// log's commits from the right key).
int SetUpWal(CodecFile* f, const char* name)
{
    f->frameAt = -1;
    // SQLite finds the database's file object from the log's name. Comparing the method table
    // comes before the cast, as only a file opened by this VFS is a CodecFile. The link is kept in
    // f->db because the wal-index locks are taken on the database's handle, where InRecovery looks
    // for them.
    sqlite3_file* main = sqlite3_database_file_object(name);
    f->db = main && main->pMethods == &kCodecMethods ? Codec(main) : nullptr;
    const CPageCodecVfs::Format format =
        f->db && f->db->kind == kMainDb ? ReadFormat(f->db) : CPageCodecVfs::FORMAT_FOREIGN;
    // An empty database is allowed as well: it has no pages yet that could be in another format.
    if (format == CPageCodecVfs::FORMAT_SEALED || format == CPageCodecVfs::FORMAT_EMPTY)
        return SQLITE_OK;
    QVN_LOG(Log(), ERROR,
            L"[CPageCodec] " << NameOf(f)
                             << (format == CPageCodecVfs::FORMAT_LEGACY
                                     ? L": the database is in the first page format, which has "
                                       L"no write-ahead log; it is converted at open"
                                     : L": the database does not open under this key; its "
                                       L"write-ahead log is left alone"));
    return SQLITE_CANTOPEN;
}

// Picks the keys of a file being opened: the connection's key for its
// database and journal, a throw-away random key for temporary files.
int SetUpCipher(CodecFile* f, const char* name, int flags)
{
    f->cacheIndex = -1;
    // Such a file is never opened again by another handle, so its key can exist in this handle's
    // cipher alone and be wiped here.
    if (!name || (flags & SQLITE_OPEN_DELETEONCLOSE)) {
        unsigned char key[kAesKeyLen];
        const bool ok = RAND_bytes(key, sizeof key) == 1 && RAND_bytes(f->nonce, kNonceLen) == 1 &&
                        Platform::AesGcmInit(f->gcm, key);
        OPENSSL_cleanse(key, sizeof key);
        f->kind = kTemp;
        f->stream = Stream::Empty;
        return ok ? SQLITE_OK : SQLITE_CANTOPEN;
    }
    if (!(flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)))
        return SQLITE_OK; // a super-journal holds only file names
    // SQLite lets the URI parameters be read through the names of the journal and the log too, so
    // these find the key of their database. Without the parameter the result is 0, and the file
    // stays unencrypted.
    const sqlite3_int64 slot = sqlite3_uri_int64(name, kKeyParam, 0);
    if (slot == 0)
        return SQLITE_OK;
    KeyMaterial key;
    // Looked up at every open, and a journal or log is opened later than its database. A key
    // released too early therefore fails here, even though the database itself still reads.
    if (!FindKey(static_cast<uint64_t>(slot), key))
        return SQLITE_CANTOPEN; // never fall back to plain text
    f->name = name;
    if (flags & SQLITE_OPEN_WAL) {
        const int rc = SetUpWal(f, name);
        if (rc != SQLITE_OK) {
            OPENSSL_cleanse(&key, sizeof key);
            return rc;
        }
    }
    const bool db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    f->kind = (flags & SQLITE_OPEN_WAL) ? kWal : db ? kMainDb : kMainJournal;
    f->head = db ? 0 : kJournalHead;
    f->stream = Stream::Unread;
    std::memcpy(f->legacyPrefix, key.legacyPrefix, kLegacyPrefixLen);
    std::memcpy(f->check, key.check, kAesKeyLen);
    f->legacy = EVP_CIPHER_CTX_new();
    // The legacy context gets its key but no counter block yet, so one must be supplied with each
    // use. The sealing cipher takes the key of this file's kind, which keeps pages, journals and
    // logs from opening under one another's key.
    const bool ok = f->legacy &&
                    EVP_EncryptInit_ex(f->legacy, EVP_aes_256_ctr(), nullptr, key.legacyAes, nullptr) == 1 &&
                    RAND_bytes(f->nonce, kNonceLen) == 1 &&
                    Platform::AesGcmInit(f->gcm, f->kind == kWal ? key.wal
                                                 : db            ? key.pages
                                                                 : key.journals);
    OPENSSL_cleanse(&key, sizeof key);
    return ok ? SQLITE_OK : SQLITE_CANTOPEN;
}

int CodecOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags)
{
    CodecFile* f = Codec(file);
    std::memset(f, 0, sizeof *f);
    // SQLite allocates szOsFile bytes, enough for our header and the base object behind it. Both
    // are zeroed first, so that CodecClose can tell what has been set up.
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kHeaderSize);
    std::memset(f->real, 0, static_cast<std::size_t>(BaseOf(vfs)->szOsFile));
    // Keys are settled before the base VFS opens anything: an unknown slot or a refused log fails
    // without creating or touching the file.
    int rc = SetUpCipher(f, name, flags);
    if (rc != SQLITE_OK) {
        CodecClose(file);
        return rc;
    }
    rc = BaseOf(vfs)->xOpen(BaseOf(vfs), name, f->real, flags, outFlags);
    if (rc != SQLITE_OK) {
        CodecClose(file);
        // SQLite calls xClose after a failed open if pMethods is set. It must be null here, since
        // the handle has already been closed.
        f->base.pMethods = nullptr;
        return rc;
    }
    f->base.pMethods = &kCodecMethods;
    return SQLITE_OK;
}

int CodecDelete(sqlite3_vfs* v, const char* n, int sync) { return BaseOf(v)->xDelete(BaseOf(v), n, sync); }
int CodecAccess(sqlite3_vfs* v, const char* n, int flags, int* out) { return BaseOf(v)->xAccess(BaseOf(v), n, flags, out); }
int CodecFullPathname(sqlite3_vfs* v, const char* n, int size, char* out) { return BaseOf(v)->xFullPathname(BaseOf(v), n, size, out); }
void* CodecDlOpen(sqlite3_vfs* v, const char* n) { return BaseOf(v)->xDlOpen(BaseOf(v), n); }
void CodecDlError(sqlite3_vfs* v, int n, char* out) { BaseOf(v)->xDlError(BaseOf(v), n, out); }
void (*CodecDlSym(sqlite3_vfs* v, void* h, const char* s))(void) { return BaseOf(v)->xDlSym(BaseOf(v), h, s); }
void CodecDlClose(sqlite3_vfs* v, void* h) { BaseOf(v)->xDlClose(BaseOf(v), h); }
int CodecRandomness(sqlite3_vfs* v, int n, char* out) { return BaseOf(v)->xRandomness(BaseOf(v), n, out); }
int CodecSleep(sqlite3_vfs* v, int us) { return BaseOf(v)->xSleep(BaseOf(v), us); }
int CodecCurrentTime(sqlite3_vfs* v, double* out) { return BaseOf(v)->xCurrentTime(BaseOf(v), out); }
int CodecGetLastError(sqlite3_vfs* v, int n, char* out)
{
    return BaseOf(v)->xGetLastError ? BaseOf(v)->xGetLastError(BaseOf(v), n, out) : 0;
}
int CodecCurrentTimeInt64(sqlite3_vfs* v, sqlite3_int64* out)
{
    // The version is tested first, because a version 1 VFS structure does not have this member at
    // all.
    if (BaseOf(v)->iVersion >= 2 && BaseOf(v)->xCurrentTimeInt64)
        return BaseOf(v)->xCurrentTimeInt64(BaseOf(v), out);
    // The base gives a Julian day as a fraction; SQLite wants milliseconds. The Unix epoch, day
    // 2440587.5, becomes 2440587.5 * 86400000 = 210866760000000.
    double now = 0;
    const int rc = BaseOf(v)->xCurrentTime(BaseOf(v), &now);
    *out = static_cast<sqlite3_int64>(now * 86400000.0);
    return rc;
}

// SQLite keeps pointers to `vfs` and, through zName, into `name`. An entry must therefore neither
// move nor be freed once registered, which is why the map holds pointers.
struct VfsEntry {
    std::string name;
    sqlite3_vfs vfs;
};

} // namespace

// Null for a missing or empty key, or when a digest fails. The labels are part of the file format:
// changing one changes the derived key, and existing files no longer open. Each call takes a new
// slot, even for the same key bytes.
std::shared_ptr<CCodecKey> CCodecKey::Create(const unsigned char* key, std::size_t length)
{
    if (!key || length == 0)
        return nullptr;
    KeyMaterial material;
    unsigned char nonce[32];
    if (!Digest("Quorvane page codec v1 key", key, length, material.legacyAes) ||
        !Digest("Quorvane page codec v1 nonce", key, length, nonce) ||
        !Digest("Quorvane page codec v2 pages", key, length, material.pages) ||
        !Digest("Quorvane page codec v2 journals", key, length, material.journals) ||
        !Digest("Quorvane page codec v2 wal", key, length, material.wal) ||
        !Digest("Quorvane page codec v2 key check", key, length, material.check)) {
        OPENSSL_cleanse(&material, sizeof material);
        return nullptr;
    }
    // The first format uses only the leading bytes of this digest.
    std::memcpy(material.legacyPrefix, nonce, kLegacyPrefixLen);
    OPENSSL_cleanse(nonce, sizeof nonce);
    KeyRegistry& reg = Keys();
    uint64_t slot = 0;
    {
        std::lock_guard<std::mutex> guard(reg.lock);
        slot = reg.next++;
        reg.slots[slot] = material;
    }
    OPENSSL_cleanse(&material, sizeof material);
    return std::shared_ptr<CCodecKey>(new CCodecKey(slot));
}

// Wiped before the erase, which frees the memory without clearing it. Open files keep their own
// ciphers, but any later open with this slot fails in SetUpCipher.
CCodecKey::~CCodecKey()
{
    KeyRegistry& reg = Keys();
    std::lock_guard<std::mutex> guard(reg.lock);
    auto it = reg.slots.find(m_slot);
    if (it != reg.slots.end()) {
        OPENSSL_cleanse(&it->second, sizeof it->second);
        reg.slots.erase(it);
    }
}

// The suffix is the address of the key registry in hex: a registry at 0x7f10 gives "-7f10". Two
// copies of this code in one process have separate registries, so each gets its own VFS name and a
// slot number is never looked up in the wrong registry.
const std::string& CPageCodecVfs::DefaultName()
{
    static const std::string* name = [] {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, "-%llx",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&Keys())));
        return new std::string(std::string(kName) + suffix); // outlives every static connection
    }();
    return *name;
}

int CPageCodecVfs::Register(const char* name, const char* baseVfs)
{
    static std::mutex lock;
    static auto* entries = new std::map<std::string, VfsEntry*>; // registered for the process's life
    if (!name)
        return SQLITE_MISUSE;
    std::lock_guard<std::mutex> guard(lock);
    // Registering a name again changes nothing, so the base VFS of the first call stays, even if
    // another is given now.
    if (entries->count(name))
        return SQLITE_OK;
    sqlite3_vfs* base = sqlite3_vfs_find(baseVfs ? baseVfs : "unix");
    if (!base)
        return SQLITE_ERROR;
    auto* e = new VfsEntry;
    e->name = name;
    std::memset(&e->vfs, 0, sizeof e->vfs);
    // Version 2 ends with xCurrentTimeInt64; the system call hooks of version 3 are not offered.
    e->vfs.iVersion = 2;
    e->vfs.szOsFile = static_cast<int>(kHeaderSize) + base->szOsFile;
    e->vfs.mxPathname = base->mxPathname;
    e->vfs.zName = e->name.c_str();
    e->vfs.pAppData = base;
    e->vfs.xOpen = CodecOpen;
    e->vfs.xDelete = CodecDelete;
    e->vfs.xAccess = CodecAccess;
    e->vfs.xFullPathname = CodecFullPathname;
    e->vfs.xDlOpen = CodecDlOpen;
    e->vfs.xDlError = CodecDlError;
    e->vfs.xDlSym = CodecDlSym;
    e->vfs.xDlClose = CodecDlClose;
    e->vfs.xRandomness = CodecRandomness;
    e->vfs.xSleep = CodecSleep;
    e->vfs.xCurrentTime = CodecCurrentTime;
    e->vfs.xGetLastError = CodecGetLastError;
    e->vfs.xCurrentTimeInt64 = CodecCurrentTimeInt64;
    // Not made the default: a connection gets this VFS only by naming it.
    const int rc = sqlite3_vfs_register(&e->vfs, 0);
    if (rc != SQLITE_OK) {
        delete e;
        return rc;
    }
    (*entries)[name] = e;
    return SQLITE_OK;
}

std::string CPageCodecVfs::BuildUri(const std::string& path, const CCodecKey* key)
{
    static const char* hex = "0123456789ABCDEF";
    std::string uri = (!path.empty() && path[0] == '/') ? "file://" : "file:";
    // Unsigned, so that UTF-8 bytes above 127 index the hex table correctly.
    for (unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    if (key)
        uri += std::string("?") + kKeyParam + "=" + std::to_string(key->Slot());
    return uri;
}

CPageCodecVfs::Format CPageCodecVfs::FileFormat(sqlite3* db)
{
    int format = FORMAT_PLAIN;
    // A VFS that does not know this control returns an error, so a connection opened without the
    // codec also counts as plain.
    if (sqlite3_file_control(db, "main", kFcntlFormat, &format) != SQLITE_OK)
        return FORMAT_PLAIN;
    return static_cast<Format>(format);
}

// Sets aside the bytes at the end of each page that hold nonce and tag. This works only while the
// file is empty, as the page layout is fixed with the first write; files with content are left
// alone and reported as SQLITE_OK. WalWrite refuses a first page that reserves too few.
int CPageCodecVfs::PrepareNewFile(sqlite3* db)
{
    if (FileFormat(db) != FORMAT_EMPTY)
        return SQLITE_OK;
    // A local copy, because SQLite writes the previous value back through the pointer.
    int reserve = kReservedBytes;
    return sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
}

} // namespace Vaultrow
