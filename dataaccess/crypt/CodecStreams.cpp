// Journals and temporary files, cut into 512-byte blocks, each sealed on
// every write under a fresh nonce. A journal begins with the codec's own
// header: a magic, a random salt that binds the blocks to this journal, and
// two alternating marks of the length known to be synced. Blocks below that
// length must open; a block after it that does not was cut short by a
// crash, and reads as never written, as SQLite expects of unsynced data.
#include "dataaccess/crypt/CodecFile.h"

#include "logging/Logger.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace Vaultrow {
namespace codec {
namespace {

constexpr int kSlotHead = kNonceLen + kTagLen;
constexpr int kSlot = kBlock + kSlotHead;
constexpr int kBatchSlots = 16;

const unsigned char kJournalMagic[8] = {'Q', 'V', 'j', 'r', 'n', 'l', '0', '2'};
constexpr int kMarkPlain = 16; // sequence, synced length
constexpr int kMarkLen = kSlotHead + kMarkPlain;
constexpr int kMarkAt[2] = {8 + kSaltLen, 8 + kSaltLen + kMarkLen};
static_assert(kMarkAt[1] + kMarkLen <= kJournalHead, "the marks must fit the journal header");

// SQLite's rollback journal header starts with this (or with zeros while
// the journal is not yet synced).
const unsigned char kSqliteJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};

sqlite3_int64 PhysicalOf(const CodecFile* f, sqlite3_int64 logical)
{
    const sqlite3_int64 full = logical / kBlock;
    const sqlite3_int64 rem = logical % kBlock;
    return f->head + full * kSlot + (rem ? kSlotHead + rem : 0);
}

sqlite3_int64 LogicalOf(const CodecFile* f, sqlite3_int64 physical)
{
    if (physical <= f->head)
        return 0;
    const sqlite3_int64 x = physical - f->head;
    const sqlite3_int64 rem = x % kSlot;
    return (x / kSlot) * kBlock + (rem > kSlotHead ? rem - kSlotHead : 0);
}

int BlockAad(const CodecFile* f, sqlite3_int64 index, unsigned char* aad)
{
    int n = 0;
    aad[n++] = f->kind == kTemp ? 'T' : 'J';
    if (f->kind != kTemp) {
        std::memcpy(aad + n, f->salt, kSaltLen);
        n += kSaltLen;
    }
    Put64(aad + n, static_cast<uint64_t>(index));
    return n + 8;
}

int MarkAad(const CodecFile* f, int slot, unsigned char* aad)
{
    aad[0] = 'M';
    std::memcpy(aad + 1, f->salt, kSaltLen);
    aad[1 + kSaltLen] = static_cast<unsigned char>(slot);
    return 2 + kSaltLen;
}

bool SealMark(CodecFile* f, int slot, uint64_t seq, sqlite3_int64 synced, unsigned char* out)
{
    unsigned char plain[kMarkPlain];
    Put64(plain, seq);
    Put64(plain + 8, static_cast<uint64_t>(synced));
    unsigned char aad[2 + kSaltLen];
    const int aadLen = MarkAad(f, slot, aad);
    TakeNonce(f, out);
    return Platform::AesGcmSeal(f->gcm, out, aad, aadLen, plain, kMarkPlain, out + kSlotHead, out + kNonceLen);
}

// Reads the codec's header of a journal and sets its state.
void LoadJournal(CodecFile* f)
{
    f->cacheIndex = -1;
    f->synced = 0;
    sqlite3_int64 size = 0;
    if (RealSize(f, &size) != SQLITE_OK) {
        f->stream = Stream::Damaged;
        return;
    }
    unsigned char head[kJournalHead] = {0};
    const int n = static_cast<int>(std::min<sqlite3_int64>(size, kJournalHead));
    if (n > 0 && RealRead(f, head, n, 0) != SQLITE_OK) {
        f->stream = Stream::Damaged;
        return;
    }
    const unsigned char zeros[8] = {0};
    if (size == 0 || std::memcmp(head, zeros, std::min(n, 8)) == 0 ||
        (n < kJournalHead && std::memcmp(head, kJournalMagic, std::min<int>(n, sizeof kJournalMagic)) == 0)) {
        // Nothing, or a header that never reached the disk whole: no journal
        // was synced, so the database was not touched yet.
        f->stream = Stream::Empty;
        return;
    }
    if (std::memcmp(head, kJournalMagic, sizeof kJournalMagic) == 0) {
        std::memcpy(f->salt, head + 8, kSaltLen);
        bool any = false;
        for (int slot = 0; slot < 2; ++slot) {
            const unsigned char* mark = head + kMarkAt[slot];
            unsigned char aad[2 + kSaltLen];
            const int aadLen = MarkAad(f, slot, aad);
            unsigned char plain[kMarkPlain];
            if (!Platform::AesGcmOpen(f->gcm, mark, aad, aadLen, mark + kSlotHead, kMarkPlain, plain, mark + kNonceLen))
                continue;
            const uint64_t seq = Get64(plain);
            if (!any || seq > f->markSeq) {
                f->markSeq = seq;
                f->synced = static_cast<sqlite3_int64>(Get64(plain + 8));
                f->nextMark = 1 - slot;
            }
            any = true;
        }
        if (!any)
            QVN_LOG(Log(), ERROR, L"[CPageCodec] " << NameOf(f)
                                                      << L": the journal's header fails its authentication tag");
        f->stream = any ? Stream::Sealed : Stream::Damaged;
        return;
    }
    unsigned char magic[8];
    if (LegacyCrypt(f, magic, head, 8, 0) &&
        (std::memcmp(magic, kSqliteJournalMagic, 8) == 0 || std::memcmp(magic, zeros, 8) == 0)) {
        f->stream = Stream::Legacy;
        return;
    }
    QVN_LOG(Log(), ERROR, L"[CPageCodec] " << NameOf(f) << L": the journal is in no format this key opens");
    f->stream = Stream::Damaged;
}

void EnsureLoaded(CodecFile* f)
{
    if (f->stream == Stream::Unread)
        LoadJournal(f);
}

} // namespace

