/*
 * Seals byte strings and files under a key kept in one file per machine. SealData and UnsealData
 * fetch that key through LoadKey, build the associated data with Aad and hand the record to the
 * one-shot AES-GCM calls. SealToFile and UnsealFile put StoreFile and ReadPrivateFile around them,
 * and DeriveMachineKey draws further keys from the same file. The key is read afresh on each call
 * and wiped afterwards. Failures travel as false plus errno, so cleanup on the way out must not
 * disturb errno.
 */
#include "platform/crypto/SealedBlob.h"

#include "platform/crypto/AesGcm.h"
#include "platform/fs/FileIo.h"
#include "platform/fs/Paths.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Platform {
namespace {

constexpr char kMagic[4] = {'Q', 'V', 'S', '1'};
constexpr size_t kKeySize = kAesGcmKeySize;
constexpr size_t kNonceSize = kAesGcmNonceSize;
constexpr size_t kTagSize = kAesGcmTagSize;
constexpr size_t kMaxFile = 16 * 1024 * 1024;

// Holds the machine key on the stack and wipes it on every way out of the function that loaded it.
class CKey {
public:
    ~CKey() { OPENSSL_cleanse(m_bytes, sizeof m_bytes); }
    unsigned char m_bytes[kKeySize];
};

// Reads a file of the effective user that no one else may change (or,
// with a wider `forbidden` mask, read). Non-blocking, so that a FIFO in the
// file's place is refused by the checks below instead of waiting for a
// writer that never comes.
bool ReadPrivateFile(const std::string& path, std::string& bytes, size_t maxSize, mode_t forbidden)
{
    // O_NOFOLLOW makes a link as the last path component fail with ELOOP. The checks below use the
    // open descriptor, not the path, so the file checked is the file read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & forbidden) != 0)) {
        errno = EPERM;
        ok = false;
    }
    // For the key the limit is 32 bytes: a 33-byte file fails here with EFBIG, while a shorter one
    // passes and is refused by LoadKey.
    if (ok && static_cast<size_t>(st.st_size) > maxSize) {
        errno = EFBIG;
        ok = false;
    }
    std::string data;
    if (ok) {
        data.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::read(fd, &data[done], data.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            // End of file before the size fstat gave means the file shrank. read sets no errno for
            // that, so EIO is filled in.
            if (n <= 0) {
                ok = false;
                if (n == 0)
                    errno = EIO;
                break;
            }
            done += static_cast<size_t>(n);
        }
    }
    // close may change errno, and callers tell failures apart by it.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    if (ok)
        bytes.swap(data);
    // After the swap this holds the caller's former bytes; after a failure, whatever was read so
    // far. Either may be secret.
    OPENSSL_cleanse(data.data(), data.size());
    return ok;
}

// Replaces `path` with a file of mode 0600, making its folders (0755).
// With `keepExisting`, an existing file wins and the call still succeeds.
bool StoreFile(const std::string& path, std::string_view bytes, bool keepExisting)
{
    // A bare name, or a file directly under "/", gives an empty folder and nothing to make.
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    if (!folder.empty() && !MakeDirs(folder, 0755))
        return false;
    ReplaceOptions options;
    options.mode = 0600;
    options.keepExisting = keepExisting;
    return WriteFileAtomically(path, bytes, options);
}

bool LoadKey(CKey& key, bool create)
{
    const std::string path = MachineKeyPath();
    std::string bytes;
    if (!ReadPrivateFile(path, bytes, kKeySize, 077)) {
        // Only a missing file leads to a new key. One refused for its owner, mode or size is left
        // alone, because replacing it would make everything sealed under it unreadable.
        if (errno != ENOENT || !create)
            return false;
        unsigned char fresh[kKeySize];
        if (RAND_bytes(fresh, sizeof fresh) != 1) {
            errno = EIO;
            return false;
        }
        // Two processes may race here: the first key written stays.
        const bool written = StoreFile(
            path, std::string_view(reinterpret_cast<const char*>(fresh), sizeof fresh), true);
        OPENSSL_cleanse(fresh, sizeof fresh);
        // Reads the key back instead of using `fresh`: if another process stored its key first,
        // data sealed under `fresh` could never be opened again.
        if (!written || !ReadPrivateFile(path, bytes, kKeySize, 077))
            return false;
    }
    const bool ok = bytes.size() == kKeySize;
    if (ok)
        std::memcpy(key.m_bytes, bytes.data(), kKeySize);
    else
        errno = EBADMSG;
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return ok;
}

