// The scheduled client: its configuration at start, its suspension and
// re-configuration, and its release. The library is the proxies' one load
// and is never closed: the client's threads may be in our callbacks while
// the schedule stops, and other proxies' clients live in it as well.
#include "Common/HAULDownloadHelper.h"

#include "Common/EngineServices.h"
#include "Common/HAULProxy.h"
#include "Common/HAULScheduledClient.h"
#include "Common/HaulmasterTable.h"
#include "platform/product/AgentFolders.h"
#include "platform/fs/Paths.h"
#include "platform/text/UrlRules.h"
#include "platform/text/Utf.h"
#include "utilities/ImpersonateCurrentUser.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <mutex>
#include <shared_mutex>
#include <vector>

const wchar_t HAUL::kDefaultAppId[] = L"{F75F7582-94E9-A86C-3F74-99E2B1FB8482}";

namespace {

const char kAppIdPath[] = "/etc/quorvane/haulmaster.appid";
constexpr std::size_t kMaxAppIdSize = 4096;

// Written at start and stop on the router thread; read from the library's
// threads, hence atomics.
struct CUnitState {
    std::atomic<bool> loaded{false};
    std::atomic<int> clientId{-1};
    std::atomic<bool> hasClient{false}; // InitClient was called
    std::atomic<ISchedulerHost*> manager{nullptr};

    std::mutex contextLock;
    HAULVariableMap contextMap;

    std::mutex stopLock;
    std::condition_variable stopCond;
    bool stopping = false;

