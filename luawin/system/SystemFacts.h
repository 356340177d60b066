#pragma once
// The machine facts behind sysbind's system functions, read from /proc,
// /etc and uname and kept apart from the Lua glue so that fixture files and
// fuzzers reach them. Each reader takes its root folder ("/" on the machine;
// a fixture tree in tests): these are facts of the system, so QUORVANE_ROOT,
// which moves the agent's own files, never moves them.
#include "platform/text/Locale.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Sysbind {

// The root folder joined with an absolute path ("/" + "/proc" is "/proc").
std::string UnderRoot(const std::string& root, const std::string& path);
// A whole small file (kernel files report a size of 0, so it reads to the
// end); false with errno set when it cannot be read.
bool ReadSmallFile(const std::string& path, std::string& out, std::size_t limit = 1 << 20);
// A sysfs attribute's text without its line end; false with errno set
// (and `out` empty).
bool ReadAttribute(const std::string& path, std::string& out);
// A sysfs attribute holding an unsigned number: decimal, or hexadecimal
// after "0x" as link flags are written; false with errno set, EINVAL when
// the text is no such number.
bool ReadAttributeNumber(const std::string& path, uint64_t& out);

// /proc/meminfo: the figures GlobalMemoryStatusEx needs, in KiB.
class CMemInfo {
public:
    // Lines "Name:   value kB"; lines that do not read so are skipped.
    static CMemInfo Parse(std::string_view text);

    bool HasTotal() const { return m_haveTotal; }
    uint64_t Value(std::string_view name) const; // 0 when absent
    // Memory that can be had without swapping: MemAvailable, or on old
    // kernels MemFree + Buffers + Cached.
    uint64_t Available() const;

private:
    std::vector<std::pair<std::string, uint64_t>> m_values;
    bool m_haveTotal = false;
};

struct SMemoryStatus {
    uint32_t load = 0; // percent of physical memory in use
    uint64_t totalPhys = 0, availPhys = 0;
    uint64_t totalPageFile = 0, availPageFile = 0; // the commit limit and what is left of it
    uint64_t totalVirtual = 0, availVirtual = 0;
    uint64_t availExtendedVirtual = 0;
};

// `vmSizeKiB` is the process's own address space in use (VmSize).
SMemoryStatus MemoryStatusFrom(const CMemInfo& info, uint64_t vmSizeKiB, uint64_t addressSpaceKiB);

// /proc/cpuinfo with uname's machine name: the processor facts
// GetSystemInfo reports.
struct SProcessorFacts {
    uint32_t architecture = 0xFFFF; // PROCESSOR_ARCHITECTURE_UNKNOWN
    uint32_t count = 0;             // "processor" entries
    uint32_t level = 0;
    uint32_t revision = 0;
};
SProcessorFacts ParseCpuInfo(std::string_view text, std::string_view machine);

// The kernel release ("6.1.0-18-amd64") as major, minor, build.
struct SKernelVersion {
    uint32_t major = 0, minor = 0, build = 0;
};
SKernelVersion ParseKernelRelease(std::string_view release);
// GetVersion's packed word: major, minor, then the build in the high half
// (15 bits: the top bit set would mean "not NT").
uint32_t PackedVersion(const SKernelVersion& v);
// PRETTY_NAME of an os-release text, its quotes and escapes removed; empty
// when there is none.
std::string PrettyName(std::string_view osRelease);
// PRETTY_NAME of <root>/etc/os-release, else <root>/usr/lib/os-release.
std::string ReadPrettyName(const std::string& root);

// A locale name as a Windows language identifier (platform/text/Locale.h).
using Platform::LocaleToLcid;
// The system's languages, most preferred first, from <root>/etc/default/locale
// or <root>/etc/locale.conf (LANGUAGE, then LANG): the identifiers, unknown
// ones left out, each once. No setting at all is the C locale (1033).
std::vector<uint32_t> SystemLanguages(const std::string& root);

// Minutes east of UTC as GetTimeZoneBias writes them: a sign taken from the
// whole offset, then hours and minutes ("-0030" half an hour west of UTC).
std::string FormatBias(long minutesEast);

// A version 4 GUID text from 16 random bytes: lower-case, four hyphens.
std::string FormatGuidV4(const unsigned char (&bytes)[16]);

} // namespace Sysbind
