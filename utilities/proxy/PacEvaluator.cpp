/*
 * Runs a proxy auto-config (PAC) script in the Duktape interpreter and turns its answer into a
 * proxy list. EvaluatePacScript does the run in the calling process, under a memory budget.
 * EvaluatePacIsolated forks a child that drops root rights, calls EvaluatePacScript there and
 * sends the result back over a socket pair. While the child runs, the parent serves its host
 * lookups over the same channel and holds it to one deadline, then reaps or kills it.
 * PacAnswerToProxyList takes the answer text from either way of running.
 */
#include "utilities/proxy/PacEvaluator.h"

#include "platform/fs/FileIo.h"
#include "platform/process/ImpersonateThread.h"
#include "platform/users/Account.h"
#include "platform/text/TextUtil.h"
#include "platform/text/Utf.h"

#include <duktape.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace UTILS {
namespace {

// The helper functions every PAC script may call.
const char kPrelude[] = R"JS(
function isPlainHostName(host) { return String(host).indexOf('.') < 0; }
function dnsDomainIs(host, domain) {
  host = String(host); domain = String(domain);
  return host.length >= domain.length && host.substring(host.length - domain.length) === domain;
}
function localHostOrDomainIs(host, hostdom) {
  host = String(host); hostdom = String(hostdom);
  return host === hostdom || (host.indexOf('.') < 0 && hostdom.lastIndexOf(host + '.', 0) === 0);
}
function dnsResolve(host) { return __qvResolve(String(host)); }
function isResolvable(host) { return __qvResolve(String(host)) !== null; }
function myIpAddress() { return __qvMyIp(); }
function dnsDomainLevels(host) { return String(host).split('.').length - 1; }
function shExpMatch(str, shexp) {
  var s = String(shexp), re = '';
  for (var i = 0; i < s.length; i++) {
    var ch = s.charAt(i);
    if (ch === '*') re += '.*';
    else if (ch === '?') re += '.';
    else if ('\\^$.|+()[]{}/'.indexOf(ch) >= 0) re += '\\' + ch;
    else re += ch;
  }
  return new RegExp('^' + re + '$').test(String(str));
}
function __qvIp(s) {
  var m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(String(s));
  if (!m) return null;
  var n = 0;
  for (var i = 1; i <= 4; i++) { var b = Number(m[i]); if (b > 255) return null; n = n * 256 + b; }
  return n;
}
function isInNet(host, pattern, mask) {
  var h = __qvIp(host);
  if (h === null) { var r = dnsResolve(host); h = r === null ? null : __qvIp(r); }
  var p = __qvIp(pattern), m = __qvIp(mask);
  if (h === null || p === null || m === null) return false;
  return ((h & m) >>> 0) === ((p & m) >>> 0);
}
var __qvDays = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
var __qvMonths = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
function __qvArgs(args) {
  var a = Array.prototype.slice.call(args);
  var gmt = a.length > 0 && String(a[a.length - 1]).toUpperCase() === 'GMT';
  if (gmt) a.pop();
  return { a: a, gmt: gmt, d: new Date() };
}
function __qvInRange(s, e, n) { return s <= e ? (n >= s && n <= e) : (n >= s || n <= e); }
function weekdayRange() {
  var c = __qvArgs(arguments);
  var today = c.gmt ? c.d.getUTCDay() : c.d.getDay();
  var w1 = __qvDays.indexOf(String(c.a[0]).toUpperCase());
  if (w1 < 0) return false;
  if (c.a.length < 2) return today === w1;
  var w2 = __qvDays.indexOf(String(c.a[1]).toUpperCase());
  return w2 >= 0 && __qvInRange(w1, w2, today);
}
function dateRange() {
  var c = __qvArgs(arguments), a = c.a, d = c.d;
  var now = { y: c.gmt ? d.getUTCFullYear() : d.getFullYear(), m: c.gmt ? d.getUTCMonth() : d.getMonth(),
              d: c.gmt ? d.getUTCDate() : d.getDate() };
  var parts = [];
  for (var i = 0; i < a.length; i++) {
    var mon = __qvMonths.indexOf(String(a[i]).toUpperCase());
    if (mon >= 0) { parts.push({ k: 'm', v: mon }); continue; }
    if (!/^\d+$/.test(String(a[i]))) return false;
    var n = Number(a[i]);
    parts.push(n > 31 ? { k: 'y', v: n } : { k: 'd', v: n });
  }
  if (parts.length === 0 || parts.length > 6 || (parts.length > 1 && parts.length % 2)) return false;
  var half = parts.length === 1 ? 1 : parts.length / 2;
  function key(list) {
    var y = 0, m = 0, dd = 0, kinds = '';
    for (var j = 0; j < list.length; j++) {
      kinds += list[j].k;
      if (list[j].k === 'y') y = list[j].v; else if (list[j].k === 'm') m = list[j].v; else dd = list[j].v;
    }
    return { kinds: kinds, v: y * 10000 + m * 100 + dd };
  }
  var s = key(parts.slice(0, half));
  var nowKey = (s.kinds.indexOf('y') >= 0 ? now.y * 10000 : 0) + (s.kinds.indexOf('m') >= 0 ? now.m * 100 : 0) +
               (s.kinds.indexOf('d') >= 0 ? now.d : 0);
  if (parts.length === 1) return s.v === nowKey;
  var e = key(parts.slice(half));
  if (e.kinds !== s.kinds) return false;
  return __qvInRange(s.v, e.v, nowKey);
}
function timeRange() {
  var c = __qvArgs(arguments), a = c.a, d = c.d;
  for (var i = 0; i < a.length; i++) if (!/^\d+$/.test(String(a[i]))) return false;
  var h = c.gmt ? d.getUTCHours() : d.getHours(), m = c.gmt ? d.getUTCMinutes() : d.getMinutes(),
      s = c.gmt ? d.getUTCSeconds() : d.getSeconds();
  var n = a.map(Number);
  if (n.length === 1) return h === n[0];
  if (n.length === 2) return __qvInRange(n[0], n[1], h);
  if (n.length === 4) return __qvInRange(n[0] * 60 + n[1], n[2] * 60 + n[3], h * 60 + m);
  if (n.length === 6)
    return __qvInRange(n[0] * 3600 + n[1] * 60 + n[2], n[3] * 3600 + n[4] * 60 + n[5], h * 3600 + m * 60 + s);
  return false;
}
)JS";

