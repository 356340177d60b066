// The flat interface: each export looks its client up in the process-wide
// registry and forwards to one operation. The registry lock is held only
// for the lookup, never while an operation runs, so a long RunSync does not
// block Cancel or QueryStatus of another thread; the call itself keeps its
// client alive until it returns.
#include "transfers/HaulmasterExports.h"

#include "platform/text/Utf.h"
#include "transfers/TagManifestParser.h"
#include "transfers/utils/ClientLog.h"
#include "transfers/client/TransferClient.h"
#include "transfers/joblog/JobLogProfile.h"
#include "dataaccess/SQLiteDBUtil.h"
#include "transfers/HAULProperties.h"
#include "utilities/CertMgr.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A client and the export calls running on it. UninitClient takes the entry
// out of the registry, then waits for the other threads' calls to end before
// it deletes the client: a call never runs on a freed client.
struct CClientEntry {
    std::unique_ptr<CTransferClient> client;
    std::vector<std::thread::id> callers; // one per call in flight
    // Set by UninitClient when it ran from inside a call on the same thread:
    // that thread's outermost call deletes the client as it ends.
    bool deleteOnLastOwnCall = false;
    std::thread::id deleter;
};

struct CClientRegistry {
    std::mutex lock;
    std::condition_variable callEnded;
    std::map<int, std::shared_ptr<CClientEntry>> clients;
    int counter = 0; // the last id handed out
};

// Never destroyed: at process exit no static destructor tears a client
// down under one of its threads (the caller uninitialises its clients).
CClientRegistry& Registry()
{
    static CClientRegistry* s_registry = new CClientRegistry;
    return *s_registry;
}

CLogger& FuncLog()
{
    static CLogger* s_logger = new CLogger("Mgr.Func");
    return *s_logger;
}

std::size_t CallsOf(const CClientEntry& entry, std::thread::id thread)
{
    return static_cast<std::size_t>(std::count(entry.callers.begin(), entry.callers.end(), thread));
}

void DeleteClient(std::unique_ptr<CTransferClient> owned)
{
    QVN_LOG(FuncLog(), DEBUG, L"METHOD::UninitClient::delete TransferClient");
    // From the client's own callback the client cannot wait for the thread
    // it runs on: it goes when that thread is done with it.
    if (owned && owned->DeleteAfterStateThread())
        owned.release();
    owned.reset();
}

// One export call on a client: keeps the client from being deleted under it.
class CClientCall {
public:
    CClientCall() = default;
    explicit CClientCall(std::shared_ptr<CClientEntry> entry) : m_entry(std::move(entry)) {}
    CClientCall(const CClientCall&) = delete;
    CClientCall& operator=(const CClientCall&) = delete;
    CClientCall(CClientCall&& other) noexcept = default;
    ~CClientCall() { End(); }

    explicit operator bool() const { return m_entry != nullptr; }
    CTransferClient* operator->() const { return m_entry->client.get(); }

private:
    void End()
    {
        if (!m_entry)
            return;
        std::unique_ptr<CTransferClient> doomed;
        {
            CClientRegistry& registry = Registry();
            std::lock_guard<std::mutex> lock(registry.lock);
            const std::thread::id self = std::this_thread::get_id();
            auto& callers = m_entry->callers;
            callers.erase(std::find(callers.begin(), callers.end(), self));
            if (m_entry->deleteOnLastOwnCall && m_entry->deleter == self && CallsOf(*m_entry, self) == 0)
                doomed = std::move(m_entry->client);
            registry.callEnded.notify_all();
        }
        m_entry.reset();
        if (doomed)
            DeleteClient(std::move(doomed));
    }

    std::shared_ptr<CClientEntry> m_entry;
};

CClientCall Find(int id)
{
    CClientRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.lock);
    auto found = registry.clients.find(id);
    if (found == registry.clients.end())
        return CClientCall();
    found->second->callers.push_back(std::this_thread::get_id());
    return CClientCall(found->second);
}

CClientCall FindOrLog(int id)
{
    CClientCall client = Find(id);
    if (!client)
        QVN_LOG(FuncLog(), ERROR, L"There is no such client");
    return client;
}

