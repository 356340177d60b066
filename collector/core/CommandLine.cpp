#include "collector/core/CommandLine.h"

namespace Trailsift {

std::string Upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string Lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

void CCommandLineInfoEx::Parse(int argc, const char* const* argv)
{
    m_programPath = argc > 0 && argv[0] ? argv[0] : "";
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i] ? argv[i] : "";
        const bool flag = !word.empty() && word[0] == '-';
        // "--help" means "-help", as it does for most programs.
        if (flag)
            word.erase(0, word.compare(0, 2, "--") == 0 ? 2 : 1);
        ParseParam(word, flag, i == argc - 1);
    }
}

void CCommandLineInfoEx::ParseParam(const std::string& token, bool isFlag, bool /*isLast*/)
{
    if (isFlag) {
        m_open = Upper(token);
        m_options[m_open] = std::string();
    } else if (!m_open.empty()) {
        m_options[m_open] = token;
        m_open.clear();
    }
}

bool CCommandLineInfoEx::GetOption(const std::string& name, std::string& value) const
{
    const auto it = m_options.find(Upper(name));
    if (it == m_options.end())
        return false;
    value = it->second;
    return true;
}

bool CCommandLineInfoEx::HasOption(const std::string& name) const
{
    std::string ignored;
    return GetOption(name, ignored);
}

void CCommandLineInfoEx::GetOptions(std::map<std::string, std::string>& options) const
{
    options = m_options;
}

} // namespace Trailsift
