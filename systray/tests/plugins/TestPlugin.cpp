// A tray plug-in for the tests: appends each call to the file the test
// names, and answers with what the test set.
#include "systray/TraylampPlugin.h"

#include <cstdio>
#include <string>
#include <type_traits>

namespace {

// Empty until TestSetLog names a file; while it is empty, Log writes nothing.
std::string g_log;
std::wstring g_language = L"1036";
std::wstring g_install = L"/opt/plugin";
int g_status[3] = {1, 1, 1};

// Opens and closes the file for each line, so a test can read a call's line as soon as that call
// returns. Append mode keeps earlier lines, and PLUGIN_TAG tells apart the lines of builds that
// share one file.
void Log(const char* what)
{
    if (g_log.empty())
        return;
    if (FILE* f = std::fopen(g_log.c_str(), "a")) {
        std::fprintf(f, "%s %s\n", what, PLUGIN_TAG);
        std::fclose(f);
    }
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void TestSetLog(const char* path) { g_log = path ? path : ""; }
__attribute__((visibility("default"))) void TestSetLanguage(const wchar_t* code) { g_language = code; }
__attribute__((visibility("default"))) void TestSetInstall(const wchar_t* folder) { g_install = folder; }
// `which` must be 0, 1 or 2, the index that the matching StatusN export returns.
__attribute__((visibility("default"))) void TestSetStatus(int which, int status) { g_status[which] = status; }

// Both pointers must be valid. With PLUGIN_TAG "A", the product becomes "Prod-A".
__attribute__((visibility("default"))) void Init(std::wstring* product, std::wstring* install)
{
    Log("Init");
    *product = L"Prod-" PLUGIN_TAG;
    *install = g_install;
}
__attribute__((visibility("default"))) void Uninit() { Log("Uninit"); }
__attribute__((visibility("default"))) void OnTimer() { Log("OnTimer"); }
__attribute__((visibility("default"))) std::wstring Lang()
{
    Log("Lang");
    return g_language;
}
// The three status calls leave no line in the log, unlike the other exports.
__attribute__((visibility("default"))) int Status0() { return g_status[0]; }
__attribute__((visibility("default"))) int Status1() { return g_status[1]; }
__attribute__((visibility("default"))) int Status2() { return g_status[2]; }
__attribute__((visibility("default"))) int Action()
{
    Log("Action");
    return 7;
}

} // extern "C"

// The exports have the types the tray binds them as.
static_assert(std::is_same<decltype(&Init), TraylampInitFunction>::value, "");
// An extern "C" symbol carries no signature, so a lookup by name could not notice a mismatch;
// these checks stop the build instead.
static_assert(std::is_same<decltype(&Uninit), TraylampUninitFunction>::value, "");
static_assert(std::is_same<decltype(&OnTimer), TraylampTimerFunction>::value, "");
static_assert(std::is_same<decltype(&Lang), TraylampLangFunction>::value, "");
static_assert(std::is_same<decltype(&Status0), TraylampStatusFunction>::value, "");
static_assert(std::is_same<decltype(&Action), TraylampActionFunction>::value, "");
