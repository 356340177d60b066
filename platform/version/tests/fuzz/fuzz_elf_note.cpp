// Arbitrary bytes as an ELF file: the version-note reader must reject or
// read them without touching memory outside the input.
#include "platform/version/ElfVersionNote.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Platform::ElfVersionStrings strings;
    Platform::ParseElfVersionNote(data, size, strings);
    return 0;
}
