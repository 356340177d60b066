/*
 * Finds running processes by program name and reads the path of a process's program, all from
 * /proc. The name search passes each process through a visitor, which compares it with the wanted
 * names and can stop the walk early.
 */
#include "luawin/process/ProcessList.h"

#include "platform/process/ProcScanner.h"
#include "platform/text/WinError.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <strings.h>
#include <unistd.h>

namespace Sysbind {

namespace {
constexpr std::size_t kCommLength = 15;
}

bool ForEachProcessName(const std::function<bool(pid_t, const std::string&, bool fromComm)>& visit)
{
    std::string name;
    return Platform::ForEachProcess("/proc", [&](int procFd, const char* pidText, pid_t pid) {
        bool fromComm = false;
        if (!Platform::ReadProcessName(procFd, pidText, name, fromComm))
            return true; // gone meanwhile
        return visit(pid, name, fromComm);
    });
}

bool NameMatches(const std::string& name, bool fromComm, const std::string& wanted)
{
    if (name.size() == wanted.size())
        return ::strcasecmp(name.c_str(), wanted.c_str()) == 0;
    // Only a command name of exactly 15 bytes may have been cut: "gnome-terminal-" matches a
    // wanted "gnome-terminal-server", while a shorter one is complete and must match in full.
    if (fromComm && name.size() == kCommLength && wanted.size() > kCommLength)
        return ::strncasecmp(name.c_str(), wanted.c_str(), kCommLength) == 0;
    return false;
}

std::vector<std::string> SplitProcessNames(const std::string& list)
{
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos < list.size()) {
        std::size_t end = list.find('|', pos);
        if (end == std::string::npos)
            end = list.size();
        if (end > pos) {
            std::size_t b = pos, e = end;
            while (b < e && std::isspace(static_cast<unsigned char>(list[b])))
                ++b;
            while (e > b && std::isspace(static_cast<unsigned char>(list[e - 1])))
                --e;
            // "a||c" gives a and c, since the empty piece never gets here, but "a| |c" gives only
            // a.
            if (b == e)
                break;
            names.push_back(list.substr(b, e - b));
        }
        pos = end + 1;
    }
    return names;
}

pid_t FindFirstProcess(const std::vector<std::string>& names)
{
    // The order of the names decides, not that of the walk: if the second name is met at pid 50
    // and the first at pid 90, the result is 90. So only a match of the first name may end the
    // walk.
    std::vector<pid_t> first(names.size(), 0);
    ForEachProcessName([&](pid_t pid, const std::string& name, bool fromComm) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (first[i] == 0 && NameMatches(name, fromComm, names[i])) {
                first[i] = pid;
                if (i == 0)
                    return false; // nothing can come before the first name
            }
        }
        return true;
    });
    for (pid_t pid : first)
        if (pid != 0)
            return pid;
    return 0;
}

uint32_t ReadProcessExePath(pid_t pid, std::string& path)
{
    char link[32];
    std::snprintf(link, sizeof(link), "/proc/%d/exe", static_cast<int>(pid));
    std::string buf(4096, '\0');
    for (;;) {
        const ssize_t n = ::readlink(link, &buf[0], buf.size());
        if (n < 0) {
            // No such process (or one without a program, as a kernel
            // thread): what OpenProcess says of a pid it cannot open.
            return errno == ENOENT ? Platform::ERROR_INVALID_PARAMETER : Platform::ErrnoToWin32(errno);
        }
        // readlink cuts a long path without an error, so a full buffer may hold only part of it
        // and the read is repeated with twice the size, up to 1 MiB.
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            break;
        }
        if (buf.size() >= (1u << 20))
            return Platform::ERROR_FILENAME_EXCED_RANGE;
        buf.resize(buf.size() * 2);
    }
    // Linux adds this suffix to the link when the program's file has been removed; the path is
    // returned without it.
    const std::string deleted = " (deleted)";
    if (buf.size() > deleted.size() && buf.compare(buf.size() - deleted.size(), deleted.size(), deleted) == 0)
        buf.erase(buf.size() - deleted.size());
    path.swap(buf);
    return Platform::ERROR_SUCCESS;
}

} // namespace Sysbind
