#pragma once
// The collector's command line: "-name [value]" options. A word is a flag
// when it begins with "-" or "--" (a "/" begins a path here, so it is a
// value). Names are kept upper-cased, values as typed.
#include <map>
#include <string>
#include <vector>

namespace Trailsift {

class CCommandLineInfoEx {
public:
    // Tokenises the words after the program path (argv[0]).
    void Parse(int argc, const char* const* argv);
    // One word: a flag (its "-" already removed) opens an option; a value
    // fills the open option, if any.
    void ParseParam(const std::string& token, bool isFlag, bool isLast);

    bool GetOption(const std::string& name, std::string& value) const;
    bool HasOption(const std::string& name) const;
    void GetOptions(std::map<std::string, std::string>& options) const;
    const std::string& ProgramPath() const { return m_programPath; }

private:
    std::map<std::string, std::string> m_options;
    std::string m_open;
    std::string m_programPath;
};

// Upper- and lower-cased copies (ASCII letters only).
std::string Upper(std::string text);
std::string Lower(std::string text);

} // namespace Trailsift
