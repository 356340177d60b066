/*
 * Holds what the codec's page, stream and log code share for one open file: its nonce counter, a
 * reusable work buffer, the first format's cipher and the report of a failed tag. The state lives
 * in CodecFile, so these calls change the file object they are given.
 */
#include "dataaccess/crypt/CodecFile.h"

#include "logging/Logger.h"
#include "platform/text/Utf.h"

#include <openssl/crypto.h>

#include <cstring>

namespace Vaultrow {
namespace codec {

CLogger& Log()
{
    static CLogger* logger = new CLogger("Vaultrow::CPageCodec"); // for files closed during exit too
    return *logger;
}

std::wstring NameOf(const CodecFile* f)
{
    return f->name ? Platform::Utf8ToWide(f->name) : std::wstring(L"a temporary file");
}

// Hands out the current nonce, then adds one as a big-endian number: the loop carries left only
// while a byte wraps to 0, so an ending of 01 FF becomes 02 00. AES-GCM must not see a nonce twice
// under one key.
void TakeNonce(CodecFile* f, unsigned char* out)
{
    std::memcpy(out, f->nonce, kNonceLen);
    for (int i = kNonceLen - 1; i >= 0 && ++f->nonce[i] == 0; --i) {
    }
}

// Growing does not copy the old contents and invalidates earlier pointers; the old buffer is wiped
// because it can hold plaintext. If allocation fails, it stays in place.
unsigned char* Scratch(CodecFile* f, sqlite3_int64 size)
{
    if (size > f->scratchLen) {
        auto* grown = static_cast<unsigned char*>(sqlite3_malloc64(static_cast<sqlite3_uint64>(size)));
        if (!grown)
            return nullptr;
        if (f->scratch) {
            OPENSSL_cleanse(f->scratch, static_cast<std::size_t>(f->scratchLen));
            sqlite3_free(f->scratch);
        }
        f->scratch = grown;
        f->scratchLen = size;
    }
    return f->scratch;
}

// Encrypts and decrypts alike, also in place. Offset 100 gives block counter 6 and 4 keystream
// bytes to discard, which encrypting `skip` padding bytes does.
bool LegacyCrypt(CodecFile* f, unsigned char* out, const unsigned char* in, int n, sqlite3_int64 offset)
{
    if (n <= 0)
        return true;
    unsigned char iv[16];
    iv[0] = f->kind;
    std::memcpy(iv + 1, f->legacyPrefix, kLegacyPrefixLen);
    Put64(iv + 8, static_cast<uint64_t>(offset) / 16);
    if (EVP_EncryptInit_ex(f->legacy, nullptr, nullptr, nullptr, iv) != 1)
        return false;
    int len = 0;
    const int skip = static_cast<int>(static_cast<uint64_t>(offset) % 16);
    if (skip) {
        unsigned char pad[16] = {0};
        if (EVP_EncryptUpdate(f->legacy, pad, &len, pad, skip) != 1)
            return false;
    }
    return EVP_EncryptUpdate(f->legacy, out, &len, in, n) == 1;
}

int LegacyRead(CodecFile* f, void* buf, int amount, sqlite3_int64 offset)
{
    const int rc = RealRead(f, buf, amount, offset);
    int valid = amount;
    if (rc == SQLITE_IOERR_SHORT_READ) {
        // Bytes past the end must stay the zeros SQLite expects there.
        sqlite3_int64 size = 0;
        if (RealSize(f, &size) != SQLITE_OK)
            return SQLITE_IOERR_READ;
        const sqlite3_int64 avail = size - offset;
        valid = avail <= 0 ? 0 : (avail < amount ? static_cast<int>(avail) : amount);
    } else if (rc != SQLITE_OK) {
        return rc;
    }
    auto* out = static_cast<unsigned char*>(buf);
    // A short read is still reported as one after its valid bytes are decrypted.
    return LegacyCrypt(f, out, out, valid, offset) ? rc : SQLITE_IOERR_READ;
}

int Damaged(const CodecFile* f, const wchar_t* what, sqlite3_int64 number)
{
    QVN_LOG(Log(), ERROR, L"[CPageCodec] " << NameOf(f) << L": " << what << L" " << number
                                              << L" fails its authentication tag (damaged or altered); "
                                                 L"read as SQLITE_CORRUPT");
    return SQLITE_CORRUPT;
}

} // namespace codec
} // namespace Vaultrow
