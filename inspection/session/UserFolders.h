#pragma once
// Where the inspection puts what is meant for the user who runs it (the zip,
// the suggested copy of the report): folders that user may write, never the
// program's folder.
#include <string>

namespace Lookglass {

// The user's desktop (xdg-user-dirs) when it is a folder this process may
// make files in, ending with "/"; "" otherwise.
std::wstring DesktopFolder();

// The folder the copy of the report is suggested in, ending with "/": the
// desktop, else the home folder, each only when this process may make files
// there, else the temporary folder.
std::wstring ReportCopyFolder();

} // namespace Lookglass
