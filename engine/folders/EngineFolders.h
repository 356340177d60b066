#pragma once
// Small helpers several parts of the engine share: the agent's folders, the
// engine's own folder, XML escaping, and DWORD values under the product key
// HKLM "Software\Quorvane\Corrivon". Only the agent's folders are kept
// here, as the host handed them over; the rest keep no state. Folders end
// with "/".
#include "platform/product/AgentFolders.h"

#include <cstdint>
#include <functional>
#include <string>

// The agent's folders as the host gave them (SetRulewrightBaseFolder): the
// engine keeps them here only, and hands them on to the libraries it uses
// (the database layer, the certificate bundle). Unset, the base is empty.
// Only the engine's start reads them back: it hands the objects it makes a
// source (EngineAgentFolders itself), so a later change still reaches them.
Platform::CAgentFolders EngineAgentFolders();
void SetEngineAgentFolders(const Platform::CAgentFolders& folders);

// Where an object reads the agent's folders at the moment it needs them.
// Empty: no folders (the base is empty).
using AgentFoldersSource = std::function<Platform::CAgentFolders()>;
inline Platform::CAgentFolders ReadAgentFolders(const AgentFoldersSource& source)
{
    return source ? source() : Platform::CAgentFolders();
}
// The folder of the file that holds this code (the engine library, or the
// program it is linked into), ending with "/"; the program's folder when
// that file cannot be told.
std::wstring GetEngineFolder();

// "&" first, then "<", ">", the double quote and the apostrophe.
std::wstring XmlEscape(const std::wstring& text);

// The value's first 4 bytes, whatever its type; 0 when the key (product key,
// or product key + "\" + subKey when subKey is not empty) or the value
// cannot be read, or the value holds more than 4 bytes.
uint32_t ReadCorrivonRegDword(const std::wstring& valueName, const std::wstring& subKey);
// 0 when the value exists and fits in 4 bytes, else the Windows code of the
// step that failed (opening the key, or the query: ERROR_MORE_DATA for a
// longer value).
uint32_t CorrivonRegValueExists(const std::wstring& valueName, const std::wstring& subKey);
// Whether the agent database is to be re-keyed: true unless "RecryptDb"
// exists and is 0 (value names ignore case).
bool IsRecryptDbSet();
