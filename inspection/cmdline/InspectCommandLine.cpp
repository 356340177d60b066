/*
 * Reads the inspection's two sources of settings, the program's words and the configuration file,
 * and lists files by extension for when both name nothing. Parse and CheckHeadlessWords walk the
 * words with the same pairing rule; Parse accepts what it does not know, while the check stops at
 * the first word that does not fit. A change to the pairing in one must be made in the other, or a
 * checked command line would be read differently. Lists of files leave here as text in which a ";"
 * closes each path.
 */
#include "inspection/cmdline/InspectCommandLine.h"

#include "logging/Logger.h"
#include "platform/fs/Paths.h"
#include "platform/text/Utf.h"
#include "platform/xml/Markup.h"
#include "utilities/FileUtils.h"

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <climits>
#include <cwchar>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Lookglass {

namespace {

CLogger s_inspectCommandLineLogger("CLookglassDlg");

const wchar_t* const kBlanks = L" \t\r\n\f\v";

// A lone "-" counts as an option word too. A value can therefore never begin with "-", and a file
// of such a name has to be given with a folder before it.
bool IsOptionWord(const std::wstring& word) { return !word.empty() && word[0] == L'-'; }

// Blanks are trimmed before the quotes are removed, so blanks just inside the quotes survive.
// Quotes go wherever they stand, and text of blanks alone gives an empty string.
std::wstring Clean(const std::wstring& text)
{
    const std::wstring::size_type first = text.find_first_not_of(kBlanks);
    if (first == std::wstring::npos)
        return std::wstring();
    std::wstring out = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
    out.erase(std::remove(out.begin(), out.end(), L'"'), out.end());
    return out;
}

// The folder part of a path, ending with "/" ("" when it has none).
std::wstring FolderOf(const std::wstring& path)
{
    // The closing "/" is kept so that a name can be appended directly: "/e/config.xml" gives
    // "/e/".
    const std::wstring::size_type slash = path.rfind(L'/');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// A name from config.xml joined to its folder must stay inside it.
bool IsInsideName(const std::wstring& name)
{
    return !name.empty() &&
           !Platform::ClimbsOut(name, Platform::PathSeparators::Slash, Platform::AbsolutePaths::Refused);
}

// Expects the "params" element to be the current one. IntoElem and OutOfElem must stay paired, so
// that the caller's search for "actions" goes on beside "params" and not among its children.
void ReadParams(CMarkup& xml, ParamMap& params)
{
    xml.IntoElem();
    while (xml.FindElem(L"param")) {
        const std::wstring name = xml.GetAttrib(L"name");
        if (!name.empty() && params.find(name) == params.end())
            params.emplace(name, xml.GetData());
    }
    xml.OutOfElem();
}

void ReadActions(CMarkup& xml, const std::wstring& folder, std::wstring& actions)
{
    xml.IntoElem();
    while (xml.FindElem(L"action")) {
        std::wstring name = xml.GetAttrib(L"fileName");
        if (name.empty())
            continue;
        // Backslashes are turned first, so that "..\x.act" is judged by IsInsideName as "../x.act"
        // and the name that was checked is the one that is stored.
        std::replace(name.begin(), name.end(), L'\\', L'/');
        if (!IsInsideName(name)) {
            QVN_LOG(s_inspectCommandLineLogger, WARN, L"[ReadConfigXml] action file name outside the configuration's folder ignored: "
                                        << name);
            continue;
        }
        // ";" ends an entry of the list: such a name would become two.
        if (name.find(L';') != std::wstring::npos) {
            QVN_LOG(s_inspectCommandLineLogger, WARN, L"[ReadConfigXml] action file name with \";\" ignored: " << name);
            continue;
        }
        actions += folder + name + L";";
    }
    xml.OutOfElem();
}

} // namespace

void CInspectCommandLine::Parse(const std::vector<std::wstring>& words)
{
    // The words "-o r.xml -z" give o = "r.xml" and z = "". A word that is neither an option nor
    // the value after one is passed over.
    m_options.clear();
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (!IsOptionWord(words[i]))
            continue;
        const std::wstring name = Clean(words[i].substr(1));
        std::wstring value;
        // Moving i onto the value keeps it from being looked at again as a word of its own. This
        // happens even when the name turns out empty, so a lone "-" takes its value away with it.
        if (i + 1 < words.size() && !IsOptionWord(words[i + 1]))
            value = Clean(words[++i]);
        if (!name.empty())
            m_options[name] = value;
    }
}

// Presence is counted, not the value: a flag such as -z is stored with an empty string and still
// has to be found.
bool CInspectCommandLine::HasOption(const std::wstring& name) const { return m_options.count(name) != 0; }

bool CInspectCommandLine::GetOption(const std::wstring& name, std::wstring& out) const
{
    // When the option is absent, out is left as it was; callers rely on this by passing in a
    // string that is already empty.
    const auto it = m_options.find(name);
    if (it == m_options.end())
        return false;
    out = it->second;
    return true;
}

bool AsksForHelp(const std::vector<std::wstring>& words)
{
    // The whole word has to match, but it may stand anywhere. It cannot be the value of another
    // option, since it begins with "-".
    return std::any_of(words.begin(), words.end(),
                       [](const std::wstring& word) { return word == L"--help" || word == L"-help"; });
}

