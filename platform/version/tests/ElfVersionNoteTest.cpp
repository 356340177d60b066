/*
 * Tests the note reader on ELF images built in memory, so that class, byte order, padding and the
 * choice of header table can be varied freely. CElfImage lays out an image and remembers where its
 * parts are, which lets a test damage one field and parse again. The tests go from valid images
 * through foreign notes, truncation and false sizes to real files on disk.
 */
#include "platform/version/ElfVersionNote.h"
#include "tests/support/TempRoot.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

using namespace Platform;
using namespace std::string_literals;

namespace {

// Builds small ELF images: header, one note region, then the program and
// section header tables, in either class and byte order.
struct CElfImage {
    bool is64 = true;
    bool big = false;
    bool withSection = true;
    bool withSegment = true;
    uint64_t align = 4; // 8: the layout of GNU property notes
    std::string owner = "Quorvane";
    uint32_t type = 1;
    // The s suffix keeps the embedded NULs; as a plain C string this would end after the first
    // entry.
    std::string desc = "\\StringFileInfo\\040904e4\\FileVersion=1.2.3.4\0"
                       "\\StringFileInfo\\040904e4\\CompanyName=Quorvane\0"s;

    // Build leaves the image and the offsets of its parts here, so a test can patch fields with
    // Put afterwards.
    std::vector<unsigned char> bytes;
    std::size_t noteAt = 0, phAt = 0, shAt = 0;

    // Writes the low `width` bytes of v in the image's byte order, growing the image with zeros
    // when needed: 0x1234 in two bytes is 34 12 in little-endian order and 12 34 in big-endian.
    void Put(std::size_t at, uint64_t v, std::size_t width)
    {
        if (bytes.size() < at + width)
            bytes.resize(at + width);
        for (std::size_t i = 0; i < width; ++i) {
            const std::size_t idx = big ? width - 1 - i : i;
            bytes[at + idx] = static_cast<unsigned char>(v >> (8 * i));
        }
    }
    // Pads by position in the file, while the reader counts from the start of the region. The two
    // agree because Build aligns the start of the region first.
    void Align()
    {
        bytes.resize((bytes.size() + align - 1) & ~std::size_t(align - 1));
    }

    std::vector<unsigned char> Build()
    {
        const std::size_t aw = is64 ? 8 : 4;
        const std::size_t ehsize = is64 ? 64 : 52, phsize = is64 ? 56 : 32, shsize = is64 ? 64 : 40;
        bytes.assign(ehsize, 0);
        std::memcpy(bytes.data(), "\x7f" "ELF", 4);
        bytes[4] = is64 ? 2 : 1;
        bytes[5] = big ? 2 : 1;
        bytes[6] = 1;
        // A foreign note first, so the walk has to step over it.
        Align();
        noteAt = bytes.size();
        AppendNote("GNU", 3, std::string(12, '\x11'));
        AppendNote(owner, type, desc);
        // Measured before the header tables are appended, or they would be walked as notes.
        const std::size_t noteSize = bytes.size() - noteAt;

        phAt = bytes.size();
        if (withSegment) {
            Put(phAt, 4, 4); // PT_NOTE
            Put(phAt + (is64 ? 8 : 4), noteAt, aw);
            Put(phAt + (is64 ? 32 : 16), noteSize, aw);
            Put(phAt + (is64 ? 48 : 28), align, aw);
            bytes.resize(phAt + phsize);
        }
        shAt = bytes.size();
        if (withSection) {
            bytes.resize(shAt + 2 * shsize); // the null section, then the note
            const std::size_t s = shAt + shsize;
            Put(s + 4, 7, 4); // SHT_NOTE
            Put(s + (is64 ? 24 : 16), noteAt, aw);
            Put(s + (is64 ? 32 : 20), noteSize, aw);
            Put(s + (is64 ? 48 : 32), align, aw);
        }
        // The header fields are filled in last, once the table positions are known. An offset of 0
        // tells the reader that the table is absent.
        Put(is64 ? 32 : 28, withSegment ? phAt : 0, aw);
        Put(is64 ? 40 : 32, withSection ? shAt : 0, aw);
        Put(is64 ? 54 : 42, phsize, 2);
        Put(is64 ? 56 : 44, withSegment ? 1 : 0, 2);
        Put(is64 ? 58 : 46, shsize, 2);
        Put(is64 ? 60 : 48, withSection ? 2 : 0, 2);
        return bytes;
    }

