/*
 * Sorts the arguments in one pass, left to right, into switches and values, and leaves the outcome
 * in flags and strings for the accessors. Order matters, because whether a "/" token is a switch
 * depends on what the tokens before it left waiting. Two records serve later questions: the
 * switches as written, for lookups by name, and the full token list, for a plain text search. A
 * second Parse replaces the token list but adds to the switches and flags of the first.
 */
#include "systray/app/TrayCommandLine.h"

#include "platform/text/TextUtil.h"

#include <algorithm>
#include <iterator>

namespace {

// Every switch the program reads, lower case: what a "/" token must name.
const wchar_t* const kSwitches[] = {L"p",   L"c",           L"restart",    L"inspect", L"embedding", L"regserver",
                                    L"tlv", L"unregserver", L"sealconfig", L"help",    L"h",         L"?"};

bool IsKnownSwitch(const std::wstring& name)
{
    const std::wstring lower = Platform::AsciiLower(name);
    return std::any_of(std::begin(kSwitches), std::end(kSwitches), [&](const wchar_t* s) { return lower == s; });
}

} // namespace

void CTrayCommandLine::Parse(const std::vector<std::wstring>& tokens)
{
    m_tokens = tokens;
    for (const std::wstring& token : tokens) {
        // A "-" token is a switch even while a value is awaited: "-p -x A" notes "-x" as unknown
        // and still makes A the product. "/etc/a" stays a value, since "etc/a" is not in
        // kSwitches.
        const bool isFlag =
            !token.empty() &&
            (token[0] == L'-' || (token[0] == L'/' && !WaitsForValue() && IsKnownSwitch(token.substr(1))));
        if (isFlag)
            m_switches.push_back(token);
        ParseParam(isFlag ? token.substr(1) : token, isFlag);
    }
}

void CTrayCommandLine::ParseParam(const std::wstring& token, bool isFlag)
{
    if (isFlag) {
        // Parse strips one character only, so "--help" arrives here as "-help", while "--restart"
        // arrives as "-restart" and counts as unknown.
        const std::wstring flag = Platform::AsciiLower(token);
        if (flag == L"p")
            m_pSeen = true;
        else if (flag == L"c")
            m_cSeen = true;
        else if (flag == L"restart")
            m_restart = true;
        else if (flag == L"-help" || flag == L"help" || flag == L"h" || flag == L"?")
            m_help = true;
        // Read elsewhere: "-Inspect" and "-Embedding", the server switches,
        // and "-TLV", the relaunch's marker.
        else if (flag != L"inspect" && flag != L"embedding" && flag != L"regserver" && flag != L"unregserver" &&
                 flag != L"tlv" && m_unknownFlag.empty())
            m_unknownFlag = L"-" + token;
        return;
    }
    // -p is served first whatever the order of the switches: "-c -p A B" gives product A and file
    // B. An empty token also counts as a value, and a value that nothing waits for is dropped.
    if (m_pSeen && !m_hasProduct) {
        SetProduct(token);
    } else if (m_cSeen && !m_hasConfigFile) {
        m_configFile = token;
        m_hasConfigFile = true;
    }
}

void CTrayCommandLine::SetProduct(const std::wstring& product)
{
    m_product = product;
    m_hasProduct = true;
}

bool CTrayCommandLine::Contains(const std::vector<std::wstring>& tokens, const std::wstring& text)
{
    // Joining lets a match span two tokens or lie inside one: {"-p", "my-Inspect"} contains
    // "-Inspect".
    std::wstring line;
    for (const std::wstring& token : tokens)
        line += (line.empty() ? L"" : L" ") + token;
    return line.find(text) != std::wstring::npos;
}

bool CTrayCommandLine::IsSwitch(const std::wstring& token, const std::wstring& name)
{
    // The size test keeps a lone "-" from matching an empty name.
    return token.size() > 1 && (token[0] == L'-' || token[0] == L'/') &&
           Platform::AsciiLower(token.substr(1)) == Platform::AsciiLower(name);
}

bool CTrayCommandLine::HasSwitch(const std::wstring& name) const
{
    return std::any_of(m_switches.begin(), m_switches.end(), [&](const std::wstring& s) { return IsSwitch(s, name); });
}

bool CTrayCommandLine::HasSlashSwitch(const std::wstring& name) const
{
    // s[0] exists because Parse stores no empty token in m_switches.
    return std::any_of(m_switches.begin(), m_switches.end(),
                       [&](const std::wstring& s) { return s[0] == L'/' && IsSwitch(s, name); });
}

bool CTrayCommandLine::InspectRequested() const
{
    // The text search heeds case and the second test wants a slash, so "/inspect" is accepted here
    // and "-inspect" is not.
    return Contains(m_tokens, L"-Inspect") || HasSlashSwitch(L"Inspect");
}

bool CTrayCommandLine::EmbeddingRequested() const
{
    return Contains(m_tokens, L"-Embedding") || HasSlashSwitch(L"Embedding");
}

const char* CTrayCommandLine::UsageText()
{
    return "usage: Traylamp [-p <product>] [-c <configuration file>] [-restart] [-Inspect]\n"
           "       Traylamp -RegServer | -UnregServer     install or remove the host's interface (root)\n"
           "       Traylamp -sealconfig <file>            seal a tray configuration file (root)\n"
           "       Traylamp --help\n"
           "Switches begin with - or / in any case.\n";
}
