#include "luawin/system/MountTable.h"

#include <libudev.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sys/sysmacros.h>

namespace Sysbind {

namespace {

std::vector<std::string_view> Fields(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ')
            ++i;
        if (i > start)
            out.push_back(line.substr(start, i - start));
    }
    return out;
}

// The kernel writes space, tab, newline and backslash in names as \ooo.
std::string Unescape(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out += static_cast<char>((a - '0') << 6 | (b - '0') << 3 | (c - '0'));
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

bool ParseU32(std::string_view s, uint32_t& out)
{
    if (s.empty() || s.size() > 10)
        return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > UINT32_MAX)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool ParseLine(std::string_view line, SMountEntry& e)
{
    const std::vector<std::string_view> f = Fields(line);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    if (f.size() < 10)
        return false;
    const std::size_t colon = f[2].find(':');
    if (colon == std::string_view::npos || !ParseU32(f[2].substr(0, colon), e.major) ||
        !ParseU32(f[2].substr(colon + 1), e.minor))
        return false;
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-")
        ++dash;
    if (dash + 2 >= f.size())
        return false;
    e.root = Unescape(f[3]);
    e.mountPoint = Unescape(f[4]);
    if (e.mountPoint.empty() || e.mountPoint.front() != '/')
        return false;
    const std::string_view opts = f[5];
    e.readOnly = opts == "ro" || opts.compare(0, 3, "ro,") == 0;
    e.fsType = Unescape(f[dash + 1]);
    e.source = Unescape(f[dash + 2]);
    return true;
}

bool IsBelow(const std::string& path, const char* folder)
{
    const std::size_t n = std::strlen(folder);
    return path.compare(0, n, folder) == 0 && (path.size() == n || path[n] == '/');
}

// File systems of the kernel's own interfaces and helpers: no drives.
bool IsPseudo(const std::string& type)
{
    static const char* const kPseudo[] = {
        "proc", "sysfs", "devtmpfs", "devpts", "securityfs", "cgroup", "cgroup2", "pstore", "bpf",
        "debugfs", "tracefs", "mqueue", "hugetlbfs", "configfs", "fusectl", "autofs", "binfmt_misc",
        "efivarfs", "rpc_pipefs", "nsfs", "selinuxfs", "nfsd", "fuse.gvfsd-fuse", "fuse.portal",
        "fuse.lxcfs",
    };
    for (const char* p : kPseudo)
        if (type == p)
            return true;
    return false;
}

bool IsNetwork(const std::string& type)
{
    static const char* const kNetwork[] = {
        "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph", "glusterfs", "9p",
        "fuse.sshfs", "fuse.rclone", "fuse.s3fs", "davfs", "fuse.glusterfs", "lustre", "gfs2", "ocfs2",
    };
    for (const char* n : kNetwork)
        if (type == n)
            return true;
    return false;
}

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};

std::string Property(udev_device* d, const char* name)
{
    const char* v = udev_device_get_property_value(d, name);
    return v ? v : "";
}

} // namespace

std::vector<SMountEntry> ParseMountInfo(std::string_view text, std::size_t* skipped)
{
    std::vector<SMountEntry> out;
    std::size_t bad = 0;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        if (!line.empty()) {
            SMountEntry e;
            if (ParseLine(line, e))
                out.push_back(std::move(e));
            else
                ++bad;
        }
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
    if (skipped)
        *skipped = bad;
    return out;
}

