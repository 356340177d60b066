#pragma once
// "Inspect.zip": every regular file below the inspection's base folder
// through the platform's zip writer (names relative to the base with "/",
// UTF-8 flag, DOS times, 64 KiB reads, zip64, no links, the archive itself
// left out, built in a temporary file renamed at close). It runs after the
// engine has stopped, and never changes the process's folder.
#include <functional>
#include <string>

namespace Lookglass {

// Each problem comes to `status` as one line (and to the log). True only
// when the archive was made with every file in it; links and special files
// are left out by design and do not count as failures.
bool ZipInspectionFolder(const std::wstring& baseFolder, const std::wstring& zipPath,
                         const std::function<void(const std::wstring& line)>& status);

} // namespace Lookglass
