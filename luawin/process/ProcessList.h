#pragma once
// The processes as the module's lists see them: the file name of each
// one's program, else its command name (at most 15 bytes, cut by the
// kernel), compared without regard to ASCII letter case.
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Sysbind {

// visit(pid, name, fromComm) for each process until it returns false;
// false when /proc cannot be read.
bool ForEachProcessName(const std::function<bool(pid_t, const std::string&, bool fromComm)>& visit);

// A process's name against a wanted one. A name from the command name may
// be cut: its 15 bytes then match the wanted name's first 15.
bool NameMatches(const std::string& name, bool fromComm, const std::string& wanted);

// IsProcessRunning's list: pieces between "|" (empty ones skipped), trimmed
// of white space; a piece that trims to nothing ends the list there.
std::vector<std::string> SplitProcessNames(const std::string& list);

// The pid of the first process of the first name that runs, else 0; one
// walk over /proc for all the names.
pid_t FindFirstProcess(const std::vector<std::string>& names);

// The full path of the process's program, however long; 0 or a Windows code.
uint32_t ReadProcessExePath(pid_t pid, std::string& path);

} // namespace Sysbind
