// Random bytes, read as UTF-8 and as UTF-16LE, through the text escapes
// and the parser; a document that parses is walked element by element,
// edited, and its text must parse again. Traps on any broken invariant.
#include "platform/xml/Markup.h"
#include "platform/text/Utf.h"
#include "tests/support/FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using QvFuzz::Check;

void Walk(CMarkup& m)
{
    m.ResetPos();
    int steps = 0;
    for (;;) {
        if (m.FindElem()) {
            for (int i = 0;; ++i) {
                const std::wstring name = m.GetAttribName(i);
                if (name.empty())
                    break;
                m.GetAttrib(name.c_str());
            }
            const std::wstring sub = m.GetSubDoc();
            Check(!sub.empty() && sub[0] == L'<');
            m.GetData();
            Check(m.GetElemLevel() >= 0);
            Check(m.IntoElem());
        } else if (!m.OutOfElem()) {
            break;
        }
        if (++steps > 100000)
            break;
    }
}

void Run(const std::wstring& text)
{
    CMarkup::UnescapeText(text);
    Check(CMarkup::UnescapeText(CMarkup::EscapeText(text, MNF_ESCAPEQUOTES)) == text);
    CMarkup m;
    if (!m.SetDoc(text)) {
        Check(!m.GetError().empty());
        Check(m.GetDoc().empty() && !m.IsWellFormed());
        return;
    }
    Check(m.GetDoc() == text);
    Walk(m);

    // Edit, then the text must still parse to the same shape.
    m.ResetPos();
    Check(m.FindElem());
    Check(m.SetAttrib(L"fz", L"<&\"'>"));
    Check(m.AddChildElem(L"added", L"a&b"));
    if (m.FindChildElem())
        m.RemoveChildElem();
    CMarkup copy(m);
    CMarkup again;
    Check(again.SetDoc(copy.GetDoc()));
    Check(again.FindElem());
    Check(again.GetAttrib(L"fz") == L"<&\"'>");
    Walk(again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    Run(Platform::Utf8ToWide(bytes));
    Run(Platform::Utf16LeToWide(bytes.data(), bytes.size()));
    return 0;
}
