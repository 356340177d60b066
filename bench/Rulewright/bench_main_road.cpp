// The agent's main road, end to end, beside libcurl and SQLite doing the
// same work:
// - BM_MainRoad: the reference server (HTTPS, test CA, in a child process)
//   serves a bundle of 32 files: ten actions ("immediate") of two scripts
//   each and two policy files. Every script queues a device attribute
//   (_OnChangeDest, _Put) and changes its result, so each of the 20 runs
//   writes a script row, a result queue row, an action row and an
//   attribute row. Each repetition forks a fresh agent (the engine in mode 2
//   under a new machine root, seeded with the server and SYNC_INTERVAL 10)
//   and follows it through its log, read as it is written (inotify), the
//   server's request times and a mark the first script makes:
//     check      the first check's start ("PreHeartBeat for HAULID:") to the
//                first file asked for (check_post: to the server's answer)
//     downloads  to "BatchDownload/DownloadFiles is successful" (files: the
//                first to the last file asked for; staging: the rest)
//     apply      to "ApplyUpdate is successfully in callback" (the router's
//                pause for the update included)
//     load       to "Scheduler and Script Threads are resumed"
//     resume     to the first script's start
//     runs       to the last of the 20 runs recorded (its INFO line, written
//                just before the recording's commit)
//     uploads    from the next check's start to both uploads answered
//   The iteration time is the cycle's own work: the whole cycle less the
//   agent's wait, from its last recorded run, for the next check (the sync
//   interval, 10 s, the least the agent takes); the whole cycle (cycle_ms)
//   and that wait (sync_wait_ms) are counters. The longest still
//   stretches up to the first script (nothing on the road: wake-ups from
//   other programs starting and ending are left out) are printed with the
//   agent's CPU time across them: near none is a wait, a timer or the
//   disk. BM_MainRoad_Tmpfs is the same with the agent's files on tmpfs,
//   where a sync costs nothing: what stays slow there waits on no disk.
//   The bundle sets the scheduler's pause after each script (ACTION_PLC /
//   SCRIPT_DELAY, a 32nd file) to 0: the peer has nothing like it.
// - BM_Peer: the same cycle done the plain way, in a process of its own
//   (forked like the agent): one libcurl handle made at the cycle's start
//   and kept for all its requests, over the same TLS and trust store to the
//   same server: the agent's own check body, the 32 files (into a folder on
//   the agent's disk, made durable with one syncfs), the next check and the
//   two upload bodies the agent sent; and the rows the agent writes, by
//   SQLite's C API in a database of its own on that disk, on the agent's
//   schema, journal mode and synchronous level (read from the agent's
//   database after its cycle, so that both arms pay the same durability),
//   one commit per step: the bundle's load, each run's rows, each upload's
//   mark and removal. BM_Peer_Tmpfs is the same beside BM_MainRoad_Tmpfs.
// - BM_MainRoad_DefaultPause: one cycle more, after the rounds, with the
//   scheduler's default pause (500 ms a script; QV_BENCH_SCRIPT_DELAY sets
//   another), its cycle printed beside the ratio's.
// The arms run interleaved, one repetition of each per round. At the end:
// min and median of each arm, the cycle's work against the peer paired by
// round (target: within 2x), and the longest still stretch before the
// first script (target: under 1 s).
//
// Run: bench_main_road. QV_BENCH_REPS sets the rounds (default 5; one
// agent run takes about 20 s, half of it the sync interval); QV_BENCH_KEEP
// keeps each agent's root with its log and a stamped timeline.txt.
// bench_main_road --syncs runs one cycle under strace (fsync, fdatasync,
// syncfs, sync_file_range, msync; strace must be installed) and prints the
// syncs of each step with the files synced, against at most one sync per
// step (the check, the files, the update, the load, each run, the next
// check, each upload's mark and removal); QV_BENCH_KEEP keeps strace's lines.
#include "bench/support/BenchSupport.h"
#include "bench/support/SideBySide.h"
#include "dataaccess/SQLiteDBUtil.h"
#include "engine/RulewrightExports.h"
#include "logging/LoggingSystem.h"
#include "platform/text/Utf.h"
#include "tools/refserver/RefServer.h"

#include <benchmark/benchmark.h>
#include <boost/intrusive_ptr.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Ten actions ("immediate") of two scripts each: twenty script runs, each
// changing its result and queueing one device attribute; downloads: the
// ten action documents, the twenty scripts and the policy file (one more
// with the scheduler's pause).
constexpr int kActions = 10;
constexpr int kScriptsPerAction = 2;
constexpr int kScripts = kActions * kScriptsPerAction;
constexpr int kBundleFiles = kActions + kScripts + 1;
constexpr int kSyncInterval = 10; // seconds; the agent takes no less
constexpr double kStillLimit = 1.0; // seconds without an event on the road
constexpr double kReportStill = 0.2; // still stretches printed from this length
constexpr int kRoadTimeoutSeconds = 90;
const char kFirstScript[] = "main-road-1-1.lua";
// The line each recorded run writes (INFO, before its commit).
const char kRecordedLine[] = "] Execution time: ";

// CLOCK_MONOTONIC in seconds: one clock for this process and its children.
double Now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

bool WriteText(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::fchmod(fd, mode);
    ::close(fd);
    return ok;
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The folders one run shares between this process and its children.
struct CWork {
    std::string folder;   // removed at the end
    std::string bundle;   // the server's bundle
    std::string tls;      // ca.pem, server.pem, server.key
    std::string marks;    // the scripts' start marks
    std::string requests; // "<ns> <method> <path> <kind> <status>" per request
    std::string bodies;   // the posted bodies, written on request
    std::string result;   // one agent run's figures, "key value" lines
    std::string durability; // the agent's "journal_mode <mode>", "synchronous <n>"
    std::string schema;     // the agent database's schema, for the peer's
    std::string steps;      // the cycle's points in CLOCK_REALTIME, for the sync count
    std::string serverUrl;
    std::vector<std::string> files; // the bundle's files, relative
};

// ---- the bundle -----------------------------------------------------------

// Keeps a device attribute for the next check (the change callback queues
// it) and returns a result that differs from the stored one (a result queue
// row); the first script also marks its start for the benchmark.
std::string MarkingScript(const CWork& work, const std::string& name, const std::string& level)
{
    std::string text;
    if (name == kFirstScript)
        text = "local mark = io.open('" + work.marks + "/" + name + ".started', 'w')\nif mark then mark:close() end\n";
    return text + "_OnChangeDest('" + level + "', 'Seen')\n" + "_Put('" + level +
           "', 'Seen', os.date('!%Y-%m-%d %H:%M:%S'))\n" + "return 'ran " + name + "'\n";
}

std::string PolicyFile(const std::string& policy, const std::vector<std::pair<std::string, std::string>>& params)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Policies>\n";
    text += "  <Policy DefName=\"" + policy + "\">\n";
    for (const auto& [name, value] : params)
        text += "    <Param Name=\"" + name + "\" Value=\"" + value + "\"/>\n";
    return text + "  </Policy>\n</Policies>\n";
}

// `delay`: the scheduler's pause after each script (ACTION_PLC /
// SCRIPT_DELAY) as a 32nd file, a policy; null leaves its default (500 ms).
bool WriteBundle(CWork& work, const char* delay)
{
    for (const char* sub : {"actions", "scripts", "policies"})
        fs::create_directories(work.bundle + "/" + sub);
    const auto put = [&](const std::string& rel, const std::string& text) {
        work.files.push_back(rel);
        return WriteText(work.bundle + "/" + rel, text);
    };
    bool ok =
        put("policies/policy-00.xml", PolicyFile("UPDATE_PLC", {{"SYNC_INTERVAL", std::to_string(kSyncInterval)}}));
    if (delay)
        ok = ok && put("policies/policy-01.xml", PolicyFile("ACTION_PLC", {{"SCRIPT_DELAY", delay}}));
    for (int a = 1; ok && a <= kActions; ++a) {
        const std::string id = std::to_string(a);
        std::string scripts;
        for (int n = 1; ok && n <= kScriptsPerAction; ++n) {
            const std::string name = "main-road-" + id + "-" + std::to_string(n) + ".lua";
            scripts += "    <script fileName=\"" + name + "\"/>\n";
            ok = put("scripts/" + name, MarkingScript(work, name, "MainRoad" + id + "_" + std::to_string(n)));
        }
        ok = ok && put("actions/main-road-" + id + ".xml",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Action version=\"2.1\">\n  <actionParameters>\n"
                       "    <parameter name=\"ID\">MAIN-ROAD-" +
                           id + "</parameter>\n    <parameter name=\"ActionName\">Main road " + id +
                           "</parameter>\n    <parameter name=\"Frequency\">* * * * * immediate</parameter>\n"
                           "  </actionParameters>\n  <scripts>\n" +
                           scripts + "  </scripts>\n</Action>\n");
    }
    return ok && static_cast<int>(work.files.size()) == kBundleFiles + (delay ? 1 : 0);
}

