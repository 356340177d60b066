#include "engine/scheduler/EventParams.h"

#include "engine/script/ScriptLocalData.h"
#include "platform/xml/Markup.h"

namespace SchedulerEvents {

std::wstring XmlSafe(const std::wstring& text)
{
    std::wstring safe = text;
    for (wchar_t& c : safe) {
        const unsigned long u = static_cast<unsigned long>(c);
        if ((u < 0x20 && u != 0x09 && u != 0x0A && u != 0x0D) || (u >= 0xD800 && u <= 0xDFFF) || u == 0xFFFE ||
            u == 0xFFFF || u > 0x10FFFF)
            c = 0xFFFD;
    }
    return safe;
}

ParamsResult ApplyEventParams(CScriptLocalData& data, const std::wstring& eventName, const std::wstring& params)
{
    if (!data.Put(L"Event", XmlSafe(eventName)))
        return ParamsResult::NotStored;
    if (params.empty())
        return ParamsResult::NoParams;
    CMarkup doc;
    if (!doc.SetDoc(params) || !doc.FindElem() || doc.GetTagName() != L"Message")
        return ParamsResult::Unparsable;
    doc.IntoElem();
    while (doc.FindElem(L"Param")) {
        const std::wstring name = doc.GetAttrib(L"Name");
        if (name.empty())
            continue;
        data.Put(XmlSafe(L"PARAM_" + name), XmlSafe(doc.GetAttrib(L"Value")));
    }
    return ParamsResult::Applied;
}

void SplitRepositoryValue(const std::wstring& value, std::wstring& path, std::wstring& name)
{
    const std::wstring::size_type bar = value.rfind(L'|');
    if (bar != std::wstring::npos && bar > 0) {
        path = value.substr(0, bar);
        name = value.substr(bar + 1);
    } else {
        path = value;
        name.clear();
    }
}

bool RepositoryChangeMatches(const std::wstring& eventValue, const std::wstring& path, const std::wstring& name)
{
    const std::wstring::size_type bar = eventValue.rfind(L'|');
    const bool withName = bar != std::wstring::npos && bar > 0;
    const std::wstring key = withName && !name.empty() ? path + L"|" + name : path;
    return key == eventValue;
}

} // namespace SchedulerEvents
