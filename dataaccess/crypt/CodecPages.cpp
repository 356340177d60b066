// Database pages. Each page write is sealed under a fresh nonce; nonce and
// tag take the last bytes of the page, which SQLite leaves unused when the
// database is made with kReservedBytes reserved. Page 1 keeps SQLite's
// header bytes 16-23 readable (the page size comes before the page) and,
// in place of SQLite's constant magic string, a key check that tells a
// wrong key from a damaged page.
#include "dataaccess/crypt/CodecFile.h"

#include "logging/Logger.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

namespace Vaultrow {
namespace codec {
namespace {

// Page 1 on disk: a fresh value, the key check over it (SQLite's magic
// string is constant and not stored), then SQLite's header bytes 16-23 as
// they are, so that the page size can be read before the page.
constexpr int kCheckLen = 8;
constexpr int kPageOneClear = 24;
const unsigned char kSqliteMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                        'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

// Page 1's key check: the first bytes of HMAC-SHA-256 over the fresh value.
bool KeyCheck(const CodecFile* f, const unsigned char* value, unsigned char* out)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), f->check, kAesKeyLen, value, kCheckLen, mac, &len) || len < kCheckLen)
        return false;
    std::memcpy(out, mac, kCheckLen);
    OPENSSL_cleanse(mac, sizeof mac);
    return true;
}

// SQLite's page size field; 0 when it is not a valid page size.
int PageSizeField(const unsigned char* at16)
{
    const int v = (at16[0] << 8) | at16[1];
    const int size = v == 1 ? 65536 : v;
    return (size >= 512 && size <= 65536 && (size & (size - 1)) == 0) ? size : 0;
}

} // namespace

// What the first bytes on disk say: the format, and the page size of a
// sealed file. FORMAT_EMPTY for an empty file; FORMAT_FOREIGN when neither
// format opens under this key (a wrong key, a plain file, or garbage).
CPageCodecVfs::Format ReadFormat(CodecFile* f)
{
    if (f->format == DbFormat::Legacy)
        return CPageCodecVfs::FORMAT_LEGACY;
    unsigned char head[kPageOneClear];
    const int rc = RealRead(f, head, sizeof head, 0);
    if (rc == SQLITE_IOERR_SHORT_READ) {
        sqlite3_int64 size = 0;
        return RealSize(f, &size) == SQLITE_OK && size == 0 ? CPageCodecVfs::FORMAT_EMPTY
                                                            : CPageCodecVfs::FORMAT_FOREIGN;
    }
    if (rc != SQLITE_OK)
        return CPageCodecVfs::FORMAT_FOREIGN;
    if (f->format == DbFormat::Sealed) {
        f->pageSize = PageSizeField(head + 16); // another connection may have changed it
        return CPageCodecVfs::FORMAT_SEALED;
    }
    unsigned char expected[kCheckLen];
    if (KeyCheck(f, head, expected) && CRYPTO_memcmp(expected, head + kCheckLen, kCheckLen) == 0) {
        f->format = DbFormat::Sealed;
        f->pageSize = PageSizeField(head + 16);
        return CPageCodecVfs::FORMAT_SEALED;
    }
    unsigned char magic[16];
    if (LegacyCrypt(f, magic, head, sizeof magic, 0) && std::memcmp(magic, kSqliteMagic, sizeof magic) == 0) {
        f->format = DbFormat::Legacy;
        return CPageCodecVfs::FORMAT_LEGACY;
    }
    return CPageCodecVfs::FORMAT_FOREIGN;
}