    std::atomic<long long> waitUnitMs{1000};
    // A push runs under the shared side: clearing the push (exclusive) waits
    // for a callback that is still reaching the router's queue.
    std::shared_mutex pushLock;
    HAUL::RouterPush routerPush;
    std::mutex hooksLock; // shutdownForTests
    std::function<void()> shutdownForTests;
};

// Never destroyed: a late callback at exit still finds it.
CUnitState& State()
{
    static CUnitState* state = new CUnitState;
    return *state;
}

std::wstring Value(const HAULVariableMap& vars, const wchar_t* name)
{
    const auto it = vars.find(name);
    return it == vars.end() ? std::wstring() : it->second;
}

bool HasValue(const HAULVariableMap& vars, const wchar_t* name) { return vars.find(name) != vars.end(); }

long long Number(const HAULVariableMap& vars, const wchar_t* name)
{
    return std::wcstoll(Value(vars, name).c_str(), nullptr, 10);
}

// Seconds as the library's int milliseconds: a huge setting is the longest
// time, a negative one 0 (which suspends where the library allows it).
int Milliseconds(long long seconds)
{
    if (seconds <= 0)
        return 0;
    return seconds >= INT_MAX / 1000 ? INT_MAX : static_cast<int>(seconds * 1000);
}

void LogVariableMap(const wchar_t* title, const HAULVariableMap& vars)
{
    if (!HAUL::Detail::Log().IsLoggingAllowed(DEBUG))
        return;
    QVN_LOG(HAUL::Detail::Log(), DEBUG, title);
    const std::wstring text = DescribeVariableMap(vars);
    std::size_t start = 0;
    for (std::size_t end = text.find(L'\n'); end != std::wstring::npos; end = text.find(L'\n', start)) {
        QVN_LOG(HAUL::Detail::Log(), DEBUG, text.substr(start, end - start));
        start = end + 1;
    }
}

std::wstring CurrentUserName()
{
    // The thread's effective user while it impersonates (per-thread ids).
    const boost::shared_ptr<UTILS::IImpersonateCurrentUser> impersonation = UTILS::IImpersonateCurrentUser::Create();
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    return found ? Platform::Utf8ToWide(found->pw_name) : std::wstring();
}

// The staging folder may hold program files before they are checked: only
// root may see or change it.
void RefuseStaging(const std::wstring& folder, const wchar_t* why)
{
    QVN_LOG(HAUL::Detail::Log(), ERROR,
            L"[HAUL::ScheduleDownload] Staging folder '" << folder << L"' cannot be made private: " << why);
}

// Whoever else owns the folder, or may rename it within its parent, could
// swap the staged files before they are applied.
const wchar_t* ForeignOwnership(const struct stat& folder, const struct stat& parent)
{
    if (folder.st_uid != ::geteuid())
        return L"it belongs to another user";
    if ((parent.st_uid != ::geteuid() && parent.st_uid != 0) || (parent.st_mode & 022) != 0)
        return L"its parent folder is writable by another user";
    return nullptr;
}

bool PrepareStagingFolder(const std::wstring& folder)
{
    std::string path = Platform::WideToUtf8(folder);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const std::string parentPath = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
    // Made as the host makes it; whatever is in its place is judged below.
    Platform::MakeAgentFolder(path, Platform::kAgentPrivateFolderMode);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int openError = errno;
    if (fd < 0) {
        RefuseStaging(folder, Platform::Utf8ToWide(std::strerror(openError)).c_str());
        return false;
    }
    struct stat own {};
    struct stat parent {};
    const wchar_t* refusal = nullptr;
    std::wstring error;
    if (::fstat(fd, &own) != 0 || ::stat(parentPath.c_str(), &parent) != 0 || ::fchmod(fd, 0700) != 0)
        error = Platform::Utf8ToWide(std::strerror(errno));
    else
        refusal = ForeignOwnership(own, parent);
    ::close(fd);
    if (!error.empty() || refusal) {
        RefuseStaging(folder, refusal ? refusal : error.c_str());
        return false;
    }
    return true;
}

bool RefuseServer(const wchar_t* where, const std::wstring& server)
{
    if (server.empty() || HAUL::IsAllowedServerUrl(server))
        return false;
    QVN_LOG(HAUL::Detail::Log(), ERROR, L"[" << where << L"] Server URL refused, only https is allowed: "
                                             << Platform::RedactUrlCredentials(server));
    return true;
}

// Exports taking the client id and one text or number; the others of each
// kind have the same type, or no longer compile where they are passed.
using IdTextEntry = decltype(&::SetAppID);
using IdIntEntry = decltype(&::SetJobType);

// The export's result; 0 when the library lacks it (`bound` then says so).
int CallIdText(IdTextEntry entry, int id, const std::wstring& text, bool* bound = nullptr)
{
    if (bound)
        *bound = entry != nullptr;
    return entry ? entry(id, text.c_str()) : 0;
}

int CallIdInt(IdIntEntry entry, int id, int value, bool* bound = nullptr)
{
    if (bound)
        *bound = entry != nullptr;
    return entry ? entry(id, value) : 0;
}

// The steps of ScheduleDownload after the load; -1 when one stopped.
int ConfigureAndSchedule(int id)
{
    CLogger& log = HAUL::Detail::Log();
    const CHaulmasterExports& exports = HAUL::Detail::Exports();
    bool bound = false;
    if (CallIdText(exports.SetAppID, id, HAUL::ReadAppId(), &bound) != 1) {
        if (!bound)
            QVN_LOG(log, DEBUG, L"Couldn't get the Proc Addr of SetAppID");
        return -1;
    }
    HAULVariableMap vars;
    {
        std::lock_guard<std::mutex> lock(State().contextLock);
        vars = State().contextMap;
    }
    LogVariableMap(L"context map is:", vars);

    if (!exports.SetProxyPolicy) {
        QVN_LOG(log, DEBUG, L"Couldn't get the Proc Addr of SetProxyPolicy");
        return -1;
    }
    if (!SetHAULProxyPolicy(vars, exports, id))
        return -1;

    if (!exports.SetCallBackFunc)
        return -1;
    exports.SetCallBackFunc(id, &OnStateChange);
    if (!exports.SetPreHeartBeatFunc)
        return -1;
    exports.SetPreHeartBeatFunc(id, &PreHeartBeat);

    const Platform::CAgentFolders folders = CommonServices::Engine().AgentFolders();
    const std::wstring staging = Platform::Utf8ToWide(folders.Staging());
    if (!PrepareStagingFolder(staging) || CallIdText(exports.SetStagingDir, id, staging) != 1)
        return -1;

    const std::wstring policies = Platform::Utf8ToWide(folders.Policies());
    // Every deliverable installs in one folder: the library's is the engine's.
    const std::string library = CHAULProxy::LibraryPath();
    const std::wstring install = Platform::Utf8ToWide(library.substr(0, library.rfind('/') + 1));
    const auto setTargetDir = exports.SetTargetDir;
    const std::pair<const wchar_t*, std::wstring> targets[] = {
        {L"scripts", policies}, {L"binaries", install}, {L"bin", install}, {L"data", Platform::Utf8ToWide(folders.Base())},
        {L"script", policies},            {L"act", policies},     {L"files", policies},
    };
    for (const auto& [key, folder] : targets)
        if (!setTargetDir || setTargetDir(id, key, folder.c_str()) != 1)
            return -1;

    const auto setRequestContext = exports.SetRequestContext;
    if (!setRequestContext)
        return -1;
    const std::wstring context = Value(vars, kManifestFileCrcRequest);
    if (context.empty()) {
        QVN_LOG(log, ERROR, L"[HAUL::ScheduleDownload] Couldn't get the request context, download is aborted");
        return -1;
    }
    if (setRequestContext(id, context.c_str(), 0) != 1) {
        QVN_LOG(log, ERROR, L"[HAUL::ScheduleDownload] Couldn't set the request context, download is aborted");
        return -1;
    }

    const long long maxRetry = HasValue(vars, L"MAX_SYNC_RETRY") ? Number(vars, L"MAX_SYNC_RETRY") : 1200;
    if (CallIdInt(exports.SetMaxScheduleDownloadFreq, id, Milliseconds(maxRetry)) != 1)
        return -1;

    const std::wstring zipFileName = Value(vars, L"UPDATE_ZIP_FILE");
    const std::wstring server = Value(vars, L"SERVER");
    if (RefuseServer(L"HAUL::ScheduleDownload", server))
        return -1;
    long long interval = 120;
    if (HasValue(vars, L"SYNC_INTERVAL"))
        interval = std::max(Number(vars, L"SYNC_INTERVAL"), 10LL);

    if (!exports.SetVariableMap || exports.SetVariableMap(id, &vars) != 1)
        return -1;

    const int jobType = HasValue(vars, L"TRANSFER_JOB_TYPE") ? static_cast<int>(Number(vars, L"TRANSFER_JOB_TYPE")) : 1;
    const int jobResult = CallIdInt(exports.SetJobType, id, jobType, &bound);
    if (!bound)
        QVN_LOG(log, ERROR, L"[HAUL::ScheduleDownload] Couldn't get the Proc Address of SetJobType");
    if (jobResult != 1)
        return -1;

    const auto schedule = exports.ScheduleDownload;
    if (!schedule)
        return -1;
    const int result = schedule(id, Milliseconds(interval), server.c_str(), (policies + L"manifest.xml").c_str(),
                                (staging + L"manifest.xml").c_str(), zipFileName.c_str());
    return result == 1 || result == 3 ? result : -1;
}

} // namespace

