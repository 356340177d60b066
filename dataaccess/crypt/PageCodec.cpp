#include "dataaccess/crypt/PageCodec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

namespace Vaultrow {
namespace {

constexpr std::size_t kAesKeyLen = 32;
constexpr std::size_t kPrefixLen = 7;
constexpr const char* kKeyParam = "qvkey";

// Distinct counter spaces per kind of file, so that a journal's page image
// never shares a keystream with the database page at the same offset.
enum FileKind : unsigned char { kPlain = 0, kMainDb = 1, kMainJournal = 2, kTemp = 4 };

struct KeyMaterial {
    unsigned char aes[kAesKeyLen];
    unsigned char prefix[kPrefixLen];
};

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

// The file object: our header, then the base VFS's file at an aligned offset.
struct CodecFile {
    sqlite3_file base;
    sqlite3_file* real;
    EVP_CIPHER_CTX* ctx; // null: plain pass-through
    unsigned char kind;
    unsigned char prefix[kPrefixLen];
    unsigned char* scratch;
    sqlite3_int64 scratchLen;
};

constexpr std::size_t kHeaderSize = (sizeof(CodecFile) + 15) & ~static_cast<std::size_t>(15);

sqlite3_vfs* BaseOf(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }
CodecFile* Codec(sqlite3_file* f) { return reinterpret_cast<CodecFile*>(f); }

// XORs the keystream of the absolute byte range [offset, offset + n).
bool Crypt(CodecFile* f, unsigned char* out, const unsigned char* in, int n, sqlite3_int64 offset)
{
    if (n <= 0)
        return true;
    unsigned char iv[16];
    iv[0] = f->kind;
    std::memcpy(iv + 1, f->prefix, kPrefixLen);
    const uint64_t block = static_cast<uint64_t>(offset) / 16;
    for (int i = 0; i < 8; ++i)
        iv[8 + i] = static_cast<unsigned char>(block >> (56 - 8 * i));
    if (EVP_EncryptInit_ex(f->ctx, nullptr, nullptr, nullptr, iv) != 1)
        return false;
    int len = 0;
    const int skip = static_cast<int>(static_cast<uint64_t>(offset) % 16);
    if (skip) {
        unsigned char pad[16] = {0};
        if (EVP_EncryptUpdate(f->ctx, pad, &len, pad, skip) != 1)
            return false;
    }
    return EVP_EncryptUpdate(f->ctx, out, &len, in, n) == 1;
}

int CodecClose(sqlite3_file* file)
{
    CodecFile* f = Codec(file);
    const int rc = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
    if (f->ctx)
        EVP_CIPHER_CTX_free(f->ctx);
    f->ctx = nullptr;
    if (f->scratch) {
        OPENSSL_cleanse(f->scratch, static_cast<std::size_t>(f->scratchLen));
        sqlite3_free(f->scratch);
    }
    f->scratch = nullptr;
    return rc;
}

int CodecRead(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset)
{
    CodecFile* f = Codec(file);
    const int rc = f->real->pMethods->xRead(f->real, buf, amount, offset);
    if (!f->ctx)
        return rc;
    int valid = amount;
    if (rc == SQLITE_IOERR_SHORT_READ) {
        // Bytes past the end must stay the zeros SQLite expects there.
        sqlite3_int64 size = 0;
        if (f->real->pMethods->xFileSize(f->real, &size) != SQLITE_OK)
            return SQLITE_IOERR_READ;
        const sqlite3_int64 avail = size - offset;
        valid = avail <= 0 ? 0 : (avail < amount ? static_cast<int>(avail) : amount);
    } else if (rc != SQLITE_OK) {
        return rc;
    }
    auto* p = static_cast<unsigned char*>(buf);
    if (!Crypt(f, p, p, valid, offset))
        return SQLITE_IOERR_READ;
    return rc;
}

int CodecWrite(sqlite3_file* file, const void* buf, int amount, sqlite3_int64 offset)
{
    CodecFile* f = Codec(file);
    if (!f->ctx)
        return f->real->pMethods->xWrite(f->real, buf, amount, offset);
    if (amount > f->scratchLen) {
        auto* grown = static_cast<unsigned char*>(sqlite3_malloc64(static_cast<sqlite3_uint64>(amount)));
        if (!grown)
            return SQLITE_NOMEM;
        if (f->scratch) {
            OPENSSL_cleanse(f->scratch, static_cast<std::size_t>(f->scratchLen));
            sqlite3_free(f->scratch);
        }
        f->scratch = grown;
        f->scratchLen = amount;
    }
    if (!Crypt(f, f->scratch, static_cast<const unsigned char*>(buf), amount, offset))
        return SQLITE_IOERR_WRITE;
    return f->real->pMethods->xWrite(f->real, f->scratch, amount, offset);
}

int CodecTruncate(sqlite3_file* f, sqlite3_int64 size) { return Codec(f)->real->pMethods->xTruncate(Codec(f)->real, size); }
int CodecSync(sqlite3_file* f, int flags) { return Codec(f)->real->pMethods->xSync(Codec(f)->real, flags); }
int CodecFileSize(sqlite3_file* f, sqlite3_int64* size) { return Codec(f)->real->pMethods->xFileSize(Codec(f)->real, size); }
int CodecLock(sqlite3_file* f, int lock) { return Codec(f)->real->pMethods->xLock(Codec(f)->real, lock); }
int CodecUnlock(sqlite3_file* f, int lock) { return Codec(f)->real->pMethods->xUnlock(Codec(f)->real, lock); }
int CodecCheckReserved(sqlite3_file* f, int* out) { return Codec(f)->real->pMethods->xCheckReservedLock(Codec(f)->real, out); }
int CodecSectorSize(sqlite3_file* f) { return Codec(f)->real->pMethods->xSectorSize(Codec(f)->real); }
int CodecDeviceCharacteristics(sqlite3_file* f) { return Codec(f)->real->pMethods->xDeviceCharacteristics(Codec(f)->real); }

int CodecFileControl(sqlite3_file* f, int op, void* arg)
{
    // Memory mapping would hand SQLite the ciphertext.
    if (op == SQLITE_FCNTL_MMAP_SIZE) {
        if (arg)
            *static_cast<sqlite3_int64*>(arg) = 0;
        return SQLITE_OK;
    }
    return Codec(f)->real->pMethods->xFileControl(Codec(f)->real, op, arg);
}

// Version 1: no shared memory (so no WAL) and no memory mapping.
const sqlite3_io_methods kCodecMethods = {
    1,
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
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

bool InitCipher(CodecFile* f, const unsigned char* aes, const unsigned char* prefix, unsigned char kind)
{
    f->ctx = EVP_CIPHER_CTX_new();
    if (!f->ctx)
        return false;
    if (EVP_EncryptInit_ex(f->ctx, EVP_aes_256_ctr(), nullptr, aes, nullptr) != 1) {
        EVP_CIPHER_CTX_free(f->ctx);
        f->ctx = nullptr;
        return false;
    }
    f->kind = kind;
    std::memcpy(f->prefix, prefix, kPrefixLen);
    return true;
}

// Picks the cipher of a file being opened: the connection's key for its
// database and journal, a throw-away random key for temporary files.
int SetUpCipher(CodecFile* f, const char* name, int flags)
{
    if (!name || (flags & SQLITE_OPEN_DELETEONCLOSE)) {
        KeyMaterial temp;
        if (RAND_bytes(temp.aes, sizeof temp.aes) != 1 || RAND_bytes(temp.prefix, sizeof temp.prefix) != 1)
            return SQLITE_CANTOPEN;
        const bool ok = InitCipher(f, temp.aes, temp.prefix, kTemp);
        OPENSSL_cleanse(&temp, sizeof temp);
        return ok ? SQLITE_OK : SQLITE_CANTOPEN;
    }
    if (!(flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL)))
        return SQLITE_OK; // a super-journal holds only file names
    const sqlite3_int64 slot = sqlite3_uri_int64(name, kKeyParam, 0);
    if (slot == 0)
        return SQLITE_OK;
    KeyMaterial key;
    if (!FindKey(static_cast<uint64_t>(slot), key))
        return SQLITE_CANTOPEN; // never fall back to plain text
    const bool ok = InitCipher(f, key.aes, key.prefix,
                               (flags & SQLITE_OPEN_MAIN_DB) ? kMainDb : kMainJournal);
    OPENSSL_cleanse(&key, sizeof key);
    return ok ? SQLITE_OK : SQLITE_CANTOPEN;
}

int CodecOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags)
{
    CodecFile* f = Codec(file);
    std::memset(f, 0, sizeof *f);
    if (flags & SQLITE_OPEN_WAL)
        return SQLITE_CANTOPEN; // rollback journals only
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kHeaderSize);
    std::memset(f->real, 0, static_cast<std::size_t>(BaseOf(vfs)->szOsFile));
    int rc = SetUpCipher(f, name, flags);
    if (rc != SQLITE_OK) {
        CodecClose(file);
        return rc;
    }
    rc = BaseOf(vfs)->xOpen(BaseOf(vfs), name, f->real, flags, outFlags);
    if (rc != SQLITE_OK) {
        CodecClose(file);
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
    if (BaseOf(v)->iVersion >= 2 && BaseOf(v)->xCurrentTimeInt64)
        return BaseOf(v)->xCurrentTimeInt64(BaseOf(v), out);
    double now = 0;
    const int rc = BaseOf(v)->xCurrentTime(BaseOf(v), &now);
    *out = static_cast<sqlite3_int64>(now * 86400000.0);
    return rc;
}

struct VfsEntry {
    std::string name;
    sqlite3_vfs vfs;
};

} // namespace

std::shared_ptr<CCodecKey> CCodecKey::Create(const unsigned char* key, std::size_t length)
{
    if (!key || length == 0)
        return nullptr;
    KeyMaterial material;
    unsigned char nonce[32];
    if (!Digest("Quorvane page codec v1 key", key, length, material.aes) ||
        !Digest("Quorvane page codec v1 nonce", key, length, nonce))
        return nullptr;
    std::memcpy(material.prefix, nonce, kPrefixLen);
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

int CPageCodecVfs::Register(const char* name, const char* baseVfs)
{
    static std::mutex lock;
    static auto* entries = new std::map<std::string, VfsEntry*>; // registered for the process's life
    if (!name)
        return SQLITE_MISUSE;
    std::lock_guard<std::mutex> guard(lock);
    if (entries->count(name))
        return SQLITE_OK;
    sqlite3_vfs* base = sqlite3_vfs_find(baseVfs ? baseVfs : "unix");
    if (!base)
        return SQLITE_ERROR;
    auto* e = new VfsEntry;
    e->name = name;
    std::memset(&e->vfs, 0, sizeof e->vfs);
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

} // namespace Vaultrow
