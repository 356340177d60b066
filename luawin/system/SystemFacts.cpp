#include "luawin/system/SystemFacts.h"

#include "platform/text/Locale.h"
#include "platform/text/TextUtil.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace Sysbind {

namespace {

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Leading decimal digits; false when there are none or they overflow.
bool ParseDecimal(std::string_view s, uint64_t& out, std::size_t* used = nullptr)
{
    uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
        const uint64_t d = static_cast<uint64_t>(s[i] - '0');
        if (v > (UINT64_MAX - d) / 10)
            return false;
        v = v * 10 + d;
    }
    if (i == 0)
        return false;
    out = v;
    if (used)
        *used = i;
    return true;
}

// A number as cpuinfo writes it: decimal, or hexadecimal after "0x".
uint64_t CpuNumber(std::string_view s)
{
    uint64_t v = 0;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        for (char c : s.substr(2)) {
            const int d = Platform::HexDigitValue(c);
            if (d < 0 || v > (UINT64_MAX >> 4))
                break;
            v = v << 4 | static_cast<uint64_t>(d);
        }
        return v;
    }
    ParseDecimal(s, v);
    return v;
}

template <typename Fn>
void ForEachLine(std::string_view text, Fn&& fn)
{
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        fn(text.substr(0, nl));
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
}

// KEY=value lines of a shell-style settings file (os-release, locale):
// the value of `key`, its quotes and backslash escapes removed.
bool ShellValue(std::string_view text, std::string_view key, std::string& out)
{
    bool found = false;
    ForEachLine(text, [&](std::string_view line) {
        line = Trim(line);
        if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=')
            return;
        std::string_view v = line.substr(key.size() + 1);
        std::string value;
        char quote = 0;
        if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
            quote = v.front();
            v.remove_prefix(1);
        }
        for (std::size_t i = 0; i < v.size(); ++i) {
            const char c = v[i];
            if (quote && c == quote)
                break;
            if (c == '\\' && quote != '\'' && i + 1 < v.size()) {
                value += v[++i];
                continue;
            }
            value += c;
        }
        out = value; // the last assignment wins, as in a shell
        found = true;
    });
    return found;
}

} // namespace

std::string UnderRoot(const std::string& root, const std::string& path)
{
    if (root.empty() || root == "/")
        return path;
    return (root.back() == '/' ? root.substr(0, root.size() - 1) : root) + path;
}

bool ReadSmallFile(const std::string& path, std::string& out, std::size_t limit)
{
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close(fd);
            errno = err;
            return false;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > limit) {
            ::close(fd);
            errno = EFBIG;
            return false;
        }
    }
    ::close(fd);
    return true;
}

bool ReadAttribute(const std::string& path, std::string& out)
{
    if (!ReadSmallFile(path, out, 64 << 10))
        return false;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
        out.pop_back();
    return true;
}

bool ReadAttributeNumber(const std::string& path, uint64_t& out)
{
    std::string text;
    if (!ReadAttribute(path, text))
        return false;
    const bool hex = text.size() > 2 && text[0] == '0' && text[1] == 'x';
    const std::string_view digits = hex ? std::string_view(text).substr(2) : std::string_view(text);
    // Not a number: say so, or the caller reports an older errno.
    if (digits.empty() || digits.size() > (hex ? 16u : 19u)) {
        errno = EINVAL;
        return false;
    }
    uint64_t v = 0;
    for (char c : digits) {
        const int d = hex ? Platform::HexDigitValue(c) : IsDigit(c) ? c - '0' : -1;
        if (d < 0) {
            errno = EINVAL;
            return false;
        }
        v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    }
    out = v;
    return true;
}

CMemInfo CMemInfo::Parse(std::string_view text)
{
    CMemInfo info;
    ForEachLine(text, [&](std::string_view line) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return;
        std::string_view rest = Trim(line.substr(colon + 1));
        uint64_t v = 0;
        std::size_t used = 0;
        if (!ParseDecimal(rest, v, &used))
            return;
        rest = Trim(rest.substr(used));
        // Every size is in kB; the counters (HugePages_Total) have no unit.
        if (!rest.empty() && rest != "kB")
            return;
        const std::string name(line.substr(0, colon));
        if (name == "MemTotal")
            info.m_haveTotal = true;
        info.m_values.emplace_back(name, v);
    });
    return info;
}

uint64_t CMemInfo::Value(std::string_view name) const
{
    for (const auto& [n, v] : m_values)
        if (n == name)
            return v;
    return 0;
}

uint64_t CMemInfo::Available() const
{
    for (const auto& [n, v] : m_values)
        if (n == "MemAvailable")
            return std::min(v, Value("MemTotal"));
    const uint64_t free = Value("MemFree"), buffers = Value("Buffers"), cached = Value("Cached");
    const uint64_t sum = free + std::min(buffers, UINT64_MAX / 4) + std::min(cached, UINT64_MAX / 4);
    return std::min(sum < free ? UINT64_MAX : sum, Value("MemTotal"));
}

SMemoryStatus MemoryStatusFrom(const CMemInfo& info, uint64_t vmSizeKiB, uint64_t addressSpaceKiB)
{
    SMemoryStatus s;
    s.totalPhys = info.Value("MemTotal");
    s.availPhys = info.Available();
    if (s.totalPhys)
        s.load = static_cast<uint32_t>(static_cast<unsigned __int128>(s.totalPhys - s.availPhys) * 100 / s.totalPhys);
    // Windows' page file total is its commit limit (memory plus page files);
    // Linux keeps the same figure as CommitLimit.
    s.totalPageFile = info.Value("CommitLimit");
    const uint64_t committed = info.Value("Committed_AS");
    s.availPageFile = committed < s.totalPageFile ? s.totalPageFile - committed : 0;
    s.totalVirtual = addressSpaceKiB;
    s.availVirtual = vmSizeKiB < addressSpaceKiB ? addressSpaceKiB - vmSizeKiB : 0;
    return s;
}

