/*
 * Keeps a worker thread asleep until a script, a message or a stop request arrives, then handles
 * it. Init connects the queue and shutdown signals and builds the Lua context, and Run loops over
 * the flags that other threads set before calling Wake. A script passes from run, which claims the
 * thread, through RunScript, which executes it, to UpdateScriptResults, which hands over the
 * outcome; the loop then clears the per-run state and frees the claim. m_runLock keeps a run and a
 * context rebuild apart, while smaller locks guard the pointers other threads read.
 */
#include "engine/script/ScriptThread.h"

#include "dataaccess/DAOTransaction.h"
#include "dataaccess/Script.h"
#include "engine/ScriptThreadPool.h"
#include "engine/messages/Messages.h"
#include "engine/messages/MsgQueue.h"
#include "engine/script/LuaScriptContext.h"
#include "engine/script/ScriptLocalData.h"
#include "engine/script/ScriptManager.h"
#include "engine/script/functions/ScriptFunctions.h"
#include "logging/Logger.h"
#include "platform/power/PowerControl.h"
#include "platform/text/Format.h"
#include "platform/text/Utf.h"

#include <boost/make_shared.hpp>

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <exception>

namespace {
CLogger s_scriptThreadLogger("CScriptThread");
CLogger s_scriptLogger("CScriptLogger");

// The script thread whose run is in progress on this OS thread: a context
// must not be rebuilt from inside the script that uses it.
thread_local const CScriptThread* t_running = nullptr;

class CRunningMark {
public:
    // Saves the previous mark and restores it in the destructor, so the mark is right again after
    // an early return or an exception, and marks can nest.
    explicit CRunningMark(const CScriptThread* thread) : m_previous(t_running) { t_running = thread; }
    ~CRunningMark() { t_running = m_previous; }
    CRunningMark(const CRunningMark&) = delete;
    CRunningMark& operator=(const CRunningMark&) = delete;

private:
    const CScriptThread* m_previous;
};

// A plain 64-bit count fits in an atomic, so run can store the start time and GetStartSteady can
// rebuild the time point without a lock.
std::int64_t SteadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The logind control, made on first use and shared: each call opens its own
// bus connection, so threads may use it at once.
Platform::IPowerControl& DefaultPowerControl()
{
    // Initialisation of a function-local static is thread-safe. If the constructor throws, the
    // object stays uninitialised and the next call tries again.
    static Platform::CLogindPowerControl s_power;
    return s_power;
}

std::wstring Hex(unsigned int value)
{
    // Sixteen characters leave ample room for a 32-bit value, which needs at most eight digits and
    // the terminator; 255 gives "ff".
    wchar_t buffer[16];
    std::swprintf(buffer, sizeof buffer / sizeof buffer[0], L"%x", value);
    return buffer;
}

} // namespace

// ---------------------------------------------------------------------------
// CScriptLogger

CScriptLogger::CScriptLogger(CScriptThread* owner, const std::wstring& threadName)
    : m_owner(owner), m_name(threadName.substr(0, 254))
{
}

// Scripts print whatever bytes they like: decoded strictly (an invalid
// sequence becomes U+FFFD) and written whole, however long.
#define QV_SCRIPT_LOGGER_WRITE(level)                                                                  \
    do {                                                                                               \
        if (static_cast<int>(level) > s_scriptLogger.m_logLevel.load(std::memory_order_relaxed))       \
            return;                                                                                    \
        va_list args;                                                                                  \
        va_start(args, format);                                                                        \
        std::string text;                                                                              \
        Platform::VFormat(text, std::string::npos, format, args);                                      \
        va_end(args);                                                                                  \
        QVN_LOG(s_scriptLogger, level, L"[Thread:" << m_name << L"] " << Platform::Utf8ToWide(text));  \
    } while (0)

// The macro's level test returns from this method before anything is formatted, so a suppressed
// line costs one atomic load. It has to expand inside the variadic method itself, because va_start
// needs that method's last named parameter, format.
void CScriptLogger::Log(const char* format, ...) { QV_SCRIPT_LOGGER_WRITE(INFO); }