// The logical size of a stream; for a first-format journal, its size.
int StreamSize(CodecFile* f, sqlite3_int64* logical)
{
    EnsureLoaded(f);
    if (f->stream == Stream::Empty) {
        *logical = 0;
        return SQLITE_OK;
    }
    sqlite3_int64 physical = 0;
    const int rc = RealSize(f, &physical);
    if (rc != SQLITE_OK)
        return rc;
    *logical = f->stream == Stream::Sealed ? LogicalOf(f, physical) : physical;
    return SQLITE_OK;
}

namespace {

// Opens the slot of block `index` (`len` bytes of plaintext) into `out`
// and keeps it in the cache. False when its tag fails.
bool OpenSlot(CodecFile* f, sqlite3_int64 index, int len, const unsigned char* slot, unsigned char* out)
{
    unsigned char aad[1 + kSaltLen + 8];
    const int aadLen = BlockAad(f, index, aad);
    if (!Platform::AesGcmOpen(f->gcm, slot, aad, aadLen, slot + kSlotHead, len, out, slot + kNonceLen))
        return false;
    std::memcpy(f->cache, out, static_cast<std::size_t>(len));
    f->cacheIndex = index;
    f->cacheLen = len;
    return true;
}

// The plaintext of block `index`, from the cache or the disk. False when
// its tag fails or it cannot be read (*rc then says why).
bool LoadBlock(CodecFile* f, sqlite3_int64 index, int len, unsigned char* out, int* rc)
{
    *rc = SQLITE_OK;
    if (f->cacheIndex == index && f->cacheLen == len) {
        std::memcpy(out, f->cache, static_cast<std::size_t>(len));
        return true;
    }
    unsigned char slot[kSlot];
    *rc = RealRead(f, slot, kSlotHead + len, PhysicalOf(f, index * kBlock));
    if (*rc == SQLITE_IOERR_SHORT_READ)
        *rc = SQLITE_OK; // a cut-off slot fails its tag below
    return *rc == SQLITE_OK && OpenSlot(f, index, len, slot, out);
}

} // namespace

