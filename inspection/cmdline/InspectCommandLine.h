#pragma once
// The inspection program's command line and its optional "config.xml".
//
// The command line is taken as the words the program received (never as
// one text split at "/" and "-", which broke paths and turned a "/" inside
// a value into "-"): an option is a word starting with "-" (the name is the
// rest), its value the next word unless that starts with "-" too. Names
// are matched exactly ("R" is not "r"); a later repeat replaces the value.
#include <map>
#include <string>
#include <vector>

namespace Lookglass {

class CInspectCommandLine {
public:
    // Empties the options, then reads the words (without the program's name).
    void Parse(const std::vector<std::wstring>& words);
    bool HasOption(const std::wstring& name) const;
    // When present: out = its value, true.
    bool GetOption(const std::wstring& name, std::wstring& out) const;
    const std::map<std::wstring, std::wstring>& Options() const { return m_options; }

private:
    std::map<std::wstring, std::wstring> m_options;
};

using ParamMap = std::map<std::wstring, std::wstring>;

// The word that asks for the usage ("--help" or "-help") is among `words`.
bool AsksForHelp(const std::vector<std::wstring>& words);

// The program's usage: its options, the exit statuses of --headless.
std::string InspectUsage();

// The words of a run without a window, checked before anything is made:
// only the known options, each valued one ("-a", "-s", "-x", "-o", "-b")
// with its value, no flag ("-r", "-z", "-silent") with one, no stray word.
// The window's program takes any words (it ignores the unknown ones).
// False with the reason.
bool CheckHeadlessWords(const std::vector<std::wstring>& words, std::wstring& error);

// Reads "config.xml": the first "param" of each name into `params` (names
// already there are kept), each non-empty "fileName" of the "actions" after
// "params" appended to `actions` as the configuration's folder + name + ";".
// False when the file is missing, unreadable or malformed (the last two
// logged at WARN); a file without a "config" root gives true with a WARN; a name that would leave the folder is passed over with a
// WARN.
bool ReadConfigXml(const std::wstring& path, std::wstring& actions, ParamMap& params);

// When present and a whole decimal number: out = its value, true.
bool GetIntParam(const ParamMap& params, const std::wstring& name, int& out);

// The regular files of `folder` (ending with "/") whose names end with
// `extension` (".act", ".lua") and do not begin with ".": each as its
// absolute path followed by ";", sorted by name; empty when none.
std::wstring ListFilesByPattern(const std::wstring& folder, const std::wstring& extension);

} // namespace Lookglass
