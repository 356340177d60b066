#pragma once
// A temporary machine root with a machine id, a base folder for the agent
// database and helpers to make and probe database files under given keys.
#include "dataaccess/db/CppSQLite3DB.h"
#include "dataaccess/crypt/SQLiteDBKey.h"
#include "tests/support/TempRoot.h"

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace VaultrowTest {

constexpr const char* kMachineId = "5f1e2d3c4b5a69788796a5b4c3d2e1f1";
constexpr uint32_t kMachineSerial = 0x50000001;

class CAgentRootTest : public QvTest::CTempRootTest {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string DbPath() const;
    std::string KeyFilePath() const;
    // Sets HKLM\Software\Quorvane\Corrivon "RecryptDb".
    void SetRecryptDb(uint32_t value);

    // A database at `path` with one row in table t, under the key of
    // `kind`/`value` (kind 1: plain).
    static void MakeDatabase(const std::string& path, int kind, uint32_t value);
    // The probe answer for the file under that key (0 fits, 26 does not).
    static int Probe(const std::string& path, int kind, uint32_t value);
};

std::wstring Wide(const std::string& s);

// Another connection in the middle of its write transaction: `holder` takes
// the write lock (BEGIN IMMEDIATE) and commits as soon as SQLite makes
// `watched` wait for it. A writer that waits for the lock goes on then; one
// that SQLite fails at once (it does not wait for a lock asked for inside a
// read transaction: that could deadlock) fails, and the holder is still in
// the way afterwards. The watched connection's busy time-out comes back at
// the end.
class CWriterInTheWay {
public:
    CWriterInTheWay(CppSQLite3DB& holder, CppSQLite3DB& watched) : m_holder(holder), m_watched(watched)
    {
        m_holder.ExecDML("BEGIN IMMEDIATE");
        sqlite3_busy_handler(m_watched.Handle(), &OnBusy, this);
    }
    ~CWriterInTheWay()
    {
        sqlite3_busy_timeout(m_watched.Handle(), m_watched.BusyTimeoutMs());
        if (!sqlite3_get_autocommit(m_holder.Handle()))
            sqlite3_exec(m_holder.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    CWriterInTheWay(const CWriterInTheWay&) = delete;
    CWriterInTheWay& operator=(const CWriterInTheWay&) = delete;

    // How often SQLite made the watched connection wait.
    int Waits() const { return m_waits; }

private:
    static int OnBusy(void* self, int)
    {
        auto* writer = static_cast<CWriterInTheWay*>(self);
        if (writer->m_waits++ == 0)
            sqlite3_exec(writer->m_holder.Handle(), "COMMIT", nullptr, nullptr, nullptr);
        return writer->m_waits < 100; // the lock is free after the commit: a few tries at most
    }

    CppSQLite3DB& m_holder;
    CppSQLite3DB& m_watched;
    int m_waits = 0;
};

} // namespace VaultrowTest
