#pragma once
// The $ variables and %NAME% references of task files. Values are read
// when a task file is loaded (Init) and kept for that load, so every task
// of one run sees the same $CURRENT_TIMESTAMP.
#include <string>
#include <utility>
#include <vector>

namespace Trailsift {

// One substituted text, and whether it used a variable that had no value
// (the task must not run with a half-made path).
struct CSubstituted {
    std::string text;
    bool unresolved = false;
};

class CPathVariables {
public:
    // Reads every value afresh: folders, the product keys, the clock.
    void Init();
    // Sets one value by hand (tests); an existing name is replaced.
    void Set(const std::string& name, const std::string& value);

    // The variables in their order, then the environment references.
    CSubstituted Substitute(const std::string& text) const;
    // Substitute for a path: "\" becomes "/" and doubled "/" collapse.
    CSubstituted SubstitutePath(const std::string& text) const;

    const std::vector<std::pair<std::string, std::string>>& Values() const { return m_values; }

    // The registry readers: text values of at most 255 bytes (longer or
    // missing: empty), any type read as text.
    static std::string GetCorrivonValue(const std::string& name);
    static std::string GetNorvikValue(const std::string& name);
    // "<local time>" as "%m_%d_%y_%H_%M_%S".
    static std::string Timestamp();

private:
    std::vector<std::pair<std::string, std::string>> m_values;
};

// "\" to "/", runs of "/" to one.
std::string NormalisePath(const std::string& path);

} // namespace Trailsift