// ---- the server -----------------------------------------------------------

// The reference server in a child process, forked while this process has
// no thread: it stamps every request into work.requests and, on request,
// writes the posted bodies (the check and the uploads) for curl.
class CRefServerChild {
public:
    bool Start(CWork& work)
    {
        std::string cert, key, error;
        if (!QvRef::EnsureTlsFiles(work.tls, cert, key, error)) {
            std::fprintf(stderr, "bench_main_road: %s\n", error.c_str());
            return false;
        }
        int command[2], reply[2];
        if (::pipe2(command, O_CLOEXEC) != 0)
            return false;
        if (::pipe2(reply, O_CLOEXEC) != 0) {
            ::close(command[0]);
            ::close(command[1]);
            return false;
        }
        std::fflush(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(command[1]);
            ::close(reply[0]);
            Serve(work, cert, key, command[0], reply[1]);
            ::_exit(0);
        }
        ::close(command[0]);
        ::close(reply[1]);
        m_command = command[1];
        m_reply = reply[0];
        work.serverUrl = ReadLine();
        return m_pid > 0 && !work.serverUrl.empty();
    }

    // Writes "<i>-<kind>-<status>.bin" for every posted body into work.bodies.
    bool DumpBodies() { return Send('D') && ReadLine() == "ok"; }

    void Stop()
    {
        if (m_command >= 0)
            ::close(m_command);
        if (m_reply >= 0)
            ::close(m_reply);
        m_command = m_reply = -1;
        int status = 0;
        if (m_pid > 0)
            ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

private:
    static void Reply(int fd, const std::string& line)
    {
        const std::string text = line + "\n";
        if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            ::_exit(1);
    }

    static void Serve(const CWork& work, const std::string& cert, const std::string& key, int command, int reply)
    {
        QvRef::CRefServerOptions options;
        options.bundleFolder = work.bundle;
        options.certPem = cert;
        options.keyPem = key;
        std::unique_ptr<QvRef::CRefServer> server;
        try {
            server = std::make_unique<QvRef::CRefServer>(options);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench_main_road: the server did not start: %s\n", e.what());
            Reply(reply, "");
            return;
        }
        const int log = ::open(work.requests.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        // Stamped in the handler, before the answer goes out.
        server->SetLogSink([log](const std::string& line) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
            const std::string text = std::to_string(ns.count()) + " " + line + "\n";
            if (::write(log, text.data(), text.size()) < 0)
                return;
        });
        Reply(reply, server->ServerUrl());
        char c;
        while (::read(command, &c, 1) == 1) {
            if (c != 'D')
                continue;
            const auto requests = server->Requests();
            for (std::size_t i = 0; i < requests.size(); ++i)
                if (requests[i].method == "POST")
                    WriteText(work.bodies + "/" + std::to_string(i) + "-" + requests[i].kind + "-" +
                                  std::to_string(requests[i].status) + ".bin",
                              requests[i].body);
            Reply(reply, "ok");
        }
        ::_exit(0); // the server's threads end with the process
    }

    bool Send(char c) { return m_command >= 0 && ::write(m_command, &c, 1) == 1; }

    std::string ReadLine()
    {
        std::string line;
        char c;
        while (m_reply >= 0 && ::read(m_reply, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }

    pid_t m_pid = -1;
    int m_command = -1;
    int m_reply = -1;
};

struct CServerRequest {
    double t = 0;
    std::string method, path, kind;
    int status = 0;
};

std::vector<CServerRequest> ServerRequests(const CWork& work)
{
    std::vector<CServerRequest> requests;
    std::istringstream in(ReadText(work.requests));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        long long ns = 0;
        CServerRequest r;
        if (fields >> ns >> r.method >> r.path >> r.kind >> r.status) {
            r.t = static_cast<double>(ns) / 1e9;
            requests.push_back(r);
        }
    }
    return requests;
}

// ---- following the agent --------------------------------------------------

struct CEvent {
    double t = 0;
    std::string text;
    double cpu = -1; // this process's CPU seconds when the agent's event was read
};

double ProcessCpu()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A point on the road: the first event holding `text` (and not `unless`)
// that comes after the milestone `after`.
struct CMilestone {
    const char* key;
    const char* text;
    const char* unless;
    const char* after;
};

const CMilestone kMilestones[] = {
    {"check_start", "PreHeartBeat for HAULID:", nullptr, nullptr},
    {"downloaded", "BatchDownload/DownloadFiles is successful", nullptr, "check_start"},
    {"paused", "Scheduler and Script Threads are paused", nullptr, "downloaded"},
    {"applied", "ApplyUpdate is successfully in callback", nullptr, "downloaded"},
    {"resumed", "Scheduler and Script Threads are resumed", nullptr, "applied"},
    {"handed", "[CScheduler::RunNextScript] Running Script '", nullptr, "resumed"},
    {"script", "mark: main-road-1-1.lua.started", nullptr, nullptr},
    {"check2", "PreHeartBeat for HAULID:", nullptr, "script"},
    {"results_up", "[CRouter::UploadActionResult] Upload is successful", nullptr, "script"},
    {"attrs_up", "[CRouter::UploadDeviceAttr] Upload is successful", nullptr, "script"},
};

// Reads the log files ("out*" in the log folder) as they grow and the marks
// as they appear, stamping each line when it is read (inotify: within a
// fraction of a millisecond of its write), and matches the milestones.
class CLogWatch {
public:
    CLogWatch(std::string logFolder, std::string marks) : m_logFolder(std::move(logFolder)), m_marks(std::move(marks))
    {
    }
    ~CLogWatch() { Stop(); }

    bool Start()
    {
        m_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (m_fd < 0 || ::inotify_add_watch(m_fd, m_logFolder.c_str(), IN_CREATE | IN_MODIFY) < 0)
            return false;
        m_marksWatch = ::inotify_add_watch(m_fd, m_marks.c_str(), IN_CREATE);
        if (m_marksWatch < 0)
            return false;
        m_thread = std::thread([this] { Loop(); });
        return true;
    }

    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // Waits until `done` holds for the milestones seen, or the time ends.
    bool WaitFor(const std::function<bool(const std::map<std::string, double>&)>& done, double seconds)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done(m_seen); });
    }

    std::map<std::string, double> Seen() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_seen;
    }
    std::vector<CEvent> Events() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_events;
    }
    // When each run recorded was seen (its INFO line).
    std::vector<double> RecordedAt() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_recordedAt;
    }

private:
    void Loop()
    {
        pollfd p{m_fd, POLLIN, 0};
        alignas(inotify_event) char buffer[8192];
        while (!m_stop) {
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const double t = Now();
            bool logs = false;
            for (;;) {
                const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                for (ssize_t at = 0; at < n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                    const std::string name = e->len ? e->name : "";
                    if (e->wd == m_marksWatch && !name.empty())
                        Add(t, "mark: " + name);
                    else if (name.compare(0, 3, "out") == 0)
                        logs = true;
                    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                }
            }
            if (logs)
                ReadLogs(t);
        }
        ReadLogs(Now());
    }

    void ReadLogs(double t)
    {
        DIR* dir = ::opendir(m_logFolder.c_str());
        if (!dir)
            return;
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name.compare(0, 3, "out") != 0)
                continue;
            std::ifstream in(m_logFolder + "/" + name, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(m_offsets[name]));
            std::string& partial = m_partial[name];
            std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            m_offsets[name] += chunk.size();
            partial += chunk;
            std::size_t start = 0;
            for (std::size_t end = partial.find('\n'); end != std::string::npos; end = partial.find('\n', start)) {
                Add(t, partial.substr(start, end - start));
                start = end + 1;
            }
            partial.erase(0, start);
        }
        ::closedir(dir);
    }

    void Add(double t, std::string text)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            for (const CMilestone& m : kMilestones) {
                if (m_seen.count(m.key) || (m.after && !m_seen.count(m.after)))
                    continue;
                if (text.find(m.text) != std::string::npos && !(m.unless && text.find(m.unless) != std::string::npos))
                    m_seen[m.key] = t;
            }
            // Every run recorded: the last one's line.
            if (text.find(kRecordedLine) != std::string::npos) {
                m_recordedAt.push_back(t);
                if (static_cast<int>(m_recordedAt.size()) == kScripts)
                    m_seen["recorded"] = t;
            }
            m_events.push_back({t, std::move(text), ProcessCpu()});
        }
        m_changed.notify_all();
    }

    const std::string m_logFolder, m_marks;
    int m_fd = -1;
    int m_marksWatch = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::map<std::string, std::size_t> m_offsets; // watcher thread only
    std::map<std::string, std::string> m_partial;  // watcher thread only
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<std::string, double> m_seen;
    std::vector<double> m_recordedAt;
    std::vector<CEvent> m_events;
};

