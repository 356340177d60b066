#include "inspection/session/UserFolders.h"

#include "platform/fs/Paths.h"
#include "platform/text/Utf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Lookglass {

namespace {

// `path` with a trailing "/" when it is a folder this process may make files
// in (its effective ids, as the copy is made); "" otherwise.
std::wstring WritableFolder(const std::string& path)
{
    struct stat st {};
    if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return std::wstring();
    std::wstring folder = Platform::Utf8ToWide(path);
    if (folder.back() != L'/')
        folder += L'/';
    return folder;
}

} // namespace

std::wstring DesktopFolder()
{
    std::string desktop;
    return Platform::GetKnownFolder(Platform::CSIDL_DESKTOPDIRECTORY, desktop) ? WritableFolder(desktop)
                                                                               : std::wstring();
}

std::wstring ReportCopyFolder()
{
    for (const std::wstring& folder : {DesktopFolder(), WritableFolder(Platform::HomeFolder())})
        if (!folder.empty())
            return folder;
    std::wstring temp = Platform::Utf8ToWide(Platform::TempFolder());
    if (temp.empty() || temp.back() != L'/')
        temp += L'/';
    return temp;
}

} // namespace Lookglass