// Duktape calls the native helpers with nothing but a context, so EvaluatePacScript leaves the
// options here for them. Being per thread, scripts running at the same time do not see each
// other's options; outside a run it is null.
thread_local const CPacOptions* t_options = nullptr;

// Allocation with a byte budget: each block carries its size in front.
struct CBudget {
    // Counts the bytes asked for, without the headers. It never exceeds limit, so limit - used
    // cannot wrap around.
    std::size_t used = 0;
    std::size_t limit = 0;
};
// Wider than the size it stores, so that the pointer handed out keeps a 16-byte alignment from
// malloc.
constexpr std::size_t kHeader = 16;

void* BudgetAlloc(void* udata, duk_size_t size)
{
    auto* b = static_cast<CBudget*>(udata);
    // With limit 100 and used 90, a request for 20 exceeds the 10 left and gets null, which
    // Duktape treats as out of memory. Subtracting avoids an overflow that used + size could have.
    if (size == 0 || size > b->limit - b->used)
        return nullptr;
    auto* p = static_cast<char*>(std::malloc(size + kHeader));
    if (!p)
        return nullptr;
    *reinterpret_cast<std::size_t*>(p) = size;
    b->used += size;
    return p + kHeader;
}

void BudgetFree(void* udata, void* ptr)
{
    if (!ptr)
        return;
    auto* b = static_cast<CBudget*>(udata);
    // The caller's pointer lies kHeader bytes into the block; the size in front tells how much to
    // give back to the budget.
    char* p = static_cast<char*>(ptr) - kHeader;
    b->used -= *reinterpret_cast<std::size_t*>(p);
    std::free(p);
}

