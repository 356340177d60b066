#pragma once
#include "utilities/KitbagApi.h"

#include <string>

// Replaces every occurrence of `what` in `text` by `with`; text brought in
// by `with` is not searched again. An empty `what` or a null `with` changes
// nothing.
KITBAG_API void ReplaceAll(std::wstring& text, const std::wstring& what, const wchar_t* with);