// ---- shared with the update flow ----------------------------------------------

CLogger& HAUL::Detail::Log()
{
    static CLogger* logger = new CLogger("CRouter");
    return *logger;
}

const CHaulmasterExports& HAUL::Detail::Exports() { return CHAULProxy::Exports(); }

int HAUL::Detail::UpdatePolicy(const wchar_t* name, int defaultValue)
{
    return CommonServices::Engine().PolicyNumber(L"UPDATE_PLC", name, defaultValue);
}

int HAUL::Detail::ClientId() { return State().loaded.load() ? State().clientId.load() : -1; }

std::shared_ptr<HAUL::IRouterAnswer> HAUL::Detail::PushToRouter(RouterMessage message)
{
    std::shared_lock<std::shared_mutex> lock(State().pushLock);
    const RouterPush& push = State().routerPush;
    return push ? push(message) : nullptr;
}

bool HAUL::Detail::WaitForAnswer(IRouterAnswer& answer, int seconds)
{
    // Sliced so that both the router's answer and an engine stop end it.
    const auto limit = std::chrono::milliseconds(State().waitUnitMs.load() * seconds);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(State().stopLock);
    while (!answer.Answered()) {
        if (State().stopping)
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        State().stopCond.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                                      std::chrono::milliseconds(20)));
    }
    return true;
}