int StreamRead(CodecFile* f, void* buf, int amount, sqlite3_int64 offset)
{
    EnsureLoaded(f);
    auto* out = static_cast<unsigned char*>(buf);
    if (f->stream == Stream::Damaged) {
        QVN_LOG(Log(), ERROR, L"[CPageCodec] " << NameOf(f) << L": unreadable journal; read as SQLITE_CORRUPT");
        return SQLITE_CORRUPT;
    }
    if (f->stream == Stream::Legacy)
        return LegacyRead(f, buf, amount, offset);
    sqlite3_int64 size = 0;
    int rc = StreamSize(f, &size);
    if (rc != SQLITE_OK)
        return rc;
    if (size < f->synced) {
        QVN_LOG(Log(), ERROR, L"[CPageCodec] " << NameOf(f) << L": the journal lost synced bytes (" << size
                                                  << L" of " << f->synced << L"); read as SQLITE_CORRUPT");
        return SQLITE_CORRUPT;
    }
    const sqlite3_int64 end = std::min<sqlite3_int64>(offset + amount, size);
    // A read over several blocks reads their slots at once.
    const unsigned char* slots = nullptr;
    const sqlite3_int64 first = offset / kBlock;
    if (end > offset && (end - 1) / kBlock > first) {
        const sqlite3_int64 from = PhysicalOf(f, first * kBlock);
        const sqlite3_int64 to = PhysicalOf(f, std::min<sqlite3_int64>(size, ((end - 1) / kBlock + 1) * kBlock));
        unsigned char* buffer = Scratch(f, to - from);
        if (!buffer)
            return SQLITE_NOMEM;
        rc = RealRead(f, buffer, static_cast<int>(to - from), from);
        if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)
            return rc; // a cut-off slot fails its tag below
        slots = buffer;
    }
    unsigned char block[kBlock];
    for (sqlite3_int64 at = offset; at < end;) {
        const sqlite3_int64 index = at / kBlock;
        const int len = static_cast<int>(std::min<sqlite3_int64>(kBlock, size - index * kBlock));
        const int within = static_cast<int>(at - index * kBlock);
        const int n = static_cast<int>(std::min<sqlite3_int64>(len - within, end - at));
        rc = SQLITE_OK;
        const bool opened = slots ? OpenSlot(f, index, len, slots + (index - first) * kSlot, block)
                                  : LoadBlock(f, index, len, block, &rc);
        if (!opened) {
            if (rc != SQLITE_OK)
                return rc;
            if (f->kind == kTemp || index * kBlock < f->synced)
                return Damaged(f, L"block", index);
            // Written after the last sync: a crash may have left it half
            // written, and SQLite never relies on it. It reads as not there.
            if (!f->warnedLoose)
                QVN_LOG(Log(), WARN, L"[CPageCodec] " << NameOf(f) << L": block " << index
                                                         << L", written after the last sync, does not open; "
                                                            L"read as zeros");
            f->warnedLoose = true;
            std::memset(block, 0, sizeof block);
        }
        std::memcpy(out + (at - offset), block + within, static_cast<std::size_t>(n));
        at += n;
    }
    OPENSSL_cleanse(block, sizeof block);
    if (end < offset + amount) {
        const sqlite3_int64 from = std::max<sqlite3_int64>(end, offset) - offset;
        std::memset(out + from, 0, static_cast<std::size_t>(amount - from));
        return SQLITE_IOERR_SHORT_READ;
    }
    return SQLITE_OK;
}

