#pragma once
// Trimming the process's working set: the allocator hands its free pages
// back to the system (glibc's malloc_trim), the nearest thing here to
// letting the system page the process out.
namespace Platform {

// True when memory was given back.
bool TrimWorkingSet();

} // namespace Platform
