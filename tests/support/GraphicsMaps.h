#pragma once
// What of the graphics stack a process has mapped: Qt's OpenGL integration
// plugins, the GL vendor libraries (libGLX_<vendor>, libEGL_<vendor>) and
// DRI drivers ("*_dri.so"). A process that never asks its platform for
// OpenGL maps none of them, whatever drivers the machine has; the plugins
// come with Qt itself, so the check does not need a driver installed to
// see a process that asks.
#include <fstream>
#include <set>
#include <string>
#include <sys/types.h>

namespace QvTest {

inline bool IsGraphicsStackFile(const std::string& path)
{
    const std::string name = path.substr(path.rfind('/') + 1);
    const auto ends = [&name](const std::string& tail) {
        return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    };
    return path.find("/xcbglintegrations/") != std::string::npos ||
           path.find("/egldeviceintegrations/") != std::string::npos || ends("_dri.so") ||
           name.rfind("libGLX_", 0) == 0 || name.rfind("libEGL_", 0) == 0;
}

// The files of the graphics stack in /proc/<pid>/maps, each once; a
// process that is gone maps nothing.
inline std::set<std::string> GraphicsStackMaps(pid_t pid)
{
    std::set<std::string> found;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const std::size_t slash = line.find('/');
        if (slash != std::string::npos && IsGraphicsStackFile(line.substr(slash)))
            found.insert(line.substr(slash));
    }
    return found;
}

inline std::string JoinedPaths(const std::set<std::string>& paths)
{
    std::string text;
    for (const std::string& path : paths)
        text += (text.empty() ? "" : ", ") + path;
    return text;
}

} // namespace QvTest
