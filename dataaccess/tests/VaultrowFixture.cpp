/*
 * Gives each test a machine root of its own, with a machine id and the agent folders pointed into
 * it, and undoes that afterwards. MakeDatabase and Probe open files with a single given key and
 * bypass the pool, so tests can prepare and check a file independently of the code that chooses
 * keys.
 */
#include "dataaccess/tests/VaultrowFixture.h"

#include "dataaccess/db/SQLite3DBPool.h"
#include "dataaccess/SQLiteDBUtil.h"
#include "platform/registry/Registry.h"
#include "platform/text/Utf.h"

#include <filesystem>

namespace VaultrowTest {

std::wstring Wide(const std::string& s) { return Platform::Utf8ToWide(s); }

void CAgentRootTest::SetUp()
{
    QvTest::CTempRootTest::SetUp();
    std::filesystem::create_directories(Root() + "/etc");
    QvTest::WriteFileBytes(Root() + "/etc/machine-id", std::string(kMachineId) + "\n");
    std::filesystem::create_directories(Root() + "/base");
    CSQLiteDBUtil::SetAgentFolders(Platform::CAgentFolders::FromBase(Root() + "/base/"));
}

void CAgentRootTest::TearDown()
{
    // Idle connections are closed while the folders still exist; the pool is shared by the whole
    // process and would carry them into the next test.
    CSQLite3DBPool::Instance().Purge(DbPath());
    CSQLiteDBUtil::SetAgentFolders(Platform::CAgentFolders());
    QvTest::CTempRootTest::TearDown();
}

std::string CAgentRootTest::DbPath() const { return Root() + "/base/Data/TalvoAgent.db"; }
std::string CAgentRootTest::KeyFilePath() const { return Root() + "/base/Logs/tlv_ms_log"; }

void CAgentRootTest::SetRecryptDb(uint32_t value)
{
    Platform::CRegKey key;
    ASSERT_EQ(0u, Platform::CRegKey::Create(Platform::HKEY_LOCAL_MACHINE, L"Software\\Quorvane\\Corrivon", key));
    ASSERT_EQ(0u, key.SetDword(L"RecryptDb", value));
}

void CAgentRootTest::MakeDatabase(const std::string& path, int kind, uint32_t value)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    CSQLiteDBKey key;
    key.AddKey(kind, value);
    CppSQLite3DB db;
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(0, db.OpenOne(Wide(path).c_str(), key.GetKey(0)));
    db.ExecDML("create table t (v text)");
    db.ExecDML("insert into t values ('kept')");
}

int CAgentRootTest::Probe(const std::string& path, int kind, uint32_t value)
{
    CSQLiteDBKey key;
    key.AddKey(kind, value);
    CppSQLite3DB db;
    // The result code is returned as it is, so a key that does not fit is an answer and not a
    // failure. The connection closes on return.
    return db.OpenOne(Wide(path).c_str(), key.GetKey(0));
}

} // namespace VaultrowTest