void* BudgetRealloc(void* udata, void* ptr, duk_size_t size)
{
    if (!ptr)
        return BudgetAlloc(udata, size);
    if (size == 0) {
        BudgetFree(udata, ptr);
        return nullptr;
    }
    auto* b = static_cast<CBudget*>(udata);
    char* p = static_cast<char*>(ptr) - kHeader;
    // Read before realloc, which may move the block and release the old one.
    const std::size_t old = *reinterpret_cast<std::size_t*>(p);
    // Only growth needs room: going from 40 to 100 asks for 60 more. On failure the old block
    // stays valid and stays counted, as the interpreter expects of a realloc.
    if (size > old && size - old > b->limit - b->used)
        return nullptr;
    auto* q = static_cast<char*>(std::realloc(p, size + kHeader));
    if (!q)
        return nullptr;
    *reinterpret_cast<std::size_t*>(q) = size;
    b->used = b->used - old + size;
    return q + kHeader;
}

[[noreturn]] void Fatal(void*, const char* message)
{
    // Only reached by an error outside a protected call: a fault of ours.
    std::fprintf(stderr, "PAC interpreter fatal error: %s\n", message ? message : "");
    std::abort();
}

// 253 characters is the longest DNS name in text form. An embedded zero byte would make c_str()
// end early, so that another name than the script's is looked up.
bool ValidHostName(const std::string& host)
{
    return !host.empty() && host.size() <= 253 && host.find('\0') == std::string::npos;
}

// The dotted form of a numeric IPv4 address ("10.1.2.3", also "127.1" as
// the resolver reads it); empty for anything else. Needs no resolver.
std::string NumericIPv4(const std::string& host)
{
    // inet_aton ignores text after a blank, so names with blanks are refused before it sees them.
    struct in_addr a;
    if (!ValidHostName(host) || host.find_first_of(" \t\r\n") != std::string::npos || ::inet_aton(host.c_str(), &a) == 0)
        return std::string();
    char text[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &a, text, sizeof(text)) ? text : std::string();
}

std::string Resolve(const std::string& host)
{
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    // IPv4 only, because the prelude's isInNet compares dotted four-part addresses. One socket
    // type keeps getaddrinfo from listing each address several times.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (!ValidHostName(host) || ::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
        return std::string();
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const struct sockaddr_in*>(res->ai_addr);
    ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
    ::freeaddrinfo(res);
    return text;
}

// A host name's address, or this computer's for an empty name.
std::string LookUp(const std::string& host)
{
    if (!host.empty())
        return Resolve(host);
    char name[256] = {};
    return ::gethostname(name, sizeof(name) - 1) == 0 ? Resolve(name) : std::string();
}

duk_ret_t NativeResolve(duk_context* ctx)
{
    duk_size_t len = 0;
    const char* text = duk_safe_to_lstring(ctx, 0, &len);
    const std::string host(text, len);
    std::string ip = NumericIPv4(host);
    // Numeric addresses are answered above even when DNS is not allowed. A lookup hook replaces
    // the resolver; in the forked child it asks the parent.
    if (ip.empty() && ValidHostName(host) && t_options && t_options->allowDns)
        ip = t_options->lookup ? t_options->lookup(host) : LookUp(host);
    // The prelude's isResolvable tests for exactly this null.
    if (ip.empty())
        duk_push_null(ctx);
    else
        duk_push_string(ctx, ip.c_str());
    return 1;
}

duk_ret_t NativeMyIp(duk_context* ctx)
{
    std::string ip;
    if (t_options && t_options->allowDns)
        ip = t_options->lookup ? t_options->lookup(std::string()) : LookUp(std::string());
    // The script gets a string in any case: loopback when lookups are not allowed or fail.
    duk_push_string(ctx, ip.empty() ? "127.0.0.1" : ip.c_str());
    return 1;
}

std::string ErrorText(duk_context* ctx)
{
    const char* text = duk_safe_to_string(ctx, -1);
    return text ? text : "unknown script error";
}

