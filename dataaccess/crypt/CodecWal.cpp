// The write-ahead log. SQLite's own header (32 bytes) and frame headers (24
// bytes: page number, database size, salts, checksums) stay as SQLite
// writes them; they hold no row data. Each frame's page image is sealed as
// a database page is, under a fresh nonce with nonce and tag in the page's
// reserved bytes, and bound to its frame: the frame header's page number,
// database size and salts (which change with every restart of the log) and
// the frame's offset. SQLite's checksums cover the plaintext, so the frame
// checks SQLite makes at recovery work as they do on a plain file.
//
// A page image that fails its tag while SQLite rebuilds the wal-index from
// the log (recovery, under the recovery lock, reading whole frames) is what
// a frame looks like when the agent was killed between writing its header
// and its page: the frame comes back with its page zeroed and its salts
// changed, so that SQLite's own check ends the log before it, as after a
// torn write. Only an unfinished transaction can end there after a crash;
// everything committed before it stays. Anywhere else (a frame SQLite
// already accepted, read again) it reads as SQLITE_CORRUPT. Both are
// logged as errors; neither ever hands on a forged page.
#include "dataaccess/crypt/CodecFile.h"

#include "logging/Logger.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace Vaultrow {
namespace codec {
namespace {

constexpr int kWalHeader = 32;
constexpr int kFrameHeader = 24;
constexpr int kBound = 16; // frame header bytes bound to the page: page number, size, salts
constexpr int kWalAad = 1 + kBound + 8;

uint32_t Get32(const unsigned char* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// SQLite's page size field of the log's header; 0 when not a valid one.
int WalPageSizeField(const unsigned char* header)
{
    const uint32_t v = Get32(header + 8);
    return (v >= 512 && v <= 65536 && (v & (v - 1)) == 0) ? static_cast<int>(v) : 0;
}

// The page size of the log, read from its header when not known yet.
int PageSizeOf(CodecFile* f)
{
    if (f->walPageSize == 0) {
        unsigned char header[kWalHeader];
        if (RealRead(f, header, sizeof header, 0) == SQLITE_OK)
            f->walPageSize = WalPageSizeField(header);
    }
    return f->walPageSize;
}

int WalAad(const unsigned char* bound, sqlite3_int64 frameAt, unsigned char* aad)
{
    aad[0] = 'W';
    std::memcpy(aad + 1, bound, kBound);
    Put64(aad + 1 + kBound, static_cast<uint64_t>(frameAt));
    return kWalAad;
}

bool OpenFramePage(CodecFile* f, const unsigned char* header, unsigned char* page, int size, sqlite3_int64 frameAt)
{
    const int body = size - kReserved;
    unsigned char aad[kWalAad];
    WalAad(header, frameAt, aad);
    unsigned char trailer[kNonceLen + kTagLen];
    std::memcpy(trailer, page + body, sizeof trailer);
    if (!Platform::AesGcmOpen(f->gcm, trailer, aad, kWalAad, page, body, page, trailer + kNonceLen))
        return false;
    std::memset(page + body, 0, kReserved); // as a database page reads
    return true;
}

bool InRecovery(const CodecFile* f) { return f->db && (f->db->shmExclusive & (1u << kShmRecoverLock)); }

// A whole frame whose page fails its tag during recovery: SQLite's frame
// check must refuse it, so its salts become the complement of the log's.
int EndLogAt(CodecFile* f, unsigned char* frame, int size, sqlite3_int64 number)
{
    unsigned char header[kWalHeader];
    const int rc = RealRead(f, header, sizeof header, 0);
    if (rc != SQLITE_OK)
        return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_CORRUPT : rc;
    for (int i = 0; i < 8; ++i)
        frame[8 + i] = static_cast<unsigned char>(~header[16 + i]);
    std::memset(frame + 16, 0, 8);
    std::memset(frame + kFrameHeader, 0, static_cast<std::size_t>(size));
    QVN_LOG(Log(), ERROR,
            L"[CPageCodec] " << NameOf(f) << L": WAL frame " << number
                             << L" fails its authentication tag (cut short by a crash, damaged or "
                                L"altered); the log ends before it");
    return SQLITE_OK;
}

} // namespace

int WalRead(CodecFile* f, void* buf, int amount, sqlite3_int64 offset)
{
    auto* out = static_cast<unsigned char*>(buf);
    int rc = RealRead(f, buf, amount, offset);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)
        return rc;
    const int readRc = rc;
    if (offset == 0 && amount >= kWalHeader && rc == SQLITE_OK)
        f->walPageSize = WalPageSizeField(out);
    const sqlite3_int64 end = offset + amount;
    if (end <= kWalHeader)
        return readRc;
    const int size = PageSizeOf(f);
    if (size == 0) {
        if (readRc == SQLITE_IOERR_SHORT_READ)
            return readRc; // nothing past the header yet
        QVN_LOG(Log(), ERROR,
                L"[CPageCodec] " << NameOf(f)
                                 << L": the WAL's header holds no valid page size; "
                                    L"read as SQLITE_CORRUPT");
        return SQLITE_CORRUPT;
    }
    sqlite3_int64 fileSize = end;
    if (readRc == SQLITE_IOERR_SHORT_READ && RealSize(f, &fileSize) != SQLITE_OK)
        return SQLITE_IOERR_READ;
    const sqlite3_int64 frameSize = kFrameHeader + size;
    const sqlite3_int64 from = std::max<sqlite3_int64>(offset, kWalHeader);
    for (sqlite3_int64 k = (from - kWalHeader) / frameSize;; ++k) {
        const sqlite3_int64 frameAt = kWalHeader + k * frameSize;
        const sqlite3_int64 pageAt = frameAt + kFrameHeader;
        if (frameAt >= end)
            break;
        if (pageAt >= end || pageAt + size <= offset)
            continue; // only header bytes of this frame
        if (pageAt >= fileSize)
            break; // past the end: the zeros SQLite expects
        const bool whole = frameAt >= offset && pageAt + size <= end;
        unsigned char* frame = nullptr;
        if (whole) {
            frame = out + (frameAt - offset);
        } else {
            frame = Scratch(f, frameSize);
            if (!frame)
                return SQLITE_NOMEM;
            rc = RealRead(f, frame, static_cast<int>(frameSize), frameAt);
            if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ)
                return rc;
        }
        const bool cutShort = pageAt + size > fileSize;
        if (cutShort || !OpenFramePage(f, frame, frame + kFrameHeader, size, frameAt)) {
            if (!(whole && InRecovery(f)))
                return Damaged(f, L"WAL frame", k + 1);
            rc = EndLogAt(f, frame, size, k + 1);
            if (rc != SQLITE_OK)
                return rc;
        }
        if (!whole) {
            const sqlite3_int64 copyFrom = std::max(offset, pageAt);
            const sqlite3_int64 copyTo = std::min(end, pageAt + size);
            std::memcpy(out + (copyFrom - offset), frame + (copyFrom - frameAt),
                        static_cast<std::size_t>(copyTo - copyFrom));
            OPENSSL_cleanse(frame + kFrameHeader, static_cast<std::size_t>(size));
        }
    }
    return readRc;
}