std::vector<SMountEntry> SelectDrives(const std::vector<SMountEntry>& all)
{
    std::vector<SMountEntry> out;
    for (const SMountEntry& e : all) {
        if (IsPseudo(e.fsType) || (e.fsType.compare(0, 5, "fuse.") == 0 && !IsNetwork(e.fsType)))
            continue;
        if (IsBelow(e.mountPoint, "/proc") || IsBelow(e.mountPoint, "/sys") || IsBelow(e.mountPoint, "/dev"))
            continue;
        // A mount over a mount point hides the earlier one.
        out.erase(std::remove_if(out.begin(), out.end(),
                                 [&](const SMountEntry& o) { return o.mountPoint == e.mountPoint; }),
                  out.end());
        out.push_back(e);
    }
    // Each volume once: a part of one bound elsewhere, or the same volume
    // mounted a second time, is no drive of its own.
    std::vector<SMountEntry> drives;
    for (const SMountEntry& e : out) {
        if (e.root != "/")
            continue;
        const bool seen = std::any_of(drives.begin(), drives.end(), [&](const SMountEntry& d) {
            return d.major == e.major && d.minor == e.minor;
        });
        if (!seen)
            drives.push_back(e);
    }
    return drives;
}

EDriveType DriveTypeOf(const SMountEntry& mount, const SBlockFacts& facts)
{
    if (IsNetwork(mount.fsType))
        return DRIVE_REMOTE;
    if (mount.fsType == "tmpfs" || mount.fsType == "ramfs")
        return DRIVE_RAMDISK;
    if (facts.optical || mount.fsType == "iso9660" || mount.fsType == "udf")
        return DRIVE_CDROM;
    if (facts.removable || facts.usb)
        return DRIVE_REMOVABLE;
    // Disks, and volumes without one block device (overlay, btrfs
    // subvolumes, ZFS) that hold files on the machine's own disks.
    return DRIVE_FIXED;
}

SBlockFacts ReadBlockFacts(uint32_t major, uint32_t minor)
{
    SBlockFacts facts;
    if (major == 0)
        return facts; // no block device: tmpfs, network, overlay
    std::unique_ptr<udev, UdevDeleter> u(udev_new());
    if (!u)
        return facts;
    std::unique_ptr<udev_device, UdevDeleter> dev(udev_device_new_from_devnum(u.get(), 'b', makedev(major, minor)));
    if (!dev)
        return facts;
    facts.known = true;
    facts.label = Property(dev.get(), "ID_FS_LABEL");
    facts.uuid = Property(dev.get(), "ID_FS_UUID");
    const char* syspath = udev_device_get_syspath(dev.get());
    // udev's database says so where udevd runs; the device path says so
    // from sysfs alone (containers).
    facts.usb = Property(dev.get(), "ID_BUS") == "usb" || (syspath && std::strstr(syspath, "/usb"));
    facts.optical = Property(dev.get(), "ID_CDROM") == "1" || major == 11;
    const char* type = udev_device_get_devtype(dev.get());
    udev_device* disk = type && std::strcmp(type, "disk") == 0
                            ? dev.get()
                            : udev_device_get_parent_with_subsystem_devtype(dev.get(), "block", "disk");
    if (disk) {
        const char* removable = udev_device_get_sysattr_value(disk, "removable");
        facts.removable = removable && removable[0] == '1';
    }
    return facts;
}

uint32_t SerialFromUuid(std::string_view uuid)
{
    uint32_t v = 0;
    int digits = 0;
    for (char c : uuid) {
        if (c == '-')
            continue;
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0)
            return 0;
        v = v << 4 | static_cast<uint32_t>(d);
        if (++digits == 8)
            return v;
    }
    return 0;
}

const SMountEntry* MountOf(const std::vector<SMountEntry>& all, const std::string& path)
{
    const SMountEntry* best = nullptr;
    for (const SMountEntry& e : all) {
        const std::string& mp = e.mountPoint;
        const bool contains = mp == "/" || (path.compare(0, mp.size(), mp) == 0 &&
                                            (path.size() == mp.size() || path[mp.size()] == '/'));
        if (contains && (!best || mp.size() >= best->mountPoint.size()))
            best = &e;
    }
    return best;
}

std::string DriveRoot(const std::string& mountPoint)
{
    return mountPoint == "/" ? mountPoint : mountPoint + "/";
}

} // namespace Sysbind
