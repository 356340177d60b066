#include "utilities/VarSubstituter.h"

#include "platform/fs/Paths.h"
#include "platform/text/Utf.h"
#include "utilities/ReplaceAll.h"

#include <cstdlib>
#include <cstring>
#include <link.h>
#include <unistd.h>

namespace UTILS {

namespace {

const char kEngineLibrary[] = "libRulewright.so";

struct FolderRow {
    const wchar_t* placeholder;
    int folder;
};
const FolderRow kFolders[] = {
    {L"%APPDATA%", Platform::CSIDL_APPDATA},
    {L"%PROGRAM_FILES%", Platform::CSIDL_PROGRAM_FILES},
    {L"%ALL_USERS_APPDATA%", Platform::CSIDL_COMMON_APPDATA},
    {nullptr, -1},
};

// "%NAME%" forms; an undefined name stays, and its closing "%" may open the next.
std::wstring ExpandEnvironment(const std::wstring& text)
{
    std::wstring out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find(L'%', pos);
        if (open == std::wstring::npos)
            break;
        const std::size_t close = text.find(L'%', open + 1);
        if (close == std::wstring::npos)
            break;
        out.append(text, pos, open - pos);
        const std::wstring name = text.substr(open + 1, close - open - 1);
        const char* value = name.empty() ? nullptr : std::getenv(Platform::WideToUtf8(name).c_str());
        if (value) {
            out += Platform::Utf8ToWide(value);
            pos = close + 1;
        } else {
            out.append(text, open, close - open);
            pos = close;
        }
    }
    out.append(text, pos, std::wstring::npos);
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

std::string FolderOf(const std::string& file)
{
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string("./") : file.substr(0, slash + 1);
}

class CBaseVarSubstituterImpl : public IBaseVarSubstituter {
public:
    bool SubstituteFolderVars(std::wstring& path) override
    {
        std::wstring copy = path;
        for (const FolderRow* row = kFolders; row->folder != -1; ++row) {
            std::string folder;
            if (Platform::GetKnownFolder(row->folder, folder))
                ReplaceAll(copy, row->placeholder, Platform::Utf8ToWide(folder).c_str());
        }
        path = copy;
        return true;
    }

    bool SubstituteEnvVars(std::wstring& path) override
    {
        if (path.empty())
            return true;
        path = ExpandEnvironment(path);
        ReplaceAll(path, L"%APP_EXE_DIR%", GetAppExeDir().c_str());
        return true;
    }

    virtual ~CBaseVarSubstituterImpl() = default;
};

} // namespace

boost::shared_ptr<IBaseVarSubstituter> IBaseVarSubstituter::Create()
{
    return boost::shared_ptr<IBaseVarSubstituter>(new CBaseVarSubstituterImpl);
}

std::wstring GetAppExeDir()
{
    std::string file;
    dl_iterate_phdr(FindEngine, &file);
    if (file.empty()) {
        char buf[4096];
        const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n > 0)
            file.assign(buf, static_cast<std::size_t>(n));
    }
    return Platform::Utf8ToWide(FolderOf(file));
}

} // namespace UTILS
