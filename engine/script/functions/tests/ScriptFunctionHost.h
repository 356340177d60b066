#pragma once
// What the tests of the script functions share: a script thread named ST2
// whose table functions are registered into a context of the test's own,
// and a fixture over a temporary machine root with a real encrypted
// database, a fresh repository, no host callbacks and a log read back line
// by line.
#include "dataaccess/DAOFactory.h"
#include "engine/Repository2.h"
#include "engine/hostlink/HostCallbacks.h"
#include "engine/script/LuaScriptContext.h"
#include "engine/script/ScriptLocalData.h"
#include "engine/script/ScriptThread.h"
#include "engine/script/functions/ScriptFunctions.h"
#include "engine/tests/LuaScriptTestSupport.h"
#include "engine/tests/ScriptTestManager.h"
#include "platform/text/Utf.h"
#include "engine/tests/AgentMachineTest.h"
#include "tests/support/LogCapture.h"
#include "engine/folders/EngineFolders.h"
#include "tests/support/Text.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace QvTest {

// A script thread named ST2 (never started: no queue) with a context
// holding the table's functions as the thread registers them (rows without
// a handler are left out); the functions reach the thread as their owner,
// as in a real run.
struct CFunctionHost {
    explicit CFunctionHost(IScriptManager* manager = nullptr,
                           std::size_t memoryCap = LuaScriptContext::kDefaultMemoryCap)
        : thread(new CScriptThread(L"ST2", manager)), data(boost::make_shared<CScriptLocalData>())
    {
        thread->SetLocalData(data);
        thread->SetAgentFolders(EngineAgentFolders);
        // As the engine's start does for the host's repository.
        CBedrockSingleton<CRepository2>::Instance().SetAgentFolders(EngineAgentFolders);
        context.reset(new LuaScriptContext(memoryCap));
        context->SetLogger(&logger);
        for (const ScriptFunctionRow& row : ScriptFunctionTable()) {
            if (!row.fn)
                continue;
            auto entry = std::make_unique<ScriptFunctionEntry>();
            entry->name = row.global;
            entry->fn = row.fn;
            context->RegisterFunction(thread.get(), entry.get());
            entries.push_back(std::move(entry));
        }
    }
    ~CFunctionHost() { context.reset(); } // before the entries it points at

    CRun Run(const std::string& code) { return RunChunk(*context, code, "=s"); }

    std::unique_ptr<CScriptThread> thread;
    boost::shared_ptr<CScriptLocalData> data;
    std::vector<std::unique_ptr<ScriptFunctionEntry>> entries;
    CKeepingLogger logger;
    std::unique_ptr<LuaScriptContext> context;
};

class CFunctionTest : public QvTest::CAgentMachineTest {
protected:
    void SetUp() override
    {
        QvTest::CAgentMachineTest::SetUp();
        WriteDebugConfig();
        PrepareAgentMachine();
        CBedrockSingleton<CRepository2>::DeleteInstance();
        SetHostCallbacks(HostCallbacks{});
        SetSysTrayStatus(0);
    }
    void TearDown() override
    {
        m_host.reset();
        if (m_manager) {
            EXPECT_TRUE(CScriptTestManager::StopAndDelete(m_manager));
        }
        SetHostCallbacks(HostCallbacks{});
        SetSysTrayStatus(0);
        CBedrockSingleton<CRepository2>::DeleteInstance();
        SetEngineAgentFolders(Platform::CAgentFolders());
        QvTest::CAgentMachineTest::TearDown();
    }

    // A fresh thread and context, so that the run members start cleared.
    CFunctionHost& Host(IScriptManager* manager = nullptr, std::size_t memoryCap = LuaScriptContext::kDefaultMemoryCap)
    {
        m_host.reset();
        m_host = std::make_unique<CFunctionHost>(manager, memoryCap);
        return *m_host;
    }
    // A started test manager with one real script thread named `name`, set
    // up by `prepare`.
    CScriptTestManager& Manager(const std::function<void(CScriptThread&)>& prepare, const wchar_t* name = L"ST0")
    {
        m_manager = new CScriptTestManager(1, [=](CScriptTestManager& m) {
            auto* thread = new CScriptThread(name, &m);
            thread->SetAgentFolders(EngineAgentFolders);
            prepare(*thread);
            m.AddThread(thread);
            return static_cast<unsigned short>(0);
        });
        EXPECT_TRUE(m_manager->StartAndWait());
        return *m_manager;
    }

    CRepository2& Repo() { return CBedrockSingleton<CRepository2>::Instance(); }
    Vaultrow::CDAOFactory& Factory() { return CBedrockSingleton<Vaultrow::CDAOFactory>::Instance(); }

    std::string Logged() const
    {
        std::string text;
        for (const std::string& name : Files("out"))
            text += Read(name);
        return text;
    }
    // The lines logged since the last call.
    std::vector<std::string> NewLines()
    {
        const std::string text = Logged();
        std::vector<std::string> lines;
        std::istringstream in(text.substr(std::min(m_seen, text.size())));
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines.push_back(line);
        }
        m_seen = text.size();
        return lines;
    }
    // Only the ERROR lines since the last call (the DAOs log at DEBUG too).
    std::vector<std::string> NewErrors()
    {
        std::vector<std::string> errors;
        for (const std::string& line : NewLines())
            if (line.rfind("ERROR ", 0) == 0)
                errors.push_back(line);
        return errors;
    }

    std::unique_ptr<CFunctionHost> m_host;
    CScriptTestManager* m_manager = nullptr;
    std::size_t m_seen = 0;
};

} // namespace QvTest
