#include "host/tests/WardkeepTestSupport.h"

#include "tests/support/SpawnProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <utmp.h>

extern char** environ;

namespace WardkeepTest {

// The condition is tried before the clock is read, so it runs at least once even with a limit of
// zero, and a change during the last sleep still counts. The limit does not interrupt a condition
// that is itself slow.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

CProgram::~CProgram()
{
    // Reached with a live child when a failed ASSERT leaves the test early. Once Wait has reaped
    // the child the pid is -1, so a number the system may have given to another process is never
    // signalled.
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

bool CProgram::Start(const std::vector<std::string>& args, const std::string& cwd, const std::string& output,
                     const std::vector<std::string>& env)
{
    // The shell sets the unit's umask and becomes the program (same pid).
    std::vector<std::string> words{"/bin/sh", "-c", "umask 077 && exec \"$0\" \"$@\"", QV_WARDKEEP};
    // After `-c` and the script, the shell takes the next word as $0 and the rest as $@, so the
    // arguments reach the program unsplit and unexpanded.
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into `words`, which must not change from here until the spawn.
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // An entry in `env` displaces the inherited one of the same name. "NOTIFY_SOCKET" without
        // "=" is a name alone: the inherited value is dropped here and the loop below adds
        // nothing, which unsets it.
        if (std::none_of(env.begin(), env.end(), [&](const std::string& own) { return nameOf(own) == nameOf(entry); }))
            entries.push_back(entry);
    }
    for (const std::string& own : env)
        if (own.find('=') != std::string::npos)
            entries.push_back(own);
    std::vector<char*> envp;
    for (std::string& e : entries)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (output + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (output + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added, so a relative `output` is resolved in the
    // caller's folder, before the change to `cwd`.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    const int rc = posix_spawn(&m_pid, words[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The pid is unspecified after a failed spawn; -1 turns Signal, Wait and the destructor into
    // no-ops. Success means only that the shell started: a program it cannot execute shows up
    // later as the shell's exit code, 127 if not found.
    if (rc != 0)
        m_pid = -1;
    return m_pid > 0;
}

bool CProgram::Signal(int signo) { return m_pid > 0 && ::kill(m_pid, signo) == 0; }

namespace {

// Waits at most `limit` for the child `pid`; its exit code (1000 + the
// signal when a signal ended it), or -1 when it still runs. `pid` is -1 once
// the child is reaped.
int WaitChild(pid_t& pid, std::chrono::milliseconds limit)
{
    if (pid <= 0)
        return -1;
    int status = 0;
    const bool ended = WaitUntil(
        [&] {
            // WNOHANG gives 0 while the child runs, so WaitUntil asks again, as it does after an
            // interrupted call.
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            return r == pid || (r < 0 && errno != EINTR);
        },
        limit);
    if (!ended)
        return -1;
    pid = -1;
    // Exit codes end at 255, so the two ranges cannot meet: a child ended by SIGKILL (9) gives
    // 1009.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

} // namespace

int CProgram::Wait(std::chrono::milliseconds limit) { return WaitChild(m_pid, limit); }

CUserProcess::~CUserProcess()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

bool CUserProcess::Start(uid_t uid, gid_t gid, const std::vector<std::string>& argv,
                         const std::vector<std::string>& env, const std::string& output)
{
    const int out = ::open(output.empty() ? "/dev/null" : output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                           0644);
    if (out < 0)
        return false;
    // Without a command the process is a sleep that does not end by itself: it stands for the user
    // until the destructor kills it.
    m_pid = QvTest::SpawnProcess(argv.empty() ? std::vector<std::string>{"/bin/sleep", "infinity"} : argv, env, -1,
                                 out, out, uid, gid);
    ::close(out);
    return m_pid > 0;
}

int CUserProcess::Wait(std::chrono::milliseconds limit) { return WaitChild(m_pid, limit); }

bool WriteUtmpLogin(const std::string& path, const std::string& user, pid_t pid, const std::string& line)
{
    struct utmp r;
    std::memset(&r, 0, sizeof r);
    r.ut_type = USER_PROCESS;
    r.ut_pid = pid;
    // These are fixed-width fields: strncpy fills the rest with zeros, and a name of the full
    // width has no terminator, which the utmp format allows.
    std::strncpy(r.ut_user, user.c_str(), sizeof r.ut_user);
    std::strncpy(r.ut_line, line.c_str(), sizeof r.ut_line);
    // Appending lets repeated calls build up a file with several logins.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, &r, sizeof r) == ssize_t(sizeof r);
    ::close(fd);
    return written;
}

CNotifySocket::CNotifySocket(const std::string& path) : m_path(path)
{
    // Non-blocking, because WaitReady reads until nothing is left and must then get back to its
    // time limit.
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its closing zero: with Linux's 108 bytes, 107 characters fit and 108
    // are refused.
    if (path.size() >= sizeof addr.sun_path) {
        ADD_FAILURE() << path << ": too long for a socket's address (a shorter temporary folder helps)";
        return;
    }
    path.copy(addr.sun_path, path.size());
    m_bound = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!m_bound)
        ADD_FAILURE() << path << ": the notify socket cannot be bound: " << std::strerror(errno);
}

CNotifySocket::~CNotifySocket()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Only a path this object bound is removed; after a failed bind the file there may be
    // another's.
    if (m_bound)
        ::unlink(m_path.c_str());
}

bool CNotifySocket::WaitReady(std::chrono::milliseconds limit)
{
    return WaitUntil(
        [&] {
            char buf[512];
            ssize_t n;
            // Each recv takes one whole datagram, cut at 512 bytes; an empty queue gives -1 and
            // ends the loop.
            while ((n = ::recv(m_fd, buf, sizeof buf, 0)) > 0)
                m_messages.emplace_back(buf, static_cast<std::size_t>(n));
            // Searches every message kept so far, so a READY=1 that came in earlier still counts
            // in a later call.
            return std::any_of(m_messages.begin(), m_messages.end(),
                               [](const std::string& m) { return m.find("READY=1") != std::string::npos; });
        },
        limit);
}

void CWardkeepTest::SetUp()
{
    CTempRootTest::SetUp();
    std::filesystem::create_directories(Root() + "/etc");
    QvTest::WriteFileBytes(Root() + "/etc/machine-id", "5f1e2d3c4b5a69788796a5b4c3d2e1f1\n");
    std::filesystem::create_directories(Root() + "/cwd");
    SetCorrivon(L"CompanyName", L"Quorvane");
    SetCorrivon(L"ProductName", L"Talvo Agent");
    SetCorrivon(L"InstallDir", L"/opt/quorvane/bin");
    // Never the machine's own bus: a test that wants one starts its own.
    m_busAddress = "unix:path=" + Root() + "/no-bus";
}

void CWardkeepTest::SetCorrivon(const wchar_t* name, const std::wstring& value)
{
    Platform::CRegKey key;
    // A failed ASSERT returns from this helper only: the test is marked failed, but its caller
    // goes on.
    ASSERT_EQ(Platform::CRegKey::Create(Platform::HKEY_LOCAL_MACHINE, Platform::kCorrivonKey, key), 0u);
    ASSERT_EQ(key.SetString(name, value), 0u);
}

void CWardkeepTest::WriteLogConfig()
{
    std::filesystem::create_directories(Base() + "Logs");
    // Logged finds the files by the prefix "out", so the file name here and the prefix there must
    // agree.
    QvTest::WriteFileBytes(Base() + "Logs/logconfig.xml",
                           "<c><appender name=\"out\" type=\"File\"><fileName value=\"out\"/>"
                           "<format type=\"PatternFormat\" pattern=\"%t %m%n\"/></appender>"
                           "<l><logger name=\"Wardkeep\" level=\"DEBUG\"><appender-ref value=\"out\"/></logger></l></c>");
}

std::string CWardkeepTest::Logged() const
{
    std::string text;
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a folder that does not exist yet yields no entries instead of an
    // exception, so the log can be polled before the program has made it.
    for (const auto& e : std::filesystem::directory_iterator(Base() + "Logs", ec))
        if (e.path().filename().string().rfind("out", 0) == 0)
            names.push_back(e.path().string());
    // Directory order is arbitrary; names such as out_2020_01_01_00_00_00.log sort by time, so the
    // text reads oldest first.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        text += QvTest::ReadFileBytes(name);
    return text;
}

bool CWardkeepTest::WaitLogged(const std::string& text, std::chrono::milliseconds limit) const
{
    // Searches the whole log each time, so a line written before the call counts, and a second
    // occurrence of the same text cannot be waited for this way.
    return WaitUntil([&] { return Logged().find(text) != std::string::npos; }, limit);
}

std::string CWardkeepTest::Out(const std::string& name, const char* stream) const
{
    return QvTest::ReadFileBytes(Root() + "/" + name + "." + stream);
}

bool CWardkeepTest::Start(CProgram& program, const std::vector<std::string>& args, const std::string& output,
                          const CNotifySocket* notify)
{
    std::vector<std::string> env{"DBUS_SYSTEM_BUS_ADDRESS=" + m_busAddress};
    if (notify) {
        // Fails at once instead of letting the test sit out its limit for a message that cannot
        // arrive.
        if (!notify->Bound())
            return false;
        env.push_back(notify->EnvEntry());
    } else {
        env.push_back("NOTIFY_SOCKET"); // unset
    }
    return program.Start(args, Root() + "/cwd", Root() + "/" + output, env);
}

int CWardkeepTest::RunToEnd(const std::vector<std::string>& args, const std::string& output)
{
    CProgram program;
    if (!Start(program, args, output, nullptr))
        return -1;
    // -1 stands for a program still running at the limit as well as for one that did not start;
    // the destructor then kills it.
    return program.Wait(kStopLimit);
}

CFakeLogind::CFakeLogind(const std::string& folder) : m_service(folder, "system_bus", false)
{
    m_service.Serve([this](sd_bus* bus) { return Publish(bus); }, [this](sd_bus* bus) { EmitPending(bus); });
}

CFakeLogind::~CFakeLogind()
{
    // The service stops first: its callbacks add to m_readEnds, which the loop below walks without
    // the lock.
    m_service.Stop();
    for (const int fd : m_readEnds)
        ::close(fd);
}

bool CFakeLogind::Ready() { return m_service.Ready(); }

int CFakeLogind::InhibitCalls()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each Inhibit call adds one read end and none is taken out before the destructor, so the size
    // is the count and a number keeps meaning the same inhibitor.
    return static_cast<int>(m_readEnds.size());
}

std::string CFakeLogind::LastWhat()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastWhat;
}

