#pragma once
// Reads a zip archive back with minizip's unzip and checks it with Info-ZIP
// `unzip -t`, for tests of what our zip writer produced.
#include "platform/zip/Zip64Extra.h"

#include <minizip/unzip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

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

// minizip leaves zip64 sizes at 0xFFFFFFFF: the product's reading of the
// extra field puts them right.
inline void ApplyZip64Sizes(const unsigned char* extra, std::size_t size, unz_file_info64& info)
{
    std::uint64_t uncompressed = info.uncompressed_size, compressed = info.compressed_size;
    Platform::ApplyZip64Sizes(extra, size, uncompressed, compressed);
    info.uncompressed_size = uncompressed;
    info.compressed_size = compressed;
}

// A raw deflate stream checked without writing its output, for entries of
// gigabytes of zeros (a sparse file): inflating them costs far more than
// making them. True when the stream is complete and well formed and every
// byte it stands for is 0 (literals 0, copies only from what came before,
// stored bytes 0); `length` is then its output's size. The decoding is the
// canonical one of RFC 1951 (after zlib's puff), bit by bit.
class CZeroDeflate {
public:
    static bool Check(const unsigned char* data, std::size_t size, uint64_t& length)
    {
        CZeroDeflate d(data, size);
        length = 0;
        for (bool last = false; !last;) {
            last = d.Bits(1) == 1;
            const uint32_t type = d.Bits(2);
            const bool ok = type == 0 ? d.Stored(length)
                            : type == 1 ? d.Fixed(length)
                            : type == 2 ? d.Dynamic(length)
                                        : false;
            if (!ok || d.m_failed)
                return false;
        }
        return true;
    }

private:
    struct CCode {
        uint16_t count[16] = {};
        uint16_t symbol[288] = {};
    };

    CZeroDeflate(const unsigned char* data, std::size_t size) : m_data(data), m_size(size) {}

    uint32_t Bits(int need)
    {
        uint64_t value = m_bits;
        while (m_count < need) {
            if (m_at == m_size) {
                m_failed = true;
                return 0;
            }
            value |= static_cast<uint64_t>(m_data[m_at++]) << m_count;
            m_count += 8;
        }
        m_bits = value >> need;
        m_count -= need;
        return static_cast<uint32_t>(value & ((1ull << need) - 1));
    }

    // 0 complete, above 0 incomplete, below 0 over-subscribed.
    static int Build(CCode& code, const uint8_t* lengths, int n)
    {
        code = CCode{};
        for (int s = 0; s < n; ++s)
            code.count[lengths[s]]++;
        if (code.count[0] == n)
            return 0;
        int left = 1;
        for (int len = 1; len < 16; ++len) {
            left = (left << 1) - code.count[len];
            if (left < 0)
                return left;
        }
        uint16_t offsets[16] = {};
        for (int len = 1; len < 15; ++len)
            offsets[len + 1] = static_cast<uint16_t>(offsets[len] + code.count[len]);
        for (int s = 0; s < n; ++s)
            if (lengths[s] != 0)
                code.symbol[offsets[lengths[s]]++] = static_cast<uint16_t>(s);
        return left;
    }

    int Decode(const CCode& code)
    {
        int value = 0, first = 0, index = 0;
        for (int len = 1; len < 16; ++len) {
            value |= static_cast<int>(Bits(1));
            if (m_failed)
                return -1;
            const int count = code.count[len];
            if (value - count < first)
                return code.symbol[index + (value - first)];
            index += count;
            first = (first + count) << 1;
            value <<= 1;
        }
        return -1;
    }

    bool Stored(uint64_t& length)
    {
        m_bits = 0;
        m_count = 0;
        if (m_at + 4 > m_size)
            return false;
        const unsigned len = m_data[m_at] | (m_data[m_at + 1] << 8);
        const unsigned notLen = m_data[m_at + 2] | (m_data[m_at + 3] << 8);
        m_at += 4;
        if (len != (~notLen & 0xffffu) || m_at + len > m_size)
            return false;
        for (unsigned i = 0; i < len; ++i)
            if (m_data[m_at + i] != 0)
                return false;
        m_at += len;
        length += len;
        return true;
    }

    bool Codes(const CCode& lengthCode, const CCode& distanceCode, uint64_t& length)
    {
        static const uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        static const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        static const uint16_t kDistanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                                   33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                                   1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
        static const uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                   6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
        for (;;) {
            const int symbol = Decode(lengthCode);
            if (symbol < 0 || (symbol < 256 && symbol != 0))
                return false;
            if (symbol == 256)
                return true;
            if (symbol == 0) {
                ++length;
                continue;
            }
            const int l = symbol - 257;
            if (l >= 29)
                return false;
            const uint32_t copy = kLengthBase[l] + Bits(kLengthExtra[l]);
            const int d = Decode(distanceCode);
            if (d < 0 || d >= 30)
                return false;
            const uint32_t distance = kDistanceBase[d] + Bits(kDistanceExtra[d]);
            if (m_failed || distance > length)
                return false;
            length += copy;
        }
    }

    bool Fixed(uint64_t& length)
    {
        uint8_t lengths[288 + 30];
        for (int s = 0; s < 288; ++s)
            lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        for (int s = 288; s < 288 + 30; ++s)
            lengths[s] = 5;
        CCode lengthCode, distanceCode;
        Build(lengthCode, lengths, 288);
        Build(distanceCode, lengths + 288, 30);
        return Codes(lengthCode, distanceCode, length);
    }

