// Whatever a tray sends, the host's reader takes no more than the message
// limit, never reads past the bytes it was given, and every field it
// returns lies within the message.
#include "host/core/TrayWire.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    std::string error;
    const long long whole = Wardkeep::WireMessageSize(bytes, size, Wardkeep::kMaxTrayMessage, error);
    if (whole < 0) {
        if (error.empty())
            std::abort(); // a refusal always says why
        return 0;
    }
    if (whole > static_cast<long long>(Wardkeep::kMaxTrayMessage) || (whole > 0 && whole < 16))
        std::abort();
    if (whole == 0 || static_cast<std::size_t>(whole) > size)
        return 0; // more is to come
    // Exactly the message, in a buffer of its own: a read past it is caught.
    const std::string message(bytes, static_cast<std::size_t>(whole));
    Wardkeep::CWireMessage parsed;
    if (!parsed.Parse(message.data(), message.size(), error))
        return error.empty() ? (std::abort(), 0) : 0;
    if (parsed.ErrorName().size() > message.size() || parsed.Signature().size() > 255)
        std::abort();
    // Every argument the signature promises, as the host would read it.
    std::size_t taken = 0;
    for (char type : parsed.Signature()) {
        if (type == 'i') {
            std::int32_t value = 0;
            if (!parsed.ReadInt32(value, error))
                break;
            taken += 4;
        } else if (type == 's') {
            std::string value;
            if (!parsed.ReadString(value, error))
                break;
            taken += value.size();
        } else {
            break;
        }
        if (taken > message.size())
            std::abort();
    }
    return 0;
}
