#pragma once
// Decodes a password that a policy carries in the server's encoded form:
// groups of one decimal digit n followed by n hexadecimal characters
// (optionally "0x"-prefixed), each group one 16-bit unit, XORed with a key.
// The key is the setting file "pwdecoder.key" (root-only, UTF-8) under
// <root>/etc/quorvane/, else the built-in key. Nothing is logged.
#include "utilities/KitbagApi.h"

#include <string>

// At most 50 units are decoded; a group that does not begin with a digit
// ends the decoding, a group cut short by the end of the text is read as far
// as it goes, and the result ends at its first NUL.
KITBAG_API void decryptPwdOuter(const std::wstring& encoded, std::wstring& plain);
