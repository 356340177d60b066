/*
 * Finds the version note in an ELF file and turns its descriptor into a key-to-value map. The path
 * and memory entry points only supply a read callback; the callback overload runs one CElfParser,
 * which reads the header, picks a layout and byte order, and scans the section table and then, if
 * needed, the program header table. Both scans narrow down from table to note region to single
 * note. Once the ELF header is read, damage in one place does not stop the search, but a read
 * failure does.
 */
#include "platform/version/ElfVersionNote.h"

#include "platform/fs/BelowBase.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Platform {
namespace {

constexpr uint32_t kShtNote = 7;
constexpr uint32_t kPtNote = 4;
// Header tables and note regions larger than this are not ours to read.
constexpr uint64_t kMaxTableBytes = 16u << 20;
// Region sizes come from the file, so this bounds the buffer that ScanRegion allocates even when
// the file is long enough to hold more.
constexpr uint64_t kMaxNoteRegion = 4u << 20;

// Field access in the file's byte order, always within a checked buffer.
class CFieldReader {
public:
    explicit CFieldReader(bool bigEndian) : m_big(bigEndian) {}

    // Folds bytes in from the most significant down: for the little-endian bytes 34 12, idx runs
    // 1, 0 and v becomes 0x12, then 0x1234. The caller must already know that `width` bytes exist
    // at p.
    uint64_t Get(const unsigned char* p, std::size_t width) const
    {
        uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const std::size_t idx = m_big ? i : width - 1 - i;
            v = (v << 8) | p[idx];
        }
        return v;
    }

private:
    bool m_big;
};

// Offsets and widths of the header fields for one ELF class.
struct CLayout {
    bool is64;
    std::size_t ehdrSize, addrWidth;
    std::size_t phoffAt, shoffAt, phentAt, phnumAt, shentAt, shnumAt;
    std::size_t shdrSize, shTypeAt, shOffsetAt, shSizeAt, shAlignAt;
    std::size_t phdrSize, phTypeAt, phOffsetAt, phFileszAt, phAlignAt;
};

// The values are positional and must follow the member order of CLayout. The section and program
// header sizes serve as minimum entry sizes; a file may use larger entries.
constexpr CLayout kElf32 = {false, 52, 4, 28, 32, 42, 44, 46, 48, 40, 4, 16, 20, 32, 32, 0, 4, 16, 28};
constexpr CLayout kElf64 = {true, 64, 8, 32, 40, 54, 56, 58, 60, 64, 4, 24, 32, 48, 56, 0, 8, 32, 48};

// A region [offset, offset + size) that lies inside a file of `fileSize` bytes.
bool InFile(uint64_t offset, uint64_t size, uint64_t fileSize)
{
    // No sum is formed, so nothing can wrap: offset 2^64 - 5 with size 10 would add up to 5, but
    // fails the first test. That test also keeps the subtraction from going below zero.
    return offset <= fileSize && size <= fileSize - offset;
}

uint64_t AlignUp(uint64_t v, uint64_t a)
{
    // The mask needs `a` to be a power of two: 30 with a = 4 gives 33 & ~3 = 32.
    return (v + a - 1) & ~(a - 1);
}

// From ReadTable, Found only means that the table was loaded; from the scans it means that the
// note was parsed.
enum class RegionResult { Found, None, Malformed };

// Splits the descriptor into "key=value" strings; text after the last NUL
// and strings without "=" are not entries.
void ParseDescriptor(const unsigned char* desc, std::size_t size, ElfVersionStrings& strings)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (desc[i] != 0)
            continue;
        std::string entry(reinterpret_cast<const char*>(desc) + start, i - start);
        start = i + 1;
        const std::size_t eq = entry.find('=');
        // The first "=" separates, so "a=b=c" gives key "a" and value "b=c". An empty key is
        // dropped, an empty value is kept.
        if (eq == std::string::npos || eq == 0)
            continue;
        // emplace does not overwrite, so the first of two entries with the same key wins.
        strings.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
}

