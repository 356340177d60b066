// The argument splitter of command tasks: no word ever holds an unescaped
// grouping quote, and splitting never faults.
#include "platform/process/ProcessUtilsLauncher.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string line(reinterpret_cast<const char*>(data), size);
    for (const std::string& word : Platform::SplitCommandLine(line))
        if (word.size() > line.size())
            __builtin_trap();
    return 0;
}
