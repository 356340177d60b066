/*
 * Finds the proxy for a URL from the environment, the GNOME settings, a PAC script or WPAD, in the
 * context of this process or of the signed-in user. GetProxyServerWithSource drives it: it builds
 * a CUserContext, asks the environment first and GNOME only when that has nothing, then runs a PAC
 * script if the settings name one and a URL was given. The log file, gsettings program and GNOME
 * cache are shared by the process and guarded by StateLock(); the log callback and PAC time limit
 * are atomics. ReadLogSetting() has to come before the first Log() call, or the log file is not
 * yet known.
 */
#include "utilities/ProxyDiscovery.h"

#include "platform/text/Format.h"
#include "platform/registry/AgentKeys.h"
#include "platform/registry/Registry.h"
#include "platform/session/SessionEnvironment.h"
#include "platform/text/TextUtil.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"
#include "utilities/HttpClient.h"
#include "platform/process/ImpersonateThread.h"
#include "utilities/proxy/PacEvaluator.h"
#include "platform/process/ProcessUtilsLauncher.h"
#include "utilities/ProxyPolicy.h"
#include "platform/text/UrlRules.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace UTILS {
namespace {

// WinHTTP's codes for the PAC failures, which callers know.
constexpr unsigned long kErrInternal = 12004;
constexpr unsigned long kErrInvalidUrl = 12005;
constexpr unsigned long kErrUnrecognizedScheme = 12006;
constexpr unsigned long kErrScript = 12166;
constexpr unsigned long kErrDownload = 12167;
constexpr unsigned long kErrNoProxy = 12178;
// GetProxyServerFromPAC returns this when DetectWpadUrl finds no name that resolves, so nothing
// was fetched or run yet.
constexpr unsigned long kErrAutodetect = 12180;

constexpr int kGsettingsTimeLimitMs = 5000;
// Failed reads are kept for this long as well, so a missing or broken gsettings is not started
// again for each request.
constexpr auto kGnomeCacheLife = std::chrono::seconds(10);
// 1 MiB, that is 1048576 bytes. A script of exactly this size is still accepted; one byte more is
// refused, for downloaded and local scripts alike.
constexpr std::size_t kMaxPacBytes = 1u << 20;

// ---- process-wide settings -------------------------------------------------

std::mutex& StateLock()
{
    // A function-local static is built on first use and thread-safely, so callers running during
    // static initialisation find a working mutex. It is not recursive: Log() takes it through
    // LogFile(), so calling Log() with it held would deadlock.
    static std::mutex lock;
    return lock;
}

// Reading or changing any of this needs StateLock(). Code that needs a value for longer copies it
// out and releases the lock, as LogFile and ReadGnomeSettings do.
struct CState {
    bool logRead = false;
    std::string logFile; // empty: no file
    std::string gsettings = "gsettings";
    struct CGnomeCache {
        // Empty in a fresh cache. A real key starts with a user id and a newline, so an empty one
        // cannot match and a reset cache is a sure miss.
        std::string key;
        std::chrono::steady_clock::time_point when;
        bool found = false;
        CGnomeProxySettings settings;
    } gnome;
};

CState& State()
{
    static CState state;
    return state;
}

std::atomic<void (*)(const wchar_t*)> g_callback{nullptr};
// Five minutes by default. FetchPac and the script run each get the full limit, so a request that
// downloads a script may take about twice this long.
std::atomic<int> g_pacTimeLimitMs{300000};

// Looks up the log file name once per process, or once more after ResetProxyDiscoveryState. The
// name is joined to the working directory of that moment, so a later chdir does not move the log.
void ReadLogSetting()
{
    std::lock_guard<std::mutex> guard(StateLock());
    CState& s = State();
    if (s.logRead)
        return;
    // Set before the registry is tried, so a missing key or value also counts as read and is not
    // looked up on each call.
    s.logRead = true;
    // After a reset the old path is still here; without this a value since removed would keep the
    // log going.
    s.logFile.clear();
    Platform::CRegKey key;
    if (Platform::CRegKey::Open(Platform::HKEY_LOCAL_MACHINE, Platform::kCorrivonKey, key) != Platform::ERROR_SUCCESS)
        return;
    std::wstring value;
    if (key.QueryString(L"Routescout", value) != Platform::ERROR_SUCCESS)
        return;
    if (value.size() > 255)
        value.resize(255);
    char cwd[4096];
    const std::string folder = ::getcwd(cwd, sizeof(cwd)) ? cwd : ".";
    // An existing but empty value still turns the log on, under the default name; only an absent
    // value leaves logFile empty and the file log off.
    s.logFile = folder + "/" + (value.empty() ? std::string("Routescout.txt") : Platform::WideToUtf8(value));
}

std::string LogFile()
{
    std::lock_guard<std::mutex> guard(StateLock());
    return State().logFile;
}

// One line of the debug log; composed only when someone reads it.
void Log(const wchar_t* format, ...)
{
    // Loaded once into a local, so the null test and the call below see the same pointer even if
    // another thread changes the callback in between.
    void (*callback)(const wchar_t*) = g_callback.load();
    const std::string file = LogFile();
    if (!callback && file.empty())
        return;
    std::wstring message;
    va_list args;
    va_start(args, format);
    Platform::VFormat(message, 4096, format, args);
    va_end(args);
    if (!file.empty()) {
        struct timeval tv;
        ::gettimeofday(&tv, nullptr);
        struct tm local;
        ::localtime_r(&tv.tv_sec, &local);
        char stamp[64];
        // The last field is hundredths of a second: tv_usec 345678 / 10000 gives 34, printed as
        // ".34".
        std::snprintf(stamp, sizeof(stamp), "%4hu-%02hu-%02hu %02hu:%02hu:%02hu.%02hu ",
                      static_cast<unsigned short>(local.tm_year + 1900), static_cast<unsigned short>(local.tm_mon + 1),
                      static_cast<unsigned short>(local.tm_mday), static_cast<unsigned short>(local.tm_hour),
                      static_cast<unsigned short>(local.tm_min), static_cast<unsigned short>(local.tm_sec),
                      static_cast<unsigned short>(tv.tv_usec / 10000));
        // Opened in append mode and closed again for each line, so no handle is held between
        // calls. A file that cannot be opened is passed over and the callback still gets the
        // message.
        if (FILE* f = std::fopen(file.c_str(), "a")) {
            const std::string line = stamp + Platform::WideToUtf8(message) + "\n";
            std::fwrite(line.data(), 1, line.size(), f);
            std::fclose(f);
        }
    }
    // Called with no lock held, so a callback may itself use the functions here that take
    // StateLock().
    if (callback)
        callback(message.c_str());
}

// Proxy strings can carry a user name and password (ParseGnomeProxySettings puts them there), and
// URLs may too, so they pass through here before they reach a log line or an error text.
std::wstring Safe(const std::wstring& text) { return Platform::RedactUrlForLog(text); }

// Copies into a caller's buffer, which must hold PROXY_BUFFER_CHARS wide characters. Longer text
// is cut to one less than that, so the terminator always fits; a null buffer means the caller does
// not want the value.
void PutSetting(wchar_t* buffer, const std::wstring& text)
{
    if (!buffer)
        return;
    const std::size_t n = std::min(text.size(), PROXY_BUFFER_CHARS - 1);
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), buffer);
    buffer[n] = L'\0';
}

