/*
 * Builds a D-Bus address from a socket path, copying plain bytes and writing each other byte as %
 * and two hex digits.
 */
#include "systray/comm/CommAddress.h"

#include <cstring>

namespace SysTray {

namespace {

// Bytes an address value may hold as they are.
bool Plain(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && std::strchr("-_/.\\*", c) != nullptr);
}

} // namespace

std::string CommSocketAddress(const std::string& socketPath)
{
    static const char kHex[] = "0123456789abcdef";
    std::string address = "unix:path=";
    for (const unsigned char c : socketPath) {
        if (Plain(c)) {
            address += static_cast<char>(c);
        } else {
            address += '%';
            // The high four bits pick the first digit, the low four the second: a space, 0x20,
            // becomes %20.
            address += kHex[c >> 4];
            address += kHex[c & 15];
        }
    }
    return address;
}

} // namespace SysTray