std::string Upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The child's limits: CPU seconds a little above the wall-clock limit, and
// room for the interpreter above what the copy of this process already maps.
void LimitChild(int timeLimitMs)
{
    struct rlimit cpu;
    // Whole seconds plus two: 1500 ms gives 1 + 2 = 3, and 5000 ms gives 7. This catches a busy
    // script even if the parent is no longer there to kill it.
    cpu.rlim_cur = cpu.rlim_max = static_cast<rlim_t>(timeLimitMs / 1000 + 2);
    ::setrlimit(RLIMIT_CPU, &cpu);
    // A core file would hold the memory copied from the parent.
    struct rlimit core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &core);
    char statm[128] = {};
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const ssize_t n = ::read(fd, statm, sizeof(statm) - 1);
        ::close(fd);
        if (n > 0) {
            // The first number in statm is the total mapped size in pages, and strtoull stops at
            // the blank after it.
            const unsigned long long pages = std::strtoull(statm, nullptr, 10);
            struct rlimit as;
            // 8192 pages of 4096 bytes are 32 MiB, so the ceiling would be 288 MiB. A fixed
            // ceiling alone could lie below what the fork already maps and make further
            // allocations fail.
            as.rlim_cur = as.rlim_max = static_cast<rlim_t>(pages * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE)) + (256ull << 20));
            ::setrlimit(RLIMIT_AS, &as);
        }
    }
}

} // namespace

bool EvaluatePacScript(const std::string& script, const std::string& url, const std::string& host,
                       std::string& answer, std::string& error, const CPacOptions& options)
{
    answer.clear();
    error.clear();
    CBudget budget;
    budget.limit = options.memoryLimit;
    duk_context* ctx = duk_create_heap(&BudgetAlloc, &BudgetRealloc, &BudgetFree, &budget, &Fatal);
    if (!ctx) {
        error = "the script interpreter could not be created";
        return false;
    }
    // Kept so that a run started inside another on the same thread puts the outer options back.
    const CPacOptions* previous = t_options;
    t_options = &options;
    bool ok = false;
    // The count 1 makes Duktape pad or cut the call to one argument, so index 0 exists in
    // NativeResolve even for a call without any.
    duk_push_c_function(ctx, &NativeResolve, 1);
    duk_put_global_string(ctx, "__qvResolve");
    duk_push_c_function(ctx, &NativeMyIp, 0);
    duk_put_global_string(ctx, "__qvMyIp");
    // The helpers go in before the script, which can then call them or define its own versions.
    // sizeof counts the terminating zero, hence the - 1.
    if (duk_peval_lstring(ctx, kPrelude, sizeof(kPrelude) - 1) != 0) {
        error = "PAC helper functions: " + ErrorText(ctx);
    } else {
        duk_pop(ctx);
        if (duk_peval_lstring(ctx, script.data(), script.size()) != 0) {
            error = ErrorText(ctx);
        } else {
            duk_pop(ctx);
            duk_get_global_string(ctx, "FindProxyForURL");
            if (!duk_is_function(ctx, -1)) {
                error = "the script defines no function FindProxyForURL";
            } else {
                duk_push_lstring(ctx, url.data(), url.size());
                duk_push_lstring(ctx, host.data(), host.size());
                if (duk_pcall(ctx, 2) != DUK_EXEC_SUCCESS) {
                    error = ErrorText(ctx);
                } else if (!duk_is_string(ctx, -1)) {
                    error = "FindProxyForURL did not return a string";
                } else {
                    duk_size_t len = 0;
                    const char* text = duk_get_lstring(ctx, -1, &len);
                    // The text belongs to the interpreter and disappears with duk_destroy_heap, so
                    // it is copied first.
                    answer.assign(text, len);
                    ok = true;
                }
            }
        }
    }
    // Success and failure both come through here, and values left on the stack by an error go with
    // the heap.
    duk_destroy_heap(ctx);
    t_options = previous;
    return ok;
}

