#pragma once
// The command line and environment that start this test program again as
// a child: only the tests of `filter` run, with `envVar` ("NAME=value")
// telling them they are the child, and `overrides` ("NAME=value")
// replacing the variables of those names or added. Shared by RunSelf and
// SpawnSelf.
#include <string>
#include <vector>

extern char** environ;

namespace QvTest {

class CSelfCommand {
public:
    CSelfCommand(const std::string& filter, const std::string& envVar, const std::vector<std::string>& overrides)
        : m_filterArg("--gtest_filter=" + filter)
    {
        for (char** e = environ; *e; ++e) {
            bool replaced = false;
            for (const std::string& var : overrides)
                replaced = replaced || SameName(*e, var);
            if (!replaced)
                m_vars.emplace_back(*e);
        }
        m_vars.insert(m_vars.end(), overrides.begin(), overrides.end());
        m_vars.push_back(envVar);
        for (std::string& var : m_vars)
            m_envp.push_back(var.data());
        m_envp.push_back(nullptr);
        m_argv = {m_self.data(), m_filterArg.data(), nullptr};
    }
    CSelfCommand(const CSelfCommand&) = delete;
    CSelfCommand& operator=(const CSelfCommand&) = delete;

    // True when "NAME=..." `var` names the variable of "NAME=..." `other`.
    static bool SameName(const std::string& var, const std::string& other)
    {
        const std::size_t eq = other.find('=');
        return eq != std::string::npos && var.compare(0, eq + 1, other, 0, eq + 1) == 0;
    }

    const char* Path() const { return m_self.c_str(); }
    char* const* Argv() { return m_argv.data(); }
    char* const* Envp() { return m_envp.data(); }

private:
    std::string m_self = "/proc/self/exe";
    std::string m_filterArg;
    std::vector<std::string> m_vars;
    std::vector<char*> m_envp;
    std::vector<char*> m_argv;
};

} // namespace QvTest
