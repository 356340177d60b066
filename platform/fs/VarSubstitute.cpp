#include "platform/fs/VarSubstitute.h"

#include "platform/fs/Paths.h"

#include <cstdlib>
#include <cstring>
#include <link.h>
#include <unistd.h>

namespace Platform {

namespace {

const char kEngineLibrary[] = "libRulewright.so";

struct FolderRow {
    const char* placeholder;
    int folder;
};
const FolderRow kFolders[] = {
    {"%APPDATA%", CSIDL_APPDATA},
    {"%PROGRAM_FILES%", CSIDL_PROGRAM_FILES},
    {"%ALL_USERS_APPDATA%", CSIDL_COMMON_APPDATA},
};

// Every occurrence, left to right; what is put in is not searched again.
void Replace(std::string& text, const std::string& what, const std::string& with)
{
    if (what.empty())
        return;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

std::string ExpandEnvironment(const std::string& text, bool* sawEmpty = nullptr)
{
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find('%', pos);
        if (open == std::string::npos)
            break;
        const std::size_t close = text.find('%', open + 1);
        if (close == std::string::npos)
            break;
        out.append(text, pos, open - pos);
        const std::string name = text.substr(open + 1, close - open - 1);
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value) {
            if (sawEmpty && *value == '\0')
                *sawEmpty = true;
            out += value;
            pos = close + 1;
        } else {
            out.append(text, open, close - open);
            pos = close;
        }
    }
    out.append(text, pos, std::string::npos);
    return out;
}

int FindEngine(struct dl_phdr_info* info, size_t, void* data)
{
    const char* name = info->dlpi_name;
    if (!name || !*name)
        return 0;
    const char* base = std::strrchr(name, '/');
    base = base ? base + 1 : name;
    if (std::strncmp(base, kEngineLibrary, sizeof kEngineLibrary - 1) != 0)
        return 0;
    *static_cast<std::string*>(data) = name;
    return 1;
}

} // namespace

void SubstituteFolderVars(std::string& text)
{
    for (const FolderRow& row : kFolders) {
        if (text.find(row.placeholder) == std::string::npos)
            continue;
        std::string folder;
        if (GetKnownFolder(row.folder, folder))
            Replace(text, row.placeholder, folder);
    }
}

void SubstituteEnvVars(std::string& text)
{
    if (text.empty())
        return;
    text = ExpandEnvironment(text);
    if (text.find("%APP_EXE_DIR%") != std::string::npos)
        Replace(text, "%APP_EXE_DIR%", AppExeDir());
}

std::string ExpandEnvReferences(const std::string& text, bool& referencedEmpty)
{
    referencedEmpty = false;
    return ExpandEnvironment(text, &referencedEmpty);
}

std::string AppExeDir()
{
    std::string file;
    dl_iterate_phdr(FindEngine, &file);
    if (file.empty()) {
        char buf[4096];
        const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n > 0)
            file.assign(buf, static_cast<std::size_t>(n));
    }
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string("./") : file.substr(0, slash + 1);
}

} // namespace Platform