    // The name size includes the NUL and the descriptor size leaves out the padding. With 4-byte
    // alignment, the "GNU" note takes 12 + 4 + 12 = 28 bytes, which is how a later test finds the
    // note after it.
    void AppendNote(const std::string& name, uint32_t noteType, const std::string& d)
    {
        const std::size_t at = bytes.size();
        Put(at, name.size() + 1, 4);
        Put(at + 4, d.size(), 4);
        Put(at + 8, noteType, 4);
        bytes.insert(bytes.end(), name.begin(), name.end());
        bytes.push_back(0);
        Align();
        bytes.insert(bytes.end(), d.begin(), d.end());
        Align();
    }
};

ElfNoteStatus Parse(const std::vector<unsigned char>& img, ElfVersionStrings& s)
{
    return ParseElfVersionNote(img.data(), img.size(), s);
}

} // namespace

TEST(ElfVersionNote, ReadsBothClassesBothByteOrdersFromSectionsOrSegments)
{
    // The first two cases use 8-byte padding, once through each table. Where only one table is
    // present, success shows that its path works without the other.
    struct Case {
        bool is64, big, section, segment;
        uint64_t align = 4;
    } cases[] = {
        {true, false, true, false, 8}, {true, true, false, true, 8},
        {true, false, true, true},  {false, false, true, true}, {true, true, true, true},
        {false, true, true, true},  {true, false, false, true}, {false, true, false, true},
        {true, false, true, false},
    };
    for (const Case& c : cases) {
        CElfImage b;
        b.is64 = c.is64;
        b.big = c.big;
        b.withSection = c.section;
        b.withSegment = c.segment;
        b.align = c.align;
        ElfVersionStrings s;
        ASSERT_EQ(Parse(b.Build(), s), ElfNoteStatus::Found)
            << "64=" << c.is64 << " big=" << c.big << " sec=" << c.section << " seg=" << c.segment;
        EXPECT_EQ(s.size(), 2u);
        EXPECT_EQ(s["\\StringFileInfo\\040904e4\\FileVersion"], "1.2.3.4");
        EXPECT_EQ(s["\\StringFileInfo\\040904e4\\CompanyName"], "Quorvane");
    }
}

TEST(ElfVersionNote, ForeignNotesAndFilesAreNotOurs)
{
    // The existing entry shows whether a failed parse touches the caller's map.
    ElfVersionStrings s{{"kept", "as is"}};
    CElfImage other;
    // As long as the real owner name, so the size check passes and only the byte comparison can
    // reject it.
    other.owner = "Quorvanf";
    EXPECT_EQ(Parse(other.Build(), s), ElfNoteStatus::NoNote);
    CElfImage wrongType;
    wrongType.type = 2;
    EXPECT_EQ(Parse(wrongType.Build(), s), ElfNoteStatus::NoNote);
    CElfImage bare;
    // Without either table there is nowhere to look, which is a valid file and not a malformed
    // one.
    bare.withSection = bare.withSegment = false;
    EXPECT_EQ(Parse(bare.Build(), s), ElfNoteStatus::NoNote);

    const std::string text = "#!/bin/sh\necho not an ELF file\n";
    EXPECT_EQ(ParseElfVersionNote(text.data(), text.size(), s), ElfNoteStatus::NotElf);
    // Three bytes are fewer than the identification bytes, so the answer must come from the size
    // alone.
    EXPECT_EQ(ParseElfVersionNote(text.data(), 3, s), ElfNoteStatus::NotElf);
    std::vector<unsigned char> badClass = CElfImage().Build();
    badClass[4] = 3;
    EXPECT_EQ(Parse(badClass, s), ElfNoteStatus::Unsupported);
    // A failed read leaves what the caller held.
    EXPECT_EQ(s.size(), 1u);
}

