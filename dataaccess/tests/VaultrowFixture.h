#pragma once
// A temporary machine root with a machine id, a base folder for the agent
// database and helpers to make and probe database files under given keys.
#include "dataaccess/db/CppSQLite3DB.h"
#include "dataaccess/crypt/SQLiteDBKey.h"
#include "tests/support/TempRoot.h"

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

} // namespace VaultrowTest
