#include "engine/script/ScriptLocalData.h"

#include "engine/repository/RepositoryText.h"

#include "logging/Logger.h"

namespace {

// Only failures log, rarely: a logger made per record follows the logging
// configuration of the moment.
void LogError(const std::wstring& text)
{
    CLogger logger("CScriptLocalData");
    QVN_LOG(logger, ERROR, text);
}

const wchar_t kRoot[] = L"ScriptLocalData";
const wchar_t kData[] = L"Data";
const wchar_t kName[] = L"Name";
const wchar_t kValue[] = L"Value";

// Characters an XML 1.0 document cannot hold, even as a reference: stored,
// they would leave a document that no longer parses.
bool XmlCanHold(const std::wstring& text)
{
    for (const wchar_t c : text) {
        const unsigned long u = static_cast<unsigned long>(c);
        if ((u < 0x20 && u != 0x09 && u != 0x0A && u != 0x0D) || (u >= 0xD800 && u <= 0xDFFF) || u == 0xFFFE ||
            u == 0xFFFF || u > 0x10FFFF)
            return false;
    }
    return true;
}

} // namespace

CScriptLocalData::CScriptLocalData()
{
    m_doc.AddElem(kRoot);
}

CScriptLocalData::CScriptLocalData(const std::wstring& xml)
{
    if (xml.empty()) {
        m_doc.AddElem(kRoot);
        return;
    }
    if (!m_doc.SetDoc(xml)) {
        // A failed parse leaves the document empty: keep the text itself so
        // that the row is written back as it was read.
        m_raw = xml;
        m_error = L"local data does not parse: " + m_doc.GetError();
    } else if (!FindRoot()) {
        m_error = L"local data has the root element \"" + m_doc.GetTagName() + L"\", not \"" + kRoot + L"\"";
    }
    if (!m_error.empty())
        LogError(L"[CScriptLocalData] " + m_error + L"; kept unchanged, no value can be stored");
}

CScriptLocalData::~CScriptLocalData() = default;

std::wstring CScriptLocalData::GetXml() const
{
    return m_raw.empty() ? m_doc.GetDoc() : m_raw;
}

bool CScriptLocalData::FindRoot()
{
    m_doc.ResetPos();
    if (!m_doc.FindElem())
        return false;
    // Exactly the root: a document with another root must not be searched
    // for a "ScriptLocalData" further down.
    return m_doc.GetTagName() == kRoot;
}

bool CScriptLocalData::Put(const std::wstring& name, const std::wstring& value)
{
    if (!IsUsable() || !FindRoot()) {
        LogError(L"[CScriptLocalData::Put] Value \"" + name + L"\" not stored: " + m_error);
        return false;
    }
    if (!XmlCanHold(name) || !XmlCanHold(value)) {
        LogError(L"[CScriptLocalData::Put] Value \"" + name +
                 L"\" not stored: it holds a control character XML cannot keep");
        return false;
    }
    // The element Get reads, the last of that name: a document that holds
    // the name twice reads back what was just written.
    std::size_t matches = 0;
    while (m_doc.FindChildElem(kData))
        if (m_doc.GetChildAttrib(kName) == name)
            ++matches;
    m_doc.ResetChildPos();
    for (std::size_t seen = 0; seen < matches && m_doc.FindChildElem(kData);)
        if (m_doc.GetChildAttrib(kName) == name)
            ++seen;
    if (matches == 0) {
        // With no child position the new element goes last.
        m_doc.ResetChildPos();
        if (!m_doc.AddChildElem(kData) || !m_doc.SetChildAttrib(kName, name.c_str()))
            return false;
    }
    return m_doc.SetChildAttrib(kValue, value.c_str());
}

bool CScriptLocalData::PutInt(const std::wstring& name, int value)
{
    const std::string text = std::to_string(value);
    return Put(name, std::wstring(text.begin(), text.end()));
}

bool CScriptLocalData::Get(const std::wstring& name, std::wstring& value)
{
    if (!IsUsable() || !FindRoot())
        return false;
    bool found = false;
    while (m_doc.FindChildElem(kData)) {
        if (m_doc.GetChildAttrib(kName) == name) {
            value = m_doc.GetChildAttrib(kValue);
            found = true;
        }
    }
    return found;
}

bool CScriptLocalData::GetInt(const std::wstring& name, int& value)
{
    std::wstring text;
    const bool found = Get(name, text);
    value = 0;
    if (!found)
        return false;
    // Saturates at the int range, as the 32-bit long of the original platform did.
    value = RepositoryText::ReadInt(text);
    return true;
}

bool CScriptLocalData::Delete(const std::wstring& name)
{
    if (!IsUsable() || !FindRoot())
        return false;
    bool removed = false;
    while (m_doc.FindChildElem(kData)) {
        // Removing moves the child position back, so the search goes on
        // with the element that followed.
        if (m_doc.GetChildAttrib(kName) == name && m_doc.RemoveChildElem())
            removed = true;
    }
    return removed;
}

bool CScriptLocalData::Merge(const std::wstring& xml)
{
    CMarkup source;
    if (!source.SetDoc(xml) || !source.FindElem()) {
        LogError(L"[CScriptLocalData::Merge] Nothing merged, the text does not parse: " +
                 (source.GetError().empty() ? std::wstring(L"no root element") : source.GetError()));
        return false;
    }
    bool merged = false;
    while (source.FindChildElem()) {
        if (Put(source.GetChildAttrib(L"name"), source.GetChildData()))
            merged = true;
    }
    return merged;
}
