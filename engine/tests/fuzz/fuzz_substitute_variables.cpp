// Random variable maps over the request-context templates: the filled
// context always parses, and each value comes back exactly from its
// element. Random templates are filled without harm.
#include "Common/RequestContext.h"
#include "platform/text/Utf.h"
#include "platform/xml/Markup.h"
#include "tests/support/FuzzSupport.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using QvFuzz::Check;

// The input's lines, by pairs, name then value; the first line picks the
// template or, starting with "!", is a template of its own.
HAULVariableMap ReadMap(const std::wstring& text, std::wstring& first)
{
    HAULVariableMap vars;
    std::size_t at = 0;
    std::wstring name;
    bool haveName = false, haveFirst = false;
    while (at <= text.size()) {
        std::size_t end = text.find(L'\n', at);
        if (end == std::wstring::npos)
            end = text.size();
        const std::wstring line = text.substr(at, end - at);
        if (!haveFirst) {
            first = line;
            haveFirst = true;
        } else if (!haveName) {
            name = line;
            haveName = true;
        } else {
            vars[name] = line;
            haveName = false;
        }
        at = end + 1;
    }
    return vars;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::wstring input = Platform::Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));
    std::wstring first;
    const HAULVariableMap vars = ReadMap(input, first);

    if (!first.empty() && first[0] == L'!') {
        std::wstring text = first.substr(1);
        Check(SubstituteMapVariables(vars, text));
        return 0;
    }

    HAULVariableMap templates;
    BuildRequestContexts(templates);
    const wchar_t* types[] = {kManifestFileCrcRequest, kDeviceAttributeRequest, kScriptResultRequest,
                              kFileCheckCrcRequest, kFileUploadRequest};
    const wchar_t* type = types[first.size() % 5];
    std::wstring text = templates[type];
    Check(SubstituteMapVariables(vars, text));
    CMarkup doc;
    Check(doc.SetDoc(text));
    Check(doc.FindElem(type == types[0] ? L"Request" : L"Context"));
    if (type == types[0]) {
        Check(doc.IntoElem());
        Check(doc.FindElem(L"Context"));
    }
    // A value whose characters XML holds comes back as it was.
    // (Names holding a "%" are placeholders of their own and may take it.)
    bool literalNames = false;
    for (const auto& v : vars)
        literalNames = literalNames || v.first.find(L'%') != std::wstring::npos;
    const auto device = vars.find(L"DeviceID");
    if (!literalNames && device != vars.end() && doc.FindChildElem(L"DeviceID")) {
        bool plain = true;
        for (const wchar_t c : device->second)
            plain = plain && (c >= 0x20 || c == L'\t' || c == L'\n' || c == L'\r') && c < 0xD800;
        if (plain)
            Check(doc.GetChildData() == device->second);
    }
    return 0;
}
