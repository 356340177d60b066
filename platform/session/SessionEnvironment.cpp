#include "platform/session/SessionEnvironment.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

namespace Platform {
namespace {

bool ReadSmallFile(const std::string& path, std::string& bytes, std::size_t limit)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bytes.clear();
    char buf[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof(buf));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ::close(fd);
            return got == 0;
        }
        bytes.append(buf, static_cast<std::size_t>(got));
        if (bytes.size() > limit) {
            ::close(fd);
            return false;
        }
    }
}

// The session id in the stat line (the field after the parenthesised name).
pid_t StatSessionId(const std::string& procRoot, pid_t pid)
{
    std::string stat;
    if (!ReadSmallFile(procRoot + "/" + std::to_string(pid) + "/stat", stat, 4096))
        return 0;
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    // state ppid pgrp session
    int field = 0;
    std::size_t pos = close + 1;
    while (pos < stat.size()) {
        while (pos < stat.size() && stat[pos] == ' ')
            ++pos;
        const std::size_t end = stat.find(' ', pos);
        if (++field == 4)
            return static_cast<pid_t>(std::atol(stat.substr(pos, end - pos).c_str()));
        if (end == std::string::npos)
            break;
        pos = end;
    }
    return 0;
}

bool InSession(const InteractiveUser& user, const std::string& procRoot, pid_t pid)
{
    if (!user.sessionId.empty()) {
        char* session = nullptr;
        if (sd_pid_get_session(pid, &session) < 0 || !session)
            return false;
        const bool same = user.sessionId == session;
        std::free(session);
        return same;
    }
    return user.leader > 0 && StatSessionId(procRoot, pid) == user.leader;
}

int Score(const Environment& env)
{
    int score = 1;
    if (env.count("DBUS_SESSION_BUS_ADDRESS"))
        score += 2;
    if (env.count("DISPLAY") || env.count("WAYLAND_DISPLAY"))
        score += 1;
    return score;
}

bool IsDirectory(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsSocket(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

} // namespace

bool ReadProcessEnvironment(pid_t pid, Environment& env)
{
    std::string bytes;
    if (pid <= 0 || !ReadSmallFile("/proc/" + std::to_string(pid) + "/environ", bytes, 1 << 20))
        return false;
    env.clear();
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\0', start);
        if (end == std::string::npos)
            end = bytes.size();
        const std::string entry = bytes.substr(start, end - start);
        const std::size_t eq = entry.find('=');
        if (eq != std::string::npos && eq > 0)
            env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
        start = end + 1;
    }
    return true;
}

void GetSessionEnvironment(const InteractiveUser& user, Environment& env)
{
    const std::string procRoot = "/proc";
    env.clear();
    int best = 0;
    if (DIR* dir = ::opendir(procRoot.c_str())) {
        while (const struct dirent* e = ::readdir(dir)) {
            char* end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            if (pid <= 0 || *end != '\0')
                continue;
            struct stat st;
            const std::string path = procRoot + "/" + e->d_name;
            if (::stat(path.c_str(), &st) != 0 || st.st_uid != user.uid)
                continue;
            if (!InSession(user, procRoot, static_cast<pid_t>(pid)))
                continue;
            Environment candidate;
            if (!ReadProcessEnvironment(static_cast<pid_t>(pid), candidate))
                continue;
            const int score = Score(candidate);
            if (score > best) {
                best = score;
                env.swap(candidate);
            }
        }
        ::closedir(dir);
    }
    // The leader is often a root-owned login program, and a utmp record's
    // pid may have been reused by any service: only the user's own will do.
    struct stat leader;
    if (best == 0 && user.leader > 0 &&
        ::stat((procRoot + "/" + std::to_string(user.leader)).c_str(), &leader) == 0 && leader.st_uid == user.uid)
        ReadProcessEnvironment(user.leader, env);

    const std::string runtime = "/run/user/" + std::to_string(user.uid);
    if (!env.count("HOME") && !user.home.empty())
        env["HOME"] = user.home;
    if (!user.name.empty()) {
        env["USER"] = user.name;
        env["LOGNAME"] = user.name;
    }
    if (!env.count("DISPLAY") && !user.display.empty())
        env["DISPLAY"] = user.display;
    if (!env.count("XDG_RUNTIME_DIR") && IsDirectory(runtime))
        env["XDG_RUNTIME_DIR"] = runtime;
    if (!env.count("DBUS_SESSION_BUS_ADDRESS") && IsSocket(runtime + "/bus"))
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + runtime + "/bus";
}

std::vector<std::string> BuildUserEnvironment(const InteractiveUser& user, const Environment& session)
{
    Environment env = session;
    if (!user.home.empty())
        env["HOME"] = user.home;
    if (!user.name.empty()) {
        env["USER"] = user.name;
        env["LOGNAME"] = user.name;
    }
    if (!env.count("PATH"))
        env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto& kv : env)
        out.push_back(kv.first + "=" + kv.second);
    return out;
}

bool GetUserGroups(const std::string& name, gid_t gid, std::vector<gid_t>& groups)
{
    int count = 32;
    for (int attempt = 0; attempt < 4; ++attempt) {
        groups.assign(static_cast<std::size_t>(count), 0);
        int n = count;
        if (::getgrouplist(name.c_str(), gid, groups.data(), &n) >= 0) {
            groups.resize(static_cast<std::size_t>(n));
            return true;
        }
        if (n <= count)
            break;
        count = n;
    }
    groups.clear();
    return false;
}

} // namespace Platform