std::wstring ErrorDescription(unsigned long code) { return Platform::Win32ErrorText(static_cast<uint32_t>(code)); }

// ---- whose settings --------------------------------------------------------

// The environment and the rights under which the settings are read.
struct CUserContext {
    Platform::Environment env;
    // True when the settings belong to a user other than the one we run as. ReadGnomeSettings then
    // starts gsettings as that user, and OpenLocalPac switches the thread before opening the file.
    // `user` is filled in only by ImpersonateCurrentUser.
    bool asAccount = false;
    Platform::InteractiveUser user;

    // The lower-case name is tried first. A variable that is set but empty counts as unset, so the
    // upper-case one still gets its turn.
    std::wstring Lookup(const char* lower, const char* upper) const
    {
        for (const char* name : {lower, upper}) {
            const auto it = env.find(name);
            if (it != env.end() && !it->second.empty())
                return Platform::Utf8ToWide(it->second);
        }
        return std::wstring();
    }
};

void OwnContext(CUserContext& ctx)
{
    // `environ` may be null, for instance after clearenv(), hence the test of e itself before *e.
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const std::size_t eq = entry.find('=');
        // Entries without '=' or with an empty name are skipped. Only the first '=' splits, so a
        // value may contain more of them.
        if (eq != std::string::npos && eq > 0)
            ctx.env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
}

// The signed-in user's context; 0 or an error code.
unsigned long ImpersonateCurrentUser(CUserContext& ctx)
{
    Log(L"INFO: GetProcessId: ProcessNameToFind = '%s'", L"interactive session");
    Platform::InteractiveUser user;
    if (!Platform::GetInteractiveUser(user)) {
        Log(L"ERROR: ImpersonateCurrentUser: GetProcessID returned 0");
        return Platform::ERROR_INVALID_PARAMETER;
    }
    Log(L"INFO: GetProcessId: Found PID: %d", static_cast<int>(user.leader));
    // Only root can act for somebody else. A process that already runs as the signed-in user
    // passes, and asAccount then stays false.
    if (user.uid != ::geteuid() && ::geteuid() != 0) {
        const unsigned long code = Platform::ERROR_ACCESS_DENIED;
        Log(L"ERROR: ImpersonateCurrentUser: ImpersonateLoggedOnUser failed. Error %d:'%s'", static_cast<int>(code),
            ErrorDescription(code).c_str());
        return code;
    }
    Platform::GetSessionEnvironment(user, ctx.env);
    ctx.asAccount = user.uid != ::geteuid();
    ctx.user = user;
    Log(L"INFO: ImpersonateCurrentUser: Succeeded");
    return 0;
}

// Adds a log line to a failure of ImpersonateCurrentUser and passes its code on; no proxy setting
// is read yet at this point.
unsigned long ReadUsersIEProxySettings(CUserContext& ctx)
{
    const unsigned long code = ImpersonateCurrentUser(ctx);
    if (code != 0)
        Log(L"ERROR: ReadUsersIEProxySettings: Failed to ImpersonateLoggedOnUser. Error %d:'%s'", static_cast<int>(code),
            ErrorDescription(code).c_str());
    return code;
}

// ---- GNOME -----------------------------------------------------------------

std::wstring HostPort(const std::wstring& host, long port)
{
    if (host.empty())
        return std::wstring();
    // A colon in the host means an IPv6 address, which needs brackets to be told from the port:
    // "::1" with 8080 gives "[::1]:8080". One that already has brackets is kept as it is.
    std::wstring h = host.find(L':') != std::wstring::npos && host[0] != L'[' ? L"[" + host + L"]" : host;
    // A port of 0, which is also what a missing setting parses to, leaves the bare host.
    return port > 0 ? h + L":" + std::to_wstring(port) : h;
}

// Makes a user name or password fit for "user:password@host", where a raw ':' or '@' would be
// taken for a separator. It works on UTF-8 bytes: "p@ss" becomes "p%40ss", and a two-byte letter
// becomes two escapes.
std::wstring PercentEncode(const std::wstring& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned on purpose: bytes above 127 would be negative as plain char, which std::isalnum
    // does not accept and which would index hex[] out of range.
    for (unsigned char c : Platform::WideToUtf8(text)) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return Platform::Utf8ToWide(out);
}

// One GVariant text value: a quoted string, an array of them, or a bare word.
bool ParseValue(const std::string& text, std::vector<std::string>& items, std::string& word)
{
    items.clear();
    word.clear();
    std::size_t i = 0;
    auto skipBlanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
    };
    // Expects i at the opening quote and leaves it just past the closing one. A backslash makes
    // the next character literal, so \' does not end the string.
    auto quoted = [&](std::string& out) {
        const char q = text[i++];
        while (i < text.size() && text[i] != q) {
            if (text[i] == '\\' && i + 1 < text.size())
                ++i;
            out += text[i++];
        }
        if (i >= text.size())
            return false;
        ++i;
        return true;
    };
    skipBlanks();
    // An empty string array is printed with its type in front, as "@as []"; the prefix is stepped
    // over so that the bracket is seen.
    if (text.compare(i, 3, "@as") == 0) {
        i += 3;
        skipBlanks();
    }
    if (i < text.size() && text[i] == '[') {
        ++i;
        for (;;) {
            skipBlanks();
            if (i >= text.size())
                return false;
            if (text[i] == ']')
                return true;
            // Commas are skipped like blanks, so their number and place are not checked.
            if (text[i] == ',') {
                ++i;
                continue;
            }
            if (text[i] != '\'' && text[i] != '"')
                return false;
            std::string item;
            if (!quoted(item))
                return false;
            items.push_back(item);
        }
    }
    if (i < text.size() && (text[i] == '\'' || text[i] == '"'))
        return quoted(word);
    word = text.substr(i);
    while (!word.empty() && (word.back() == ' ' || word.back() == '\r'))
        word.pop_back();
    // "uint32 8080", "int32 8080"
    const std::size_t blank = word.rfind(' ');
    // Keeps what follows the last blank: "uint32 8080" becomes "8080", while "true" has no blank
    // and stays whole.
    if (blank != std::string::npos)
        word.erase(0, blank + 1);
    return true;
}