void CScriptLogger::LogError(const char* format, ...) { QV_SCRIPT_LOGGER_WRITE(ERROR); }

#undef QV_SCRIPT_LOGGER_WRITE

// ---------------------------------------------------------------------------
// CScriptThread

CScriptThread::CScriptThread(const QVN::basic_stringex<wchar_t>& name, IScriptManager* manager)
    : CSubThread(name), m_manager(manager), m_localData(boost::make_shared<CScriptLocalData>())
{
}

CScriptThread::~CScriptThread()
{
    // The thread leaves the pool first, while its queue, context and script still exist. The
    // exchange also clears m_pool before Remove is called.
    if (CScriptThreadPool* pool = m_pool.exchange(nullptr))
        pool->Remove(this);
    QVN_LOG(s_scriptThreadLogger, INFO, Tag() << L"] Shutting down thread");
    delete m_pQueue.exchange(nullptr);
    // Done released them; a thread that never ran may still hold them.
    ReleaseContextAndEntries();
    {
        std::lock_guard<std::mutex> lock(m_scriptLock);
        m_script.reset();
        m_localData.reset();
    }
}

// The bracket is left open on purpose: each message that follows starts with "]". A thread named A
// logs "[Thread:A] Done thread".
std::wstring CScriptThread::Tag() const { return L"[Thread:" + std::wstring(m_name.c_str()); }

// Returns a copy of the shared pointer taken under the lock, so the caller's script stays alive
// even if ResetRunMembers drops the member a moment later. It is null when no script is assigned.
boost::shared_ptr<Vaultrow::CScript> CScriptThread::GetScript() const
{
    std::lock_guard<std::mutex> lock(m_scriptLock);
    return m_script;
}

boost::shared_ptr<CScriptLocalData> CScriptThread::GetLocalData() const
{
    std::lock_guard<std::mutex> lock(m_scriptLock);
    return m_localData;
}

void CScriptThread::SetLocalData(const boost::shared_ptr<CScriptLocalData>& data)
{
    std::lock_guard<std::mutex> lock(m_scriptLock);
    m_localData = data;
}

std::wstring CScriptThread::GetThreadName() const
{
    return m_name.c_str();
}

// Before the first assignment the stored count is 0, so this yields the clock's epoch and not a
// real start time.
std::chrono::steady_clock::time_point CScriptThread::GetStartSteady() const
{
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(m_startSteadyNs.load()));
}

// The answer is a snapshot: unless the caller holds m_runLock, another thread may delete or create
// the context right after it.
bool CScriptThread::HasContext() const
{
    std::lock_guard<std::mutex> lock(m_contextLock);
    return m_context != nullptr;
}

int CScriptThread::Init()
{
    QVN_LOG(s_scriptThreadLogger, INFO, Tag() << L"] Initializing thread");

    CMsgQueue* queue = CreateQueue();
    boost::signals2::connection queueConnection;
    if (queue)
        queueConnection = queue->Connect([this] { OnQueueData(); });
    // A default-constructed connection reports itself as not connected, so this one test covers
    // both a missing queue and a failed Connect. The manager check below works the same way.
    if (!queueConnection.connected()) {
        QVN_LOG(s_scriptThreadLogger, INFO, Tag() << L"] Error registering data in queue event ");
        return 1;
    }
    KeepConnection(queueConnection);


    CManagerThread* manager = GetManager();
    boost::signals2::connection shutdownConnection;
    if (manager)
        shutdownConnection = manager->ConnectShutdown([this] { OnShutdown(); });
    if (!shutdownConnection.connected()) {
        QVN_LOG(s_scriptThreadLogger, ERROR, Tag() << L"] Error registering shutdown event");
        return 1;
    }
    KeepConnection(shutdownConnection);

    {
        // The pool may rebuild the context from another thread at any time:
        // the logger and the entries change only under the run lock.
        std::lock_guard<std::mutex> run(m_runLock);
        // ResetContextLocked takes a non-null m_logger as the sign that the thread is initialised,
        // so the logger and the entries must both be in place before a context is asked for.
        m_logger = std::make_unique<CScriptLogger>(this, GetThreadName());
        m_functions.clear();
        for (const ScriptFunctionRow& row : ScriptFunctionTable()) {
            if (!row.fn || !row.global)
                continue; // not provided by this build: the global stays absent
            auto entry = std::make_unique<ScriptFunctionEntry>();
            entry->name = row.global;
            entry->fn = row.fn;
            m_functions.push_back(std::move(entry));
        }
    }

    // Called after the block above has released m_runLock: ResetScriptContext takes that lock
    // itself, and std::mutex cannot be locked twice by one thread.
    ResetScriptContext(true);

    QVN_LOG(s_scriptThreadLogger, INFO, Tag() << L"] Init complete");
    return 0;
}

