#pragma once
// The text work of CSkinHelper, apart from the skin so that it can be
// tested and fuzzed alone.
#include <functional>
#include <string>
#include <vector>

namespace SysTray {

// The "|"-separated fields of a status message; empty fields do not count.
std::vector<std::wstring> StatusFields(const std::wstring& message);

// Every "%c" and "%p" replaced by the company and product names, in one pass.
std::wstring ReplaceNames(const std::wstring& text, const std::wstring& company, const std::wstring& product);

// Each "%<n>" for 1 <= n <= arguments + 1 replaced in one pass: at every
// "%" the longest run of digits that names one (so "%10" is argument 10
// when there are ten, else argument 1 followed by "0"); the number after
// the last argument becomes "". Inserted text is not read again.
std::wstring ReplaceArguments(const std::wstring& text, const std::vector<std::wstring>& arguments);

// CSkinHelper::TranslateStatusMsg with its translation of one identifier.
std::wstring TranslateStatus(const std::wstring& message, const std::function<std::wstring(const std::wstring&)>& translate);

} // namespace SysTray
