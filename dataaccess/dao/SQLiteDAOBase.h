#pragma once
// What every data access object shares: its own pooled connection, the
// compiling and finalizing of its statements, the NULL conventions of
// binding, the error lines, running a statement and reading rows, the list
// operations in one transaction and the savepoint around a replace.
// Internal to the library.
#include "dataaccess/db/CppSQLite3DB.h"
#include "logging/Logger.h"

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace Vaultrow {

// Where a DAO operation logs its failure: the DAO's logger, the method's
// name and the DAO's own source line (see VAULTROW_CALL).
struct CDAOCall {
    CLogger& logger;
    const char* method;
    const char* file;
    int line;
};

class CSQLiteDAOBase {
public:
    static constexpr int kNullInt = -1000;

    // The connection that every data access object made on this thread
    // takes while it is bound (a CDAOTransaction reaching the thread); null
    // unbinds. Returns the one bound before.
    static boost::intrusive_ptr<CppSQLite3DB> BindThread(boost::intrusive_ptr<CppSQLite3DB> db);
    static boost::intrusive_ptr<CppSQLite3DB> ThreadConnection();
    static constexpr double kNullReal = -1000.0;

    // Text: empty binds NULL. Integer: -1000 binds NULL. Real: -1000.0 binds NULL.
    static void BindText(CppSQLite3Statement& stmt, int param, const std::wstring& value);
    // The same rule for text made in UTF-8 (the date texts): no conversion.
    static void BindText(CppSQLite3Statement& stmt, int param, const std::string& utf8);
    static void BindInt(CppSQLite3Statement& stmt, int param, int value);
    static void BindReal(CppSQLite3Statement& stmt, int param, double value);
    static void BindBlob(CppSQLite3Statement& stmt, int param, const unsigned char* data, int length);

    // "<method>() DESC: <message> ERROR: <code>" at ERROR, cut to 999 characters.
    static void LogDesc(CLogger& logger, const char* method, const CppSQLite3Exception& e, const char* file, int line);
    // "<method>() Null <record> provided." at WARN.
    static void LogNullRecord(CLogger& logger, const char* method, const char* record, const char* file, int line);

protected:
    // Takes the connection bound to this thread (BindThread) when there is
    // one, else one from GetSystemDatabase; on failure an unopened one,
    // logging "<className>() DESC: ..." (the DAO's operations then fail cleanly).
    CSQLiteDAOBase(CLogger& logger, const char* className);
    // On a connection shared with others (one transaction over their work).
    explicit CSQLiteDAOBase(boost::intrusive_ptr<CppSQLite3DB> shared) : m_db(std::move(shared)) {}
    ~CSQLiteDAOBase() = default;

    // One statement member and its SQL text.
    struct CStatementSql {
        CppSQLite3Statement& stmt;
        const std::wstring& sql;
    };

    // Readies the statements in the order given, each taken from the
    // connection's kept ones (or compiled) at its first use; a connection
    // that is not open is logged under `call` and leaves them all empty.
    void CompileStatements(const CDAOCall& call, std::initializer_list<CStatementSql> statements);
    // Finalizes the statements in the order given; the first failure is
    // logged under `call`, the rest are left to their destructors.
    static void FinalizeStatements(const CDAOCall& call, std::initializer_list<CppSQLite3Statement*> statements);

    // Runs a statement for its changes after `bind()` has bound its
    // parameters; a failure is logged under `call` and gives false.
    template <typename Bind>
    bool Exec(const CDAOCall& call, CppSQLite3Statement& stmt, Bind bind)
    {
        try {
            bind();
            stmt.ExecDML();
            return true;
        } catch (const CppSQLite3Exception& e) {
            LogFailure(call, e, {&stmt});
            return false;
        }
    }
    bool Exec(const CDAOCall& call, CppSQLite3Statement& stmt)
    {
        return Exec(call, stmt, [] {});
    }

    // Runs `replace` (the delete and the insert of one record). A list
    // operation rolls back a failed replace itself; alone (also inside a
    // transaction that goes on after the failure), a savepoint keeps the old
    // row when the insert fails. A failure is logged under `call`, resets
    // `used` and gives false.
    template <typename F>
    bool Replace(const CDAOCall& call, std::initializer_list<CppSQLite3Statement*> used, F replace)
    {
        try {
            if (m_inList)
                replace();
            else
                InSavepoint(replace);
            return true;
        } catch (const CppSQLite3Exception& e) {
            LogFailure(call, e, used);
            return false;
        }
    }

    // Binds with `bind()`, runs the query and hands each row to
    // `row(columns, q)` until that returns false (no further row is then
    // stepped to). `Columns(q)` finds the column indexes once, on the first
    // row. A failure is logged under `call` and ends the reading; what was
    // read stays read.
    template <typename Columns, typename Bind, typename Row>
    void ReadRows(const CDAOCall& call, CppSQLite3Statement& stmt, Bind bind, Row row)
    {
        m_lastReadFailed = false;
        try {
            bind();
            CppSQLite3Query q = stmt.ExecQuery();
            if (!q.Eof()) {
                const Columns columns(q);
                while (!q.Eof() && row(columns, q))
                    q.NextRow();
            }
            stmt.Reset();
        } catch (const CppSQLite3Exception& e) {
            m_lastReadFailed = true;
            LogFailure(call, e, {&stmt});
        }
    }

    // The records that `Columns::Read(q)` makes of the rows (only the first
    // one when `firstOnly`); after a failure, the rows read before it.
    template <typename Columns, typename Bind>
    std::vector<typename Columns::Record> ReadRecords(const CDAOCall& call, CppSQLite3Statement& stmt, Bind bind,
                                                      bool firstOnly = false)
    {
        std::vector<typename Columns::Record> list;
        ReadRows<Columns>(call, stmt, bind, [&](const Columns& columns, const CppSQLite3Query& q) {
            list.push_back(columns.Read(q));
            return !firstOnly;
        });
        return list;
    }

    // The record of the first row; empty without one or after a failure.
    template <typename Columns, typename Bind>
    typename Columns::Record ReadRecord(const CDAOCall& call, CppSQLite3Statement& stmt, Bind bind)
    {
        const std::vector<typename Columns::Record> list = ReadRecords<Columns>(call, stmt, bind, true);
        return list.empty() ? typename Columns::Record() : list.front();
    }

    // Runs `body` inside a savepoint: when it throws, everything it changed
    // is undone (so a replace whose insert fails keeps the old row).
    // Outside a transaction it is a transaction of its own that takes the
    // write lock at its start: there SQLite waits for another writer, while
    // a write after a read inside the transaction would fail at once.
    template <typename F>
    void InSavepoint(F body)
    {
        const bool hadTransaction = InTransactionNow();
        m_db->ExecDML(hadTransaction ? "SAVEPOINT vaultrow_record" : "BEGIN IMMEDIATE");
        try {
            body();
            m_db->ExecDML(hadTransaction ? "RELEASE vaultrow_record" : "COMMIT");
        } catch (...) {
            UndoSavepoint(hadTransaction);
            throw;
        }
    }

    // The list form of a one-record operation: all in one write transaction
    // (BeginTransaction); the first false (or a failed BEGIN/COMMIT) rolls
    // everything back. Inside a transaction already open on the connection
    // (a CDAOTransaction) the list is a savepoint of it: a failure undoes
    // the list alone.
    template <typename Rec, typename F>
    bool ForEachInTransaction(CLogger& logger, const char* method, const std::vector<boost::shared_ptr<Rec>>& records,
                              F one, const char* file, int line)
    {
        const bool nested = m_useTransactions && InTransactionNow();
        CListScope list(m_inList, m_useTransactions);
        try {
            if (nested)
                m_db->ExecDML("SAVEPOINT vaultrow_list");
            else if (m_useTransactions)
                m_db->BeginTransaction();
            for (const boost::shared_ptr<Rec>& record : records) {
                if (!one(record)) {
                    if (nested)
                        UndoListSavepoint();
                    else if (m_useTransactions)
                        m_db->RollbackTransaction();
                    return false;
                }
            }
            if (nested)
                m_db->ExecDML("RELEASE vaultrow_list");
            else if (m_useTransactions)
                m_db->CommitTransaction();
            return true;
        } catch (const CppSQLite3Exception& e) {
            LogDesc(logger, method, e, file, line);
            if (nested)
                UndoListSavepoint();
            else
                RollbackQuietly();
            return false;
        }
    }

    template <typename Rec, typename F>
    bool ForEachInTransaction(const CDAOCall& call, const std::vector<boost::shared_ptr<Rec>>& records, F one)
    {
        return ForEachInTransaction(call.logger, call.method, records, one, call.file, call.line);
    }

    void RollbackQuietly();

    boost::intrusive_ptr<CppSQLite3DB> m_db;
    bool m_useTransactions = true;
    // Whether the last read stopped on a failure (its answer then is a guess).
    bool m_lastReadFailed = false;

private:
    // Marks the records of a list operation: its own rollback undoes a
    // failed one, so they need no savepoint each.
    class CListScope {
    public:
        CListScope(bool& flag, bool on) : m_flag(flag), m_was(flag) { m_flag = m_flag || on; }
        ~CListScope() { m_flag = m_was; }
        CListScope(const CListScope&) = delete;
        CListScope& operator=(const CListScope&) = delete;

    private:
        bool& m_flag;
        const bool m_was;
    };
    bool m_inList = false;

    // Logs the DESC line of `e` under `call` and resets `used` quietly (a
    // statement left stepping would keep its read lock).
    static void LogFailure(const CDAOCall& call, const CppSQLite3Exception& e,
                           std::initializer_list<CppSQLite3Statement*> used);
    bool InTransactionNow() const;
    void UndoSavepoint(bool hadTransaction);
    void UndoListSavepoint();
};

} // namespace Vaultrow

#define VAULTROW_LOG_DESC(logger, method, e) \
    ::Vaultrow::CSQLiteDAOBase::LogDesc((logger), (method), (e), __FILE__, __LINE__)
// The CDAOCall of `method` at this line of the calling DAO.
#define VAULTROW_CALL(logger, method) ::Vaultrow::CDAOCall{(logger), (method), __FILE__, __LINE__}
#define VAULTROW_LOG_NULL(logger, method, record) \
    ::Vaultrow::CSQLiteDAOBase::LogNullRecord((logger), (method), (record), __FILE__, __LINE__)
