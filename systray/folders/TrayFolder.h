#pragma once
// The tray's private folder, <runtime>/traylamp: the host's socket and the
// composed icons live there, so both find it the one same way.
#include <string>

namespace SysTray {

// <runtimeFolder>/traylamp (no trailing "/"), made 0700 when missing. It
// must be a folder of this user's, not a link; a wider mode is narrowed to
// 0700. "" with `error` when it cannot be had so, or when the runtime
// folder is not an absolute path.
std::string PrepareTrayFolder(const std::string& runtimeFolder, std::string& error);

// The same in this process's runtime folder ($XDG_RUNTIME_DIR when
// absolute, else <root>/run/user/<uid>).
std::string OwnTrayFolder(std::string& error);

} // namespace SysTray
