// Substitution of task values: variables, %NAME% references and path
// normalisation over any text.
#include "collector/core/PathVariables.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    static Trailsift::CPathVariables vars = [] {
        Trailsift::CPathVariables v;
        v.Set("$SYSTEM_DIR", "/usr/bin");
        v.Set("$WINDOWS_DIR", "/");
        v.Set("$Norvik_DATA_DIR", "");
        v.Set("$CURRENT_TIMESTAMP", "01_02_03_04_05_06");
        return v;
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Trailsift::CSubstituted path = vars.SubstitutePath(text);
    if (path.text.find("//") != std::string::npos || path.text.find('\\') != std::string::npos)
        __builtin_trap();
    (void)vars.Substitute(text);
    return 0;
}
