#pragma once
// Thread names as ps, top, gdb and /proc/<pid>/task/<tid>/comm show them:
// the kernel keeps at most 15 bytes, so the name is cut there at a whole
// character (UTF-8).
#include <string>

namespace Platform {

// The kernel's form of a name: UTF-8, whole characters, at most 15 bytes.
std::string KernelThreadName(const std::wstring& name);

// Names the calling thread; an empty name leaves the name it has (the
// program's). False when the kernel refused it.
bool SetCurrentThreadName(const std::wstring& name);

} // namespace Platform
