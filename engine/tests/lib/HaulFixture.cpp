// A stand-in file request manager missing exports, for the proxies' tests:
// built once without SetCallBackFunc (and UninitClient) and once without
// RunSync. Every
// export it has answers 1; the calls are counted so tests can tell how far
// a proxy got.
#include <atomic>

namespace {
std::atomic<int> s_nextId{100};
std::atomic<int> s_calls{0};
} // namespace

extern "C" {
typedef int (*HAULCallBackFunc)(int, int, const wchar_t*);

__attribute__((visibility("default"))) int InitClient(int* id)
{
    ++s_calls;
    *id = s_nextId++;
    return 1;
}
#ifndef QV_FIXTURE_WITHOUT_CALLBACK
__attribute__((visibility("default"))) int UninitClient(int) { return ++s_calls, 1; }
__attribute__((visibility("default"))) int SetCallBackFunc(int, HAULCallBackFunc) { return ++s_calls, 1; }
#endif
__attribute__((visibility("default"))) int SetProxyPolicy(int, int, int, const wchar_t*, const wchar_t*,
                                                          const wchar_t*, const wchar_t*, const wchar_t*,
                                                          const wchar_t*)
{
    return ++s_calls, 1;
}
__attribute__((visibility("default"))) int SetSyncFlag(int, int) { return ++s_calls, 1; }
__attribute__((visibility("default"))) int SetJobType(int, int) { return ++s_calls, 1; }
__attribute__((visibility("default"))) int SetCredentials(int, const wchar_t*, const wchar_t*) { return ++s_calls, 1; }
__attribute__((visibility("default"))) int DownloadFile(int, const wchar_t*, const wchar_t*) { return ++s_calls, 1; }
#ifndef QV_FIXTURE_WITHOUT_RUNSYNC
__attribute__((visibility("default"))) int RunSync(int) { return ++s_calls, 1; }
#endif
// How many exports were called since the library was loaded.
__attribute__((visibility("default"))) int FixtureCalls() { return s_calls; }
}