// The associated data is the magic followed by the entropy, so the tag covers the format mark as
// well: "QVS1" and "Mudrakes" give 12 bytes.
std::vector<unsigned char> Aad(std::string_view entropy)
{
    // Sized up front: growing a vector built from the magic trips a false
    // array-bounds warning in g++ 12.
    std::vector<unsigned char> aad(sizeof kMagic + entropy.size());
    std::memcpy(aad.data(), kMagic, sizeof kMagic);
    std::memcpy(aad.data() + sizeof kMagic, entropy.data(), entropy.size());
    return aad;
}

} // namespace

std::string MachineKeyPath() { return RootedPath("/etc/quorvane/machine.key"); }

bool SealData(std::string_view plain, std::string_view entropy, std::string& sealed)
{
    CKey key;
    if (!LoadKey(key, true))
        return false;
    unsigned char nonce[kNonceSize];
    // The same key serves every call, and GCM loses its protection when a nonce repeats under one
    // key, so each seal draws a new random one.
    if (RAND_bytes(nonce, sizeof nonce) != 1) {
        errno = EIO;
        return false;
    }
    const std::vector<unsigned char> aad = Aad(entropy);
    // A plain text of 15 bytes gives 4 + 12 + 15 + 16 = 47.
    std::string out(sizeof kMagic + kNonceSize + plain.size() + kTagSize, '\0');
    std::memcpy(&out[0], kMagic, sizeof kMagic);
    std::memcpy(&out[sizeof kMagic], nonce, kNonceSize);
    auto* cipher = reinterpret_cast<unsigned char*>(&out[sizeof kMagic + kNonceSize]);
    if (!AesGcmSeal(key.m_bytes, nonce, aad.data(), aad.size(), reinterpret_cast<const unsigned char*>(plain.data()),
                    plain.size(), cipher, cipher + plain.size())) {
        errno = EIO;
        return false;
    }
    // Swapped in only now, so `sealed` keeps its old value on failure.
    sealed.swap(out);
    return true;
}

bool UnsealData(std::string_view sealed, std::string_view entropy, std::string& plain)
{
    // The length is tested first, so that the magic can be compared and the subtraction below
    // cannot wrap. The least is 32 bytes, an empty plain text.
    if (sealed.size() < sizeof kMagic + kNonceSize + kTagSize ||
        std::memcmp(sealed.data(), kMagic, sizeof kMagic) != 0 || sealed.size() > kMaxFile) {
        errno = EBADMSG;
        return false;
    }
    CKey key;
    // No key is made here: a new one could not open a blob that already exists.
    if (!LoadKey(key, false))
        return false;
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data() + sizeof kMagic);
    const auto* cipher = nonce + kNonceSize;
    const size_t cipherLen = sealed.size() - sizeof kMagic - kNonceSize - kTagSize;
    const std::vector<unsigned char> aad = Aad(entropy);
    // Decrypts into a buffer of its own, which keeps `plain` unchanged when the tag does not
    // match.
    std::string out(cipherLen, '\0');
    const bool ok = AesGcmOpen(key.m_bytes, nonce, aad.data(), aad.size(), cipher, cipherLen,
                               reinterpret_cast<unsigned char*>(&out[0]), cipher + cipherLen);
    if (!ok) {
        errno = EBADMSG;
        return false;
    }
    plain.swap(out);
    // Since the swap, `out` holds what `plain` had before, which may be an older secret.
    OPENSSL_cleanse(out.data(), out.size());
    return true;
}

bool DeriveMachineKey(std::string_view label, bool create, unsigned char (&out)[32])
{
    CKey key;
    // On this failure `out` is left as it was; an HMAC failure below wipes it.
    if (!LoadKey(key, create))
        return false;
    unsigned int size = 0;
    if (!HMAC(EVP_sha256(), key.m_bytes, static_cast<int>(kKeySize),
              reinterpret_cast<const unsigned char*>(label.data()), label.size(), out, &size) ||
        size != sizeof out) {
        OPENSSL_cleanse(out, sizeof out);
        errno = EIO;
        return false;
    }
    return true;
}

bool SealToFile(const std::string& path, std::string_view plain, std::string_view entropy)
{
    std::string sealed;
    // Sealing comes first, so a failure there leaves an existing file as it is.
    return SealData(plain, entropy, sealed) && StoreFile(path, sealed, false);
}

bool UnsealFile(const std::string& path, std::string_view entropy, std::string& plain)
{
    std::string sealed;
    // The mask 022 bars only writing by others, as the content is encrypted: mode 0644 is
    // accepted, 0620 is not. The key file has the stricter 077.
    return ReadPrivateFile(path, sealed, kMaxFile, 022) && UnsealData(sealed, entropy, plain);
}

} // namespace Platform
