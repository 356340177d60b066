#include "systray/config/ConfigFileParser.h"

#include "platform/text/TextUtil.h"
#include "platform/xml/Markup.h"
#include "systray/config/ConfigStore.h"

CLogger CConfigFileParser::logger("CConfigFileParser");

namespace {

const wchar_t kRoot[] = L"SysTrayConfig";

// Loads the document: the given text, else the file as the tray reads it.
bool LoadDocument(CMarkup& doc, const std::wstring& path, const std::wstring* text)
{
    if (text)
        return doc.SetDoc(*text);
    std::wstring read, why;
    return SysTray::ReadConfigText(path, read, why) && doc.SetDoc(read);
}

// The text of the last child element of that exact name below the main element.
std::wstring LastChildData(CMarkup& doc, const wchar_t* name)
{
    std::wstring value;
    doc.ResetChildPos();
    while (doc.FindChildElem(name))
        value = doc.GetChildData();
    return value;
}

bool EqualsIgnoringCase(const std::wstring& a, const wchar_t* b)
{
    return Platform::AsciiLower(a) == Platform::AsciiLower(std::wstring(b));
}

} // namespace

bool CConfigFileParser::ParseConfiguration(const std::wstring& path, std::wstring& skinFileName,
                                           std::wstring& firstIcon, std::wstring& secondIcon,
                                           std::wstring& thirdIcon, StringMap& languages)
{
    return Configuration(path, nullptr, skinFileName, firstIcon, secondIcon, thirdIcon, languages);
}

bool CConfigFileParser::ParseConfigurationText(const std::wstring& path, const std::wstring& text,
                                               std::wstring& skinFileName, std::wstring& firstIcon,
                                               std::wstring& secondIcon, std::wstring& thirdIcon,
                                               StringMap& languages)
{
    return Configuration(path, &text, skinFileName, firstIcon, secondIcon, thirdIcon, languages);
}

bool CConfigFileParser::ParseInitConfiguration(const std::wstring& path, StringMap& initFunctions,
                                               StringMap& uninitFunctions)
{
    return InitConfiguration(path, nullptr, initFunctions, uninitFunctions);
}

bool CConfigFileParser::ParseInitConfigurationText(const std::wstring& path, const std::wstring& text,
                                                   StringMap& initFunctions, StringMap& uninitFunctions)
{
    return InitConfiguration(path, &text, initFunctions, uninitFunctions);
}

bool CConfigFileParser::ParseMenuConfiguration(const std::wstring& path, MenuMap& menu)
{
    return MenuConfiguration(path, nullptr, menu);
}

bool CConfigFileParser::ParseMenuConfigurationText(const std::wstring& path, const std::wstring& text,
                                                   MenuMap& menu)
{
    return MenuConfiguration(path, &text, menu);
}

bool CConfigFileParser::Configuration(const std::wstring& path, const std::wstring* text,
                                      std::wstring& skinFileName, std::wstring& firstIcon,
                                      std::wstring& secondIcon, std::wstring& thirdIcon, StringMap& languages)
{
    QVN_TRACER(logger, "ParseConfiguration");
    try {
        CMarkup doc;
        if (!LoadDocument(doc, path, text)) {
            QVN_LOG(logger, ERROR, L"ParseConfiguration() - XML not valid in config file " << path);
            return false;
        }
        if (!doc.FindElem(kRoot)) {
            QVN_LOG(logger, ERROR, L"ParseConfiguration() - SysTrayConfig tag not found in config file " << path);
            return false;
        }
        doc.IntoElem();
        while (doc.FindElem()) {
            const std::wstring tag = doc.GetTagName();
            if (tag == L"SkinFileName")
                skinFileName = doc.GetData();
            else if (tag == L"FirstIconFileName")
                firstIcon = doc.GetData();
            else if (tag == L"SecondIconFileName")
                secondIcon = doc.GetData();
            else if (tag == L"ThirdIconFileName")
                thirdIcon = doc.GetData();
            else if (tag == L"Language")
                languages[doc.GetAttrib(L"DLL")] = doc.GetAttrib(L"LangFunction");
        }
        return true;
    } catch (...) {
        QVN_LOG(logger, ERROR, L"ParseConfiguration() - Error while parsing the configuration file " << path);
        return false;
    }
}

