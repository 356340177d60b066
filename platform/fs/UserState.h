#pragma once
// The per-user folder where a program keeps what it writes for its user
// (logs, temporary files, caches): the XDG state home, so that programs
// that run as the signed-in user never write to the machine's folders.
#include <string>

namespace Platform {

// $XDG_STATE_HOME when set and absolute, else the home folder +
// "/.local/state"; then "/<company>/<product>/". False (and `folder`
// untouched) when a name is not a plain folder name or no home folder is
// known. Nothing is created.
bool UserStateFolder(const std::string& company, const std::string& product, std::string& folder);

// The folder an inspection of this computer writes to (the tray's
// "-Inspect" base folder and the inspection program's default):
// UserStateFolder + "SystemProbe/". Same failures; nothing is created.
bool UserInspectionFolder(const std::string& company, const std::string& product, std::string& folder);

} // namespace Platform
