#include "systray/skins/SkinText.h"

namespace SysTray {

std::vector<std::wstring> StatusFields(const std::wstring& message)
{
    std::vector<std::wstring> fields;
    std::size_t start = 0;
    while (start < message.size()) {
        std::size_t end = message.find(L'|', start);
        if (end == std::wstring::npos)
            end = message.size();
        if (end > start)
            fields.push_back(message.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

std::wstring ReplaceNames(const std::wstring& text, const std::wstring& company, const std::wstring& product)
{
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'%' && i + 1 < text.size() && (text[i + 1] == L'c' || text[i + 1] == L'p')) {
            out += text[i + 1] == L'c' ? company : product;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::wstring ReplaceArguments(const std::wstring& text, const std::vector<std::wstring>& arguments)
{
    // Numbers above this many digits name no argument anyone can send.
    constexpr std::size_t kMaxDigits = 9;
    const std::size_t last = arguments.size() + 1; // the blanked one
    std::wstring out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != L'%') {
            out += text[i++];
            continue;
        }
        // "%01" names no argument: a number never starts with a zero.
        if (i + 1 < text.size() && text[i + 1] == L'0') {
            out += text[i++];
            continue;
        }
        std::size_t digits = 0;
        while (i + 1 + digits < text.size() && digits < kMaxDigits && text[i + 1 + digits] >= L'0' &&
               text[i + 1 + digits] <= L'9')
            ++digits;
        bool replaced = false;
        for (std::size_t length = digits; length > 0 && !replaced; --length) {
            std::size_t number = 0;
            for (std::size_t k = 0; k < length; ++k)
                number = number * 10 + static_cast<std::size_t>(text[i + 1 + k] - L'0');
            if (number >= 1 && number <= last) {
                if (number < last)
                    out += arguments[number - 1];
                i += 1 + length;
                replaced = true;
            }
        }
        if (!replaced)
            out += text[i++];
    }
    return out;
}

std::wstring TranslateStatus(const std::wstring& message,
                             const std::function<std::wstring(const std::wstring&)>& translate)
{
    if (message.empty())
        return message;
    const std::vector<std::wstring> fields = StatusFields(message);
    std::size_t next = 0;
    std::wstring id, fallback;
    if (message.compare(0, 3, L"MSG") == 0) {
        id = next < fields.size() ? fields[next++] : std::wstring();
        fallback = next < fields.size() ? fields[next++] : std::wstring();
    } else {
        fallback = next < fields.size() ? fields[next++] : std::wstring();
        id = fallback;
    }
    // Skin files write line breaks in identifiers as backslash-n.
    std::wstring key;
    for (wchar_t c : id) {
        if (c == L'\n')
            key += L"\\n";
        else
            key += c;
    }
    std::wstring text;
    try {
        text = translate(key);
        if (text == key)
            text = fallback;
    } catch (...) {
        text = fallback;
    }
    std::vector<std::wstring> arguments;
    for (; next < fields.size(); ++next)
        arguments.push_back(translate(fields[next]));
    return ReplaceArguments(text, arguments);
}

} // namespace SysTray
