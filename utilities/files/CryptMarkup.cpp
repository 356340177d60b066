#include "utilities/CryptMarkup.h"

#include "logging/Logger.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/SealedBlob.h"
#include "platform/fs/FileIo.h"
#include "platform/registry/AgentKeys.h"
#include "platform/registry/Registry.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"
#include "utilities/crypto/LegacyStream.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

CLogger s_cryptMarkupLogger("CCryptMarkup");

constexpr char kMarker[8] = {'Q', 'V', 'X', 'M', 'L', '\x01', '\0', '\0'};
constexpr std::size_t kNamePrefix = 5; // "QVXML"
constexpr char kLegacyMarker[11] = {'w', 'e', 'r', '5', '6', '7', '8', 'x', 'x', 'x', 'x'};
constexpr std::size_t kNonceSize = Platform::kAesGcmNonceSize;
constexpr std::size_t kTagSize = Platform::kAesGcmTagSize;
constexpr std::size_t kKeySize = Platform::kAesGcmKeySize;
constexpr char kKeyLabel[] = "xml-file";
constexpr wchar_t kSwitchValue[] = L"DisableEncrypt";
constexpr wchar_t kOutOfMemory[] = L"Out of memory";

enum class Kind { Plain, Current, Legacy };

class CXmlKey {
public:
    ~CXmlKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
    unsigned char bytes[kKeySize];
};

// What a file was when it was read: a file replaced (rename) or rewritten
// meanwhile differs in one of these.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    struct timespec mtime {};
    bool operator==(const FileId& o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
    static FileId Of(const struct stat& st)
    {
        FileId id;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.size = st.st_size;
        id.mtime = st.st_mtim;
        return id;
    }
};

std::wstring ErrnoText(int err)
{
    std::wstring text = Platform::Win32ErrorText(Platform::ErrnoToWin32(err));
    return text.empty() ? L"errno " + std::to_wstring(err) : text;
}

std::wstring ReadError(const std::wstring& path, const std::wstring& reason)
{
    return L"Cannot read '" + path + L"': " + reason;
}

