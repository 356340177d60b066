#pragma once
// The page codec: an SQLite VFS that encrypts the database, its rollback
// journal and its temporary files with AES-256-CTR, length-preserving, so
// that SQLite's own file format is untouched underneath.
//
// The key of a database travels to the VFS as a slot number in the URI
// ("qvkey"); the key bytes themselves stay in this process's memory and are
// never part of a file name or of SQL text. A database opened without a key
// is a plain SQLite file. A wrong key makes the file header unreadable, which
// SQLite reports as SQLITE_NOTADB.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Vaultrow {

// One registered key. The slot lives as long as the object; connections
// keep it for as long as their files may be opened (journals are opened
// long after the database). Slot numbers are never reused.
class CCodecKey {
public:
    // Null for a null or empty key (a plain database).
    static std::shared_ptr<CCodecKey> Create(const unsigned char* key, std::size_t length);
    ~CCodecKey();
    CCodecKey(const CCodecKey&) = delete;
    CCodecKey& operator=(const CCodecKey&) = delete;
    uint64_t Slot() const { return m_slot; }

private:
    explicit CCodecKey(uint64_t slot) : m_slot(slot) {}
    uint64_t m_slot;
};

class CPageCodecVfs {
public:
    static constexpr const char* kName = "qvcodec";

    // Registers the codec VFS `name` over the VFS `baseVfs` (null: the
    // default "unix" VFS). Registering a name again is a no-op. Returns an
    // SQLite result code.
    static int Register(const char* name = kName, const char* baseVfs = nullptr);

    // The URI that opens `path` through the codec with `key` (null: plain).
    static std::string BuildUri(const std::string& path, const CCodecKey* key);
};

} // namespace Vaultrow
