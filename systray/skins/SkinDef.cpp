#include "systray/skins/SkinDef.h"

#include "platform/text/Utf.h"
#include "platform/xml/Markup.h"

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>

namespace {

// Every backslash-n pair becomes a line break.
std::wstring LineBreaks(std::wstring text)
{
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\\' && i + 1 < text.size() && text[i + 1] == L'n') {
            out += L'\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A decimal integer as the C library reads it (0 for no number).
int ToInt(const std::wstring& text)
{
    return static_cast<int>(std::wcstol(text.c_str(), nullptr, 10));
}

bool FileExists(const std::wstring& path)
{
    struct stat st = {};
    return ::stat(Platform::WideToUtf8(path).c_str(), &st) == 0;
}

} // namespace

CFormDef::CFormDef(CMarkup& doc)
{
    ReadAttributes(doc);
}

void CFormDef::ReadAttributes(CMarkup& doc)
{
    m_name = doc.GetAttrib(L"name");
    m_url = doc.GetAttrib(L"url");
    m_default = doc.GetAttrib(L"default") == L"yes";
    m_width = ToInt(doc.GetAttrib(L"width"));
    m_height = ToInt(doc.GetAttrib(L"height"));
    m_clipping = doc.GetAttrib(L"clipping") != L"no";
    const std::wstring position = doc.GetAttrib(L"position");
    m_positionGiven = !position.empty();
    if (m_positionGiven) {
        const std::size_t comma = position.find(L',');
        if (comma == std::wstring::npos) {
            m_x = 0;
            m_y = ToInt(position);
        } else {
            m_x = ToInt(position.substr(0, comma));
            m_y = ToInt(position.substr(comma + 1));
        }
    }
    m_movable = doc.GetAttrib(L"movable") != L"no";
    m_frameType = doc.GetAttrib(L"frameType");
    m_resizeMode = doc.GetAttrib(L"resizeMode");
}

void CFormDef::LoadLanguage(const std::wstring& code, CMarkup& doc)
{
    auto& images = m_images[code];
    auto& fonts = m_fonts[code];
    auto& strings = m_strings[code];
    if (SysTray::FindFormLanguage(doc, m_name, code)) {
        while (doc.FindElem()) {
            const std::wstring tag = doc.GetTagName();
            if (tag == L"string") {
                std::wstring text = doc.GetAttrib(L"value");
                if (text.empty())
                    text = doc.GetAttrib(L"Value");
                const std::wstring id = doc.GetAttrib(L"id");
                strings[id] = CStringDef{id, LineBreaks(text)};
            } else if (tag == L"font") {
                const std::wstring id = doc.GetAttrib(L"id");
                fonts[id] = CFontDef{id, LineBreaks(doc.GetAttrib(L"innerText"))};
            } else if (tag == L"img") {
                const std::wstring name = doc.GetAttrib(L"name");
                images[name] = CImgDef{name, doc.GetAttrib(L"src")};
            }
        }
    }
    m_currentImages = m_currentFonts = m_currentStrings = code;
}

int CFormDef::SelectLanguage(const std::wstring& code)
{
    if (!m_images.count(code) || !m_fonts.count(code) || !m_strings.count(code))
        return 0;
    m_currentImages = m_currentFonts = m_currentStrings = code;
    return 1;
}

std::wstring CFormDef::GetText(const std::wstring& key) const
{
    const auto language = m_strings.find(m_currentStrings);
    if (language == m_strings.end())
        return std::wstring();
    const auto entry = language->second.find(key);
    return entry == language->second.end() ? std::wstring() : entry->second.m_text;
}

CSkinDef::CSkinDef(const std::wstring& path, const std::wstring& formName)
{
    ParseSkinDef(path, formName);
}

void CSkinDef::ParseSkinDef(const std::wstring& path, const std::wstring& formName)
{
    if (!FileExists(path))
        throw std::wstring(L"CSkinDef::ParseSkinDef() -- Language file not found:\n") + path;
    CMarkup doc;
    if (!doc.Load(path))
        throw std::wstring(L"CSkinDef::ParseSkinDef() -- Cannot parse Language file.\n") + path +
            L"\nIt may be corrupt or contain syntax errors.";
    // File names keep their case here: this file system tells cases apart.
    if (std::find(m_files.begin(), m_files.end(), path) == m_files.end())
        m_files.push_back(path);
    if (!formName.empty())
        m_currentForm = formName;
    if (!doc.FindElem(L"skin"))
        return;
    const std::wstring name = doc.GetAttrib(L"name");
    if (!name.empty())
        m_name = name;

    doc.IntoElem();
    if (doc.FindElem(L"languages")) {
        while (doc.FindChildElem(L"language")) {
            const std::wstring language = doc.GetChildAttrib(L"name");
            m_languages.push_back(language);
            m_languageXml[language] = doc.GetChildSubDoc();
            if (doc.GetChildAttrib(L"default") == L"yes")
                m_skinLanguage = language;
        }
    }
    doc.ResetMainPos();
    while (doc.FindElem(L"form")) {
        const std::wstring form = doc.GetAttrib(L"name");
        if (formName.empty() ? doc.GetAttrib(L"default") != L"yes" : form != formName)
            continue;
        auto found = m_forms.find(form);
        if (found != m_forms.end())
            found->second->ReadAttributes(doc);
        else
            found = m_forms.emplace(form, std::make_unique<CFormDef>(doc)).first;
        if (found->second->m_default)
            m_currentForm = form;
    }
}

int CSkinDef::SelectLanguage(const std::wstring& code)
{
    const auto form = m_forms.find(m_currentForm);
    if (m_currentForm.empty() || form == m_forms.end())
        return 0;
    if (m_loadedLanguages.count(code)) {
        form->second->SelectLanguage(code);
        return 1;
    }
    for (const std::wstring& file : m_files) {
        CMarkup doc;
        if (!doc.Load(file))
            return 0;
        form->second->LoadLanguage(code, doc);
    }
    m_loadedLanguages[code] = L"dontCare";
    return 1;
}

const CFormDef* CSkinDef::CurrentForm() const
{
    const auto form = m_forms.find(m_currentForm);
    return (m_currentForm.empty() || form == m_forms.end()) ? nullptr : form->second.get();
}

namespace SysTray {

bool FindFormLanguage(CMarkup& doc, const std::wstring& formName, const std::wstring& code)
{
    doc.ResetPos();
    if (!doc.FindElem(L"skin"))
        return false;
    doc.IntoElem();
    bool found = false;
    while (!found && doc.FindElem(L"form"))
        found = doc.GetAttrib(L"name") == formName;
    if (!found)
        return false;
    doc.IntoElem();
    while (doc.FindElem(L"language")) {
        if (doc.GetAttrib(L"name") == code) {
            doc.IntoElem();
            return true;
        }
    }
    return false;
}

} // namespace SysTray
