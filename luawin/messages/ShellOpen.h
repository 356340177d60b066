#pragma once
// Opening a file or an address for the user at the seat: xdg-open, started
// as that user with the session's environment and no shell.
#include <cstdint>
#include <string>

namespace Sysbind {

// 0 when the program was started; else a code of 32 or less as the shell
// gives them: 2 for a file that does not exist, 5 when nobody is logged on
// at the seat (or the file cannot be looked at), 31 when xdg-open cannot run.
uint32_t ShellOpenTarget(const std::string& target);

// Whether the text is an address ("https://...", "mailto:..."), not a path:
// a scheme of two or more characters and a colon.
bool IsAddress(const std::string& target);

} // namespace Sysbind
