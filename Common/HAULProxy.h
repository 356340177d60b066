#pragma once
// The engine's handle on one client of the file request manager
// ("libHaulmaster.so") for one short-lived job: a script's download or an
// upload. The library is loaded once per process from the engine's own
// folder and never unloaded; its exports are bound once, at that load, into
// a typed table (HaulmasterTable.h). The library's status callback finds
// its proxy through one locked map of client ids.
#include "Common/RequestContext.h"
#include "transfers/HaulmasterApi.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

struct CHaulmasterExports;

class CHAULProxy {
public:
    CHAULProxy();
    virtual ~CHAULProxy();
    CHAULProxy(const CHAULProxy&) = delete;
    CHAULProxy& operator=(const CHAULProxy&) = delete;

    // Records the status and wakes WaitForCallback.
    virtual void NotifyJobDone(int status);
    virtual bool SetTimeOut(int ms);
    virtual bool SetJobType(int type);
    // (true, 1): the agent's configured proxy settings (UPDATE_PLC) are sent
    // and the six texts ignored; anything else passes the texts unchanged.
    // Flags: 1 pre-configured proxy, 2 the given proxy, 4 no direct fallback.
    virtual bool SetProxyPolicy(bool useProxy, int flags, const std::wstring& proxy,
                                const std::wstring& bypassList, const std::wstring& userName,
                                const std::wstring& password, const std::wstring& authType,
                                const std::wstring& domain);
    // The library's variables of the last reply; neither initialises nor logs.
    virtual bool GetServerVariableMap(HAULVariableMap& vars);
    virtual bool Load();
    // Keeps the library loaded: clients of other proxies may live in it.
    virtual bool Unload();
    virtual bool UninitClient();
    virtual bool InitClient();
    // Load, then create the client (once) and enter it in the id map.
    virtual bool Initialize();
    virtual bool Uninitialize();
    virtual void ReportError(const std::wstring& what);
    // Waits, without a time limit, for the next status callback.
    virtual bool WaitForCallback();

    // Stops the running transfer; the one call another thread may make.
    bool Cancel();

    int ClientId() const;
    int LastStatus() const;
    bool HasClient() const;

    // The library's status callback for every proxy client: 1 when the id
    // belongs to a live proxy, else 0.
    static int StatusCallback(int clientId, int status, const wchar_t* info);

    // The absolute path that Load opens ("libHaulmaster.so" in the engine's
    // folder unless a test named another); empty when that folder is unknown.
    static std::string LibraryPath();
    // The absolute folder, ending with "/", of a file the loader opened by
    // that name (relative names against the working folder); empty when it
    // cannot be resolved.
    static std::string FolderOfFile(const std::string& loadedName);
    // Tests: load this library file from now on (the previous one stays
    // loaded for its clients; the same path keeps the loaded one); empty goes
    // back to the engine's folder.
    static void UseLibraryForTests(const std::string& absolutePath);
    // Tests: how many times a library was opened in this process.
    static int LoadCountForTests();
    // The one load of the library that every proxy and the scheduled
    // download share (no proxy object, so no client to release after it);
    // it binds the export table.
    static bool LoadShared();
    // The exports of the shared load; every entry null before a load (or
    // after a test named another library, until the next load).
    static const CHaulmasterExports& Exports();

protected:
    // Runs the jobs queued on this client and waits for them (the library's
    // RunSync); true only for its result 1.
    bool RunQueuedJobs();

    // Written only by the owner thread; atomic for Cancel's reads.
    std::atomic<int> m_clientId{-1};

private:
    // Initialize, then the export (SetTimeOut or SetJobType) called with the
    // client id and the argument; true only for its result 1.
    using IdIntEntry = int (*)(int, int);
    bool CallWithId(const char* exportName, IdIntEntry CHaulmasterExports::*entry, int argument);
    // Removes this proxy's id from the callback map; false when the id is
    // not there or belongs to another proxy.
    bool LeaveIdMap();

    std::atomic<bool> m_hasClient{false}; // InitClient gave this proxy a client
    mutable std::mutex m_eventLock;
    std::condition_variable m_event;
    bool m_signalled = false;
    int m_lastStatus = 0;
};

// The agent's proxy settings from a variable map (DISABLE_PROXY, ProxyURL,
// ProxyUserName, ProxyPassword, ProxyAuthType, ProxyWinDomain) sent through
// the table's SetProxyPolicy; true only for its result 1 (false when the
// library has no such export).
bool SetHAULProxyPolicy(const HAULVariableMap& vars, const CHaulmasterExports& exports, int clientId);