// Runs gsettings in the context's environment and parses its listing, with a short cache in front.
// False when no program is set, the run fails or times out, or no proxy line was found; a caller
// then has no GNOME settings to go by.
bool ReadGnomeSettings(const CUserContext& ctx, CGnomeProxySettings& settings)
{
    std::string program;
    {
        // Copied out so that the lock is not held while the child runs, which can take up to
        // kGsettingsTimeLimitMs.
        std::lock_guard<std::mutex> guard(StateLock());
        program = State().gsettings;
    }
    if (program.empty())
        return false;
    // The key is built from what can change the answer: the user, the program and the variables
    // that lead to a settings store. Two users, or one user with another HOME, thus do not get
    // each other's cached settings. A variable that is not set counts the same as an empty one.
    std::string key = std::to_string(ctx.asAccount ? ctx.user.uid : ::geteuid()) + "\n" + program;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "GSETTINGS_BACKEND", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
        const auto it = ctx.env.find(name);
        key += "\n" + (it == ctx.env.end() ? std::string() : it->second);
    }
    {
        std::lock_guard<std::mutex> guard(StateLock());
        const auto& cache = State().gnome;
        if (cache.key == key && std::chrono::steady_clock::now() - cache.when < kGnomeCacheLife) {
            settings = cache.settings;
            // The stored result comes back too, so a cached failure is reported as a failure
            // again.
            return cache.found;
        }
    }
    Platform::CLaunchSpec spec;
    spec.argv = {program, "list-recursively", "org.gnome.system.proxy"};
    if (ctx.asAccount) {
        spec.env = Platform::BuildUserEnvironment(ctx.user, ctx.env);
        spec.asAccount = true;
        spec.uid = ctx.user.uid;
        spec.gid = ctx.user.gid;
        // If the group list cannot be read, the child gets the user's primary group alone.
        if (!Platform::GetUserGroups(ctx.user.name, ctx.user.gid, spec.groups))
            spec.groups.assign(1, ctx.user.gid);
        spec.workDir = ctx.user.home;
    } else {
        for (const auto& kv : ctx.env)
            spec.env.push_back(kv.first + "=" + kv.second);
    }
    std::string output;
    int status = -1;
    const int rc = Platform::RunAndCapture(spec, kGsettingsTimeLimitMs, output, status);
    CGnomeProxySettings parsed;
    // A listing is parsed only after a clean exit; `parsed` otherwise keeps its defaults, and
    // those are what gets cached and returned.
    const bool found = rc == 0 && status == 0 && ParseGnomeProxySettings(output, parsed);
    if (rc != 0 || status != 0)
        Log(L"GNOME proxy settings could not be read (gsettings: error %d, exit status %d)", rc, status);
    {
        // The lock was free during the run, so two threads that both missed may each have run
        // gsettings. The later one simply overwrites the entry, with all four fields set together
        // under the lock.
        std::lock_guard<std::mutex> guard(StateLock());
        auto& cache = State().gnome;
        cache.key = key;
        cache.when = std::chrono::steady_clock::now();
        cache.found = found;
        cache.settings = parsed;
    }
    settings = parsed;
    return found;
}

// The GNOME static proxy for a URL, as the environment's.
std::wstring GnomeStaticProxy(const CGnomeProxySettings& g, const std::wstring& target)
{
    if (target.empty()) {
        // Both schemes are named only when their proxies differ, as in "http=a:1;https=b:2".
        // Otherwise one entry is enough: http, else https, else SOCKS.
        if (!g.httpProxy.empty() && !g.httpsProxy.empty() && g.httpProxy != g.httpsProxy)
            return L"http=" + g.httpProxy + L";https=" + g.httpsProxy;
        const std::wstring one = g.httpProxy.empty() ? g.httpsProxy : g.httpProxy;
        return one.empty() ? g.socksProxy : one;
    }
    if (HostIsBypassed(target, g.ignoreHosts))
        return std::wstring();
    // An https URL without an HTTPS proxy falls back to SOCKS, not to the HTTP proxy.
    const std::wstring chosen = Platform::AsciiLower(target.substr(0, 6)) == L"https:" ? g.httpsProxy : g.httpProxy;
    return chosen.empty() ? g.socksProxy : chosen;
}

// ---- PAC -------------------------------------------------------------------

bool IsLocalPacUrl(const std::wstring& pacUrl)
{
    const std::wstring lower = Platform::AsciiLower(pacUrl);
    return lower.compare(0, 5, L"file:") == 0 || (!pacUrl.empty() && pacUrl[0] == L'/');
}

// Candidate WPAD URLs: "wpad" under each domain above this computer.
std::vector<std::string> WpadCandidates()
{
    // Zero-filled and passed one byte short, so the name is terminated even if gethostname cuts
    // it.
    char host[256] = {};
    if (::gethostname(host, sizeof(host) - 1) != 0)
        return {};
    std::string fqdn = host;
    // A short host name says nothing about its domain, so the resolver is asked for the canonical
    // name. If that has no dot either, there are no candidates.
    if (fqdn.find('.') == std::string::npos) {
        struct addrinfo hints = {};
        hints.ai_flags = AI_CANONNAME;
        struct addrinfo* res = nullptr;
        if (::getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
            if (res->ai_canonname)
                fqdn = res->ai_canonname;
            ::freeaddrinfo(res);
        }
    }
    std::vector<std::string> urls;
    std::size_t dot = fqdn.find('.');
    // Nearest domain first: "pc.sales.example.com" gives "wpad.sales.example.com", then
    // "wpad.example.com", and stops at "com".
    while (dot != std::string::npos) {
        const std::string domain = fqdn.substr(dot + 1);
        if (domain.find('.') == std::string::npos)
            break; // never "wpad.<top-level domain>"
        urls.push_back("wpad." + domain);
        dot = fqdn.find('.', dot + 1);
    }
    return urls;
}

