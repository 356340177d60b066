// A stand-in file request manager for the engine's tests. Built once without
// SetCallBackFunc (and UninitClient), once without RunSync, and once whole:
// the whole one records every call ("Name(id,arg)") and answers what the
// test scripted for that export (FixtureScript), 1 unless told. It covers
// what the real library cannot be made to do on demand: an update lock
// refused, an apply that fails, a cycle's end state.
#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace {
std::atomic<int> s_nextId{100};
std::atomic<int> s_calls{0};

struct CRecorder {
    std::mutex lock;
    std::string calls;
    std::map<std::string, int> results;
    std::map<std::wstring, std::wstring> serverVars;
    std::string baseFolder; // as the engine handed it over at the last load
};

CRecorder& Recorder()
{
    static CRecorder* recorder = new CRecorder;
    return *recorder;
}

std::string Narrow(const wchar_t* text)
{
    std::string out;
    for (; text && *text; ++text)
        out += *text < 128 ? static_cast<char>(*text) : '?';
    return out;
}

// Records the call and gives the scripted result: that of `variant`
// (an export's name with an argument, "ApplyUpdate1") when scripted, else
// that of the name.
int Call(const char* name, const std::string& args, const std::string& variant = std::string())
{
    ++s_calls;
    CRecorder& r = Recorder();
    std::lock_guard<std::mutex> lock(r.lock);
    r.calls += std::string(name) + "(" + args + ")\n";
    auto it = variant.empty() ? r.results.end() : r.results.find(variant);
    if (it == r.results.end())
        it = r.results.find(name);
    return it == r.results.end() ? 1 : it->second;
}

std::string Args(int id) { return std::to_string(id); }
std::string Args(int id, int value) { return std::to_string(id) + "," + std::to_string(value); }
std::string Args(int id, const wchar_t* text) { return std::to_string(id) + "," + Narrow(text); }
} // namespace

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

typedef int (*HAULCallBackFunc)(int, int, const wchar_t*);
typedef void (*HAULPreHeartBeatFunc)(int);
using VariableMap = std::map<std::wstring, std::wstring>;

QV_EXPORT int InitClient(int* id)
{
    *id = s_nextId++;
    return Call("InitClient", Args(*id));
}
#ifndef QV_FIXTURE_WITHOUT_CALLBACK
QV_EXPORT int UninitClient(int id) { return Call("UninitClient", Args(id)); }
QV_EXPORT int SetCallBackFunc(int id, HAULCallBackFunc) { return Call("SetCallBackFunc", Args(id)); }
#endif
QV_EXPORT int SetProxyPolicy(int id, int useProxy, int flags, const wchar_t* proxy, const wchar_t*, const wchar_t* user,
                             const wchar_t*, const wchar_t*, const wchar_t*)
{
    return Call("SetProxyPolicy", Args(id, useProxy) + "," + std::to_string(flags) + "," + Narrow(proxy) + "," +
                                      Narrow(user));
}
QV_EXPORT int SetSyncFlag(int id, int flag) { return Call("SetSyncFlag", Args(id, flag)); }
QV_EXPORT int SetJobType(int id, int type) { return Call("SetJobType", Args(id, type)); }
QV_EXPORT int SetCredentials(int id, const wchar_t*, const wchar_t*) { return Call("SetCredentials", Args(id)); }
QV_EXPORT int DownloadFile(int id, const wchar_t*, const wchar_t*) { return Call("DownloadFile", Args(id)); }
#ifndef QV_FIXTURE_WITHOUT_RUNSYNC
QV_EXPORT int RunSync(int id) { return Call("RunSync", Args(id)); }
#endif

// The scheduled client's exports.
QV_EXPORT int SetPreHeartBeatFunc(int id, HAULPreHeartBeatFunc) { return Call("SetPreHeartBeatFunc", Args(id)); }
QV_EXPORT int SetAppID(int id, const wchar_t* appId) { return Call("SetAppID", Args(id, appId)); }
QV_EXPORT int SetStagingDir(int id, const wchar_t* folder) { return Call("SetStagingDir", Args(id, folder)); }
QV_EXPORT int SetTargetDir(int id, const wchar_t* key, const wchar_t* folder)
{
    return Call("SetTargetDir", Args(id, key) + "," + Narrow(folder));
}
QV_EXPORT int SetRequestContext(int id, const wchar_t*, int type) { return Call("SetRequestContext", Args(id, type)); }
QV_EXPORT int SetMaxScheduleDownloadFreq(int id, int ms) { return Call("SetMaxScheduleDownloadFreq", Args(id, ms)); }
QV_EXPORT int SetScheduleDownloadFreq(int id, int ms) { return Call("SetScheduleDownloadFreq", Args(id, ms)); }
QV_EXPORT int SetBaseURL(int id, const wchar_t* url) { return Call("SetBaseURL", Args(id, url)); }
QV_EXPORT int SetVariableMap(int id, VariableMap* vars)
{
    return Call("SetVariableMap", Args(id) + "," + std::to_string(vars ? vars->size() : 0));
}
QV_EXPORT int ScheduleDownload(int id, int interval, const wchar_t* server, const wchar_t*, const wchar_t*,
                               const wchar_t* zip)
{
    return Call("ScheduleDownload", Args(id, interval) + "," + Narrow(server) + "," + Narrow(zip));
}
QV_EXPORT int GetServerVariableMap(int id, VariableMap* vars)
{
    const int result = Call("GetServerVariableMap", Args(id));
    std::lock_guard<std::mutex> lock(Recorder().lock);
    if (vars)
        *vars = Recorder().serverVars;
    return result;
}
QV_EXPORT int ApplyUpdate(int id, int apply)
{
    return Call("ApplyUpdate", Args(id, apply), "ApplyUpdate" + std::to_string(apply));
}
QV_EXPORT int HasBinaryUpdate(int id) { return Call("HasBinaryUpdate", Args(id)); }
QV_EXPORT int EndApplyUpdate(int id, int type) { return Call("EndApplyUpdate", Args(id, type)); }
QV_EXPORT const wchar_t* ConvertStatusEnumToStr(int, int) { return L"FIXTURE_STATUS"; }

QV_EXPORT int SetAgentBaseFolder(const char* base)
{
    std::lock_guard<std::mutex> lock(Recorder().lock);
    Recorder().baseFolder = base ? base : "(null)";
    return 1;
}
// The base folder SetAgentBaseFolder was given last ("" before any).
QV_EXPORT void FixtureBaseFolder(std::string* out)
{
    std::lock_guard<std::mutex> lock(Recorder().lock);
    *out = Recorder().baseFolder;
}

// How many exports were called since the library was loaded.
QV_EXPORT int FixtureCalls() { return s_calls; }
// The calls since the last reset, one a line.
QV_EXPORT void FixtureCallLog(std::string* out)
{
    std::lock_guard<std::mutex> lock(Recorder().lock);
    *out = Recorder().calls;
}
// Forgets the calls, the scripted results and the server variables.
QV_EXPORT void FixtureReset()
{
    std::lock_guard<std::mutex> lock(Recorder().lock);
    Recorder().calls.clear();
    Recorder().results.clear();
    Recorder().serverVars.clear();
}
// The export of that name answers `result` from now on.
QV_EXPORT void FixtureScript(const char* name, int result)
{
    std::lock_guard<std::mutex> lock(Recorder().lock);
    Recorder().results[name] = result;
}
QV_EXPORT void FixtureServerVariable(const wchar_t* name, const wchar_t* value)
{
    std::lock_guard<std::mutex> lock(Recorder().lock);
    Recorder().serverVars[name] = value;
}
