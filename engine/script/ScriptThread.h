#pragma once
// CScriptThread: one of the engine's eight script workers. It sleeps until
// it has work, runs the script the pool assigns in its own Lua context,
// records the results and tells the scheduler it is free again. It also
// drains the engine messages published to it and acts only on the restart
// request a script of its own left there.
//
// Locks: the pool's lock may be held when the pool calls run, IsInUse,
// GetScript, SetCancelScript and InsertMsg, which take only this thread's
// small locks. ResetScriptContext is never called under the pool's lock: it
// waits for a running script to end, and a script may take the pool's lock
// (through a repository change callback).
#include "engine/folders/EngineFolders.h"
#include "engine/script/ScriptHost.h"
#include "engine/script/ScriptResultRecorder.h"
#include "engine/threads/ThreadMgr.h"

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Vaultrow {
class CScript;
}
namespace Platform {
class IPowerControl;
}
class CMsgBase;
class CScriptLocalData;
class CScriptThread;
class CScriptThreadPool;
class IScriptManager;
class LuaScriptContext;

// A transfer a script is waiting for; cancelled from another thread.
class IRunningDownload {
public:
    virtual ~IRunningDownload() = default;
    virtual void Cancel() = 0;
};

// What the Lua layer reports, written to the log with the thread's name.
class CScriptLogger : public ScriptLogger {
public:
    CScriptLogger(CScriptThread* owner, const std::wstring& threadName);
    void Log(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    void LogError(const char* format, ...) override __attribute__((format(printf, 2, 3)));

private:
    CScriptThread* m_owner;
    std::wstring m_name;
};

class CScriptThread : public CSubThread {
public:
    // Hands a finished run to the recording (a test seam; the default is
    // CScriptResultRecorder).
    using Recorder = std::function<void(ScriptRunOutcome&&)>;

    CScriptThread(const QVN::basic_stringex<wchar_t>& name, IScriptManager* manager);
    // Leaves the pool it was added to.
    ~CScriptThread() override;

    int Init() override;
    void Run() override;
    void Done() override;

    // --- Called by the pool (any thread) ---
    // Assigns a script: false when the thread is in use or the script null.
    bool run(const boost::shared_ptr<Vaultrow::CScript>& script);
    bool IsInUse() const { return m_scriptInUse.load(); }
    // Asks a running script to stop at its next line and cancels its
    // download; a cancelled run records nothing.
    void SetCancelScript(bool cancel);
    bool IsCancelled() const { return m_cancelled.load(); }
    // Deletes the context and, with create, makes a new one. Waits for a
    // script running on this thread to end first.
    void ResetScriptContext(bool create);
    // When the current script was assigned, on the steady clock.
    std::chrono::steady_clock::time_point GetStartSteady() const;
    // 0 when the message was queued (the queue's result), 0 too without a queue.
    int InsertMsg(const boost::shared_ptr<CMsgBase>& message);

    // --- The thread's own ---
    void ProcessMsg(const boost::shared_ptr<CMsgBase>& message);
    // 0 ends the user's session, 1 and 8 power off, 2 restarts.
    bool Shutdown(unsigned int flags);
    // The result in UTF-8, taken over by the recording.
    void UpdateScriptResults(const std::wstring& actionId, std::string&& result, int sequence);

    // --- For the script functions, on this thread during a run ---
    boost::shared_ptr<Vaultrow::CScript> GetScript() const;
    boost::shared_ptr<CScriptLocalData> GetLocalData() const;
    void SetLocalData(const boost::shared_ptr<CScriptLocalData>& data);
    std::wstring GetThreadName() const;
    IScriptManager* GetScriptManager() const { return m_manager; }
    void SetDefer(int seconds) { m_defer = seconds; }
    // Source 2: set by the script.
    void SetErrorCode(int code)
    {
        m_errorCode = code;
        m_errorSource = 2;
    }
    void SetClearContext(bool clear) { m_clearContext = clear; }
    int GetDefer() const { return m_defer; }
    int GetErrorCode() const { return m_errorCode; }
    int GetErrorSource() const { return m_errorSource; }
    bool GetClearContext() const { return m_clearContext; }
    // _Download records its transfer here while it runs, null after.
    void SetRunningDownload(IRunningDownload* download);

