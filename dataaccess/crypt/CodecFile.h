#pragma once
// The page codec's file object and the pieces its parts share: the VFS and
// its key slots (PageCodec.cpp), database pages (CodecPages.cpp), journals
// and temporary files (CodecStreams.cpp), the write-ahead log (CodecWal.cpp)
// and the first format's cipher (CodecCore.cpp). Pages, blocks and frames
// are sealed with platform/crypto/AesGcm.h.
#include "dataaccess/crypt/PageCodec.h"
#include "platform/crypto/AesGcm.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>

class CLogger;

namespace Vaultrow {
namespace codec {

constexpr std::size_t kAesKeyLen = Platform::kAesGcmKeySize;
constexpr std::size_t kLegacyPrefixLen = 7;
constexpr int kNonceLen = static_cast<int>(Platform::kAesGcmNonceSize);
constexpr int kTagLen = static_cast<int>(Platform::kAesGcmTagSize);
constexpr int kReserved = CPageCodecVfs::kReservedBytes;
static_assert(kReserved >= kNonceLen + kTagLen, "nonce and tag must fit the reserved bytes");

// Journals and temporary files: 512-byte blocks, each stored as nonce, tag
// and ciphertext. SQLite starts every journal header at a multiple of 512,
// so a new header never rewrites a block that holds synced records.
constexpr int kBlock = 512;
constexpr int kSaltLen = 16;
// The codec's own header in front of a journal's blocks.
constexpr int kJournalHead = 128;

// Counter spaces of the first format, one per kind of file, so that a
// journal's page image never shared a keystream with the database page at
// the same offset. The kinds also name the files here.
enum FileKind : unsigned char { kPlain = 0, kMainDb = 1, kMainJournal = 2, kTemp = 4, kWal = 8 };

// The wal-index lock SQLite holds exclusively while it rebuilds the index
// from the log (WAL_RECOVER_LOCK).
constexpr int kShmRecoverLock = 2;

enum class DbFormat : unsigned char { Unknown, Sealed, Legacy };
enum class Stream : unsigned char { Unread, Empty, Sealed, Legacy, Damaged };

// The file object: this header, then the base VFS's file at an aligned
// offset. Zeroed at open; plain data only.
struct CodecFile {
    sqlite3_file base;
    sqlite3_file* real;
    const char* name; // for log lines; null for temporary files
    unsigned char kind;
    Platform::AesGcmContext gcm; // keyed once per file: nothing allocated per page
    EVP_CIPHER_CTX* legacy; // AES-256-CTR of the first format
    unsigned char legacyPrefix[kLegacyPrefixLen];
    unsigned char check[kAesKeyLen];
    unsigned char nonce[kNonceLen]; // the next nonce: random at open, counted up per use
    // Main database.
    int lockLevel; // the lock SQLite holds on it (SQLITE_LOCK_NONE...)
    unsigned shmExclusive; // wal-index locks held exclusively, one bit each
    DbFormat format;
    int pageSize;
    unsigned char* pageOne; // page 1 as on disk, then opened; pageOneSize bytes each
    int pageOneSize;
    // Journal or temporary file.
    Stream stream;
    int head; // bytes of the codec's journal header before block 0
    unsigned char salt[kSaltLen];
    uint64_t markSeq;
    int nextMark;
    sqlite3_int64 synced; // journal bytes known to be on disk
    bool warnedLoose;
    sqlite3_int64 cacheIndex; // block whose plaintext `cache` holds, -1: none
    int cacheLen;
    unsigned char cache[kBlock];
    unsigned char* scratch;
    sqlite3_int64 scratchLen;
    // Write-ahead log.
    CodecFile* db;         // the connection's main database file
    int walPageSize;       // from the log's header; 0: not read yet
    sqlite3_int64 frameAt; // offset of the frame header in frameHead, -1: none
    unsigned char frameHead[16];
};

CLogger& Log();

inline void Put32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

inline void Put64(unsigned char* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
}

inline uint64_t Get64(const unsigned char* p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}

std::wstring NameOf(const CodecFile* f);
void TakeNonce(CodecFile* f, unsigned char* out);
// A buffer of at least `size` bytes kept with the file; null when out of memory.
unsigned char* Scratch(CodecFile* f, sqlite3_int64 size);
// The first format: XORs the keystream of the absolute byte range
// [offset, offset + n).
bool LegacyCrypt(CodecFile* f, unsigned char* out, const unsigned char* in, int n, sqlite3_int64 offset);
// The same range of a first-format file, read and decrypted.
int LegacyRead(CodecFile* f, void* buf, int amount, sqlite3_int64 offset);
// Logs what fails its tag; SQLITE_CORRUPT.
int Damaged(const CodecFile* f, const wchar_t* what, sqlite3_int64 number);

inline int RealRead(CodecFile* f, void* buf, int amount, sqlite3_int64 offset)
{
    return f->real->pMethods->xRead(f->real, buf, amount, offset);
}

inline int RealWrite(CodecFile* f, const void* buf, int amount, sqlite3_int64 offset)
{
    return f->real->pMethods->xWrite(f->real, buf, amount, offset);
}

inline int RealSize(CodecFile* f, sqlite3_int64* size)
{
    return f->real->pMethods->xFileSize(f->real, size);
}

// Database pages.
CPageCodecVfs::Format ReadFormat(CodecFile* f);
int ReadMainDb(CodecFile* f, void* buf, int amount, sqlite3_int64 offset);
int WriteMainDb(CodecFile* f, const void* buf, int amount, sqlite3_int64 offset);
// The file was cut to nothing (a first transaction rolled back): a sealed
// file is new again, its page 1 written before any other page.
void ForgetFormat(CodecFile* f);

// The write-ahead log.
int WalRead(CodecFile* f, void* buf, int amount, sqlite3_int64 offset);
int WalWrite(CodecFile* f, const void* buf, int amount, sqlite3_int64 offset);
int WalTruncate(CodecFile* f, sqlite3_int64 size);

// Journals and temporary files.
int StreamRead(CodecFile* f, void* buf, int amount, sqlite3_int64 offset);
int StreamWrite(CodecFile* f, const void* buf, int amount, sqlite3_int64 offset);
int StreamTruncate(CodecFile* f, sqlite3_int64 size);
int StreamSize(CodecFile* f, sqlite3_int64* logical);
// After a sync of the base file.
int MarkSynced(CodecFile* f);

} // namespace codec
} // namespace Vaultrow
