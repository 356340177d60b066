// System, drive and version facts: the readers over fixture files, and the
// functions as scripts see them on this machine.
#include "luawin/system/DriveList.h"
#include "luawin/system/FileVersion.h"
#include "luawin/system/MountTable.h"
#include "luawin/system/SystemFacts.h"
#include "luawin/tests/LuaHarness.h"

#include "platform/version/ElfVersionNote.h"
#include "tests/support/SpecialFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

using namespace Sysbind;
using namespace SysbindTest;
using namespace std::string_literals;

namespace {

// The space at the end is needed because the chunk is joined on directly: without it "end" and
// "return" would run together. There is no line break in it either, so errors in a one-line chunk
// are still reported as "chunk:1:".
const char* const kSystemPrelude =
    "require 'sysbind' function E(...) local n = select('#', ...) local t = {...} "
    "t[n + 1] = sysbind.GetLastError() return unpack(t, 1, n + 1) end ";

// The prelude runs again on each call, which just defines E anew. Globals that a chunk sets stay
// in the state, and several tests use v, i or d in a later call.
std::string Lua(CLua& lua, const std::string& chunk)
{
    return lua.Run(kSystemPrelude + chunk);
}

// Makes the folders above the file one after another, then writes it. The search starts at 1 to
// skip the leading slash: for "/r/etc/os-release" it makes "/r" and "/r/etc", and the last part is
// left to be the file. A mkdir of a folder that exists fails without harm, so its result is not
// looked at.
void WriteText(const std::string& path, const std::string& bytes)
{
    for (std::size_t i = 1; (i = path.find('/', i)) != std::string::npos; ++i)
        ::mkdir(path.substr(0, i).c_str(), 0755);
    QvTest::WriteFileBytes(path, bytes);
}

// A small 64-bit ELF file whose one note segment holds our version note.
std::string ElfWithNote(const std::string& desc)
{
    // 64 bytes is the size of a 64-bit ELF header. Fields that are not set below stay zero, among
    // them the offset and count of the section headers, so a reader has just the program header to
    // go by.
    std::string b(64, '\0');
    // Writes the low bytes of v at an offset, lowest byte first to match the little-endian mark in
    // the header: put(note, 9, 4) stores 09 00 00 00. It grows the file with zeros when the field
    // lies past the end. The width must not exceed 8, the size of v.
    auto put = [&](std::size_t at, uint64_t v, std::size_t width) {
        if (b.size() < at + width)
            b.resize(at + width);
        for (std::size_t i = 0; i < width; ++i)
            b[at + i] = static_cast<char>(v >> (8 * i));
    };
    b.replace(0, 4, "\x7f" "ELF");
    b[4] = 2; // 64-bit
    b[5] = 1; // little-endian
    b[6] = 1;
    // The note follows the header at once, at 64. Being a multiple of 4, this offset lets the
    // padding below be reckoned from the start of the file.
    const std::size_t note = b.size();
    put(note, 9, 4); // "Quorvane" and its zero
    // The size without padding; a reader has to round it up itself to find the end of the note.
    put(note + 4, desc.size(), 4);
    put(note + 8, 1, 4);
    b += "Quorvane"s + '\0';
    // Rounds up to a multiple of 4, where the description must start: the three size and type
    // fields and the 9 name bytes end at 64 + 12 + 9 = 85, and (85 + 3) & ~3 = 88.
    b.resize((b.size() + 3) & ~std::size_t(3));
    b += desc;
    b.resize((b.size() + 3) & ~std::size_t(3));
    // The one program header comes after the padded note, so its offset is known only now. The
    // fields at 8, 32 and 48 are the segment's file offset, its size in the file and its
    // alignment; the last one brings the header to its full 56 bytes.
    const std::size_t ph = b.size();
    put(ph, 4, 4); // PT_NOTE
    put(ph + 8, note, 8);
    put(ph + 32, ph - note, 8);
    put(ph + 48, 4, 8);
    // Back in the file header: where the program headers start, then the size of one (56), their
    // number (1) and the size of a section header (64).
    put(32, ph, 8);
    put(54, 56, 2);
    put(56, 1, 2);
    put(58, 64, 2);
    return b;
}

} // namespace