    // --- Set-up, before the thread starts ---
    void SetRecorder(Recorder recorder) { m_recorder = std::move(recorder); }
    // Not owned; the default is the logind control.
    void SetPowerControl(Platform::IPowerControl* power) { m_power = power; }
    // Where the script functions read the agent's folders (none without).
    void SetAgentFolders(AgentFoldersSource folders) { m_agentFolders = std::move(folders); }
    Platform::CAgentFolders AgentFolders() const { return ReadAgentFolders(m_agentFolders); }
    // Where require looks in new contexts (empty: the engine folder).
    void SetModuleFolder(const std::string& folder) { m_moduleFolder = folder; }
    // The memory cap of new contexts, which bounds a script's local data
    // too (0: LuaScriptContext::kDefaultMemoryCap); for tests.
    void SetMemoryCap(std::size_t bytes) { m_memoryCap = bytes; }
    // The entries registered into every context, in table order.
    const std::vector<std::unique_ptr<ScriptFunctionEntry>>& GetFunctionEntries() const { return m_functions; }
    // Whether the thread has a context now (for tests and the pool's logs).
    bool HasContext() const;

private:
    friend class CScriptThreadPool;

    void OnQueueData();
    void OnShutdown();
    void Wake();
    // Sleeps until the stop flag, a message or a script is pending.
    void WaitForWork();
    bool HasWork() const;
    void DrainQueue();
    void RunScript();
    void ResetRunMembers();
    // Both with m_runLock held.
    void ResetContextLocked(bool create);
    void ClearContextAfterRun();
    // Deletes the context, then the logger and entries it refers to.
    void ReleaseContextAndEntries();
    std::wstring Tag() const; // "[Thread:" + name

    IScriptManager* m_manager;
    AgentFoldersSource m_agentFolders;
    // The loop sleeps on the flags below themselves: a waker sets its flag
    // and, when the loop is marked asleep, passes through m_wakeLock and
    // notifies, so the loop either sees the flag before it sleeps or is
    // asleep when told. Boost's condition keeps the sleep an interruption
    // point for a join that gives up.
    boost::mutex m_wakeLock;
    boost::condition_variable m_wakeCond;
    std::atomic<bool> m_sleeping{false};
    std::atomic<bool> m_stop{false};
    // A script is assigned (the base class's m_inUse is about the OS thread).
    std::atomic<bool> m_scriptInUse{false};
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_queuePending{false};
    std::atomic<bool> m_scriptPending{false};

    // Held by the thread for a whole run (context, execution, recording)
    // and by anyone who deletes or rebuilds the context.
    std::mutex m_runLock;
    // Guards the context pointer, which SetCancelScript reads while a run holds m_runLock.
    mutable std::mutex m_contextLock;
    std::unique_ptr<LuaScriptContext> m_context;
    std::unique_ptr<CScriptLogger> m_logger;
    std::vector<std::unique_ptr<ScriptFunctionEntry>> m_functions;

    std::recursive_mutex m_downloadLock;
    IRunningDownload* m_runningDownload = nullptr;

    // Guards the script and the local data, read by the pool while the thread changes them.
    mutable std::mutex m_scriptLock;
    boost::shared_ptr<Vaultrow::CScript> m_script;
    boost::shared_ptr<CScriptLocalData> m_localData;
    std::atomic<std::int64_t> m_startSteadyNs{0};

    // Per-run members: written by run before the wake and by the script
    // functions on this thread.
    bool m_clearContext = false;
    int m_defer = 0;
    int m_errorCode = 0;
    int m_errorSource = 0;
    int m_elapsedMs = 0;

    Recorder m_recorder;
    Platform::IPowerControl* m_power = nullptr;
    std::string m_moduleFolder;
    std::size_t m_memoryCap = 0;

    // Set by the pool's Add under the pool's lock; the destructor leaves it.
    std::atomic<CScriptThreadPool*> m_pool{nullptr};
};