namespace {

// Writes [start, end) of the stream from `data` (null: zeros). Bytes
// between the old end and `start` become zeros; other bytes of a touched
// block keep their value. Every block written is sealed under a new nonce.
// `head` (journal header bytes, or null) goes before block 0.
int WriteBlocks(CodecFile* f, const unsigned char* data, sqlite3_int64 start, sqlite3_int64 end,
                sqlite3_int64 oldSize, const unsigned char* head)
{
    const sqlite3_int64 newSize = std::max(oldSize, end);
    const sqlite3_int64 from = std::min(start, oldSize);
    const sqlite3_int64 first = from / kBlock;
    const sqlite3_int64 last = (end - 1) / kBlock;
    const int headLen = head ? f->head : 0;
    unsigned char* batch = Scratch(f, headLen + static_cast<sqlite3_int64>(kBatchSlots) * kSlot);
    if (!batch)
        return SQLITE_NOMEM;
    if (head)
        std::memcpy(batch, head, static_cast<std::size_t>(headLen));
    int used = headLen;
    sqlite3_int64 batchAt = head ? 0 : PhysicalOf(f, first * kBlock);
    unsigned char plain[kBlock];
    int lastLen = 0;
    for (sqlite3_int64 index = first; index <= last; ++index) {
        const sqlite3_int64 blockStart = index * kBlock;
        const int len = static_cast<int>(std::min<sqlite3_int64>(kBlock, newSize - blockStart));
        const int oldLen =
            static_cast<int>(std::max<sqlite3_int64>(0, std::min<sqlite3_int64>(kBlock, oldSize - blockStart)));
        const bool keepsOld = oldLen > 0 && (start > blockStart || end < blockStart + oldLen);
        std::memset(plain, 0, sizeof plain);
        if (keepsOld) {
            int rc = SQLITE_OK;
            if (!LoadBlock(f, index, oldLen, plain, &rc))
                return rc != SQLITE_OK ? rc : Damaged(f, L"block", index);
            // Bytes of the old end up to `start` that were never written stay zero.
        }
        const sqlite3_int64 copyFrom = std::max(start, blockStart);
        const sqlite3_int64 copyTo = std::min<sqlite3_int64>(end, blockStart + len);
        if (copyTo > copyFrom) {
            if (data)
                std::memcpy(plain + (copyFrom - blockStart), data + (copyFrom - start),
                            static_cast<std::size_t>(copyTo - copyFrom));
            else
                std::memset(plain + (copyFrom - blockStart), 0, static_cast<std::size_t>(copyTo - copyFrom));
        }
        unsigned char* slot = batch + used;
        unsigned char aad[1 + kSaltLen + 8];
        const int aadLen = BlockAad(f, index, aad);
        TakeNonce(f, slot);
        if (!Platform::AesGcmSeal(f->gcm, slot, aad, aadLen, plain, len, slot + kSlotHead, slot + kNonceLen))
            return SQLITE_IOERR_WRITE;
        used += kSlotHead + len;
        lastLen = len;
        if (index == last || used + kSlot > headLen + kBatchSlots * kSlot) {
            // The cache must only ever hold what is on disk.
            f->cacheIndex = -1;
            const int rc = RealWrite(f, batch, used, batchAt);
            if (rc != SQLITE_OK)
                return rc;
            std::memcpy(f->cache, plain, static_cast<std::size_t>(len));
            f->cacheIndex = index;
            f->cacheLen = lastLen;
            batchAt += used;
            used = 0;
        }
    }
    OPENSSL_cleanse(plain, sizeof plain);
    return SQLITE_OK;
}

// A new journal: a fresh salt and marks that say nothing is synced yet.
int StartJournal(CodecFile* f, unsigned char* head)
{
    std::memset(head, 0, kJournalHead);
    std::memcpy(head, kJournalMagic, sizeof kJournalMagic);
    if (RAND_bytes(f->salt, kSaltLen) != 1)
        return SQLITE_IOERR_WRITE;
    std::memcpy(head + 8, f->salt, kSaltLen);
    f->markSeq = 1;
    f->synced = 0;
    if (!SealMark(f, 0, 1, 0, head + kMarkAt[0]) || !SealMark(f, 1, 0, 0, head + kMarkAt[1]))
        return SQLITE_IOERR_WRITE;
    f->nextMark = 1;
    f->warnedLoose = false;
    return SQLITE_OK;
}

int ResetStream(CodecFile* f)
{
    f->cacheIndex = -1;
    f->synced = 0;
    const int rc = f->real->pMethods->xTruncate(f->real, 0);
    if (rc == SQLITE_OK)
        f->stream = Stream::Empty;
    return rc;
}

} // namespace