void CScriptThread::OnQueueData()
{
    // The flag goes up before Wake, which relies on that order; the other way round, the loop
    // could test the flags, find nothing and sleep through the notification.
    m_queuePending.store(true);
    Wake();
}

void CScriptThread::OnShutdown()
{
    // The loop looks at this flag only between steps, so a script already executing is not
    // interrupted by it; that takes SetCancelScript.
    m_stop.store(true);
    Wake();
}

void CScriptThread::Wake()
{
    // The flag was set before this test, and the loop marks itself asleep
    // before its last look at the flags: one of the two sees the other.
    if (!m_sleeping.load())
        return;
    // Empty: passing through the lock is what orders the flag against a
    // loop that is between that look and its sleep. Notified outside it, so
    // the woken thread does not block on it at once.
    {
        boost::lock_guard<boost::mutex> lock(m_wakeLock);
    }
    m_wakeCond.notify_one();
}

bool CScriptThread::HasWork() const { return m_stop.load() || m_queuePending.load() || m_scriptPending.load(); }

void CScriptThread::WaitForWork()
{
    // The lock is held from the sleeping mark until wait releases it, so a waker that sees the
    // mark cannot notify in between. The loop tests the flags again after each wake, which also
    // covers spurious wake-ups.
    boost::unique_lock<boost::mutex> lock(m_wakeLock);
    m_sleeping.store(true);
    while (!HasWork())
        m_wakeCond.wait(lock);
    m_sleeping.store(false);
}

void CScriptThread::Run()
{
    QVN_LOG(s_scriptThreadLogger, INFO, Tag() << L"] Started thread");
    // Messages queued before the data signal was connected raised no flag.
    if (CMsgQueue* queue = GetQueue()) {
        if (queue->Size() > 0)
            m_queuePending.store(true);
    }
    while (!m_stop.load()) {
        WaitForWork();
        if (m_stop.load())
            break;

        // Cleared before draining, so a push during the drain is not lost.
        if (m_queuePending.exchange(false))
            DrainQueue();

        if (m_scriptPending.load()) {
            // Looked at again because draining the queue may have taken a while and a stop may
            // have come in meanwhile.
            if (m_stop.load())
                break;
            {
                std::lock_guard<std::mutex> run(m_runLock);
                try {
                    RunScript();
                } catch (const std::exception& e) {
                    QVN_LOG(s_scriptThreadLogger, ERROR,
                            Tag() << L"] The script run ended with an exception: " << Platform::Utf8ToWide(e.what()));
                } catch (...) {
                    QVN_LOG(s_scriptThreadLogger, ERROR, Tag() << L"] The script run ended with an exception");
                }
                // Cleared while the thread is still claimed. Once m_scriptInUse is false, run may
                // assign the next script and raise this flag, and clearing it after that would
                // lose the assignment.
                m_scriptPending.store(false);
                // Must come before ResetRunMembers, which sets m_clearContext back to false and
                // would make the script's request for a fresh context disappear.
                ClearContextAfterRun();
            }
            // Also done before the claim is released: afterwards the members may already belong to
            // the next script, and this would wipe it.
            ResetRunMembers();
            m_scriptInUse.store(false);
            // Only a caller waiting for the pool to empty hears of it here.
            if (CScriptThreadPool* pool = m_pool.load())
                pool->ScriptEnded();
            // Fired last, with m_runLock released and the thread free, so whoever reacts to the
            // completion can assign a script to this thread at once.
            if (m_manager && m_manager->Running())
                m_manager->FireScriptComplete();
        }
    }
}

