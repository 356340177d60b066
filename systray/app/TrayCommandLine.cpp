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
