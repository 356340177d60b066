#pragma once
// The inspection program's start-up: one copy at a time, its own names for
// the named objects, and its folders (the engine folder is only read; all
// that an inspection writes lies below its base folder).
#include "platform/ipc/InstanceLock.h"

#include <string>

namespace Lookglass {

// The single-instance name; the lock file under <root>/run/quorvane/ is
// named after it without "Global\".
inline constexpr wchar_t kInstanceName[] = L"Global\\Lookglass-E8E08FF4-F4BF-C04E-58F9-DA4260C856D1";
// The named-object namespace of the inspection: its names without
// "Global\" (the stop events among them) are its own, so it never stops
// the agent's scripts nor is stopped by them.
inline constexpr char kIpcNamespace[] = "lookglass";

// Sets the named-object layer's namespace variable: call before the
// program's first thread.
void UseOwnIpcNamespace();

// flock on <root>/run/quorvane/<name>.lock, held while the object lives.
class CInstanceLock {
public:
    // False when another process holds it (error empty) or the file cannot
    // be made (error says why).
    bool Take(std::wstring& error);
    static std::string LockPath();

private:
    Platform::CInstanceLock m_lock;
};

// The folder of the engine library (Rulewright), ending with "/".
std::wstring RulewrightFolder();

// The base folder: `requested` (option -b) must be absolute; it is made
// (0700, parents too) when missing and refused when it is a symbolic link,
// not a folder or another user's. Empty: the user's inspection folder
// (state folder + "SystemProbe/"). The result ends with "/".
bool ResolveBaseFolder(const std::wstring& requested, std::wstring& base, std::wstring& error);

// Hands the base folder to the engine (SetRulewrightBaseFolder), then below
// it, in this order: Logs/ (made), the log files of the
// application "Lucenta" there, Policies/ (made), the repository without
// persist-all serialized to Policies/Repository.xml. That file is written
// encrypted under the machine key: where this process cannot (a user's run,
// the key being root's), the repository keeps no file and `note` says why
// (logged as a warning); the inspection runs on.
bool PrepareInspectionFolders(const std::wstring& base, std::wstring& error, std::wstring& note);

} // namespace Lookglass
