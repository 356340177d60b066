#include "collector/tasks/TaskRunner.h"

#include "collector/core/Output.h"
#include "collector/tasks/Task.h"
#include "collector/tasks/TaskFile.h"
#include "platform/ipc/NamedObjects.h"

#include <strings.h>

namespace Trailsift {

namespace {

const wchar_t kZentroMutex[] = L"Global\\Plexara-C1B5EE13D517EC1b7155CEDB7A602A10";
const wchar_t kNorvikMutex[] = L"Global\\Wardline-ACA00A2C-ED73-2c51-DA9A-DBABF857EC2B";

} // namespace

bool IsNamedObjectHeld(const std::wstring& name)
{
    Platform::CNamedObject mutex;
    return Platform::OpenNamedMutex(name, mutex) == Platform::ERROR_SUCCESS;
}

bool IsZentroAgentRunning() { return IsNamedObjectHeld(kZentroMutex); }
bool IsNorvikAgentRunning() { return IsNamedObjectHeld(kNorvikMutex); }

CAgentProbes CAgentProbes::Real() { return CAgentProbes{IsZentroAgentRunning, IsNorvikAgentRunning}; }

CTaskRunner::CTaskRunner(COutput& out, CTaskFile& file, CAgentProbes probes)
    : m_out(out), m_file(file), m_probes(std::move(probes))
{
}

bool CTaskRunner::Passes(const CTask& task, bool zentro, bool norvik, const std::string& optionId) const
{
    bool state = false;
    switch (task.GetRunWhen()) {
    case kRunAlways: state = true; break;
    case kRunZentroOn: state = zentro; break;
    case kRunZentroOff: state = !zentro; break;
    case kRunNorvikOn: state = norvik; break;
    case kRunNorvikOff: state = !norvik; break;
    default: state = false; break;
    }
    if (!state || (m_minimumLogs && !task.IsMinimumLogMode()))
        return false;
    if (!optionId.empty())
        return ::strcasecmp(task.ID().c_str(), optionId.c_str()) == 0;
    return task.GetDefault() == 1;
}

int CTaskRunner::CountTasksToRun(const std::vector<CTask*>& tasks, bool zentro, bool norvik,
                                 const std::string& optionId) const
{
    int count = 0;
    for (const CTask* task : tasks) {
        if (!Passes(*task, zentro, norvik, optionId))
            continue;
        if (optionId.empty() && (task->IsEcho() || task->DESC().empty()))
            continue;
        ++count;
    }
    return count;
}

void CTaskRunner::Execute(CTask& task)
{
    if (task.HasUnresolvedValue()) {
        m_out.ErrorPrintf("\r\nTask %s skipped: a path variable it uses has no value on this computer.\r\n",
                          task.ID().c_str());
        return;
    }
    task.Execute(m_out);
}

bool CTaskRunner::RunTasks(const std::string& path, const std::string& optionId)
{
    // Each probe opens a named mutex: asked once per run.
    const bool zentro = m_probes.zentro ? m_probes.zentro() : false;
    const bool norvik = m_probes.norvik ? m_probes.norvik() : false;
    if (!m_file.LoadTaskList(path)) {
        m_out.Error("Unable to parse the configuration file.");
        return false;
    }
    std::vector<CTask*> tasks;
    for (const auto& task : m_file.Tasks())
        tasks.push_back(task.get());
    if (m_beforeTasks)
        m_beforeTasks();
    const int total = CountTasksToRun(tasks, zentro, norvik, optionId);
    int counter = 1;
    for (CTask* task : tasks) {
        if (!Passes(*task, zentro, norvik, optionId))
            continue;
        if (!optionId.empty()) {
            m_out.Printf("\r\nExecuting task: %s [Task %d of %d]", task->DESC().c_str(), 1, total);
            Execute(*task);
            return true;
        }
        if (!task->IsEcho() && !task->DESC().empty()) {
            m_out.Printf("\r\nExecuting task: %s [Task %d of %d]\r\n", task->DESC().c_str(), counter, total);
            ++counter;
        }
        Execute(*task);
    }
    return true;
}

} // namespace Trailsift
