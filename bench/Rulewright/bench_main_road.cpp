// The agent's main road, end to end, beside curl and SQLite doing the same
// work:
// - BM_MainRoad: the reference server (HTTPS, test CA, in a child process)
//   serves a bundle of 31 files: ten actions ("immediate") of two scripts
//   each and a policy file. Every script queues a device attribute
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
// - BM_Peer: curl posting the agent's own check body, fetching the 31 files
//   in one invocation (sequential, one kept connection) into a folder on
//   the disk made durable with one syncfs, and posting the two upload
//   bodies the agent sent, one process each; plus the rows the agent wrote
//   in the cycle, written by SQLite's C API in one transaction on an agent
//   database (page codec, the agent's key, on the disk). The files fetched
//   in parallel (curl -Z) are a counter beside it.
// The arms run interleaved, one repetition of each per round; whole
// processes on both sides (each agent is a fresh process: a cold start).
// At the end: the cycle's work against the peer, paired by round (target:
// within 2x), and the longest still stretch before the first script
// (target: under 1 s).
//
// Run: bench_main_road. QV_BENCH_REPS sets the rounds (default 5; one
// agent run takes about 20 s, half of it the sync interval); QV_BENCH_KEEP
// keeps each agent's root with its log and a stamped timeline.txt;
// QV_BENCH_SCRIPT_DELAY sets the scheduler's pause after each script (a
// 32nd file, an ACTION_PLC policy), 500 ms by default.
#include "bench/support/BenchSupport.h"
#include "bench/support/SideBySide.h"
#include "dataaccess/SQLiteDBUtil.h"
#include "engine/RulewrightExports.h"
#include "logging/LoggingSystem.h"
#include "platform/text/Utf.h"
#include "tools/refserver/RefServer.h"
#include "utilities/DirSettingUtils.h"

#include <benchmark/benchmark.h>
#include <boost/intrusive_ptr.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Ten actions ("immediate") of two scripts each: twenty script runs, each
// changing its result and queueing one device attribute; downloads: the
// ten action documents, the twenty scripts and the policy file.
constexpr int kActions = 10;
constexpr int kScriptsPerAction = 2;
constexpr int kScripts = kActions * kScriptsPerAction;
constexpr int kBundleFiles = kActions + kScripts + 1;
// With QV_BENCH_SCRIPT_DELAY the bundle holds one policy more.
int BundleFiles() { return kBundleFiles + (std::getenv("QV_BENCH_SCRIPT_DELAY") ? 1 : 0); }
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

bool WriteBundle(CWork& work)
{
    for (const char* sub : {"actions", "scripts", "policies"})
        fs::create_directories(work.bundle + "/" + sub);
    const auto put = [&](const std::string& rel, const std::string& text) {
        work.files.push_back(rel);
        return WriteText(work.bundle + "/" + rel, text);
    };
    bool ok =
        put("policies/policy-00.xml", PolicyFile("UPDATE_PLC", {{"SYNC_INTERVAL", std::to_string(kSyncInterval)}}));
    // The pause the scheduler makes after each script (ACTION_PLC /
    // SCRIPT_DELAY, 500 ms unless set): QV_BENCH_SCRIPT_DELAY=0 shows the
    // cycle without it.
    if (const char* delay = std::getenv("QV_BENCH_SCRIPT_DELAY"))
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
    return ok && static_cast<int>(work.files.size()) == BundleFiles();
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
            if (text.find(kRecordedLine) != std::string::npos && ++m_recorded == kScripts)
                m_seen["recorded"] = t;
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
    int m_recorded = 0;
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
    const std::string trust = ReadText("/etc/ssl/certs/ca-certificates.crt") + ReadText(work.tls + "/ca.pem");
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
    CDirSettingUtils::SetBaseDir(Platform::Utf8ToWide(root + "/base/"));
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

CWork g_work;

// Each agent runs in a process of its own: the engine's database, settings
// repository and logging belong to the process. This one stays without
// threads, so that the server and the agents fork from it safely.
void BM_MainRoad(benchmark::State& state, const std::string& rootParent)
{
    for (auto _ : state) {
        std::error_code ec;
        fs::remove(g_work.result, ec);
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0)
            ::_exit(RunAgent(g_work, rootParent));
        int status = 0;
        const bool ok = pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status);
        const std::map<std::string, double> values = ReadResult(g_work.result);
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
    CBodies bodies;
    const std::pair<const char*, std::string*> kinds[] = {
        {"-check-200.bin", &bodies.check},
        {"-ActionResult-200.bin", &bodies.results},
        {"-Repository-200.bin", &bodies.attrs}};
    for (const auto& [index, name] : byIndex)
        for (const auto& [suffix, slot] : kinds)
            if (slot->empty() && name.find(suffix) != std::string::npos)
                *slot = folder + "/" + name;
    return bodies;
}