SProcessorFacts ParseCpuInfo(std::string_view text, std::string_view machine)
{
    SProcessorFacts f;
    if (machine == "x86_64")
        f.architecture = 9; // AMD64
    else if (machine == "aarch64" || machine == "arm64")
        f.architecture = 12; // ARM64
    else if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86")
        f.architecture = 0; // INTEL
    else if (machine.compare(0, 3, "arm") == 0)
        f.architecture = 5; // ARM
    else if (machine == "ia64")
        f.architecture = 6;

    // The first processor's block describes the level and revision.
    uint64_t family = 0, model = 0, stepping = 0, armArch = 0, variant = 0, armRevision = 0;
    ForEachLine(text, [&](std::string_view line) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return;
        const std::string_view key = Trim(line.substr(0, colon));
        const std::string_view value = Trim(line.substr(colon + 1));
        if (key == "processor") {
            // Old 32-bit ARM kernels also name the model "Processor".
            uint64_t n = 0;
            if (ParseDecimal(value, n))
                ++f.count;
            return;
        }
        if (f.count > 1)
            return;
        if (key == "cpu family")
            family = CpuNumber(value);
        else if (key == "model")
            model = CpuNumber(value);
        else if (key == "stepping")
            stepping = CpuNumber(value);
        else if (key == "CPU architecture")
            armArch = CpuNumber(value);
        else if (key == "CPU variant")
            variant = CpuNumber(value);
        else if (key == "CPU revision")
            armRevision = CpuNumber(value);
    });
    if (f.architecture == 12 || f.architecture == 5) {
        // ARM has no family and model: the architecture version is the
        // level, variant and revision the revision ("r1p2" is 0x0102).
        f.level = static_cast<uint32_t>(std::min<uint64_t>(armArch, 0xFFFF));
        f.revision = static_cast<uint32_t>((std::min<uint64_t>(variant, 0xFF) << 8) | std::min<uint64_t>(armRevision, 0xFF));
    } else {
        // x86 as Windows reports it: the family is the level, the model and
        // stepping the revision's two bytes.
        f.level = static_cast<uint32_t>(std::min<uint64_t>(family, 0xFFFF));
        f.revision = static_cast<uint32_t>((std::min<uint64_t>(model, 0xFF) << 8) | std::min<uint64_t>(stepping, 0xFF));
    }
    return f;
}

SKernelVersion ParseKernelRelease(std::string_view release)
{
    SKernelVersion v;
    uint32_t* parts[] = {&v.major, &v.minor, &v.build};
    for (uint32_t* p : parts) {
        uint64_t n = 0;
        std::size_t used = 0;
        if (!ParseDecimal(release, n, &used))
            break;
        *p = static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
        release.remove_prefix(used);
        if (release.empty() || release.front() != '.')
            break;
        release.remove_prefix(1);
    }
    return v;
}

uint32_t PackedVersion(const SKernelVersion& v)
{
    return (v.major & 0xFF) | (v.minor & 0xFF) << 8 | (std::min<uint32_t>(v.build, 0x7FFF) << 16);
}

std::string PrettyName(std::string_view osRelease)
{
    std::string name;
    ShellValue(osRelease, "PRETTY_NAME", name);
    return name;
}

std::string ReadPrettyName(const std::string& root)
{
    std::string text;
    if (ReadSmallFile(UnderRoot(root, "/etc/os-release"), text) ||
        ReadSmallFile(UnderRoot(root, "/usr/lib/os-release"), text))
        return PrettyName(text);
    return {};
}

std::vector<uint32_t> SystemLanguages(const std::string& root)
{
    std::string text;
    if (!ReadSmallFile(UnderRoot(root, "/etc/default/locale"), text))
        ReadSmallFile(UnderRoot(root, "/etc/locale.conf"), text);
    std::vector<std::string> names;
    std::string language, lang;
    if (ShellValue(text, "LANGUAGE", language)) {
        std::string_view rest = language;
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            if (colon != 0)
                names.emplace_back(rest.substr(0, colon));
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
    names.push_back(ShellValue(text, "LANG", lang) && !lang.empty() ? lang : "C");
    std::vector<uint32_t> ids;
    for (const std::string& n : names) {
        const uint32_t id = LocaleToLcid(n);
        if (id && std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(id);
    }
    return ids;
}

std::string FormatBias(long minutesEast)
{
    // The sign belongs to the whole offset: the hours of "-0030" are zero,
    // and a signed zero hour would lose it.
    const char sign = minutesEast < 0 ? '-' : '+';
    const unsigned long m = minutesEast < 0 ? 0UL - static_cast<unsigned long>(minutesEast) : static_cast<unsigned long>(minutesEast);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%c%02lu%02lu", sign, m / 60, m % 60);
    return buf;
}

std::string FormatGuidV4(const unsigned char (&in)[16])
{
    unsigned char b[16];
    std::copy(std::begin(in), std::end(in), b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40); // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80); // RFC 4122 variant
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            s += '-';
        s += kHex[b[i] >> 4];
        s += kHex[b[i] & 0xF];
    }
    return s;
}

} // namespace Sysbind
