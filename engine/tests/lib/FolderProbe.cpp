// Test module: answers GetEngineFolder from inside a library loaded by path.
#include "engine/folders/EngineFolders.h"

#include <cwchar>

extern "C" __attribute__((visibility("default"))) void ProbeEngineFolder(wchar_t* out, std::size_t size)
{
    const std::wstring folder = GetEngineFolder();
    std::wcsncpy(out, folder.c_str(), size - 1);
    out[size - 1] = L'\0';
}
