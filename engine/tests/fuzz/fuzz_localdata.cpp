// Random text as a script's local data: a text that is not a local-data
// document is given back unchanged and takes no value; one that is takes
// any name and value and gives both back exactly, also after a reload, and
// its size is always what it writes. The same text as markup to merge never
// breaks the store.
#include "engine/script/ScriptLocalData.h"
#include "platform/text/Utf.h"
#include "tests/support/FuzzSupport.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using QvFuzz::Check;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Whatever the store logs goes to a scratch machine root.
    static const std::string root = QvFuzz::ScratchRoot("fuzz_localdata");
    const std::wstring text = Platform::Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));

    CScriptLocalData store(text);
    // The size a put is held to is what the document writes.
    Check(store.Size() == store.GetXmlUtf8().size());
    // A name and a value cut from the input itself; NUL cannot be stored.
    std::wstring name = text.substr(0, text.size() / 3);
    std::wstring value = text.substr(text.size() / 3);
    for (std::wstring* s : {&name, &value})
        for (wchar_t& c : *s)
            if (c == L'\0')
                c = L' ';

    if (!store.IsUsable()) {
        Check(!store.GetError().empty());
        Check(!store.Put(name, value));
        Check(store.GetXml() == text);
    } else {
        std::wstring before;
        const bool existed = store.Get(L"Probe", before);
        int n = 1;
        if (!store.GetInt(L"Probe", n))
            Check(n == 0 && !existed);
        // A name or value with a character XML cannot hold may be refused;
        // one that was taken must come back exactly.
        if (store.Put(name, value)) {
            std::wstring got;
            Check(store.Get(name, got) && got == value);
            Check(store.Size() == store.GetXmlUtf8().size());
            CScriptLocalData reloaded(store.GetXml());
            Check(reloaded.IsUsable());
            got.clear();
            Check(reloaded.Get(name, got) && got == value);
            Check(reloaded.Delete(name) && !reloaded.Get(name, got));
        }
    }

    CScriptLocalData merged;
    merged.Merge(text);
    Check(CScriptLocalData(merged.GetXml()).IsUsable());
    return 0;
}
