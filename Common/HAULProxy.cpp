// One client of the file request manager per proxy. The library is opened
// once per process and never closed: other proxies' clients, their threads
// and the callbacks into this file may outlive any one proxy.
#include "Common/HAULProxy.h"

#include "Common/EngineServices.h"
#include "Common/HAULDownloadHelper.h"
#include "Common/HaulmasterTable.h"
#include "logging/Logger.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <type_traits>

namespace {

CLogger s_haulProxyLogger("CHAULProxy");

const char kLibraryName[] = "libHaulmaster.so";

// Process-wide; never destroyed, so a late callback at exit finds it.
struct CProxyLibraryState {
    std::mutex loadLock;
    // The table of the current load; null before it, and after a test
    // named another library until that one is loaded.
    std::atomic<const CHaulmasterExports*> exports{nullptr};
    // One table per library opened, kept as the libraries are (under loadLock).
    std::deque<CHaulmasterExports> tables;
    std::string pathForTests; // under loadLock
    std::atomic<int> loadCount{0};
    std::mutex mapLock;
    std::map<int, CHAULProxy*> proxies;
};

CProxyLibraryState& ProxyLibrary()
{
    static CProxyLibraryState* state = new CProxyLibraryState;
    return *state;
}

// The folder of the file holding this code (the engine library, or the
// program it is linked into), ending with "/"; empty when unknown.
std::string OwnFolder()
{
    Dl_info info{};
    link_map* map = nullptr;
    if (::dladdr1(reinterpret_cast<void*>(&OwnFolder), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0)
        return std::string();
    // The program comes first in the link map and its name may be a bare
    // argv[0]; the kernel knows its file.
    if (map && !map->l_prev) {
        char buffer[PATH_MAX];
        const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        if (n <= 0)
            return std::string();
        const std::string path(buffer, static_cast<std::size_t>(n));
        return path.substr(0, path.rfind('/') + 1);
    }
    return CHAULProxy::FolderOfFile(info.dli_fname ? info.dli_fname : "");
}

std::wstring ProxyVariable(const HAULVariableMap& vars, const wchar_t* name)
{
    const auto it = vars.find(name);
    return it == vars.end() ? std::wstring() : it->second;
}

} // namespace

bool SetHAULProxyPolicy(const HAULVariableMap& vars, const CHaulmasterExports& exports, int clientId)
{
    if (!exports.SetProxyPolicy)
        return false;
    bool useProxy = true;
    int flags = 1;
    std::wstring url, user, password, authType, domain;
    const auto disable = vars.find(L"DISABLE_PROXY");
    if (disable != vars.end() && disable->second == L"1") {
        useProxy = false;
    } else {
        user = ProxyVariable(vars, L"ProxyUserName");
        password = ProxyVariable(vars, L"ProxyPassword");
        authType = ProxyVariable(vars, L"ProxyAuthType");
        url = ProxyVariable(vars, L"ProxyURL");
        domain = ProxyVariable(vars, L"ProxyWinDomain");
        if (!url.empty())
            flags = 2;
    }
    return exports.SetProxyPolicy(clientId, useProxy ? 1 : 0, flags, url.c_str(), L"", user.c_str(), password.c_str(),
                                  authType.c_str(), domain.c_str()) == 1;
}

CHAULProxy::CHAULProxy() = default;

CHAULProxy::~CHAULProxy()
{
    QVN_TRACER(s_haulProxyLogger, "~CHAULProxy");
    if (!CHAULProxy::Uninitialize())
        QVN_LOG(s_haulProxyLogger, DEBUG, L"Uninitialize is failed");
}

std::string CHAULProxy::FolderOfFile(const std::string& loadedName)
{
    // The loader keeps the name the file was opened by, which may be
    // relative to the working folder of that time.
    if (loadedName.empty())
        return std::string();
    char* resolved = ::realpath(loadedName.c_str(), nullptr);
    if (!resolved)
        return std::string();
    const std::string path(resolved);
    ::free(resolved);
    return path.substr(0, path.rfind('/') + 1);
}

std::string CHAULProxy::LibraryPath()
{
    {
        std::lock_guard<std::mutex> lock(ProxyLibrary().loadLock);
        if (!ProxyLibrary().pathForTests.empty())
            return ProxyLibrary().pathForTests;
    }
    const std::string folder = OwnFolder();
    // Never a bare name: the loader would search the system's folders.
    return folder.empty() ? std::string() : folder + kLibraryName;
}

void CHAULProxy::UseLibraryForTests(const std::string& absolutePath)
{
    std::lock_guard<std::mutex> lock(ProxyLibrary().loadLock);
    if (ProxyLibrary().pathForTests == absolutePath)
        return; // same library: live clients keep their module
    ProxyLibrary().pathForTests = absolutePath;
    ProxyLibrary().exports = nullptr; // the old library stays open for its clients
}

int CHAULProxy::LoadCountForTests() { return ProxyLibrary().loadCount; }

const CHaulmasterExports& CHAULProxy::Exports()
{
    static const CHaulmasterExports unbound;
    const CHaulmasterExports* exports = ProxyLibrary().exports.load();
    return exports ? *exports : unbound;
}

void CHaulmasterExports::BindFrom(void* module)
{
    // dlsym's void* to a function pointer: the one cast of the bindings.
    const auto bind = [module](auto& entry, const char* name) {
        entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(::dlsym(module, name));
    };
#define QV_HAULMASTER_BIND(name) bind(name, #name);
    QV_HAULMASTER_EXPORTS(QV_HAULMASTER_BIND)
#undef QV_HAULMASTER_BIND
}

namespace {

// The library learns the agent's folders from the engine, never from a
// static it might share: a test program holds its own copy of the
// utilities, and the library's would otherwise write its database, logs and
// settings into the working folder. Set once, before any client exists.
void ShareBaseFolder(const CHaulmasterExports& exports)
{
    const std::string base = CommonServices::Engine().AgentFolders().Base();
    if (exports.SetAgentBaseFolder && !base.empty())
        exports.SetAgentBaseFolder(base.c_str());
}

} // namespace

bool CHAULProxy::Load()
{
    QVN_TRACER(s_haulProxyLogger, "Load");
    return LoadShared();
}

bool CHAULProxy::LoadShared()
{
    CProxyLibraryState& state = ProxyLibrary();
    if (state.exports.load())
        return true;
    std::string path = LibraryPath();
    std::lock_guard<std::mutex> lock(state.loadLock);
    if (state.exports.load())
        return true;
    if (!state.pathForTests.empty())
        path = state.pathForTests;
    // A failed load is the callers' to report: Load itself logs nothing.
    if (path.empty() || path[0] != '/')
        return false;
    void* module = ::dlopen(path.c_str(), RTLD_NOW);
    if (!module)
        return false;
    ++state.loadCount;
    CHaulmasterExports& exports = state.tables.emplace_back();
    exports.BindFrom(module);
    ShareBaseFolder(exports);
    state.exports = &exports;
    return true;
}

bool CHAULProxy::Unload()
{
    // Never closed: see the top of this file.
    QVN_TRACER(s_haulProxyLogger, "Unload");
    return true;
}

bool CHAULProxy::InitClient()
{
    if (m_hasClient.load())
        return true;
    const CHaulmasterExports& exports = Exports();
    if (!exports.InitClient) {
        QVN_LOG(s_haulProxyLogger, DEBUG, L"Couldn't get the Proc Addr of InitClient");
        return false;
    }
    int id = -1;
    if (exports.InitClient(&id) == 0) {
        m_hasClient = false;
        m_clientId = -1;
        return false;
    }
    m_hasClient = true;
    m_clientId = id;
    if (!exports.SetCallBackFunc)
        QVN_LOG(s_haulProxyLogger, DEBUG, L"Couldn't get the Proc Addr of SetCallBackFunc");
    if (!exports.SetCallBackFunc || exports.SetCallBackFunc(id, &CHAULProxy::StatusCallback) == 0) {
        // A client without its callback is no client: later calls must
        // fail the same way, not find it and go on.
        UninitClient();
        return false;
    }
    // A new client is a moment to bring the stored user data and proxy
    // settings up to date (and the scheduled client with them).
    PreHeartBeat(id);
    return true;
}

bool CHAULProxy::Initialize()
{
    if (!Load())
        return false;
    if (!InitClient()) {
        Unload();
        return false;
    }
    std::lock_guard<std::mutex> lock(ProxyLibrary().mapLock);
    ProxyLibrary().proxies.emplace(m_clientId.load(), this);
    return true;
}

bool CHAULProxy::LeaveIdMap()
{
    // Out of the map first: a late callback for this id then returns 0.
    std::lock_guard<std::mutex> lock(ProxyLibrary().mapLock);
    auto& proxies = ProxyLibrary().proxies;
    const auto it = proxies.find(m_clientId);
    if (it == proxies.end() || it->second != this)
        return false;
    proxies.erase(it);
    return true;
}

bool CHAULProxy::UninitClient()
{
    QVN_TRACER(s_haulProxyLogger, "UninitClient");
    if (!m_hasClient.load() && m_clientId == -1) {
        QVN_LOG(s_haulProxyLogger, DEBUG, L"no client to uninit");
        return true;
    }
    LeaveIdMap();
    const auto uninit = Exports().UninitClient;
    const int id = m_clientId;
    // Forgotten whatever the library answers: a client that could not be
    // released is not one to use again.
    m_hasClient = false;
    m_clientId = -1;
    if (!uninit) {
        QVN_LOG(s_haulProxyLogger, DEBUG, L"Couldn't get the Proc Addr of UninitClient");
        return false;
    }
    if (uninit(id) == 0) {
        QVN_LOG(s_haulProxyLogger, DEBUG, L"couldn't uninit the client");
        return false;
    }
    return true;
}

bool CHAULProxy::Uninitialize()
{
    QVN_TRACER(s_haulProxyLogger, "Uninitialize");
    if (m_clientId != -1 && !LeaveIdMap())
        QVN_LOG(s_haulProxyLogger, DEBUG, L"couldn't find the object in the map, this is wrong");
    return UninitClient();
}

int CHAULProxy::StatusCallback(int clientId, int status, const wchar_t* /*info*/)
{
    // Under the map lock: the proxy cannot leave the map, and so cannot be
    // destroyed, while it is notified. Called non-virtually for the same
    // reason (its destructor may be running).
    std::lock_guard<std::mutex> lock(ProxyLibrary().mapLock);
    const auto it = ProxyLibrary().proxies.find(clientId);
    if (it == ProxyLibrary().proxies.end())
        return 0;
    it->second->CHAULProxy::NotifyJobDone(status);
    return 1;
}

void CHAULProxy::NotifyJobDone(int status)
{
    QVN_TRACER(s_haulProxyLogger, "NotifyJobDone");
    std::lock_guard<std::mutex> lock(m_eventLock);
    m_lastStatus = status;
    m_signalled = true;
    m_event.notify_all();
}

bool CHAULProxy::WaitForCallback()
{
    QVN_LOG(s_haulProxyLogger, DEBUG, L"waiting for the callback");
    std::unique_lock<std::mutex> lock(m_eventLock);
    m_event.wait(lock, [this] { return m_signalled; });
    m_signalled = false; // auto-reset
    QVN_LOG(s_haulProxyLogger, DEBUG, L"got  the callback");
    return true;
}

int CHAULProxy::ClientId() const { return m_clientId; }

int CHAULProxy::LastStatus() const
{
    std::lock_guard<std::mutex> lock(m_eventLock);
    return m_lastStatus;
}

bool CHAULProxy::HasClient() const { return m_hasClient.load(); }

bool CHAULProxy::CallWithId(const char* exportName, IdIntEntry CHaulmasterExports::*entry, int argument)
{
    if (!Initialize())
        return false;
    // Read after Initialize: that is what loads the library.
    const IdIntEntry call = Exports().*entry;
    if (!call) {
        QVN_LOG(s_haulProxyLogger, DEBUG, L"Couldn't get the Proc Addr of " << exportName);
        return false;
    }
    if (call(m_clientId, argument) != 1) {
        QVN_LOG(s_haulProxyLogger, DEBUG, exportName << L" call is failed");
        return false;
    }
    return true;
}

bool CHAULProxy::SetTimeOut(int ms)
{
    QVN_TRACER(s_haulProxyLogger, "SetTimeOut");
    return CallWithId("SetTimeOut", &CHaulmasterExports::SetTimeOut, ms);
}

bool CHAULProxy::SetJobType(int type)
{
    QVN_TRACER(s_haulProxyLogger, "SetJobType");
    return CallWithId("SetJobType", &CHaulmasterExports::SetJobType, type);
}

bool CHAULProxy::Cancel()
{
    QVN_TRACER(s_haulProxyLogger, "Cancel");
    // Called from another thread than the owner's: it never creates the
    // client, it only stops the one that runs.
    if (!m_hasClient.load()) {
        QVN_LOG(s_haulProxyLogger, DEBUG, L"Cancel call is failed");
        return false;
    }
    const auto cancel = Exports().Cancel;
    if (!cancel) {
        QVN_LOG(s_haulProxyLogger, DEBUG, L"Couldn't get the Proc Addr of Cancel");
        return false;
    }
    if (cancel(m_clientId) != 1) {
        QVN_LOG(s_haulProxyLogger, DEBUG, L"Cancel call is failed");
        return false;
    }
    return true;
}

bool CHAULProxy::RunQueuedJobs()
{
    const auto runSync = Exports().RunSync;
    if (!runSync) {
        QVN_LOG(s_haulProxyLogger, DEBUG, L"Couldn't get the Proc Addr of RunSync");
        return false;
    }
    if (runSync(m_clientId) != 1) {
        QVN_LOG(s_haulProxyLogger, DEBUG, L"RunSync call is failed");
        return false;
    }
    return true;
}

bool CHAULProxy::SetProxyPolicy(bool useProxy, int flags, const std::wstring& proxy, const std::wstring& bypassList,
                                const std::wstring& userName, const std::wstring& password,
                                const std::wstring& authType, const std::wstring& domain)
{
    QVN_TRACER(s_haulProxyLogger, "SetProxyPolicy");
    if (!Initialize())
        return false;
    const CHaulmasterExports& exports = Exports();
    if (!exports.SetProxyPolicy) {
        QVN_LOG(s_haulProxyLogger, DEBUG, L"Couldn't get the Proc Addr of pSetProxyPolicy");
        return false;
    }
    bool sent;
    if (useProxy && flags == 1) {
        HAULVariableMap vars;
        GetHAULVariableMap(vars);
        sent = SetHAULProxyPolicy(vars, exports, m_clientId);
    } else {
        sent = exports.SetProxyPolicy(m_clientId, useProxy ? 1 : 0, flags, proxy.c_str(), bypassList.c_str(),
                                      userName.c_str(), password.c_str(), authType.c_str(), domain.c_str()) == 1;
    }
    if (!sent) {
        QVN_LOG(s_haulProxyLogger, DEBUG, L"SetProxyPolicy call is failed");
        return false;
    }
    return true;
}

bool CHAULProxy::GetServerVariableMap(HAULVariableMap& vars)
{
    const auto get = Exports().GetServerVariableMap;
    return get && get(m_clientId, &vars) == 1;
}

void CHAULProxy::ReportError(const std::wstring& what)
{
    const int err = errno;
    const uint32_t code = Platform::ErrnoToWin32(err);
    std::wstring message = Platform::Win32ErrorText(code);
    if (const char* loader = ::dlerror())
        message += (message.empty() ? L"" : L" ") + Platform::Utf8ToWide(loader);
    QVN_LOG(s_haulProxyLogger, INFO, what << L" failed with error " << code << L": " << message);
}