// ---- one agent --------------------------------------------------------------

namespace Host {
long Reserved(unsigned int, const wchar_t*) { return 0; }
long Remediate(const wchar_t*, const wchar_t*, unsigned int, unsigned int) { return 0; }
long NewActions(unsigned int) { return 0; }
long Notification(unsigned int, const wchar_t*, const wchar_t*) { return 0; }
long MessageBox(unsigned int, const wchar_t*, const wchar_t*, unsigned int, unsigned int*) { return 0; }
long DataChange(unsigned int, const wchar_t*) { return 0; }
long StateChanges(const wchar_t*) { return 0; }
long Dialog(unsigned int, const wchar_t*, const wchar_t*, unsigned int, unsigned int, int, const wchar_t*,
            const wchar_t*, const wchar_t*, unsigned int*)
{
    return 0;
}
} // namespace Host

// The machine's trust store with the test CA added: the agent's and the peer's.
std::string TrustText(const CWork& work)
{
    return ReadText("/etc/ssl/certs/ca-certificates.crt") + ReadText(work.tls + "/ca.pem");
}

// A machine root as the installer leaves it: the machine id, the trust
// store with the test CA beside the system's, the install seed naming the
// server (root's own file) and the base folder; the engine's loggers write
// to "out" in the root, the router's at DEBUG (its update lines).
bool PrepareMachine(const CWork& work, const std::string& root)
{
    ::setenv("QUORVANE_ROOT", root.c_str(), 1);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
        ::unsetenv(name);
    std::error_code ec;
    fs::create_directories(root + "/etc/ssl/certs", ec);
    fs::create_directories(root + "/etc/quorvane", ec);
    fs::create_directories(root + "/base", ec);
    const std::string trust = TrustText(work);
    const std::string seed =
        PolicyFile("UPDATE_PLC", {{"SERVER", work.serverUrl}, {"SYNC_INTERVAL", std::to_string(kSyncInterval)}});
    const std::string logConfig =
        "<c><appender name=\"out\" type=\"File\"><fileName value=\"out\"/>"
        "<format type=\"PatternFormat\" pattern=\"%t %c %m%n\"/></appender>"
        "<l><logger name=\"bench\" level=\"INFO\"><appender-ref value=\"out\"/></logger>"
        "<logger name=\"bench.CRouter\" level=\"DEBUG\"><appender-ref value=\"out\"/></logger></l></c>";
    if (!WriteText(root + "/etc/machine-id", "5f1e2d3c4b5a69788796a5b4c3d2e1f1\n") ||
        !WriteText(root + "/etc/ssl/certs/ca-certificates.crt", trust) ||
        !WriteText(root + "/etc/quorvane/install-policy.xml", seed, 0600) ||
        !WriteText(root + "/logconfig.xml", logConfig))
        return false;
    if (SetRulewrightBaseFolder((root + "/base/").c_str()) != 1)
        return false;
    CLoggingSystem::Instance().SetApplicationName("bench", root.c_str());
    return true;
}

void ClearFolder(const std::string& folder)
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        fs::remove_all(entry.path(), ec);
}

std::string Shorten(const std::string& text)
{
    return text.size() > 150 ? text.substr(0, 147) + "..." : text;
}

// The events of both sides from `from` to `to`, in time order.
std::vector<CEvent> Timeline(const std::vector<CEvent>& agent, const std::vector<CServerRequest>& server, double from,
                             double to)
{
    std::vector<CEvent> all;
    for (const CEvent& e : agent)
        if (e.t >= from && e.t <= to)
            all.push_back(e);
    for (const CServerRequest& r : server)
        if (r.t >= from && r.t <= to)
            all.push_back({r.t, "server: " + r.method + " " + r.path + " " + r.kind + " " + std::to_string(r.status)});
    std::stable_sort(all.begin(), all.end(), [](const CEvent& a, const CEvent& b) { return a.t < b.t; });
    return all;
}

void WriteTimeline(const std::string& path, const std::vector<CEvent>& timeline, double origin)
{
    std::ofstream out(path, std::ios::trunc);
    for (const CEvent& e : timeline)
        out << "+" << std::to_string(e.t - origin) << " " << e.text << "\n";
}

// Lines of wake-ups that have nothing to do with the road: the engine's
// notifications of other programs starting and ending on this machine, and
// the idle passes they bring. They would hide a wait on the road.
bool OffTheRoad(const std::string& text)
{
    static const char* const kNoise[] = {"Process Change Notification", "Process Created Notification",
                                         "Process Deleted Notification", "Received msg", "Process msg",
                                         "timer expired", "Number of active script threads",
                                         "Refreshing the certificate bundle", "no update cert",
                                         "Router::Run] shrinking", "[CRouter::CheckActionLastRun]"};
    for (const char* noise : kNoise)
        if (text.find(noise) != std::string::npos)
            return true;
    return false;
}

// Prints the longest still stretches (nothing on the road for `report`
// seconds or more), marking those of `limit` or more; the longest one.
double StillStretches(const std::vector<CEvent>& all, double origin, double report, double limit)
{
    std::vector<CEvent> road;
    for (const CEvent& e : all)
        if (!OffTheRoad(e.text))
            road.push_back(e);
    std::vector<std::pair<double, std::size_t>> gaps;
    for (std::size_t i = 1; i < road.size(); ++i)
        gaps.push_back({road[i].t - road[i - 1].t, i});
    std::sort(gaps.rbegin(), gaps.rend());
    // The agent's CPU time across a stretch tells work (near the stretch's
    // length times the threads busy) from a wait (near nothing).
    for (std::size_t k = 0; k < gaps.size() && k < 6 && gaps[k].first >= report; ++k) {
        const std::size_t i = gaps[k].second;
        // Only a stretch between two of the agent's own lines has its CPU time.
        const double before = road[i - 1].cpu, after = road[i].cpu;
        const std::string cpu = before >= 0 && after >= 0 ? std::to_string(after - before).substr(0, 5) + " s" : "-";
        std::printf("  %s %.3f s at +%.3f (agent CPU %s) after: %s\n", gaps[k].first >= limit ? "STILL" : "still",
                    gaps[k].first, road[i - 1].t - origin, cpu.c_str(), Shorten(road[i - 1].text).c_str());
        std::printf("                       until: %s\n", Shorten(road[i].text).c_str());
    }
    return gaps.empty() ? 0 : gaps[0].first;
}

// Starts the engine as a host does and follows it to the uploads after its
// first script (or the time-out), then stops it: true when it got there.
bool FollowAgent(CLogWatch& watch, double& start, double& end)
{
    start = Now();
    const int started = InitializeRulewright(0, &Host::Reserved, &Host::Reserved, &Host::Remediate, &Host::NewActions,
                                             &Host::Notification, &Host::MessageBox, &Host::DataChange,
                                             &Host::StateChanges, &Host::Dialog, 2, false);
    bool complete = false;
    if (started == 1) {
        watch.WaitFor([](const auto& seen) { return seen.count("results_up") != 0; }, kRoadTimeoutSeconds);
        // The attributes go right after the results, on the same thread.
        complete = watch.WaitFor([](const auto& seen) { return seen.count("attrs_up") != 0; }, 3);
    }
    end = Now();
    StopRulewright(0);
    watch.Stop();
    return complete;
}

// The server's side of the road: its answer to the check and the first and
// last file asked for (the library reports no status between the check and
// the downloads' end). The number of files fetched.
int AddServerPoints(const std::vector<CServerRequest>& server, double start, std::map<std::string, double>& seen)
{
    int files = 0;
    for (const CServerRequest& r : server) {
        if (r.t >= start && r.kind == "check" && !seen.count("check_answered"))
            seen["check_answered"] = r.t;
        if (r.t < start || r.kind != "file" || r.status != 200)
            continue;
        if (!files++)
            seen["checked"] = r.t;
        seen["last_file"] = r.t;
    }
    return files;
}