void HAUL::Detail::RequestShutdown()
{
    std::function<void()> forTests;
    {
        std::lock_guard<std::mutex> lock(State().hooksLock);
        forTests = State().shutdownForTests;
    }
    if (forTests)
        forTests();
    else
        CommonServices::Engine().ShutDown();
}

// ---- the unit's interface -------------------------------------------------------

void HAUL::SetContextMap(const HAULVariableMap& vars)
{
    std::lock_guard<std::mutex> lock(State().contextLock);
    State().contextMap = vars;
}

std::wstring HAUL::ReadAppId()
{
    const std::string path = Platform::RootedPath(kAppIdPath);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    const int openError = errno;
    if (fd < 0) {
        if (openError != ENOENT)
            QVN_LOG(Detail::Log(), ERROR, L"[HAUL::ScheduleDownload] Application id file '"
                                              << Platform::Utf8ToWide(path) << L"' cannot be opened, default used: "
                                              << Platform::Utf8ToWide(std::strerror(openError)));
        return kDefaultAppId;
    }
    struct stat st {};
    std::string bytes(kMaxAppIdSize, '\0');
    ssize_t size = -1;
    // Whoever can write the id chooses the library's state for root: root alone.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0)
        size = ::read(fd, bytes.data(), bytes.size());
    ::close(fd);
    if (size < 0 || static_cast<std::size_t>(size) >= kMaxAppIdSize) {
        QVN_LOG(Detail::Log(), ERROR, L"[HAUL::ScheduleDownload] Application id file '"
                                          << Platform::Utf8ToWide(path)
                                          << L"' ignored, default used: it must be a regular file of root's that "
                                             L"group and others cannot write");
        return kDefaultAppId;
    }
    bytes.resize(static_cast<std::size_t>(size));
    std::wstring id = Platform::Utf8ToWide(bytes);
    while (!id.empty() && std::iswspace(id.back()))
        id.pop_back();
    while (!id.empty() && std::iswspace(id.front()))
        id.erase(0, 1);
    return id.empty() ? std::wstring(kDefaultAppId) : id;
}

bool HAUL::IsAllowedServerUrl(const std::wstring& url) { return Platform::IsHttpsOrLoopbackHttp(url); }

void HAUL::SetWaitUnitForTests(std::chrono::milliseconds unit) { State().waitUnitMs.store(unit.count()); }

void HAUL::SetRouterPush(RouterPush push)
{
    std::unique_lock<std::shared_mutex> lock(State().pushLock);
    State().routerPush = std::move(push);
}

void HAUL::SetShutdownForTests(std::function<void()> shutdown)
{
    std::lock_guard<std::mutex> lock(State().hooksLock);
    State().shutdownForTests = std::move(shutdown);
}

void HAUL::SignalEngineStop()
{
    {
        std::lock_guard<std::mutex> lock(State().stopLock);
        State().stopping = true;
    }
    State().stopCond.notify_all();
}

void HAUL::ClearEngineStop()
{
    std::lock_guard<std::mutex> lock(State().stopLock);
    State().stopping = false;
}

