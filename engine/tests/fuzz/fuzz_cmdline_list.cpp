// Random command-line lists: every entry comes back trimmed and free of
// ";", and the entries joined by ";" are the list less the blanks around
// its separators (one trailing ";" of an empty last entry aside); the
// action name of a script list holds no ";" and no backslash beyond its
// first character.
#include "engine/router/Router.h"
#include "platform/text/TextUtil.h"
#include "platform/text/Utf.h"
#include "tests/support/FuzzSupport.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using QvFuzz::Check;

std::wstring NoBlanks(const std::wstring& text)
{
    std::wstring out;
    for (wchar_t c : text)
        if (!Platform::IsAsciiSpace(c))
            out += c;
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::wstring list = Platform::Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));
    const std::vector<std::wstring> entries = CRouter::SplitCmdlineList(list);

    std::size_t separators = 0;
    for (wchar_t c : list)
        separators += c == L';';
    Check(entries.size() == separators || entries.size() == separators + 1);
    std::wstring joined;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Check(entries[i].find(L';') == std::wstring::npos);
        Check(entries[i] == Platform::Trim(entries[i]));
        joined += (i ? L";" : L"") + entries[i];
    }
    if (separators > 0 && entries.size() == separators)
        joined += L";";
    Check(NoBlanks(joined) == NoBlanks(list));

    const std::wstring name = CRouter::CmdlineActionName(list);
    Check(name.find(L';', 1) == std::wstring::npos);
    Check(name.find(L'\\', 1) == std::wstring::npos);
    return 0;
}