void PrintRoad(const std::map<std::string, double>& seen, double start)
{
    const auto print = [&](const char* key, const char* what) {
        const auto it = seen.find(key);
        if (it == seen.end())
            std::printf("  %-14s never seen (%s)\n", key, what);
        else
            std::printf("  %-14s +%.3f s\n", key, it->second - start);
    };
    print("check_start", kMilestones[0].text);
    print("check_answered", "the server's answer to the check");
    print("checked", "the server's first file request");
    print("last_file", "the server's last file request");
    for (std::size_t i = 1; i < sizeof kMilestones / sizeof kMilestones[0]; ++i)
        print(kMilestones[i].key, kMilestones[i].text);
    print("recorded", "the last of the runs recorded");
}

bool HasAll(const std::map<std::string, double>& seen, std::initializer_list<const char*> keys)
{
    return std::all_of(keys.begin(), keys.end(), [&](const char* k) { return seen.count(k) != 0; });
}

// "key value" lines of one run's figures (ms) for the benchmark's counters.
void WriteFigures(std::ostream& out, const std::map<std::string, double>& seen, double start, int files,
                  double longestStill, bool complete)
{
    const auto ms = [&](const char* from, const char* to) { return (seen.at(to) - seen.at(from)) * 1e3; };
    if (HasAll(seen, {"check_start", "check_answered", "checked", "last_file", "downloaded", "applied", "resumed",
                      "script"}))
        out << "start_to_check_ms " << (seen.at("check_start") - start) * 1e3 << "\n"
            << "check_ms " << ms("check_start", "checked") << "\n"
            << "check_post_ms " << ms("check_start", "check_answered") << "\n"
            << "downloads_ms " << ms("checked", "downloaded") << "\n"
            << "files_ms " << ms("checked", "last_file") << "\n"
            << "staging_ms " << ms("last_file", "downloaded") << "\n"
            << "apply_ms " << ms("downloaded", "applied") << "\n"
            << "load_ms " << ms("applied", "resumed") << "\n"
            << "resume_ms " << ms("resumed", "script") << "\n"
            << "road_ms " << ms("check_start", "script") << "\n"
            << "longest_still_ms " << longestStill * 1e3 << "\n"
            << "files " << files << "\n";
    if (complete && HasAll(seen, {"check_start", "script", "recorded", "check2", "results_up", "attrs_up"})) {
        // The cycle less the agent's wait for its next check, from the last
        // run's record to that check (none when the runs took longer).
        const double uploaded = std::max(seen.at("results_up"), seen.at("attrs_up"));
        const double wait = std::max(0.0, seen.at("check2") - seen.at("recorded"));
        out << "cycle_ms " << (uploaded - seen.at("check_start")) * 1e3 << "\n"
            << "runs_ms " << ms("script", "recorded") << "\n"
            << "uploads_ms " << (uploaded - seen.at("check2")) * 1e3 << "\n"
            << "sync_wait_ms " << wait * 1e3 << "\n"
            << "cycle_work_ms " << (uploaded - seen.at("check_start") - wait) * 1e3 << "\n";
    }
}

// The single-row answer of `sql` as text ("" when it has none).
std::string QueryText(sqlite3* db, const char* sql)
{
    sqlite3_stmt* s = nullptr;
    std::string text;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW &&
        sqlite3_column_text(s, 0))
        text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    return text;
}

// The journal mode and synchronous level of a connection as the agent's own
// opener hands it out, and the schema: the peer's database takes them, so
// both arms pay the same durability whatever the agent uses.
bool WriteDurability(const CWork& work)
{
    try {
        boost::intrusive_ptr<CppSQLite3DB> db = CSQLiteDBUtil::GetSystemDatabase(nullptr, false);
        sqlite3* h = CSQLiteDBUtil::Handle(db);
        const std::string mode = QueryText(h, "PRAGMA journal_mode");
        const std::string sync = QueryText(h, "PRAGMA synchronous");
        std::string schema;
        sqlite3_stmt* s = nullptr;
        // SQLite's own tables (sqlite_sequence) come with the statements.
        const char* const sql = "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL "
                                "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid";
        if (sqlite3_prepare_v2(h, sql, -1, &s, nullptr) == SQLITE_OK)
            while (sqlite3_step(s) == SQLITE_ROW)
                schema += std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) + ";\n";
        sqlite3_finalize(s);
        if (mode.empty() || sync.empty() || schema.empty())
            return false;
        return WriteText(work.durability, "journal_mode " + mode + "\nsynchronous " + sync + "\n") &&
               WriteText(work.schema, schema);
    } catch (...) {
        return false;
    }
}

// The cycle's points in CLOCK_REALTIME (strace's clock) for the sync count,
// and the runs recorded before the next check ("run_count"; the actions run
// again at each minute, which may fall in the wait).
void WriteSteps(const CWork& work, const std::map<std::string, double>& seen, const std::vector<double>& recorded,
                double start, double end)
{
    timespec real{}, mono{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    const double offset = (static_cast<double>(real.tv_sec) + static_cast<double>(real.tv_nsec) / 1e9) -
                          (static_cast<double>(mono.tv_sec) + static_cast<double>(mono.tv_nsec) / 1e9);
    std::ostringstream out;
    out.precision(17);
    out << "start " << start + offset << "\nend " << end + offset << "\n";
    for (const auto& [key, t] : seen)
        out << key << " " << t + offset << "\n";
    const auto next = seen.find("check2");
    out << "run_count " << std::count_if(recorded.begin(), recorded.end(), [&](double t) {
        return next == seen.end() || t < next->second;
    }) << "\n";
    WriteText(work.steps, out.str());
}

// One agent under a fresh machine root below `rootParent`, from its start to
// the uploads after its first script; the figures go to work.result. Runs
// in a child process (exit code 0: the road was followed to its end).
int RunAgent(const CWork& work, const std::string& rootParent)
{
    const std::string root = QvBench::MakeScratchFolder("bench_main_road_root", rootParent);
    if (root.empty() || !PrepareMachine(work, root))
        return 2;
    ClearFolder(work.marks);
    CLogWatch watch(root, work.marks);
    if (!watch.Start())
        return 2;
    double start = 0, end = 0;
    const bool complete = FollowAgent(watch, start, end);
    const std::vector<CServerRequest> server = ServerRequests(work);
    std::map<std::string, double> seen = watch.Seen();
    const int files = AddServerPoints(server, start, seen);
    std::printf("agent in %s (times from the engine's start), %d files fetched:\n", root.c_str(), files);
    PrintRoad(seen, start);
    double longestStill = 0;
    if (seen.count("script")) {
        std::printf("  the longest still stretches up to the first script (STILL: %.1f s or more):\n", kStillLimit);
        longestStill = StillStretches(Timeline(watch.Events(), server, start, seen.at("script")), start,
                                      kReportStill, kStillLimit);
    }
    std::ofstream out(work.result, std::ios::trunc);
    WriteFigures(out, seen, start, files, longestStill, complete);
    if (!work.steps.empty())
        WriteSteps(work, seen, watch.RecordedAt(), start, end);
    else if (complete && !WriteDurability(work))
        std::printf("  the agent database's journal mode and schema could not be read\n");
    const bool keep = std::getenv("QV_BENCH_KEEP") != nullptr;
    if (keep)
        WriteTimeline(root + "/timeline.txt", Timeline(watch.Events(), server, start, end), start);
    if (!complete)
        std::printf("  the road was not followed to the uploads within %d s (the log is in %s)\n",
                    kRoadTimeoutSeconds, root.c_str());
    else if (keep)
        std::printf("  the machine root is kept: %s\n", root.c_str());
    else
        fs::remove_all(root);
    std::printf("  took %.1f s\n", end - start);
    std::fflush(stdout);
    return complete ? 0 : 1;
}

std::map<std::string, double> ReadResult(const std::string& path)
{
    std::map<std::string, double> values;
    std::istringstream in(ReadText(path));
    std::string key;
    double value = 0;
    while (in >> key >> value)
        values[key] = value;
    return values;
}

// ---- the benchmarks ---------------------------------------------------------

// The cycle set against the peer: the scheduler's pause after each script
// at 0, as the peer makes none.
CWork g_work;
// One run more with the scheduler's default pause, reported apart.
CWork g_pauseWork;

// Each agent runs in a process of its own: the engine's database, settings
// repository and logging belong to the process. This one stays without
// threads, so that the server and the agents fork from it safely.
void BM_MainRoad(benchmark::State& state, const CWork& work, const std::string& rootParent)
{
    for (auto _ : state) {
        std::error_code ec;
        fs::remove(work.result, ec);
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0)
            ::_exit(RunAgent(work, rootParent));
        int status = 0;
        const bool ok = pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status);
        const std::map<std::string, double> values = ReadResult(work.result);
        if (!ok || !values.count("cycle_work_ms")) {
            state.SkipWithError("the agent did not reach its uploads (see above)");
            break;
        }
        state.SetIterationTime(values.at("cycle_work_ms") / 1e3);
        for (const auto& [key, value] : values)
            state.counters[key] = value;
    }
}

