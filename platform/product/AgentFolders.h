#pragma once
// The agent's base data folder and the folders below it, as one value: the
// service host builds it once from the registry and hands it to the engine,
// which hands it to the file request manager. The sub-folder names are
// spelled here only. Paths are UTF-8 and end with "/".
#include "platform/fs/Fd.h"

#include <string>
#include <sys/types.h>

namespace Platform {

inline constexpr char kAgentDataFolderName[] = "Data";
inline constexpr char kAgentLogsFolderName[] = "Logs";
inline constexpr char kAgentCfgFolderName[] = "Cfg";
inline constexpr char kAgentStagingFolderName[] = "Staging";
inline constexpr char kAgentPoliciesFolderName[] = "Policies";
// The scripts' downloads, purged of old files by the engine.
inline constexpr char kAgentDownloadFolderName[] = "__download";

// The modes the folders are made with: Data, Staging and Cfg are root's
// alone, Logs, Policies and __download readable by the tray and the collector.
inline constexpr mode_t kAgentPrivateFolderMode = 0700;
inline constexpr mode_t kAgentSharedFolderMode = 0755;

// One of the names above as a wide text (they are ASCII), for the code that
// builds its paths in wchar_t.
inline std::wstring WideFolderName(const char* name)
{
    return std::wstring(name, name + std::char_traits<char>::length(name));
}

class CAgentFolders {
public:
    // No base: every folder below it is relative ("Data/"), the base empty.
    CAgentFolders() : CAgentFolders(std::string()) {}
    // `base` with a "/" added when a non-empty one lacks it.
    static CAgentFolders FromBase(const std::string& base) { return CAgentFolders(base); }

    const std::string& Base() const { return m_base; }
    const std::string& Data() const { return m_data; }
    const std::string& Logs() const { return m_logs; }
    const std::string& Cfg() const { return m_cfg; }
    const std::string& Staging() const { return m_staging; }
    const std::string& Policies() const { return m_policies; }
    const std::string& Download() const { return m_download; }
    // Base + `name` + "/".
    std::string Below(const std::string& name) const { return m_base + name + "/"; }

    bool operator==(const CAgentFolders& other) const { return m_base == other.m_base; }
    bool operator!=(const CAgentFolders& other) const { return !(*this == other); }

private:
    explicit CAgentFolders(const std::string& base);

    std::string m_base;
    std::string m_data;
    std::string m_logs;
    std::string m_cfg;
    std::string m_staging;
    std::string m_policies;
    std::string m_download;
};

// Makes the base folder (0755, with any missing folder above it) and the
// folders below it when missing, each with exactly its mode of the machine
// files whatever the umask: Logs, Policies and __download 0755; Data,
// Staging and Cfg 0700 and root's (this process's), closed again when found
// wider. The walk goes through descriptors: a link in the place of the base
// or a folder below it is refused, one above the base is followed only when
// root alone could have placed it. Each must be a folder this process may
// write. False with the path and the reason.
bool MakeAgentFolders(const CAgentFolders& folders, std::string& error);

// Opens one folder of the agent (`folder`, absolute or relative to the
// current folder), making it with `mode` (one of the two above) when missing
// and any missing folder above it with 0755, the walk going through no link
// others could have placed (one root alone could have placed is followed).
// Invalid, errno set, on failure. Nothing is changed on a folder that exists.
CFd MakeAgentFolder(const std::string& folder, mode_t mode);

} // namespace Platform
