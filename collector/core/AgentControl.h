#pragma once
// Stops, starts and restarts the agent's service through systemd. The
// control program and the unit come from the root-only setting file
// "<root>/etc/quorvane/trailsift.conf" (control=, unit=); the program is
// run by argument vector, never through a shell, and waited for without a
// time limit. The outcome is judged by the process id of the agent's host
// "wardkeep", as the service manager's own exit code can succeed while
// the host lingers or never comes up.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace Trailsift {

class COutput;

struct CAgentControlSettings {
    std::string control = "/usr/bin/systemctl";
    std::string unit = "wardkeep.service";
};

// "<root>/etc/quorvane/trailsift.conf".
std::string AgentControlSettingsPath();

// Reads the text of the setting file: "name=value" lines, blank lines and
// lines beginning with "#" ignored. False, with the reason, for a line
// that is not one of the two settings, a repeated or empty setting, a
// control program that is not an absolute path or a unit name that
// systemctl could take for an option.
bool ParseAgentControlSettings(const std::string& text, CAgentControlSettings& settings, std::string& reason);

// Reads the setting file; an absent file gives the defaults. False, with
// the reason, when it is not a regular file, belongs to another user than
// root (or, not run as root, ours), group or others may write it, it is
// too large, or a line is malformed.
bool LoadAgentControlSettings(const std::string& path, CAgentControlSettings& settings, std::string& reason);

// The pid of the first live process whose program file name is `name`
// (without regard to case, as the host was named on Windows); 0 when none,
// when the name is empty or /proc cannot be read. Zombies do not count,
// nor, when we run as root, processes of other users.
pid_t FindProcessIdByName(const std::string& name);

class CAgentControl {
public:
    // Receives each output line (texts carry their own line breaks).
    using LineSink = std::function<void(const std::string&)>;
    // Told when a restart has ended, whatever its outcome (the dialog uses
    // it to enable its button again). Called on the thread that ran the
    // restart: a window must queue it to its own thread.
    using RestartNotification = std::function<void(bool restarted)>;

    // Error lines go to `errorLines`, or to `lines` when it is empty.
    explicit CAgentControl(LineSink lines, LineSink errorLines = LineSink());
    // Lines go through the collector's output routine, errors as errors.
    explicit CAgentControl(COutput& out);

    // True only when the control program ended with 0 and no host runs.
    bool StopAgent();
    // True only when the control program ended with 0 and a host runs
    // under another pid than before (looked for up to the host wait, as
    // the host may not run yet when the service manager returns).
    bool StartAgent();
    // As StartAgent, with "restart"; then the restart notification.
    bool RestartAgent();

    void SetRestartNotification(RestartNotification notify) { m_restartDone = std::move(notify); }

    // Operations of one process never overlap: the backup holds this lock
    // from its stop to its start, so a restart from the dialog cannot bring
    // the agent back while its database is being copied.
    static std::unique_lock<std::recursive_mutex> HoldOperations();

    // The host wait after a start or restart (5 s at 100 ms steps); tests
    // shorten it. For the whole process.
    static void SetHostWait(std::chrono::milliseconds total, std::chrono::milliseconds step);

    // Tests: another setting file and another host program name.
    void SetSettingsPath(std::string path) { m_settingsPath = std::move(path); }
    void SetHostName(std::string name) { m_hostName = std::move(name); }

    static constexpr char kHostName[] = "wardkeep";

    // The texts of one operation.
    struct CMessages;

private:
    bool Run(const char* verb, const CMessages& messages, bool expectHost);
    // Starts the control program with `verb` and the unit; false (after the
    // message) when it could not be started. `exitCode` is its exit code.
    bool RunControl(const char* verb, const CMessages& messages, int& exitCode);
    void Line(const std::string& text) const;
    void ErrorLine(const std::string& text) const;

    LineSink m_lines;
    LineSink m_errorLines;
    RestartNotification m_restartDone;
    std::string m_settingsPath;
    std::string m_hostName = kHostName;
};

} // namespace Trailsift