int WalWrite(CodecFile* f, const void* buf, int amount, sqlite3_int64 offset)
{
    const auto* in = static_cast<const unsigned char*>(buf);
    if (offset == 0) {
        // A new header: new salts, so no frame header kept from before holds.
        f->frameAt = -1;
        if (amount >= kWalHeader && WalPageSizeField(in) != 0)
            f->walPageSize = WalPageSizeField(in);
        return RealWrite(f, buf, amount, offset);
    }
    const int size = PageSizeOf(f);
    const sqlite3_int64 frameSize = kFrameHeader + size;
    const sqlite3_int64 within = size ? (offset - kWalHeader) % frameSize : -1;
    if (size != 0 && offset >= kWalHeader && within == 0 && amount == kFrameHeader) {
        std::memcpy(f->frameHead, in, kBound);
        f->frameAt = offset;
        return RealWrite(f, buf, amount, offset);
    }
    if (size == 0 || offset < kWalHeader || within != kFrameHeader || amount != size) {
        QVN_LOG(Log(), ERROR,
                L"[CPageCodec] " << NameOf(f) << L": refusing a WAL write of " << amount << L" bytes at " << offset
                                 << L" that is neither a header nor one whole page");
        return SQLITE_IOERR_WRITE;
    }
    const sqlite3_int64 frameAt = offset - kFrameHeader;
    unsigned char header[kBound];
    if (f->frameAt == frameAt) {
        std::memcpy(header, f->frameHead, kBound);
    } else {
        // A page written again within its transaction: its frame header is on disk.
        const int rc = RealRead(f, header, kBound, frameAt);
        if (rc != SQLITE_OK)
            return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_IOERR_WRITE : rc;
    }
    if (Get32(header) == 1 && in[20] < kReserved) {
        QVN_LOG(Log(), ERROR,
                L"[CPageCodec] " << NameOf(f) << L": the database leaves " << static_cast<int>(in[20])
                                 << L" reserved bytes per page, " << kReserved
                                 << L" are needed for the page tags; refusing to log it");
        return SQLITE_IOERR_WRITE;
    }
    unsigned char* page = Scratch(f, size);
    if (!page)
        return SQLITE_NOMEM;
    const int body = size - kReserved;
    unsigned char aad[kWalAad];
    WalAad(header, frameAt, aad);
    unsigned char* trailer = page + body;
    TakeNonce(f, trailer);
    std::memset(trailer + kNonceLen + kTagLen, 0, kReserved - kNonceLen - kTagLen);
    if (!Platform::AesGcmSeal(f->gcm, trailer, aad, kWalAad, in, body, page, trailer + kNonceLen))
        return SQLITE_IOERR_WRITE;
    return RealWrite(f, page, size, offset);
}

int WalTruncate(CodecFile* f, sqlite3_int64 size)
{
    f->frameAt = -1;
    if (size < kWalHeader)
        f->walPageSize = 0;
    return f->real->pMethods->xTruncate(f->real, size);
}

} // namespace codec
} // namespace Vaultrow
