#pragma once
// The agent's folders that more than one program derives: the base data
// folder and its Logs folder (one spelling for the logging library, the
// collector and the tray), the running program's folder, and the skin and
// tray-icon folders that the tray program and the collector look for beside
// the program (or, with the developer layout, two levels above it).
//
// Nothing is cached here: callers that must keep a value keep it.
#include "platform/product/AgentFolders.h"
#include "platform/registry/AgentKeys.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Platform {

// <root>/var/lib/<company>/<product>, without a trailing "/". Empty when a
// name is empty, ".", ".." or holds "/" (a registry value may not lead the
// agent's files out of the data folder), or the common data folder is unknown.
std::string AgentDataFolder(const std::string& company, const std::string& product);
// AgentDataFolder followed by "/Logs"; empty when that is empty.
std::string AgentLogsFolder(const std::string& company, const std::string& product);
// The longest CompanyName or ProductName, in UTF-8 bytes: a folder name.
inline constexpr std::size_t kAgentNameMax = 255;
// AgentDataFolder of CompanyName and ProductName under HKLM Corrivon.
// ERROR_SUCCESS with the folder; else the registry's error for the key
// (keyMissing set when given) or a value, ERROR_MORE_DATA for a name longer
// than kAgentNameMax, or ERROR_INVALID_DATA when AgentDataFolder refuses the
// names.
uint32_t ReadAgentDataFolder(std::string& folder, bool* keyMissing = nullptr);

// The folder of the running program, without a trailing "/" ("" when
// /proc/self/exe cannot be read).
std::string ProgramFolder();

// Cuts `levels` trailing path components off `path` ("\" and "/" both
// separate; trailing separators are kept as they were): "/a/b/" with two
// levels gives "/". False, with the path unchanged, when there are fewer
// levels than asked.
bool StripPathLevels(std::string& path, int levels);

// HKLM Corrivon DevFolders is a REG_DWORD equal to 1 (the developer layout).
bool ReadDevFolders();

// The developer layout's skins: the program folder two levels up followed
// by "/Zentro/Customers/_Zentro_Official/CustomSkins"; "" unless `devFolders`
// is set and the folder exists.
std::string CustomSkinsFolder(const std::string& programFolder, bool devFolders);
// The tray icons: CustomSkinsFolder with the developer layout, otherwise
// "<program folder>/SystemTrayIcons"; "" when the folder does not exist.
std::string TrayIconFolder(const std::string& programFolder, bool devFolders);
// The skins root: with the developer layout the program folder two levels
// up followed by "/Zentro/<skinsFolderName>", otherwise
// "<program folder>/PlexaraClient/Skins"; "" when it does not exist.
std::string SkinsRootFolder(const std::string& programFolder, bool devFolders,
                            const std::string& skinsFolderName = "Skins");

} // namespace Platform