// Takes the first candidate that resolves, without checking that it serves a script; if the fetch
// then fails, the other candidates are not tried. The lookups come before FetchPac starts its
// clock, so they do not count towards the PAC time limit.
std::wstring DetectWpadUrl()
{
    for (const std::string& name : WpadCandidates()) {
        struct addrinfo hints = {};
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo* res = nullptr;
        if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0 && res) {
            ::freeaddrinfo(res);
            return Platform::Utf8ToWide("http://" + name + "/wpad.dat");
        }
    }
    return std::wstring();
}

// Fetches a PAC script directly (never through a proxy), within the time limit.
bool FetchPac(const std::wstring& url, std::string& script, std::string& why)
{
    IProxyHelper* helper = IProxyHelper::Create();
    // Remembered before the download, so that the helper can be put back below if it was marked as
    // using a proxy.
    const bool usedProxy = helper->IsUsingProxy();
    CHttpClient client;
    CProxyPolicy direct(false, 0, L"", L"", L"", L"", L"", L"");
    client.SetProxy(&direct);
    client.SetTimeout(30);
    // Checked while the script arrives: an endless or inflating answer
    // fails at the limit instead of filling the memory first.
    client.SetMaxBodySize(kMaxPacBytes);
    client.DownloadTextAsync(url, nullptr, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_pacTimeLimitMs.load());
    while (client.IsDownloadInProgress() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (client.IsDownloadInProgress()) {
        client.CancelDownload();
        // The client is a local object, so the function waits for the cancelled download to really
        // end before it can return and destroy it.
        while (client.IsDownloadInProgress())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Set before the success check, so the client's own error text for the cancelled transfer
        // does not replace the real reason.
        why = "time limit";
    }
    // The PAC fetch says nothing about the route of the caller's requests.
    if (usedProxy)
        helper->SetUseProxy();
    if (!client.IsDownloadSuccessful()) {
        if (why.empty() && client.GetErrorData())
            why = reinterpret_cast<const char*>(client.GetErrorData());
        return false;
    }
    if (client.GetDownloadedDataLen() > kMaxPacBytes) {
        why = "script too large";
        return false;
    }
    script.assign(reinterpret_cast<const char*>(client.GetDownloadedData()), client.GetDownloadedDataLen());
    return true;
}

// Only the fixed part of the message; GetProxyServerFromPAC appends the redacted URL and PAC
// location.
std::wstring PacErrorText(unsigned long code)
{
    switch (code) {
    case Platform::ERROR_NOT_ENOUGH_MEMORY:
        return L"Not enough memory was available to complete the retrieve Proxy Auto-Configuration operation. This is a Windows error code.";
    case kErrInternal:
        return L"An internal error occurred during the retrieve Proxy Auto-Configuration operation.";
    case kErrInvalidUrl:
        return L"The URL is invalid to retrieve Proxy Auto-Configuration information.";
    case kErrUnrecognizedScheme:
        return L"The URL of the PAC file specified a scheme other than http: or https:.";
    case 12015:
        return L"The HTTP login attempt failed during a retrieve Proxy Auto-Configuration operation.";
    case 12017:
        return L"The retrieve Proxy Auto-Configuration operation was canceled, usually because the handle on which the request was operating was closed before the operation completed.";
    case 12018:
        return L"The type of WinHTTP session handle supplied is incorrect for this retrieve Proxy Auto-Configuration operation.";
    case kErrScript:
        return L"An error occurred executing the script code in the Proxy Auto-Configuration file.";
    case kErrDownload:
        return L"The PAC file could not be downloaded. For example, the server referenced by the PAC URL may not have been reachable, or the server returned a 404 NOT FOUND response.";
    case kErrNoProxy:
        return L"A proxy for the specified URL cannot be located while retrieving Proxy Auto-Configuration.";
    case kErrAutodetect:
        return L"WinHTTP was unable to discover the URL of the Proxy Auto-Configuration file.";
    default:
        return L"Unknown error while trying to retrieve the Proxy Auto Configuration.";
    }
}

// Runs a fetched or local script for the URL; 0, or a PAC error code.
unsigned long RunPac(const std::string& script, const std::wstring& url, std::wstring& proxy, std::string& why,
                     PacRunResult& run)
{
    std::string host, answer;
    const std::string url8 = Platform::WideToUtf8(url);
    // Checked before a child is started, since FindProxyForURL needs the host as its second
    // argument.
    if (!HostFromUrl(url8, host)) {
        run = PacRunResult::Failed;
        return kErrInvalidUrl;
    }
    run = EvaluatePacIsolated(script, url8, host, g_pacTimeLimitMs.load(), answer, why);
    if (run != PacRunResult::Answered)
        return kErrScript;
    bool usable = false;
    proxy = PacAnswerToProxyList(answer, usable);
    // The script did run here, so `run` stays Answered although the call fails; callers have to
    // look at the code as well.
    if (!usable) {
        why = "unusable answer";
        return kErrNoProxy;
    }
    return 0;
}

// Handles PAC scripts from the network: location, download, run. Each step is taken only while
// `code` is still 0, so the first failure decides the code and the error text.
unsigned long GetProxyServerFromPAC(const std::wstring& pacLocation, std::wstring& errorText, const std::wstring& url,
                                    std::wstring& proxy, std::wstring& bypass)
{
    const std::wstring suffix = L" URL: '" + Safe(url) + L"' PAC: '" + Safe(pacLocation) + L"'";
    std::wstring scriptUrl = pacLocation;
    unsigned long code = 0;
    std::string script, why;
    // The marker ReadConnectionSettings stores for WPAD, in place of a URL.
    if (pacLocation == L"autodetect") {
        scriptUrl = DetectWpadUrl();
        if (scriptUrl.empty())
            code = kErrAutodetect;
    } else {
        const std::wstring lower = Platform::AsciiLower(pacLocation);
        if (lower.compare(0, 7, L"http://") != 0 && lower.compare(0, 8, L"https://") != 0)
            code = lower.find(L"://") == std::wstring::npos ? kErrInvalidUrl : kErrUnrecognizedScheme;
    }
    if (code == 0 && !FetchPac(scriptUrl, script, why))
        code = kErrDownload;
    PacRunResult run = PacRunResult::Failed;
    if (code == 0)
        code = RunPac(script, url, proxy, why, run);
    if (code != 0) {
        Log(L"ERROR: GetProxyServerFromPAC: WinHttpGetProxyForUrl failed: %d:'%s'", static_cast<int>(code),
            Platform::Utf8ToWide(why).c_str());
        errorText = PacErrorText(code) + suffix;
        Log(L"ERROR: GetProxyServerFromPAC: WinHttpGetProxyForUrl returned FALSE with error '%s'", errorText.c_str());
        proxy.clear();
        return code;
    }
    Log(L"INFO: GetProxyServerFromPAC: WinHttpGetProxyForUrl returns TRUE with WINHTTP_PROXY_INFO.dwAccessType = '%s'.",
        proxy.empty() ? L"WINHTTP_ACCESS_TYPE_NO_PROXY" : L"WINHTTP_ACCESS_TYPE_NAMED_PROXY");
    // The script has already decided for this one URL, so no bypass list goes along with its
    // answer.
    bypass.clear();
    return 0;
}

// Nobody but root can change the file or swap it for another: it and every
// folder above it belong to root and others cannot write them (a sticky
// folder keeps others from replacing root's entries).
bool OnlyRootCanReplace(int fd, const std::string& path)
{
    // 022 is write permission for group and others. The file is checked through its descriptor, so
    // the result concerns the file that was opened, whatever the path names by now.
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0)
        return false;
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return false;
    std::string folder(real);
    std::free(real);
    while (folder.size() > 1) {
        const std::size_t slash = folder.rfind('/');
        // Goes up one folder per turn: "/etc/proxy/a.pac" is followed by "/etc/proxy", "/etc" and
        // "/". Keeping one character when the slash is at 0 lets "/" itself be checked before the
        // loop ends.
        folder.erase(slash == 0 ? 1 : slash);
        if (::stat(folder.c_str(), &st) != 0 || st.st_uid != 0 || ((st.st_mode & 022) != 0 && !(st.st_mode & S_ISVTX)))
            return false;
    }
    return true;
}