// The bodies the agent posted: its first check, its first accepted upload of
// each kind.
struct CBodies {
    std::string check, results, attrs;
};

CBodies FindBodies(const std::string& folder)
{
    std::map<int, std::string> byIndex;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        byIndex[std::atoi(name.c_str())] = name;
    }
    CBodies paths;
    const std::pair<const char*, std::string*> kinds[] = {{"-check-200.bin", &paths.check},
                                                          {"-ActionResult-200.bin", &paths.results},
                                                          {"-Repository-200.bin", &paths.attrs}};
    for (const auto& [index, name] : byIndex)
        for (const auto& [suffix, slot] : kinds)
            if (slot->empty() && name.find(suffix) != std::string::npos)
                *slot = folder + "/" + name;
    CBodies bodies;
    for (auto [path, body] : {std::pair{&paths.check, &bodies.check}, std::pair{&paths.results, &bodies.results},
                              std::pair{&paths.attrs, &bodies.attrs}})
        if (!path->empty())
            *body = ReadText(*path);
    return bodies;
}

CBodies g_bodies;

// ---- the peer: libcurl and SQLite doing the cycle's work ----------------------

// The agent's statements (as its data access objects have them).
const char* const kPeerSql[] = {
    "INSERT INTO action (action_id, action_name, frequency, priority, filename, crc, last_run, next_run, next_seq, "
    "last_seq, update_status, version, action_status, active) VALUES (?, ?, ?, ?, ?, ?, "
    "strftime(\"%Y-%m-%dT%H:%M:%S\",?), strftime(\"%Y-%m-%dT%H:%M:%S\",?), ?, ?, ?, ?, ?, ?)",
    "INSERT INTO script (action_id, action_seq, action_name, script_id, script_fn, code, crc, attr, last_run, "
    "result, error_code, run_count, update_status, local_data, dest_id, version, total_duration, min_duration, "
    "max_duration) VALUES (?, ?, ?, ?, ?, ?, ?, ?, strftime(\"%Y-%m-%dT%H:%M:%S\",?), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
    "UPDATE script SET run_count=?, local_data=?, last_run=?, result=?, error_code=?, total_duration=?, "
    "min_duration=?, max_duration=? WHERE action_id=? AND action_seq=?",
    "INSERT INTO script_result_queue (action_id, action_seq, script_id, result, error_code, status, end_seq, "
    "action_status, run_count, mod_date, dest_id ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "strftime(\"%Y-%m-%dT%H:%M:%S\",?), ?)",
    "UPDATE action SET last_run=?, next_run=?, next_seq=?, action_status=? WHERE action_id=?",
    "DELETE FROM device_attr_queue where status = ? and dest_id = ? and level = ? and name = ? and mode = ?",
    "INSERT INTO device_attr_queue (level, name, value,status, mod_date, dest_id, mode) VALUES (?, ?, ?,?, "
    "strftime(\"%Y-%m-%dT%H:%M:%S\",?), ?, ?)",
    "UPDATE script_result_queue SET status = ? WHERE dest_id = ?",
    "DELETE FROM script_result_queue where status = ? and dest_id = ?",
    "UPDATE device_attr_queue set status = ? where dest_id = ?",
    "DELETE FROM device_attr_queue where status = ? and dest_id = ?",
};
enum { kInsAction, kInsScript, kSetScript, kInsResult, kSetAction, kDelAttr, kInsAttr, kMarkResults, kDelResults,
       kMarkAttrs, kDelAttrs, kPeerStatements };

void Text(sqlite3_stmt* s, int i, const std::string& v) { sqlite3_bind_text(s, i, v.c_str(), -1, SQLITE_TRANSIENT); }
void Step(sqlite3_stmt* s, bool& ok)
{
    ok = sqlite3_step(s) == SQLITE_DONE && ok;
    sqlite3_reset(s);
}

// What the agent's database uses, read from it after a cycle.
struct CDurability {
    std::string journalMode, synchronous, schema;
};

bool ReadDurability(const CWork& work, CDurability& d)
{
    std::istringstream in(ReadText(work.durability));
    std::string key, value;
    while (in >> key >> value)
        if (key == "journal_mode")
            d.journalMode = value;
        else if (key == "synchronous")
            d.synchronous = value;
    d.schema = ReadText(work.schema);
    const auto word = [](const std::string& v) {
        return !v.empty() &&
               std::all_of(v.begin(), v.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    };
    return word(d.journalMode) && word(d.synchronous) && !d.schema.empty();
}

size_t WriteToFd(char* data, size_t size, size_t count, void* fd)
{
    const size_t n = size * count;
    return ::write(*static_cast<int*>(fd), data, n) == static_cast<ssize_t>(n) ? n : 0;
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// One cycle's work done the plain way, in a process of its own: one libcurl
// handle kept across the cycle's requests (made at its start, as the agent,
// a fresh process, makes its own), trusting the same store as the agent;
// the files written into a folder on the agent's disk and made durable with
// one syncfs; the rows in a SQLite database there, on the agent's schema,
// journal mode and synchronous level, one commit per step as the agent's
// target has it: the load, each run's rows, each upload's mark and removal.
class CPeer {
public:
    CPeer(const CWork& work, const CBodies& bodies, std::string parent)
        : m_work(work), m_bodies(bodies), m_parent(std::move(parent))
    {
    }
    ~CPeer()
    {
        for (sqlite3_stmt* s : m_st)
            sqlite3_finalize(s);
        if (m_db)
            sqlite3_close(m_db);
        if (m_curl)
            curl_easy_cleanup(m_curl);
        if (m_headers)
            curl_slist_free_all(m_headers);
        std::error_code ec;
        if (!m_folder.empty())
            fs::remove_all(m_folder, ec);
    }
    CPeer(const CPeer&) = delete;
    CPeer& operator=(const CPeer&) = delete;

    // The database made and its statements prepared, before the clock.
    bool Prepare(const CDurability& d)
    {
        m_folder = QvBench::MakeScratchFolder("bench_main_road_peer", m_parent);
        if (m_folder.empty() || sqlite3_open((m_folder + "/peer.db").c_str(), &m_db) != SQLITE_OK ||
            sqlite3_exec(m_db, d.schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
            QueryText(m_db, ("PRAGMA journal_mode=" + d.journalMode).c_str()) != d.journalMode ||
            sqlite3_exec(m_db, ("PRAGMA synchronous=" + d.synchronous).c_str(), nullptr, nullptr, nullptr) !=
                SQLITE_OK ||
            QueryText(m_db, "PRAGMA synchronous") != d.synchronous) {
            std::fprintf(stderr, "bench_main_road: the peer's database: %s\n", m_db ? sqlite3_errmsg(m_db) : "-");
            return false;
        }
        bool ok = true;
        for (int i = 0; i < kPeerStatements; ++i)
            ok = sqlite3_prepare_v2(m_db, kPeerSql[i], -1, &m_st[i], nullptr) == SQLITE_OK && ok;
        return ok;
    }

    // The cycle, its steps' milliseconds into `ms`.
    bool Cycle(std::map<std::string, double>& ms)
    {
        bool ok = true;
        auto at = Clock::now();
        const auto lap = [&](const char* key) {
            const auto now = Clock::now();
            ms[key] = std::chrono::duration<double, std::milli>(now - at).count();
            at = now;
        };
        const auto start = at;
        ok = Open() && Post(m_bodies.check);
        lap("check_ms");
        for (const std::string& rel : m_work.files)
            ok = ok && Fetch(rel);
        const int dir = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ok = ok && dir >= 0 && ::syncfs(dir) == 0;
        if (dir >= 0)
            ::close(dir);
        lap("files_ms");
        ok = ok && Commit([&](bool& good) { LoadRows(good); });
        lap("load_ms");
        for (int a = 1; a <= kActions; ++a)
            for (int n = 1; n <= kScriptsPerAction; ++n)
                ok = ok && Commit([&](bool& good) { RunRows(a, n, good); });
        lap("runs_ms");
        ok = ok && Post(m_bodies.check); // the next check, which finds no update
        lap("check2_ms");
        for (const auto& [mark, body, remove] : {std::tuple{kMarkResults, &m_bodies.results, kDelResults},
                                                 std::tuple{kMarkAttrs, &m_bodies.attrs, kDelAttrs}}) {
            ok = ok && Commit([&, mark = mark](bool& good) { Queue(mark, 1, good); });
            ok = ok && Post(*body);
            ok = ok && Commit([&, remove = remove](bool& good) { Queue(remove, 1, good); });
        }
        lap("uploads_ms");
        ms["peer_ms"] = std::chrono::duration<double, std::milli>(at - start).count();
        return ok;
    }

private:
    bool Open()
    {
        m_curl = curl_easy_init();
        m_headers = curl_slist_append(nullptr, "Expect:");
        if (!m_curl || !m_headers)
            return false;
        curl_easy_setopt(m_curl, CURLOPT_CAINFO, (m_work.folder + "/trust.pem").c_str());
        curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headers);
        curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
        return true;
    }

    bool Perform()
    {
        long code = 0;
        return curl_easy_perform(m_curl) == CURLE_OK &&
               curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 200;
    }

    bool Post(const std::string& body)
    {
        curl_easy_setopt(m_curl, CURLOPT_URL, m_work.serverUrl.c_str());
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &Discard);
        return !body.empty() && Perform();
    }

    bool Fetch(const std::string& rel)
    {
        const fs::path path = m_folder + "/files/" + rel;
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        curl_easy_setopt(m_curl, CURLOPT_URL, (m_work.serverUrl + "/files/" + rel).c_str());
        curl_easy_setopt(m_curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &WriteToFd);
        curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &fd);
        const bool ok = Perform();
        return ::close(fd) == 0 && ok;
    }

    bool Commit(const std::function<void(bool&)>& rows)
    {
        bool ok = sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        rows(ok);
        if (sqlite3_exec(m_db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK)
            return false;
        return ok;
    }

    // The bundle's actions and scripts.
    void LoadRows(bool& ok)
    {
        for (int a = 1; a <= kActions; ++a) {
            const std::string id = "MAIN-ROAD-" + std::to_string(a);
            sqlite3_stmt* s = m_st[kInsAction];
            Text(s, 1, id), Text(s, 2, "Main road"), Text(s, 3, "* * * * * immediate"), sqlite3_bind_int(s, 4, 1);
            Text(s, 5, "main-road.xml"), Text(s, 6, "crc"), Text(s, 7, kWhen), Text(s, 8, kWhen);
            sqlite3_bind_int(s, 9, 1), sqlite3_bind_int(s, 10, kScriptsPerAction), sqlite3_bind_int(s, 11, 0);
            Text(s, 12, "2.1"), sqlite3_bind_int(s, 13, 0), Text(s, 14, "Y");
            Step(s, ok);
            for (int n = 1; n <= kScriptsPerAction; ++n) {
                s = m_st[kInsScript];
                Text(s, 1, id), sqlite3_bind_int(s, 2, n), Text(s, 3, "Main road"), Text(s, 4, id + "-" + std::to_string(n));
                Text(s, 5, "main-road.lua"),
                    sqlite3_bind_blob(s, 6, kCode, static_cast<int>(std::strlen(kCode)), SQLITE_STATIC);
                Text(s, 7, "crc"), Text(s, 8, "attr"), Text(s, 9, kWhen), sqlite3_bind_int(s, 11, 0),
                    sqlite3_bind_int(s, 12, 0);
                sqlite3_bind_int(s, 13, 0), Text(s, 15, "0"), Text(s, 16, "2.1"), sqlite3_bind_double(s, 17, 0);
                sqlite3_bind_int(s, 18, 0), sqlite3_bind_int(s, 19, 0);
                Step(s, ok);
            }
        }
    }

    // One run's rows: its attribute (the old one removed), script, result
    // queue and action rows.
    void RunRows(int a, int n, bool& ok)
    {
        const std::string id = "MAIN-ROAD-" + std::to_string(a);
        const std::string level = "MainRoad" + std::to_string(a) + "_" + std::to_string(n);
        sqlite3_stmt* s = m_st[kDelAttr];
        sqlite3_bind_int(s, 1, 0), Text(s, 2, "0"), Text(s, 3, level), Text(s, 4, "Seen"), sqlite3_bind_int(s, 5, 0);
        Step(s, ok);
        s = m_st[kInsAttr];
        Text(s, 1, level), Text(s, 2, "Seen"), Text(s, 3, kWhen), sqlite3_bind_int(s, 4, 0), Text(s, 5, kWhen);
        Text(s, 6, "0"), sqlite3_bind_int(s, 7, 0);
        Step(s, ok);
        s = m_st[kSetScript];
        sqlite3_bind_int(s, 1, 1), Text(s, 2, "<LocalData/>"), Text(s, 3, kWhen), Text(s, 4, "ran main-road.lua");
        sqlite3_bind_int(s, 5, 0), sqlite3_bind_double(s, 6, 0.01), sqlite3_bind_int(s, 7, 1),
            sqlite3_bind_int(s, 8, 1);
        Text(s, 9, id), sqlite3_bind_int(s, 10, n);
        Step(s, ok);
        s = m_st[kInsResult];
        Text(s, 1, id), sqlite3_bind_int(s, 2, n), Text(s, 3, id + "-" + std::to_string(n)),
            Text(s, 4, "ran main-road.lua");
        sqlite3_bind_int(s, 5, 0), sqlite3_bind_int(s, 6, 0), sqlite3_bind_int(s, 7, kScriptsPerAction);
        sqlite3_bind_int(s, 8, 1), sqlite3_bind_int(s, 9, 1), Text(s, 10, kWhen), Text(s, 11, "0");
        Step(s, ok);
        s = m_st[kSetAction];
        Text(s, 1, kWhen), Text(s, 2, kWhen), sqlite3_bind_int(s, 3, n % kScriptsPerAction + 1);
        sqlite3_bind_int(s, 4, n < kScriptsPerAction ? 1 : 2), Text(s, 5, id);
        Step(s, ok);
    }

    // An upload's mark (status 1) or removal of the status-1 rows.
    void Queue(int statement, int status, bool& ok)
    {
        sqlite3_bind_int(m_st[statement], 1, status), Text(m_st[statement], 2, "0");
        Step(m_st[statement], ok);
    }

    static constexpr const char* kWhen = "2026-01-14T10:20:30";
    static constexpr const char* kCode = "_OnChangeDest('MainRoad1_1', 'Seen')\n_Put('MainRoad1_1', 'Seen', "
                                         "os.date('!%Y-%m-%d %H:%M:%S'))\nreturn 'ran main-road-1-1.lua'\n";

    const CWork& m_work;
    const CBodies& m_bodies;
    const std::string m_parent; // beside the agent's root
    std::string m_folder;
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_st[kPeerStatements] = {};
    CURL* m_curl = nullptr;
    curl_slist* m_headers = nullptr;
};

// The peer in a child process (libcurl and SQLite stay out of this one,
// which forks the agents); its figures go to `out`.
int RunPeer(const CWork& work, const CBodies& bodies, const CDurability& durability, const std::string& parent,
            const std::string& out)
{
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return 2;
    int rc = 2;
    {
        CPeer peer(work, bodies, parent);
        std::map<std::string, double> ms;
        std::ostringstream text;
        if (peer.Prepare(durability) && peer.Cycle(ms)) {
            for (const auto& [key, value] : ms)
                text << key << " " << value << "\n";
            rc = WriteText(out, text.str()) ? 0 : 2;
        }
    }
    curl_global_cleanup();
    return rc;
}

void BM_Peer(benchmark::State& state, const std::string& parent)
{
    CDurability durability;
    if (g_bodies.check.empty() || g_bodies.results.empty() || g_bodies.attrs.empty() ||
        !ReadDurability(g_work, durability)) {
        state.SkipWithError("no agent cycle yet: no bodies to post, no journal mode or schema to follow");
        return;
    }
    const std::string out = g_work.folder + "/peer.txt";
    for (auto _ : state) {
        std::error_code ec;
        fs::remove(out, ec);
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0)
            ::_exit(RunPeer(g_work, g_bodies, durability, parent, out));
        int status = 0;
        const bool ok = pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        const std::map<std::string, double> values = ReadResult(out);
        if (!ok || !values.count("peer_ms")) {
            state.SkipWithError("the peer's cycle failed");
            break;
        }
        state.SetIterationTime(values.at("peer_ms") / 1e3);
        for (const auto& [key, value] : values)
            state.counters[key] = value;
        state.SetLabel("journal_mode=" + durability.journalMode + " synchronous=" + durability.synchronous);
    }
}

int Repetitions()
{
    const char* v = std::getenv("QV_BENCH_REPS");
    const int n = v ? std::atoi(v) : 5;
    return n > 0 ? n : 1;
}

void SetPaths(CWork& work, const std::string& folder)
{
    work.folder = folder;
    work.bundle = folder + "/bundle";
    work.tls = folder + "/tls";
    work.marks = folder + "/marks";
    work.bodies = folder + "/bodies";
    work.requests = folder + "/requests.log";
    work.result = folder + "/result.txt";
    work.durability = folder + "/durability.txt";
    work.schema = folder + "/schema.sql";
}

// A work folder with its bundle (`delay`: see WriteBundle).
bool PrepareWork(CWork& work, const char* delay)
{
    const std::string folder = QvBench::MakeScratchFolder("bench_main_road");
    if (folder.empty())
        return false;
    SetPaths(work, folder);
    std::error_code ec;
    for (const std::string* dir : {&work.tls, &work.marks, &work.bodies})
        fs::create_directories(*dir, ec);
    return WriteBundle(work, delay);
}

double MedianOf(const QvBench::CRunCollector& runs, const char* name, const char* metric)
{
    return QvBench::Median(runs.Get(name, metric));
}

// The agent's machine root on the disk (as installed) and on tmpfs, where
// a sync costs nothing: what stays slow there waits on no disk. Each with
// its peer's files and database beside it.
const char* const kAgentRuns[] = {"BM_MainRoad", "BM_MainRoad_Tmpfs"};
const char* const kPeerRuns[] = {"BM_Peer", "BM_Peer_Tmpfs"};
const char* ArmFolder(const char* name) { return std::strstr(name, "Tmpfs") ? "/dev/shm" : "/tmp"; }
const char kPauseRun[] = "BM_MainRoad_DefaultPause";

void PrintSummary(const QvBench::CRunCollector& runs)
{
    const auto ms = [&](const char* name, const char* metric) { return MedianOf(runs, name, metric); };
    double load[3] = {};
    if (::getloadavg(load, 3) != 3)
        load[0] = load[1] = load[2] = -1;
    std::printf("\nload average %.2f %.2f %.2f\nmedians (ms)                 %16s %16s\n", load[0], load[1], load[2],
                kAgentRuns[0], kAgentRuns[1]);
    for (const char* step : {"start_to_check_ms", "check_ms", "  check_post_ms", "downloads_ms", "  files_ms",
                             "  staging_ms", "apply_ms", "load_ms", "resume_ms", "road_ms", "runs_ms", "sync_wait_ms",
                             "uploads_ms", "cycle_ms", "cycle_work_ms", "longest_still_ms"}) {
        const char* metric = step + std::strspn(step, " ");
        std::printf("  %-28s", step);
        for (const char* name : kAgentRuns)
            if (runs.Get(name, metric).empty())
                std::printf(" %16s", "-");
            else
                std::printf(" %16.1f", ms(name, metric));
        std::printf("\n");
    }
    for (const char* name : kPeerRuns) {
        const std::vector<double>& peer = runs.Get(name, "peer_ms");
        if (!peer.empty())
            std::printf("%s (ms, median): check %.1f, %zu files %.1f with one syncfs, load %.1f, %d runs %.1f, next "
                        "check %.1f, uploads with their marks and removals %.1f; cycle median %.1f (min %.1f)\n",
                        name, ms(name, "check_ms"), g_work.files.size(), ms(name, "files_ms"), ms(name, "load_ms"),
                        kScripts, ms(name, "runs_ms"), ms(name, "check2_ms"), ms(name, "uploads_ms"),
                        QvBench::Median(peer), QvBench::Min(peer));
    }
    CDurability d;
    if (ReadDurability(g_work, d))
        std::printf("both databases: journal_mode=%s synchronous=%s (the agent's, read from its database)\n",
                    d.journalMode.c_str(), d.synchronous.c_str());
    for (std::size_t arm = 0; arm < std::size(kAgentRuns); ++arm) {
        const char* name = kAgentRuns[arm];
        const std::vector<double>& work = runs.Get(name, "cycle_work_ms");
        const std::vector<double>& peer = runs.Get(kPeerRuns[arm], "peer_ms");
        if (work.empty() || peer.empty())
            continue;
        // Each repetition's agent beside the peer of the same round.
        const std::vector<double> ratios = QvBench::Ratios(work, peer);
        std::printf("%s: cycle's work median %.1f (min %.1f) ms; ratio to %s: median %.2f (min %.2f) over %zu "
                    "rounds (target: within 2x) %s\n",
                    name, QvBench::Median(work), QvBench::Min(work), kPeerRuns[arm], QvBench::Median(ratios),
                    QvBench::Min(ratios), ratios.size(), QvBench::Median(ratios) <= 2 ? "met" : "MISSED");
        std::printf("%s: whole cycle / peer = %.2f (the %d s sync interval included); road to the first script"
                    " / peer = %.2f\n",
                    name, ms(name, "cycle_ms") / QvBench::Median(peer), kSyncInterval,
                    ms(name, "road_ms") / QvBench::Median(peer));
        const double still = QvBench::Max(runs.Get(name, "longest_still_ms"));
        std::printf("%s: longest still stretch before the first script %.1f ms (target: under %.0f ms) %s\n", name,
                    still, kStillLimit * 1e3, still < kStillLimit * 1e3 ? "met" : "MISSED (see the stretches above)");
    }
    if (!runs.Get(kPauseRun, "cycle_work_ms").empty())
        std::printf("the scheduler's pause after each script (%s, one run): cycle's work %.1f ms, runs %.1f ms; at "
                    "pause 0 (median): %.1f ms, runs %.1f ms\n",
                    std::getenv("QV_BENCH_SCRIPT_DELAY") ? std::getenv("QV_BENCH_SCRIPT_DELAY") : "its default",
                    ms(kPauseRun, "cycle_work_ms"), ms(kPauseRun, "runs_ms"), ms(kAgentRuns[0], "cycle_work_ms"),
                    ms(kAgentRuns[0], "runs_ms"));
}

// ---- the sync count ---------------------------------------------------------

const char kSyncCalls[] = "fsync,fdatasync,syncfs,sync_file_range,msync";
constexpr std::size_t kFilesShown = 8; // per step

// A step of the cycle between two of its points, and the syncs it may make
// (-1: outside the cycle's work, not judged): one per commit or file set
// the step needs.
struct CSyncStep {
    const char* name;
    const char* from;
    const char* to;
    int limit;
    const char* what;
};

const CSyncStep kSyncSteps[] = {
    {"start", "start", "check_start", -1, "the engine's start, before the cycle"},
    {"check", "check_start", "checked", 1, "the check"},
    {"downloads", "checked", "downloaded", 1, "the files"},
    {"apply", "downloaded", "applied", 1, "the update"},
    {"load", "applied", "resumed", 1, "the bundle's rows"},
    {"runs", "resumed", "check2", 0, "each run's rows, to the next check"},
    {"uploads", "check2", "uploaded", 5, "the next check, each upload's mark and removal"},
    {"stop", "uploaded", "end", -1, "the engine's stop"},
};

struct CSyncCall {
    double t = 0;
    std::string call, file;
};

// A temporary file's random suffix ("Repository.xml.3CoiJ0") as "XXXXXX":
// one line for all of them.
std::string TempName(std::string file)
{
    const std::size_t dot = file.rfind('.'), slash = file.rfind('/');
    if (dot == std::string::npos || file.size() - dot != 7 || (slash != std::string::npos && dot < slash) ||
        file.find('.', slash == std::string::npos ? 0 : slash + 1) == dot)
        return file;
    if (!std::all_of(file.begin() + static_cast<std::ptrdiff_t>(dot) + 1, file.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
        return file;
    return file.replace(dot + 1, 6, "XXXXXX");
}

// strace's lines ("<tid> <epoch seconds> <call>(<fd><path>>, ...) = 0"),
// each call once (an unfinished call's resumption left out).
std::vector<CSyncCall> ReadSyncCalls(const std::string& path)
{
    std::vector<CSyncCall> calls;
    std::istringstream in(ReadText(path));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string tid, rest;
        CSyncCall c;
        if (!(fields >> tid >> c.t) || !std::getline(fields >> std::ws, rest))
            continue;
        const std::size_t paren = rest.find('(');
        if (rest.compare(0, 1, "<") == 0 || paren == std::string::npos)
            continue;
        c.call = rest.substr(0, paren);
        const std::size_t open = rest.find('<', paren), close = rest.find('>', open);
        const std::size_t comma = rest.find_first_of(",)", paren);
        if (open != std::string::npos && close != std::string::npos && open < comma) {
            c.file = rest.substr(open + 1, close - open - 1);
            const std::size_t root = c.file.find("bench_main_road_root.");
            if (root != std::string::npos)
                c.file = "<root>" + c.file.substr(std::min(c.file.size(), c.file.find('/', root)));
            c.file = TempName(c.file);
        }
        calls.push_back(c);
    }
    return calls;
}

// Prints the syncs of each step; true when every judged step kept its limit.
bool PrintSyncs(const std::vector<CSyncCall>& calls, const std::map<std::string, double>& points)
{
    std::printf("\nsyncs per step of one cycle (%s), with the files synced:\n", kSyncCalls);
    bool met = true;
    std::size_t counted = 0;
    std::map<std::string, int> byCall;
    for (const CSyncStep& step : kSyncSteps) {
        const auto from = points.find(step.from), to = points.find(step.to);
        if (from == points.end() || to == points.end()) {
            std::printf("  %-10s -    (a point of the cycle was not seen)\n", step.name);
            met = met && step.limit < 0;
            continue;
        }
        std::map<std::string, int> files;
        int n = 0;
        for (const CSyncCall& c : calls)
            if (c.t >= from->second && c.t < to->second) {
                ++n, ++byCall[c.call], ++files[c.call + " " + (c.file.empty() ? "-" : c.file)];
            }
        counted += static_cast<std::size_t>(n);
        // The runs may make one each, as many as were recorded.
        const int limit = std::strcmp(step.name, "runs") == 0
                              ? static_cast<int>(points.count("run_count") ? points.at("run_count") : 0)
                              : step.limit;
        const bool ok = limit < 0 || n <= limit;
        met = met && ok;
        std::printf("  %-10s %4d  %s%s (%s)\n", step.name, n,
                    limit < 0 ? ""
                    : ok      ? "within "
                              : "OVER ",
                    limit < 0 ? "not judged" : std::to_string(limit).c_str(), step.what);
        // The files synced most, the rest in one line.
        std::vector<std::pair<int, std::string>> most;
        for (const auto& [file, count] : files)
            most.push_back({count, file});
        std::stable_sort(most.begin(), most.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        int rest = 0;
        for (std::size_t i = 0; i < most.size(); ++i)
            if (i < kFilesShown)
                std::printf("             %4d  %s\n", most[i].first, Shorten(most[i].second).c_str());
            else
                rest += most[i].first;
        if (most.size() > kFilesShown)
            std::printf("             %4d  in %zu other files\n", rest, most.size() - kFilesShown);
    }
    std::printf("  total %zu of %zu traced:", counted, calls.size());
    for (const auto& [call, count] : byCall)
        std::printf(" %s %d", call.c_str(), count);
    std::printf("\n  at most one sync per step (the check, the files, the update, the load, each run, the next check, "
                "each upload's mark and removal): %s\n",
                met ? "met" : "MISSED");
    return met;
}

// One agent cycle (the pause after each script at 0) under strace, which
// runs this program again as the agent alone; the syncs counted between the
// cycle's points. Exit code 0 when the agent finished its cycle.
int CountSyncs(const char* self)
{
    const std::string trace = g_work.folder + "/strace.txt";
    g_work.steps = g_work.folder + "/steps.txt";
    ::setenv("QV_BENCH_AGENT_FOLDER", g_work.folder.c_str(), 1);
    ::setenv("QV_BENCH_AGENT_SERVER", g_work.serverUrl.c_str(), 1);
    // --seccomp-bpf: only the traced calls stop the agent.
    const std::vector<std::string> args = {
        "strace",      "-f", "--seccomp-bpf", "-qq", "-ttt", "-y", "-e", std::string("trace=") + kSyncCalls, "-e",
        "signal=none", "-o", trace,           "--",  self};
    const QvBench::CChildRun run = QvBench::RunCommand(args);
    ::unsetenv("QV_BENCH_AGENT_FOLDER");
    std::map<std::string, double> points = ReadResult(g_work.steps);
    if (!fs::exists(trace)) {
        std::fprintf(stderr, "bench_main_road: strace did not run (install it: apt-get install strace)\n");
        return 1;
    }
    if (points.count("results_up") && points.count("attrs_up"))
        points["uploaded"] = std::max(points.at("results_up"), points.at("attrs_up"));
    PrintSyncs(ReadSyncCalls(trace), points);
    if (std::getenv("QV_BENCH_KEEP")) {
        const std::string kept = QvBench::MakeScratchFolder("bench_main_road_strace");
        std::error_code ec;
        fs::copy_file(trace, kept + "/strace.txt", ec);
        fs::copy_file(g_work.steps, kept + "/steps.txt", ec);
        std::printf("  strace's lines and the cycle's points are kept in %s\n", kept.c_str());
    }
    return run.ok ? 0 : 1;
}

// The agent alone, as CountSyncs runs it under strace.
int RunTracedAgent(const char* folder, const char* server)
{
    CWork work;
    SetPaths(work, folder);
    work.serverUrl = server ? server : "";
    work.steps = work.folder + "/steps.txt";
    return RunAgent(work, "/tmp");
}

} // namespace

int main(int argc, char** argv)
{
    if (const char* folder = std::getenv("QV_BENCH_AGENT_FOLDER"))
        return RunTracedAgent(folder, std::getenv("QV_BENCH_AGENT_SERVER"));
    const bool syncs = argc > 1 && std::strcmp(argv[1], "--syncs") == 0;
    if (syncs)
        argv[1] = argv[0], ++argv, --argc;
    // The ratio's cycles run with the scheduler's pause after each script at
    // 0; one cycle more with its default pause (or QV_BENCH_SCRIPT_DELAY)
    // shows the pause apart.
    CRefServerChild server, pauseServer;
    if (!PrepareWork(g_work, "0") || (!syncs && !PrepareWork(g_pauseWork, std::getenv("QV_BENCH_SCRIPT_DELAY")))) {
        std::fprintf(stderr, "bench_main_road: the bundle could not be written\n");
        return 1;
    }
    if (!server.Start(g_work) || (!syncs && !pauseServer.Start(g_pauseWork)) ||
        !WriteText(g_work.folder + "/trust.pem", TrustText(g_work))) {
        std::fprintf(stderr, "bench_main_road: the reference server did not start\n");
        return 1;
    }
    int rc = 0;
    std::error_code ec;
    if (syncs) {
        rc = CountSyncs(fs::read_symlink("/proc/self/exe", ec).c_str());
    } else {
        // Interleaved: each round runs both agents and the peer, one
        // repetition each, so that the machine's load falls on every arm alike.
        const int reps = Repetitions();
        for (int round = 0; round < reps; ++round) {
            for (const char* name : kAgentRuns) {
                const std::string parent = ArmFolder(name);
                benchmark::RegisterBenchmark(name,
                                             [parent](benchmark::State& state) { BM_MainRoad(state, g_work, parent); })
                    ->UseManualTime()
                    ->Iterations(1)
                    ->Unit(benchmark::kMillisecond);
            }
            for (const char* name : kPeerRuns) {
                const std::string parent = ArmFolder(name);
                benchmark::RegisterBenchmark(name,
                                             [&server, parent](benchmark::State& state) {
                                                 if (g_bodies.check.empty() && server.DumpBodies())
                                                     g_bodies = FindBodies(g_work.bodies);
                                                 BM_Peer(state, parent);
                                             })
                    ->UseManualTime()
                    ->Iterations(1)
                    ->Unit(benchmark::kMillisecond);
            }
        }
        benchmark::RegisterBenchmark(kPauseRun,
                                     [](benchmark::State& state) { BM_MainRoad(state, g_pauseWork, "/tmp"); })
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        benchmark::Initialize(&argc, argv);
        QvBench::CRunCollector runs;
        benchmark::RunSpecifiedBenchmarks(&runs);
        PrintSummary(runs);
        benchmark::Shutdown();
    }
    std::fflush(nullptr);
    // The later child holds the earlier one's pipe: it ends first.
    pauseServer.Stop();
    server.Stop();
    fs::remove_all(g_work.folder, ec);
    if (!g_pauseWork.folder.empty())
        fs::remove_all(g_pauseWork.folder, ec);
    return rc;
}