bool CConfigFileParser::InitConfiguration(const std::wstring& path, const std::wstring* text,
                                          StringMap& initFunctions, StringMap& uninitFunctions)
{
    QVN_TRACER(logger, "ParseInitConfiguration");
    try {
        QVN_LOG(logger, DEBUG, L"Parsing init configuration");
        CMarkup doc;
        if (!LoadDocument(doc, path, text)) {
            QVN_LOG(logger, ERROR, L"ParseInitConfiguration() - XML not valid in config file " << path);
            return false;
        }
        if (!doc.FindElem(kRoot)) {
            QVN_LOG(logger, ERROR,
                    L"ParseInitConfiguration() - SysTrayConfig tag not found in config file " << path);
            return false;
        }
        doc.IntoElem();
        if (!doc.FindElem(L"Initialization"))
            return true;
        while (doc.FindChildElem(L"DLL")) {
            const std::wstring name = doc.GetChildAttrib(L"Name");
            initFunctions[name] = doc.GetChildAttrib(L"InitFunction");
            uninitFunctions[name] = doc.GetChildAttrib(L"UninitFunction");
        }
        return true;
    } catch (...) {
        QVN_LOG(logger, ERROR, L"ParseInitConfiguration() - Error while parsing the configuration file " << path);
        return false;
    }
}

bool CConfigFileParser::MenuConfiguration(const std::wstring& path, const std::wstring* text, MenuMap& menu)
{
    QVN_TRACER(logger, "ParseMenuConfiguration");
    try {
        m_nextCommandId = 100;
        QVN_LOG(logger, DEBUG, L"Parsing menu configuration");
        CMarkup doc;
        if (!LoadDocument(doc, path, text)) {
            QVN_LOG(logger, ERROR, L"ParseMenuConfiguration() - XML not valid in config file " << path);
            return false;
        }
        // Without a root or a menu the tray simply has an empty menu.
        if (!doc.FindElem(kRoot))
            return true;
        doc.IntoElem();
        if (!doc.FindElem(L"SysTrayMenu"))
            return true;
        doc.IntoElem();
        ParseMenuNode(doc, menu);
        return true;
    } catch (...) {
        QVN_LOG(logger, ERROR, L"ParseMenuConfiguration() - Error while parsing the configuration file " << path);
        return false;
    }
}

bool CConfigFileParser::ParseMenuNode(CMarkup& doc, MenuMap& menu)
{
    while (doc.FindElem()) {
        const std::wstring tag = doc.GetTagName();
        const std::wstring id = doc.GetAttrib(L"ID");
        const std::wstring textId = doc.GetAttrib(L"TextID");
        QVN_LOG(logger, DEBUG, L"Processing node " << tag);
        if (EqualsIgnoringCase(tag, L"MenuItem")) {
            const std::wstring implementor = doc.GetAttrib(L"Implementor");
            const bool isDefault = EqualsIgnoringCase(doc.GetAttrib(L"Default"), L"TRUE");
            std::wstring exe, folder, parameters, dll, statusFunction, actionFunction;
            if (EqualsIgnoringCase(implementor, L"DLL")) {
                dll = LastChildData(doc, L"DLL");
                statusFunction = LastChildData(doc, L"StatusFunction");
                actionFunction = LastChildData(doc, L"ActionFunction");
            } else {
                exe = LastChildData(doc, L"EXE");
                parameters = LastChildData(doc, L"Parameters");
            }
            folder = LastChildData(doc, L"Folder");
            const int command = m_nextCommandId++;
            menu.erase(command);
            menu.emplace(command, CSysTrayMenuItem(id, textId, command, CSysTrayMenuItem::kCommand, nullptr,
                                                   isDefault, implementor, exe, folder, parameters, dll,
                                                   statusFunction, actionFunction));
        } else if (EqualsIgnoringCase(tag, L"SubMenu")) {
            // Its own children are not entries of this menu.
            const int command = m_nextCommandId++;
            menu.erase(command);
            menu.emplace(command, CSysTrayMenuItem(id, textId, command, CSysTrayMenuItem::kSubMenu, nullptr,
                                                   false, L"", L"", L"", L"", L"", L"", L""));
        } else if (EqualsIgnoringCase(tag, L"Separator")) {
            const int command = m_nextCommandId++;
            menu.erase(command);
            menu.emplace(command, CSysTrayMenuItem(L"Separator", L"", command, CSysTrayMenuItem::kCommand,
                                                   nullptr, false, L"", L"", L"", L"", L"", L"", L""));
        }
    }
    return false;
}
