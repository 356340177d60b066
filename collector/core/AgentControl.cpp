/*
 * Stops, starts or restarts the agent's service and judges the outcome by whether the host process
 * is there afterwards. The public operations all go through Run, which takes the process-wide
 * lock, notes the host's pid, has RunControl start the control program and wait for it, and then
 * looks the host up again by name. RunControl reads the setting file and checks the program anew
 * on each call, so an edited file counts from the next operation. Both checks refuse what users
 * other than root or the caller could have altered, because the program may be run as root.
 */
#include "collector/core/AgentControl.h"

#include "collector/core/FsUtil.h"
#include "collector/core/Output.h"
#include "platform/fs/BelowBase.h"
#include "platform/fs/Paths.h"
#include "platform/process/ProcScanner.h"
#include "platform/process/ProcessUtilsLauncher.h"
#include "platform/text/TextUtil.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Trailsift {

// The texts Run and RunControl print for one operation. Only exitCode is a format string and goes
// through Format; the others are printed as they are.
struct CAgentControl::CMessages {
    const char* opening;
    // Printed when the settings or the program are refused, or the child cannot be spawned.
    const char* notStarted;
    const char* exitCode; // %d: the control program's exit code
    const char* success;
    // Printed when the control program returned 0 but the host's state does not bear it out.
    const char* failure;
};

