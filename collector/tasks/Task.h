#pragma once
// The tasks of a task file. Each is built once when the file is loaded,
// with its values already substituted, and may run more than once.
#include <string>

namespace Trailsift {

class COutput;

enum RunWhen : int {
    kRunAlways = 0,
    kRunZentroOn = 1,
    kRunZentroOff = 2,
    kRunNorvikOn = 3,
    kRunNorvikOff = 4,
};

struct CTaskCommon {
    std::string id;
    int runWhen = kRunAlways;
    int isDefault = 1;
    std::string desc;
    int minimumLogMode = 1;
};

class CTask {
public:
    explicit CTask(CTaskCommon common) : m_common(std::move(common)) {}
    virtual ~CTask() = default;
    CTask(const CTask&) = delete;
    CTask& operator=(const CTask&) = delete;

    // Runs the task; the runner does not look at the result.
    virtual bool Execute(COutput& out) = 0;
    // Echo tasks get no banner and are not counted.
    virtual bool IsEcho() const { return false; }

    const std::string& ID() const { return m_common.id; }
    const std::string& DESC() const { return m_common.desc; }
    int GetRunWhen() const { return m_common.runWhen; }
    int GetDefault() const { return m_common.isDefault; }
    bool IsMinimumLogMode() const { return m_common.minimumLogMode == 1; }

    // A path or command of this task used a variable that has no value.
    bool HasUnresolvedValue() const { return m_unresolved; }
    void MarkUnresolved(bool unresolved) { m_unresolved = m_unresolved || unresolved; }

private:
    CTaskCommon m_common;
    bool m_unresolved = false;
};

} // namespace Trailsift