// Sizes stay in kB, as the meminfo text has them. The second and third arguments are the address
// space in use and its whole size, from which the virtual figures come: 1000000 - 100000 = 900000.
TEST(SysbindSystemFacts, MemInfoGivesTheMemoryStatus)
{
    const std::string meminfo =
        "MemTotal:        8000000 kB\n"
        "MemFree:          500000 kB\n"
        "MemAvailable:    2000000 kB\n"
        "Buffers:          100000 kB\n"
        "Cached:          1000000 kB\n"
        "SwapTotal:       4000000 kB\n"
        "CommitLimit:     8000000 kB\n"
        "Committed_AS:    3000000 kB\n"
        "HugePages_Total:       0\n"
        "garbage line\n"
        "Bad: 12 MB\n";
    const CMemInfo info = CMemInfo::Parse(meminfo);
    ASSERT_TRUE(info.HasTotal());
    const SMemoryStatus s = MemoryStatusFrom(info, 100000, 1000000);
    // The load is the share of memory that is not available, in percent: (8000000 - 2000000) /
    // 8000000 = 75. MemFree would give 93, so this also shows that MemAvailable is the figure
    // used.
    EXPECT_EQ(s.load, 75u);
    EXPECT_EQ(s.totalPhys, 8000000u);
    EXPECT_EQ(s.availPhys, 2000000u);
    EXPECT_EQ(s.totalPageFile, 8000000u); // the commit limit
    // Commit limit less what is committed: 8000000 - 3000000.
    EXPECT_EQ(s.availPageFile, 5000000u);
    EXPECT_EQ(s.totalVirtual, 1000000u);
    EXPECT_EQ(s.availVirtual, 900000u);
    EXPECT_EQ(s.availExtendedVirtual, 0u);
    // A line in another unit gives 0 and not 12, since its number cannot stand as kB.
    EXPECT_EQ(info.Value("Bad"), 0u);

    // Old kernels have no MemAvailable; an over-committed machine has no
    // page file left; a process larger than the space leaves none either.
    const CMemInfo old = CMemInfo::Parse("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n"
                                         "CommitLimit: 500 kB\nCommitted_AS: 900 kB\n");
    const SMemoryStatus o = MemoryStatusFrom(old, 2000, 1000);
    // Free, buffers and cached stand in for the missing line: 100 + 50 + 250 = 400, which leaves a
    // load of 60. The two zeros below come from 500 - 900 and 1000 - 2000, which must stop at 0
    // and not wrap round.
    EXPECT_EQ(o.availPhys, 400u);
    EXPECT_EQ(o.load, 60u);
    EXPECT_EQ(o.availPageFile, 0u);
    EXPECT_EQ(o.availVirtual, 0u);
    EXPECT_FALSE(CMemInfo::Parse("MemTotal: lots\n").HasTotal());
    // With no total there is nothing to divide by, and the load has to come out as 0.
    EXPECT_EQ(MemoryStatusFrom(CMemInfo::Parse(""), 0, 0).load, 0u);
}

// The machine name decides which fields of the text are read, and the first processor's values
// count: processor 1 has other models and revisions in both texts to show this. The number of
// processors is the number of "processor" lines, even for one that has no other line.
TEST(SysbindSystemFacts, CpuInfoOfX86AndArm64)
{
    const std::string x86 =
        "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 142\n"
        "model name\t: Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz\nstepping\t: 10\n\n"
        "processor\t: 1\ncpu family\t: 6\nmodel\t\t: 99\nstepping\t: 1\n\n"
        "processor\t: 2\n\nprocessor\t: 3\n";
    const std::string arm64 =
        "processor\t: 0\nBogoMIPS\t: 48.00\nFeatures\t: fp asimd\nCPU implementer\t: 0x41\n"
        "CPU architecture: 8\nCPU variant\t: 0x1\nCPU part\t: 0xd0c\nCPU revision\t: 2\n\n"
        "processor\t: 1\nCPU architecture: 8\nCPU variant\t: 0x3\nCPU revision\t: 9\n";
    // The revision holds two numbers, one to a byte. For x86 they are model and stepping: 142 is
    // 0x8E and 10 is 0x0A, giving 0x8E0A. For arm64 they are variant and revision, 1 and 2, giving
    // 0x0102. The level is the cpu family or the CPU architecture. A machine that is not known
    // gets 0xFFFF with level and revision 0, but its processors are still counted.
    const struct {
        const std::string* text;
        const char* machine;
        uint32_t arch, count, level, revision;
    } cases[] = {
        {&x86, "x86_64", 9, 4, 6, 0x8E0A},
        {&x86, "i686", 0, 4, 6, 0x8E0A},
        {&arm64, "aarch64", 12, 2, 8, 0x0102},
        {&arm64, "riscv64", 0xFFFF, 2, 0, 0},
    };
    for (const auto& c : cases) {
        const SProcessorFacts f = ParseCpuInfo(*c.text, c.machine);
        EXPECT_EQ(f.architecture, c.arch) << c.machine;
        EXPECT_EQ(f.count, c.count) << c.machine;
        EXPECT_EQ(f.level, c.level) << c.machine;
        EXPECT_EQ(f.revision, c.revision) << c.machine;
    }
}

