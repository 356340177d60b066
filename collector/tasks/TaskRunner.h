#pragma once
// Runs the tasks of a task file: filters by agent state, default or
// optional, and minimum-logs mode; announces each with its banner.
#include <functional>
#include <string>
#include <vector>

namespace Trailsift {

class COutput;
class CTask;
class CTaskFile;

// The agents count as running while a live process holds their named
// mutex open.
struct CAgentProbes {
    std::function<bool()> zentro;
    std::function<bool()> norvik;
    static CAgentProbes Real();
};

bool IsZentroAgentRunning();
bool IsNorvikAgentRunning();
// Whether a live process holds the named object open.
bool IsNamedObjectHeld(const std::wstring& name);

class CTaskRunner {
public:
    CTaskRunner(COutput& out, CTaskFile& file, CAgentProbes probes = CAgentProbes::Real());

    void SetMinimumLogs(bool on) { m_minimumLogs = on; }
    bool MinimumLogs() const { return m_minimumLogs; }
    // Runs after the task file is loaded and before the first task (the
    // dialog writes the issue description there).
    void SetBeforeTasks(std::function<void()> hook) { m_beforeTasks = std::move(hook); }

    // Loads the file (once) and runs the selected tasks; false when the file
    // could not be loaded (nothing ran).
    bool RunTasks(const std::string& path, const std::string& optionId);

private:
    int CountTasksToRun(const std::vector<CTask*>& tasks, bool zentro, bool norvik,
                        const std::string& optionId) const;
    bool Passes(const CTask& task, bool zentro, bool norvik, const std::string& optionId) const;
    void Execute(CTask& task);

    COutput& m_out;
    CTaskFile& m_file;
    CAgentProbes m_probes;
    bool m_minimumLogs = false;
    std::function<void()> m_beforeTasks;
};

} // namespace Trailsift
