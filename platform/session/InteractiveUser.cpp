/*
 * Finds the locally logged-on user from two sources that meet in one last step. The logind path
 * takes the active session of seat0, keeps it only if it is a log-on, and starts from a uid; the
 * utmp path scans login records and starts from a name. FillFromPasswd then completes uid, group,
 * name and home, and the caller's struct is assigned only after that succeeds, so a false result
 * leaves it as it was. The wtmp lookup shares only the record reader and checks neither the
 * process nor the account.
 */
#include "platform/session/InteractiveUser.h"

#include "platform/users/Account.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <utmp.h>
#include <vector>

namespace Platform {
namespace {

// Name, home and group from the password database, by name when there is one.
bool FillFromPasswd(InteractiveUser& user)
{
    // A name wins over a uid: the utmp path has only a name, while the logind path leaves the name
    // empty and gives the uid.
    Account account;
    if (!(user.name.empty() ? LookupAccount(user.uid, account) : LookupAccount(user.name, account)))
        return false;
    user.uid = account.uid;
    user.gid = account.gid;
    user.name = account.name;
    user.home = account.home;
    return true;
}

// Takes ownership of a string that sd-login allocated.
std::string Take(char* s)
{
    // Null gives an empty string, and free accepts null, so callers need no check of their own.
    std::string r = s ? s : "";
    std::free(s);
    return r;
}

// A fixed-size utmp field, which need not be terminated.
std::string Field(const char* p, std::size_t n)
{
    // strnlen stops at the first NUL or after n bytes, so a name that fills its whole field does
    // not run on into the next one.
    return std::string(p, strnlen(p, n));
}

// Every record of a utmp-format file; false when it cannot be read.
bool ReadRecords(const std::string& path, std::vector<struct utmp>& records)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // The arithmetic below rests on st_size, which counts stored bytes only for a regular file.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    // wtmp grows for years: its tail holds the latest log-ons.
    constexpr off_t kMaxBytes = off_t(sizeof(struct utmp)) * 65536;
    // A partial record at the end is left out, then at most the last 65536 records are kept. If a
    // record takes 384 bytes, a file of 1000 bytes gives whole = 768, start = 0 and two records.
    // Both terms of `start` are multiples of the record size, so reading begins on a record
    // boundary.
    const off_t whole = st.st_size - st.st_size % off_t(sizeof(struct utmp));
    const off_t start = whole > kMaxBytes ? whole - kMaxBytes : 0;
    records.resize(static_cast<std::size_t>((whole - start) / off_t(sizeof(struct utmp))));
    char* p = reinterpret_cast<char*>(records.data());
    std::size_t left = records.size() * sizeof(struct utmp);
    off_t at = start;
    // pread may return less than asked, so position and remainder advance by what came. An error
    // or an early end of file (it shrank since fstat) stops the loop, and the records read so far
    // are kept.
    while (left) {
        const ssize_t got = ::pread(fd, p, left, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        p += got;
        at += got;
        left -= static_cast<std::size_t>(got);
    }
    ::close(fd);
    // Unread bytes are rounded up to whole records, so that a half-filled one is dropped too: with
    // 384-byte records and 400 bytes left, (400 + 383) / 384 = 2 records go.
    records.resize(records.size() - (left + sizeof(struct utmp) - 1) / sizeof(struct utmp));
    return true;
}

// The real uid of a running process, from /proc/<pid>/status.
bool ProcessRealUid(pid_t pid, uid_t& uid)
{
    if (pid <= 0)
        return false;
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        // Bounds the text: reading stops once more than 64 KiB have been collected.
        if (n <= 0 || text.size() > (1u << 16))
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The newline ties the match to the start of a line. The 5 skips "\nUid:", strtoul skips the
    // white space, and the first number on the line is the real uid.
    const std::size_t at = text.find("\nUid:");
    if (at == std::string::npos)
        return false;
    const char* p = text.c_str() + at + 5;
    char* end = nullptr;
    errno = 0;
    const unsigned long id = std::strtoul(p, &end, 10);
    if (end == p || errno != 0)
        return false;
    uid = static_cast<uid_t>(id);
    return true;
}

// logind's record of the session ("LEADER=<pid>"); sd-login of this
// systemd has no call for it.
pid_t SessionLeader(const std::string& sessionId)
{
    // An id with a slash would lead to a file outside the sessions folder.
    if (sessionId.empty() || sessionId.find('/') != std::string::npos)
        return 0;
    const int fd = ::open(("/run/systemd/sessions/" + sessionId).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[8192];
    const ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
    ::close(fd);
    if (n <= 0)
        return 0;
    const std::string text(buf, static_cast<std::size_t>(n));
    // The 8 skips "\nLEADER=", and atol stops at the end of the line. 0 stands for no known
    // leader, which later steps treat as no process.
    const std::size_t at = text.find("\nLEADER=");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(text.c_str() + at + 8));
}

} // namespace

bool GetInteractiveUserFromLogind(InteractiveUser& user)
{
    return GetInteractiveUserFromLogind(user, SdLoginCalls());
}

bool GetInteractiveUserFromLogind(InteractiveUser& user, const LogindCalls& calls)
{
    char* session = nullptr;
    uid_t uid = 0;
    if (calls.seatGetActive("seat0", &session, &uid) < 0 || !session)
        return false;
    InteractiveUser u;
    u.sessionId = Take(session);
    u.uid = uid;
    // The greeter (and a lock screen) runs as a system account of its own:
    // nobody is signed in then.
    if (!IsLogonSession(u.sessionId, calls))
        return false;
    // Display, terminal and type are optional: a failed call leaves the field empty and the search
    // goes on. These queries go straight to sd-login, not through `calls`, so a substituted table
    // governs only the choice of session and its class.
    char* s = nullptr;
    if (sd_session_get_display(u.sessionId.c_str(), &s) >= 0)
        u.display = Take(s);
    // Take has freed the previous string, so the pointer is cleared before it is used again.
    s = nullptr;
    if (sd_session_get_tty(u.sessionId.c_str(), &s) >= 0)
        u.tty = Take(s);
    s = nullptr;
    if (sd_session_get_type(u.sessionId.c_str(), &s) >= 0)
        u.type = Take(s);
    // A negative result is an error, not an answer, and counts as local.
    u.remote = sd_session_is_remote(u.sessionId.c_str()) > 0;
    u.leader = SessionLeader(u.sessionId);
    if (!FillFromPasswd(u))
        return false;
    user = u;
    return true;
}

bool GetInteractiveUserFromUtmp(InteractiveUser& user, const std::string& utmpPath)
{
    std::vector<struct utmp> records;
    if (!ReadRecords(utmpPath, records))
        return false;
    // The recorded user's account, and a process of that user at the pid.
    auto live = [](const struct utmp& r, Account& account) {
        uid_t owner = 0;
        return LookupAccount(Field(r.ut_user, sizeof(r.ut_user)), account) && ProcessRealUid(r.ut_pid, owner) &&
               owner == account.uid;
    };
    // Both point into `records`, which must not change until the chosen record has been copied
    // into `u`.
    const struct utmp* console = nullptr;
    const struct utmp* display = nullptr;
    for (const struct utmp& r : records) {
        if (r.ut_type != USER_PROCESS || r.ut_user[0] == 0)
            continue;
        const std::string host = Field(r.ut_host, sizeof(r.ut_host));
        const std::string line = Field(r.ut_line, sizeof(r.ut_line));
        const struct utmp** slot = nullptr;
        // A host such as ":0" marks a display log-on; an empty host with a line such as "tty2"
        // marks a console. A record with another host name, or on a line such as "pts/0" without a
        // host, gets no slot.
        if (!host.empty() && host[0] == ':')
            slot = &display;
        else if (host.empty() && line.compare(0, 3, "tty") == 0)
            slot = &console;
        Account account;
        // The first live record of each kind wins. Testing the slot first spares the account and
        // /proc lookups once it is filled.
        if (slot && !*slot && live(r, account))
            *slot = &r;
    }
    const struct utmp* pick = display ? display : console;
    if (!pick)
        return false;
    InteractiveUser u;
    u.name = Field(pick->ut_user, sizeof(pick->ut_user));
    u.tty = Field(pick->ut_line, sizeof(pick->ut_line));
    u.leader = pick->ut_pid;
    if (pick == display)
        u.display = Field(pick->ut_host, sizeof(pick->ut_host));
    if (!FillFromPasswd(u))
        return false;
    user = u;
    return true;
}

bool GetInteractiveUser(InteractiveUser& user)
{
    // utmp is also consulted when logind answers but its active session is no log-on, not only
    // when logind is absent.
    return GetInteractiveUserFromLogind(user) || GetInteractiveUserFromUtmp(user);
}

bool GetLastWtmpUser(std::string& name, const std::string& wtmpPath)
{
    std::vector<struct utmp> records;
    if (!ReadRecords(wtmpPath, records))
        return false;
    // Log-ons are appended, so the newest is found from the end. Records of other types or without
    // a name are passed over, and `name` is unchanged when none fits.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (it->ut_type == USER_PROCESS && it->ut_user[0] != 0) {
            name = Field(it->ut_user, sizeof(it->ut_user));
            return true;
        }
    }
    return false;
}

} // namespace Platform
