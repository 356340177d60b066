#pragma once
// Proxy auto-configuration scripts: FindProxyForURL(url, host) run by the
// duktape interpreter with the standard helper functions, either in this
// process or in a child process with resource limits and a time limit.
// Internal to the library.
#include <cstddef>
#include <functional>
#include <string>

namespace UTILS {

struct CPacOptions {
    bool allowDns = true;                 // dnsResolve, isResolvable, myIpAddress may ask the resolver
    std::size_t memoryLimit = 64u << 20;  // bytes the interpreter may hold
    // Where name lookups go in place of this process's resolver, when set:
    // the dotted IPv4 address of a host name, or of this computer for an
    // empty name; empty when there is none.
    std::function<std::string(const std::string& host)> lookup;
};

// Runs the script in this process. True with the script's answer; false
// with an error text (compile error, exception, no FindProxyForURL, an
// answer that is not a string, memory limit).
bool EvaluatePacScript(const std::string& script, const std::string& url, const std::string& host,
                       std::string& answer, std::string& error, const CPacOptions& options = {});

enum class PacRunResult { Answered, Failed, NotStarted, Killed };

// Runs the script in a child process (as "nobody" when we are root, with
// CPU and address-space limits) and kills it after timeLimitMs, with root's
// rights whatever the calling thread acts as. The child resolves no names
// itself (a fork of a threaded process may find the resolver's locks held
// for good): this process answers its lookups, within the same limit.
PacRunResult EvaluatePacIsolated(const std::string& script, const std::string& url, const std::string& host,
                                 int timeLimitMs, std::string& answer, std::string& error);

// The proxy list for the HTTP client from a script's answer: "PROXY a:1;
// PROXY b:2; DIRECT" gives "a:1;b:2"; HTTPS, SOCKS, SOCKS4 and SOCKS5
// entries get their scheme ("https://", "socks4://", "socks5://"); the list
// ends at the first DIRECT (which the caller's direct entry covers); an
// empty result means direct. `usable` is false when the answer named
// nothing at all that could be used (not even DIRECT).
std::wstring PacAnswerToProxyList(const std::string& answer, bool& usable);

// The host of an absolute URL (lower case, without brackets, credentials or
// port); false when the URL has no scheme or no host.
bool HostFromUrl(const std::string& url, std::string& host);

} // namespace UTILS
