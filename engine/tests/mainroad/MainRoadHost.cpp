// The test host of the main-road tests: runs the engine as the service
// host does (service mode 2, the shared libraries, one copy of each), so
// that the file request manager it loads shares the engine's folders and
// database. Stopped by SIGTERM; before it stops the engine it prints the
// policy values the test asks about, one "policy/name=value" line each.
//
// Usage: mainroad_host <base folder/> <log folder> [policy/name ...]
// Exit: 0 stopped, 2 usage, 5 the engine did not start.
#include "engine/RulewrightExports.h"
#include "logging/LoggingSystem.h"
#include "platform/text/Utf.h"

#include <csignal>
#include <cstdio>
#include <string>

namespace {

long Ignore1(unsigned int, const wchar_t*) { return 0; }
long Remediate(const wchar_t*, const wchar_t*, unsigned int, unsigned int) { return 0; }
long NewActions(unsigned int starting)
{
    std::printf("new actions %u\n", starting);
    std::fflush(stdout);
    return 0;
}
long Notification(unsigned int, const wchar_t*, const wchar_t*) { return 0; }
long MessageBox(unsigned int, const wchar_t*, const wchar_t*, unsigned int, unsigned int*) { return 0; }
long DataChange(unsigned int, const wchar_t*) { return 0; }
long StateChanges(const wchar_t*) { return 0; }
long Dialog(unsigned int, const wchar_t*, const wchar_t*, unsigned int, unsigned int, int, const wchar_t*,
            const wchar_t*, const wchar_t*, unsigned int*)
{
    return 0;
}

void PrintPolicy(const std::string& policyAndName)
{
    const std::size_t slash = policyAndName.find('/');
    if (slash == std::string::npos)
        return;
    const std::wstring path = L"Policy/" + Platform::Utf8ToWide(policyAndName.substr(0, slash));
    const std::wstring name = Platform::Utf8ToWide(policyAndName.substr(slash + 1));
    const wchar_t* value = GetRepositoryValue(path.c_str(), name.c_str());
    std::printf("%s=%s\n", policyAndName.c_str(), value ? Platform::WideToUtf8(value).c_str() : "<none>");
    ReleaseRulewrightText(value);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: mainroad_host <base folder/> <log folder> [policy/name ...]\n");
        return 2;
    }
    // Blocked before any thread starts, so every thread leaves them to sigwait.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    if (SetRulewrightBaseFolder(argv[1]) != 1) {
        std::fprintf(stderr, "mainroad_host: the engine refused the base folder %s\n", argv[1]);
        return 4;
    }
    CLoggingSystem::Instance().SetApplicationName("App", argv[2]);
    if (InitializeRulewright(0, &Ignore1, &Ignore1, &Remediate, &NewActions, &Notification, &MessageBox,
                             &DataChange, &StateChanges, &Dialog, 2, false) != 1) {
        std::fprintf(stderr, "mainroad_host: the engine did not start\n");
        return 5;
    }
    std::printf("engine started\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    for (int i = 3; i < argc; ++i)
        PrintPolicy(argv[i]);
    StopRulewright(0);
    std::printf("engine stopped\n");
    std::fflush(stdout);
    return 0;
}
