// CInspectCommandLine::Parse over any argument vector (words split at NUL
// bytes, read as UTF-8): no crash, and every value it keeps is clean.
#include "inspection/cmdline/InspectCommandLine.h"
#include "platform/text/Utf.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::wstring> words;
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(Platform::Utf8ToWide(word));
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    words.push_back(Platform::Utf8ToWide(word));
    Lookglass::CInspectCommandLine commandLine;
    commandLine.Parse(words);
    for (const auto& option : commandLine.Options()) {
        if (option.first.empty() || option.first.find(L'"') != std::wstring::npos ||
            option.second.find(L'"') != std::wstring::npos)
            std::abort();
        std::wstring value;
        if (!commandLine.GetOption(option.first, value) || value != option.second)
            std::abort();
    }
    return 0;
}
