/*
 * Builds the environment for programs started as the interactive user. GetSessionEnvironment scans
 * /proc for processes that run wholly as the user and belong to the session, keeps the environment
 * with the best score, turns to the leader if none qualified, and fills gaps from the account and
 * the runtime folder. BuildUserEnvironment turns such a map into strings, with the account's
 * values on top. The checks and reads on one process share a single /proc descriptor, except
 * logind's session query, which takes the pid.
 */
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

// Reads until end of file, since files in /proc do not report their length. A read error or more
// than `limit` bytes gives false and may leave part of the content in `bytes`, so callers use it
// only on true.
bool ReadSmallFile(int dirFd, const char* name, std::string& bytes, std::size_t limit)
{
    const int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC);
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

// A process's /proc folder; the descriptor stays bound to that process, so
// a pid reused while we read cannot mix two processes.
int OpenProcess(pid_t pid)
{
    return pid > 0 ? ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
}

// The session id in the stat line (the field after the parenthesised name).
pid_t StatSessionId(int dirFd)
{
    std::string stat;
    if (!ReadSmallFile(dirFd, "stat", stat, 4096))
        return 0;
    // The process name may itself hold spaces and parentheses, so fields are counted from the last
    // ')'. In "42 (a) b) S 1 42 40 0" the fields after it are S, 1, 42 and 40, and the fourth, 40,
    // is the result.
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

// True when the process runs wholly as `uid`: real, effective and saved
// uids all equal. The owner of the /proc folder is only the effective uid,
// which a set-user-ID program of the user gives to whoever runs it.
bool RunsWhollyAs(int dirFd, uid_t uid)
{
    std::string status;
    if (!ReadSmallFile(dirFd, "status", status, 1 << 16))
        return false;
    const std::size_t at = status.find("\nUid:");
    if (at == std::string::npos)
        return false;
    const char* p = status.c_str() + at + 5;
    // Each pass continues where the last number ended. For uid 1000, "1000 0 1000 1000" fails at
    // the second number; the fourth, the file system uid, is not looked at.
    for (int i = 0; i < 3; ++i) {
        char* end = nullptr;
        errno = 0;
        const unsigned long id = std::strtoul(p, &end, 10);
        if (end == p || errno != 0 || id != uid)
            return false;
        p = end;
    }
    return true;
}

// Splits NUL-separated entries; the last one may lack its NUL. The result is true for any input,
// so ReadEnvironment fails only when the read does.
bool ParseEnvironment(const std::string& bytes, Environment& env)
{
    env.clear();
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\0', start);
        if (end == std::string::npos)
            end = bytes.size();
        const std::string entry = bytes.substr(start, end - start);
        const std::size_t eq = entry.find('=');
        // The first '=' ends the name, so "A=b=c" gives A the value "b=c". Entries without '=' or
        // with an empty name are dropped, and emplace keeps the first of two equal names.
        if (eq != std::string::npos && eq > 0)
            env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
        start = end + 1;
    }
    return true;
}

// On a failed read, or beyond 1 MiB, `env` keeps its former content.
bool ReadEnvironment(int dirFd, Environment& env)
{
    std::string bytes;
    return ReadSmallFile(dirFd, "environ", bytes, 1 << 20) && ParseEnvironment(bytes, env);
}

// With a logind id, the process's own logind session must match it. A user found through utmp has
// no id, so the kernel's session id must equal the leader's pid; requiring a leader above 0 keeps
// StatSessionId's failure value 0 from matching.
bool InSession(const InteractiveUser& user, int dirFd, pid_t pid)
{
    if (!user.sessionId.empty()) {
        char* session = nullptr;
        if (sd_pid_get_session(pid, &session) < 0 || !session)
            return false;
        const bool same = user.sessionId == session;
        std::free(session);
        return same;
    }
    return user.leader > 0 && StatSessionId(dirFd) == user.leader;
}

// Starts at 1 so that even an empty environment beats the caller's initial best of 0. A bus alone
// scores 3, a display alone 2, both 4: the bus weighs more.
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

// Applies no uid or session test, unlike GetSessionEnvironment; the choice of pid is the caller's.
bool ReadProcessEnvironment(pid_t pid, Environment& env)
{
    const int dirFd = OpenProcess(pid);
    if (dirFd < 0)
        return false;
    const bool ok = ReadEnvironment(dirFd, env);
    ::close(dirFd);
    return ok;
}

void GetSessionEnvironment(const InteractiveUser& user, Environment& env)
{
    env.clear();
    int best = 0;
    // Root's programs never take their environment (PATH, LD_PRELOAD...) from
    // a process: a stale utmp record of root may name anyone's process.
    DIR* dir = user.uid == 0 ? nullptr : ::opendir("/proc");
    if (dir) {
        while (const struct dirent* e = ::readdir(dir)) {
            char* end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            // Keeps only names that are wholly a positive number: "self" gives 0, and "12ab"
            // leaves characters unread.
            if (pid <= 0 || *end != '\0')
                continue;
            const int dirFd = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dirFd < 0)
                continue;
            Environment candidate;
            if (RunsWhollyAs(dirFd, user.uid) && InSession(user, dirFd, static_cast<pid_t>(pid)) &&
                ReadEnvironment(dirFd, candidate)) {
                const int score = Score(candidate);
                // Strictly greater, so among equal scores the first process found stays.
                if (score > best) {
                    best = score;
                    env.swap(candidate);
                }
            }
            ::close(dirFd);
        }
        ::closedir(dir);
    }
    // The leader is often a root-owned login program, and a utmp record's
    // pid may have been reused by any service: only the user's own will do.
    if (best == 0 && user.uid != 0) {
        const int dirFd = OpenProcess(user.leader);
        if (dirFd >= 0) {
            if (RunsWhollyAs(dirFd, user.uid))
                ReadEnvironment(dirFd, env);
            ::close(dirFd);
        }
    }

    // From here on only gaps are filled, except USER and LOGNAME, which the account's name
    // overwrites. For root this starts from an empty map.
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
    // For uid 1000 the socket /run/user/1000/bus gives "unix:path=/run/user/1000/bus". Without a
    // socket there the variable stays unset rather than naming a bus that does not exist.
    if (!env.count("DBUS_SESSION_BUS_ADDRESS") && IsSocket(runtime + "/bus"))
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + runtime + "/bus";
}

std::vector<std::string> BuildUserEnvironment(const InteractiveUser& user, const Environment& session)
{
    // Works on a copy. Here the account's home replaces a HOME the session already had, whereas
    // GetSessionEnvironment keeps it.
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

// On failure `groups` is left empty.
bool GetUserGroups(const std::string& name, gid_t gid, std::vector<gid_t>& groups)
{
    int count = 32;
    for (int attempt = 0; attempt < 4; ++attempt) {
        groups.assign(static_cast<std::size_t>(count), 0);
        int n = count;
        // When the array is too small, the call fails and puts the needed count in n. With 40
        // groups the first try with 32 fails, n becomes 40, and the second succeeds. A failure
        // that asks for no more room ends the loop, and the limit of four tries covers a list that
        // grows in between.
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