    bool Dynamic(uint64_t& length)
    {
        static const uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        const int nlen = static_cast<int>(Bits(5)) + 257;
        const int ndist = static_cast<int>(Bits(5)) + 1;
        const int ncode = static_cast<int>(Bits(4)) + 4;
        if (m_failed || nlen > 286 || ndist > 30)
            return false;
        uint8_t lengths[320] = {};
        for (int i = 0; i < ncode; ++i)
            lengths[kOrder[i]] = static_cast<uint8_t>(Bits(3));
        CCode lengthCode, distanceCode;
        if (m_failed || Build(lengthCode, lengths, 19) != 0)
            return false;
        for (int i = 0; i < nlen + ndist;) {
            int symbol = Decode(lengthCode);
            if (symbol < 0)
                return false;
            if (symbol < 16) {
                lengths[i++] = static_cast<uint8_t>(symbol);
                continue;
            }
            uint8_t value = 0;
            int repeat;
            if (symbol == 16) {
                if (i == 0)
                    return false;
                value = lengths[i - 1];
                repeat = 3 + static_cast<int>(Bits(2));
            } else if (symbol == 17) {
                repeat = 3 + static_cast<int>(Bits(3));
            } else {
                repeat = 11 + static_cast<int>(Bits(7));
            }
            if (m_failed || i + repeat > nlen + ndist)
                return false;
            while (repeat--)
                lengths[i++] = value;
        }
        if (lengths[256] == 0)
            return false;
        // As zlib: an incomplete code only when it has one symbol.
        int error = Build(lengthCode, lengths, nlen);
        if (error < 0 || (error > 0 && nlen - lengthCode.count[0] != 1))
            return false;
        error = Build(distanceCode, lengths + nlen, ndist);
        if (error < 0 || (error > 0 && ndist - distanceCode.count[0] != 1))
            return false;
        return Codes(lengthCode, distanceCode, length);
    }

    const unsigned char* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
    uint64_t m_bits = 0;
    int m_count = 0;
    bool m_failed = false;
};

// The CRC-32 of `length` zero bytes, from the one of a single byte by
// doubling (zlib's crc32_combine), without reading them.
inline uLong ZerosCrc(uint64_t length)
{
    const unsigned char zero = 0;
    uLong result = crc32(0, nullptr, 0), block = crc32(0, &zero, 1);
    uint64_t blockLength = 1;
    for (; length != 0; length >>= 1) {
        if (length & 1)
            result = crc32_combine64(result, block, static_cast<z_off64_t>(blockLength));
        block = crc32_combine64(block, block, static_cast<z_off64_t>(blockLength));
        blockLength <<= 1;
    }
    return result;
}

// Reads the current entry's compressed bytes whole (raw, opened with
// unzOpenCurrentFile2(..., 1)); false when they are more than `limit`.
inline bool ReadRaw(unzFile zip, uint64_t compressedSize, uint64_t limit, std::vector<unsigned char>& raw)
{
    if (compressedSize > limit)
        return false;
    raw.resize(static_cast<std::size_t>(compressedSize));
    std::size_t got = 0;
    while (got < raw.size()) {
        const int n = unzReadCurrentFile(zip, raw.data() + got,
                                         static_cast<unsigned>(std::min<std::size_t>(raw.size() - got, 1u << 30)));
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    raw.resize(got);
    return got == compressedSize;
}

} // namespace detail

// Every entry in directory order; `ok` false when the archive or an entry
// cannot be read or an entry's data does not match its size and CRC. The
// compressed bytes come through minizip's raw read and are inflated here.
// Entries larger than `keepLimit` are checked, not kept; those of zeros
// only (a sparse file) on their compressed bytes, without inflating them.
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
        // A large entry of zeros is checked on its compressed bytes alone;
        // any other is inflated (read afresh) below.
        std::vector<unsigned char> raw;
        uint64_t zeroLength = 0;
        if (method == Z_DEFLATED && info.uncompressed_size > keepLimit &&
            detail::ReadRaw(zip, info.compressed_size, 64u << 20, raw) &&
            detail::CZeroDeflate::Check(raw.data(), raw.size(), zeroLength)) {
            CZipEntry e;
            e.name = name;
            e.size = info.uncompressed_size;
            e.readSize = zeroLength;
            e.dosDate = static_cast<uint32_t>(info.dosDate);
            e.flag = static_cast<uint32_t>(info.flag);
            e.method = static_cast<uint32_t>(info.compression_method);
            e.externalAttributes = static_cast<uint32_t>(info.external_fa);
            e.crcOk = detail::ZerosCrc(zeroLength) == info.crc && e.readSize == e.size;
            unzCloseCurrentFile(zip);
            ok = ok && e.crcOk;
            entries.push_back(std::move(e));
            rc = unzGoToNextFile(zip);
            continue;
        }
        if (!raw.empty() && (unzCloseCurrentFile(zip) != UNZ_OK || unzOpenCurrentFile2(zip, &method, &level, 1) != UNZ_OK)) {
            ok = false;
            break;
        }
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
// cannot be run. posix_spawn, not fork: the test program may run threads.
inline int UnzipTest(const std::string& path)
{
    std::string program = "/usr/bin/unzip", name = "unzip", quiet = "-tqq", archive = path;
    char* argv[] = {name.data(), quiet.data(), archive.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
        return -1;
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
