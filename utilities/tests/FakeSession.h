#pragma once
// A signed-in user as the utmp fallback sees one: a process of "nobody"
// started with a session environment, and a utmp record in the temporary
// root naming it. Needs root; logind must not report a seat0 session.
#include "platform/session/InteractiveUser.h"
#include "platform/process/ProcessUtilsLauncher.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <utmp.h>
#include <vector>

namespace QvTest {

class CFakeSession {
public:
    CFakeSession(const std::string& root, std::vector<std::string> env)
    {
        Platform::CLaunchSpec spec;
        spec.argv = {"/bin/sleep", "60"};
        spec.env = std::move(env);
        spec.asAccount = true;
        spec.uid = spec.gid = 65534;
        spec.groups = {65534};
        spec.quietStdio = true;
        if (Platform::LaunchDetached(spec, m_pid) != 0)
            return;
        struct utmp r;
        std::memset(&r, 0, sizeof(r));
        r.ut_type = USER_PROCESS;
        r.ut_pid = m_pid;
        std::strncpy(r.ut_user, "nobody", sizeof(r.ut_user));
        std::strncpy(r.ut_line, "tty9", sizeof(r.ut_line));
        std::filesystem::create_directories(root + "/run");
        std::ofstream(root + "/run/utmp", std::ios::binary).write(reinterpret_cast<const char*>(&r), sizeof(r));
    }
    ~CFakeSession()
    {
        if (m_pid > 0)
            ::kill(m_pid, SIGKILL);
    }
    CFakeSession(const CFakeSession&) = delete;
    CFakeSession& operator=(const CFakeSession&) = delete;

    bool Started() const { return m_pid > 0; }

    // Why the fake cannot stand in here, or empty.
    static std::string Unusable()
    {
        if (::geteuid() != 0)
            return "needs root";
        Platform::InteractiveUser user;
        if (Platform::GetInteractiveUserFromLogind(user))
            return "logind reports a signed-in user here";
        return std::string();
    }

private:
    pid_t m_pid = 0;
};

} // namespace QvTest
