// The command line: NUL-separated words become options without fault.
#include "collector/core/CommandLine.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    std::vector<std::string> words{"Trailsift"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    words.push_back(current);
    std::vector<const char*> argv;
    for (const auto& w : words)
        argv.push_back(w.c_str());
    Trailsift::CCommandLineInfoEx cmd;
    cmd.Parse(static_cast<int>(argv.size()), argv.data());
    std::map<std::string, std::string> options;
    cmd.GetOptions(options);
    for (const auto& [name, value] : options)
        if (!cmd.HasOption(name))
            __builtin_trap();
    return 0;
}