TEST(SysbindSystemFacts, KernelReleaseAndDistributionName)
{
    // The packed form has the major number in the lowest byte, the minor above it and the build
    // from bit 16 up: 5.15.133 is 0x85, 0x0F, 0x05. A build too large for its 15 bits is held at
    // 0x7FFF and not cut, as cutting 99999 would leave 0x069F. Text behind the third number is
    // ignored.
    const struct {
        const char* release;
        uint32_t major, minor, build, packed;
    } cases[] = {
        {"6.1.0-18-amd64", 6, 1, 0, 0x00000106},
        {"5.15.133+", 5, 15, 133, 0x00850F05},
        {"4.19.99999-x", 4, 19, 99999, 0x7FFF1304}, // the build keeps 15 bits
        {"garbage", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const SKernelVersion v = ParseKernelRelease(c.release);
        EXPECT_EQ(v.major, c.major) << c.release;
        EXPECT_EQ(v.minor, c.minor) << c.release;
        EXPECT_EQ(v.build, c.build) << c.release;
        EXPECT_EQ(PackedVersion(v), c.packed) << c.release;
    }
    // The key must match from the start of the line, or NAME would be taken for PRETTY_NAME. One
    // pair of outer quotes is removed, other quotes inside stay, and a backslash outside quotes
    // yields the character after it.
    EXPECT_EQ(PrettyName("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
              "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(PrettyName("PRETTY_NAME='Single \"quoted\"'\n"), "Single \"quoted\"");
    EXPECT_EQ(PrettyName("PRETTY_NAME=Plain\\ name\n"), "Plain name");
    EXPECT_EQ(PrettyName("NAME=Debian\n"), "");

    // The file below usr/lib is written first because the one in etc takes its place once it
    // exists; in the other order the fallback would not be seen.
    QvTest::CTempDir root;
    WriteText(root / "usr/lib/os-release", "PRETTY_NAME=\"From usr lib\"\n");
    EXPECT_EQ(ReadPrettyName(root.Path()), "From usr lib");
    WriteText(root / "etc/os-release", "PRETTY_NAME=\"From etc\"\n");
    EXPECT_EQ(ReadPrettyName(root.Path()), "From etc");
}

TEST(SysbindSystemFacts, LocalesAsLanguageIdentifiers)
{
    // The character set and the @ part do not matter. A country that is not known falls back to
    // its language, so en_PH gives the same as en_US, while a language that is not known gives 0.
    // C and POSIX count as US English. A bare "pt" is 2070 and differs from pt_BR.
    const struct {
        const char* locale;
        uint32_t lcid;
    } cases[] = {
        {"C", 1033}, {"POSIX", 1033}, {"C.UTF-8", 1033}, {"en_US.UTF-8", 1033}, {"en_GB", 2057},
        {"de_DE@euro", 1031}, {"fr_CA.ISO-8859-1", 3084}, {"pt", 2070}, {"pt_BR", 1046},
        {"en_PH.UTF-8", 1033}, {"zh_TW", 1028}, {"xx_YY", 0}, {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LocaleToLcid(c.locale), c.lcid) << c.locale;

    QvTest::CTempDir root;
    EXPECT_EQ(SystemLanguages(root.Path()), std::vector<uint32_t>{1033}); // no setting: C
    WriteText(root / "etc/locale.conf", "LANG=xx_YY.UTF-8\n");
    // A setting that names an unknown language gives an empty list; the default for C applies when
    // there is no setting at all.
    EXPECT_EQ(SystemLanguages(root.Path()), std::vector<uint32_t>{});
    WriteText(root / "etc/default/locale", "#  File generated by update-locale\nLANGUAGE=\"de_DE:xx:en_GB:de\"\n"
                                      "LANG=\"fr_FR.UTF-8\"\n");
    // The LANGUAGE entries come first in their order, then LANG: de_DE is 1031, xx is dropped,
    // en_GB is 2057, the plain "de" adds no second 1031, and fr_FR is 1036.
    EXPECT_EQ(SystemLanguages(root.Path()), (std::vector<uint32_t>{1031, 2057, 1036}));
}

// The sign belongs to the whole offset: half an hour west of UTC was
// written "+0030" when it came from the hours alone.
TEST(SysbindSystemFacts, TimeZoneBiasTexts)
{
    // Minutes count east of UTC, and the text is hours and minutes as two digits each: 765 is 12 *
    // 60 + 45, so "+1245".
    const struct {
        long minutes;
        const char* text;
    } cases[] = {{60, "+0100"}, {-210, "-0330"}, {-30, "-0030"}, {330, "+0530"}, {0, "+0000"}, {-720, "-1200"}, {765, "+1245"}};
    for (const auto& c : cases)
        EXPECT_EQ(FormatBias(c.minutes), c.text) << c.minutes;
}

// Six bits are fixed whatever the bytes are: the third group starts with 4, and the top two bits
// of the fourth group are 10. All zeros therefore give 8 there and all ones give b; the other bits
// pass through unchanged.
TEST(SysbindSystemFacts, GuidTextIsVersionFour)
{
    unsigned char zeros[16] = {}, ones[16];
    std::fill(std::begin(ones), std::end(ones), 0xFF);
    EXPECT_EQ(FormatGuidV4(zeros), "00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(FormatGuidV4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

TEST(SysbindSystemFacts, VersionTextsAndNotes)
{
    // Dots and commas both separate, with spaces allowed after them. Missing parts become 0, a
    // fifth part is ignored, and so is text behind the numbers. A part must fit 16 bits, so 70000
    // fails the whole text.
    const struct {
        const char* text;
        bool ok;
        uint16_t v[4];
    } cases[] = {
        {"5.1.2600.0", true, {5, 1, 2600, 0}},
        {"5, 1, 2600, 2180 (xpsp_sp2_rtm.040803-2158)", true, {5, 1, 2600, 2180}},
        {"1.2", true, {1, 2, 0, 0}},
        {"3.4.5.6.7", true, {3, 4, 5, 6}},
        {"v1.0", false, {0, 0, 0, 0}},
        {"70000.1", false, {0, 0, 0, 0}},
        {"", false, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // Filled with nines so that the comparison below shows that a failed parse sets all four
        // parts to 0 instead of leaving them as they were.
        uint16_t v[4] = {9, 9, 9, 9};
        EXPECT_EQ(ParseVersionText(c.text, v), c.ok) << c.text;
        EXPECT_EQ(std::vector<uint16_t>(v, v + 4), std::vector<uint16_t>(c.v, c.v + 4)) << c.text;
    }

    // The first table wins; the seventh field is read as OriginalFileName;
    // a text longer than 260 bytes is cut between characters.
    Platform::ElfVersionStrings strings = {
        {"\\StringFileInfo\\040904e4\\FileVersion", "9.9.9.9"},
        {"\\StringFileInfo\\040704b0\\FileVersion", "5.1.2600.0"},
        {"\\StringFileInfo\\040704b0\\ProductVersion", "5.1.2600.0 (xpclient)"},
        {"\\StringFileInfo\\040704b0\\OriginalFileName", "notepad.exe"},
        {"\\StringFileInfo\\040704b0\\Comments", std::string(259, 'a') + "\xc3\xa9"},
    };
    SFileInfoData d {};
    FillFileInfo(strings, d);
    EXPECT_EQ(std::vector<uint16_t>(d.fileVersion, d.fileVersion + 4), (std::vector<uint16_t>{5, 1, 2600, 0}));
    EXPECT_EQ(std::vector<uint16_t>(d.productVersion, d.productVersion + 4), (std::vector<uint16_t>{5, 1, 2600, 0}));
    EXPECT_STREQ(d.texts[0], "5.1.2600.0");
    EXPECT_STREQ(d.texts[6], "notepad.exe");
    // The comment is 261 bytes long and its last character takes two of them. A cut at 260 would
    // leave half of that character, so the text ends after the 259 letters.
    EXPECT_EQ(std::string(d.texts[8]), std::string(259, 'a'));
    // A field that has no string in the table stays empty.
    EXPECT_STREQ(d.texts[2], "");
}

namespace {

// A line may have none, one or several optional fields such as "shared:7 master:2" before the lone
// "-", so the file system type has to be found from that dash and not by its position. "\040" is a
// space written in octal. The last three lines are malformed in different ways.
const char kMountInfo[] =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "23 28 0:22 / /sys rw,relatime - sysfs sysfs rw\n"
    "24 28 0:6 / /dev rw,relatime - devtmpfs devtmpfs rw,size=12357372k\n"
    "28 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "40 28 0:40 / /tmp rw,nosuid,nodev shared:5 - tmpfs tmpfs rw\n"
    "41 28 0:41 / /mnt/share rw,relatime shared:6 - nfs4 server:/export rw,vers=4.2\n"
    "42 28 8:17 / /media/usb\\040stick ro,relatime shared:7 master:2 - vfat /dev/sdb1 ro,fmask=0022\n"
    "43 28 8:1 /srv/data /data rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "44 28 8:1 / /again rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "45 40 0:45 / /tmp rw - tmpfs tmpfs rw\n"
    "46 28 11:0 / /media/cdrom ro - iso9660 /dev/sr0 ro\n"
    "47 28 0:50 / /var/lib/docker/overlay rw - overlay overlay rw\n"
    "this line is not a mount\n"
    "48 28 8:2 / /broken rw no-separator ext4 /dev/sda2 rw\n"
    "49 28 x:y / /badnumbers rw - ext4 /dev/sda3 rw\n";

} // namespace

TEST(SysbindDrives, MountInfoGivesEachVolumeOnce)
{
    std::size_t skipped = 0;
    const std::vector<SMountEntry> all = ParseMountInfo(kMountInfo, &skipped);
    // The three malformed lines are counted and left out without ending the parse; the other 14
    // keep their order, which the indexes below rely on.
    EXPECT_EQ(skipped, 3u);
    ASSERT_EQ(all.size(), 14u);
    EXPECT_EQ(all[8].mountPoint, "/media/usb stick");
    EXPECT_TRUE(all[8].readOnly);
    // The root's options contain "errors=remount-ro", which must not be taken for the read-only
    // option.
    EXPECT_FALSE(all[3].readOnly);
    EXPECT_EQ(all[8].source, "/dev/sdb1");
    EXPECT_EQ(all[9].root, "/srv/data");

    // The minor number is part of the text because it tells the two mounts on /tmp apart: 40 is
    // the covered one, 45 the one on top.
    std::vector<std::string> seen;
    for (const SMountEntry& d : SelectDrives(all))
        seen.push_back(d.mountPoint + " " + d.fsType + " " + std::to_string(d.minor));
    // Not proc, sysfs, devtmpfs or anything below /sys; not the bind mount
    // of /srv/data nor the second mount of sda1; /tmp as the last mount over it.
    EXPECT_EQ(seen, (std::vector<std::string>{"/ ext4 1", "/mnt/share nfs4 41", "/media/usb stick vfat 17",
                                              "/tmp tmpfs 45", "/media/cdrom iso9660 0",
                                              "/var/lib/docker/overlay overlay 50"}));

    // The longest mount point that holds the path wins, compared by whole folder names:
    // "/mnt/sharedir" begins with "/mnt/share" but lies on the root volume. Where two mounts have
    // the same point, the later one counts.
    const SMountEntry* m = MountOf(all, "/mnt/share/docs/a.txt");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->fsType, "nfs4");
    EXPECT_EQ(MountOf(all, "/mnt/sharedir")->mountPoint, "/");
    EXPECT_EQ(MountOf(all, "/tmp")->minor, 45u);
    EXPECT_EQ(MountOf({}, "/x"), nullptr);
    // A drive's name ends with one slash, so the root gets no second one.
    EXPECT_EQ(DriveRoot("/"), "/");
    EXPECT_EQ(DriveRoot("/mnt/share"), "/mnt/share/");
}

TEST(SysbindDrives, DriveTypes)
{
    auto mount = [](const char* type) {
        SMountEntry e;
        e.fsType = type;
        return e;
    };
    // The variants are copies of this one, so each of them is a known device that differs in a
    // single fact.
    SBlockFacts disk;
    disk.known = true;
    SBlockFacts usb = disk, removable = disk, optical = disk;
    usb.usb = true;
    removable.removable = true;
    optical.optical = true;
    // Network file systems, tmpfs and iso9660 are told by their type alone, with no facts about a
    // device. For the others the device decides: vfat and ext4 become removable on a USB or
    // removable disk, and udf a CD-ROM on an optical one. Without facts, overlay counts as fixed.
    const struct {
        const char* type;
        const SBlockFacts* facts;
        EDriveType expected;
    } cases[] = {
        {"ext4", &disk, DRIVE_FIXED},        {"vfat", &usb, DRIVE_REMOVABLE}, {"ext4", &removable, DRIVE_REMOVABLE},
        {"nfs", nullptr, DRIVE_REMOTE},      {"nfs4", nullptr, DRIVE_REMOTE}, {"cifs", nullptr, DRIVE_REMOTE},
        {"fuse.sshfs", nullptr, DRIVE_REMOTE}, {"tmpfs", nullptr, DRIVE_RAMDISK}, {"iso9660", nullptr, DRIVE_CDROM},
        {"udf", &optical, DRIVE_CDROM},      {"overlay", nullptr, DRIVE_FIXED},
    };
    const SBlockFacts none;
    for (const auto& c : cases)
        EXPECT_EQ(DriveTypeOf(mount(c.type), c.facts ? *c.facts : none), c.expected) << c.type;

    // The serial is the first eight hex digits with dashes skipped, so a short FAT id and the
    // start of a long UUID both fit 32 bits. Fewer than eight digits, or a character that is not
    // hex, give 0.
    EXPECT_EQ(SerialFromUuid("ABCD-1234"), 0xABCD1234u);
    EXPECT_EQ(SerialFromUuid("1b2c3d4e-5f60-7182-93a4-b5c6d7e8f901"), 0x1b2c3d4eu);
    EXPECT_EQ(SerialFromUuid("12ab"), 0u);
    EXPECT_EQ(SerialFromUuid("zz345678"), 0u);
    EXPECT_EQ(SerialFromUuid(""), 0u);
}

TEST(SysbindDrives, DriveListMethods)
{
    CLua lua;
    // A fixed list makes the answers independent of this machine's mounts. The lambda captures
    // nothing, which is what lets it pass as a plain C function to Lua.
    lua_pushcfunction(lua.State(), [](lua_State* L) {
        PushDriveList(L, {{"/", DRIVE_FIXED}, {"/mnt/share/", DRIVE_REMOTE}, {"/tmp/", DRIVE_RAMDISK}});
        return 1;
    });
    lua_setglobal(lua.State(), "MakeDrives");
    // Entries count from 0. An index outside the list, negative or not a number gives nil for the
    // name and 0 for the type, without a Lua error; a wrong object before the dot does raise one.
    // The first chunk makes d for the others.
    const struct {
        const char* chunk;
        const char* expected;
    } cases[] = {
        {"d = MakeDrives() return d:getNumEntries(), d:getName(0), d:getType(0), d:getName(2), d:getType(2)",
         "3,/,3,/tmp/,6"},
        {"return d:getName(1), d:getType(1)", "/mnt/share/,4"},
        {"return d:getName(3), d:getType(3), d:getName(-1), d:getType(-1), d:getName(0/0)", "nil,0,nil,0,nil"},
        {"return d.getName(5, 0)",
         "error: chunk:1: bad argument #1 to 'getName' (LOGICAL_DRIVE_INFO expected, got number)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lua.Run(c.chunk), c.expected) << c.chunk;
}

class SysbindSystem : public CSysbindTest {};

TEST_F(SysbindSystem, MachineFactsAsScriptsSeeThem)
{
    CLua lua;
    // One byte is held back from gethostname, so the name ends with a zero even if it is cut.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(Lua(lua, "return sysbind.GetComputerName()"), host);

    struct utsname u {};
    ::uname(&u);
    // The expected values come from the same readers that the fixture tests above check, so what
    // is tested here is the way from them to the script.
    const SKernelVersion k = ParseKernelRelease(u.release);
    EXPECT_EQ(Lua(lua, "return sysbind.GetVersion()"), std::to_string(PackedVersion(k)));
    EXPECT_EQ(Lua(lua, "v = sysbind.GetVersionEx() return v:getMajorVersion(), v:getMinorVersion(), "
                       "v:getBuildNumber(), v:getPlatformId(), v:getServicePackMajor(), v:getServicePackMinor()"),
              std::to_string(k.major) + "," + std::to_string(k.minor) + "," + std::to_string(k.build) + ",0,0,0");
    // The distribution's name stands in this field and is cut to 127 bytes.
    EXPECT_EQ(Lua(lua, "return v:getCSDVersion()"), ReadPrettyName("/").substr(0, 127));
    // The version object must still answer after close, so close may not give up its data.
    EXPECT_EQ(Lua(lua, "v:close() return v:getMajorVersion() == " + std::to_string(k.major)), "true");
    // io.stdout is a userdata as well, so the method has to check which kind it was given before
    // reading from it.
    EXPECT_EQ(Lua(lua, "return v.getMajorVersion(io.stdout)"),
              "error: chunk:1: bad argument #1 to 'getMajorVersion' (osvi_data expected, got userdata)");

    // Architecture, page size, processors as this machine has them.
    std::string cpuinfo;
    ASSERT_TRUE(ReadSmallFile("/proc/cpuinfo", cpuinfo));
    const SProcessorFacts f = ParseCpuInfo(cpuinfo, u.machine);
    EXPECT_EQ(Lua(lua, "return sysbind.GetSystemInfo()"),
              std::to_string(f.architecture) + "," + std::to_string(::sysconf(_SC_PAGESIZE)) + "," +
                  std::to_string(f.count) + "," + std::to_string(f.level) + "," + std::to_string(f.revision));

    std::string meminfo;
    ASSERT_TRUE(ReadSmallFile("/proc/meminfo", meminfo));
    const CMemInfo info = CMemInfo::Parse(meminfo);
    // The totals are compared exactly. Available memory changes between the two readings, so the
    // load is just held to its range, and the address space in use only has to be more than
    // nothing.
    EXPECT_EQ(Lua(lua, "local t = {sysbind.GlobalMemoryStatusEx()} "
                       "return #t, t[1] >= 0 and t[1] <= 100, t[2], t[4], t[6] > t[7], t[8]"),
              "8,true," + std::to_string(info.Value("MemTotal")) + "," + std::to_string(info.Value("CommitLimit")) +
                  ",true,0");

    // Languages from key 0, so the length operator gives 0.
    const std::vector<uint32_t> languages = SystemLanguages("/");
    EXPECT_EQ(Lua(lua, "local t = sysbind.EnumUILanguages() return #t, t[0]"),
              "0," + (languages.empty() ? "nil"s : std::to_string(languages[0])));

    // The pattern fixes the 4 and the one of 8, 9, a or b that mark a version 4 GUID; the two
    // calls must also differ.
    EXPECT_EQ(Lua(lua, "local a, b = sysbind.GetGUID(), sysbind.GetGUID() "
                       "local p = '^%x%x%x%x%x%x%x%x%-%x%x%x%x%-4%x%x%x%-[89ab]%x%x%x%-%x%x%x%x%x%x%x%x%x%x%x%x$' "
                       "return a ~= b, a:match(p) ~= nil, b:match(p) ~= nil"),
              "true,true,true");
}

TEST_F(SysbindSystem, TimeZoneBiasFollowsTheZone)
{
    const char* old = std::getenv("TZ");
    // The text is copied because the setenv calls below may invalidate what getenv returned.
    // Afterwards the old pointer just tells whether TZ was set.
    const std::string saved = old ? old : "";
    CLua lua;
    // POSIX zone strings count hours west of UTC.
    const struct {
        const char* tz;
        const char* bias;
    } cases[] = {{"CET-1", "+0100"}, {"NST+3:30", "-0330"}, {"XYZ+0:30", "-0030"}, {"IST-5:30", "+0530"}, {"UTC0", "+0000"}};
    for (const auto& c : cases) {
        ::setenv("TZ", c.tz, 1);
        ::tzset();
        // This is an EXPECT so that a failure still reaches the code that puts TZ back for the
        // tests after this one.
        EXPECT_EQ(Lua(lua, "return sysbind.GetTimeZoneBias()"), c.bias) << c.tz;
    }
    // A TZ that was not set has to be removed again, since an empty value is not the same as none:
    // the C library then no longer uses the system's zone.
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST_F(SysbindSystem, VersionInfoOfFiles)
{
    CLua lua;
    const std::string module = std::string(QV_SYSBIND_FOLDER) + "/sysbind.so";
    Platform::ElfVersionStrings strings;
    ASSERT_EQ(Platform::ReadElfVersionNote(module, strings), Platform::ElfNoteStatus::Found);
    // If the key is missing this gives an empty text, which ParseVersionText refuses, so the test
    // stops at the ASSERT below.
    const std::string version = strings["\\StringFileInfo\\040904b0\\FileVersion"];
    uint16_t v[4];
    ASSERT_TRUE(ParseVersionText(version, v));
    EXPECT_EQ(Lua(lua, "i = sysbind.GetVersionInfo('" + module + "') "
                       "return i:getFileVersion(), i:getInternalName(), i:getOriginalFilename(), i:getComments()"),
              version + ",sysbind,sysbind.so,");
    EXPECT_EQ(Lua(lua, "return i:getFileVersionInts()"), std::to_string(v[0]) + "," + std::to_string(v[1]) + "," +
                                                             std::to_string(v[2]) + "," + std::to_string(v[3]));

    // The entries are separated by zero bytes. The s suffix keeps them: as a plain C string the
    // text would end after the first entry.
    WriteText(Root() + "/xp/notepad", ElfWithNote("\\StringFileInfo\\040904b0\\FileVersion=5.1.2600.0\0"
                                              "\\StringFileInfo\\040904b0\\ProductVersion=5.1.2600.0\0"
                                              "\\StringFileInfo\\040904b0\\CompanyName=Microsoft Corporation\0"s));
    WriteText(Root() + "/plain.txt", "not a program");
    // A failure still gives the script an object, with zeros and empty texts, and the reason is in
    // the last error: 2 for a missing file or an empty name, 1813 for a file that has no version
    // in it.
    const struct {
        std::string path;
        const char* expected;
    } cases[] = {
        {Root() + "/xp/notepad", "5,1,2600,0,5,1,2600,0,5.1.2600.0,Microsoft Corporation,found"},
        {Root() + "/absent", "0,0,0,0,0,0,0,0,,,2"},
        {Root() + "/plain.txt", "0,0,0,0,0,0,0,0,,,1813"},
        {"", "0,0,0,0,0,0,0,0,,,2"},
    };
    for (const auto& c : cases) {
        // The last error is asked for only when the version is empty, so the found case does not
        // depend on what a success leaves in it.
        EXPECT_EQ(Lua(lua, "local i = sysbind.GetVersionInfo('" + c.path + "') "
                           "local a, b, c, d = i:getFileVersionInts() local e, f, g, h = i:getProductVersionInts() "
                           "return a, b, c, d, e, f, g, h, i:getFileVersion(), i:getCompanyName(), "
                           "i:getFileVersion() == '' and sysbind.GetLastError() or 'found'"),
                  c.expected)
            << c.path;
    }
    // A relative name is found from the state's folder.
    EXPECT_EQ(Lua(lua, "sysbind.SetCurrentDirectory('" + Root() + "/xp') "
                       "return sysbind.GetVersionInfo('notepad'):getFileVersion()"),
              "5.1.2600.0");
}

// A FIFO, socket or device named by a script is never opened: the block
// stays zero and the last error is 5, at once rather than never.
TEST_F(SysbindSystem, VersionInfoOpensNoFifoSocketOrDevice)
{
    CLua lua;
    QvTest::CSpecialFiles special(Root());
    WriteText(Root() + "/xp/notepad", ElfWithNote("\\StringFileInfo\\040904b0\\FileVersion=5.1.2600.0\0"s));
    // The link to a regular file is the counterpart to the special files: links as such must still
    // be followed.
    ASSERT_EQ(::symlink((Root() + "/xp/notepad").c_str(), (Root() + "/tonotepad").c_str()), 0);
    for (const QvTest::CSpecialFiles::SRow& row : special.Rows()) {
        const std::string chunk = "local i = sysbind.GetVersionInfo('" + row.path +
                                  "') local a, b, c, d = i:getFileVersionInts() "
                                  "return i:getFileVersion(), a, b, c, d, sysbind.GetLastError()";
        std::string got;
        // The call runs under a watch because opening a FIFO without a writer would block; the
        // ASSERT then ends the test before the same state is used again.
        ASSERT_TRUE(special.Returns([&] { got = Lua(lua, chunk); })) << row.what << ": GetVersionInfo blocked";
        EXPECT_EQ(got, ",0,0,0,0,5") << row.what;
    }
    EXPECT_EQ(Lua(lua, "return sysbind.GetVersionInfo('" + Root() + "/tonotepad'):getFileVersion()"), "5.1.2600.0");
}

// A memory error while the answer reaches Lua jumps over no live C++ object:
// the mount table read for it is not left behind.
TEST_F(SysbindSystem, VolumeInformationLeaksNothingOnAMemoryError)
{
    CLua lua;
    // The module is loaded and V defined beforehand, so the memory errors strike in the call
    // itself and not in loading.
    ASSERT_EQ(Lua(lua, "require 'sysbind' function V() return sysbind.GetVolumeInformation('/') end"), "");
    // At least one error must have struck, or the leak check after it would prove nothing.
    EXPECT_GT(MemoryErrorsUntilSuccess(lua, "V"), 0);
    EXPECT_FALSE(LeaksFound());
    EXPECT_EQ(Lua(lua, "local label, serial, len, flags, fs = V() return type(label), type(fs), len > 0"),
              "string,string,true");
}

TEST_F(SysbindSystem, DrivesOfThisMachine)
{
    CLua lua;
    std::string text;
    ASSERT_TRUE(ReadSmallFile("/proc/self/mountinfo", text));
    const std::vector<SMountEntry> all = ParseMountInfo(text);
    const std::vector<SMountEntry> drives = SelectDrives(all);
    ASSERT_FALSE(drives.empty());
    // The expected list is made from the same mount table as the process sees, so index 0 has to
    // be the same drive with its slash added.
    EXPECT_EQ(Lua(lua, "d = sysbind.GetLogicalDrives() return d:getNumEntries(), d:getName(0), d:getType(0)"),
              std::to_string(drives.size()) + "," + DriveRoot(drives[0].mountPoint) + "," +
                  std::to_string(DriveTypeOf(drives[0], ReadBlockFacts(drives[0].major, drives[0].minor))));
    // The count itself is the first index past the end.
    EXPECT_EQ(Lua(lua, "return d:getName(d:getNumEntries()), d:getType(d:getNumEntries())"), "nil,0");

    // The root folder's volume: its file system, name length and sizes.
    const SMountEntry* root = MountOf(all, "/");
    ASSERT_TRUE(root);
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs("/", &vfs), 0);
    EXPECT_EQ(Lua(lua, "local label, serial, len, flags, fs = sysbind.GetVolumeInformation('/') "
                       "return type(label), type(serial), len, flags % 2, fs"),
              "string,number," + std::to_string(vfs.f_namemax) + ",1," + root->fsType);
    // The path leads back to /proc, whose file system is reported although SelectDrives leaves it
    // out of the drive list.
    EXPECT_EQ(Lua(lua, "local label, serial, len, flags, fs = sysbind.GetVolumeInformation('/proc/self/..') return fs"), "proc");
    // Sizes are in units of 1048576 bytes. Blocks times block size is taken in 128 bits so that
    // the product cannot overflow before the division. Free space may change at any moment, so it
    // is compared by order and not by value.
    EXPECT_EQ(Lua(lua, "local free, total, totalFree = sysbind.GetHardDriveInfo('/') "
                       "return total > 0, free <= totalFree, totalFree <= total, total == " +
                           std::to_string(static_cast<uint64_t>(static_cast<unsigned __int128>(vfs.f_blocks) * vfs.f_frsize / 1048576))),
              "true,true,true,true");

    // Drive letters name nothing here.
    for (const char* arg : {"C", "c:", "C:\\\\Windows", ""}) {
        // The doubled backslash survives C++ and is halved by Lua, so the script passes
        // C:\Windows. The answer keeps its full number of values, with 120 as the error.
        EXPECT_EQ(Lua(lua, "return E(sysbind.GetVolumeInformation('"s + arg + "'))"), "nil,0,0,0,nil,120") << arg;
        EXPECT_EQ(Lua(lua, "return E(sysbind.GetHardDriveInfo('"s + arg + "'))"), "0,0,0,120") << arg;
    }
    // A path in the form used here that does not exist gives 2 instead of 120, so a script can
    // tell the two apart.
    EXPECT_EQ(Lua(lua, "return E(sysbind.GetVolumeInformation('" + Root() + "/absent'))"), "nil,0,0,0,nil,2");
    EXPECT_EQ(Lua(lua, "return E(sysbind.GetHardDriveInfo('" + Root() + "/absent'))"), "0,0,0,2");
}