int HAUL::ScheduleDownload(ISchedulerHost* manager)
{
    CUnitState& state = State();
    state.manager.store(manager);
    QVN_LOG(Detail::Log(), INFO, L"ScheduleDownload() username is: " << CurrentUserName());
    if (!CHAULProxy::LoadShared())
        return 0;
    state.loaded.store(true);

    const auto init = Detail::Exports().InitClient;
    if (!init)
        return StopScheduledDownload();
    state.hasClient.store(true);
    int id = -1;
    const int initResult = init(&id);
    // Kept whatever the result: a client the library made is released by id.
    state.clientId.store(id);
    if (initResult != 1)
        return StopScheduledDownload();
    const int result = ConfigureAndSchedule(id);
    return result < 0 ? StopScheduledDownload() : result;
}

int StopScheduledDownload()
{
    CUnitState& state = State();
    if (!state.loaded.load()) {
        HAUL::SetRouterPush(nullptr); // no client, no callbacks
        return 5;
    }
    if (state.hasClient.load()) {
        const auto uninit = HAUL::Detail::Exports().UninitClient;
        if (!uninit) {
            // The client stays; a router going away must not be reached by
            // it, nor keep its callbacks waiting.
            HAUL::SignalEngineStop();
            HAUL::SetRouterPush(nullptr);
            return 5;
        }
        // Waits of the update flow end first: the release joins its threads.
        HAUL::SignalEngineStop();
        uninit(state.clientId.load());
    }
    // The client's callbacks are over: none reaches the router from now on.
    HAUL::SetRouterPush(nullptr);
    state.loaded.store(false);
    state.clientId.store(-1);
    state.manager.store(nullptr);
    return 4;
}

bool SuspendHAULUpdate()
{
    const int id = HAUL::Detail::ClientId();
    if (id < 0)
        return false;
    if (CallIdInt(HAUL::Detail::Exports().SetScheduleDownloadFreq, id, 0) == 1)
        return true;
    QVN_LOG(HAUL::Detail::Log(), ERROR, L"failed to suspend update for HAUL: SetScheduleDownloadFreq");
    return false;
}

bool UpdateHAULForValueChange()
{
    const int id = HAUL::Detail::ClientId();
    if (id < 0)
        return false;
    CLogger& log = HAUL::Detail::Log();
    HAULVariableMap vars;
    GetHAULVariableMap(vars);
    LogVariableMap(L"new context map is:", vars);
    const std::wstring server = Value(vars, L"SERVER");

    const auto failed = [&log](const wchar_t* name) {
        QVN_LOG(log, ERROR, L"failed to update the policy value for HAUL: " << name);
        return false;
    };
    const CHaulmasterExports& exports = HAUL::Detail::Exports();
    if (CallIdInt(exports.SetScheduleDownloadFreq, id, Milliseconds(HAUL::Detail::UpdatePolicy(L"SYNC_INTERVAL", 120))) !=
        1)
        return failed(L"SetScheduleDownloadFreq");
    if (CallIdInt(exports.SetMaxScheduleDownloadFreq, id,
                  Milliseconds(HAUL::Detail::UpdatePolicy(L"MAX_SYNC_RETRY", 1200))) != 1)
        return failed(L"SetMaxScheduleDownloadFreq");
    // A refused server keeps the one set before; the other settings still go.
    const bool serverRefused = RefuseServer(L"HAUL::UpdateHAULForValueChange", server);
    if (!serverRefused && CallIdText(exports.SetBaseURL, id, server) != 1)
        return failed(L"SetBaseURL");
    if (!exports.SetVariableMap || exports.SetVariableMap(id, &vars) != 1)
        return false;
    bool bound = false;
    const int jobResult =
        CallIdInt(exports.SetJobType, id, HAUL::Detail::UpdatePolicy(L"TRANSFER_JOB_TYPE", 1), &bound);
    if (!bound)
        QVN_LOG(log, ERROR, L"[HAUL::UpdateHAULForValueChange] Couldn't get the Proc Address of SetJobType");
    if (jobResult != 1)
        return false;
    if (!exports.SetProxyPolicy)
        QVN_LOG(log, DEBUG, L"Couldn't get the Proc Addr of SetProxyPolicy");
    return SetHAULProxyPolicy(vars, exports, id) && !serverRefused;
}
