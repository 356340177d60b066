/*
 * Gives the data access classes their connection and the shared steps around their statements. A
 * new object takes the connection bound to its thread, if there is one, and otherwise asks for the
 * system database. The bind helpers map the in-memory null values to SQL NULL, the log helpers
 * write one common format, and the undo helpers bring a connection back to a known transaction
 * state after a failure.
 */
#include "dataaccess/dao/SQLiteDAOBase.h"

#include "dataaccess/dao/DAOHelpers.h"
#include "dataaccess/db/SQLite3DBPool.h"
#include "dataaccess/SQLiteDBUtil.h"
#include "platform/text/Utf.h"

#include <sqlite3.h>

namespace Vaultrow {
namespace {

// Per thread: a pooled connection serves one thread at a time.
thread_local boost::intrusive_ptr<CppSQLite3DB> t_boundConnection;

} // namespace

// Ownership of `db` moves into the thread's slot and the former connection goes to the caller, who
// can pass it back later to restore the earlier binding. A null `db` ends the binding.
boost::intrusive_ptr<CppSQLite3DB> CSQLiteDAOBase::BindThread(boost::intrusive_ptr<CppSQLite3DB> db)
{
    boost::intrusive_ptr<CppSQLite3DB> before = std::move(t_boundConnection);
    t_boundConnection = std::move(db);
    return before;
}

boost::intrusive_ptr<CppSQLite3DB> CSQLiteDAOBase::ThreadConnection() { return t_boundConnection; }

CSQLiteDAOBase::CSQLiteDAOBase(CLogger& logger, const char* className)
{
    // Another connection would wait for the bound one's write lock, held by
    // this very thread.
    if (t_boundConnection) {
        m_db = t_boundConnection;
        return;
    }
    // If the system database cannot be had, the error is logged and m_db comes from the pool's
    // CreateConnection instead.
    try {
        m_db = CSQLiteDBUtil::GetSystemDatabase(nullptr, true);
    } catch (const CppSQLite3Exception& e) {
        m_db = CSQLite3DBPool::CreateConnection();
        LogDesc(logger, className, e, __FILE__, __LINE__);
    }
}

// Assigns into the statement members of the derived object. The first exception ends the loop, so
// statements later in the list stay as they were.
void CSQLiteDAOBase::CompileStatements(const CDAOCall& call, std::initializer_list<CStatementSql> statements)
{
    try {
        for (const CStatementSql& s : statements)
            s.stmt = m_db->DeferStatement(s.sql);
    } catch (const CppSQLite3Exception& e) {
        LogDesc(call.logger, call.method, e, call.file, call.line);
    }
}

void CSQLiteDAOBase::FinalizeStatements(const CDAOCall& call, std::initializer_list<CppSQLite3Statement*> statements)
{
    try {
        for (CppSQLite3Statement* s : statements)
            s->Finalize();
    } catch (const CppSQLite3Exception& e) {
        LogDesc(call.logger, call.method, e, call.file, call.line);
    }
}

// Resets the statements of the failed call, so that the next one can bind them again.
void CSQLiteDAOBase::LogFailure(const CDAOCall& call, const CppSQLite3Exception& e,
                                std::initializer_list<CppSQLite3Statement*> used)
{
    LogDesc(call.logger, call.method, e, call.file, call.line);
    for (CppSQLite3Statement* s : used)
        ResetQuietly(*s);
}

// Empty text and NULL are one and the same here. In a condition such as action_id=? the NULL
// matches no row, not even one whose id is NULL.
void CSQLiteDAOBase::BindText(CppSQLite3Statement& stmt, int param, const std::wstring& value)
{
    if (value.empty())
        stmt.BindNull(param);
    else
        stmt.Bind(param, value.c_str());
}

void CSQLiteDAOBase::BindText(CppSQLite3Statement& stmt, int param, const std::string& utf8)
{
    if (utf8.empty())
        stmt.BindNull(param);
    else
        stmt.BindUtf8(param, utf8);
}

void CSQLiteDAOBase::BindInt(CppSQLite3Statement& stmt, int param, int value)
{
    if (value == kNullInt)
        stmt.BindNull(param);
    else
        stmt.Bind(param, value);
}

void CSQLiteDAOBase::BindReal(CppSQLite3Statement& stmt, int param, double value)
{
    if (value == kNullReal)
        stmt.BindNull(param);
    else
        stmt.Bind(param, value);
}

void CSQLiteDAOBase::BindBlob(CppSQLite3Statement& stmt, int param, const unsigned char* data, int length)
{
    stmt.Bind(param, data, length);
}

// The level is checked first to spare the formatting. A failure in Save reads like: Save() DESC:
// database is locked ERROR: 5.
void CSQLiteDAOBase::LogDesc(CLogger& logger, const char* method, const CppSQLite3Exception& e, const char* file,
                             int line)
{
    if (!logger.IsLoggingAllowed(ERROR))
        return;
    const std::wstring format = Platform::Utf8ToWide(method ? method : "") + L"() DESC: %s ERROR: %d";
    CStringW text;
    text.Format(format.c_str(), e.ErrorMessageW(), e.ErrorCode());
    logger.LogMessage(ERROR, text, CStringW(Platform::Utf8ToWide(file ? file : "")), line);
}

void CSQLiteDAOBase::LogNullRecord(CLogger& logger, const char* method, const char* record, const char* file, int line)
{
    if (!logger.IsLoggingAllowed(WARN))
        return;
    const std::string text = std::string(method ? method : "") + "() Null " + (record ? record : "") + " provided.";
    logger.LogMessage(WARN, CStringW(Platform::Utf8ToWide(text)), CStringW(Platform::Utf8ToWide(file ? file : "")),
                      line);
}

void CSQLiteDAOBase::RollbackQuietly()
{
    // Also after a failed COMMIT: the connection must not stay in a
    // transaction that nobody will end.
    try {
        m_db->RollbackTransaction();
    } catch (const CppSQLite3Exception&) {
    }
    // SQLite's own autocommit flag decides, as it is 0 exactly while a transaction is open.
    if (m_db->Handle() && !sqlite3_get_autocommit(m_db->Handle()))
        sqlite3_exec(m_db->Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

bool CSQLiteDAOBase::InTransactionNow() const
{
    return m_db->Handle() && !sqlite3_get_autocommit(m_db->Handle());
}

// `hadTransaction` tells whether the caller's transaction was open before the record was begun; if
// so, only the record's changes are undone.
void CSQLiteDAOBase::UndoSavepoint(bool hadTransaction)
{
    if (!m_db->Handle())
        return;
    if (hadTransaction) {
        sqlite3_exec(m_db->Handle(), "ROLLBACK TO vaultrow_record", nullptr, nullptr, nullptr);
        // ROLLBACK TO undoes the changes but leaves the savepoint on the stack; RELEASE takes it
        // off.
        sqlite3_exec(m_db->Handle(), "RELEASE vaultrow_record", nullptr, nullptr, nullptr);
        return;
    }
    // The transaction of its own, also after a failed COMMIT (which leaves
    // it open).
    if (InTransactionNow())
        sqlite3_exec(m_db->Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void CSQLiteDAOBase::UndoListSavepoint()
{
    if (!m_db->Handle())
        return;
    // Savepoints opened after this one are cancelled along with it.
    sqlite3_exec(m_db->Handle(), "ROLLBACK TO vaultrow_list", nullptr, nullptr, nullptr);
    sqlite3_exec(m_db->Handle(), "RELEASE vaultrow_list", nullptr, nullptr, nullptr);
}

} // namespace Vaultrow
