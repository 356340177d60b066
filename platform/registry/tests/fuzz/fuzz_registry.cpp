// Arbitrary bytes as a registry store: parsing never crashes, and a store
// that parses is written back in a form that parses to the same tree.
#include "platform/registry/RegistryTree.h"
#include "platform/text/WinError.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Platform::CRegTree tree(Platform::HKEY_LOCAL_MACHINE);
    if (tree.Parse(bytes) != Platform::ERROR_SUCCESS)
        return 0;
    const std::string written = tree.Serialize();
    Platform::CRegTree again(Platform::HKEY_LOCAL_MACHINE);
    if (again.Parse(written) != Platform::ERROR_SUCCESS)
        abort();
    if (!Platform::SameRegNode(tree.Top(), again.Top()))
        abort();
    // The writer is canonical: a second pass gives the same bytes.
    if (again.Serialize() != written)
        abort();
    return 0;
}