void CScriptThread::DrainQueue()
{
    CMsgQueue* queue = GetQueue();
    // The size is read again on each pass, so messages pushed during the drain are handled too.
    // Exceptions are caught per message, so one that fails does not hold up those behind it.
    while (queue && queue->Size() > 0) {
        const boost::shared_ptr<CMsgBase> message = queue->Pop();
        if (!message) {
            QVN_LOG(s_scriptThreadLogger, ERROR, L"[Thread: " << m_name.c_str() << L"] Failed removing a CMsgQueue.");
            break;
        }
        try {
            ProcessMsg(message);
        } catch (const std::exception& e) {
            QVN_LOG(s_scriptThreadLogger, ERROR,
                    Tag() << L"] Processing a message ended with an exception: " << Platform::Utf8ToWide(e.what()));
        } catch (...) {
            QVN_LOG(s_scriptThreadLogger, ERROR, Tag() << L"] Processing a message ended with an exception");
        }
    }
}

// m_runLock is held.
void CScriptThread::RunScript()
{
    // Declared first and therefore destroyed last: the mark covers execution, recording and the
    // final garbage collection, all of which may run code that asks for a context reset.
    const CRunningMark mark(this);
    const boost::shared_ptr<Vaultrow::CScript> script = GetScript();
    if (!script)
        return;

    // The context can be absent because the last run asked for it to be cleared or because
    // creating it failed, so it is made on demand here. ResetScriptContext would refuse, since
    // this thread carries the running mark. Reading m_context without m_contextLock is fine
    // because it changes only under m_runLock, held here.
    if (!m_context)
        ResetContextLocked(true);
    if (!m_context) {
        QVN_LOG(s_scriptThreadLogger, ERROR,
                Tag() << L"] No script context: script " << script->GetScriptFilename().c_str() << L" not run");
        return;
    }
    // Device-attribute rows the run queues wait for its record: one commit.
    const Vaultrow::CQueueBatch queueBatch;

    // Each run starts from the local data stored with the script, replacing the null that
    // ResetRunMembers left.
    SetLocalData(boost::make_shared<CScriptLocalData>(script->GetLocalDataUtf8()));

    // A negative length is turned into 0 below; cast straight to size_t it would become a huge
    // count.
    const int codeLength = script->GetScriptCodeLen();
    std::string results;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    // Compiled once per text: a script runs again and again on its thread.
    const bool ok = m_context->ExecuteKept(script->GetScriptID(), script->GetScriptFilename(),
                                           reinterpret_cast<const char*>(script->GetScriptCode()),
                                           codeLength > 0 ? static_cast<std::size_t>(codeLength) : 0u, results, error);
    // Covers only the ExecuteKept call, not the recording, and drops fractions: 12.9 ms is stored
    // as 12.
    m_elapsedMs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());

    if (!ok) {
        // A failed run overrides what the script set itself. After SetErrorCode(7) the code is 7
        // and the source 2; if the script then fails, they become -1005 and 1.
        m_errorSource = 1;
        m_errorCode = -1005;
    }
    // A successful run keeps its results. A failed one reports the error text, or the results
    // gathered so far when that text is empty.
    std::string resultText = std::move(ok || error.empty() ? results : error);
    // Stored and uploaded as text: bad bytes become U+FFFD, as they always did.
    Platform::MakeValidUtf8(resultText);

    // The scheduler leaves a pending event here for this one run.
    if (const boost::shared_ptr<CScriptLocalData> data = GetLocalData()) {
        std::wstring event;
        if (data->Get(L"Event", event) && !event.empty())
            data->Put(L"Event", L"");
    }

    // Tested after the execution, so a cancel that arrives at any point while the script runs
    // still suppresses the recording.
    if (!m_cancelled.load())
        UpdateScriptResults(script->GetActionID(), std::move(resultText), script->GetActionSeq());

    m_context->CollectGarbage(true);
}

