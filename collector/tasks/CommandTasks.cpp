#include "collector/tasks/CommandTasks.h"

#include "collector/core/Output.h"
#include "collector/core/FsUtil.h"
#include "platform/process/ProcessUtilsLauncher.h"
#include "platform/registry/Registry.h"
#include "platform/text/Redact.h"
#include "platform/text/TextUtil.h"
#include "platform/text/Utf.h"
#include "platform/text/WinError.h"

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace Trailsift {

namespace {

constexpr int kMaxExportDepth = 100;
// The agent's stored proxy credentials: never exported in clear.
const wchar_t kAuthInfoValue[] = L"QvnAuthInfo";

std::string Hex8(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x\n", v);
    return buf;
}

bool IsMasked(const std::wstring& name)
{
    return Platform::IsSecretName(name) || Platform::AsciiLower(name) == Platform::AsciiLower(std::wstring(kAuthInfoValue));
}

void ExportKeyValues(const Platform::CRegKey& key, int fd, const std::string& display)
{
    std::vector<Platform::CRegValue> values;
    if (key.EnumValues(values) != Platform::ERROR_SUCCESS)
        return;
    std::string text = "\n[" + display + "]\n";
    for (const Platform::CRegValue& v : values)
        text += "\"" + Platform::WideToUtf8(v.name) + "\" = " + ExportValueText(v.name, v.type, v.data);
    if (fd >= 0)
        WriteText(fd, text);
}

} // namespace

std::string ExportValueText(const std::wstring& name, uint32_t type, const std::vector<uint8_t>& data)
{
    if (IsMasked(name))
        return std::string("\"") + Platform::kRedactedMaskA + "\"\n";
    switch (type) {
    case Platform::REG_SZ:
    case Platform::REG_MULTI_SZ: {
        std::wstring wide = Platform::Utf16LeToWide(data.data(), data.size() & ~std::size_t(1));
        const std::size_t nul = wide.find(L'\0');
        if (nul != std::wstring::npos)
            wide.resize(nul);
        return "\"" + Platform::WideToUtf8(wide) + "\"\n";
    }
    case Platform::REG_DWORD: {
        uint32_t v = 0;
        for (std::size_t i = 0; i < 4 && i < data.size(); ++i)
            v |= static_cast<uint32_t>(data[i]) << (8 * i);
        return Hex8(v);
    }
    case Platform::REG_BINARY:
    case Platform::REG_FULL_RESOURCE_DESCRIPTOR: {
        std::string text;
        char buf[8];
        for (std::size_t i = 0; i < data.size(); ++i) {
            std::snprintf(buf, sizeof buf, "%02x,", data[i]);
            text += buf;
            if (i != 0 && i % 21 == 0)
                text += "\\\n";
        }
        return text + "\n";
    }
    default:
        return "\n"; // no data text, but the line still ends
    }
}

// ---------------------------------------------------------------- echo

CTaskEcho::CTaskEcho(CTaskCommon common, std::string msg) : CTask(std::move(common)), m_msg(std::move(msg)) {}

bool CTaskEcho::Execute(COutput& out)
{
    m_msg = "\r\n" + m_msg + "\r\n";
    out.Write(m_msg);
    return true;
}

// ---------------------------------------------------------------- commands

CTaskExecuteCmd::CTaskExecuteCmd(CTaskCommon common, std::vector<CCommand> commands, std::string outFile, bool noWait)
    : CTask(std::move(common)), m_commands(std::move(commands)), m_outFile(std::move(outFile)), m_noWait(noWait)
{
}

bool CTaskExecuteCmd::Execute(COutput& out)
{
    m_outFile = Platform::Trim(m_outFile);
    bool started = false;
    for (const CCommand& command : m_commands) {
        CFd output;
        if (!m_outFile.empty()) {
            output = OpenOutputFile(m_outFile, false);
            if (!output.Valid()) {
                out.ErrorPrintf(
                    "\r\nNo such destination file or directory exists. Please check the path.\r\nPath:%s\r\n",
                    m_outFile.c_str());
                started = false;
                continue;
            }
        }
        Platform::CLaunchSpec spec;
        spec.argv = command.argv;
        spec.env = Platform::CurrentEnvironment();
        Platform::CChildSetup setup;
        setup.stdFds[0] = Platform::CChildSetup::kNullFd;
        // Both streams into the file, sharing its offset: a program's
        // complaint lands beside its output, in the order written.
        if (output.Valid()) {
            setup.stdFds[1] = output.Get();
            setup.stdFds[2] = output.Get();
        }
        pid_t pid = -1;
        int pidfd = -1;
        started = !spec.argv.empty() && Platform::SpawnChild(spec, setup, pid, pidfd) == 0;
        if (!started) {
            out.ErrorPrintf("\r\nInvalid command. Please check the path of the command.\r\nCommand:%s\r\n",
                            command.text.c_str());
            continue;
        }
        if (m_noWait) {
            ::close(pidfd);
            return true;
        }
        const int code = Platform::WaitChildExitCode(pidfd);
        ::close(pidfd);
        if (code != 0)
            out.ErrorPrintf("Error. Exit code %d\n", code);
    }
    return started;
}

// ---------------------------------------------------------------- registry export

CTaskExportReg::CTaskExportReg(CTaskCommon common, std::string rootKey, std::string subKey, std::string outFile)
    : CTask(std::move(common)), m_rootKey(std::move(rootKey)), m_subKey(std::move(subKey)),
      m_outFile(std::move(outFile))
{
}

bool CTaskExportReg::Execute(COutput& out)
{
    uint32_t root = 0;
    if (m_rootKey == "HKLM")
        root = Platform::HKEY_LOCAL_MACHINE;
    else if (m_rootKey == "HKCU")
        root = Platform::HKEY_CURRENT_USER;
    EnsureParentFolder(m_outFile);
    CFd file = OpenOutputFile(m_outFile, false);
    if (!file.Valid())
        out.ErrorPrintf("\r\nNo such destination file or directory exists. Please check the path.\r\nPath:%s\r\n",
                        m_outFile.c_str());
    Platform::CRegKey top;
    const uint32_t rc = root ? Platform::CRegKey::Open(root, Platform::Utf8ToWide(m_subKey), top)
                             : Platform::ERROR_INVALID_HANDLE;
    if (rc == Platform::ERROR_INVALID_HANDLE || rc == Platform::ERROR_NO_MORE_ITEMS)
        return false;
    const int fd = file.Get();
    if (fd >= 0)
        WriteText(fd, "Windows Registry Editor Version 5.00\n");
    std::string display = m_rootKey + (m_subKey.empty() ? "" : "\\" + m_subKey);
    if (rc != Platform::ERROR_SUCCESS) {
        if (fd >= 0)
            WriteText(fd, "\nError\n");
        return true;
    }
    // The exported key's own values come first, then the keys below it.
    ExportKeyValues(top, fd, display);
    struct Level {
        Platform::CRegKey key;
        uint32_t index;
    };
    std::vector<Level> stack{{top, 0}};
    while (!stack.empty()) {
        Level& level = stack.back();
        std::wstring name;
        const uint32_t err = level.key.EnumKey(level.index, name);
        if (err == Platform::ERROR_SUCCESS) {
            ++level.index;
            Platform::CRegKey child;
            if (level.key.OpenSubKey(name, child) != Platform::ERROR_SUCCESS) {
                if (fd >= 0)
                    WriteText(fd, "\nError\n");
                continue;
            }
            display += "\\" + Platform::WideToUtf8(name);
            ExportKeyValues(child, fd, display);
            if (static_cast<int>(stack.size()) < kMaxExportDepth) {
                stack.push_back({child, 0});
                continue;
            }
            display.resize(display.rfind('\\'));
            continue;
        }
        if (err != Platform::ERROR_NO_MORE_ITEMS && fd >= 0)
            WriteText(fd, "\nError\n");
        stack.pop_back();
        if (!stack.empty())
            display.resize(display.rfind('\\'));
    }
    return true;
}

// ---------------------------------------------------------------- later tasks

CTaskUnavailable::CTaskUnavailable(CTaskCommon common, std::string kind)
    : CTask(std::move(common)), m_kind(std::move(kind))
{
}

bool CTaskUnavailable::Execute(COutput& out)
{
    out.ErrorPrintf("\r\nThe task %s (%s) is not available in this version of the tool.\r\n", ID().c_str(),
                    m_kind.c_str());
    return false;
}

} // namespace Trailsift