// Walks notes laid end to end: a 12-byte header, the name, then the descriptor, with padding up to
// `align` after each of the last two. Offsets count from the start of the region. A 9-byte name in
// the first note runs from 12 to 21, so its descriptor starts at 24. The walk ends at the first
// matching note, and a tail shorter than a header is ignored.
RegionResult WalkNotes(const std::vector<unsigned char>& region, uint64_t align, const CFieldReader& fr,
                       ElfVersionStrings& strings)
{
    const uint64_t size = region.size();
    uint64_t pos = 0;
    while (size - pos >= 12) {
        const unsigned char* h = region.data() + pos;
        const uint64_t namesz = fr.Get(h, 4);
        const uint64_t descsz = fr.Get(h + 4, 4);
        const uint64_t type = fr.Get(h + 8, 4);
        const uint64_t nameOff = pos + 12;
        // Both sizes are 32-bit values held in 64 bits and pos lies inside a capped region, so
        // these sums cannot wrap before they are checked.
        const uint64_t descOff = AlignUp(nameOff + namesz, align);
        if (!InFile(nameOff, namesz, size) || !InFile(descOff, descsz, size))
            return RegionResult::Malformed;
        // The stored name size counts the NUL. Comparing sizes first keeps memcmp inside the name
        // that was just checked.
        const std::size_t ownerLen = std::strlen(kVersionNoteOwner) + 1;
        if (type == kVersionNoteType && namesz == ownerLen &&
            std::memcmp(region.data() + nameOff, kVersionNoteOwner, ownerLen) == 0) {
            ParseDescriptor(region.data() + descOff, static_cast<std::size_t>(descsz), strings);
            return RegionResult::Found;
        }
        pos = AlignUp(descOff + descsz, align);
        // The last note may lack its padding, which puts pos beyond size; without this break, size
        // - pos in the loop condition would wrap to a huge number.
        if (pos >= size)
            break;
    }
    return RegionResult::None;
}

// Holds the state of one parse. The callback is kept by reference and must outlive the object, and
// the scans rely on Run having set the layout and byte order first.
class CElfParser {
public:
    CElfParser(const ElfReadAt& readAt, uint64_t fileSize) : m_readAt(readAt), m_fileSize(fileSize) {}

    ElfNoteStatus Run(ElfVersionStrings& strings)
    {
        unsigned char ident[16];
        // Too short for the identification bytes means not ELF, rather than malformed.
        if (m_fileSize < sizeof(ident))
            return ElfNoteStatus::NotElf;
        if (!m_readAt(0, ident, sizeof(ident)))
            return ElfNoteStatus::ReadError;
        if (std::memcmp(ident, "\x7f" "ELF", 4) != 0)
            return ElfNoteStatus::NotElf;
        // Byte 4 is the class (1 for 32-bit, 2 for 64-bit), byte 5 the byte order (1 little, 2
        // big) and byte 6 the version.
        if ((ident[4] != 1 && ident[4] != 2) || (ident[5] != 1 && ident[5] != 2) || ident[6] != 1)
            return ElfNoteStatus::Unsupported;
        m_layout = ident[4] == 2 ? &kElf64 : &kElf32;
        m_fr = CFieldReader(ident[5] == 2);

        std::vector<unsigned char> ehdr;
        if (!Read(0, m_layout->ehdrSize, ehdr))
            return m_status;
        bool malformed = false;
        // Sections come first, then segments. A damaged section table can still be made up for by
        // an intact segment, so Malformed is only reported when neither table leads to the note.
        for (int table = 0; table < 2; ++table) {
            const RegionResult r = table == 0 ? ScanSections(ehdr, strings) : ScanSegments(ehdr, strings);
            if (r == RegionResult::Found)
                return ElfNoteStatus::Found;
            malformed = malformed || r == RegionResult::Malformed;
            // RegionResult has no value for a failed read, so the scans return Malformed and
            // m_status tells the two apart.
            if (m_status == ElfNoteStatus::ReadError)
                return m_status;
        }
        return malformed ? ElfNoteStatus::Malformed : ElfNoteStatus::NoNote;
    }

private:
    // Reads a checked region; on failure m_status says why.
    bool Read(uint64_t offset, uint64_t size, std::vector<unsigned char>& out)
    {
        // Checking before the resize means that a false size cannot ask for more memory than the
        // file is long.
        if (!InFile(offset, size, m_fileSize)) {
            m_status = ElfNoteStatus::Malformed;
            return false;
        }
        out.resize(static_cast<std::size_t>(size));
        if (size && !m_readAt(offset, out.data(), out.size())) {
            m_status = ElfNoteStatus::ReadError;
            return false;
        }
        return true;
    }