#define HAUL_ENTRY(name, id)                                                                  \
    QVN_TRACER(FuncLog(), name);                                                                  \
    QVN_LOG(FuncLog(), DEBUG, L"Calling HAUL API Func " << QVN_LOG_WIDEN(name) << L" HAUL Id:" << (id))

// The common shape: unknown id 0 (logged), else the operation's bool as 0 or 1.
#define HAUL_FORWARD(name, id, call)            \
    HAUL_ENTRY(name, id);                       \
    CClientCall client = FindOrLog(id);         \
    if (!client)                                \
        return 0;                               \
    return client->call ? 1 : 0

} // namespace

extern "C" {

int InitClient(int* id)
{
    QVN_TRACER(FuncLog(), "InitClient");
    CClientRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.lock);
    int chosen = registry.counter;
    if (registry.clients.count(chosen)) {
        if (chosen < INT_MAX && !registry.clients.count(chosen + 1)) {
            chosen = chosen + 1;
        } else {
            // Past the end of the id range: the lowest free id.
            chosen = 0;
            while (registry.clients.count(chosen))
                ++chosen;
        }
    }
    registry.counter = chosen;
    auto entry = std::make_shared<CClientEntry>();
    entry->client = std::make_unique<CTransferClient>(chosen);
    registry.clients.emplace(chosen, std::move(entry));
    if (id)
        *id = chosen;
    QVN_LOG(FuncLog(), DEBUG, L"***Calling HAUL API Func InitClient HAUL Id:" << chosen);
    return 1;
}

int UninitClient(int id)
{
    QVN_TRACER(FuncLog(), "UninitClient");
    CClientRegistry& registry = Registry();
    std::shared_ptr<CClientEntry> entry;
    {
        std::lock_guard<std::mutex> lock(registry.lock);
        auto found = registry.clients.find(id);
        if (found == registry.clients.end())
            return 1;
        // Out of the registry first: no new call finds it, and a second
        // UninitClient has nothing left to end.
        entry = std::move(found->second);
        registry.clients.erase(found);
    }
    QVN_LOG(FuncLog(), DEBUG, L"***Calling HAUL API Func UninitClient HAUL Id:" << id);
    entry->client->Shutdown();
    std::unique_ptr<CTransferClient> owned;
    {
        std::unique_lock<std::mutex> lock(registry.lock);
        const std::thread::id self = std::this_thread::get_id();
        registry.callEnded.wait(lock, [&] { return entry->callers.size() == CallsOf(*entry, self); });
        if (CallsOf(*entry, self) == 0) {
            owned = std::move(entry->client);
        } else {
            entry->deleteOnLastOwnCall = true;
            entry->deleter = self;
        }
    }
    if (owned)
        DeleteClient(std::move(owned));
    return 1;
}

int SetCallBackFunc(int id, HAULCallBackFunc callBack)
{
    HAUL_ENTRY("SetCallBackFunc", id);
    CClientCall client = Find(id);
    return client && client->SetCallBackFunc(callBack) ? 1 : 0;
}

int SetPreHeartBeatFunc(int id, HAULPreHeartBeatFunc preHeartBeat)
{
    HAUL_ENTRY("SetPreHeartBeatFunc", id);
    CClientCall client = Find(id);
    return client && client->SetPreHeartBeatFunc(preHeartBeat) ? 1 : 0;
}

int TestCallBackFunc() { return 1; }

const wchar_t* ConvertStatusEnumToStr(int id, int status)
{
    HAUL_ENTRY("ConvertStatusEnumToStr", id);
    CClientCall client = Find(id);
    return client ? client->ConvertStatusEnumToStr(status) : L"";
}

int SetCredentials(int id, const wchar_t* userName, const wchar_t* password)
{
    HAUL_ENTRY("SetCredentials", id);
    CClientCall client = Find(id);
    return client && client->SetCredentials(userName, password) ? 1 : 0;
}