TEST(ElfVersionNote, EveryTruncationIsRejectedWithoutReadingPastTheEnd)
{
    // Each image has its one header table last, so every cut damages it.
    for (bool is64 : {true, false}) {
        for (bool viaSection : {true, false}) {
            CElfImage b;
            b.is64 = is64;
            b.withSection = viaSection;
            b.withSegment = !viaSection;
            const std::vector<unsigned char> full = b.Build();
            // Starts with an empty image, whose data pointer may be null. Short cuts give NotElf
            // and longer ones Malformed, so the test only rules out Found.
            for (std::size_t n = 0; n < full.size(); ++n) {
                // An exact-size heap copy lets ASan catch any read past the cut.
                std::vector<unsigned char> cut(full.begin(), full.begin() + static_cast<long>(n));
                ElfVersionStrings s;
                EXPECT_NE(Parse(cut, s), ElfNoteStatus::Found) << "cut at " << n;
            }
        }
    }
}

TEST(ElfVersionNote, HostileSizesAndOffsetsAreMalformed)
{
    enum Where { Header, OurNote, SectionEntry, SegmentEntry };
    // `at` counts from the part named by `where`, with the field offsets of a 64-bit little-endian
    // image. A width of 0 marks the case that needs two patches.
    struct Case {
        const char* what;
        bool viaSection;
        Where where;
        std::size_t at, width;
        uint64_t value;
    } cases[] = {
        {"namesz beyond the region", true, OurNote, 0, 4, 0xfffffff0u},
        {"descsz beyond the region", true, OurNote, 4, 4, 0xffffffffu},
        {"section table beyond the file", true, Header, 40, 8, 1ull << 62},
        {"section offset wraps", true, SectionEntry, 24, 8, ~0ull - 4},
        {"section entry size too small", true, Header, 58, 2, 8},
        {"extended section count too large", true, SectionEntry, 0, 0, 0},
        {"segment size beyond the file", false, SegmentEntry, 32, 8, 1ull << 40},
        {"segment entry size too small", false, Header, 54, 2, 4},
    };
    for (const Case& c : cases) {
        CElfImage b;
        // Only one table is built; an intact second one could still lead to the note and turn the
        // result into Found.
        b.withSection = c.viaSection;
        b.withSegment = !c.viaSection;
        b.Build();
        std::size_t base = 0;
        switch (c.where) {
        case Header: break;
        case OurNote: base = b.noteAt + 12 + 4 + 12; break; // after the GNU note
        // Entry 0 is the null section, so the note's header is one 64-byte entry further on.
        case SectionEntry: base = b.shAt + 64; break;
        case SegmentEntry: base = b.phAt; break;
        }
        if (c.width == 0) {
            // e_shnum 0 with a huge count in section 0's size.
            b.Put(60, 0, 2);
            // 2^40 entries are far over the table cap, so the count is refused before memory is
            // allocated for them.
            b.Put(b.shAt + 32, 1ull << 40, 8);
        } else {
            b.Put(base + c.at, c.value, c.width);
        }
        ElfVersionStrings s;
        EXPECT_EQ(Parse(b.bytes, s), ElfNoteStatus::Malformed) << c.what;
    }
}

TEST(ElfVersionNote, FilesThatCannotBeReadReportTheirErrno)
{
    QvTest::CTempDir dir;
    ElfVersionStrings s;
    int err = 0;
    EXPECT_EQ(ReadElfVersionNote(dir / "missing.so", s, &err), ElfNoteStatus::ReadError);
    EXPECT_EQ(err, ENOENT);
    // A directory exists but is not a regular file, so opening it has to fail with its own errno.
    EXPECT_EQ(ReadElfVersionNote(dir.Path(), s, &err), ElfNoteStatus::ReadError);
    EXPECT_EQ(err, EISDIR);

    const std::vector<unsigned char> img = CElfImage().Build();
    QvTest::WriteFileBytes(dir / "stamped.so", std::string(img.begin(), img.end()));
    EXPECT_EQ(ReadElfVersionNote(dir / "stamped.so", s, &err), ElfNoteStatus::Found);
    // err still held EISDIR from the call above, so 0 shows that success clears it.
    EXPECT_EQ(err, 0);
    EXPECT_EQ(s["\\StringFileInfo\\040904e4\\FileVersion"], "1.2.3.4");
}
