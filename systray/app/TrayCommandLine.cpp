#include "systray/app/TrayCommandLine.h"

#include "platform/text/TextUtil.h"

namespace {

bool IsFlag(const std::wstring& token)
{
    return !token.empty() && token[0] == L'-';
}

} // namespace

void CTrayCommandLine::Parse(const std::vector<std::wstring>& tokens)
{
    for (const std::wstring& token : tokens) {
        if (IsFlag(token))
            ParseParam(token.substr(1), true);
        else
            ParseParam(token, false);
    }
}

void CTrayCommandLine::ParseParam(const std::wstring& token, bool isFlag)
{
    if (isFlag) {
        const std::wstring flag = Platform::AsciiLower(token);
        if (flag == L"p")
            m_pSeen = true;
        else if (flag == L"c")
            m_cSeen = true;
        else if (flag == L"restart")
            m_restart = true;
        else if (flag == L"-help" || flag == L"help" || flag == L"h" || flag == L"?")
            m_help = true;
        // Read elsewhere: "-Inspect" and "-Embedding" anywhere in the line,
        // the server switches, and "-TLV", the relaunch's marker.
        else if (flag != L"inspect" && flag != L"embedding" && flag != L"regserver" && flag != L"unregserver" &&
                 flag != L"tlv" && m_unknownFlag.empty())
            m_unknownFlag = L"-" + token;
        return;
    }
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
    std::wstring line;
    for (const std::wstring& token : tokens)
        line += (line.empty() ? L"" : L" ") + token;
    return line.find(text) != std::wstring::npos;
}

bool CTrayCommandLine::HasFlag(const std::vector<std::wstring>& tokens, const std::wstring& name)
{
    const std::wstring wanted = Platform::AsciiLower(name);
    for (const std::wstring& token : tokens)
        if (IsFlag(token) && Platform::AsciiLower(token.substr(1)) == wanted)
            return true;
    return false;
}

const char* CTrayCommandLine::UsageText()
{
    return "usage: Traylamp [-p <product>] [-c <configuration file>] [-restart] [-Inspect]\n"
           "       Traylamp -RegServer | -UnregServer     install or remove the host's interface (root)\n"
           "       Traylamp -sealconfig <file>            seal a tray configuration file (root)\n"
           "       Traylamp --help\n";
}