int StreamWrite(CodecFile* f, const void* buf, int amount, sqlite3_int64 offset)
{
    if (amount <= 0)
        return SQLITE_OK;
    EnsureLoaded(f);
    int rc = SQLITE_OK;
    if (f->kind == kMainJournal) {
        // What is left of an earlier journal is dead once SQLite starts
        // writing one: it writes a full journal header at offset 0 only to
        // begin a transaction, and it never writes to a journal it plays back.
        if (f->stream == Stream::Legacy || f->stream == Stream::Damaged ||
            (f->stream == Stream::Sealed && offset == 0 && amount >= 28)) {
            sqlite3_int64 size = 0;
            if (f->stream != Stream::Sealed || (StreamSize(f, &size) == SQLITE_OK && size > 0))
                rc = ResetStream(f);
            if (rc != SQLITE_OK)
                return rc;
        }
    }
    unsigned char head[kJournalHead];
    const unsigned char* newHead = nullptr;
    if (f->stream == Stream::Empty) {
        if (f->kind == kMainJournal) {
            sqlite3_int64 physical = 0;
            rc = RealSize(f, &physical);
            if (rc == SQLITE_OK && physical > 0)
                rc = ResetStream(f); // torn remains of a journal that never got synced
            if (rc == SQLITE_OK)
                rc = StartJournal(f, head);
            if (rc != SQLITE_OK)
                return rc;
            newHead = head;
        }
        f->stream = Stream::Sealed;
    }
    sqlite3_int64 size = 0;
    rc = newHead ? SQLITE_OK : StreamSize(f, &size);
    if (rc != SQLITE_OK)
        return rc;
    return WriteBlocks(f, static_cast<const unsigned char*>(buf), offset, offset + amount, size, newHead);
}

int StreamTruncate(CodecFile* f, sqlite3_int64 size)
{
    EnsureLoaded(f);
    if (f->stream == Stream::Legacy || f->stream == Stream::Damaged)
        return size == 0 ? ResetStream(f) : f->real->pMethods->xTruncate(f->real, size);
    if (size <= 0)
        return ResetStream(f);
    sqlite3_int64 current = 0;
    int rc = StreamSize(f, &current);
    if (rc != SQLITE_OK || size == current)
        return rc;
    if (size > current) {
        const unsigned char zero = 0; // the bytes before it become zeros too
        return StreamWrite(f, &zero, 1, size - 1);
    }
    const sqlite3_int64 index = size / kBlock;
    const int keep = static_cast<int>(size % kBlock);
    if (keep) {
        // The cut block is sealed again over what it keeps.
        unsigned char plain[kBlock];
        const int len = static_cast<int>(std::min<sqlite3_int64>(kBlock, current - index * kBlock));
        if (!LoadBlock(f, index, len, plain, &rc))
            return rc != SQLITE_OK ? rc : Damaged(f, L"block", index);
        std::memset(plain + keep, 0, sizeof plain - keep);
        f->cacheIndex = -1;
        rc = f->real->pMethods->xTruncate(f->real, PhysicalOf(f, index * kBlock));
        if (rc == SQLITE_OK)
            rc = WriteBlocks(f, plain, index * kBlock, size, index * kBlock, nullptr);
        OPENSSL_cleanse(plain, sizeof plain);
    } else {
        f->cacheIndex = -1;
        rc = f->real->pMethods->xTruncate(f->real, PhysicalOf(f, size));
    }
    if (rc == SQLITE_OK && f->kind == kMainJournal && f->synced > size) {
        f->synced = size;
        unsigned char mark[kMarkLen];
        if (!SealMark(f, f->nextMark, ++f->markSeq, f->synced, mark))
            return SQLITE_IOERR_TRUNCATE;
        rc = RealWrite(f, mark, kMarkLen, kMarkAt[f->nextMark]);
        f->nextMark = 1 - f->nextMark;
    }
    return rc;
}

// After a sync, what the journal holds now is on disk: the mark says so.
// It reaches the disk itself with the next sync, so it never claims more
// than was synced.
int MarkSynced(CodecFile* f)
{
    if (f->kind != kMainJournal || f->stream != Stream::Sealed)
        return SQLITE_OK;
    sqlite3_int64 size = 0;
    int rc = StreamSize(f, &size);
    if (rc != SQLITE_OK || size == f->synced)
        return rc;
    f->synced = size;
    unsigned char mark[kMarkLen];
    if (!SealMark(f, f->nextMark, ++f->markSeq, size, mark))
        return SQLITE_IOERR_FSYNC;
    rc = RealWrite(f, mark, kMarkLen, kMarkAt[f->nextMark]);
    f->nextMark = 1 - f->nextMark;
    return rc;
}

} // namespace codec
} // namespace Vaultrow