CBodies g_bodies;

double TimeCurl(const std::vector<std::string>& args, bool& ok)
{
    const auto start = Clock::now();
    ok = ok && QvBench::RunCommand(args, true).ok;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::string> CurlArgs(std::initializer_list<std::string> more)
{
    std::vector<std::string> args = {"curl", "-s", "-S", "-f", "--cacert", g_work.tls + "/ca.pem", "-H", "Expect:"};
    args.insert(args.end(), more);
    return args;
}

// ---- the rows, written by SQLite alone ---------------------------------------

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

// The rows the agent writes in one cycle, written through SQLite's C API in
// one transaction on an agent database (the page codec under the agent's
// key, on the disk): the bundle's actions and scripts, each run's script,
// result queue, action and attribute rows (the old attribute removed), the
// uploads' marks and removals. In a child process, its statements prepared
// before the clock starts; the milliseconds go to `out`.
int WriteRowsChild(const std::string& out)
{
    const std::string root = QvBench::MakeScratchFolder("bench_main_road_rows", "/tmp");
    std::error_code ec;
    fs::create_directories(root + "/etc", ec);
    fs::create_directories(root + "/base", ec);
    if (root.empty() || !WriteText(root + "/etc/machine-id", "5f1e2d3c4b5a69788796a5b4c3d2e1f1\n"))
        return 2;
    ::setenv("QUORVANE_ROOT", root.c_str(), 1);
    CDirSettingUtils::SetBaseDir(Platform::Utf8ToWide(root + "/base/"));
    int rc = 2;
    {
        boost::intrusive_ptr<CppSQLite3DB> db = CSQLiteDBUtil::GetSystemDatabase(nullptr, true);
        sqlite3* h = CSQLiteDBUtil::Handle(db);
        sqlite3_stmt* st[kPeerStatements] = {};
        bool ok = true;
        for (int i = 0; i < kPeerStatements; ++i)
            ok = sqlite3_prepare_v2(h, kPeerSql[i], -1, &st[i], nullptr) == SQLITE_OK && ok;
        const std::string code = "_OnChangeDest('MainRoad1_1', 'Seen')\n_Put('MainRoad1_1', 'Seen', "
                                 "os.date('!%Y-%m-%d %H:%M:%S'))\nreturn 'ran main-road-1-1.lua'\n";
        const std::string when = "2026-01-14T10:20:30";
        const auto start = Clock::now();
        ok = sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
        for (int a = 1; a <= kActions; ++a) {
            const std::string id = "MAIN-ROAD-" + std::to_string(a);
            sqlite3_stmt* s = st[kInsAction];
            Text(s, 1, id), Text(s, 2, "Main road"), Text(s, 3, "* * * * * immediate"), sqlite3_bind_int(s, 4, 1);
            Text(s, 5, "main-road.xml"), Text(s, 6, "crc"), Text(s, 7, when), Text(s, 8, when);
            sqlite3_bind_int(s, 9, 1), sqlite3_bind_int(s, 10, kScriptsPerAction), sqlite3_bind_int(s, 11, 0);
            Text(s, 12, "2.1"), sqlite3_bind_int(s, 13, 0), Text(s, 14, "Y");
            Step(s, ok);
            for (int n = 1; n <= kScriptsPerAction; ++n) {
                s = st[kInsScript];
                Text(s, 1, id), sqlite3_bind_int(s, 2, n), Text(s, 3, "Main road"), Text(s, 4, id + "-" + std::to_string(n));
                Text(s, 5, "main-road.lua"), sqlite3_bind_blob(s, 6, code.data(), static_cast<int>(code.size()), SQLITE_TRANSIENT);
                Text(s, 7, "crc"), Text(s, 8, "attr"), Text(s, 9, when), sqlite3_bind_int(s, 11, 0), sqlite3_bind_int(s, 12, 0);
                sqlite3_bind_int(s, 13, 0), Text(s, 15, "0"), Text(s, 16, "2.1"), sqlite3_bind_double(s, 17, 0);
                sqlite3_bind_int(s, 18, 0), sqlite3_bind_int(s, 19, 0);
                Step(s, ok);
            }
        }
        for (int a = 1; a <= kActions; ++a) {
            const std::string id = "MAIN-ROAD-" + std::to_string(a);
            for (int n = 1; n <= kScriptsPerAction; ++n) {
                const std::string level = "MainRoad" + std::to_string(a) + "_" + std::to_string(n);
                sqlite3_stmt* s = st[kDelAttr];
                sqlite3_bind_int(s, 1, 0), Text(s, 2, "0"), Text(s, 3, level), Text(s, 4, "Seen"), sqlite3_bind_int(s, 5, 0);
                Step(s, ok);
                s = st[kInsAttr];
                Text(s, 1, level), Text(s, 2, "Seen"), Text(s, 3, when), sqlite3_bind_int(s, 4, 0), Text(s, 5, when);
                Text(s, 6, "0"), sqlite3_bind_int(s, 7, 0);
                Step(s, ok);
                s = st[kSetScript];
                sqlite3_bind_int(s, 1, 1), Text(s, 2, "<LocalData/>"), Text(s, 3, when), Text(s, 4, "ran main-road.lua");
                sqlite3_bind_int(s, 5, 0), sqlite3_bind_double(s, 6, 0.01), sqlite3_bind_int(s, 7, 1), sqlite3_bind_int(s, 8, 1);
                Text(s, 9, id), sqlite3_bind_int(s, 10, n);
                Step(s, ok);
                s = st[kInsResult];
                Text(s, 1, id), sqlite3_bind_int(s, 2, n), Text(s, 3, id + "-" + std::to_string(n)), Text(s, 4, "ran main-road.lua");
                sqlite3_bind_int(s, 5, 0), sqlite3_bind_int(s, 6, 0), sqlite3_bind_int(s, 7, kScriptsPerAction);
                sqlite3_bind_int(s, 8, 1), sqlite3_bind_int(s, 9, 1), Text(s, 10, when), Text(s, 11, "0");
                Step(s, ok);
                s = st[kSetAction];
                Text(s, 1, when), Text(s, 2, when), sqlite3_bind_int(s, 3, n % kScriptsPerAction + 1);
                sqlite3_bind_int(s, 4, n < kScriptsPerAction ? 1 : 2), Text(s, 5, id);
                Step(s, ok);
            }
        }
        for (int k : {kMarkResults, kMarkAttrs}) {
            sqlite3_bind_int(st[k], 1, 1), Text(st[k], 2, "0");
            Step(st[k], ok);
        }
        for (int k : {kDelResults, kDelAttrs}) {
            sqlite3_bind_int(st[k], 1, 1), Text(st[k], 2, "0");
            Step(st[k], ok);
        }
        ok = sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        for (sqlite3_stmt* s : st)
            sqlite3_finalize(s);
        if (ok && WriteText(out, "rows_ms " + std::to_string(ms) + "\n"))
            rc = 0;
    }
    fs::remove_all(root, ec);
    return rc;
}

// The HTTP work of the cycle done by curl, and its rows by SQLite: curl
// posts the agent's own check body, fetches the bundle's files in one
// invocation (sequential, one kept connection) into a folder on the disk,
// made durable as cheaply as curl's user would (one syncfs), and posts the
// two upload bodies the agent sent, one process each; the rows are written
// in one transaction (WriteRowsChild). The files fetched in parallel
// (curl -Z, to /dev/null) are a counter beside it.
void BM_Peer(benchmark::State& state)
{
    if (g_bodies.check.empty() || g_bodies.results.empty() || g_bodies.attrs.empty()) {
        state.SkipWithError("no bodies of the agent's check and uploads to post");
        return;
    }
    const std::string files = g_work.folder + "/curl-files";
    const std::string config = g_work.folder + "/files.curl";
    const std::string nullConfig = g_work.folder + "/files-null.curl";
    std::string text, nullText;
    for (const std::string& rel : g_work.files) {
        text += "url = \"" + g_work.serverUrl + "/files/" + rel + "\"\noutput = \"" + files + "/" + rel + "\"\n";
        nullText += "url = \"" + g_work.serverUrl + "/files/" + rel + "\"\noutput = \"/dev/null\"\n";
    }
    WriteText(config, text);
    WriteText(nullConfig, nullText);
    const auto post = [&](const std::string& body) {
        return CurlArgs({"-o", "/dev/null", "--data-binary", "@" + body, g_work.serverUrl});
    };
    const std::string rowsOut = g_work.folder + "/rows.txt";
    for (auto _ : state) {
        std::error_code ec;
        fs::remove_all(files, ec);
        fs::create_directories(files, ec);
        fs::remove(rowsOut, ec);
        bool ok = true;
        const double check = TimeCurl(post(g_bodies.check), ok);
        const auto fetchStart = Clock::now();
        ok = ok && QvBench::RunCommand(CurlArgs({"--create-dirs", "-K", config}), true).ok;
        const int dir = ::open(files.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ok = ok && dir >= 0 && ::syncfs(dir) == 0;
        if (dir >= 0)
            ::close(dir);
        const double fetched = std::chrono::duration<double>(Clock::now() - fetchStart).count();
        const double uploads = TimeCurl(post(g_bodies.results), ok) + TimeCurl(post(g_bodies.attrs), ok);
        const double parallel = TimeCurl(CurlArgs({"-Z", "-K", nullConfig}), ok);
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0)
            ::_exit(WriteRowsChild(rowsOut));
        int status = 0;
        ok = ok && pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        const std::map<std::string, double> rows = ReadResult(rowsOut);
        if (!ok || !rows.count("rows_ms")) {
            state.SkipWithError("curl or the rows failed");
            break;
        }
        const double rowsSeconds = rows.at("rows_ms") / 1e3;
        state.SetIterationTime(check + fetched + uploads + rowsSeconds);
        state.counters["check_ms"] = check * 1e3;
        state.counters["files_ms"] = fetched * 1e3;
        state.counters["uploads_ms"] = uploads * 1e3;
        state.counters["rows_ms"] = rowsSeconds * 1e3;
        state.counters["files_parallel_ms"] = parallel * 1e3;
    }
}

int Repetitions()
{
    const char* v = std::getenv("QV_BENCH_REPS");
    const int n = v ? std::atoi(v) : 5;
    return n > 0 ? n : 1;
}

bool PrepareWork()
{
    g_work.folder = QvBench::MakeScratchFolder("bench_main_road");
    if (g_work.folder.empty())
        return false;
    g_work.bundle = g_work.folder + "/bundle";
    g_work.tls = g_work.folder + "/tls";
    g_work.marks = g_work.folder + "/marks";
    g_work.bodies = g_work.folder + "/bodies";
    g_work.requests = g_work.folder + "/requests.log";
    g_work.result = g_work.folder + "/result.txt";
    std::error_code ec;
    for (const std::string* dir : {&g_work.tls, &g_work.marks, &g_work.bodies})
        fs::create_directories(*dir, ec);
    return WriteBundle(g_work);
}

double MedianOf(const QvBench::CRunCollector& runs, const char* name, const char* metric)
{
    return QvBench::Median(runs.Get(name, metric));
}

// The agent's machine root on the disk (as installed) and on tmpfs, where
// a sync costs nothing: what stays slow there waits on no disk.
const char* const kAgentRuns[] = {"BM_MainRoad", "BM_MainRoad_Tmpfs"};

void PrintSummary(const QvBench::CRunCollector& runs)
{
    const auto ms = [&](const char* name, const char* metric) { return MedianOf(runs, name, metric); };
    std::printf("\nmedians (ms)                 %16s %16s\n", kAgentRuns[0], kAgentRuns[1]);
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
    std::vector<double> peer = runs.Get("BM_Peer", "seconds");
    for (double& v : peer)
        v *= 1e3;
    if (peer.empty())
        return;
    std::printf("peer (ms, median): curl check %.1f, %d files %.1f with one syncfs (parallel to /dev/null %.1f), "
                "uploads %.1f; sqlite3 rows in one transaction %.1f; sum %.1f (min %.1f)\n",
                ms("BM_Peer", "check_ms"), BundleFiles(), ms("BM_Peer", "files_ms"), ms("BM_Peer", "files_parallel_ms"),
                ms("BM_Peer", "uploads_ms"), ms("BM_Peer", "rows_ms"), QvBench::Median(peer), QvBench::Min(peer));
    for (const char* name : kAgentRuns) {
        const std::vector<double>& work = runs.Get(name, "cycle_work_ms");
        if (work.empty())
            continue;
        // Each repetition's agent beside the peer of the same round.
        const std::vector<double> ratios = QvBench::Ratios(work, peer);
        std::printf("%s: cycle's work median %.1f (min %.1f) ms; ratio to the peer: median %.2f (min %.2f) over %zu "
                    "rounds (target: within 2x) %s\n",
                    name, QvBench::Median(work), QvBench::Min(work), QvBench::Median(ratios), QvBench::Min(ratios),
                    ratios.size(), QvBench::Median(ratios) <= 2 ? "met" : "MISSED");
        std::printf("%s: whole cycle / peer = %.2f (the %d s sync interval included); road to the first script"
                    " / peer = %.2f\n",
                    name, ms(name, "cycle_ms") / QvBench::Median(peer), kSyncInterval,
                    ms(name, "road_ms") / QvBench::Median(peer));
        const double still = QvBench::Max(runs.Get(name, "longest_still_ms"));
        std::printf("%s: longest still stretch before the first script %.1f ms (target: under %.0f ms) %s\n", name,
                    still, kStillLimit * 1e3, still < kStillLimit * 1e3 ? "met" : "MISSED (see the stretches above)");
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (!PrepareWork()) {
        std::fprintf(stderr, "bench_main_road: the bundle could not be written\n");
        return 1;
    }
    CRefServerChild server;
    if (!server.Start(g_work)) {
        std::fprintf(stderr, "bench_main_road: the reference server did not start\n");
        return 1;
    }
    // Interleaved: each round runs both agents and the peer, one
    // repetition each, so that the machine's load falls on every arm alike.
    const int reps = Repetitions();
    for (int round = 0; round < reps; ++round) {
        for (const char* name : kAgentRuns) {
            const std::string parent = std::strstr(name, "Tmpfs") ? "/dev/shm" : "/tmp";
            benchmark::RegisterBenchmark(name, [parent](benchmark::State& state) { BM_MainRoad(state, parent); })
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark("BM_Peer", [&](benchmark::State& state) {
            if (g_bodies.check.empty() && server.DumpBodies())
                g_bodies = FindBodies(g_work.bodies);
            BM_Peer(state);
        })
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    QvBench::CRunCollector runs;
    benchmark::RunSpecifiedBenchmarks(&runs);
    PrintSummary(runs);
    benchmark::Shutdown();
    server.Stop();
    std::error_code ec;
    fs::remove_all(g_work.folder, ec);
    return 0;
}
