// The actions and scripts of the agent database as the host and the
// scripts read them: an XML document, and one tab-separated line per action.
#include "engine/hostlink/HostCallbacks.h"

#include "dataaccess/DAOFactory.h"
#include "platform/xml/Markup.h"

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdio>
#include <string>

namespace {

using Vaultrow::CAction;
using Vaultrow::CScript;

std::wstring Int(int v) { return std::to_wstring(v); }

// "%Y-%m-%d %H:%M:%S"; a time never set (year 0) is empty.
std::wstring Time(const QVN::_QvnTM& t)
{
    if (t.year == 0)
        return std::wstring();
    wchar_t buf[64];
    std::swprintf(buf, sizeof buf / sizeof buf[0], L"%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return buf;
}

// The stored total truncated; a value outside int (or not a number) must
// not reach the conversion, whose result would be undefined.
int Truncate(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (v <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(v);
}

void AddParam(CMarkup& doc, const wchar_t* name, const std::wstring& value)
{
    doc.AddChildElem(L"param", value.c_str());
    doc.SetChildAttrib(L"name", name);
}

std::vector<boost::shared_ptr<CScript>> ScriptsOf(const std::wstring& actionId)
{
    return CBedrockSingleton<Vaultrow::CDAOFactory>::Instance().GetScriptDAO()->GetScripts(actionId);
}

// Adds a "scripts" element after the main position and fills it; the main
// position is the new element afterwards.
void AddScripts(CMarkup& doc, const std::wstring& actionId)
{
    doc.AddElem(L"scripts");
    for (const auto& s : ScriptsOf(actionId)) {
        doc.AddChildElem(L"script");
        doc.IntoElem();
        AddParam(doc, L"action_seq", Int(s->GetActionSeq()));
        AddParam(doc, L"filename", s->GetScriptFilename());
        AddParam(doc, L"crc", s->GetScriptCRC());
        AddParam(doc, L"result", s->GetResult());
        AddParam(doc, L"error_code", Int(s->GetErrorCode()));
        AddParam(doc, L"dest_id", s->GetDestID());
        AddParam(doc, L"last_run", Time(s->GetLastRun()));
        AddParam(doc, L"run_count", Int(s->GetRunCount()));
        AddParam(doc, L"total_duration", Int(Truncate(s->GetTotalDuration())));
        AddParam(doc, L"min_duration", Int(s->GetMinDuration()));
        AddParam(doc, L"max_duration", Int(s->GetMaxDuration()));
        AddParam(doc, L"version", s->GetVersion());
        doc.OutOfElem();
    }
}

std::vector<boost::shared_ptr<CAction>> AllActions()
{
    return CBedrockSingleton<Vaultrow::CDAOFactory>::Instance().GetActionDAO()->GetActions();
}

} // namespace

std::wstring BuildActionsXml()
{
    CMarkup doc;
    doc.AddElem(L"actions");
    doc.IntoElem();
    for (const auto& a : AllActions()) {
        doc.AddElem(L"action");
        doc.IntoElem();
        doc.AddElem(L"parameters");
        AddParam(doc, L"action_id", a->GetActionID());
        AddParam(doc, L"action_name", a->GetActionName());
        AddParam(doc, L"action_status", Int(a->GetActionStatus()));
        AddParam(doc, L"frequency", a->GetFrequency());
        AddParam(doc, L"filename", a->GetFilename());
        AddParam(doc, L"priority", Int(a->GetPriority()));
        AddParam(doc, L"last_run", Time(a->GetLastRun()));
        AddParam(doc, L"next_run", Time(a->GetNextRun()));
        AddParam(doc, L"last_seq", Int(a->GetLastSeq()));
        AddParam(doc, L"next_seq", Int(a->GetNextSeq()));
        AddParam(doc, L"crc", a->GetActionCRC());
        AddParam(doc, L"version", a->GetVersion());
        AddScripts(doc, a->GetActionID());
        doc.OutOfElem();
    }
    return doc.GetDoc();
}

std::wstring BuildActionsTabbed()
{
    std::wstring text;
    for (const auto& a : AllActions()) {
        for (const std::wstring& field :
             {std::wstring(a->GetActionID()), std::wstring(a->GetActionName()), Int(a->GetActionStatus()),
              std::wstring(a->GetFrequency()), std::wstring(a->GetFilename()), Int(a->GetPriority()),
              Time(a->GetLastRun()), Time(a->GetNextRun()), Int(a->GetLastSeq()), Int(a->GetNextSeq()),
              std::wstring(a->GetVersion())}) {
            text += field;
            text += L'\t';
        }
        CMarkup doc;
        AddScripts(doc, a->GetActionID());
        // One line per action: the scripts' text loses its tabs, its CR-LF
        // pairs and its other line feeds (a lone CR stays).
        std::wstring scripts = doc.GetDoc();
        scripts.erase(std::remove(scripts.begin(), scripts.end(), L'\t'), scripts.end());
        for (std::size_t i = 0; i < scripts.size(); ++i) {
            const wchar_t c = scripts[i];
            if (c == L'\n')
                continue;
            if (c == L'\r' && i + 1 < scripts.size() && scripts[i + 1] == L'\n') {
                ++i;
                continue;
            }
            text += c;
        }
        text += L'\n';
    }
    return text;
}
