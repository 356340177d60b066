#pragma once
// The page codec: an SQLite VFS that encrypts and authenticates the
// database, its rollback journal and its temporary files with AES-256-GCM.
//
// Database pages keep their size and place: each page write gets a fresh
// nonce, and nonce and tag live in the last kReservedBytes of the page,
// which SQLite leaves unused when the database is created with that many
// reserved bytes (see PrepareNewFile). Page 1 keeps header bytes 16-23
// (page size, reserved bytes) readable so the codec can find its pages;
// SQLite's magic string is never stored. Journals and temporary files are
// cut into 512-byte blocks, each sealed on every write under a fresh nonce;
// a journal starts with a small header of the codec's own (a random salt
// that binds its blocks to it, and the length known to be synced). A page
// or block that fails its tag reads as SQLITE_CORRUPT and is logged.
//
// Files of the first format (AES-256-CTR over the byte offset, no tags)
// are still read and written, so that they can be converted once by the
// re-key copy (CppSQLite3DB::Open does it).
//
// The key of a database travels to the VFS as a slot number in the URI
// ("qvkey"); the key bytes themselves stay in this process's memory and are
// never part of a file name or of SQL text. A database opened without a key
// is a plain SQLite file. Under a wrong key the first page reads as zeros,
// which SQLite reports as SQLITE_NOTADB.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct sqlite3;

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
    // The VFS name this copy of the library opens its files through: kName
    // and the address of this copy's keys. SQLite's VFS list is the
    // process's, the keys are each copy's own: a program holding the
    // library's objects that also loads the shared library (through
    // another library) has two copies, and neither may find the other's.
    static const std::string& DefaultName();
    // Bytes at the end of each page that hold the page's nonce and tag.
    static constexpr int kReservedBytes = 32;

    // What the main file of a connection holds, as the codec sees it.
    enum Format {
        FORMAT_PLAIN,   // no key: a plain SQLite file (or not opened through the codec)
        FORMAT_EMPTY,   // keyed, no page written yet
        FORMAT_SEALED,  // keyed, authenticated pages
        FORMAT_LEGACY,  // keyed, the first (length-preserving, untagged) format
        FORMAT_FOREIGN, // keyed, but the first page does not open under this key
    };

    // Registers the codec VFS `name` over the VFS `baseVfs` (null: the
    // default "unix" VFS). Registering a name again is a no-op. Returns an
    // SQLite result code.
    static int Register(const char* name = DefaultName().c_str(), const char* baseVfs = nullptr);

    // The URI that opens `path` through the codec with `key` (null: plain).
    static std::string BuildUri(const std::string& path, const CCodecKey* key);

    // The format of the main database file of `db`.
    static Format FileFormat(sqlite3* db);

    // When the main file of `db` is keyed and still empty, asks SQLite to
    // leave kReservedBytes on every page of the database it will create
    // there. Returns an SQLite result code.
    static int PrepareNewFile(sqlite3* db);
};

} // namespace Vaultrow