std::string InspectUsage()
{
    return "usage: Lookglass [--headless] [options]\n"
           "  --headless   run without a window: status lines and the report's path on stdout\n"
           "  -a <list>    the action files to run, separated by \";\"\n"
           "  -s <list>    the Lua scripts to run, separated by \";\"\n"
           "  -x <file>    the configuration file (default: config.xml)\n"
           "  -o <file>    the report (default: Inspection_Report.xml in the base folder)\n"
           "  -b <dir>     the base folder, absolute (default: the user's SystemProbe folder)\n"
           "  -r           report mode: the report is opened at the end\n"
           "  -z           the inspection is zipped into Inspect.zip on the desktop\n"
           "  -silent      no window and no status lines\n"
           "  --help       this text\n"
           "Relative -a, -s and -x names are files of the engine folder, a relative -o one of the\n"
           "base folder. Without -a and -s the actions of config.xml run, else the engine folder's\n"
           "*.act files, else its *.lua files.\n"
           "Exit status of --headless: 0 done, 1 start failed or another copy runs, 2 TimeOut\n"
           "expired, 3 zip incomplete, 4 a wrong command line or nothing to run.\n";
}

bool CheckHeadlessWords(const std::vector<std::wstring>& words, std::wstring& error)
{
    static const wchar_t* const valued[] = {L"a", L"s", L"x", L"o", L"b"};
    static const wchar_t* const flags[] = {L"r", L"z", L"silent"};
    // Generic over the array type because the two tables differ in length.
    const auto among = [](const auto& names, const std::wstring& name) {
        return std::any_of(std::begin(names), std::end(names), [&](const wchar_t* n) { return name == n; });
    };
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Values of valued options are stepped over below, so a word without "-" that is met here
        // belongs to no option.
        if (!IsOptionWord(words[i])) {
            error = L"unexpected word: " + words[i];
            return false;
        }
        const std::wstring name = Clean(words[i].substr(1));
        const bool hasValue = i + 1 < words.size() && !IsOptionWord(words[i + 1]);
        if (among(valued, name)) {
            // The value is cleaned as Parse will clean it, so one made of blanks or quotes alone
            // counts as missing.
            if (!hasValue || Clean(words[i + 1]).empty()) {
                error = L"the option -" + name + L" needs a value";
                return false;
            }
            ++i;
        } else if (among(flags, name)) {
            // Parse would quietly store the extra word as the flag's value. With "-z out.zip" the
            // user most likely expects it to have an effect, so the run is refused.
            if (hasValue) {
                error = L"the option -" + name + L" takes no value: " + words[i + 1];
                return false;
            }
        } else {
            error = L"unknown option: " + words[i];
            return false;
        }
    }
    return true;
}

bool ReadConfigXml(const std::wstring& path, std::wstring& actions, ParamMap& params)
{
    if (!::FileExists(path))
        return false;
    // Only the actions are emptied, and only once the file is known to exist; params keeps what
    // the caller put there.
    actions.clear();
    CMarkup xml;
    if (!xml.Load(path)) {
        QVN_LOG(s_inspectCommandLineLogger, WARN, L"[ReadConfigXml] " << path << L" not read: " << xml.GetError());
        return false;
    }
    if (!xml.FindElem(L"config")) {
        QVN_LOG(s_inspectCommandLineLogger, WARN, L"[ReadConfigXml] " << path << L" has no \"config\" root");
        return true;
    }
    xml.IntoElem();
    // Either element may be missing. The search for "actions" continues from the "params" that was
    // found, so the order in the file counts.
    if (xml.FindElem(L"params"))
        ReadParams(xml, params);
    if (xml.FindElem(L"actions"))
        ReadActions(xml, FolderOf(path), actions);
    return true;
}

bool GetIntParam(const ParamMap& params, const std::wstring& name, int& out)
{
    const auto it = params.find(name);
    if (it == params.end())
        return false;
    const wchar_t* text = it->second.c_str();
    wchar_t* end = nullptr;
    // wcstol sets errno on overflow but does not reset it on success, so an old ERANGE would make
    // a good number look bad. An end equal to text means no digits were found. The int limits
    // matter where long is wider: 3000000000 fits a 64-bit long but is refused here.
    errno = 0;
    const long value = std::wcstol(text, &end, 10);
    if (end == text || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        QVN_LOG(s_inspectCommandLineLogger, WARN, L"[GetIntParam] " << name << L" is not a number: " << it->second);
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

std::wstring ListFilesByPattern(const std::wstring& folder, const std::wstring& extension)
{
    const int fd = ::open(Platform::WideToUtf8(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::wstring();
    // From here on the stream owns fd and closedir closes it; only when fdopendir fails is it
    // closed by hand. The descriptor stays usable for fstatat during the loop.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return std::wstring();
    }
    std::vector<std::string> names;
    const std::string ext = Platform::WideToUtf8(extension);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // The length test also keeps the subtraction from wrapping below zero. For "run.act" and
        // ".act" the comparison starts at 7 - 4 = 3.
        if (name.empty() || name[0] == '.' || name.size() <= ext.size() ||
            name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
            continue;
        // Links are not followed, so a symbolic link to an action file is left out here, although
        // one named with -a is accepted.
        struct stat st{};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            names.push_back(name);
    }
    ::closedir(dir);
    // readdir promises no order. Sorting compares bytes, so "B.act" comes before "a.act", and the
    // run order stays the same from one start to the next.
    std::sort(names.begin(), names.end());
    std::wstring list;
    for (const std::string& name : names)
        list += folder + Platform::Utf8ToWide(name) + L";";
    return list;
}

} // namespace Lookglass
