#pragma once
// A parsed skin file (".skn"): its forms and, per form and language, the
// texts, fonts and images. The tray uses one form and takes its translated
// texts from that form's `string` entries.
//
// Errors of the file throw a text (std::wstring) for the caller to show.
#include <map>
#include <memory>
#include <string>
#include <vector>

class CMarkup;

class CStringDef {
public:
    std::wstring m_id;
    std::wstring m_text;
};

class CFontDef {
public:
    std::wstring m_id;
    std::wstring m_text;
};

class CImgDef {
public:
    std::wstring m_name;
    std::wstring m_src;
};

class CFormDef {
public:
    // Reads the attributes of the form element that `doc` stands on.
    explicit CFormDef(CMarkup& doc);
    void ReadAttributes(CMarkup& doc);

    // Loads the entries of this form's `language` element of that code
    // from a skin document (merged into what earlier files gave) and makes
    // the code current. A form without that element gets empty maps.
    void LoadLanguage(const std::wstring& code, CMarkup& doc);
    // 1 when the code was loaded (and is now current), else 0.
    int SelectLanguage(const std::wstring& code);
    // The current language's text of that key; "" when there is none.
    std::wstring GetText(const std::wstring& key) const;

    std::wstring m_name;
    std::wstring m_url;
    bool m_default = false;
    int m_width = 0;
    int m_height = 0;
    int m_alpha = 100;
    bool m_clipping = true;
    bool m_positionGiven = false;
    int m_x = 0;
    int m_y = 0;
    bool m_movable = true;
    std::wstring m_frameType;
    std::wstring m_resizeMode;

    std::map<std::wstring, std::map<std::wstring, CImgDef>> m_images;
    std::map<std::wstring, std::map<std::wstring, CFontDef>> m_fonts;
    std::map<std::wstring, std::map<std::wstring, CStringDef>> m_strings;
    std::wstring m_currentImages;
    std::wstring m_currentFonts;
    std::wstring m_currentStrings;
};

class CSkinDef {
public:
    // Parses the file; with an empty form name the default form(s) are read.
    CSkinDef(const std::wstring& path, const std::wstring& formName);

    void ParseSkinDef(const std::wstring& path, const std::wstring& formName);
    // Loads the language into the current form from every parsed file and
    // makes it current: 1; 0 without a current form or when a file cannot
    // be loaded again.
    int SelectLanguage(const std::wstring& code);

    // The current form; null when there is none.
    const CFormDef* CurrentForm() const;

    std::wstring m_name;
    std::map<std::wstring, std::unique_ptr<CFormDef>> m_forms;
    std::vector<std::wstring> m_languages;
    std::map<std::wstring, std::wstring> m_languageXml;
    std::wstring m_currentForm;
    std::wstring m_skinLanguage;
    std::map<std::wstring, std::wstring> m_loadedLanguages;
    std::vector<std::wstring> m_files;
};

namespace SysTray {

// Finds, below the document root `skin`, the first `form` whose `name` is
// formName and inside it the first `language` whose `name` is code,
// comparing attribute values (no path text is built from them). On success
// `doc` stands inside that language element.
bool FindFormLanguage(CMarkup& doc, const std::wstring& formName, const std::wstring& code);

} // namespace SysTray
