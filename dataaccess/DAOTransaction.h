#pragma once
// One connection and one write transaction shared by the data access objects
// it makes: their work is kept whole or not at all.
#include "dataaccess/IActionDAO.h"
#include "dataaccess/IDeviceAttrQueueDAO.h"
#include "dataaccess/IScriptDAO.h"
#include "dataaccess/IScriptResultQueueDAO.h"
#include "dataaccess/VaultrowApi.h"

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <functional>

class CppSQLite3DB;

namespace Vaultrow {

class VAULTROW_API CDAOTransaction {
public:
    // Which data access objects work inside the transaction.
    enum class Reach {
        // Those it makes (GetActionDAO and the like).
        Objects,
        // Also every one made on this thread while it is open, by the
        // factory or by a transaction opened inside (which becomes a
        // savepoint of it): work spread over many functions (loading a
        // bundle) is kept whole, whatever objects they make.
        Thread,
    };

    // Takes a connection to the agent database and its write lock at once
    // (BEGIN IMMEDIATE, waiting up to the busy time-out for another writer),
    // so a read-then-write inside cannot lose to one. Inside a transaction
    // reaching this thread it is a savepoint of that one instead. Throws
    // CppSQLite3Exception when the database cannot be opened or locked.
    explicit CDAOTransaction(Reach reach = Reach::Objects);
    // Rolls back unless committed.
    ~CDAOTransaction();
    CDAOTransaction(const CDAOTransaction&) = delete;
    CDAOTransaction& operator=(const CDAOTransaction&) = delete;

    // Objects on this transaction's connection; valid after it ends, but
    // then each works on its own again.
    boost::shared_ptr<IActionDAO> GetActionDAO();
    boost::shared_ptr<IScriptDAO> GetScriptDAO();
    boost::shared_ptr<IScriptResultQueueDAO> GetScriptResultQueueDAO();
    boost::shared_ptr<IDeviceAttrQueueDAO> GetDeviceAttrQueueDAO();

    // Keeps everything done; throws CppSQLite3Exception when COMMIT fails,
    // everything then rolled back. A savepoint is released into the outer
    // transaction, which commits or undoes it with its own work.
    void Commit();
    // Undoes everything done; quiet.
    void Rollback();

private:
    // Objects made on this thread from now on take their own connections
    // again (or the outer transaction's).
    void Unbind();

    boost::intrusive_ptr<CppSQLite3DB> m_db;
    // The connection bound to the thread before this one bound its own.
    boost::intrusive_ptr<CppSQLite3DB> m_boundBefore;
    bool m_bound = false;
    bool m_savepoint = false;
    bool m_open = false;
};

// The device-attribute rows one piece of work (a script run) queues on its
// thread, kept for that work's own transaction: the rows and the work's
// record commit together, one commit (and its syncs) for the run instead
// of one per row set. Nothing is kept across a crash that the run's record
// would not lose as well: a run that was not recorded runs again.
//
// While a batch is open on a thread, Queue keeps the writes of that thread;
// the work's transaction takes them with WriteInto. What is left when the
// batch closes (a cancelled run, say) is written then, in one transaction.
class VAULTROW_API CQueueBatch {
public:
    // A write of queue rows; it logs its own failures.
    using Write = std::function<void(IDeviceAttrQueueDAO&)>;

    // Opens the batch of this thread; a batch opened inside it adds to it.
    CQueueBatch();
    // The outer batch writes what is left.
    ~CQueueBatch();
    CQueueBatch(const CQueueBatch&) = delete;
    CQueueBatch& operator=(const CQueueBatch&) = delete;

    // Kept for the batch open on this thread; without one, written now in
    // a transaction of its own. Only for rows a rerun of the work queues
    // again: a crash before the record loses them.
    static void Queue(Write write);
    // Written now in a transaction of its own, batch or not: rows nothing
    // would queue again (a value's change is told once).
    static void WriteNow(Write write);
    // Runs this thread's kept writes, in order, on the transaction's
    // connection; they leave the batch.
    static void WriteInto(CDAOTransaction& transaction);
    // The writes kept on this thread.
    static std::size_t Pending();
};

} // namespace Vaultrow
