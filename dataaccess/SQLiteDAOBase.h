#pragma once
// What every data access object shares: its own pooled connection, the
// NULL conventions of binding, the error lines, the list operations in one
// transaction and the savepoint around a replace. Internal to the library.
#include "dataaccess/CppSQLite3DB.h"
#include "dataaccess/VaultrowApi.h"
#include "logging/Logger.h"

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>

namespace Vaultrow {

class VAULTROW_API CSQLiteDAOBase {
public:
    static constexpr int kNullInt = -1000;
    static constexpr double kNullReal = -1000.0;

    // Text: empty binds NULL. Integer: -1000 binds NULL. Real: -1000.0 binds NULL.
    static void BindText(CppSQLite3Statement& stmt, int param, const std::wstring& value);
    static void BindInt(CppSQLite3Statement& stmt, int param, int value);
    static void BindReal(CppSQLite3Statement& stmt, int param, double value);
    static void BindBlob(CppSQLite3Statement& stmt, int param, const unsigned char* data, int length);

    // "<method>() DESC: <message> ERROR: <code>" at ERROR, cut to 999 characters.
    static void LogDesc(CLogger& logger, const char* method, const CppSQLite3Exception& e, const char* file, int line);
    // "<method>() Null <record> provided." at WARN.
    static void LogNullRecord(CLogger& logger, const char* method, const char* record, const char* file, int line);

protected:
    // Takes a connection from GetSystemDatabase; on failure an unopened one,
    // logging "<className>() DESC: ..." (the DAO's operations then fail cleanly).
    CSQLiteDAOBase(CLogger& logger, const char* className);
    ~CSQLiteDAOBase() = default;

    // Runs `body` inside a savepoint: when it throws, everything it changed
    // is undone (so a replace whose insert fails keeps the old row).
    template <typename F>
    void InSavepoint(F body)
    {
        const bool hadTransaction = InTransactionNow();
        m_db->ExecDML("SAVEPOINT vaultrow_record");
        try {
            body();
            m_db->ExecDML("RELEASE vaultrow_record"); // outside a transaction: the COMMIT
        } catch (...) {
            UndoSavepoint(hadTransaction);
            throw;
        }
    }

    // The list form of a one-record operation: all in one transaction; the
    // first false (or a failed BEGIN/COMMIT) rolls everything back.
    template <typename Rec, typename F>
    bool ForEachInTransaction(CLogger& logger, const char* method, std::vector<boost::shared_ptr<Rec>> records,
                              F one, const char* file, int line)
    {
        try {
            if (m_useTransactions)
                m_db->BeginTransaction();
            for (const boost::shared_ptr<Rec>& record : records) {
                if (!one(boost::shared_ptr<Rec>(record))) {
                    if (m_useTransactions)
                        m_db->RollbackTransaction();
                    return false;
                }
            }
            if (m_useTransactions)
                m_db->CommitTransaction();
            return true;
        } catch (const CppSQLite3Exception& e) {
            LogDesc(logger, method, e, file, line);
            RollbackQuietly();
            return false;
        }
    }

    void RollbackQuietly();

    boost::intrusive_ptr<CppSQLite3DB> m_db;
    bool m_useTransactions = true;

private:
    bool InTransactionNow() const;
    void UndoSavepoint(bool hadTransaction);
};

} // namespace Vaultrow

#define VAULTROW_LOG_DESC(logger, method, e) \
    ::Vaultrow::CSQLiteDAOBase::LogDesc((logger), (method), (e), __FILE__, __LINE__)
#define VAULTROW_LOG_NULL(logger, method, record) \
    ::Vaultrow::CSQLiteDAOBase::LogNullRecord((logger), (method), (record), __FILE__, __LINE__)