// The same rules as CMarkup's own reader: a regular file of bounded size,
// never through a link and never waiting on a FIFO or device.
bool ReadBytes(const std::wstring& path, std::string& bytes, FileId& id, std::wstring& why)
{
    bytes.clear();
    const int fd = ::open(Platform::WideToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        why = ReadError(path, err == ELOOP ? L"a symbolic link, which is not followed" : ErrnoText(err));
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        why = ReadError(path, ErrnoText(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = ReadError(path, S_ISDIR(st.st_mode) ? L"a folder" : L"not a regular file");
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > CMarkup::kMaxFileSize) {
        why = ReadError(path, L"larger than " + std::to_wstring(CMarkup::kMaxFileSize) + L" bytes");
        return false;
    }
    id = FileId::Of(st);
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size())
            bytes.resize(done + 4096); // grew while we read; the limit still holds below
        const ssize_t n = ::read(fd, &bytes[done], bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = ReadError(path, ErrnoText(errno));
            bytes.clear();
            return false;
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
        if (done > CMarkup::kMaxFileSize) {
            why = ReadError(path, L"larger than " + std::to_wstring(CMarkup::kMaxFileSize) + L" bytes");
            bytes.clear();
            return false;
        }
    }
    bytes.resize(done);
    return true;
}

bool HasPrefix(const std::string& bytes, const char* prefix, std::size_t size)
{
    return bytes.size() >= size && std::memcmp(bytes.data(), prefix, size) == 0;
}

// Ours: "QVXML" and a version byte. No XML text starts so, since a byte
// below 0x20 other than blanks cannot follow a name there.
bool IsOurFormat(const std::string& bytes)
{
    return bytes.size() > kNamePrefix && std::memcmp(bytes.data(), kMarker, kNamePrefix) == 0 &&
           static_cast<unsigned char>(bytes[kNamePrefix]) < 0x20 && bytes[kNamePrefix] != '\t' &&
           bytes[kNamePrefix] != '\n' && bytes[kNamePrefix] != '\r';
}

std::wstring KeyError(int err)
{
    if (err == ENOENT)
        return L"this machine has no machine key (" + Platform::Utf8ToWide(Platform::MachineKeyPath()) + L")";
    if (err == EPERM)
        return L"the machine key " + Platform::Utf8ToWide(Platform::MachineKeyPath()) +
               L" is refused: it must be a regular file of root's, mode 0600";
    return L"the machine key cannot be read: " + ErrnoText(err);
}

bool DecryptCurrent(const std::string& bytes, std::string& body, std::wstring& reason)
{
    if (bytes[kNamePrefix] != kMarker[kNamePrefix]) {
        reason = L"encrypted format version " + std::to_wstring(static_cast<unsigned char>(bytes[kNamePrefix])) +
                 L" is not supported";
        return false;
    }
    if (bytes.size() < sizeof kMarker + kNonceSize + kTagSize) {
        reason = L"the encrypted file is truncated (" + std::to_wstring(bytes.size()) + L" bytes)";
        return false;
    }
    if (!HasPrefix(bytes, kMarker, sizeof kMarker)) {
        reason = L"the encrypted file's marker is damaged";
        return false;
    }
    CXmlKey key;
    if (!Platform::DeriveMachineKey(kKeyLabel, false, key.bytes)) {
        reason = KeyError(errno);
        return false;
    }
    const auto* all = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* nonce = all + sizeof kMarker;
    const unsigned char* cipher = nonce + kNonceSize;
    const std::size_t cipherLen = bytes.size() - sizeof kMarker - kNonceSize - kTagSize;
    std::string out(cipherLen, '\0');
    const bool ok = Platform::AesGcmOpen(key.bytes, nonce, all, sizeof kMarker, cipher, cipherLen,
                                         reinterpret_cast<unsigned char*>(out.data()), cipher + cipherLen);
    if (!ok) {
        reason = L"the encrypted file fails authentication (altered, truncated or written under another "
                 L"machine key)";
        return false;
    }
    body.swap(out);
    return true;
}

bool DecryptLegacy(const std::string& bytes, std::string& body, std::wstring& reason)
{
    std::string out = bytes.substr(sizeof kLegacyMarker);
    if (!KitbagInternal::LegacyStreamCipher(reinterpret_cast<unsigned char*>(out.data()), out.size())) {
        reason = L"the legacy cipher is not available";
        return false;
    }
    // The legacy format has no tag: a wrong pass phrase shows as bytes that
    // are no UTF-8 text, where the writer only ever put UTF-8.
    if (!Platform::IsValidUtf8(out)) {
        reason = L"the legacy encrypted file does not decrypt to UTF-8 text (another pass phrase?)";
        return false;
    }
    body.swap(out);
    return true;
}

// Reads the file and, when it is encrypted, decrypts it: `body` is then
// the document's UTF-8 bytes; for a plain file, the file's bytes.
bool LoadBody(const std::wstring& path, Kind& kind, std::string& body, FileId& id, std::wstring& why)
{
    std::string bytes;
    if (!ReadBytes(path, bytes, id, why))
        return false;
    std::wstring reason;
    if (IsOurFormat(bytes)) {
        kind = Kind::Current;
        if (!DecryptCurrent(bytes, body, reason)) {
            why = ReadError(path, reason);
            return false;
        }
    } else if (HasPrefix(bytes, kLegacyMarker, sizeof kLegacyMarker)) {
        kind = Kind::Legacy;
        if (!DecryptLegacy(bytes, body, reason)) {
            why = ReadError(path, reason);
            return false;
        }
    } else {
        kind = Kind::Plain;
        body.swap(bytes);
    }
    return true;
}

bool SameFile(const std::wstring& path, const FileId& id)
{
    struct stat st {};
    return ::lstat(Platform::WideToUtf8(path).c_str(), &st) == 0 && FileId::Of(st) == id;
}

bool PlainRequested()
{
    Platform::CRegKey key;
    uint32_t type = Platform::REG_NONE;
    std::vector<uint8_t> data;
    if (Platform::CRegKey::Open(Platform::HKEY_LOCAL_MACHINE, Platform::kTalvoAgentKey, key) != 0 ||
        key.QueryValue(kSwitchValue, type, data) != 0)
        return false;
    return type == Platform::REG_DWORD && data.size() == 4 && data[0] == 1 && data[1] == 0 && data[2] == 0 &&
           data[3] == 0;
}

bool Encrypt(std::string_view body, std::string& out, std::wstring& reason)
{
    CXmlKey key;
    if (!Platform::DeriveMachineKey(kKeyLabel, true, key.bytes)) {
        reason = KeyError(errno);
        return false;
    }
    if (body.size() > CMarkup::kMaxFileSize) {
        reason = L"the document is larger than " + std::to_wstring(CMarkup::kMaxFileSize) + L" bytes";
        return false;
    }
    std::string sealed(sizeof kMarker + kNonceSize + body.size() + kTagSize, '\0');
    auto* all = reinterpret_cast<unsigned char*>(sealed.data());
    std::memcpy(all, kMarker, sizeof kMarker);
    unsigned char* nonce = all + sizeof kMarker;
    unsigned char* cipher = nonce + kNonceSize;
    if (RAND_bytes(nonce, kNonceSize) != 1) {
        reason = L"no random bytes for the nonce";
        return false;
    }
    const bool ok =
        Platform::AesGcmSeal(key.bytes, nonce, all, sizeof kMarker, reinterpret_cast<const unsigned char*>(body.data()),
                             body.size(), cipher, cipher + body.size());
    if (!ok) {
        reason = L"encryption failed";
        return false;
    }
    out.swap(sealed);
    return true;
}

// Writes a UTF-8 body in the current mode, replacing the file atomically:
// on any failure the old file stays as it was.
bool WriteBody(const std::wstring& path, std::string_view body, std::wstring& why, bool sync = true)
{
    std::string bytes;
    std::wstring reason;
    if (PlainRequested()) {
        bytes.assign(body.data(), body.size());
    } else if (!Encrypt(body, bytes, reason)) {
        why = L"Cannot write '" + path + L"': " + reason;
        return false;
    }
    Platform::ReplaceOptions options;
    options.mode = 0600;
    options.keepModeAndOwner = true;
    // Settings and manifests are saved at every change: one flush per save.
    // The old document or the new one survives a power loss, both whole.
    options.syncFolder = false;
    options.sync = sync;
    if (Platform::WriteFileAtomically(Platform::WideToUtf8(path), bytes, options))
        return true;
    why = L"Cannot write '" + path + L"': " + ErrnoText(errno);
    return false;
}

} // namespace