void CScriptThread::UpdateScriptResults(const std::wstring& actionId, std::string&& result, int sequence)
{
    // Gathers the per-run members into one value that is moved to the recorder. The error code,
    // source and elapsed time must therefore be set before this call.
    ScriptRunOutcome outcome;
    outcome.threadName = GetThreadName();
    outcome.actionId = actionId;
    outcome.sequence = sequence;
    outcome.result = std::move(result);
    outcome.errorCode = m_errorCode;
    outcome.errorSource = m_errorSource;
    outcome.defer = m_defer;
    outcome.elapsedMs = m_elapsedMs;
    if (const boost::shared_ptr<CScriptLocalData> data = GetLocalData()) {
        // Lets the recorder tell a run without local data from one whose data is merely empty.
        outcome.hasLocalData = true;
        outcome.localDataXml = data->GetXmlUtf8();
    }
    // Exceptions stop here, so a failed recording is logged and RunScript still goes on to collect
    // garbage.
    try {
        if (m_recorder)
            m_recorder(std::move(outcome));
        else
            CScriptResultRecorder().Record(std::move(outcome));
    } catch (const std::exception& e) {
        QVN_LOG(s_scriptThreadLogger, ERROR,
                Tag() << L"] Recording the results of action '" << actionId
                      << L"' ended with an exception: " << Platform::Utf8ToWide(e.what()));
    } catch (...) {
        QVN_LOG(s_scriptThreadLogger, ERROR,
                Tag() << L"] Recording the results of action '" << actionId << L"' ended with an exception");
    }
}

void CScriptThread::ResetRunMembers()
{
    // These plain members have no lock. They belong to whoever holds the claim in m_scriptInUse:
    // run before it raises m_scriptPending, and the loop from then until it releases the claim.
    m_clearContext = false;
    m_defer = 0;
    m_errorCode = 0;
    m_errorSource = 0;
    m_elapsedMs = 0;
    std::lock_guard<std::mutex> lock(m_scriptLock);
    m_script.reset();
    m_localData.reset();
}

// m_runLock is held.
void CScriptThread::ClearContextAfterRun()
{
    if (!m_clearContext || !HasContext())
        return;
    QVN_LOG(s_scriptThreadLogger, DEBUG, Tag() << L"] Start clearing up script context");
    ResetContextLocked(false);
    QVN_LOG(s_scriptThreadLogger, DEBUG, Tag() << L"] Successful cleared up script context");
}

bool CScriptThread::run(const boost::shared_ptr<Vaultrow::CScript>& script)
{
    // Both checks are made before returning, so a null script offered to a busy thread logs both
    // reasons.
    bool refused = false;
    if (m_scriptInUse.load()) {
        QVN_LOG(s_scriptThreadLogger, ERROR, L"[ScriptThread::run] Thread in use.");
        refused = true;
    }
    if (!script) {
        QVN_LOG(s_scriptThreadLogger, ERROR, L"[ScriptThread::run] NULL script.");
        refused = true;
    }
    if (refused)
        return false;
    bool expected = false;
    // This exchange is what decides. Two callers may both pass the check above, but only one can
    // turn the flag from false to true; the other is refused.
    if (!m_scriptInUse.compare_exchange_strong(expected, true)) {
        QVN_LOG(s_scriptThreadLogger, ERROR, L"[ScriptThread::run] Thread in use.");
        return false;
    }
    // Safe only after the claim is won: earlier, it could erase the script and error state of a
    // run in progress.
    ResetRunMembers();
    {
        std::lock_guard<std::mutex> lock(m_scriptLock);
        m_script = script;
    }
    m_startSteadyNs.store(SteadyNowNs());
    // Raised last, because it is what lets the loop start: the script, the cleared members and the
    // start time must be in place when the loop sees it.
    m_scriptPending.store(true);
    Wake();
    return true;
}