// Opens the local script file with the rights of the one whose settings
// named it; only a regular file (a FIFO put in its place must not block us).
int OpenLocalPac(const CUserContext& ctx, const std::string& path)
{
    Platform::CThreadIdentity identity;
    if (ctx.asAccount) {
        std::vector<gid_t> groups;
        if (!Platform::GetUserGroups(ctx.user.name, ctx.user.gid, groups))
            groups.assign(1, ctx.user.gid);
        // If the switch fails the file is not opened at all; going on would open a path chosen by
        // the user with our own rights.
        if (identity.SwitchTo(ctx.user.uid, ctx.user.gid, groups) != 0)
            return -1;
    }
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOCTTY keeps a
    // terminal from becoming ours. The fstat below then turns both away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    identity.Restore();
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The local counterpart of GetProxyServerFromPAC, reporting by text instead of by code. True with
// an empty `proxy` means direct. `fileProtected` is set as soon as the file is open and feeds
// ClassifyProxySource.
bool GetProxyFromLocalPac(const CUserContext& ctx, const std::wstring& url, const std::wstring& pacUrl,
                          std::wstring& proxy, std::wstring& error, bool& fileProtected)
{
    const std::string path = LocalPacPath(pacUrl);
    std::fprintf(stderr, "Parsed File Name for url:%s is:%s\n", Platform::WideToUtf8(Safe(pacUrl)).c_str(), path.c_str());
    // LocalPacPath gives an empty path for what it cannot use. That and any failed open, refused
    // access included, end in the same error text.
    const int fd = path.empty() ? -1 : OpenLocalPac(ctx, path);
    if (fd < 0) {
        error = L"Local PAC file " + Platform::Utf8ToWide(path) + L" doesn't exist";
        return false;
    }
    // Asked of the same descriptor that is read below, so the verdict and the script belong to one
    // file.
    fileProtected = OnlyRootCanReplace(fd, path);
    std::string host;
    if (!HostFromUrl(Platform::WideToUtf8(url), host)) {
        ::close(fd);
        error = L"Malformed URL:" + Safe(url);
        return false;
    }
    std::string script;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        script.append(buf, static_cast<std::size_t>(n));
        // Stops at the first block past the limit, so a huge file costs at most one buffer of 8192
        // bytes more than kMaxPacBytes.
        if (script.size() > kMaxPacBytes)
            break;
    }
    ::close(fd);
    if (script.size() > kMaxPacBytes) {
        error = L"Local PAC file " + Platform::Utf8ToWide(path) + L" is too large";
        return false;
    }
    std::string why;
    PacRunResult run = PacRunResult::Failed;
    const unsigned long code = RunPac(script, url, proxy, why, run);
    // This and the killed case come before the test of `code`, because RunPac returns kErrScript
    // for both and the general message would hide the difference.
    if (run == PacRunResult::NotStarted) {
        error = L"Local Pac Thread could not be started";
        return false;
    }
    if (run == PacRunResult::Killed) {
        error = L"Local Pac Thread could not finish, and it is killed";
        return false;
    }
    if (code != 0) {
        Log(L"ERROR: LocalPacThread: %s", Platform::Utf8ToWide(why).c_str());
        error = L"InternetGetProxyInfo failed with error number " + std::to_wstring(code);
        proxy.clear();
        return false;
    }
    error.clear();
    return true;
}

// Null for a value that is no known kind; the caller then logs no line.
const wchar_t* KindLine(int kind)
{
    switch (kind) {
    case PROXY_TYPE_DIRECT: return L"INFO: proxy type: direct/no proxy";
    case PROXY_TYPE_STATIC: return L"INFO: proxy type: static";
    case PROXY_TYPE_PAC: return L"INFO: proxy type: pac";
    case PROXY_TYPE_WPAD: return L"INFO: proxy type: wpad";
    case PROXY_TYPE_LOCAL_PAC: return L"INFO: proxy type: local pac";
    default: return nullptr;
    }
}

