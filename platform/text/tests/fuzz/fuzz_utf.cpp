// Round trips of the text codecs over arbitrary bytes.
#include "platform/text/Utf.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // UTF-8 -> wide -> UTF-8: valid input comes back unchanged; any input
    // comes back valid, and a second round trip is stable.
    const std::wstring wide = Platform::Utf8ToWide(bytes);
    const std::string utf8 = Platform::WideToUtf8(wide);
    if (Platform::IsValidUtf8(bytes) && utf8 != bytes)
        abort();
    if (!Platform::IsValidUtf8(utf8) || Platform::Utf8ToWide(utf8) != wide)
        abort();
    // The same repair without widening.
    std::string repaired(bytes);
    Platform::MakeValidUtf8(repaired);
    if (repaired != utf8)
        abort();

    // UTF-16LE both ways: decoding then encoding is stable after one pass.
    const std::wstring fromLe = Platform::Utf16LeToWide(data, size);
    const std::string le = Platform::WideToUtf16Le(fromLe);
    if (Platform::Utf16LeToWide(le.data(), le.size()) != fromLe)
        abort();
    // Wide text made of scalar values survives UTF-16 exactly.
    if (Platform::Utf16ToWide(Platform::WideToUtf16(wide)) != wide)
        abort();
    return 0;
}