void CScriptThread::SetCancelScript(bool cancel)
{
    QVN_LOG(s_scriptThreadLogger, DEBUG,
            (cancel ? L"[ScriptThread::SetCancelScript] Cancelling the script"
                    : L"[ScriptThread::SetCancelScript] Un-Cancelling the script"));
    {
        // Flag and abort change together: a cancel and an un-cancel racing
        // each other cannot leave an aborted context with the flag clear.
        std::lock_guard<std::mutex> lock(m_contextLock);
        // The flag outlives the run: neither run nor ResetRunMembers touches it, so the thread
        // stays cancelled until this is called with false.
        m_cancelled.store(cancel);
        if (m_context)
            m_context->SetAbort(cancel);
    }
    if (!cancel)
        return;
    // Holding the lock across Cancel keeps the transfer alive: the script's
    // SetRunningDownload(nullptr) waits until Cancel returns. The mutex is recursive, so Cancel
    // may call back into SetRunningDownload on the same thread.
    std::lock_guard<std::recursive_mutex> lock(m_downloadLock);
    if (m_runningDownload) {
        QVN_LOG(s_scriptThreadLogger, DEBUG, L"[ScriptThread::SetCancelScript] Cancelling the HAUL script download");
        m_runningDownload->Cancel();
    }
}

void CScriptThread::SetRunningDownload(IRunningDownload* download)
{
    std::lock_guard<std::recursive_mutex> lock(m_downloadLock);
    m_runningDownload = download;
}

void CScriptThread::ResetScriptContext(bool create)
{
    // Without this test the thread would block on m_runLock, which its own run already holds.
    // t_running is per OS thread, so other threads pass the test and wait for the run to end.
    if (t_running == this) {
        QVN_LOG(s_scriptThreadLogger, ERROR,
                Tag() << L"] The script context cannot be reset from the script that runs in it");
        return;
    }
    std::lock_guard<std::mutex> run(m_runLock);
    ResetContextLocked(create);
}

// m_runLock is held.
void CScriptThread::ResetContextLocked(bool create)
{
    // The pointer is moved out under m_contextLock and the context closed afterwards. Meanwhile
    // HasContext and SetCancelScript see null instead of a context that is being torn down.
    std::unique_ptr<LuaScriptContext> old;
    {
        std::lock_guard<std::mutex> lock(m_contextLock);
        old = std::move(m_context);
    }
    if (old) {
        QVN_LOG(s_scriptThreadLogger, DEBUG, Tag() << L"] Deleting the script context");
        old.reset(); // outside m_contextLock: closing the state runs finalizers
    }
    if (!create)
        return;
    if (!m_logger) {
        // Before Init or after Done (the logger and the entries live from
        // one to the other): a context would lack its functions or outlive them.
        QVN_LOG(s_scriptThreadLogger, DEBUG, Tag() << L"] No script context while the thread is not initialised");
        return;
    }

    QVN_LOG(s_scriptThreadLogger, DEBUG, Tag() << L"] Creating the script context");
    // Built in a local and published only when complete, so SetCancelScript cannot reach a
    // half-built context. If creation fails, m_context stays null and the next run tries again.
    std::unique_ptr<LuaScriptContext> context;
    try {
        context = std::make_unique<LuaScriptContext>(m_memoryCap ? m_memoryCap : LuaScriptContext::kDefaultMemoryCap,
                                                     m_moduleFolder);
    } catch (const std::exception& e) {
        QVN_LOG(s_scriptThreadLogger, ERROR,
                Tag() << L"] Failed to create the script context: " << Platform::Utf8ToWide(e.what()));
        return;
    }
    context->SetLogger(m_logger.get());
    QVN_LOG(s_scriptThreadLogger, DEBUG, Tag() << L"] Register funcs for script context");
    // The context receives raw pointers to this thread and to the entries. The entries are owned
    // by m_functions, which must not be cleared while a context exists.
    for (const auto& entry : m_functions)
        context->RegisterFunction(this, entry.get());
    QVN_LOG(s_scriptThreadLogger, DEBUG, Tag() << L"] Register hook for script context");
    context->InstallAbortHook();
    // A new context starts clear even while the thread is cancelled: only
    // the recording is suppressed.
    context->SetAbort(false);
    {
        std::lock_guard<std::mutex> lock(m_contextLock);
        m_context = std::move(context);
    }
    QVN_LOG(s_scriptThreadLogger, DEBUG, Tag() << L"] Successfully created the script context");
}