namespace {

// Page 1 is read at the start of every transaction (SQLite checks its
// change counter): as long as its bytes on disk are the ones last opened,
// the plaintext kept from then serves.
void KeepPageOne(CodecFile* f, const unsigned char* raw, const unsigned char* plain, int size)
{
    if (f->pageOneSize != size) {
        if (f->pageOne) {
            OPENSSL_cleanse(f->pageOne, 2 * static_cast<std::size_t>(f->pageOneSize));
            sqlite3_free(f->pageOne);
        }
        f->pageOne = static_cast<unsigned char*>(sqlite3_malloc64(2 * static_cast<sqlite3_uint64>(size)));
        f->pageOneSize = f->pageOne ? size : 0;
        if (!f->pageOne)
            return;
    }
    std::memcpy(f->pageOne, raw, static_cast<std::size_t>(size));
    std::memcpy(f->pageOne + size, plain, static_cast<std::size_t>(size));
}

// Opens page `pgno`, read from disk into `buf`, in place.
int OpenSealedPage(CodecFile* f, unsigned char* buf, int size, sqlite3_int64 pgno)
{
    const int body = size - kReserved;
    unsigned char aad[1 + 4 + 8];
    aad[0] = 'P';
    Put32(aad + 1, static_cast<uint32_t>(pgno));
    int aadLen = 5;
    int start = 0;
    if (pgno == 1) {
        std::memcpy(aad + 5, buf + 16, 8);
        aadLen += 8;
        start = kPageOneClear;
    }
    unsigned char trailer[kReserved];
    std::memcpy(trailer, buf + body, kReserved);
    if (!Platform::AesGcmOpen(f->gcm, trailer, aad, aadLen, buf + start, body - start, buf + start,
                              trailer + kNonceLen))
        return Damaged(f, L"page", pgno);
    if (pgno == 1)
        std::memcpy(buf, kSqliteMagic, sizeof kSqliteMagic);
    std::memset(buf + body, 0, kReserved);
    return SQLITE_OK;
}

// Page 1 says the file's pages are of another size now (another connection
// changed it): read again with that size.
constexpr int kPageSizeMoved = -1;

// Reads and opens page `pgno` of size `size` into `out`. A page wholly past
// the end reads as zeros (SQLITE_IOERR_SHORT_READ), as SQLite expects.
int ReadSealedPage(CodecFile* f, unsigned char* out, int size, sqlite3_int64 pgno)
{
    const sqlite3_int64 offset = (pgno - 1) * size;
    int rc = RealRead(f, out, size, offset);
    if (rc == SQLITE_IOERR_SHORT_READ) {
        sqlite3_int64 fileSize = 0;
        if (RealSize(f, &fileSize) != SQLITE_OK)
            return SQLITE_IOERR_READ;
        if (fileSize <= offset)
            return SQLITE_IOERR_SHORT_READ; // the base VFS filled it with zeros
        return Damaged(f, L"cut-off page", pgno);
    }
    if (rc != SQLITE_OK || pgno != 1)
        return rc != SQLITE_OK ? rc : OpenSealedPage(f, out, size, pgno);
    const int field = PageSizeField(out + 16);
    if (field != size) {
        if (field == 0) {
            QVN_LOG(Log(), ERROR, L"[CPageCodec] " << NameOf(f) << L": page 1 holds no valid page size; "
                                                                      L"read as SQLITE_CORRUPT");
            return SQLITE_CORRUPT;
        }
        f->pageSize = field;
        return kPageSizeMoved;
    }
    if (f->pageOneSize == size && std::memcmp(out, f->pageOne, static_cast<std::size_t>(size)) == 0) {
        std::memcpy(out, f->pageOne + size, static_cast<std::size_t>(size));
        return SQLITE_OK;
    }
    KeepPageOne(f, out, out, size); // the plaintext half is filled in below
    rc = OpenSealedPage(f, out, size, 1);
    if (rc == SQLITE_OK && f->pageOneSize == size)
        std::memcpy(f->pageOne + size, out, static_cast<std::size_t>(size));
    else if (f->pageOneSize == size)
        std::memset(f->pageOne, 0, 2 * static_cast<std::size_t>(size)); // never matches a page on disk
    return rc;
}

// A read that is not one whole page (SQLite reads parts of page 1's
// header): the pages it covers, opened, then the part.
int ReadSealedPart(CodecFile* f, unsigned char* out, int amount, sqlite3_int64 offset, int size)
{
    unsigned char* page = Scratch(f, size);
    if (!page)
        return SQLITE_NOMEM;
    int result = SQLITE_OK;
    for (sqlite3_int64 at = offset; at < offset + amount;) {
        const sqlite3_int64 pgno = at / size + 1;
        const int within = static_cast<int>(at % size);
        const int n = static_cast<int>(std::min<sqlite3_int64>(size - within, offset + amount - at));
        const int rc = ReadSealedPage(f, page, size, pgno);
        if (rc == SQLITE_IOERR_SHORT_READ)
            result = rc;
        else if (rc != SQLITE_OK)
            return rc;
        std::memcpy(out + (at - offset), page + within, static_cast<std::size_t>(n));
        at += n;
    }
    return result;
}

int WriteSealedPage(CodecFile* f, const unsigned char* in, int size, sqlite3_int64 pgno)
{
    const int body = size - kReserved;
    if (pgno == 1) {
        if (std::memcmp(in, kSqliteMagic, sizeof kSqliteMagic) != 0 || PageSizeField(in + 16) != size) {
            QVN_LOG(Log(), ERROR, L"[CPageCodec] " << NameOf(f) << L": refusing to write page 1 without "
                                                         L"SQLite's header");
            return SQLITE_IOERR_WRITE;
        }
        if (in[20] < kReserved) {
            QVN_LOG(Log(), ERROR, L"[CPageCodec] " << NameOf(f) << L": the database leaves "
                                                      << static_cast<int>(in[20]) << L" reserved bytes per page, "
                                                      << kReserved
                                                      << L" are needed for the page tags; refusing to write it "
                                                         L"(a copy through VACUUM INTO can add them)");
            return SQLITE_IOERR_WRITE;
        }
    }
    unsigned char* out = Scratch(f, size);
    if (!out)
        return SQLITE_NOMEM;
    unsigned char nonce[kNonceLen];
    TakeNonce(f, nonce);
    unsigned char aad[1 + 4 + 8];
    aad[0] = 'P';
    Put32(aad + 1, static_cast<uint32_t>(pgno));
    int aadLen = 5;
    int start = 0;
    if (pgno == 1) {
        // A fresh value each time, so the key check gives nothing to compare across files.
        std::memcpy(out, nonce + kNonceLen - kCheckLen, kCheckLen);
        if (!KeyCheck(f, out, out + kCheckLen))
            return SQLITE_IOERR_WRITE;
        std::memcpy(out + 16, in + 16, 8);
        std::memcpy(aad + 5, in + 16, 8);
        aadLen += 8;
        start = kPageOneClear;
    }
    unsigned char* trailer = out + body;
    std::memcpy(trailer, nonce, kNonceLen);
    std::memset(trailer + kNonceLen + kTagLen, 0, kReserved - kNonceLen - kTagLen);
    if (!Platform::AesGcmSeal(f->gcm, nonce, aad, aadLen, in + start, body - start, out + start, trailer + kNonceLen))
        return SQLITE_IOERR_WRITE;
    const int rc = RealWrite(f, out, size, (pgno - 1) * size);
    if (rc == SQLITE_OK && pgno == 1) {
        f->format = DbFormat::Sealed;
        f->pageSize = size;
        KeepPageOne(f, out, in, size);
        if (f->pageOneSize == size)
            std::memset(f->pageOne + size + body, 0, kReserved); // as a read gives it
    }
    return rc;
}

// The page 1 of an empty database of `size`-byte pages with the codec's
// reserved bytes: SQLite's header and an empty schema table.
void EmptyPageOne(unsigned char* out, int size)
{
    std::memset(out, 0, static_cast<std::size_t>(size));
    std::memcpy(out, kSqliteMagic, sizeof kSqliteMagic);
    out[16] = static_cast<unsigned char>(size == 65536 ? 0 : size >> 8);
    out[17] = static_cast<unsigned char>(size == 65536 ? 1 : size & 0xff);
    out[18] = out[19] = 1; // rollback journal
    out[20] = kReserved;
    out[21] = 64;
    out[22] = out[23] = 32;
    Put32(out + 24, 1); // change counter
    Put32(out + 28, 1); // pages
    Put32(out + 44, 4); // schema format
    Put32(out + 56, 1); // UTF-8
    Put32(out + 92, 1); // the page count is valid for change 1
    Put32(out + 96, static_cast<uint32_t>(SQLITE_VERSION_NUMBER));
    out[100] = 0x0d; // an empty table leaf
    const int usable = size - kReserved;
    out[105] = static_cast<unsigned char>(usable >> 8);
    out[106] = static_cast<unsigned char>(usable & 0xff);
}

// When a new database's first transaction outgrows SQLite's cache, its
// pages reach the file before page 1, which holds the page size every read
// needs. Page 1 goes first, as the page of an empty database: the file is
// then one the codec can read at every moment, and after a crash the hot
// journal empties it again. SQLite's own page 1 replaces it at the commit.
int WriteEmptyPageOne(CodecFile* f, int size)
{
    auto* page = static_cast<unsigned char*>(sqlite3_malloc64(static_cast<sqlite3_uint64>(size)));
    if (!page)
        return SQLITE_NOMEM;
    EmptyPageOne(page, size);
    const int rc = WriteSealedPage(f, page, size, 1);
    sqlite3_free(page);
    return rc;
}

} // namespace