CCryptMarkup::CCryptMarkup() = default;
CCryptMarkup::CCryptMarkup(const wchar_t* doc) : CMarkup(doc) {}
CCryptMarkup::CCryptMarkup(const std::wstring& doc) : CMarkup(doc) {}

bool CCryptMarkup::ReadTextFile(const std::wstring& path, std::wstring& text, std::wstring* result)
{
    try {
        text.clear();
        // A plain file is read again by CMarkup's own reader; should the file
        // be replaced in between, the whole read starts over.
        for (int attempt = 0; attempt < 3; ++attempt) {
            Kind kind = Kind::Plain;
            std::string body;
            FileId id;
            std::wstring why;
            if (!LoadBody(path, kind, body, id, why)) {
                if (result)
                    *result = why;
                return false;
            }
            if (kind != Kind::Plain) {
                text = Platform::Utf8ToWide(body);
                SetDocFormat(GetDocFormat() & ~(MDF_UTF16LEFILE | MDF_UTF16BEFILE | MDF_UTF8PREAMBLE));
                return true;
            }
            if (!CMarkup::ReadTextFile(path, text, result))
                return false;
            if (SameFile(path, id))
                return true;
            text.clear();
        }
        if (result)
            *result = ReadError(path, L"the file kept changing while it was read");
        return false;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    text.clear();
    if (result)
        *result = kOutOfMemory;
    return false;
}

bool CCryptMarkup::WriteTextFile(const std::wstring& path, const std::wstring& text, std::wstring* result)
{
    try {
        return WriteUtf8File(path, Platform::WideToUtf8(text), result);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    if (result)
        *result = kOutOfMemory;
    return false;
}

bool CCryptMarkup::WriteUtf8File(const std::wstring& path, std::string_view utf8, std::wstring* result)
{
    try {
        std::string_view body = utf8.substr(0, utf8.find('\0'));
        if (body.empty())
            return true; // nothing to keep: the file stays as it is
        std::wstring why;
        if (WriteBody(path, body, why))
            return true;
        if (result)
            *result = why;
        return false;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    if (result)
        *result = kOutOfMemory;
    return false;
}

bool CCryptMarkup::ReSave(const std::wstring& path, Flush flush)
{
    try {
        Kind kind = Kind::Plain;
        std::string body;
        FileId id;
        std::wstring why;
        if (!LoadBody(path, kind, body, id, why)) {
            QVN_LOG(s_cryptMarkupLogger, ERROR, L"[CCryptMarkup::ReSave] " << why << L"; the file is left as it is");
            return false;
        }
        const bool marked = HasPrefix(body, "\xEF\xBB\xBF", 3) || HasPrefix(body, "\xFF\xFE", 2) ||
                            HasPrefix(body, "\xFE\xFF", 2);
        if (kind == Kind::Plain && marked) {
            // A byte-order mark: the text goes through CMarkup's decoding and
            // is stored as UTF-8 without a mark, the form the body has.
            CCryptMarkup doc;
            std::wstring text;
            if (!doc.ReadTextFile(path, text, &why)) {
                QVN_LOG(s_cryptMarkupLogger, ERROR, L"[CCryptMarkup::ReSave] " << why << L"; the file is left as it is");
                return false;
            }
            body = Platform::WideToUtf8(text);
        }
        // Otherwise the body's bytes as they are, so nothing of a plain file
        // is lost (not even after a NUL, which a document write would drop).
        if (body.empty())
            return true;
        if (!WriteBody(path, body, why, flush == Flush::Each)) {
            QVN_LOG(s_cryptMarkupLogger, ERROR, L"[CCryptMarkup::ReSave] " << why);
            return false;
        }
        return true;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    QVN_LOG(s_cryptMarkupLogger, ERROR, L"[CCryptMarkup::ReSave] " << kOutOfMemory << L" re-saving '" << path << L"'");
    return false;
}

bool CCryptMarkup::LoadBodyBytes(const std::wstring& path, std::string& body, std::wstring* result)
{
    body.clear();
    try {
        Kind kind = Kind::Plain;
        FileId id;
        std::wstring why;
        if (LoadBody(path, kind, body, id, why))
            return true;
        body.clear();
        if (result)
            *result = why;
        return false;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    body.clear();
    if (result)
        *result = kOutOfMemory;
    return false;
}
