/*
 * Runs data access work as one unit on a single connection, and holds back device attribute writes
 * until they can share a transaction. A CDAOTransaction opens a real transaction, or a savepoint
 * if the thread already has a bound connection, and undoes its work on destruction unless it was
 * committed. CQueueBatch collects writes per thread: WriteInto moves them into a caller's
 * transaction, and what is left when the outermost batch ends goes to WriteAlone. Batches and
 * thread-reaching transactions must end on the thread that began them, the latter in reverse
 * order.
 */
#include "dataaccess/DAOTransaction.h"

#include "dataaccess/DAOFactory.h"
#include "dataaccess/dao/SQLiteActionDAO.h"
#include "dataaccess/dao/SQLiteDAOBase.h"
#include "dataaccess/SQLiteDBUtil.h"
#include "dataaccess/dao/SQLiteDeviceAttrQueueDAO.h"
#include "dataaccess/dao/SQLiteScriptDAO.h"
#include "dataaccess/dao/SQLiteScriptResultQueueDAO.h"
#include "dataaccess/db/CppSQLite3DB.h"

#include "logging/Logger.h"

#include <sqlite3.h>

#include <exception>
#include <utility>
#include <vector>

namespace Vaultrow {
namespace {

CLogger s_queueBatchLogger("Vaultrow::CQueueBatch");

// A transaction opened inside one that reaches its thread.
const char kSavepoint[] = "SAVEPOINT vaultrow_work";
// Nested savepoints can share this name: SQLite's RELEASE and ROLLBACK TO act on the newest one
// that bears it.
const char kRelease[] = "RELEASE vaultrow_work";

// The batch open on this thread: its depth and the writes it keeps.
struct CThreadBatch {
    int depth = 0;
    std::vector<CQueueBatch::Write> writes;
};

thread_local CThreadBatch t_batch;

// The writes in one transaction of their own. When none can be opened they
// go one by one as before batching, each failing and logging on its own.
void WriteAlone(std::vector<CQueueBatch::Write> writes)
{
    if (writes.empty())
        return;
    std::size_t done = 0;
    try {
        CDAOTransaction transaction;
        const auto dao = transaction.GetDeviceAttrQueueDAO();
        for (; done < writes.size(); ++done)
            writes[done](*dao);
        transaction.Commit();
        return;
    } catch (const CppSQLite3Exception& e) {
        // With every write done, it was the commit that failed, and the batch is logged and
        // dropped. If instead the second of three writes failed (done is 1), all three are
        // repeated singly; the transaction was already rolled back on leaving the try block, so
        // the first is not stored twice.
        if (done == writes.size()) {
            QVN_LOG(s_queueBatchLogger, ERROR, L"[CQueueBatch] the queued device attributes could not be committed: "
                                                   << e.ErrorMessageW());
            return;
        }
        // Nothing of this transaction was kept.
        done = 0;
    } catch (...) {
        done = 0;
    }
    const auto dao = CBedrockSingleton<CDAOFactory>::Instance().GetDeviceAttrQueueDAO();
    for (; done < writes.size(); ++done) {
        try {
            writes[done](*dao);
        } catch (...) {
            QVN_LOG(s_queueBatchLogger, ERROR, L"[CQueueBatch] a device attribute write ended with an exception");
        }
    }
}

} // namespace

CDAOTransaction::CDAOTransaction(Reach reach) : m_db(CSQLiteDAOBase::ThreadConnection())
{
    if (m_db) {
        m_db->ExecDML(kSavepoint);
        m_savepoint = true;
    } else {
        m_db = CSQLiteDBUtil::GetSystemDatabase(nullptr, true);
        if (!m_db->IsOpen())
            throw CppSQLite3Exception(CPPSQLITE_ERROR, "Database not open");
        m_db->BeginTransaction();
    }
    m_open = true;
    if (reach == Reach::Thread) {
        // BindThread returns the connection bound before, which Unbind puts back, so nested
        // transactions unwind like a stack.
        m_boundBefore = CSQLiteDAOBase::BindThread(m_db);
        m_bound = true;
    }
}

CDAOTransaction::~CDAOTransaction() { Rollback(); }

void CDAOTransaction::Unbind()
{
    if (!m_bound)
        return;
    m_bound = false;
    CSQLiteDAOBase::BindThread(std::move(m_boundBefore));
}

boost::shared_ptr<IActionDAO> CDAOTransaction::GetActionDAO()
{
    return boost::shared_ptr<CSQLiteActionDAO>(new CSQLiteActionDAO(m_db));
}

boost::shared_ptr<IScriptDAO> CDAOTransaction::GetScriptDAO()
{
    return boost::shared_ptr<CSQLiteScriptDAO>(new CSQLiteScriptDAO(m_db));
}

boost::shared_ptr<IScriptResultQueueDAO> CDAOTransaction::GetScriptResultQueueDAO()
{
    return boost::shared_ptr<CSQLiteScriptResultQueueDAO>(new CSQLiteScriptResultQueueDAO(m_db));
}

boost::shared_ptr<IDeviceAttrQueueDAO> CDAOTransaction::GetDeviceAttrQueueDAO()
{
    return boost::shared_ptr<CSQLiteDeviceAttrQueueDAO>(new CSQLiteDeviceAttrQueueDAO(m_db));
}

void CDAOTransaction::Commit()
{
    // A second Commit, or one after Rollback, ends here because m_open is already false.
    if (!m_open || (!m_savepoint && !m_db->IsInTransaction()))
        throw CppSQLite3Exception(CPPSQLITE_ERROR, "No transaction to commit");
    try {
        if (m_savepoint)
            m_db->ExecDML(kRelease);
        else
            m_db->CommitTransaction();
    } catch (const CppSQLite3Exception&) {
        // Rollback swallows the database exceptions of its own work, so the rethrow passes on the
        // commit's error.
        Rollback();
        throw;
    }
    m_open = false;
    Unbind();
}

void CDAOTransaction::Rollback()
{
    Unbind();
    if (!m_open)
        return;
    m_open = false;
    if (m_savepoint) {
        if (m_db->Handle()) {
            // ROLLBACK TO undoes the work but leaves the savepoint open, so it has to be released
            // as well; the outer transaction goes on. The results are ignored because this also
            // runs in the destructor.
            sqlite3_exec(m_db->Handle(), "ROLLBACK TO vaultrow_work", nullptr, nullptr, nullptr);
            sqlite3_exec(m_db->Handle(), kRelease, nullptr, nullptr, nullptr);
        }
        return;
    }
    try {
        m_db->RollbackTransaction();
    } catch (const CppSQLite3Exception&) {
    }
    // A failed COMMIT can leave SQLite's transaction open without the flag.
    if (m_db->Handle() && !sqlite3_get_autocommit(m_db->Handle()))
        sqlite3_exec(m_db->Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

CQueueBatch::CQueueBatch() { ++t_batch.depth; }

CQueueBatch::~CQueueBatch()
{
    if (--t_batch.depth > 0)
        return;
    std::vector<Write> left;
    // The list is emptied before any write runs. The depth is now 0, so a write that queues
    // another one goes to WriteNow and does not alter the list being walked.
    left.swap(t_batch.writes);
    WriteAlone(std::move(left));
}

void CQueueBatch::Queue(Write write)
{
    if (!write)
        return;
    if (t_batch.depth > 0) {
        t_batch.writes.push_back(std::move(write));
        return;
    }
    WriteNow(std::move(write));
}

// Passes by an open batch, so this write can reach the database before those queued earlier.
void CQueueBatch::WriteNow(Write write)
{
    if (!write)
        return;
    std::vector<Write> one;
    one.push_back(std::move(write));
    WriteAlone(std::move(one));
}

void CQueueBatch::WriteInto(CDAOTransaction& transaction)
{
    if (t_batch.writes.empty())
        return;
    std::vector<Write> writes;
    // From here the writes belong to the given transaction: they are no longer queued, and rolling
    // it back drops them too. One that throws is logged and the others still run.
    writes.swap(t_batch.writes);
    const auto dao = transaction.GetDeviceAttrQueueDAO();
    for (const Write& write : writes) {
        try {
            write(*dao);
        } catch (...) {
            QVN_LOG(s_queueBatchLogger, ERROR, L"[CQueueBatch] a device attribute write ended with an exception");
        }
    }
}

// Counts the calling thread's writes only.
std::size_t CQueueBatch::Pending() { return t_batch.writes.size(); }

} // namespace Vaultrow