void ForgetFormat(CodecFile* f)
{
    if (f->format != DbFormat::Sealed)
        return; // a file of the first format stays in it
    f->format = DbFormat::Unknown;
    f->pageSize = 0;
}

int ReadMainDb(CodecFile* f, void* buf, int amount, sqlite3_int64 offset)
{
    auto* out = static_cast<unsigned char*>(buf);
    const CPageCodecVfs::Format format =
        f->format == DbFormat::Sealed && f->pageSize != 0 ? CPageCodecVfs::FORMAT_SEALED : ReadFormat(f);
    switch (format) {
    case CPageCodecVfs::FORMAT_EMPTY:
        return RealRead(f, buf, amount, offset);
    case CPageCodecVfs::FORMAT_LEGACY:
        return LegacyRead(f, buf, amount, offset);
    case CPageCodecVfs::FORMAT_SEALED:
        break;
    default:
        // Not readable under this key: zeros make SQLite answer SQLITE_NOTADB
        // without reading further.
        std::memset(buf, 0, static_cast<std::size_t>(amount));
        return SQLITE_OK;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int size = f->pageSize;
        if (size == 0) {
            QVN_LOG(Log(), ERROR, L"[CPageCodec] " << NameOf(f) << L": page 1 holds no valid page size; "
                                                                      L"read as SQLITE_CORRUPT");
            return SQLITE_CORRUPT;
        }
        const int rc = amount == size && offset % size == 0 ? ReadSealedPage(f, out, size, offset / size + 1)
                                                            : ReadSealedPart(f, out, amount, offset, size);
        if (rc != kPageSizeMoved)
            return rc;
    }
    return Damaged(f, L"page", 1); // its page size keeps changing: not a size it was sealed with
}

