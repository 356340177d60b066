#pragma once
// What the tests of the whole engine share: a process manager whose
// children a test can hold back or break, scripts that block until the
// test lets them go, stored actions mapped to events, and the log read back.
#include "Common/HAULDownloadHelper.h"
#include "dataaccess/Action.h"
#include "dataaccess/DAOFactory.h"
#include "dataaccess/EventActionMapping.h"
#include "dataaccess/IDeviceAttrQueueDAO.h"
#include "dataaccess/IScriptResultQueueDAO.h"
#include "dataaccess/Script.h"
#include "engine/Repository2.h"
#include "engine/RulewrightExports.h"
#include "engine/ScriptThreadPool.h"
#include "engine/procmgr/ProcMgr.h"
#include "engine/router/Router.h"
#include "engine/tests/AgentMachineTest.h"
#include "engine/threads/KeptThreads.h"
#include "platform/text/Utf.h"
#include "portability/BedrockSingleton.h"
#include "engine/folders/EngineFolders.h"
#include "utilities/SHA1.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace QvTest {

using namespace std::chrono_literals;

// SHA-1 as 40 lower-case hex digits: the digest stored and posted for a file.
inline std::string Sha1Hex(const std::string& bytes)
{
    CSHA1 sha;
    sha.Update(bytes.data(), bytes.size());
    sha.Final();
    return sha.ReportHashString(CSHA1::REPORT_HEX);
}

// Result and attribute rows still waiting for an upload (new or sent).
inline std::size_t QueuedRows()
{
    auto& factory = CBedrockSingleton<Vaultrow::CDAOFactory>::Instance();
    std::size_t rows = 0;
    for (int status : {0, 1})
        rows += factory.GetScriptResultQueueDAO()->GetScriptResultQueueList(status, L"0").size() +
                factory.GetDeviceAttrQueueDAO()->GetDeviceAttrQueueList(status, L"0").size();
    return rows;
}

// A host whose callbacks do nothing but record the states it is told.
namespace StubHost {
inline std::mutex& StatesLock()
{
    static std::mutex lock;
    return lock;
}
inline std::vector<std::wstring>& StateList()
{
    static std::vector<std::wstring> states;
    return states;
}
inline std::vector<std::wstring> States()
{
    std::lock_guard<std::mutex> lock(StatesLock());
    return StateList();
}
inline void ClearStates()
{
    std::lock_guard<std::mutex> lock(StatesLock());
    StateList().clear();
}
inline long Reserved(unsigned int, const wchar_t*) { return 0; }
inline long Remediate(const wchar_t*, const wchar_t*, unsigned int, unsigned int) { return 0; }
inline long NewActions(unsigned int) { return 0; }
inline long Notification(unsigned int, const wchar_t*, const wchar_t*) { return 0; }
inline long MessageBox(unsigned int, const wchar_t*, const wchar_t*, unsigned int, unsigned int*) { return 0; }
inline long DataChange(unsigned int, const wchar_t*) { return 0; }
inline long StateChanges(const wchar_t* state)
{
    std::lock_guard<std::mutex> lock(StatesLock());
    StateList().emplace_back(state);
    return 0;
}
inline long Dialog(unsigned int, const wchar_t*, const wchar_t*, unsigned int, unsigned int, int, const wchar_t*,
                   const wchar_t*, const wchar_t*, unsigned int*)
{
    return 0;
}
// InitializeRulewright with these callbacks.
inline int Initialize(int mode)
{
    return InitializeRulewright(0, &Reserved, &Reserved, &Remediate, &NewActions, &Notification, &MessageBox,
                                &DataChange, &StateChanges, &Dialog, mode, false);
}
} // namespace StubHost

inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The engine's process manager, with the router's scheduled download
// answering "an update waits" (so nothing resumes the scheduler but the
// test) when holdScheduler is set, and no router at all when failRouter is.
class CTestProcMgr : public CProcMgr {
public:
    CTestProcMgr(bool serviceMode, bool holdScheduler, bool failRouter = false)
        : CProcMgr(serviceMode), m_holdScheduler(holdScheduler), m_failRouter(failRouter)
    {
        SetTimeouts(20000, 2000);
    }
    bool StartAndWait() { return Start() == 1 && WaitToRun(); }
    // Stops it, waits for its thread and deletes it: false when it was kept.
    static bool StopAndDelete(CProcMgr* manager)
    {
        manager->Stop();
        WaitUntil([&] { return manager->GetDoneEvent()->isSignalled(); }, 30s);
        return CKeptThreads::DeleteManager(manager);
    }

protected:
    CRouter* NewRouter() override
    {
        if (m_failRouter)
            return nullptr;
        CRouter* router = CProcMgr::NewRouter();
        // The engine's stop stays: it takes the router's update hook away
        // again, which a later test's download would otherwise reach.
        if (router && m_holdScheduler)
            router->SetScheduledDownload([](ISchedulerHost*) { return 3; }, [] { return false; },
                                         [] { StopScheduledDownload(); });
        return router;
    }

private:
    const bool m_holdScheduler;
    const bool m_failRouter;
};

