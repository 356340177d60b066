#pragma once
// Drives here are mount points: the mount table (/proc/self/mountinfo)
// gives them, libudev tells what kind of device stands behind each, and
// statvfs gives sizes. A drive's root text is its mount point ending in "/".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Sysbind {

enum EDriveType : uint32_t {
    DRIVE_UNKNOWN = 0,
    DRIVE_NO_ROOT_DIR = 1,
    DRIVE_REMOVABLE = 2,
    DRIVE_FIXED = 3,
    DRIVE_REMOTE = 4,
    DRIVE_CDROM = 5,
    DRIVE_RAMDISK = 6,
};

struct SMountEntry {
    uint32_t major = 0, minor = 0;
    std::string root;       // the folder of the file system mounted here ("/" unless a bind mount of a part)
    std::string mountPoint; // with the kernel's octal escapes undone
    std::string fsType;
    std::string source;
    bool readOnly = false;
};

// The lines of a mountinfo text; a line that does not read as one (too
// few fields, no "-" separator, a bad device number) is left out and
// counted in `skipped`.
std::vector<SMountEntry> ParseMountInfo(std::string_view text, std::size_t* skipped = nullptr);

// The mounts that are drives, in mount order: file systems that hold files
// (not proc, sysfs, cgroups and the like, nor anything below /proc, /sys and
// /dev), each volume once (a bind mount of a part of one, or the same
// volume mounted again, is left out) and each mount point once (the last
// mount over it is the one seen).
std::vector<SMountEntry> SelectDrives(const std::vector<SMountEntry>& all);

// What udev knows of the block device behind a mount.
struct SBlockFacts {
    bool known = false;     // a block device udev (or sysfs) describes
    bool removable = false; // the disk's "removable" attribute
    bool usb = false;       // on a USB bus
    bool optical = false;   // a CD/DVD drive
    std::string label;      // ID_FS_LABEL
    std::string uuid;       // ID_FS_UUID
};

EDriveType DriveTypeOf(const SMountEntry& mount, const SBlockFacts& facts);
// The facts of the block device major:minor (libudev); `known` false when
// there is none (tmpfs, network and overlay mounts have device 0:n).
SBlockFacts ReadBlockFacts(uint32_t major, uint32_t minor);

// A volume serial number from a file-system UUID: its first eight
// hexadecimal digits (a FAT volume's "ABCD-1234" is 0xABCD1234); 0 when
// there are fewer.
uint32_t SerialFromUuid(std::string_view uuid);

// The mount a path lies on: the entry with the longest mount point that
// contains it (the last such, as later mounts cover earlier ones); null
// when none does.
const SMountEntry* MountOf(const std::vector<SMountEntry>& all, const std::string& path);

// A mount point as a drive root text: "/" stays, others get a closing "/".
std::string DriveRoot(const std::string& mountPoint);

} // namespace Sysbind
