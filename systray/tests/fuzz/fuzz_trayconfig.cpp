// Any document gives true or false from each reader of the tray
// configuration, never an exception; menu entries are numbered from 100
// without gaps.
#include "systray/config/ConfigFileParser.h"
#include "systray/config/ConfigStore.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::wstring text = SysTray::DecodeDocumentBytes(std::string(reinterpret_cast<const char*>(data), size));
    const std::wstring path = L"/fuzz/SysTrayConfig.xml";
    CConfigFileParser parser;
    std::wstring skin, one, two, three;
    CConfigFileParser::StringMap languages, init, uninit;
    CConfigFileParser::MenuMap menu;
    parser.ParseConfigurationText(path, text, skin, one, two, three, languages);
    parser.ParseInitConfigurationText(path, text, init, uninit);
    if (init.size() != uninit.size())
        std::abort();
    parser.ParseMenuConfigurationText(path, text, menu);
    int expected = 100;
    for (const auto& entry : menu) {
        if (entry.first != expected++ || entry.second.GetCommandId() != entry.first)
            std::abort();
    }
    return 0;
}
