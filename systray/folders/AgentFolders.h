#pragma once
// The tray's folders and its readers of the product keys in the registry.
//
// Normal mode: the agent's base folder is <root>/var/lib/<Company>/<Product>/
// (HKLM "Software\Quorvane\Norvik" CompanyName and ProductName, defaults
// "Veltrix" and "Lucenta"); the tray only reads its "Cfg/", which belongs to
// root and is never created here (an earlier install's "cfg/" is read while
// "Cfg/" has no configuration: ConfigStore.h). What the tray writes goes to its user's
// state folder S = $XDG_STATE_HOME (else ~/.local/state) + /<Company>/<Product>/:
// "Logs/" and "temp/" there.
// Inspection mode ("-Inspect"): the base folder is S + "SystemProbe/", and
// Cfg/, Logs/ and temp/ lie below it (the program folder is read-only).
//
// A folder that cannot be created throws CQvnException("Directory not
// found, could not create dir", 2).
#include <cstdint>
#include <string>

namespace SysTray {

enum AgentMode : int { kModeNormal = 1, kModeInspect = 2 };

// Chooses both folders for the mode (done once at start, before threads).
void SelectAgentBaseFolder(int mode);
// The base folder (read) and the writable folder (Logs, temp); one argument
// sets both. Each ends with "/".
void SetAgentBaseFolder(const std::wstring& baseFolder, const std::wstring& writableFolder);
void SetAgentBaseFolder(const std::wstring& folder);
std::wstring GetAgentBaseFolder();
std::wstring GetAgentWritableFolder();

// base + "Cfg/" ("" without a base folder), never created.
std::wstring GetAgentCfgFolder();
// base + "cfg/", the folder an earlier install wrote ("" without a base
// folder): read only while "Cfg/" holds no configuration.
std::wstring GetLegacyAgentCfgFolder();
// writable + "temp/" and writable + "Logs/", created (0700) when missing.
std::wstring GetAgentTempFolder();
std::wstring GetAgentLogsFolder();

// Text values under HKLM "Software\Quorvane\Norvik" or "...\Corrivon" (+ "\"
// + subKey when given). Norvik texts are read whatever their type, as at
// most 255 characters of UTF-16 text; Corrivon texts only as REG_SZ or
// REG_EXPAND_SZ of at most 512 characters. "" when missing or unreadable.
std::wstring ReadNorvikValue(const std::wstring& name, const std::wstring& subKey = std::wstring());
std::wstring ReadCorrivonValue(const std::wstring& name, const std::wstring& subKey = std::wstring());
// A REG_DWORD under the Corrivon key; 0 when missing or of another type.
uint32_t ReadCorrivonDword(const std::wstring& name, const std::wstring& subKey = std::wstring());

// Creates the folder and its parents; throws CQvnException(..., 2) when one
// cannot be made.
void ConfirmPathNarrow(const std::wstring& folder);

} // namespace SysTray
