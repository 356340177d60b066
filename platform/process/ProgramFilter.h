#pragma once
// Which programs' starts (or ends) are wanted, by the name a process is
// given (ProcessName): every program, none, or those named. An event
// mapping's value says what it wants: empty for every program, else the one
// program of that exact name.
#include <string>
#include <unordered_set>

namespace Platform {

class CProgramFilter {
public:
    static CProgramFilter Every()
    {
        CProgramFilter f;
        f.m_every = true;
        return f;
    }
    static CProgramFilter None() { return CProgramFilter(); }

    // Does a mapping's value want the process of this name?
    static bool Matches(const std::wstring& value, const std::wstring& name) { return value.empty() || value == name; }

    // Adds what one mapping's value wants.
    void Add(const std::wstring& value)
    {
        if (value.empty())
            m_every = true;
        else
            m_names.insert(value);
    }
    bool Wants(const std::wstring& name) const { return m_every || m_names.count(name) != 0; }
    bool WantsAny() const { return m_every || !m_names.empty(); }
    bool WantsEvery() const { return m_every; }
    bool operator==(const CProgramFilter& other) const
    {
        return m_every == other.m_every && (m_every || m_names == other.m_names);
    }
    bool operator!=(const CProgramFilter& other) const { return !(*this == other); }

private:
    bool m_every = false;
    std::unordered_set<std::wstring> m_names;
};

} // namespace Platform
