// The inspection report: the repository's levels and items as categories,
// instances and data, below a root carrying date, time, host and hardware
// identity. Built from a copy taken under the lock, so scripts keep writing
// while it is made.
#include "engine/Repository2.h"

#include "dataaccess/DAOFactory.h"
#include "engine/folders/EngineFolders.h"
#include "engine/repository/RepositoryHold.h"

#include <vector>

namespace {

using Text = CRepository2::Text;

// A missing DAO or a missing entry both give empty text, so the report's root still gets the
// attribute, only with no value.
Text ProfileValue(const wchar_t* key)
{
    auto dao = CBedrockSingleton<Vaultrow::CDAOFactory>::Instance().GetUserProfileEntryDAO();
    if (!dao)
        return Text();
    auto entry = dao->GetUserProfileEntry(key);
    return entry ? entry->GetValue() : Text();
}

bool NoCase(const std::wstring& a, const wchar_t* b) { return Text(a).CompareNoCase(b) == 0; }

bool IsCategoryType(const std::wstring& type) { return NoCase(type, L"SingleInstance") || NoCase(type, L"MultiInstance"); }

// The main element of `doc` must be the root of the copy.
void FixHostnameResolution(CMarkup& doc)
{
    // Searches the main element's children from the first and enters the match, so a second call
    // looks one level deeper. When nothing matches, the main element stays where it was.
    auto enterLevel = [&](const wchar_t* name) {
        doc.ResetChildPos();
        while (doc.FindChildElem(L"level"))
            if (doc.GetChildAttrib(L"name") == name)
                return doc.IntoElem();
        return false;
    };
    if (!enterLevel(L"NETWORK") || !enterLevel(L"HOSTNAME_RESOLUTION"))
        return;
    int children = 0;
    doc.ResetChildPos();
    // Stops at two, as the only question is whether the level holds more than one child, of
    // whatever tag.
    while (children < 2 && doc.FindChildElem())
        ++children;
    if (children < 2) {
        doc.SetAttrib(L"type", L"SingleInstance");
        return;
    }
    // With two or more children the level becomes a table, but only when the named item is there
    // to be removed; otherwise its type stays as stored. The type matters later, since it decides
    // between category and instance.
    doc.ResetChildPos();
    while (doc.FindChildElem(L"data")) {
        if (doc.GetChildAttrib(L"name") == L"ALL_QUORVANE_SERVERS_SUCCESSFULLY_RESOLVED") {
            doc.RemoveChildElem();
            doc.SetAttrib(L"type", L"MultiInstance");
            doc.SetAttrib(L"displaytype", L"Table");
            return;
        }
    }
}

void AddData(CMarkup& src, CMarkup& report, int flags)
{
    const std::wstring name = src.GetChildAttrib(L"name");
    // Escaped here because the value goes in as element content, through SetElemContent, and not
    // as an attribute.
    std::wstring value = XmlEscape(src.GetChildAttrib(L"value"));
    if (NoCase(name, L"RUNNING")) {
        if (NoCase(value, L"0"))
            value = L"No";
        else if (NoCase(value, L"1"))
            value = L"Yes";
    }
    report.AddChildElem(L"data", L"", flags);
    report.SetChildAttrib(L"name", name.c_str());
    for (const wchar_t* attr : {L"status", L"displayname"}) {
        const std::wstring v = src.GetChildAttrib(attr);
        if (!v.empty())
            report.SetChildAttrib(attr, v.c_str());
    }
    const std::wstring url = src.GetChildAttrib(L"url");
    if (!url.empty())
        report.SetChildAttrib(L"url", XmlEscape(url).c_str());
    // SetElemContent works on the main element, so the new child is entered for it and left again.
    // The caller finds the report's main element unchanged.
    report.IntoElem();
    report.SetElemContent(value.c_str());
    report.OutOfElem();
}

} // namespace

CRepository2::Text CRepository2::GetInspectionReportXml(const wchar_t* date, const wchar_t* time, const wchar_t* level,
                                                        bool lineBreaks)
{
    const int flags = lineBreaks ? 0 : MNF_WITHNOLINES;
    CMarkup report;
    report.AddElem(L"report", L"", flags);
    report.SetAttrib(L"date", date ? date : L"");
    report.SetAttrib(L"time", time ? time : L"");
    report.SetAttrib(L"version", L"2.1");
    report.SetAttrib(L"host", ProfileValue(L"ComputerName").c_str());
    report.SetAttrib(L"zentrohardwareid", ProfileValue(L"HardwareID").c_str());

    std::wstring source;
    {
        // The hold covers only the search, which moves the shared document's position, and the
        // copying of the text. Parsing and building run after it has ended.
        CRepositoryHold hold(*this);
        // A named level becomes the root of the copy, so its children stand at depth 0 and its own
        // name is not written. An unknown level gives an empty root, and so a report with root
        // attributes only.
        if (level && *level)
            source = FindLevel(level, false) ? m_document.GetSubDoc() : std::wstring(L"<Repository/>");
        else
            source = m_document.GetDoc();
    }
    CMarkup copy(source);
    copy.ResetPos();
    if (!copy.FindElem())
        return report.GetDoc();
    FixHostnameResolution(copy);
    copy.ResetPos();
    copy.FindElem();

    // Depth-first without recursion; the report's main element follows the
    // copy's, since only levels that make an element are entered.
    int depth = 0;
    for (;;) {
        // OutOfElem leaves the finished level as the child position, so the next FindChildElem
        // goes on with its following sibling. That replaces a stack of positions.
        if (!copy.FindChildElem()) {
            if (depth == 0)
                break;
            copy.OutOfElem();
            report.OutOfElem();
            --depth;
            continue;
        }
        const std::wstring tag = copy.GetChildTagName();
        const std::wstring name = copy.GetChildAttrib(L"name");
        if (tag == L"data") {
            if (!NoCase(name, L"ACTIVE"))
                AddData(copy, report, flags);
            continue;
        }
        // These names are skipped at any depth, and since the level is not entered, everything
        // below it stays out of the report too.
        if (tag != L"level" || NoCase(name, L"Globals") || NoCase(name, L"Policy") || NoCase(name, L"CmdLine"))
            continue;
        const bool category = IsCategoryType(copy.GetChildAttrib(L"type"));
        if (!category && depth == 0)
            continue; // untyped top-level levels are the engine's own
        copy.IntoElem();
        report.AddChildElem(category ? L"category" : L"instance", L"", flags);
        // The copy has entered the level while the report's new element is still a child, hence
        // GetAttrib on one side and SetChildAttrib on the other. An empty attribute name ends the
        // list.
        for (int i = 0;; ++i) {
            const std::wstring attr = copy.GetAttribName(i);
            if (attr.empty())
                break;
            report.SetChildAttrib(attr.c_str(), copy.GetAttrib(attr.c_str()).c_str());
        }
        report.IntoElem();
        ++depth;
    }
    return report.GetDoc();
}
