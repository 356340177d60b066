#pragma once
// Reader of the tray configuration file ("SysTrayConfig.xml"): the skin,
// the icon files, the language and initialisation libraries and the popup
// menu. Element and attribute names are matched exactly, except the menu
// entries' element names (any letter case); where a single-value element
// occurs more than once the last one wins.
//
// The path forms read the file through ReadConfigText (the plain file, else
// its ".ecs" form decrypted in memory); the text forms take a document that
// was read already and use the path only in log lines. Bad files give false
// and an ERROR line, never an exception.
#include "logging/Logger.h"
#include "systray/menu/SysTrayMenuItem.h"

#include <map>
#include <string>

class CMarkup;

class CConfigFileParser {
public:
    using StringMap = std::map<std::wstring, std::wstring>;
    using MenuMap = std::map<int, CSysTrayMenuItem>;

    // Outputs that the file does not give keep their values.
    bool ParseConfiguration(const std::wstring& path, std::wstring& skinFileName, std::wstring& firstIcon,
                            std::wstring& secondIcon, std::wstring& thirdIcon, StringMap& languages);
    bool ParseInitConfiguration(const std::wstring& path, StringMap& initFunctions, StringMap& uninitFunctions);
    bool ParseMenuConfiguration(const std::wstring& path, MenuMap& menu);

    bool ParseConfigurationText(const std::wstring& path, const std::wstring& text, std::wstring& skinFileName,
                                std::wstring& firstIcon, std::wstring& secondIcon, std::wstring& thirdIcon,
                                StringMap& languages);
    bool ParseInitConfigurationText(const std::wstring& path, const std::wstring& text, StringMap& initFunctions,
                                    StringMap& uninitFunctions);
    bool ParseMenuConfigurationText(const std::wstring& path, const std::wstring& text, MenuMap& menu);

    // Reads the entries below the current parent of `doc`; false once its
    // children are exhausted.
    bool ParseMenuNode(CMarkup& doc, MenuMap& menu);

    static CLogger logger;

private:
    bool Configuration(const std::wstring& path, const std::wstring* text, std::wstring& skinFileName,
                       std::wstring& firstIcon, std::wstring& secondIcon, std::wstring& thirdIcon,
                       StringMap& languages);
    bool InitConfiguration(const std::wstring& path, const std::wstring* text, StringMap& initFunctions,
                           StringMap& uninitFunctions);
    bool MenuConfiguration(const std::wstring& path, const std::wstring* text, MenuMap& menu);

    int m_nextCommandId = 100;
};
