/*
 * Both AppendXmlEscaped overloads hand ForEachXmlEscaped two callbacks that append to the same
 * string, so plain runs and references land in text order. EscapeXml builds on them; its reserve
 * covers the unescaped length, and the string grows further when references lengthen it.
 */
#include "platform/xml/XmlEscape.h"

namespace Platform {

void AppendXmlEscaped(std::wstring& out, std::wstring_view text, unsigned flags)
{
    ForEachXmlEscaped(
        text, flags, [&out](std::wstring_view run) { out.append(run); },
        [&out](std::string_view ref) { out.append(ref.begin(), ref.end()); });
}

void AppendXmlEscaped(std::string& out, std::string_view utf8, unsigned flags)
{
    ForEachXmlEscaped(
        utf8, flags, [&out](std::string_view run) { out.append(run); },
        [&out](std::string_view ref) { out.append(ref); });
}

std::wstring EscapeXml(std::wstring_view text, unsigned flags)
{
    std::wstring out;
    out.reserve(text.size());
    AppendXmlEscaped(out, text, flags);
    return out;
}

std::string EscapeXml(std::string_view utf8, unsigned flags)
{
    std::string out;
    out.reserve(utf8.size());
    AppendXmlEscaped(out, utf8, flags);
    return out;
}

} // namespace Platform
