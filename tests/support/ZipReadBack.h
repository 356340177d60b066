#pragma once
// Reads a zip archive back with minizip's unzip and checks it with Info-ZIP
// `unzip -t`, for tests of what our zip writer produced.
#include <minizip/unzip.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace QvTest {

struct CZipEntry {
    std::string name;
    std::string bytes;        // kept only up to the limit given to ReadZip
    uint64_t size = 0;        // uncompressed size from the directory
    uint64_t readSize = 0;    // bytes inflated
    bool allZero = true;      // every inflated byte was 0
    uint32_t dosDate = 0;
    uint32_t flag = 0;
    uint32_t method = 0;
    uint32_t externalAttributes = 0;
    bool crcOk = false;
};

namespace detail {

// minizip's reader compares the 32-bit size fields with (unsigned long)-1,
// which on LP64 never matches, so it misses zip64 sizes: they are read from
// the extra field here.
inline void ApplyZip64Sizes(const unsigned char* extra, std::size_t size, unz_file_info64& info)
{
    for (std::size_t at = 0; at + 4 <= size;) {
        const unsigned id = extra[at] | (extra[at + 1] << 8);
        const std::size_t len = extra[at + 2] | (extra[at + 3] << 8);
        const unsigned char* p = extra + at + 4;
        if (id == 0x0001 && at + 4 + len <= size) {
            const auto read64 = [&p] {
                uint64_t v = 0;
                for (int i = 7; i >= 0; --i)
                    v = (v << 8) | p[i];
                p += 8;
                return v;
            };
            if (info.uncompressed_size == 0xffffffffu && len >= 8)
                info.uncompressed_size = read64();
            if (info.compressed_size == 0xffffffffu && len >= 16)
                info.compressed_size = read64();
        }
        at += 4 + len;
    }
}

} // namespace detail

// Every entry in directory order; `ok` false when the archive or an entry
// cannot be read or an entry's data does not match its size and CRC. The
// compressed bytes come through minizip's raw read and are inflated here.
// Entries larger than `keepLimit` are inflated and checked, not kept.
inline std::vector<CZipEntry> ReadZip(const std::string& path, bool& ok, uint64_t keepLimit = 16u << 20)
{
    std::vector<CZipEntry> entries;
    ok = false;
    unzFile zip = unzOpen64(path.c_str());
    unz_global_info64 global{};
    if (!zip || unzGetGlobalInfo64(zip, &global) != UNZ_OK) {
        if (zip)
            unzClose(zip);
        return entries;
    }
    ok = true;
    // unzGoToFirstFile fails on an archive without entries.
    int rc = global.number_entry == 0 ? UNZ_END_OF_LIST_OF_FILE : unzGoToFirstFile(zip);
    std::vector<unsigned char> in(1 << 20), out(1 << 20);
    const std::vector<unsigned char> zeros(out.size());
    while (rc == UNZ_OK) {
        unz_file_info64 info{};
        char name[4096];
        unsigned char extra[65536];
        int method = 0, level = 0;
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, extra, sizeof extra, nullptr, 0) != UNZ_OK ||
            unzOpenCurrentFile2(zip, &method, &level, 1) != UNZ_OK) {
            ok = false;
            break;
        }
        detail::ApplyZip64Sizes(extra, info.size_file_extra, info);
        CZipEntry e;
        e.name = name;
        e.size = info.uncompressed_size;
        e.dosDate = static_cast<uint32_t>(info.dosDate);
        e.flag = static_cast<uint32_t>(info.flag);
        e.method = static_cast<uint32_t>(info.compression_method);
        e.externalAttributes = static_cast<uint32_t>(info.external_fa);
        z_stream z{};
        bool good = method == Z_DEFLATED && inflateInit2(&z, -MAX_WBITS) == Z_OK;
        uLong crc = crc32(0, nullptr, 0);
        int zr = Z_OK;
        int n;
        while (good && zr != Z_STREAM_END && (n = unzReadCurrentFile(zip, in.data(), static_cast<unsigned>(in.size()))) > 0) {
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(n);
            do {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                zr = inflate(&z, Z_NO_FLUSH);
                if (zr == Z_BUF_ERROR && z.avail_in == 0) {
                    zr = Z_OK; // all input taken; more comes with the next read
                    break;
                }
                if (zr != Z_OK && zr != Z_STREAM_END) {
                    good = false;
                    break;
                }
                const std::size_t got = out.size() - z.avail_out;
                crc = crc32(crc, out.data(), static_cast<uInt>(got));
                e.readSize += got;
                e.allZero = e.allZero && std::memcmp(out.data(), zeros.data(), got) == 0;
                if (info.uncompressed_size <= keepLimit)
                    e.bytes.append(reinterpret_cast<const char*>(out.data()), got);
            } while (zr != Z_STREAM_END && (z.avail_in > 0 || z.avail_out == 0));
        }
        if (method == Z_DEFLATED)
            inflateEnd(&z);
        e.crcOk = good && zr == Z_STREAM_END && crc == info.crc && e.readSize == e.size;
        unzCloseCurrentFile(zip);
        ok = ok && e.crcOk;
        entries.push_back(std::move(e));
        rc = unzGoToNextFile(zip);
    }
    ok = ok && rc == UNZ_END_OF_LIST_OF_FILE;
    unzClose(zip);
    return entries;
}