namespace {

constexpr std::size_t kMaxSettingsFile = 64 * 1024;
constexpr std::size_t kMaxUnitName = 255;

bool IsUnitChar(char c)
{
    // Plain ranges keep the answer independent of the locale. The backslash is needed for names
    // systemd has escaped, such as "a\x2db.service".
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
           c == '.' || c == '@' || c == '-' || c == '\\';
}

// A name systemd accepts and systemctl cannot read as an option.
bool IsUnitName(const std::string& unit)
{
    if (unit.empty() || unit.size() > kMaxUnitName || unit[0] == '-')
        return false;
    for (char c : unit)
        if (!IsUnitChar(c))
            return false;
    return true;
}

bool HasControlCharacter(const std::string& text)
{
    // Read as unsigned, so that bytes from 0x80 up, as in UTF-8 paths, are not negative and taken
    // for control characters.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// Makes text from the setting file fit for a message: at most 40 bytes and "...", with control
// characters turned into "?" so that they do not reach the terminal.
std::string Shown(const std::string& text)
{
    std::string shown = text.size() > 40 ? text.substr(0, 40) + "..." : text;
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return shown;
}

// A program run as root must be one only root (or we) may change. It is
// opened once, through links only root could have placed, and the file
// looked at is the one run (`program`).
std::string CheckControlProgram(const std::string& path, CFd& program)
{
    // O_PATH needs no read permission on the file and is enough for fstat. errno must be read
    // before any other call can change it.
    program = Platform::OpenFilePath(path, O_PATH, 0, Platform::kTrustedLinks);
    if (!program.Valid())
        return errno == ELOOP ? "it is reached through a link others may change" : "it cannot be found";
    struct stat st;
    if (::fstat(program.Get(), &st) != 0)
        return "it cannot be found";
    if (!S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
        return "it is not an executable file";
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return "it belongs to another user";
    // Mode 0755 passes, 0775 does not.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "group or others may change it";
    return std::string();
}

// The format must hold exactly one %d. Text beyond 255 bytes is cut.
std::string Format(const char* format, int value)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

// The real user of a process from its status file; false when it cannot be
// read. Owners under /proc/<pid> are no proof: a process that makes itself
// non-dumpable has its files there shown as root's.
bool ReadRealUid(int procFd, const char* pid, uid_t& uid)
{
    // Relative to the open /proc directory, for example "812/status".
    const std::string path = std::string(pid) + "/status";
    CFd fd(::openat(procFd, path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid())
        return false;
    char buf[4096];
    ssize_t n;
    do {
        n = ::read(fd.Get(), buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    // The leading line break ties the match to the start of a line, so "Uid:" inside another field
    // is not found.
    const char* line = std::strstr(buf, "\nUid:");
    if (!line)
        return false;
    char* end = nullptr;
    // The match is five characters long, so line + 5 is just behind the colon. From
    // "\nUid:\t1000\t0\t0\t0" strtoul skips the tab and stops at the next one, giving 1000, the
    // real user; the effective one follows it.
    const unsigned long value = std::strtoul(line + 5, &end, 10);
    if (end == line + 5)
        return false;
    uid = static_cast<uid_t>(value);
    return true;
}

// How long a start the service manager reported done waits for the host:
// with a simple service, systemctl returns before the host's program runs.
std::atomic<int> g_hostWaitMs{5000};
// The pause between two looks for the host; 5000 and 100 give about 50 looks. Both values are
// atomic because SetHostWait may run while another thread is in Run.
std::atomic<int> g_hostStepMs{100};

// Filled by position in the order of the fields of CMessages; the third text must keep its %d.
const CAgentControl::CMessages kStop = {
    "\r\nAttempting to stop Agent.....\r\n",
    "\r\nAn error occured while stopping the Agent\r\n",
    "An error occured while stopping the Agent. Exit code: %d\n",
    "\r\nAgent stopped successfully\r\n",
    "\r\nStopping the Agent failed\r\n",
};
const CAgentControl::CMessages kStart = {
    "\r\nAttempting to restart Agent.....\r\n",
    "\r\nAn error occured while restarting the Agent\r\n",
    "An error occured while starting the Agent. Exit code: %d\n",
    "\r\nAgent restarted successfully\r\n",
    "\r\nRestarting the Agent failed\r\n",
};
const CAgentControl::CMessages kRestart = {
    "\r\nAttempting to restart Agent.....\r\n",
    "\r\nAn error occured while trying to restart the Agent\r\n",
    "Error restarting the Agent. Exit code: %d\n",
    "\r\nAgent restarted successfully\r\n",
    "\r\nAgent restart failed\r\n",
};

} // namespace

std::string AgentControlSettingsPath() { return Platform::RootedPath("/etc/quorvane/trailsift.conf"); }

bool ParseAgentControlSettings(const std::string& text, CAgentControlSettings& settings, std::string& reason)
{
    // Starts from the defaults, so a file that sets only the unit keeps /usr/bin/systemctl. The
    // caller's settings are untouched until the whole text has been accepted.
    CAgentControlSettings parsed;
    bool haveControl = false, haveUnit = false;
    std::size_t lineNo = 0;
    // "<=" gives an empty text or a last line without a line break its pass. Text "a\n" has size
    // 2: the first pass sets begin to 2, the second sees an empty line and sets it to 3, which
    // ends the loop.
    for (std::size_t begin = 0; begin <= text.size();) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        ++lineNo;
        const std::string where = "line " + std::to_string(lineNo);
        // Checked before comments are skipped, so a NUL is refused there too.
        if (line.find('\0') != std::string::npos) {
            reason = where + " holds a NUL byte";
            return false;
        }
        line = Platform::Trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        // Split at the first "=", so a control path may itself contain one.
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            reason = where + " is not name=value";
            return false;
        }
        const std::string name = Platform::Trim(line.substr(0, eq));
        const std::string value = Platform::Trim(line.substr(eq + 1));
        if (name == "control") {
            if (haveControl) {
                reason = where + " repeats control";
                return false;
            }
            if (value.empty() || value[0] != '/' || HasControlCharacter(value)) {
                reason = where + ": the control program must be an absolute path";
                return false;
            }
            parsed.control = value;
            haveControl = true;
        } else if (name == "unit") {
            if (haveUnit) {
                reason = where + " repeats unit";
                return false;
            }
            // An empty value is refused here as well, since IsUnitName rejects it.
            if (!IsUnitName(value)) {
                reason = where + ": '" + Shown(value) + "' is not a unit name";
                return false;
            }
            parsed.unit = value;
            haveUnit = true;
        } else {
            reason = where + ": unknown setting '" + Shown(name) + "'";
            return false;
        }
    }
    settings = parsed;
    return true;
}

bool LoadAgentControlSettings(const std::string& path, CAgentControlSettings& settings, std::string& reason)
{
    struct stat st;
    CFd fd = Platform::OpenRegularFile(path, O_RDONLY | O_NOFOLLOW, Platform::ReadableKinds::File, &st);
    if (!fd.Valid()) {
        // Only an absent file means defaults. Any other failure is an error, so a file that exists
        // but cannot be used is not silently passed over.
        if (errno == ENOENT) {
            settings = CAgentControlSettings();
            return true;
        }
        reason = errno == ELOOP                       ? "it is a symbolic link"
                 : st.st_mode && !S_ISREG(st.st_mode) ? "it is not a regular file"
                                                      : "it cannot be opened";
        return false;
    }
    // Run as root, both comparisons mean root; otherwise the caller's own file is accepted too.
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        reason = "it does not belong to root";
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        reason = "group or others may write it";
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxSettingsFile) {
        reason = "it is too large";
        return false;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            reason = "it cannot be read";
            return false;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
        // The size is checked again while reading, as the file may have grown since st was filled.
        // Memory stays within the limit plus one buffer.
        if (text.size() > kMaxSettingsFile) {
            reason = "it is too large";
            return false;
        }
    }
    return ParseAgentControlSettings(text, settings, reason);
}

pid_t FindProcessIdByName(const std::string& name)
{
    if (name.empty())
        return 0;
    // Run as root, only root's processes count: any user can run a program
    // file of that name, and taking it for the host would stop every backup.
    const bool rootOnly = ::geteuid() == 0;
    pid_t found = 0;
    // The callback returns true to go on to the next process and false to end the search.
    Platform::ForEachProcess("/proc", [&](int procFd, const char* pidText, pid_t pid) {
        std::string program;
        bool fromComm = false;
        if (!Platform::ReadProcessName(procFd, pidText, program, fromComm))
            return true;
        // The kernel cuts a command name to 15 bytes.
        const std::string wanted = fromComm && name.size() > 15 ? name.substr(0, 15) : name;
        if (::strcasecmp(program.c_str(), wanted.c_str()) != 0)
            return true;
        uid_t uid = 0;
        // The user is looked up last, so that status files are opened only for processes whose
        // name matches. One that cannot be read does not count as root's.
        if (rootOnly && (!ReadRealUid(procFd, pidText, uid) || uid != 0))
            return true;
        found = pid;
        return false;
    });
    return found;
}

CAgentControl::CAgentControl(LineSink lines, LineSink errorLines)
    : m_lines(std::move(lines)), m_errorLines(std::move(errorLines)), m_settingsPath(AgentControlSettingsPath())
{
}

// The sinks keep a reference to `out`, which must outlive this object.
CAgentControl::CAgentControl(COutput& out)
    : CAgentControl([&out](const std::string& text) { out.Write(text); },
                    [&out](const std::string& text) { out.Error(text); })
{
}

// Recursive, so that a caller holding the lock from stop to start can call StopAgent and
// StartAgent on the same thread, where Run takes it again. The lock is released when the returned
// object is destroyed.
std::unique_lock<std::recursive_mutex> CAgentControl::HoldOperations()
{
    static std::recursive_mutex* lock = new std::recursive_mutex; // outlives any worker at exit
    return std::unique_lock<std::recursive_mutex>(*lock);
}

void CAgentControl::SetHostWait(std::chrono::milliseconds total, std::chrono::milliseconds step)
{
    g_hostWaitMs = static_cast<int>(total.count());
    g_hostStepMs = static_cast<int>(step.count());
}

void CAgentControl::Line(const std::string& text) const
{
    // Calling an empty std::function throws, so a missing sink just drops the line.
    if (m_lines)
        m_lines(text);
}

void CAgentControl::ErrorLine(const std::string& text) const
{
    if (m_errorLines)
        m_errorLines(text);
    else
        Line(text);
}

bool CAgentControl::StopAgent() { return Run("stop", kStop, false); }

bool CAgentControl::StartAgent() { return Run("start", kStart, true); }

bool CAgentControl::RestartAgent()
{
    const bool restarted = Run("restart", kRestart, true);
    // Run has given its hold on the lock back by now, so the notification does not run under it
    // unless the caller holds the lock itself.
    if (m_restartDone)
        m_restartDone(restarted);
    return restarted;
}

bool CAgentControl::Run(const char* verb, const CMessages& messages, bool expectHost)
{
    const auto hold = HoldOperations();
    Line(messages.opening);
    // Must be read before the control program runs: afterwards an old host that never went away
    // could not be told from a new one.
    const pid_t oldPid = FindProcessIdByName(m_hostName);
    int exitCode = 0;
    if (!RunControl(verb, messages, exitCode))
        return false;
    // A non-zero code ends the operation without looking for the host.
    if (exitCode != 0) {
        ErrorLine(Format(messages.exitCode, exitCode));
        return false;
    }
    // With 812 noted before, finding 812 again or no host means not yet, and 950 means a new host.
    // A start that leaves a running host in place therefore counts as failed once the wait is
    // over.
    const auto hostCameUp = [&] {
        const pid_t pid = FindProcessIdByName(m_hostName);
        return pid != 0 && pid != oldPid;
    };
    // A stop is judged by a single look; only a start or restart waits.
    bool ok = expectHost ? hostCameUp() : FindProcessIdByName(m_hostName) == 0;
    if (expectHost && !ok) {
        const auto step = std::chrono::milliseconds(g_hostStepMs.load());
        // The steady clock keeps the wait from changing when the system time is set. The last look
        // may come up to one step after the limit.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_hostWaitMs.load());
        while (!ok && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(step);
            ok = hostCameUp();
        }
    }
    if (ok)
        Line(messages.success);
    else
        ErrorLine(messages.failure);
    return ok;
}

// The return value says only whether the program was started and waited for. A program that ran
// and failed still gives true, with its code in exitCode for Run to judge.
bool CAgentControl::RunControl(const char* verb, const CMessages& messages, int& exitCode)
{
    CAgentControlSettings settings;
    std::string reason;
    if (!LoadAgentControlSettings(m_settingsPath, settings, reason)) {
        ErrorLine("\r\nThe agent control settings " + m_settingsPath + " are not used: " + reason + ".\r\n");
        ErrorLine(messages.notStarted);
        return false;
    }
    // Has to stay open until SpawnChild has returned, as setup.programFd only borrows its number.
    CFd program;
    reason = CheckControlProgram(settings.control, program);
    if (!reason.empty()) {
        ErrorLine("\r\nThe agent control program " + settings.control + " is not run: " + reason + ".\r\n");
        ErrorLine(messages.notStarted);
        return false;
    }
    Platform::CLaunchSpec spec;
    // With the defaults, a restart becomes "/usr/bin/systemctl restart wardkeep.service". Each
    // part is an argument of its own, so no quoting is needed.
    spec.argv = {settings.control, verb, settings.unit};
    spec.env = Platform::CurrentEnvironment();
    Platform::CChildSetup setup;
    setup.stdFds[0] = Platform::CChildSetup::kNullFd;
    // Ctrl+C at the terminal goes to its foreground group: the stop or
    // start under way is not cut short with the collector.
    setup.newGroup = true;
    setup.exactPath = true;
    // Hands over the very file CheckControlProgram looked at, so replacing the path after the
    // check does not change what is run.
    setup.programFd = program.Get();
    pid_t pid = -1;
    int pidfd = -1;
    if (Platform::SpawnChild(spec, setup, pid, pidfd) != 0) {
        ErrorLine(messages.notStarted);
        return false;
    }
    // Blocks until the program ends, with the operations lock held by Run, so other operations
    // wait too. The pidfd is ours to close, and only after the wait that uses it.
    exitCode = Platform::WaitChildExitCode(pidfd);
    ::close(pidfd);
    return true;
}

} // namespace Trailsift