namespace {

// The script's process and ours talk in frames: a type byte, a 4-byte
// length, the bytes. The child sends lookups ('L', a host name, empty for
// this computer) and at the end its answer ('A') or error ('E'); we reply
// to each lookup with an address ('R', empty for none).
constexpr std::size_t kMaxReply = 1u << 20;
constexpr std::size_t kMaxLookup = 253;
constexpr std::size_t kFrameHead = 5;

// The length travels in host byte order, which both ends share. A lookup of the name proxy makes
// 10 bytes: L, the number 5 in four bytes, and the five letters.
bool SendFrame(int fd, char type, const std::string& bytes)
{
    const auto len = static_cast<std::uint32_t>(bytes.size());
    std::string frame(kFrameHead, type);
    std::memcpy(&frame[1], &len, sizeof(len));
    frame += bytes;
    std::size_t done = 0;
    while (done < frame.size()) {
        // Never SIGPIPE: the other side may be gone.
        const ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The child's side of a lookup: it waits for our answer.
std::string AskParent(int fd, const std::string& host)
{
    char head[kFrameHead];
    std::uint32_t len = 0;
    if (!SendFrame(fd, 'L', host) || !Platform::ReadExactly(fd, head, sizeof(head)) || head[0] != 'R')
        return std::string();
    std::memcpy(&len, head + 1, sizeof(len));
    // Checked before the buffer is made, so a wrong length cannot ask for a huge string.
    if (len > INET_ADDRSTRLEN)
        return std::string();
    std::string ip(len, '\0');
    return len == 0 || Platform::ReadExactly(fd, &ip[0], len) ? ip : std::string();
}

[[noreturn]] void RunChild(int fd, const Platform::Account& nobody, const std::string& script, const std::string& url,
                           const std::string& host, int timeLimitMs)
{
    // Descriptors of other threads' pipes would keep their readers
    // waiting as long as this child lives.
    if (fd > 3)
        ::syscall(SYS_close_range, 3U, static_cast<unsigned>(fd) - 1U, 0U);
    ::syscall(SYS_close_range, static_cast<unsigned>(fd < 3 ? 3 : fd + 1), ~0U, 0U);
    LimitChild(timeLimitMs);
    // The script may come from the network: it runs without our rights.
    // A thread acting for a user forks with root still as its real and
    // saved uid, so that counts as root too (the child has no exec to clear it).
    uid_t ruid = 0, euid = 0, suid = 0;
    // If the ids cannot be read, root is assumed, so the dropping of rights is tried rather than
    // skipped.
    const bool root = ::getresuid(&ruid, &euid, &suid) != 0 || ruid == 0 || euid == 0 || suid == 0;
    if (root) {
        // The order matters: effective uid 0 comes back first, because setgroups and setresgid
        // need it, and the uid goes last, because afterwards the groups could no longer be
        // changed. All three ids are set so that no saved id leads back to root.
        if (::setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setresgid(nobody.gid, nobody.gid, nobody.gid) != 0 ||
            ::setresuid(nobody.uid, nobody.uid, nobody.uid) != 0) {
            SendFrame(fd, 'E', "the script could not be run without privileges");
            ::_exit(0);
        }
    }
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    CPacOptions options;
    // The child never asks the resolver itself: names go to the parent, which runs LookUpBefore.
    options.lookup = [fd](const std::string& name) { return AskParent(fd, name); };
    std::string a, e;
    const bool ok = EvaluatePacScript(script, url, host, a, e, options);
    // An answer that is too long is refused, since a cut one could name a wrong proxy; an error
    // text is merely cut.
    if (ok && a.size() > kMaxReply)
        SendFrame(fd, 'E', "the script's answer is too long");
    else
        SendFrame(fd, ok ? 'A' : 'E', (ok ? a : e).substr(0, kMaxReply));
    ::_exit(0);
}

// A lookup for the child that gives up at the deadline: the resolver may
// take longer than the script is allowed. An abandoned lookup ends on its
// own thread.
std::string LookUpBefore(const std::string& host, std::chrono::steady_clock::time_point deadline)
{
    struct CLookup {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        std::string ip;
    };
    // Shared by both threads, because the resolver thread can outlive this call and still needs
    // somewhere to write.
    const auto job = std::make_shared<CLookup>();
    try {
        std::thread([job, host] {
            // Done without the lock, so a slow resolver cannot hold the waiting side past the
            // deadline.
            std::string ip = LookUp(host);
            std::lock_guard<std::mutex> guard(job->lock);
            job->ip.swap(ip);
            job->finished = true;
            job->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return std::string();
    }
    std::unique_lock<std::mutex> guard(job->lock);
    // The predicate covers a result that arrived before the wait began as well as wake-ups without
    // one.
    job->done.wait_until(guard, deadline, [&] { return job->finished; });
    return job->finished ? job->ip : std::string();
}

// Reaps the child when it ends before the deadline; false when it still runs.
bool ReapBefore(pid_t child, int pidfd, std::chrono::steady_clock::time_point deadline, int& status)
{
    for (;;) {
        const pid_t r = ::waitpid(child, &status, WNOHANG);
        if (r == child)
            return true;
        if (r < 0 && errno == ECHILD) { // reaped elsewhere (SIGCHLD ignored)
            status = 0;
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        // Without a process descriptor the end is noticed by looking again soon.
        struct pollfd p = {pidfd, POLLIN, 0};
        ::poll(&p, 1, pidfd >= 0 ? static_cast<int>(left) : static_cast<int>(std::min<long long>(left, 10)));
    }
}

} // namespace

PacRunResult EvaluatePacIsolated(const std::string& script, const std::string& url, const std::string& host,
                                 int timeLimitMs, std::string& answer, std::string& error)
{
    answer.clear();
    error.clear();
    // Looked up before fork: the child of a threaded process avoids NSS.
    Platform::Account nobody;
    if (!Platform::LookupAccount("nobody", nobody)) {
        // Ids to fall back on, so that the child still leaves root when the name is unknown.
        nobody.uid = 65534;
        nobody.gid = 65534;
    }
    int sv[2];
    // SOCK_CLOEXEC keeps both ends out of programs that other threads may start meanwhile.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return PacRunResult::NotStarted;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(sv[0]);
        ::close(sv[1]);
        return PacRunResult::NotStarted;
    }
    if (child == 0) {
        ::close(sv[0]);
        RunChild(sv[1], nobody, script, url, host, timeLimitMs);
    }
    ::close(sv[1]);
    // With the child's end closed on this side, recv returns 0 as soon as the child is gone.
    const int channel = sv[0];
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0)); // our unreaped child: the pid is ours
    // One deadline covers the script, its lookups and the child's exit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeLimitMs);

    // inbox holds bytes not yet split into frames; a non-empty broken means the child broke the
    // protocol and ends both loops.
    std::string inbox, reply, broken;
    char replyType = 0;
    // A name asked for twice is looked up once; a failed lookup is kept too, as an empty string.
    std::map<std::string, std::string> looked;
    bool killed = false;
    char chunk[4096];
    while (broken.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            killed = true;
            break;
        }
        struct pollfd p = {channel, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        const ssize_t n = ::recv(channel, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        inbox.append(chunk, static_cast<std::size_t>(n));
        while (broken.empty() && inbox.size() >= kFrameHead) {
            const char type = inbox[0];
            std::uint32_t len = 0;
            std::memcpy(&len, inbox.data() + 1, sizeof(len));
            const bool lookup = type == 'L' && len <= kMaxLookup;
            // The length is judged from the head alone, before the body arrives, so a huge one is
            // not collected: L with 300 is refused, A with 300 is accepted. After a reply any
            // further frame breaks the protocol too.
            if (replyType || !(lookup || ((type == 'A' || type == 'E') && len <= kMaxReply))) {
                broken = "the script's process sent what it should not";
                break;
            }
            // With a length of 10 and only 9 bytes in inbox, 15 are needed, so the rest is
            // awaited.
            if (inbox.size() < kFrameHead + len)
                break;
            std::string bytes = inbox.substr(kFrameHead, len);
            inbox.erase(0, kFrameHead + len);
            if (!lookup) {
                // Reading goes on after the reply until the child closes its end, which also
                // reveals surplus frames.
                replyType = type;
                reply.swap(bytes);
                continue;
            }
            auto it = looked.find(bytes);
            if (it == looked.end())
                it = looked.emplace(bytes, LookUpBefore(bytes, deadline)).first;
            // The result can be ignored: if the child is gone, the next recv shows it.
            SendFrame(channel, 'R', it->second);
        }
    }
    ::close(channel);

    // The child ends right after its answer; it gets no longer than the
    // limit to do so either.
    int status = 0;
    bool reaped = !killed && broken.empty() && ReapBefore(child, pidfd, deadline, status);
    if (!reaped) {
        // A child that outlives the deadline counts as killed even if its answer arrived; one that
        // broke the protocol stays a failure.
        killed = killed || broken.empty();
        // Our unreaped child, so the pid is still ours. With root's rights:
        // the calling thread may act for a user, who may not signal "nobody".
        const int err = Platform::KillWithOwnRights(child, SIGKILL);
        if (err != 0 && err != ESRCH) {
            if (pidfd >= 0)
                ::close(pidfd);
            error = "the script's process could not be stopped (errno " + std::to_string(err) + ")";
            // Returns without waitpid, which could block as long as the child lives.
            return killed ? PacRunResult::Killed : PacRunResult::Failed;
        }
        // Collects the killed child so that no zombie remains; a signal to this thread only
        // repeats the call.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (pidfd >= 0)
        ::close(pidfd);
    // A protocol breach outranks everything, a kill outranks an answer, and only then does the
    // reply count.
    if (!broken.empty()) {
        error = broken;
        return PacRunResult::Failed;
    }
    if (killed)
        return PacRunResult::Killed;
    if (!replyType) {
        // A child that ran out of CPU time ends by signal. When it was reaped elsewhere, status is
        // 0 and the second text applies.
        error = WIFSIGNALED(status) ? "the script's process ended with signal " + std::to_string(WTERMSIG(status))
                                    : "the script's process ended without an answer";
        return PacRunResult::Failed;
    }
    if (replyType == 'A') {
        answer.swap(reply);
        return PacRunResult::Answered;
    }
    error.swap(reply);
    return PacRunResult::Failed;
}

std::wstring PacAnswerToProxyList(const std::string& answer, bool& usable)
{
    usable = false;
    std::string list;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = answer.find(';', start);
        const std::string entry =
            Platform::Trim(answer.substr(start, end == std::string::npos ? std::string::npos : end - start));
        const std::size_t blank = entry.find_first_of(" \t");
        const std::string type = Upper(entry.substr(0, blank));
        const std::string where = blank == std::string::npos ? std::string() : Platform::Trim(entry.substr(blank));
        // Ends the list, since entries after a direct connection would not get a turn.
        if (type == "DIRECT") {
            usable = true;
            break;
        }
        std::string scheme;
        bool known = true;
        if (type == "PROXY" || type == "HTTP")
            scheme = "";
        else if (type == "HTTPS")
            scheme = "https://";
        else if (type == "SOCKS" || type == "SOCKS4")
            scheme = "socks4://";
        else if (type == "SOCKS5")
            scheme = "socks5://";
        else
            known = false;
        // A host and port only: no blanks, no list separators, no control characters.
        bool clean = !where.empty();
        // The cast matters where char is signed: bytes from 0x80 up would be negative and pass for
        // control characters.
        for (char c : where)
            if (static_cast<unsigned char>(c) <= ' ' || c == ',' || c == '/')
                clean = false;
        if (known && clean) {
            if (!list.empty())
                list += ";";
            list += scheme + where;
            usable = true;
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return Platform::Utf8ToWide(list);
}

// host is written only on success. The scheme must be non-empty and made of the characters a URL
// scheme may have.
bool HostFromUrl(const std::string& url, std::string& host)
{
    const std::size_t sep = url.find("://");
    if (sep == std::string::npos || sep == 0)
        return false;
    for (std::size_t i = 0; i < sep; ++i) {
        const char c = url[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
            return false;
    }
    const std::size_t start = sep + 3;
    const std::size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    std::string h;
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos)
            return false;
        // For [::1]:443 close is 4, so three characters from index 1 give ::1.
        h = authority.substr(1, close - 1);
    } else {
        h = authority.substr(0, authority.find(':'));
    }
    if (h.empty() || h.size() > 255)
        return false;
    for (char c : h)
        if (static_cast<unsigned char>(c) <= ' ')
            return false;
    host = Platform::AsciiLower(h);
    return true;
}

} // namespace UTILS
