#pragma once
// UTF-8 and wide text, both ways, for tests that compare what the code
// under test keeps as wide text with narrow literals.
#include "platform/text/Utf.h"

#include <string>

namespace QvTest {

inline std::string U8(const std::wstring& w) { return Platform::WideToUtf8(w); }
// Text already in UTF-8 stays as it is.
inline std::string U8(std::string s) { return s; }
inline std::wstring W(const std::string& s) { return Platform::Utf8ToWide(s); }

} // namespace QvTest