int WriteMainDb(CodecFile* f, const void* buf, int amount, sqlite3_int64 offset)
{
    const auto* in = static_cast<const unsigned char*>(buf);
    CPageCodecVfs::Format format = CPageCodecVfs::FORMAT_SEALED;
    if (f->format != DbFormat::Sealed)
        format = ReadFormat(f);
    if (format == CPageCodecVfs::FORMAT_LEGACY) {
        unsigned char* out = Scratch(f, amount);
        if (!out)
            return SQLITE_NOMEM;
        if (!LegacyCrypt(f, out, in, amount, offset))
            return SQLITE_IOERR_WRITE;
        return RealWrite(f, out, amount, offset);
    }
    if (format == CPageCodecVfs::FORMAT_FOREIGN) {
        QVN_LOG(Log(), ERROR, L"[CPageCodec] " << NameOf(f)
                                                  << L": refusing to write: the file does not open under this key");
        return SQLITE_IOERR_WRITE;
    }
    // Sealed, or empty and about to be: SQLite writes whole pages.
    if (amount < 512 || amount > 65536 || (amount & (amount - 1)) != 0 || offset % amount != 0) {
        QVN_LOG(Log(), ERROR, L"[CPageCodec] " << NameOf(f) << L": refusing a write of " << amount
                                                  << L" bytes at " << offset << L" that is not one whole page");
        return SQLITE_IOERR_WRITE;
    }
    const sqlite3_int64 pgno = offset / amount + 1;
    if (format == CPageCodecVfs::FORMAT_EMPTY && pgno != 1) {
        const int rc = WriteEmptyPageOne(f, amount);
        if (rc != SQLITE_OK)
            return rc;
    }
    return WriteSealedPage(f, in, amount, pgno);
}

} // namespace codec
} // namespace Vaultrow
