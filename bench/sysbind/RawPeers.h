#pragma once
// The raw peers of the sysbind benchmarks: the same kernel source read in
// this process the way the command-line tool reads it (findmnt the mount
// table, free /proc/meminfo, ip an rtnetlink dump, pgrep each
// /proc/<pid>/stat), without the tool's process start-up, so that they
// stand beside our warm call.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace QvBench {

// The whole of a (/proc) file; false when it cannot be read.
inline bool ReadWhole(const char* path, std::string& text)
{
    text.clear();
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[16384];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return n == 0;
}

// findmnt -o TARGET,FSTYPE,SOURCE: each line of /proc/self/mountinfo split
// into its fields, the target, type and source taken; the row count.
inline int RawMountRows()
{
    static std::string text;
    if (!ReadWhole("/proc/self/mountinfo", text))
        return -1;
    int rows = 0;
    std::size_t bytes = 0;
    const char* p = text.c_str();
    while (*p) {
        const char* end = std::strchr(p, '\n');
        if (!end)
            end = p + std::strlen(p);
        std::string line(p, end);
        // id parent major:minor root target options [optional...] - type source super
        const char* fields[12] = {};
        int count = 0;
        for (char* f = std::strtok(line.data(), " "); f && count < 12; f = std::strtok(nullptr, " "))
            fields[count++] = f;
        int dash = 6;
        while (dash < count && std::strcmp(fields[dash], "-") != 0)
            ++dash;
        if (dash + 2 < count) {
            bytes += std::strlen(fields[4]) + std::strlen(fields[dash + 1]) + std::strlen(fields[dash + 2]);
            ++rows;
        }
        p = *end ? end + 1 : end;
    }
    return bytes > 0 ? rows : 0;
}

// free -k: /proc/meminfo read and every "Key: value kB" line parsed; the
// field count.
inline int RawMeminfoFields()
{
    static std::string text;
    if (!ReadWhole("/proc/meminfo", text))
        return -1;
    int fields = 0;
    unsigned long long sum = 0;
    for (const char* p = text.c_str(); *p;) {
        const char* colon = std::strchr(p, ':');
        if (!colon)
            break;
        char* end = nullptr;
        sum += std::strtoull(colon + 1, &end, 10);
        ++fields;
        const char* nl = std::strchr(end, '\n');
        p = nl ? nl + 1 : end + std::strlen(end);
    }
    return sum > 0 ? fields : 0;
}

// `ip -o link` / `ip -o addr`: one rtnetlink dump of `type` (RTM_GETLINK,
// RTM_GETADDR) with every message's attributes walked; the message count.
inline int RawNetlinkDump(uint16_t type)
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    struct {
        nlmsghdr h;
        ifinfomsg body; // as large as ifaddrmsg: both start with the family
    } req{};
    req.h.nlmsg_len = NLMSG_LENGTH(type == RTM_GETLINK ? sizeof(ifinfomsg) : sizeof(ifaddrmsg));
    req.h.nlmsg_type = type;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = 1;
    req.body.ifi_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        ::close(fd);
        return -1;
    }
    alignas(nlmsghdr) static char buf[65536];
    int messages = 0;
    unsigned attributes = 0;
    for (bool done = false; !done;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            ++messages;
            const bool link = h->nlmsg_type == RTM_NEWLINK;
            auto* a = link ? IFLA_RTA(static_cast<ifinfomsg*>(NLMSG_DATA(h)))
                           : IFA_RTA(static_cast<ifaddrmsg*>(NLMSG_DATA(h)));
            int len = link ? IFLA_PAYLOAD(h) : IFA_PAYLOAD(h);
            for (; RTA_OK(a, len); a = RTA_NEXT(a, len))
                attributes += a->rta_type;
        }
    }
    ::close(fd);
    return attributes > 0 ? messages : 0;
}

// `pgrep -x <name>`: every /proc/<pid>/stat read and its command name
// compared; the matches.
inline int RawProcStatMatches(const char* name)
{
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return -1;
    int matches = 0;
    char path[300], stat[1024];
    const std::size_t len = std::strlen(name);
    while (const dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        const ssize_t n = ::read(fd, stat, sizeof stat - 1);
        ::close(fd);
        if (n <= 0)
            continue;
        stat[n] = 0;
        const char* open = std::strchr(stat, '(');
        const char* close = std::strrchr(stat, ')');
        if (open && close && static_cast<std::size_t>(close - open - 1) == len && std::memcmp(open + 1, name, len) == 0)
            ++matches;
    }
    ::closedir(proc);
    return matches;
}

} // namespace QvBench