// The GNOME settings in the place of the default connection's own settings.
void ReadConnectionSettings(const CUserContext& ctx, bool asApplication, const std::wstring& target, int& kind,
                            std::wstring& pacLocation, bool& localPac, std::wstring& proxy, std::wstring& bypass,
                            wchar_t* pacUrl, wchar_t* wpadUrl)
{
    if (!asApplication)
        Log(L"ImpersonateLoggedOnUser Successfully for GetProxyConfigurationForConnection");
    Log(L"Check proxy at the GNOME proxy settings for the default connection");
    CGnomeProxySettings g;
    if (!ReadGnomeSettings(ctx, g))
        return;
    // Stays 0, no proxy, for any other mode and for "manual" without a single host. Hosts left
    // over from earlier are thus ignored once the mode is no longer "manual".
    int connection = 0;
    if (g.mode == L"manual" && (!g.httpProxy.empty() || !g.httpsProxy.empty() || !g.socksProxy.empty()))
        connection = PROXY_TYPE_STATIC;
    else if (g.mode == L"auto")
        connection = g.autoConfigUrl.empty() ? PROXY_TYPE_WPAD : PROXY_TYPE_PAC;
    std::wstring description = L"Proxy is configured as " + std::to_wstring(connection);
    if (!g.autoConfigUrl.empty())
        description += L", Url is configured as " + Safe(g.autoConfigUrl);
    if (!g.ignoreHosts.empty())
        description += L", ProxyByPass is configured as " + g.ignoreHosts;
    if (!g.httpProxy.empty())
        description += L", ProxyServer is configured as " + Safe(g.httpProxy);
    Log(L"%s", description.c_str());
    if (connection == PROXY_TYPE_WPAD) {
        pacLocation = L"autodetect";
        Log(L"Automatically detect settings option checked in IE LAN Settings for the default connection");
        kind = PROXY_TYPE_WPAD;
        // Only a call without a URL looks the address up here. With a URL, GetProxyServerFromPAC
        // does its own detection, and doing it here too would repeat the lookups.
        if (wpadUrl && target.empty())
            PutSetting(wpadUrl, DetectWpadUrl());
    } else if (connection == PROXY_TYPE_PAC) {
        pacLocation = g.autoConfigUrl;
        PutSetting(pacUrl, g.autoConfigUrl);
        Log(L"Use automatic configuration script for the default connection");
        kind = PROXY_TYPE_PAC;
        // The kind remains PROXY_TYPE_PAC even for a local script; it becomes PROXY_TYPE_LOCAL_PAC
        // only when the script has named a proxy for a URL.
        localPac = IsLocalPacUrl(g.autoConfigUrl);
    } else if (connection == PROXY_TYPE_STATIC) {
        proxy = GnomeStaticProxy(g, target);
        Log(L"INFO: GetProxyServer: Static proxy = '%s'", Safe(proxy).c_str());
        if (!g.ignoreHosts.empty()) {
            bypass = g.ignoreHosts;
            Log(L"INFO: GetProxyServer: Proxy Bypass = '%s'", bypass.c_str());
        }
        kind = PROXY_TYPE_STATIC;
    }
}

// An interface over the free functions, without state of its own: separate objects share the
// process's cache, log file and time limit.
class CSystemProxyDiscovery : public IProxyDiscovery {
public:
    unsigned long GetProxyServerEx(int asApplication, const wchar_t* url, wchar_t* proxy, wchar_t* bypass,
                                   wchar_t* errorText, int* kind, wchar_t* pacUrl, wchar_t* wpadUrl) override
    {
        // The leading :: is needed. Without it the name would find this very method, and the call
        // would recurse without end.
        return ::GetProxyServerEx(asApplication, url, proxy, bypass, errorText, kind, pacUrl, wpadUrl);
    }
    unsigned long GetProxyServerFrom(int asApplication, const wchar_t* url, wchar_t* proxy, wchar_t* bypass,
                                     wchar_t* errorText, int* kind, wchar_t* pacUrl, wchar_t* wpadUrl,
                                     ProxySource& source) override
    {
        return GetProxyServerWithSource(asApplication, url, proxy, bypass, errorText, kind, pacUrl, wpadUrl, source);
    }
    // The callback belongs to the process, so setting it through one object replaces it for the
    // others as well.
    void SetLogCallback(void (*callback)(const wchar_t*)) override { SetProxyDiscoveryLogCallback(callback); }
};

} // namespace

std::shared_ptr<IProxyDiscovery> CreateSystemProxyDiscovery() { return std::make_shared<CSystemProxyDiscovery>(); }

// Says whether a proxy counts as set by the machine or by a user. Another user's context and WPAD
// always give User. In our own context the environment gives Machine, GNOME settings and PAC URLs
// do so only for root, and a local script needs root and a protected file: root with a file others
// can write still gives User.
ProxySource ClassifyProxySource(ProxyOrigin origin, bool ownContext, bool asRoot, bool pacFileProtected)
{
    if (!ownContext || origin == ProxyOrigin::Wpad)
        return ProxySource::User;
    switch (origin) {
    case ProxyOrigin::Environment:
        return ProxySource::Machine;
    case ProxyOrigin::GnomeStatic:
    case ProxyOrigin::PacUrl:
        return asRoot ? ProxySource::Machine : ProxySource::User;
    case ProxyOrigin::LocalPac:
        return asRoot && pacFileProtected ? ProxySource::Machine : ProxySource::User;
    default:
        return ProxySource::User;
    }
}

void SetProxyDiscoveryLogCallback(void (*callback)(const wchar_t*)) { g_callback.store(callback); }

// Zero and negative values become 1 ms, so there is always a finite, positive limit.
void SetPacTimeLimit(int milliseconds) { g_pacTimeLimitMs.store(milliseconds > 0 ? milliseconds : 1); }

// Drops the cache, so the next request runs the new program. An empty name turns the GNOME lookup
// off.
void SetProxySettingsProgram(const std::string& program)
{
    std::lock_guard<std::mutex> guard(StateLock());
    State().gsettings = program;
    State().gnome = CState::CGnomeCache();
}

