#pragma once
// The RC4 key stream of the legacy encrypted-file format over a buffer: the
// same key and one stream from the first byte, as ICryptUtils::EncryptDecryptFile
// applies it to a file.
#include <cstddef>

namespace KitbagInternal {

// Transforms `data` in place (RC4 is its own inverse). False when no key or
// cipher could be had; `data` is then unchanged.
bool LegacyStreamCipher(unsigned char* data, std::size_t length);

} // namespace KitbagInternal