// Exit code of `unzip -tqq path` (0: every entry tests good), -1 when it
// cannot be run.
inline int UnzipTest(const std::string& path)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        ::execl("/usr/bin/unzip", "unzip", "-tqq", path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A local time (daylight saving as the zone has it) in seconds since the epoch.
inline time_t LocalTime(int year, int month, int day, int hour, int minute, int second)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// The DOS date and time of a local time, worked out by hand.
inline uint32_t DosStamp(int year, int month, int day, int hour, int minute, int second)
{
    return (static_cast<uint32_t>(year - 1980) << 25) | (static_cast<uint32_t>(month) << 21) |
           (static_cast<uint32_t>(day) << 16) | (static_cast<uint32_t>(hour) << 11) |
           (static_cast<uint32_t>(minute) << 5) | static_cast<uint32_t>(second / 2);
}

// The local header at `offset`: its 32-bit size fields and its zip64
// extra field (id 0x0001), if any. `ok` false when no header is there.
struct CLocalHeader {
    bool ok = false;
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    bool hasZip64 = false;
    std::size_t zip64Length = 0;
    uint64_t zip64Uncompressed = 0;
    uint64_t zip64Compressed = 0;
};

inline CLocalHeader ReadLocalHeader(const std::string& path, uint64_t offset)
{
    CLocalHeader h;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return h;
    const auto le = [](const unsigned char* p, int bytes) {
        uint64_t v = 0;
        for (int i = bytes - 1; i >= 0; --i)
            v = (v << 8) | p[i];
        return v;
    };
    unsigned char fixed[30];
    std::vector<unsigned char> rest;
    if (::pread(fd, fixed, sizeof fixed, static_cast<off_t>(offset)) == static_cast<ssize_t>(sizeof fixed) &&
        le(fixed, 4) == 0x04034b50) {
        const std::size_t nameLen = le(fixed + 26, 2), extraLen = le(fixed + 28, 2);
        rest.resize(nameLen + extraLen);
        h.ok = ::pread(fd, rest.data(), rest.size(), static_cast<off_t>(offset + 30)) == static_cast<ssize_t>(rest.size());
        h.compressedSize = static_cast<uint32_t>(le(fixed + 18, 4));
        h.uncompressedSize = static_cast<uint32_t>(le(fixed + 22, 4));
        for (std::size_t at = nameLen; h.ok && at + 4 <= rest.size();) {
            const std::size_t len = le(&rest[at + 2], 2);
            if (le(&rest[at], 2) == 0x0001 && at + 4 + len <= rest.size()) {
                h.hasZip64 = true;
                h.zip64Length = len;
                if (len >= 8)
                    h.zip64Uncompressed = le(&rest[at + 4], 8);
                if (len >= 16)
                    h.zip64Compressed = le(&rest[at + 12], 8);
            }
            at += 4 + len;
        }
    }
    ::close(fd);
    return h;
}

// Sets TZ for the life of the object (a zone off UTC by a non-whole hour
// tells local time from UTC), then puts the old one back.
class CScopedTimeZone {
public:
    explicit CScopedTimeZone(const char* zone)
    {
        if (const char* old = std::getenv("TZ")) {
            m_had = true;
            m_old = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~CScopedTimeZone()
    {
        if (m_had)
            ::setenv("TZ", m_old.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    CScopedTimeZone(const CScopedTimeZone&) = delete;
    CScopedTimeZone& operator=(const CScopedTimeZone&) = delete;

private:
    bool m_had = false;
    std::string m_old;
};

} // namespace QvTest
