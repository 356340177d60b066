// PAC evaluation with hostile script text and URLs: the URL is the input's
// first line, the script the rest. The interpreter runs in this process so
// that coverage counts; scripts that can loop by construction are left out
// (in the agent they run in a child process that is killed at its time
// limit), so a timeout reported here is a script the filter missed, not a
// fault, unless it sits inside our own code.
#include "utilities/proxy/PacEvaluator.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

bool MayLoop(const std::string& script)
{
    for (const char* word : {"for", "while", "do", "return", "=>", "eval", "Function", "RegExp", "/"})
        if (script.find(word) != std::string::npos)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string url = input.substr(0, newline);
    const std::string script = newline == std::string::npos ? std::string() : input.substr(newline + 1);

    std::string host;
    if (!UTILS::HostFromUrl(url, host))
        host = url;
    bool usable = false;
    UTILS::PacAnswerToProxyList(script, usable);

    // A shell pattern with many stars backtracks for ages: keep them few.
    std::size_t stars = 0;
    for (char c : url)
        stars += c == '*';
    if (MayLoop(script) || url.size() > 256 || stars > 3)
        return 0;
    UTILS::CPacOptions options;
    options.allowDns = false;
    options.memoryLimit = 16u << 20;
    std::string answer, error;
    // The script's own FindProxyForURL is replaced by one that calls the
    // helper functions with the fuzzed text, so they are reached without
    // a "return" in the input.
    const std::string wrapped = script + "\nvar __r = typeof __v === 'undefined' ? '' : String(__v);\n"
                                         "function FindProxyForURL(u, h) { shExpMatch(h, u); isInNet(h, u, h);\n"
                                         "  dnsDomainIs(h, u); localHostOrDomainIs(h, u); dateRange(h, u);\n"
                                         "  timeRange(h); weekdayRange(h, u); return __r + h; }\n";
    if (UTILS::EvaluatePacScript(wrapped, url, host, answer, error, options))
        UTILS::PacAnswerToProxyList(answer, usable);
    return 0;
}
