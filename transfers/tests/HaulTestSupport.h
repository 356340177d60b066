#pragma once
// Shared by the library's tests: a machine root with a log folder whose
// logger "App" writes every record at DEBUG and above to one file.
#include "dataaccess/SQLiteDBUtil.h"
#include "tests/support/LogCapture.h"
#include "transfers/HAULProperties.h"
#include "utilities/CertMgr.h"

#include <string>

namespace HaulTest {

// The agent's folders below `base` for this library and the ones below it,
// as SetAgentBaseFolder hands them on; empty: none (relative folders).
inline void UseAgentFolders(const std::string& base)
{
    const Platform::CAgentFolders folders =
        base.empty() ? Platform::CAgentFolders() : Platform::CAgentFolders::FromBase(base);
    CHAULProperties::Instance().SetAgentFolders(folders);
    CSQLiteDBUtil::SetAgentFolders(folders);
    UTILS::ICertMgr::SetLogsFolder(folders.Logs());
}

class CLoggedTest : public QvTest::CLoggingTest {
protected:
    void SetUp() override
    {
        CLoggingTest::SetUp();
        WriteLevelConfig("DEBUG");
    }

    // Everything logged so far.
    std::string Logged() const
    {
        std::string log;
        for (const std::string& name : Files("out"))
            log += Read(name);
        return log;
    }
};

} // namespace HaulTest
