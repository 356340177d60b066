#pragma once
// Whether the tray program runs: a walk over /proc for "Traylamp".
#include <string>

namespace Wardkeep {

inline constexpr char kTrayProgramName[] = "Traylamp";

// True when a process whose program is `name` (letter case aside, as the
// process list was read on Windows) runs under `procFolder`.
bool IsProgramRunning(const std::string& name, const std::string& procFolder = "/proc");

} // namespace Wardkeep