int SetProxyPolicy(int id, int useProxy, int flags, const wchar_t* proxyList, const wchar_t* bypassList,
                   const wchar_t* userName, const wchar_t* password, const wchar_t* authType, const wchar_t* domain)
{
    HAUL_ENTRY("SetProxyPolicy", id);
    CClientCall client = Find(id);
    return client && client->SetProxyPolicy(useProxy, flags, proxyList, bypassList, userName, password, authType,
                                            domain)
               ? 1
               : 0;
}

int QueryStatus(int id, int* status)
{
    HAUL_ENTRY("QueryStatus", id);
    CClientCall client = FindOrLog(id);
    if (!client) {
        if (status)
            *status = 1;
        return 0;
    }
    if (status)
        *status = client->QueryStatus();
    return 1;
}

int SetStagingDir(int id, const wchar_t* folder) { HAUL_FORWARD("SetStagingDir", id, SetStagingDir(folder)); }

int SetRequestContext(int id, const wchar_t* context, int requestType)
{
    HAUL_FORWARD("SetRequestContext", id, SetRequestContext(context, requestType));
}

int Upload(int id, const wchar_t* url, const wchar_t* contentType, int parse, const wchar_t** data, int dataCount,
           const wchar_t** files, int fileCount)
{
    HAUL_FORWARD("Upload", id, Upload(url, contentType, parse, data, dataCount, files, fileCount));
}

int UploadUtf8(int id, const wchar_t* url, const wchar_t* contentType, int parse, HAULReadFunc read, void* context,
               size_t size, const wchar_t** files, int fileCount)
{
    HAUL_FORWARD("UploadUtf8", id, UploadUtf8(url, contentType, parse, read, context, size, files, fileCount));
}

int Cancel(int id) { HAUL_FORWARD("Cancel", id, Cancel()); }

int ScheduleDownload(int id, int interval, const wchar_t* baseURL, const wchar_t* manifestPath,
                     const wchar_t* newManifestPath, const wchar_t* stagedName)
{
    HAUL_ENTRY("ScheduleDownload", id);
    CClientCall client = FindOrLog(id);
    if (!client)
        return 0;
    return client->ScheduleDownload(interval, baseURL, manifestPath, L"", newManifestPath, stagedName);
}

const wchar_t* GetNewManifestCRC(int id)
{
    HAUL_ENTRY("GetNewManifestCRC", id);
    CClientCall client = FindOrLog(id);
    return client ? client->GetNewManifestCRC() : nullptr;
}

int IsServerBusy(int id) { HAUL_FORWARD("IsServerBusy", id, IsServerBusy()); }

int SetVariableMap(int id, HAULVariableMap* variables)
{
    HAUL_ENTRY("SetVariableMap", id);
    CClientCall client = FindOrLog(id);
    if (!client || !variables)
        return 0;
    client->SetVariableMap(*variables);
    return 1;
}

int GetServerVariableMap(int id, HAULVariableMap* variables)
{
    HAUL_ENTRY("GetServerVariableMap", id);
    CClientCall client = FindOrLog(id);
    if (!client || !variables)
        return 0;
    client->GetServerVariableMap(variables);
    return 1;
}

int SetManifestParser(int id, CManifestParser* parser)
{
    HAUL_ENTRY("SetManifestParser", id);
    CClientCall client = FindOrLog(id);
    if (!client)
        return 0;
    if (!parser) {
        QVN_LOG(FuncLog(), ERROR, L"couldn't cast to the right type of Manifest Parser");
        return 0;
    }
    client->SetManifestParser(parser);
    return 1;
}

int DownloadFiles(int id, const wchar_t** sources, const wchar_t** targets, int count)
{
    HAUL_FORWARD("DownloadFiles", id, DownloadFiles(sources, targets, count));
}

int DownloadFile(int id, const wchar_t* source, const wchar_t* target)
{
    QVN_TRACER(FuncLog(), "DownloadFile");
    QVN_LOG(FuncLog(), DEBUG, L"Calling HAUL API Func DownloadFileW HAUL Id:" << id);
    CClientCall client = FindOrLog(id);
    if (!client)
        return 0;
    const wchar_t* sources[] = {source};
    const wchar_t* targets[] = {target};
    return client->DownloadFiles(sources, targets, 1) ? 1 : 0;
}

