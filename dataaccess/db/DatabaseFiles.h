#pragma once
// Who may reach the agent database on disk. Its key is derived from values
// any local user can read, so the file permissions are the protection: the
// data folder is 0700, the database, its journal, write-ahead log and
// wal-index 0600, all owned by the agent (SQLite gives the log and the index
// the database's owner and mode); the key file is 0600. Also the one check
// SQLite leaves too vague: a log the codec cannot read.
#include "platform/fs/Fd.h"

#include <string>

struct sqlite3;

namespace Vaultrow {

// Creates the database's folder when missing; corrects the mode of the
// folder, the database, its journal, log and wal-index. One of them owned by
// another user, or a link or other non-file in place of a file, throws
// CppSQLite3Exception (SQLITE_PERM) after an ERROR line. A folder that
// cannot be opened is left to SQLite to report.
void SecureDatabaseFiles(const std::string& dbPath);

// Makes the database file `path` empty with mode 0600 when it is missing
// (SQLite would make it 0644 less the umask, and its journal takes its
// mode), never through a link. True when the file is missing or empty: a
// database yet to be made. Names SQLite keeps in memory are left alone.
bool CreatePrivateDatabaseFile(const std::string& path);

// Corrects the key file's mode. One owned by another user, linked elsewhere
// or not a plain file is logged as an ERROR and left alone: writing the key
// file replaces it.
void SecureKeyFile(const std::string& keyPath);

// Throws CppSQLite3Exception (SQLITE_CANTOPEN) after an ERROR line when the
// header of the open database, read through its VFS, marks write-ahead
// logging (bytes 18/19 = 2) on a file of the page codec's first format,
// which has no room for the log's tags: SQLite would only say "unable to
// open database file". A sealed or plain file in that mode is fine.
void RefuseForeignLog(sqlite3* db, const std::string& dbPath);

// Removes the database file `path` with its journal, log and wal-index,
// whichever exist: a log left behind would be played into the next file
// of that name. Missing files are no error; false when one stays.
bool RemoveDatabaseFile(const std::string& path);

// The files SQLite keeps next to a database, by their suffix.
constexpr const char* kDatabaseSideFiles[] = {"-journal", "-wal", "-shm"};

} // namespace Vaultrow