    uint64_t Field(const std::vector<unsigned char>& buf, std::size_t at, std::size_t width) const
    {
        return m_fr.Get(buf.data() + at, width);
    }

    // Reads a table of `count` entries of `entSize` bytes at `offset`.
    RegionResult ReadTable(uint64_t offset, uint64_t count, uint64_t entSize, std::size_t minEnt,
                           std::vector<unsigned char>& table)
    {
        if (count == 0)
            return RegionResult::None;
        // The first test also rejects an entry size of 0, which makes the division valid. Dividing
        // avoids an overflow in count * entSize: with 64-byte entries, at most 262144 are
        // accepted.
        if (entSize < minEnt || count > kMaxTableBytes / entSize)
            return RegionResult::Malformed;
        if (!Read(offset, count * entSize, table))
            return RegionResult::Malformed;
        return RegionResult::Found;
    }

    RegionResult ScanRegion(uint64_t offset, uint64_t size, uint64_t align, ElfVersionStrings& strings)
    {
        if (size == 0)
            return RegionResult::None;
        if (size > kMaxNoteRegion || !InFile(offset, size, m_fileSize))
            return RegionResult::Malformed;
        std::vector<unsigned char> region;
        if (!Read(offset, size, region))
            return RegionResult::Malformed;
        // Only 8 selects 8-byte padding. Other values, 0 and 1 included, become 4, so AlignUp gets
        // a power of two whatever the file says.
        return WalkNotes(region, align == 8 ? 8 : 4, m_fr, strings);
    }

    RegionResult ScanSections(const std::vector<unsigned char>& ehdr, ElfVersionStrings& strings)
    {
        const CLayout& L = *m_layout;
        const uint64_t shoff = Field(ehdr, L.shoffAt, L.addrWidth);
        const uint64_t shent = Field(ehdr, L.shentAt, 2);
        uint64_t shnum = Field(ehdr, L.shnumAt, 2);
        if (shoff == 0)
            return RegionResult::None;
        if (shnum == 0) {
            // Extended numbering: the real count is the size of section 0.
            std::vector<unsigned char> first;
            // Only entry 0 can be read while the count is unknown. If its size field is 0 as well,
            // ReadTable later returns None.
            if (ReadTable(shoff, 1, shent, L.shdrSize, first) != RegionResult::Found)
                return RegionResult::Malformed;
            shnum = m_fr.Get(first.data() + L.shSizeAt, L.addrWidth);
        }
        return ScanTable(shoff, shnum, shent, L.shdrSize,
                         CEntryFields{L.shTypeAt, kShtNote, L.shOffsetAt, L.shSizeAt, L.shAlignAt}, strings);
    }

    // Reaches the note in files whose section headers were stripped, since the program headers
    // remain.
    RegionResult ScanSegments(const std::vector<unsigned char>& ehdr, ElfVersionStrings& strings)
    {
        const CLayout& L = *m_layout;
        const uint64_t phoff = Field(ehdr, L.phoffAt, L.addrWidth);
        const uint64_t phent = Field(ehdr, L.phentAt, 2);
        const uint64_t phnum = Field(ehdr, L.phnumAt, 2);
        if (phoff == 0)
            return RegionResult::None;
        return ScanTable(phoff, phnum, phent, L.phdrSize,
                         CEntryFields{L.phTypeAt, kPtNote, L.phOffsetAt, L.phFileszAt, L.phAlignAt}, strings);
    }

    // Where a section or program header keeps what the note scan needs.
    struct CEntryFields {
        uint64_t typeAt;
        uint64_t noteType;
        uint64_t offsetAt;
        uint64_t sizeAt;
        uint64_t alignAt;
    };

