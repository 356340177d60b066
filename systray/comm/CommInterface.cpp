/*
 * Holds the interface as one table and derives the rest from it. MakeMethods fills the table on
 * the first call to CommMethods; the lookup, the input signatures and the introspection XML all
 * read that one copy. A change to a row therefore reaches the check of calls and the published XML
 * together.
 */
#include "systray/comm/CommInterface.h"

#include "systray/SysTrayComm.h"

namespace SysTray {

namespace {

// The argument that carries every method's result code.
constexpr CCommArg kResult = {"result", 'i'};

// Optional inputs must stay at the end of a row, because a shorter call is completed from its end:
// AddOverlayToTrayIcon called with a text alone gets icon 1.
std::vector<CCommMethod> MakeMethods()
{
    const CCommArg icon = {"nIconId", 'i'};
    const CCommArg iconOr1 = {"nIconId", 'i', "1"};
    std::vector<CCommMethod> methods = {
        {"SendWindowsMessage", {{"bstrMsg", 's'}}, {{"pbstrResult", 's'}}},
        {"AlertUser", {{"bstrMessage", 's'}}, {}},
        {"ShowMessageBox", {{"bstrMessage", 's'}}, {{"bstrResult", 's'}}},
        {"ShowDialogBox", {{"bstrMessage", 's'}}, {{"bstrResult", 's'}}},
        {"OverlayIcon", {{"bstrIconName", 's'}}, {}},
        {"InactivateIcon", {}, {}},
        {"ResetIcon", {}, {}},
        {"SetToolTip", {{"bstrTooltip", 's'}}, {}},
        {"SetDefaultMenu", {{"bstrMenu", 's'}}, {}},
        {"DrawSecondaryTrayIcon", {{"bstrIcon", 's'}, {"bstrTooltip", 's'}}, {}},
        {"RemoveSecondaryTrayIcon", {}, {}},
        {"SetToolTipForSecondaryIcon", {{"bstrTooltip", 's'}, {"bstrPercent", 's'}}, {}},
        {"Reinitialize", {{"bstrConfigFileName", 's'}}, {}},
        {"ChangeLanguage", {{"bstrLanguage", 's'}}, {}},
        {"ShowBrowserWnd", {{"show", 'u'}, {"url", 's'}, {"cookie", 'u'}}, {{"cookie", 'u'}}},
        {"SetWindowToForeground", {{"bstrMessage", 's'}}, {}},
        {"StartUI", {{"bstrParam", 's'}}, {}},
        {"ShowBubbleNotification", {{"bstrXml", 's'}}, {}},
        {"ShowBaseIcon", {{"bstrIcon", 's'}}, {}},
        {"StartBubbleMessageMonitor", {{"time", 'u'}}, {}},
        {"StopBubbleMessageMonitor", {}, {}},
        {"AddOverlayToTrayIcon", {{"bstrOverlayIconFilename", 's'}, iconOr1}, {}},
        {"RemoveOverlayFromTrayIcon", {iconOr1}, {}},
        {"InactivateTrayIcon", {iconOr1}, {}},
        {"SetTrayIconToolTip", {{"bstrTip", 's'}, iconOr1}, {}},
        {"DrawAdditionalTrayIcon", {icon, {"bstrTooltip", 's', ""}}, {}},
        {"RemoveAdditionalTrayIcon", {icon}, {}},
        {"HideTrayIcon", {iconOr1}, {}},
        {"ShowTrayIcon", {iconOr1}, {}},
        {"ChangeTrayIcon", {{"bstrIconFilename", 's'}, iconOr1}, {}},
        {"IsTrayIconPresent", {icon}, {{"bIconPresent", 'b'}}},
    };
    // The code goes in front, so out[0] is the result in each method and a row's own outputs start
    // at out[1]. IsTrayIconPresent thus ends up with result, then bIconPresent.
    for (CCommMethod& method : methods)
        method.out.insert(method.out.begin(), kResult);
    return methods;
}

std::string ArgXml(const CCommArg& arg, const char* direction)
{
    // Starting from a std::string makes the type append as a letter. The names go in unescaped, so
    // the table's names must hold no XML markup characters.
    return std::string("      <arg name=\"") + arg.name + "\" type=\"" + arg.type + "\" direction=\"" + direction +
           "\"/>\n";
}

} // namespace

const std::vector<CCommMethod>& CommMethods()
{
    // Built once and not changed afterwards, so the pointers FindCommMethod hands out stay valid
    // while the program runs.
    static const std::vector<CCommMethod> methods = MakeMethods();
    return methods;
}

const CCommMethod* FindCommMethod(const std::string& name)
{
    for (const CCommMethod& method : CommMethods())
        if (name == method.name)
            return &method;
    return nullptr;
}

std::string CommInSignature(const CCommMethod& method)
{
    std::string signature;
    // Each type is a single letter, so the signature's length equals the number of inputs.
    // SetTrayIconToolTip gives "si".
    for (const CCommArg& arg : method.in)
        signature += arg.type;
    return signature;
}

// Every input is listed, the optional ones too: D-Bus has no optional
// arguments, so the full form is the one a client is shown.
std::string CommInterfaceElement()
{
    std::string xml = std::string("  <interface name=\"") + kTrayCommInterface + "\">\n";
    for (const CCommMethod& method : CommMethods()) {
        xml += std::string("    <method name=\"") + method.name + "\">\n";
        for (const CCommArg& arg : method.in)
            xml += ArgXml(arg, "in");
        for (const CCommArg& arg : method.out)
            xml += ArgXml(arg, "out");
        xml += "    </method>\n";
    }
    return xml + "  </interface>\n";
}

std::string CommInterfaceDocument()
{
    return "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
           "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
           "<node>\n" +
           CommInterfaceElement() + "</node>\n";
}

} // namespace SysTray
