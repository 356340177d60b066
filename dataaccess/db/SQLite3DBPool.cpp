/*
 * Keeps open connections for reuse, grouped by path in m_idle under the lock m_cs. GetConnection
 * hands out an idle connection or opens a new one. When the last intrusive_ptr to it goes,
 * intrusive_ptr_release passes it to Release, which stores it again if IsIdleSafe agrees and
 * deletes it otherwise. Purge closes the idle connections of one path.
 */
#include "dataaccess/db/SQLite3DBPool.h"

#include "dataaccess/crypt/SQLiteDBKey.h"
#include "dataaccess/db/CppSQLite3DB.h"
#include "dataaccess/db/DatabaseFiles.h"
#include "platform/product/AgentFolders.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>

namespace {
// Releases that come after the pool's destruction at exit delete directly.
std::atomic<bool> g_poolAlive{false};

bool IsIdleSafe(CppSQLite3DB* db)
{
    db->CheckDB();
    // Both the wrapper's own flag and SQLite's autocommit state are asked, since either may show
    // an open transaction. The plain ROLLBACK below runs only if SQLite is still inside one.
    if (db->IsInTransaction() || !sqlite3_get_autocommit(db->Handle())) {
        // A failed COMMIT leaves the transaction open; the next user must
        // not inherit it.
        db->RollbackTransaction();
        if (!sqlite3_get_autocommit(db->Handle()))
            sqlite3_exec(db->Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    if (!sqlite3_get_autocommit(db->Handle()))
        return false;
    // Re-keyed while in use: the handle still reads the replaced file.
    int moved = 0;
    const int rc = sqlite3_file_control(db->Handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved);
    // SQLITE_NOTFOUND means the VFS does not know the question, and the connection is kept. Any
    // other error, or a moved file, rules it out.
    return rc == SQLITE_NOTFOUND || (rc == SQLITE_OK && !moved);
}
} // namespace

void intrusive_ptr_add_ref(CppSQLite3DB* db)
{
    db->AddRef();
}

void intrusive_ptr_release(CppSQLite3DB* db)
{
    if (db->ReleaseRef() != 0)
        return;
    if (g_poolAlive.load())
        CSQLite3DBPool::Instance().Release(db);
    else
        delete db;
}

CSQLite3DBPool& CSQLite3DBPool::Instance()
{
    static CSQLite3DBPool pool;
    g_poolAlive.store(true);
    return pool;
}

CSQLite3DBPool::~CSQLite3DBPool()
{
    // Cleared first, so that a connection released from now on is deleted directly and does not
    // reach for the pool.
    g_poolAlive.store(false);
    boost::recursive_mutex::scoped_lock lock(m_cs);
    for (auto& entry : m_idle) {
        for (CppSQLite3DB* db : entry.second)
            delete db;
    }
    m_idle.clear();
}

boost::intrusive_ptr<CppSQLite3DB> CSQLite3DBPool::CreateConnection()
{
    return boost::intrusive_ptr<CppSQLite3DB>(new CppSQLite3DB);
}

boost::intrusive_ptr<CppSQLite3DB> CSQLite3DBPool::TakeIdle(const std::string& path)
{
    boost::recursive_mutex::scoped_lock lock(m_cs);
    std::vector<CppSQLite3DB*>& idle = m_idle[path];
    if (idle.empty())
        return boost::intrusive_ptr<CppSQLite3DB>();
    // The connection returned last goes out first. It was stored with no references left, and the
    // intrusive_ptr adds the new one.
    CppSQLite3DB* db = idle.back();
    idle.pop_back();
    return boost::intrusive_ptr<CppSQLite3DB>(db);
}

boost::intrusive_ptr<CppSQLite3DB> CSQLite3DBPool::GetConnection(const std::string& path, CSQLiteDBKey* key)
{
    // An idle connection is returned without looking at `key`, which serves only a new one. The
    // lock is already free here, so two threads may each open their own.
    if (boost::intrusive_ptr<CppSQLite3DB> idle = TakeIdle(path))
        return idle;
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        // Root's alone, as the database in it: made 0700, never through a
        // link others could have placed (SQLite would follow it).
        const std::string folder = path.substr(0, slash);
        // Only ELOOP is refused here; after other failures Open still gets its try.
        if (!Platform::MakeAgentFolder(folder, Platform::kAgentPrivateFolderMode).Valid() && errno == ELOOP)
            throw CppSQLite3Exception(SQLITE_PERM, ("refused: " + folder + " is reached through a link").c_str());
    }
    boost::intrusive_ptr<CppSQLite3DB> db = CreateConnection();
    db->Open(path, key);
    return db;
}

void CSQLite3DBPool::Release(CppSQLite3DB* db)
{
    boost::recursive_mutex::scoped_lock lock(m_cs);
    try {
        // An exception from the check or from storing ends in the catch, which deletes the
        // connection, so it is not leaked.
        if (!IsIdleSafe(db)) {
            delete db;
            return;
        }
        m_idle[db->Path()].push_back(db);
    } catch (...) {
        delete db;
    }
}

// Connections in use are not touched; they meet the moved-file test when they are released.
void CSQLite3DBPool::Purge(const std::string& path)
{
    boost::recursive_mutex::scoped_lock lock(m_cs);
    auto it = m_idle.find(path);
    if (it == m_idle.end())
        return;
    for (CppSQLite3DB* db : it->second)
        delete db;
    m_idle.erase(it);
}

std::size_t CSQLite3DBPool::IdleCount(const std::string& path)
{
    boost::recursive_mutex::scoped_lock lock(m_cs);
    auto it = m_idle.find(path);
    return it == m_idle.end() ? 0 : it->second.size();
}