    // Scans the note regions named by a header table (sections or segments).
    RegionResult ScanTable(uint64_t offset, uint64_t count, uint64_t entSize, uint64_t minEntSize,
                           const CEntryFields& f, ElfVersionStrings& strings)
    {
        const CLayout& L = *m_layout;
        std::vector<unsigned char> table;
        const RegionResult r = ReadTable(offset, count, entSize, minEntSize, table);
        if (r != RegionResult::Found)
            return r;
        bool malformed = false;
        for (uint64_t i = 0; i < count; ++i) {
            // Steps by the file's own entry size, which ReadTable has checked to be at least the
            // size of the known structure, so the field offsets stay inside the entry.
            const unsigned char* e = table.data() + i * entSize;
            if (m_fr.Get(e + f.typeAt, 4) != f.noteType)
                continue;
            const RegionResult n = ScanRegion(m_fr.Get(e + f.offsetAt, L.addrWidth), m_fr.Get(e + f.sizeAt, L.addrWidth),
                                              m_fr.Get(e + f.alignAt, L.addrWidth), strings);
            if (n == RegionResult::Found)
                return n;
            malformed = malformed || n == RegionResult::Malformed;
            // The failure itself stays in m_status, where Run picks it up.
            if (m_status == ElfNoteStatus::ReadError)
                return RegionResult::Malformed;
        }
        return malformed ? RegionResult::Malformed : RegionResult::None;
    }

    const ElfReadAt& m_readAt;
    uint64_t m_fileSize;
    const CLayout* m_layout = &kElf64;
    CFieldReader m_fr{false};
    // Set by Read when it fails and not reset by a later success. A read error ends the search, so
    // no later bounds failure can replace it.
    ElfNoteStatus m_status = ElfNoteStatus::Malformed;
};

} // namespace

ElfNoteStatus ParseElfVersionNote(const ElfReadAt& readAt, uint64_t fileSize, ElfVersionStrings& strings)
{
    // Parsing into a local map leaves the caller's map alone unless the note is found; on success
    // its old contents are replaced, not merged.
    ElfVersionStrings found;
    const ElfNoteStatus status = CElfParser(readAt, fileSize).Run(found);
    if (status == ElfNoteStatus::Found)
        strings.swap(found);
    return status;
}

ElfNoteStatus ParseElfVersionNote(const void* image, std::size_t size, ElfVersionStrings& strings)
{
    const auto* bytes = static_cast<const unsigned char*>(image);
    const ElfReadAt readAt = [bytes, size](uint64_t offset, void* buffer, std::size_t n) {
        // The lambda does its own bounds check, so it keeps the ElfReadAt contract without relying
        // on the parser's checks.
        if (!InFile(offset, n, size))
            return false;
        if (n)
            std::memcpy(buffer, bytes + offset, n);
        return true;
    };
    return ParseElfVersionNote(readAt, size, strings);
}

ElfNoteStatus ReadElfVersionNote(const std::string& path, ElfVersionStrings& strings, int* err)
{
    if (err)
        *err = 0;
    // Never a FIFO, socket or device: the path may be anyone's.
    struct stat st;
    // Release passes ownership of the descriptor to this function, which closes it after the
    // parse.
    const int fd = OpenRegularFile(path, O_RDONLY, ReadableKinds::File, &st).Release();
    if (fd < 0) {
        if (err)
            *err = errno;
        return ElfNoteStatus::ReadError;
    }
    // The callback can only return a bool, so the errno value travels through this variable.
    int readErr = 0;
    const ElfReadAt readAt = [fd, &readErr](uint64_t offset, void* buffer, std::size_t n) {
        auto* p = static_cast<unsigned char*>(buffer);
        while (n) {
            // pread may return less than asked: if 40 of 64 bytes arrive, the next round asks for
            // 24 at offset + 40.
            const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                // A file that shrank under us reads as an I/O error.
                readErr = got < 0 ? errno : EIO;
                return false;
            }
            p += got;
            n -= static_cast<std::size_t>(got);
            offset += static_cast<uint64_t>(got);
        }
        return true;
    };
    const ElfNoteStatus status = ParseElfVersionNote(readAt, static_cast<uint64_t>(st.st_size), strings);
    ::close(fd);
    if (err && status == ElfNoteStatus::ReadError)
        *err = readErr ? readErr : EIO;
    return status;
}

const char* ElfNoteStatusText(ElfNoteStatus status)
{
    // There is no default label, so compilers that warn about unhandled enumerators can point out
    // a new status.
    switch (status) {
    case ElfNoteStatus::Found:
        return "version note found";
    case ElfNoteStatus::NoNote:
        return "no version note";
    case ElfNoteStatus::NotElf:
        return "not an ELF file";
    case ElfNoteStatus::Unsupported:
        return "unsupported ELF class, encoding or version";
    case ElfNoteStatus::Malformed:
        return "malformed ELF headers or notes";
    case ElfNoteStatus::ReadError:
        return "read error";
    }
    return "unknown";
}

} // namespace Platform
