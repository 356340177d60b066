#include "utilities/DirSettingUtils.h"

#include "platform/text/Utf.h"

#include <mutex>

namespace {

struct CFolderState {
    std::mutex lock;
    Platform::CAgentFolders folders;
    std::wstring given; // the base as SetBaseDir was given it
};

// One per process: this shared library is the one every deliverable (host,
// engine, file request manager) loads, so they all see the host's folders.
CFolderState& State()
{
    static CFolderState s_state;
    return s_state;
}

std::wstring Wide(const std::string& path) { return Platform::Utf8ToWide(path); }

} // namespace

void CDirSettingUtils::SetBaseDir(std::wstring dir)
{
    Platform::CAgentFolders folders = Platform::CAgentFolders::FromBase(Platform::WideToUtf8(dir));
    CFolderState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    state.folders = std::move(folders);
    state.given = std::move(dir);
}

std::wstring CDirSettingUtils::GetBaseDir()
{
    CFolderState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    return state.given;
}

void CDirSettingUtils::SetFolders(const Platform::CAgentFolders& folders)
{
    std::wstring given = Wide(folders.Base());
    CFolderState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    state.folders = folders;
    state.given = std::move(given);
}

bool CDirSettingUtils::SetAbsoluteBase(const char* base)
{
    if (!base || base[0] != '/')
        return false;
    const Platform::CAgentFolders folders = Platform::CAgentFolders::FromBase(base);
    if (Folders() != folders)
        SetFolders(folders);
    return true;
}

Platform::CAgentFolders CDirSettingUtils::Folders()
{
    CFolderState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    return state.folders;
}

std::wstring CDirSettingUtils::GetSubDir(const std::wstring& name)
{
    return Wide(Folders().Below(Platform::WideToUtf8(name)));
}

std::wstring CDirSettingUtils::GetDataDir() { return Wide(Folders().Data()); }
std::wstring CDirSettingUtils::GetLogsDir() { return Wide(Folders().Logs()); }
std::wstring CDirSettingUtils::GetPoliciesDir() { return Wide(Folders().Policies()); }
std::wstring CDirSettingUtils::GetStagingDir() { return Wide(Folders().Staging()); }
std::wstring CDirSettingUtils::GetCfgDir() { return Wide(Folders().Cfg()); }
