#pragma once
// The tasks that produce text: a message, programs run without a shell,
// and a registry export.
#include "collector/tasks/Task.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Trailsift {

class CTaskEcho : public CTask {
public:
    CTaskEcho(CTaskCommon common, std::string msg);
    bool Execute(COutput& out) override;
    bool IsEcho() const override { return true; }
    const std::string& Msg() const { return m_msg; }

private:
    std::string m_msg;
};

// One command: its argument vector (each word substituted) and the text
// shown in messages.
struct CCommand {
    std::vector<std::string> argv;
    std::string text;
};

class CTaskExecuteCmd : public CTask {
public:
    CTaskExecuteCmd(CTaskCommon common, std::vector<CCommand> commands, std::string outFile, bool noWait);
    bool Execute(COutput& out) override;
    const std::vector<CCommand>& Commands() const { return m_commands; }
    const std::string& OutFile() const { return m_outFile; }
    bool NoWait() const { return m_noWait; }

private:
    std::vector<CCommand> m_commands;
    std::string m_outFile;
    bool m_noWait;
};

class CTaskExportReg : public CTask {
public:
    CTaskExportReg(CTaskCommon common, std::string rootKey, std::string subKey, std::string outFile);
    bool Execute(COutput& out) override;
    const std::string& RootKey() const { return m_rootKey; }
    const std::string& SubKey() const { return m_subKey; }
    const std::string& OutFile() const { return m_outFile; }

private:
    std::string m_rootKey;
    std::string m_subKey;
    std::string m_outFile;
};

// Tasks of a later version of the tool (zip, database backup): recognised
// in task files, reported as not available when they come to run.
class CTaskUnavailable : public CTask {
public:
    CTaskUnavailable(CTaskCommon common, std::string kind);
    bool Execute(COutput& out) override;
    const std::string& Kind() const { return m_kind; }

private:
    std::string m_kind;
};

// The data text of one value in the export's layout (ends with "\n"
// except for types that have none).
std::string ExportValueText(const std::wstring& name, uint32_t type, const std::vector<uint8_t>& data);

} // namespace Trailsift
