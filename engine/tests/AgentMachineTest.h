#pragma once
// The machine an engine test runs on: the agent's base folder below the
// test root (where the encrypted database is made) and a machine id, from
// which the database key is derived.
#include "platform/text/Utf.h"
#include "tests/support/LogCapture.h"
#include "engine/folders/EngineFolders.h"

#include <filesystem>
#include <string>

namespace QvTest {

class CAgentMachineTest : public CLoggingTest {
protected:
    // Every logger below "App" at DEBUG into the log file "out", as "%t %m%n".
    void WriteDebugConfig() { WriteLevelConfig("DEBUG"); }
    void PrepareAgentMachine()
    {
        std::filesystem::create_directories(Root() + "/etc");
        WriteFileBytes(Root() + "/etc/machine-id", "5f1e2d3c4b5a69788796a5b4c3d2e1f1\n");
        std::filesystem::create_directories(Root() + "/base");
        SetEngineAgentFolders(Platform::CAgentFolders::FromBase(Root() + "/base/"));
    }
};

} // namespace QvTest
