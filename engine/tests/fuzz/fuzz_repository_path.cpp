// Random text as a repository path: splitting takes the input apart
// exactly (part, separator, rest), and a value set under any path is found
// again under it.
#include "engine/Repository2.h"
#include "engine/repository/RepositoryText.h"
#include "platform/text/Utf.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::wstring path = Platform::Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));

    std::wstring rest = path;
    std::size_t steps = 0;
    do {
        const std::wstring before = rest;
        const std::wstring part = RepositoryText::NextPart(rest);
        if (part.find(L'/') != std::wstring::npos)
            std::abort();
        if (before.find(L'/') == std::wstring::npos && part.find(L'\\') != std::wstring::npos)
            std::abort();
        const bool last = part.size() == before.size();
        if (last ? (part != before || !rest.empty())
                 : (before.compare(0, part.size(), part) != 0 || before.substr(part.size() + 1) != rest ||
                    (before[part.size()] != L'/' && before[part.size()] != L'\\')))
            std::abort();
        if (++steps > path.size() + 1)
            std::abort();
    } while (!rest.empty());

    // A repository per input: the walk must find what it made.
    CRepository2 repo;
    repo.SetValue(L"Other/Level", L"x", L"0");
    repo.SetValue(path.c_str(), L"x", L"1");
    const wchar_t* v = repo.GetValue(path.c_str(), L"x");
    if (!v || std::wstring(v) != L"1")
        std::abort();
    delete[] v;
    if (!repo.DeleteLevel(path.c_str(), 0))
        std::abort();
    return 0;
}
