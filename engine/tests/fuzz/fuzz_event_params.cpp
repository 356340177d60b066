// Random parameter documents (and event names) of event messages going into
// a script's local data: whatever comes in, the store stays a well-formed
// local-data document holding the event, and a "Message" document's named
// parameters are there after a reload. The first byte picks how the rest is
// read: as UTF-8, or two bytes per character (lone surrogates, NUL and the
// other characters XML cannot hold included).
#include "engine/scheduler/EventParams.h"
#include "engine/script/ScriptLocalData.h"
#include "platform/text/Utf.h"
#include "platform/xml/Markup.h"
#include "tests/support/FuzzSupport.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

namespace {

using QvFuzz::Check;

std::wstring Decode(const uint8_t* data, size_t size, bool raw)
{
    if (!raw)
        return Platform::Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));
    std::wstring text;
    for (size_t i = 0; i + 1 < size; i += 2)
        text.push_back(static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Whatever the store logs goes to a scratch machine root.
    static const std::string root = QvFuzz::ScratchRoot("fuzz_event_params");
    if (size == 0)
        return 0;
    const std::wstring text = Decode(data + 1, size - 1, (data[0] & 1) != 0);
    // A name cut from the input now and then, else the usual one.
    const std::wstring event = (data[0] & 2) ? text.substr(0, text.size() / 4) : L"PROCESS_CREATED";

    CScriptLocalData store(L"<ScriptLocalData><Data Name=\"PARAM_Old\" Value=\"kept\"/></ScriptLocalData>");
    const SchedulerEvents::ParamsResult result = SchedulerEvents::ApplyEventParams(store, event, text);
    Check(text.empty() == (result == SchedulerEvents::ParamsResult::NoParams));

    CScriptLocalData reloaded(store.GetXml());
    Check(reloaded.IsUsable());
    std::wstring got;
    Check(reloaded.Get(L"Event", got) && got == SchedulerEvents::XmlSafe(event));
    Check(reloaded.Get(L"PARAM_Old", got));
    if (result != SchedulerEvents::ParamsResult::Applied)
        return 0;
    // Each named "Param" under its stored name; a name given twice keeps its last value.
    std::map<std::wstring, std::wstring> expected;
    CMarkup doc;
    Check(doc.SetDoc(text) && doc.FindElem());
    doc.IntoElem();
    while (doc.FindElem(L"Param")) {
        const std::wstring name = doc.GetAttrib(L"Name");
        if (!name.empty())
            expected[SchedulerEvents::XmlSafe(L"PARAM_" + name)] = SchedulerEvents::XmlSafe(doc.GetAttrib(L"Value"));
    }
    for (const auto& param : expected) {
        got.clear();
        Check(reloaded.Get(param.first, got) && got == param.second);
    }
    return 0;
}
