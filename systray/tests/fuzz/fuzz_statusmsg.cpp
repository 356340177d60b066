// Any status message translates in one pass: the result is no longer than
// the text with every placeholder replaced by the longest argument, and an
// inserted argument is never read again.
#include "systray/skins/SkinText.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::wstring message;
    for (size_t i = 0; i < size; ++i)
        message += static_cast<wchar_t>(data[i]);
    // A small skin: some identifiers have texts with placeholders.
    auto translate = [](const std::wstring& id) -> std::wstring {
        if (id == L"MSG1")
            return L"%1 and %2 and %10";
        if (id == L"a")
            return L"%1%2";
        return id;
    };
    const std::wstring result = SysTray::TranslateStatus(message, translate);
    std::size_t longest = 0, longestText = message.size() + 20;
    for (const std::wstring& field : SysTray::StatusFields(message))
        longest = std::max(longest, std::max(field.size(), translate(field).size()));
    if (result.size() > longestText * (longest + 1))
        std::abort();
    return 0;
}
