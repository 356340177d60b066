#pragma once
#include "dataaccess/IBackupUtil.h"
#include "dataaccess/dao/SQLiteDAOBase.h"

namespace Vaultrow {

// Both operations throw CppSQLite3Exception when the utility has no open
// connection ("Database not open"), before any file is touched.
class CSQLiteBackupUtil : public IBackupUtil, private CSQLiteDAOBase {
public:
    CSQLiteBackupUtil();
    ~CSQLiteBackupUtil();
    bool Backup(QVN::basic_stringex<wchar_t> database, QVN::basic_stringex<wchar_t> backup) override;
    bool Restore(QVN::basic_stringex<wchar_t> database, QVN::basic_stringex<wchar_t> backup) override;

private:
    // Copies the whole database at `from` over the one at `to` (both under
    // this connection's key) with the backup API; throws on failure.
    void Copy(const std::string& from, const std::string& to);
};

} // namespace Vaultrow
