// GetEngineFolder alone: it needs nothing but the loader, so a test module
// can hold it and show that the answer follows the file the code is in.
#include "engine/folders/EngineFolders.h"

#include "platform/text/Utf.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <string>

namespace {

std::string ProgramPath()
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

} // namespace

std::wstring GetEngineFolder()
{
    Dl_info info{};
    std::string path;
    // dli_fname is the name the file was loaded by: absolute for a library
    // loaded by path, but possibly just argv[0] for the program itself.
    if (::dladdr(reinterpret_cast<void*>(&GetEngineFolder), &info) != 0 && info.dli_fname &&
        info.dli_fname[0] == '/')
        path = info.dli_fname;
    else
        path = ProgramPath();
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::wstring();
    return Platform::Utf8ToWide(path.substr(0, slash + 1));
}
