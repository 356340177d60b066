// Any file decodes to a document or fails with a reason, within bounds; a
// file that reads is re-saved in the encrypted format and reads back as the
// same text. The machine key is a fixed one in a private root, so seeds
// made under it reach the decrypted path.
#include "platform/crypto/SealedBlob.h"
#include "platform/text/Utf.h"
#include "utilities/CryptMarkup.h"
#include "tests/support/FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

std::string g_root;

void WriteBytes(const std::string& path, const char* data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_root = QvFuzz::ScratchRoot("fuzz_cryptmarkup");
    std::filesystem::create_directories(g_root + "/etc/quorvane");
    std::string key;
    for (int i = 0; i < 32; ++i)
        key += static_cast<char>(i);
    WriteBytes(Platform::MachineKeyPath(), key.data(), key.size());
    ::chmod(Platform::MachineKeyPath().c_str(), 0600);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string file = g_root + "/input.xml";
    const std::wstring path = Platform::Utf8ToWide(file);
    WriteBytes(file, reinterpret_cast<const char*>(data), size);

    CCryptMarkup doc;
    std::wstring text, result;
    if (!doc.ReadTextFile(path, text, &result)) {
        if (result.empty() || !text.empty())
            __builtin_trap();
        return 0;
    }
    doc.SetDoc(text);
    if (text.size() > size)
        __builtin_trap();

    if (CCryptMarkup::ReSave(path)) {
        CCryptMarkup again;
        std::wstring back;
        if (!again.ReadTextFile(path, back, &result) || back != text)
            __builtin_trap();
    }
    return 0;
}