bool CFakeLogind::InhibitorReleased(int n)
{
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // One not taken yet counts as not released, so a test can poll for it early.
        if (n >= static_cast<int>(m_readEnds.size()))
            return false;
        fd = m_readEnds[static_cast<std::size_t>(n)];
    }
    pollfd p{fd, POLLIN, 0};
    char c;
    // While a write end is open the pipe is empty and poll returns 0 at once. When the last one
    // closes, poll reports the hang-up and read gives 0, the end of file.
    return ::poll(&p, 1, 0) == 1 && ::read(fd, &c, 1) == 0;
}

void CFakeLogind::EmitPrepareForSleep(bool sleeping)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only queued: an sd-bus connection must not be used from several threads at once, so
    // EmitPending sends it from the service's callback.
    m_emits.push_back(sleeping ? 1 : 0);
}

int CFakeLogind::OnInhibit(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto* self = static_cast<CFakeLogind*>(userdata);
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
    // sd-bus turns a negative return into an error reply to the caller.
    if (r < 0)
        return r;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return -errno;
    {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        // Recorded before the reply goes out, so a caller that has its inhibitor is already
        // counted.
        self->m_readEnds.push_back(ends[0]);
        // The strings belong to the message, so they are copied: "sleep" and "delay" become "sleep
        // delay".
        self->m_lastWhat = std::string(what) + " " + mode;
    }
    // The reply carries its own copy: ours goes, so only the holder keeps it open.
    r = sd_bus_reply_method_return(m, "h", ends[1]);
    ::close(ends[1]);
    return r;
}

int CFakeLogind::Publish(sd_bus* bus)
{
    // Static because sd-bus keeps a pointer to the table for as long as the object is registered.
    static const sd_bus_vtable manager[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", &CFakeLogind::OnInhibit, 0),
        SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
        SD_BUS_VTABLE_END,
    };
    int r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     manager, this);
    // The name is requested only once the object is there, so a client that sees the name can call
    // Inhibit right away.
    if (r >= 0)
        r = sd_bus_request_name(bus, "org.freedesktop.login1", 0);
    return r;
}

void CFakeLogind::EmitPending(sd_bus* bus)
{
    std::vector<int> emits;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Taking the whole queue in one swap keeps the signals in order and the lock free while
        // they are sent.
        emits.swap(m_emits);
    }
    // The bus type "b" is read as an int from the variable arguments, hence a queue of ints.
    for (const int sleeping : emits)
        sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                           sleeping);
}

} // namespace WardkeepTest