// Makes the next request read the log setting and the GNOME settings afresh. The gsettings
// program, callback and time limit stay as they were set.
void ResetProxyDiscoveryState()
{
    std::lock_guard<std::mutex> guard(StateLock());
    State().logRead = false;
    State().gnome = CState::CGnomeCache();
}

// Reads lines of the form "schema key value" into two maps, then builds the settings from them, so
// the order of the lines does not matter. False, with `settings` untouched, when no line could be
// used.
bool ParseGnomeProxySettings(const std::string& listing, CGnomeProxySettings& settings)
{
    std::map<std::string, std::string> words;
    std::map<std::string, std::vector<std::string>> arrays;
    bool any = false;
    std::size_t start = 0;
    while (start < listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string::npos)
            end = listing.size();
        const std::string line = listing.substr(start, end - start);
        start = end + 1;
        const std::size_t a = line.find(' ');
        const std::size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        // A line needs two blanks, one before the key and one before the value; others are
        // skipped.
        if (b == std::string::npos)
            continue;
        const std::string schema = line.substr(0, a);
        if (schema.compare(0, 22, "org.gnome.system.proxy") != 0)
            continue;
        // 22 is the length of "org.gnome.system.proxy", so what is left is short: the schema
        // ending in ".http" with key "host" gives ".http/host", and the base schema with "mode"
        // gives "/mode".
        const std::string name = schema.substr(22) + "/" + line.substr(a + 1, b - a - 1);
        std::vector<std::string> items;
        std::string word;
        // One unreadable value costs only its own line; the rest of the listing still counts.
        if (!ParseValue(line.substr(b + 1), items, word))
            continue;
        words[name] = word;
        arrays[name] = items;
        any = true;
    }
    if (!any)
        return false;
    // A key absent from the listing reads as an empty string, so its port is 0 and HostPort leaves
    // it out.
    auto port = [&](const char* name) { return std::atol(words[name].c_str()); };
    auto text = [&](const char* name) { return Platform::Utf8ToWide(words[name]); };
    CGnomeProxySettings s;
    s.mode = text("/mode");
    s.autoConfigUrl = text("/autoconfig-url");
    s.httpProxy = HostPort(text(".http/host"), port(".http/port"));
    if (!s.httpProxy.empty() && words[".http/use-authentication"] == "true" && !words[".http/authentication-user"].empty())
        s.httpProxy = PercentEncode(text(".http/authentication-user")) + L":" +
                      PercentEncode(text(".http/authentication-password")) + L"@" + s.httpProxy;
    s.httpsProxy = HostPort(text(".https/host"), port(".https/port"));
    const std::wstring socks = HostPort(text(".socks/host"), port(".socks/port"));
    s.socksProxy = socks.empty() ? socks : L"socks5://" + socks;
    for (const std::string& host : arrays["/ignore-hosts"]) {
        if (!s.ignoreHosts.empty())
            s.ignoreHosts += L";";
        s.ignoreHosts += Platform::Utf8ToWide(host);
    }
    settings = s;
    return true;
}

// Turns a file URL or an absolute path into a path that can be opened; an empty result means it is
// neither, or holds a zero byte.
std::string LocalPacPath(const std::wstring& pacUrl)
{
    std::wstring text;
    for (wchar_t c : pacUrl)
        text += c == L' ' ? std::wstring(L"%20") : std::wstring(1, c);
    // Blanks were replaced first, so `lower` and `text` have the same length and the offsets found
    // in one hold for the other.
    const std::wstring lower = Platform::AsciiLower(text);
    std::wstring path;
    if (lower.compare(0, 7, L"file://") == 0) {
        path = text.substr(7);
        if (Platform::AsciiLower(path).compare(0, 10, L"localhost/") == 0)
            path.erase(0, 9);
        else if (path.empty() || path[0] != L'/')
            path.insert(0, L"/"); // a server name after "file://" becomes the first folder
    } else if (lower.compare(0, 5, L"file:") == 0 && text.size() > 5 && text[5] == L'/') {
        path = text.substr(5);
    } else if (!text.empty() && text[0] == L'/') {
        path = text;
    } else {
        return std::string();
    }
    // Cut before decoding, so an escaped "%3F" or "%23" remains part of the file name and does not
    // start a query or fragment.
    path = path.substr(0, path.find_first_of(L"?#"));
    const std::string raw = Platform::WideToUtf8(path);
    std::string decoded;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // A '%' without two hex digits after it is kept as an ordinary character. "%41" gives 4 *
        // 16 + 1 = 65, the letter A.
        const int hi = raw[i] == '%' && i + 2 < raw.size() ? Platform::HexDigitValue(raw[i + 1]) : -1;
        const int lo = hi >= 0 ? Platform::HexDigitValue(raw[i + 2]) : -1;
        if (lo >= 0) {
            decoded += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            decoded += raw[i];
        }
    }
    // "%00" decodes to a zero byte, at which open() would end the name and so open a different
    // path than the one reported.
    if (decoded.find('\0') != std::string::npos)
        return std::string();
    // "///server/share" and "/server/share" are the same folder here.
    while (decoded.size() > 1 && decoded[0] == '/' && decoded[1] == '/')
        decoded.erase(0, 1);
    return decoded;
}

} // namespace UTILS

// For callers that do not ask where the proxy came from; the source is computed and dropped.
unsigned long GetProxyServerEx(int asApplication, const wchar_t* url, wchar_t* proxy, wchar_t* bypass,
                               wchar_t* errorText, int* kind, wchar_t* pacUrl, wchar_t* wpadUrl)
{
    UTILS::ProxySource source = UTILS::ProxySource::User;
    return UTILS::GetProxyServerWithSource(asApplication, url, proxy, bypass, errorText, kind, pacUrl, wpadUrl, source);
}

