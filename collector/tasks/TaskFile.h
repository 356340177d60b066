#pragma once
// The task file "ZentroTrailsiftInfo.xml": root TaskExecutor, the tasks as
// the children of its first TaskList, in document order. Loaded once per
// path; the tasks stay for the life of the process.
#include "collector/core/PathVariables.h"
#include "collector/tasks/Task.h"

#include <memory>
#include <string>
#include <vector>

class CMarkup;

namespace Trailsift {

class COutput;

class CTaskFile {
public:
    CTaskFile(COutput& out, CPathVariables& variables);

    // True when the path is the one loaded last (any case) or loads now.
    bool LoadTaskList(const std::string& path);
    const std::vector<std::unique_ptr<CTask>>& Tasks() const { return m_tasks; }

    // Builds the tasks of the markup positioned inside TaskList (tests and
    // the fuzz target reach it without a file).
    void CreateTasksFromXml(CMarkup& xml);

    // Run as root, a task file is code: it must belong to root and be
    // writable by nobody else. An empty reason means it may be used.
    static std::string CheckOwnership(const std::string& path);

private:
    std::unique_ptr<CTask> CreateTask(CMarkup& xml);

    COutput& m_out;
    CPathVariables& m_variables;
    std::vector<std::unique_ptr<CTask>> m_tasks;
    std::string m_loadedPath;
};

// Decimal reading as the task file's numbers are read: leading blanks and
// a sign allowed, stopping at the first non-digit, 0 for none.
int64_t ReadInteger(const std::string& text, int64_t min, int64_t max);

} // namespace Trailsift