int ClearJobLog()
{
    QVN_TRACER(FuncLog(), "ClearJobLog");
    QVN_LOG(FuncLog(), DEBUG, L"Calling HAUL API Func ClearJobLog");
    // A log that could not be written is not reported as emptied.
    if (CJobLogProfile::Instance().Clear())
        return 1;
    QVN_LOG(FuncLog(), ERROR, L"ClearJobLog: the job log could not be written");
    return 0;
}

int ApplyUpdate(int id, int apply) { HAUL_FORWARD("ApplyUpdate", id, ApplyUpdate(apply)); }

int EndApplyUpdate(int id, int type) { HAUL_FORWARD("EndApplyUpdate", id, EndApplyUpdate(type)); }

int HasBinaryUpdate(int id) { HAUL_FORWARD("HasBinaryUpdate", id, HasBinaryUpdate()); }

int SetTargetDir(int id, const wchar_t* key, const wchar_t* folder)
{
    HAUL_FORWARD("SetTargetDir", id, SetTargetDir(key, folder));
}

int Publish(int id, const wchar_t* url, const wchar_t** names, const wchar_t** files, int count, int parse)
{
    HAUL_FORWARD("Publish", id, Publish(url, names, files, count, parse));
}

int AddRequestContextPair(int id, const wchar_t* name, const wchar_t* value, int requestType)
{
    HAUL_FORWARD("AddRequestContextPair", id, AddRequestContextPair(name, value, requestType));
}

int SetSyncFlag(int id, int flag) { HAUL_FORWARD("SetSyncFlag", id, SetSyncFlag(flag)); }

int RunSync(int id) { HAUL_FORWARD("RunSync", id, RunSync()); }

int Rollback(int id) { HAUL_FORWARD("Rollback", id, Rollback()); }

int IsRollbackAllowed(int id) { HAUL_FORWARD("IsRollbackAllowed", id, IsRollbackAllowed()); }

int SetAppID(int id, const wchar_t* appId) { HAUL_FORWARD("SetAppID", id, SetAppID(appId)); }

int SetGlobalDataDir(int id, const wchar_t* folder) { HAUL_FORWARD("SetGlobalDataDir", id, SetGlobalDataDir(folder)); }

int SetScheduleDownloadFreq(int id, int ms)
{
    HAUL_ENTRY("SetScheduleDownloadFreq", id);
    CClientCall client = FindOrLog(id);
    return client ? client->SetScheduleDownloadFreq(ms) : 0;
}

int SetMaxScheduleDownloadFreq(int id, int ms)
{
    HAUL_ENTRY("SetMaxScheduleDownloadFreq", id);
    CClientCall client = FindOrLog(id);
    return client ? client->SetMaxScheduleDownloadFreq(ms) : 0;
}

int SetTimeOut(int id, int ms)
{
    HAUL_ENTRY("SetTimeOut", id);
    CClientCall client = FindOrLog(id);
    return client ? client->SetTimeOut(ms) : 0;
}

int SetBaseURL(int id, const wchar_t* url) { HAUL_FORWARD("SetBaseURL", id, SetBaseURL(url)); }

int SetFileMediaType(int id, int type) { HAUL_FORWARD("SetFileMediaType", id, SetFileMediaType(type)); }

int SetJobType(int id, int type) { HAUL_FORWARD("SetJobType", id, SetJobType(type)); }

int SetAgentBaseFolder(const char* base)
{
    // The libraries below this one are handed the same folders: where they
    // are the engine's too, the engine gave them these already.
    if (base && base[0] == '/') {
        const Platform::CAgentFolders folders = Platform::CAgentFolders::FromBase(base);
        CHAULProperties::Instance().SetAgentFolders(folders);
        CSQLiteDBUtil::SetAgentFolders(folders);
        UTILS::ICertMgr::SetLogsFolder(folders.Logs());
        return 1;
    }
    QVN_LOG(FuncLog(), ERROR, L"[SetAgentBaseFolder] no absolute base folder given: \""
                                  << (base ? Platform::Utf8ToWide(base) : std::wstring(L"(null)")) << L"\"");
    return 0;
}

} // extern "C"
