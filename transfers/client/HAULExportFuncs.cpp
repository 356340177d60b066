// The flat interface: each export looks its client up in the process-wide
// registry and forwards to one operation. The registry lock is held only
// for the lookup, never while an operation runs, so a long RunSync does not
// block Cancel or QueryStatus of another thread.
#include "transfers/HaulmasterExports.h"

#include "transfers/TagManifestParser.h"
#include "transfers/client/ClientLog.h"
#include "transfers/client/TransferClient.h"
#include "transfers/joblog/JobLogProfile.h"

#include <climits>
#include <map>
#include <memory>
#include <mutex>

namespace {

struct CClientRegistry {
    std::mutex lock;
    std::map<int, std::unique_ptr<CTransferClient>> clients;
    int counter = 0; // the last id handed out
};

// Never destroyed: at process exit no static destructor tears a client
// down under one of its threads (the caller uninitialises its clients).
CClientRegistry& Registry()
{
    static CClientRegistry* s_registry = new CClientRegistry;
    return *s_registry;
}

CLogger& Log()
{
    static CLogger* s_logger = new CLogger("Mgr.Func");
    return *s_logger;
}

CTransferClient* Find(int id)
{
    CClientRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.lock);
    auto found = registry.clients.find(id);
    return found == registry.clients.end() ? nullptr : found->second.get();
}

CTransferClient* FindOrLog(int id)
{
    CTransferClient* client = Find(id);
    if (!client)
        QVN_LOG(Log(), ERROR, L"There is no such client");
    return client;
}

#define HAUL_ENTRY(name, id)                                                                  \
    QVN_TRACER(Log(), name);                                                                  \
    QVN_LOG(Log(), DEBUG, L"Calling HAUL API Func " << QVN_LOG_WIDEN(name) << L" HAUL Id:" << (id))

// The common shape: unknown id 0 (logged), else the operation's bool as 0 or 1.
#define HAUL_FORWARD(name, id, call)            \
    HAUL_ENTRY(name, id);                       \
    CTransferClient* client = FindOrLog(id);    \
    if (!client)                                \
        return 0;                               \
    return client->call ? 1 : 0

} // namespace

