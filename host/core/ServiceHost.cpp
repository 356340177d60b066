/*
 * Runs the wardkeep program, from the command line to the exit code. A run takes the instance
 * lock, finds and makes the folders, sets up logging, restores the settings and creates the stop
 * event before it starts the engine; each step relies on those before it. One poll loop then waits
 * on a signal descriptor, the engine's stop event, the tray timer and the system bus, so power
 * events and tray probes are handled on the main thread. Whatever ends the loop becomes the exit
 * code, and the engine is stopped before the lock goes.
 */
#include "host/core/ServiceHost.h"
#include "platform/fs/Fd.h"

#include "engine/Repository2.h"
#include "engine/RulewrightExports.h"
#include "host/core/EngineCallbacks.h"
#include "host/core/ServiceFolders.h"
#include "host/core/SleepWatch.h"
#include "host/core/StopEvent.h"
#include "host/core/TrayProbe.h"
#include "logging/Logger.h"
#include "logging/LoggingSystem.h"
#include "platform/text/Utf.h"
#include "platform/version/ElfVersionNote.h"
#include "portability/BedrockSingleton.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

namespace Wardkeep {

namespace {

CLogger s_serviceHostLogger("CWardkeepHost");

constexpr int kTrayScanSeconds = 10;
// A tray whose icon is yet to be shown is probed again this soon, this
// many times; then at the usual pace.
constexpr int kTrayRetrySeconds = 1;
constexpr int kTrayQuickRetries = 30;

using Platform::CFd;

void PrintError(const std::string& line) { std::fprintf(stderr, "wardkeep: %s\n", line.c_str()); }

sigset_t StopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// The next probe in `seconds`, then every kTrayScanSeconds.
void ArmTrayTimer(int fd, int seconds)
{
    // The first expiry and the interval are set apart, so an early probe does not change the usual
    // pace: with 1 second it fires after 1 second, then after 10 more. Arming again replaces a
    // pending expiry. A first expiry of 0 would disarm the timer.
    itimerspec every{};
    every.it_value.tv_sec = seconds;
    every.it_interval.tv_sec = kTrayScanSeconds;
    if (fd >= 0)
        ::timerfd_settime(fd, 0, &every, nullptr);
}

int MakeTrayTimer()
{
    // Non-blocking, because Drain reads until nothing is left and would otherwise hang on its
    // second read. When no timer can be made the descriptor is negative, and ArmTrayTimer then
    // does nothing.
    const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    ArmTrayTimer(fd, kTrayScanSeconds);
    return fd;
}

void Drain(int fd)
{
    char buf[256];
    // An expiry left unread would keep the timer readable, and the poll loop would spin.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

void StopEngine()
{
    QVN_LOG(s_serviceHostLogger, INFO, L"[CServiceHost] stopping the engine");
    StopAllPolicyRuntimeThreads();
    StopRulewright(0);
}

} // namespace

bool VersionText(std::string& text)
{
    Platform::ElfVersionStrings strings;
    int err = 0;
    const Platform::ElfNoteStatus status = Platform::ReadElfVersionNote("/proc/self/exe", strings, &err);
    const auto it = strings.find("\\StringFileInfo\\040904e4\\FileVersion");
    if (status != Platform::ElfNoteStatus::Found || it == strings.end()) {
        text = std::string("no version note in /proc/self/exe: ") + Platform::ElfNoteStatusText(status);
        return false;
    }
    text = "wardkeep " + it->second;
    return true;
}

// Help, version and usage errors return before a CServiceHost exists, so they need neither the
// lock nor the folders and work while another wardkeep runs.
int RunWardkeep(int argc, char** argv)
{
    const CCommandLine line = ParseCommandLine(argc, argv);
    switch (line.action) {
    case CCommandLine::Action::Usage:
        PrintError(line.error + " (see wardkeep --help)");
        return kExitUsage;
    case CCommandLine::Action::Help:
        std::fputs(HelpText().c_str(), stdout);
        return 0;
    case CCommandLine::Action::Version: {
        std::string text;
        if (!VersionText(text)) {
            PrintError(text);
            return kExitInternal;
        }
        std::printf("%s\n", text.c_str());
        return 0;
    }
    case CCommandLine::Action::Run:
        break;
    }
    CServiceHost host(line.foregroundLog);
    return host.Run();
}

int CServiceHost::Fail(int code, const std::string& what)
{
    PrintError(what);
    return code;
}

int CServiceHost::Run()
{
    // Before any thread, so that every thread inherits the mask and the
    // signals reach only the descriptor below.
    const sigset_t signals = StopSignals();
    if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0)
        return Fail(kExitInternal, "cannot block SIGTERM and SIGINT");
    // A peer that goes away mid-write (the notify socket, a server) must
    // give EPIPE, not end the service.
    std::signal(SIGPIPE, SIG_IGN);
    const CFd signalFd(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (signalFd.Get() < 0)
        return Fail(kExitInternal, std::string("signalfd: cannot watch SIGTERM and SIGINT: ") + std::strerror(errno));

    // The lock first, and only then the settings: the uninstaller takes
    // the registry away while it holds the lock, and an agent that finds
    // it gone leaves no lock file behind either.
    std::string error, base;
    // Lives until Run returns, so the lock is still held while the engine stops, and a second
    // instance cannot start its own engine meanwhile.
    CInstanceLock lock;
    if (!lock.Take(error))
        return error.empty()
                   ? Fail(kExitRunning, CInstanceLock::LockPath() + ": another wardkeep runs, or the uninstaller holds "
                                                                    "the lock while it takes the agent away")
                   : Fail(kExitFolder, error);
    if (!ResolveBaseFolder(base, error)) {
        lock.Discard();
        return Fail(kExitFolder, error);
    }
    // The folders have to be in place before PrepareLogging names one of them as the log folder.
    // Up to that point a failure is told on stderr alone.
    m_folders = Platform::CAgentFolders::FromBase(base);
    if (!Platform::MakeAgentFolders(m_folders, error))
        return Fail(kExitFolder, error);
    PrepareLogging();
    if (SetRulewrightBaseFolder(m_folders.Base().c_str()) == 0)
        return Fail(kExitFolder, "SetRulewrightBaseFolder: the engine refused the base folder " + m_folders.Base());
    RestoreRepository();

    // Made before the engine starts. Create resets an event that is already there, so creating it
    // later could wipe out a request the engine had just made.
    CStopEvent stopEvent;
    if (!stopEvent.Create(error))
        return Fail(kExitEngine, error);
    QVN_LOG(s_serviceHostLogger, INFO,
            L"[CServiceHost] starting the engine, base folder " << Platform::Utf8ToWide(m_folders.Base()));
    if (StartEngine() == 0) {
        // A failed start may have left parts of the engine running, so it is stopped here just as
        // after a normal run.
        StopEngine();
        return Fail(kExitEngine,
                    "InitializeRulewright: the engine did not start (its log is in " + m_folders.Logs() + ")");
    }
    const int code = WaitForStop(signalFd.Get(), stopEvent.Fd());
    ::sd_notify(0, "STOPPING=1");
    // The poll loop is over by now, so an event the engine sets while it stops no longer changes
    // the exit code.
    StopEngine();
    stopEvent.StopWaiting();
    QVN_LOG(s_serviceHostLogger, INFO, L"[CServiceHost] stopped, exit code " << code);
    return code;
}

void CServiceHost::PrepareLogging()
{
    CLoggingSystem::Instance().SetApplicationName(L"Wardkeep", Platform::Utf8ToWide(m_folders.Logs()).c_str());
    if (m_foregroundLog)
        CLoggingSystem::Instance().AddStderrAppender(INFO);
}

void CServiceHost::RestoreRepository()
{
    // Always absolute: the repository's own default is relative, which a
    // service started in "/" would write at the root of the machine.
    CRepository2& repository = CBedrockSingleton<CRepository2>::Instance();
    const std::wstring path = Platform::Utf8ToWide(m_folders.Cfg() + "Repository.xml");
    // Set before the restore and whatever its outcome, so that a first run without a settings file
    // still has an absolute path to save to.
    repository.SetSerializePath(path.c_str());
    CRepository2::Text text(path.c_str());
    if (repository.Restore(text))
        QVN_LOG(s_serviceHostLogger, INFO, L"[CServiceHost] settings restored from " << path);
    else
        QVN_LOG(s_serviceHostLogger, INFO, L"[CServiceHost] no settings restored from " << path << L": starting empty");
}

int CServiceHost::WaitForStop(int signalFd, int stopFd)
{
    // The handler runs inside sleep.Process on this thread. While the engine works on a power
    // event the loop stands still, and a stop signal waits in its descriptor until the engine is
    // done.
    CSleepWatch sleep([](unsigned int event) {
        QVN_LOG(s_serviceHostLogger, INFO, L"[CServiceHost] power event " << event);
        ProcessPowerEvent(event, 0);
    });
    std::string error;
    // Not fatal: the loop tries to open the bus again at each tray probe.
    if (!sleep.Open(error))
        QVN_LOG(s_serviceHostLogger, WARN, L"[CServiceHost] " << Platform::Utf8ToWide(error)
                                                   << L": the engine gets no suspend or resume events");
    const CFd trayTimer(MakeTrayTimer());
    if (trayTimer.Get() < 0)
        QVN_LOG(s_serviceHostLogger, WARN, L"[CServiceHost] no timer for the tray program's status: it is read once");
    // The first probe comes before READY=1, so the engine knows the tray's status by the time
    // systemd counts the service as started.
    UpdateTrayStatus(trayTimer.Get());
    ::sd_notify(0, "READY=1");
    QVN_LOG(s_serviceHostLogger, INFO, L"[CServiceHost] running");

    for (;;) {
        // poll skips a negative descriptor, so a missing timer needs no case of its own. The bus
        // comes last so that the count can leave it out. The zeroed revents matter after EINTR,
        // when poll has filled in nothing and the checks below must all fall through.
        pollfd fds[4] = {{signalFd, POLLIN, 0}, {stopFd, POLLIN, 0}, {trayTimer.Get(), POLLIN, 0},
                         {sleep.Fd(), sleep.Events(), 0}};
        const nfds_t count = sleep.IsOpen() ? 4 : 3;
        const int ready = ::poll(fds, count, sleep.IsOpen() ? sleep.TimeoutMs() : -1);
        if (ready < 0 && errno != EINTR) {
            const int saved = errno;
            QVN_LOG(s_serviceHostLogger, ERROR, L"[CServiceHost] poll failed: " << Platform::Utf8ToWide(std::strerror(saved))
                                                                     << L": stopping");
            PrintError(std::string("poll: ") + std::strerror(saved));
            return kExitInternal;
        }
        // Tested before the engine's request: when both are ready, the exit code is that of the
        // signal.
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            const ssize_t n = ::read(signalFd, &info, sizeof info);
            QVN_LOG(s_serviceHostLogger, INFO, L"[CServiceHost] stop signal " << (n == sizeof info ? int(info.ssi_signo) : 0));
            return kExitStopped;
        }
        if (fds[1].revents & POLLIN) {
            QVN_LOG(s_serviceHostLogger, INFO, L"[CServiceHost] the engine asked to be stopped");
            return kExitEngineStop;
        }
        if (fds[2].revents & POLLIN) {
            Drain(trayTimer.Get());
            UpdateTrayStatus(trayTimer.Get());
            // The bus may come (back) later: logind restarted, dbus started late.
            if (!sleep.IsOpen() && sleep.Open(error))
                QVN_LOG(s_serviceHostLogger, INFO, L"[CServiceHost] the system bus is back: the engine gets suspend and "
                                        L"resume events");
        }
        // Not tied to the revents of the bus: its timeouts need handling too, and a bus opened
        // just above was not in this poll at all.
        if (sleep.IsOpen())
            sleep.Process();
    }
}

void CServiceHost::UpdateTrayStatus(int timerFd)
{
    uid_t uid = 0;
    // The uid counts only when a tray was found; Update is told so by its first argument.
    const int status = FindRunningTray(uid) ? 1 : 0;
    SetSysTrayStatus(status);
    // m_trayStatus starts at -1, which equals neither outcome, so the first probe is logged either
    // way.
    if (status != m_trayStatus)
        QVN_LOG(s_serviceHostLogger, INFO, L"[CServiceHost] the tray program " << (status ? L"runs" : L"does not run"));
    m_trayStatus = status;
    m_trayIcon.Update(status == 1, uid);
    // While the icon waits, each probe brings the next one forward to 1 second, up to 30 times in
    // a row; after that the 10-second interval takes over. Once the icon no longer waits the count
    // goes back to 0, and a later wait gets its 30 quick probes again.
    if (!m_trayIcon.Waiting()) {
        m_quickRetries = 0;
    } else if (m_quickRetries < kTrayQuickRetries) {
        // Once; the timer's interval stays kTrayScanSeconds.
        ++m_quickRetries;
        ArmTrayTimer(timerFd, kTrayRetrySeconds);
    }
}

} // namespace Wardkeep