// Returns 0 or an error code and fills the caller's buffers either way. With an empty or null
// `url` it reports the configuration only: no script is fetched or run. `kind`, `pacUrl` and
// `wpadUrl` may be null; the other three buffers may not.
unsigned long UTILS::GetProxyServerWithSource(int asApplication, const wchar_t* url, wchar_t* proxy, wchar_t* bypass,
                                              wchar_t* errorText, int* kind, wchar_t* pacUrl, wchar_t* wpadUrl,
                                              ProxySource& source)
{
    using namespace UTILS;
    // Set ahead of the argument check, so that an early return leaves the value User in it as
    // well.
    source = ProxySource::User;
    if (!proxy || !bypass || !errorText)
        return Platform::ERROR_INVALID_PARAMETER;
    ReadLogSetting();
    const std::wstring target = url ? url : L"";
    // Cleared at the start, so a caller does not find old text in them when the settings name no
    // PAC or WPAD address.
    PutSetting(pacUrl, L"");
    PutSetting(wpadUrl, L"");
    std::wstring outProxy, outBypass, error;
    unsigned long code = 0;
    int k = 0;
    // Remains Environment if reading the user's context fails. That cannot come out as Machine,
    // since only the asApplication == 0 path can fail there and ClassifyProxySource answers User
    // for it.
    ProxyOrigin origin = ProxyOrigin::Environment;
    bool pacFileProtected = false;

    CUserContext ctx;
    if (asApplication) {
        Log(L"INFO: GetProxyServer: App - Get IE Proxy Config For Current User");
        OwnContext(ctx);
    } else {
        Log(L"INFO: GetProxyServer: Svc - Get IE Proxy Config Impersonate Current User");
        code = ReadUsersIEProxySettings(ctx);
        if (code != 0)
            Log(L"ERROR: GetProxyServer: ReadUsersIEProxySettings failed");
    }
    if (code != 0) {
        error = L"Failed retrieving IE proxy settings for current user";
    } else {
        bool any = false;
        std::wstring envProxy, envBypass;
        StaticProxyFromEnvironment([&ctx](const char* l, const char* u) { return ctx.Lookup(l, u); }, target, envProxy,
                                   envBypass, any);
        // `any` decides, not envProxy: if the environment has proxy settings but gives none for
        // this URL, the result is direct and GNOME is not asked.
        if (any) {
            outProxy = envProxy;
            if (!envProxy.empty())
                Log(L"INFO: GetProxyServer: Static proxy = '%s'", Safe(envProxy).c_str());
            if (!envBypass.empty()) {
                outBypass = envBypass;
                Log(L"INFO: GetProxyServer: Proxy Bypass = '%s'", envBypass.c_str());
            }
            k = PROXY_TYPE_STATIC;
        }
        // A static proxy of the environment wins; it has no PAC settings of its own.
        if (!any) {
            std::wstring pacLocation;
            bool localPac = false;
            ReadConnectionSettings(ctx, asApplication != 0, target, k, pacLocation, localPac, outProxy, outBypass,
                                   pacUrl, wpadUrl);
            // localPac is tested first because its location is not empty either and would
            // otherwise be taken for a PAC URL. GnomeStatic also covers the case that nothing was
            // configured.
            origin = localPac                          ? ProxyOrigin::LocalPac
                     : pacLocation == L"autodetect" ? ProxyOrigin::Wpad
                     : !pacLocation.empty()         ? ProxyOrigin::PacUrl
                                                    : ProxyOrigin::GnomeStatic;
            if (localPac && !target.empty()) {
                std::wstring pacProxy, pacError;
                if (GetProxyFromLocalPac(ctx, target, pacLocation, pacProxy, pacError, pacFileProtected)) {
                    code = 0;
                    if (!pacProxy.empty()) {
                        k = PROXY_TYPE_LOCAL_PAC;
                        outProxy = pacProxy;
                        outBypass.clear();
                        Log(L"INFO: GetProxyServer: GetProxyFromLocalPac Proxy = '%s' Bypass = '%s'", Safe(outProxy).c_str(), L"");
                    } else {
                        k = PROXY_TYPE_DIRECT;
                        Log(L"INFO: GetProxyServer: GetProxyFromLocalPac Direct/No Proxy for url '%s'", Safe(target).c_str());
                    }
                } else {
                    // A local script's failure is always reported as 1; the details are only in
                    // the error text. Scripts from the network return their own PAC code.
                    code = 1;
                    k = PROXY_TYPE_DIRECT;
                    error = pacError;
                    Log(L"ERROR: GetProxyServer: GetProxyFromLocalPac failed: '%s'", error.c_str());
                }
            } else if (!pacLocation.empty() && !target.empty()) {
                // On success the kind stays PAC or WPAD as ReadConnectionSettings set it, unless
                // the script answered direct, which is settled below.
                code = GetProxyServerFromPAC(pacLocation, error, target, outProxy, outBypass);
                if (code == 0) {
                    Log(L"INFO: GetProxyServer: GetProxyServerFromPAC Proxy = '%s' Bypass = '%s'", Safe(outProxy).c_str(),
                        outBypass.c_str());
                } else {
                    k = PROXY_TYPE_DIRECT;
                    Log(L"ERROR: GetProxyServer: GetProxyServerFromPAC failed: '%s'", error.c_str());
                }
            } else if (!pacLocation.empty()) {
                Log(L"INFO: GetProxyServer:  no need to get the proxy server of pac/wpad since URL is empty and only proxy setting is retrieved");
            } else {
                Log(L"INFO: GetProxyServer: no auto configured Proxy defined");
            }
        }
    }
    if (k == 0)
        k = PROXY_TYPE_DIRECT;
    // For a given URL an empty proxy means direct, whatever the configuration says. A static proxy
    // whose bypass list covers the host ends here, for instance. Without a URL the configured kind
    // is kept.
    if (!target.empty() && outProxy.empty())
        k = PROXY_TYPE_DIRECT;
    Log(L"INFO: GetProxyServer: rc = %d, Error = '%s'", static_cast<int>(code), error.c_str());
    if (const wchar_t* line = KindLine(k))
        Log(L"%s", line);
    // Written on failure too, so the caller finds terminated strings and not whatever its buffers
    // held before.
    PutSetting(proxy, outProxy);
    PutSetting(bypass, outBypass);
    PutSetting(errorText, error);
    if (kind)
        *kind = k;
    source = ClassifyProxySource(origin, asApplication != 0, ::geteuid() == 0, pacFileProtected);
    return code;
}

// The short form, without kind or PAC addresses; the null pointers make the address writes do
// nothing.
unsigned long GetProxyServer(int asApplication, const wchar_t* url, wchar_t* proxy, wchar_t* bypass, wchar_t* errorText)
{
    int kind = 0;
    return GetProxyServerEx(asApplication, url, proxy, bypass, errorText, &kind, nullptr, nullptr);
}