int CScriptThread::InsertMsg(const boost::shared_ptr<CMsgBase>& message)
{
    CMsgQueue* queue = GetQueue();
    if (!queue) {
        QVN_LOG(s_scriptThreadLogger, ERROR, L"[ScriptThread::InsertMsg] m_pQueue is NULL.");
        return 0;
    }
    // Nothing is woken here directly: the queue's data signal, connected in Init, calls
    // OnQueueData, which does that.
    return queue->Push(false, message);
}

void CScriptThread::ProcessMsg(const boost::shared_ptr<CMsgBase>& message)
{
    QVN_TRACER(s_scriptThreadLogger, "_T(\"[CScriptThread::ProcessMsg] Received msg\")");
    // The cast yields null for other message types and for a null message; those are only traced
    // and dropped.
    if (const boost::shared_ptr<CMsgReboot> reboot = boost::dynamic_pointer_cast<CMsgReboot>(message)) {
        Shutdown(static_cast<unsigned int>(reboot->GetShutdownFlags()));
        return;
    }
    QVN_TRACER(s_scriptThreadLogger, "_T(\"[CScriptThread::ProcessMsg] Not processing msg\")");
}

bool CScriptThread::Shutdown(unsigned int flags)
{
    // The switch only chooses the log text; PowerActionForShutdownFlags below decides what
    // happens. Values are matched whole, not bit by bit, so 3 is not taken as 1 plus 2 but goes to
    // the default branch.
    switch (flags) {
    case 0:
        QVN_LOG(s_scriptThreadLogger, INFO, L"[ScriptThread::Shutdown] Logging off user.");
        break;
    case 1:
        QVN_LOG(s_scriptThreadLogger, INFO, L"[ScriptThread::Shutdown] Shutting down computer.");
        break;
    case 2:
        QVN_LOG(s_scriptThreadLogger, INFO, L"[ScriptThread::Shutdown] Rebooting computer.");
        break;
    case 4:
        QVN_LOG(s_scriptThreadLogger, INFO, L"[ScriptThread::Shutdown] Forcing shutdown.");
        break;
    case 8:
        QVN_LOG(s_scriptThreadLogger, INFO, L"[ScriptThread::Shutdown] Powering off computer.");
        break;
    default:
        QVN_LOG(s_scriptThreadLogger, INFO, L"[ScriptThread::Shutdown] uFlags = '" << Hex(flags) << L"'.");
        break;
    }

    const Platform::PowerAction action = Platform::PowerActionForShutdownFlags(static_cast<int>(flags));
    if (action == Platform::PowerAction::None) {
        QVN_LOG(s_scriptThreadLogger, ERROR,
                L"[ScriptThread::Shutdown] Refused uFlags = '"
                    << Hex(flags) << L"': not a log-off, power-off or reboot request.");
        return false;
    }
    Platform::PowerResult result;
    try {
        // Inside the try block because the first use of the default control constructs it, and
        // that may throw as well.
        Platform::IPowerControl& power = m_power ? *m_power : DefaultPowerControl();
        result = Platform::PerformPowerAction(power, action);
    } catch (const std::exception& e) {
        // An exception is turned into a failed result, so both kinds of failure are logged and
        // returned by the same code below.
        result.ok = false;
        result.error = e.what();
    }
    if (!result.ok) {
        QVN_LOG(s_scriptThreadLogger, ERROR,
                L"[ScriptThread::Shutdown] Failed " << Platform::PowerActionName(action) << L": "
                                                    << Platform::Utf8ToWide(result.error));
        return false;
    }
    return true;
}

void CScriptThread::Done()
{
    ReleaseContextAndEntries();
    QVN_LOG(s_scriptThreadLogger, INFO, Tag() << L"] Done thread");
}

void CScriptThread::ReleaseContextAndEntries()
{
    // Waits for a run in progress to end. Calling this again, as the destructor does after Done,
    // finds nothing left to release.
    std::lock_guard<std::mutex> run(m_runLock);
    // The context refers to the entries and the logger: it goes first.
    ResetContextLocked(false);
    // With the logger gone, ResetContextLocked declines to create a context until Init has run
    // again.
    m_logger.reset();
    m_functions.clear();
}