class CEngineTest : public CAgentMachineTest {
protected:
    void SetUp() override
    {
        CAgentMachineTest::SetUp();
        WriteDebugConfig();
        PrepareAgentMachine();
        Pool().ResetAll();
        CRouter::ResetPassCountersForTests();
    }
    void TearDown() override
    {
        for (auto& fifo : m_fifos)
            if (!fifo.second)
                Release(fifo.first, 2s);
        WaitUntil([] { return CKeptThreads::Reap() == 0; }, 20s);
        Pool().ResetAll();
        Repo().SetOnChangeCallback(nullptr);
        Repo().Clear();
        SetEngineAgentFolders(Platform::CAgentFolders());
        CAgentMachineTest::TearDown();
    }

    static CScriptThreadPool& Pool() { return CBedrockSingleton<CScriptThreadPool>::Instance(); }
    static CRepository2& Repo() { return CBedrockSingleton<CRepository2>::Instance(); }
    static Vaultrow::CDAOFactory& Factory() { return CBedrockSingleton<Vaultrow::CDAOFactory>::Instance(); }

    static std::wstring Profile(const wchar_t* key)
    {
        const auto entry = Factory().GetUserProfileEntryDAO()->GetUserProfileEntry(key);
        return entry ? std::wstring(entry->GetValue().c_str()) : L"<none>";
    }
    static void SetProfile(const wchar_t* key, const wchar_t* value)
    {
        ASSERT_TRUE(Factory().GetUserProfileEntryDAO()->Save(boost::make_shared<Vaultrow::CUserProfileEntry>(key, value)));
    }

    // An action that runs only when an event mapped to it arrives; its one
    // script's result is what the code returns.
    static void SaveMappedAction(const std::wstring& id, const std::string& code, const std::wstring& event)
    {
        ASSERT_TRUE(Factory().GetActionDAO()->Save(boost::make_shared<Vaultrow::CAction>(
            id, L"name", L"", 1, L"file.lua", L"crc", QVN::_QvnTM{}, QVN::_QvnTM{}, 1, 0, 0, 0, L"1.0", L"Y")));
        ASSERT_TRUE(Factory().GetScriptDAO()->Save(boost::make_shared<Vaultrow::CScript>(
            id, 1, L"name", id + L"-s1", id + L".lua", reinterpret_cast<const unsigned char*>(code.data()),
            static_cast<int>(code.size()), L"crc", L"attr", L"", 0, 0, 0, L"", id, L"1.0", QVN::_QvnTM{}, 0.0, 0,
            0)));
        ASSERT_TRUE(Factory().GetEventActionMappingDAO()->Save(
            boost::make_shared<Vaultrow::CEventActionMapping>(event, id, L"")));
    }
    static std::string Result(const std::wstring& id)
    {
        const auto script = Factory().GetScriptDAO()->GetScript(id, 1);
        return script ? Platform::WideToUtf8(script->GetResult().c_str()) : "<none>";
    }

    // A script that waits inside a read of a pipe until the test lets it go.
    boost::shared_ptr<Vaultrow::CScript> BlockingScript(const std::string& name)
    {
        const std::string path = Root() + "/" + name + ".fifo";
        EXPECT_EQ(0, ::mkfifo(path.c_str(), 0600));
        m_fifos[path] = false;
        const std::string code = "local m = io.open('" + path + ".started', 'w'); m:close(); local f = io.open('" +
                                 path + "', 'r'); f:read('*l'); f:close(); return 'released'";
        const std::wstring id = Platform::Utf8ToWide(name);
        return boost::make_shared<Vaultrow::CScript>(id, 1, L"name", id + L"-s1", id + L".lua",
                                                     reinterpret_cast<const unsigned char*>(code.data()),
                                                     static_cast<int>(code.size()), L"crc", L"attr", 0, 0, L"", id,
                                                     L"1.0", 0.0, 0, 0);
    }
    bool RunBlocking(const std::string& name)
    {
        if (Pool().Run(BlockingScript(name)) != 0)
            return false;
        struct stat st;
        const std::string marker = Root() + "/" + name + ".fifo.started";
        return WaitUntil([&] { return ::stat(marker.c_str(), &st) == 0; });
    }
    bool Release(const std::string& name)
    {
        const std::string path = Root() + "/" + name + ".fifo";
        m_fifos[path] = true;
        return Release(path, 20s);
    }
    static bool Release(const std::string& path, std::chrono::milliseconds limit)
    {
        return WaitUntil(
            [&] {
                // Opens only while the script has the pipe open, so the line is not lost.
                const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd < 0)
                    return errno != ENXIO;
                const bool ok = ::write(fd, "go\n", 3) == 3;
                ::close(fd);
                return ok;
            },
            limit);
    }

    std::string Logged() const
    {
        std::string text;
        for (const std::string& name : Files("out"))
            text += Read(name);
        return text;
    }
    bool WaitLog(const std::string& part, std::size_t n = 1, std::chrono::milliseconds limit = 20s) const
    {
        if (WaitUntil([&] { return Count(Logged(), part) >= n; }, limit))
            return true;
        const std::string text = Logged();
        ADD_FAILURE() << "waited for \"" << part << "\" x" << n << "; log ends:\n"
                      << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
        return false;
    }

    std::map<std::string, bool> m_fifos;
};

} // namespace QvTest