extern "C" {

int InitClient(int* id)
{
    QVN_TRACER(Log(), "InitClient");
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
    registry.clients.emplace(chosen, std::make_unique<CTransferClient>(chosen));
    if (id)
        *id = chosen;
    QVN_LOG(Log(), DEBUG, L"***Calling HAUL API Func InitClient HAUL Id:" << chosen);
    return 1;
}

int UninitClient(int id)
{
    QVN_TRACER(Log(), "UninitClient");
    CTransferClient* client = Find(id);
    if (!client)
        return 1;
    QVN_LOG(Log(), DEBUG, L"***Calling HAUL API Func UninitClient HAUL Id:" << id);
    client->Shutdown();
    std::unique_ptr<CTransferClient> owned;
    {
        CClientRegistry& registry = Registry();
        std::lock_guard<std::mutex> lock(registry.lock);
        auto found = registry.clients.find(id);
        if (found != registry.clients.end()) {
            owned = std::move(found->second);
            registry.clients.erase(found);
        }
    }
    QVN_LOG(Log(), DEBUG, L"METHOD::UninitClient::delete TransferClient");
    // From the client's own callback the client cannot wait for the thread
    // it runs on: it goes when that thread is done with it.
    if (owned && owned->DeleteAfterStateThread())
        owned.release();
    owned.reset();
    return 1;
}

int SetCallBackFunc(int id, HAULCallBackFunc callBack)
{
    HAUL_ENTRY("SetCallBackFunc", id);
    CTransferClient* client = Find(id);
    return client && client->SetCallBackFunc(callBack) ? 1 : 0;
}

int SetPreHeartBeatFunc(int id, HAULPreHeartBeatFunc preHeartBeat)
{
    HAUL_ENTRY("SetPreHeartBeatFunc", id);
    CTransferClient* client = Find(id);
    return client && client->SetPreHeartBeatFunc(preHeartBeat) ? 1 : 0;
}

int TestCallBackFunc() { return 1; }

const wchar_t* ConvertStatusEnumToStr(int id, int status)
{
    HAUL_ENTRY("ConvertStatusEnumToStr", id);
    CTransferClient* client = Find(id);
    return client ? client->ConvertStatusEnumToStr(status) : L"";
}

int SetCredentials(int id, const wchar_t* userName, const wchar_t* password)
{
    HAUL_ENTRY("SetCredentials", id);
    CTransferClient* client = Find(id);
    return client && client->SetCredentials(userName, password) ? 1 : 0;
}

int SetProxyPolicy(int id, int useProxy, int flags, const wchar_t* proxyList, const wchar_t* bypassList,
                   const wchar_t* userName, const wchar_t* password, const wchar_t* authType, const wchar_t* domain)
{
    HAUL_ENTRY("SetProxyPolicy", id);
    CTransferClient* client = Find(id);
    return client && client->SetProxyPolicy(useProxy, flags, proxyList, bypassList, userName, password, authType,
                                            domain)
               ? 1
               : 0;
}

int QueryStatus(int id, int* status)
{
    HAUL_ENTRY("QueryStatus", id);
    CTransferClient* client = FindOrLog(id);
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

int Cancel(int id) { HAUL_FORWARD("Cancel", id, Cancel()); }

int ScheduleDownload(int id, int interval, const wchar_t* baseURL, const wchar_t* manifestPath,
                     const wchar_t* newManifestPath, const wchar_t* stagedName)
{
    HAUL_ENTRY("ScheduleDownload", id);
    CTransferClient* client = FindOrLog(id);
    if (!client)
        return 0;
    return client->ScheduleDownload(interval, baseURL, manifestPath, L"", newManifestPath, stagedName);
}

const wchar_t* GetNewManifestCRC(int id)
{
    HAUL_ENTRY("GetNewManifestCRC", id);
    CTransferClient* client = FindOrLog(id);
    return client ? client->GetNewManifestCRC() : nullptr;
}

int IsServerBusy(int id) { HAUL_FORWARD("IsServerBusy", id, IsServerBusy()); }

int SetVariableMap(int id, HAULVariableMap* variables)
{
    HAUL_ENTRY("SetVariableMap", id);
    CTransferClient* client = FindOrLog(id);
    if (!client || !variables)
        return 0;
    client->SetVariableMap(*variables);
    return 1;
}

int GetServerVariableMap(int id, HAULVariableMap* variables)
{
    HAUL_ENTRY("GetServerVariableMap", id);
    CTransferClient* client = FindOrLog(id);
    if (!client || !variables)
        return 0;
    client->GetServerVariableMap(variables);
    return 1;
}

int SetManifestParser(int id, CManifestParser* parser)
{
    HAUL_ENTRY("SetManifestParser", id);
    CTransferClient* client = FindOrLog(id);
    if (!client)
        return 0;
    if (!parser) {
        QVN_LOG(Log(), ERROR, L"couldn't cast to the right type of Manifest Parser");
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
    QVN_TRACER(Log(), "DownloadFile");
    QVN_LOG(Log(), DEBUG, L"Calling HAUL API Func DownloadFileW HAUL Id:" << id);
    CTransferClient* client = FindOrLog(id);
    if (!client)
        return 0;
    const wchar_t* sources[] = {source};
    const wchar_t* targets[] = {target};
    return client->DownloadFiles(sources, targets, 1) ? 1 : 0;
}

int ClearJobLog()
{
    QVN_TRACER(Log(), "ClearJobLog");
    QVN_LOG(Log(), DEBUG, L"Calling HAUL API Func ClearJobLog");
    // A log that could not be written is not reported as emptied.
    if (CJobLogProfile::Instance().Clear())
        return 1;
    QVN_LOG(Log(), ERROR, L"ClearJobLog: the job log could not be written");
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
    CTransferClient* client = FindOrLog(id);
    return client ? client->SetScheduleDownloadFreq(ms) : 0;
}

int SetMaxScheduleDownloadFreq(int id, int ms)
{
    HAUL_ENTRY("SetMaxScheduleDownloadFreq", id);
    CTransferClient* client = FindOrLog(id);
    return client ? client->SetMaxScheduleDownloadFreq(ms) : 0;
}

int SetTimeOut(int id, int ms)
{
    HAUL_ENTRY("SetTimeOut", id);
    CTransferClient* client = FindOrLog(id);
    return client ? client->SetTimeOut(ms) : 0;
}

int SetBaseURL(int id, const wchar_t* url) { HAUL_FORWARD("SetBaseURL", id, SetBaseURL(url)); }

int SetFileMediaType(int id, int type) { HAUL_FORWARD("SetFileMediaType", id, SetFileMediaType(type)); }

int SetJobType(int id, int type) { HAUL_FORWARD("SetJobType", id, SetJobType(type)); }

} // extern "C"
