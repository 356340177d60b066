#pragma once
// Copies the agent database to a backup file and back.
#include "dataaccess/VaultrowApi.h"
#include "logging/StringEx.h"

namespace Vaultrow {

class VAULTROW_API IBackupUtil {
public:
    IBackupUtil() = default;
    IBackupUtil(const IBackupUtil&) = default;
    IBackupUtil& operator=(const IBackupUtil&) = default;

    // A consistent copy of the database (SQLite's online backup, under the
    // database's own key) replaces the backup file. False on failure, the
    // old backup then untouched.
    virtual bool Backup(QVN::basic_stringex<wchar_t> database, QVN::basic_stringex<wchar_t> backup) = 0;
    // Copies a verified backup into the database and then deletes the
    // backup. No backup file: nothing changes, true. False on failure, the
    // backup kept.
    virtual bool Restore(QVN::basic_stringex<wchar_t> database, QVN::basic_stringex<wchar_t> backup) = 0;

protected:
    // Deleted only as its implementation (the factory's shared pointer).
    ~IBackupUtil() = default;
};

} // namespace Vaultrow
