/*
 * Receives the host's D-Bus calls and turns them into calls on the tray's controller.
 * handleMessage decides whether a message belongs to this interface, checks its arguments and
 * completes them, then passes it to Serve. Serve answers most methods at once through the handler
 * table, while a box method's call is parked in CPendingBoxes until its button is pressed. The
 * parked calls are shared with the boxes' callbacks, and replacing the controller or destroying
 * the object answers those still waiting.
 */
#include "systray/comm/TrayCommObject.h"

#include "logging/Logger.h"
#include "platform/text/Utf.h"
#include "systray/SysTrayComm.h"
#include "systray/comm/CommInterface.h"
#include "systray/dialog/SysTrayIconDlg.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QVariant>
#include <cstdlib>
#include <cstring>
#include <string>

using SysTray::CCommArg;
using SysTray::CCommMethod;
using SysTray::kCommFalse;
using SysTray::kCommInvalidArg;
using SysTray::kCommOk;

namespace {

CLogger s_trayCommObjectLogger("CTrayCommObject");

using Args = QVariantList;
using Dlg = CSysTrayIconDlg;

std::wstring Wide(const QVariant& v) { return Platform::Utf8ToWide(v.toString().toUtf8().toStdString()); }
QString Text(const std::wstring& text) { return QString::fromStdString(Platform::WideToUtf8(text)); }
unsigned Unsigned(const QVariant& v) { return v.toUInt(); }
int Int(const QVariant& v) { return v.toInt(); }
// The controller's yes or no as a result code.
int Rule(bool done) { return done ? kCommOk : kCommFalse; }

// One method on a present controller: its result code, its outputs
// appended to `out`.
using Handler = int (*)(Dlg& d, const Args& in, Args& out);

// Ties a method's name in the interface table to its handler. The handlers index `in` without a
// check of their own, relying on WithDefaults having filled in every input first.
struct CEntry {
    const char* name;
    Handler handler;
};

// The box methods are served apart (they answer later); AlertUser never
// reaches the controller.
const CEntry kHandlers[] = {
    {"SendWindowsMessage",
     [](Dlg& d, const Args& in, Args& out) {
         std::wstring result;
         d.SendWindowsMessage(Wide(in[0]), result);
         out << Text(result);
         return int(kCommOk);
     }},
    {"OverlayIcon", [](Dlg& d, const Args& in, Args&) { return Rule(d.AddOverlayToTrayIcon(Wide(in[0]), 1)); }},
    {"InactivateIcon", [](Dlg& d, const Args&, Args&) { return Rule(d.InactivateTrayIcon(1)); }},
    {"ResetIcon", [](Dlg& d, const Args&, Args&) { return Rule(d.RemoveOverlayFromTrayIcon(1)); }},
    {"SetToolTip", [](Dlg& d, const Args& in, Args&) { return Rule(d.SetTrayIconToolTip(Wide(in[0]), 1)); }},
    {"SetDefaultMenu", [](Dlg& d, const Args& in, Args&) { return Rule(d.SetDefaultMenu(Wide(in[0]))); }},
    // The second icon's picture is the configured one: bstrIcon is not used.
    {"DrawSecondaryTrayIcon",
     [](Dlg& d, const Args& in, Args&) { return Rule(d.DrawAdditionalTrayIcon(2, Wide(in[1]))); }},
    {"RemoveSecondaryTrayIcon", [](Dlg& d, const Args&, Args&) { return Rule(d.RemoveAdditionalTrayIcon(2)); }},
    {"SetToolTipForSecondaryIcon",
     [](Dlg& d, const Args& in, Args&) { return Rule(d.SetTrayIconToolTip(Wide(in[0]), 2)); }},
    {"Reinitialize", [](Dlg& d, const Args& in, Args&) { return Rule(d.Reinitialize(Wide(in[0]))); }},
    {"ChangeLanguage", [](Dlg& d, const Args& in, Args&) { return Rule(d.ChangeLanguage(Wide(in[0]))); }},
    {"ShowBrowserWnd",
     [](Dlg& d, const Args& in, Args& out) {
         // Only 5 and 0 reach the controller. With 5 the answer is the cookie the controller
         // returns, with 0 the caller's cookie goes back unchanged, and another value answers
         // cookie 0 with kCommInvalidArg.
         const unsigned show = Unsigned(in[0]);
         unsigned cookie = Unsigned(in[2]);
         int result = kCommOk;
         if (show == 5)
             cookie = d.ShowBrowserWnd(show, Wide(in[1]), cookie);
         else if (show == 0)
             d.ShowBrowserWnd(show, Wide(in[1]), cookie);
         else {
             cookie = 0;
             result = kCommInvalidArg;
         }
         // The explicit uint makes Qt send the D-Bus type 'u' that the interface table declares
         // for the cookie.
         out << QVariant::fromValue(uint(cookie));
         return result;
     }},
    {"SetWindowToForeground",
     [](Dlg& d, const Args& in, Args&) {
         d.SetWindowToForeground(Wide(in[0]));
         return int(kCommOk);
     }},
    {"StartUI", [](Dlg& d, const Args& in, Args&) { return Rule(d.StartUI(Wide(in[0]))); }},
    {"ShowBubbleNotification",
     [](Dlg& d, const Args& in, Args&) { return Rule(d.ShowBubbleNotification(Wide(in[0]))); }},
    {"ShowBaseIcon", [](Dlg& d, const Args& in, Args&) { return Rule(d.ChangeTrayIcon(Wide(in[0]), 1)); }},
    // The monitor's own answer is not the host's business.
    {"StartBubbleMessageMonitor",
     [](Dlg& d, const Args& in, Args&) {
         d.StartBubbleMessageMonitor(Unsigned(in[0]));
         return int(kCommOk);
     }},
    {"StopBubbleMessageMonitor",
     [](Dlg& d, const Args&, Args&) {
         d.StopBubbleMessageMonitor();
         return int(kCommOk);
     }},
    {"AddOverlayToTrayIcon",
     [](Dlg& d, const Args& in, Args&) { return Rule(d.AddOverlayToTrayIcon(Wide(in[0]), Int(in[1]))); }},
    {"RemoveOverlayFromTrayIcon",
     [](Dlg& d, const Args& in, Args&) { return Rule(d.RemoveOverlayFromTrayIcon(Int(in[0]))); }},
    {"InactivateTrayIcon", [](Dlg& d, const Args& in, Args&) { return Rule(d.InactivateTrayIcon(Int(in[0]))); }},
    {"SetTrayIconToolTip",
     [](Dlg& d, const Args& in, Args&) { return Rule(d.SetTrayIconToolTip(Wide(in[0]), Int(in[1]))); }},
    {"DrawAdditionalTrayIcon",
     [](Dlg& d, const Args& in, Args&) { return Rule(d.DrawAdditionalTrayIcon(Int(in[0]), Wide(in[1]))); }},
    {"RemoveAdditionalTrayIcon",
     [](Dlg& d, const Args& in, Args&) { return Rule(d.RemoveAdditionalTrayIcon(Int(in[0]))); }},
    {"HideTrayIcon", [](Dlg& d, const Args& in, Args&) { return Rule(d.HideTrayIcon(Int(in[0]))); }},
    {"ShowTrayIcon", [](Dlg& d, const Args& in, Args&) { return Rule(d.ShowTrayIcon(Int(in[0]))); }},
    {"ChangeTrayIcon",
     [](Dlg& d, const Args& in, Args&) { return Rule(d.ChangeTrayIcon(Wide(in[0]), Int(in[1]))); }},
    {"IsTrayIconPresent",
     [](Dlg& d, const Args& in, Args& out) {
         out << d.IsTrayIconPresent(Int(in[0]));
         return int(kCommOk);
     }},
};

Handler FindHandler(const char* name)
{
    // The names must match the interface table's letter for letter. A name without an entry gives
    // null, which Serve turns into an error reply.
    for (const CEntry& entry : kHandlers)
        if (std::strcmp(entry.name, name) == 0)
            return entry.handler;
    return nullptr;
}

bool IsBoxMethod(const CCommMethod& method)
{
    return std::strcmp(method.name, "ShowMessageBox") == 0 || std::strcmp(method.name, "ShowDialogBox") == 0;
}

// The outputs of a call that nothing served: empty texts, false, and an
// in-out number (the browser's cookie) back as it came.
Args Unserved(const CCommMethod& method, const Args& in)
{
    Args out;
    // Starts at 1 because out[0] is the result code, which Reply puts in itself.
    for (std::size_t i = 1; i < method.out.size(); ++i) {
        const CCommArg& arg = method.out[i];
        if (arg.type == 's')
            out << QString();
        else if (arg.type == 'b')
            out << false;
        else {
            // Looks for an input with the output's name: a ShowBrowserWnd call with cookie 7 gets
            // 7 back. Without such an input the answer is 0. Indexing `in` by the table's position
            // holds because WithDefaults has completed the list.
            uint echo = 0;
            for (std::size_t j = 0; j < method.in.size(); ++j)
                if (std::strcmp(method.in[j].name, arg.name) == 0)
                    echo = in[int(j)].toUInt();
            out << QVariant::fromValue(echo);
        }
    }
    return out;
}

// The call's arguments completed with the defaults of the optional inputs
// it left out; false when its signature is neither the method's full one
// nor one shortened by optional inputs only.
bool WithDefaults(const CCommMethod& method, const std::string& signature, Args& in)
{
    // The caller's signature must be a prefix of the full one. For AddOverlayToTrayIcon, "s"
    // passes against "si", while "i" and "sii" are refused.
    const std::string full = SysTray::CommInSignature(method);
    if (signature.size() > full.size() || full.compare(0, signature.size(), signature) != 0)
        return false;
    // One letter stands for one argument, so the signature's length is the index of the first
    // input left out. After "s" for "si" the loop begins at 1 and appends the int 1 from the
    // default "1". A missing required input ends in a refusal.
    for (std::size_t i = signature.size(); i < method.in.size(); ++i) {
        const CCommArg& arg = method.in[i];
        if (!arg.byDefault)
            return false;
        if (arg.type == 'i')
            in << int(std::strtol(arg.byDefault, nullptr, 10));
        else
            in << QString::fromUtf8(arg.byDefault);
    }
    return true;
}

void Reply(const QDBusMessage& call, const QDBusConnection& connection, int result, const Args& outputs)
{
    // A D-Bus caller may mark its call as wanting no reply; nothing is sent then.
    if (!call.isReplyRequired())
        return;
    Args args;
    // The result goes first, matching the order in which the introspection lists the outputs.
    args << result;
    args += outputs;
    QDBusConnection(connection).send(call.createReply(args));
}

} // namespace

// The calls whose boxes have not been answered yet, by box id. It lives apart from the object so
// that a callback can hold a weak pointer to it and find out whether it still exists.
struct CTrayCommObject::CPendingBoxes {
    struct CCall {
        QDBusMessage call;
        QDBusConnection connection;
    };
    // The last id given out; ServeBox raises it before use, so the first box gets 1. Ids are not
    // taken again after an answer, so a late callback cannot hit a newer call.
    uint64_t next = 0;
    std::map<uint64_t, CCall> calls;

    // Answers the call of box `id` once; false when it was answered before.
    bool Answer(uint64_t id, int result, const QString& pressed)
    {
        auto found = calls.find(id);
        if (found == calls.end())
            return false;
        // Copied out because erasing destroys the entry. The entry goes before the reply is sent,
        // so a second answer for the same id finds nothing.
        const CCall call = found->second;
        calls.erase(found);
        Reply(call.call, call.connection, result, Args{pressed});
        return true;
    }
};

CTrayCommObject::CTrayCommObject() : m_boxes(std::make_shared<CPendingBoxes>()) {}

// Callers still waiting on a box get their reply here, as the callbacks can no longer reach the
// calls once m_boxes is gone.
CTrayCommObject::~CTrayCommObject() { AnswerAllBoxes(); }

void CTrayCommObject::SetDialog(CSysTrayIconDlg* dialog)
{
    // Setting the same controller again must not answer the boxes it still has open.
    if (dialog == m_dialog)
        return;
    // The waiting calls belong to the old controller's boxes. They are answered before the switch,
    // and a button pressed later in one of those boxes then has no effect.
    AnswerAllBoxes();
    m_dialog = dialog;
}

void CTrayCommObject::AnswerAllBoxes()
{
    // Answer removes the entry it finds, so the loop ends. The text "-1" stands where the pressed
    // button's number would be, with kCommOk as the code.
    while (!m_boxes->calls.empty())
        m_boxes->Answer(m_boxes->calls.begin()->first, kCommOk, QStringLiteral("-1"));
}

QString CTrayCommObject::introspect(const QString&) const
{
    // Gives the interface element alone, not the whole document, since Qt places it inside the
    // node it writes itself.
    return QString::fromStdString(SysTray::CommInterfaceElement());
}

bool CTrayCommObject::handleMessage(const QDBusMessage& message, const QDBusConnection& connection)
{
    // Returning false leaves a message to Qt; returning true says it has been dealt with, error
    // replies included.
    if (message.type() != QDBusMessage::MethodCallMessage)
        return false;
    const QString iface = message.interface();
    // Introspection and the peer interface are Qt's.
    if (!iface.isEmpty() && iface != QLatin1String(SysTray::kTrayCommInterface))
        return false;
    const std::string member = message.member().toStdString();
    const CCommMethod* method = SysTray::FindCommMethod(member);
    if (!method) {
        // D-Bus lets a caller leave the interface out. An unknown member may then belong to one of
        // Qt's interfaces, so Qt gets it; with this interface named, the caller gets the error
        // below.
        if (iface.isEmpty())
            return false;
        QVN_LOG(s_trayCommObjectLogger, ERROR, L"The host called the unknown method " << Platform::Utf8ToWide(member));
        QDBusConnection(connection).send(message.createErrorReply(
            QDBusError::UnknownMethod, QStringLiteral("No method %1 in %2").arg(message.member(), iface)));
        return true;
    }
    const std::string expected = SysTray::CommInSignature(*method);
    const std::string signature = message.signature().toStdString();
    // A list of its own that WithDefaults extends; the message keeps only what the caller sent.
    Args in = message.arguments();
    if (!WithDefaults(*method, signature, in)) {
        QVN_LOG(s_trayCommObjectLogger, ERROR, L"The host called " << Platform::Utf8ToWide(member) << L" with the arguments ("
                                                   << Platform::Utf8ToWide(signature) << L"), not ("
                                                   << Platform::Utf8ToWide(expected) << L")");
        QDBusConnection(connection).send(message.createErrorReply(
            QDBusError::InvalidArgs, QStringLiteral("%1 takes (%2), not (%3)")
                                         .arg(message.member(), QString::fromStdString(expected),
                                              QString::fromStdString(signature))));
        return true;
    }
    Serve(*method, in, message, connection);
    return true;
}

void CTrayCommObject::Serve(const CCommMethod& method, const QVariantList& in, const QDBusMessage& call,
                            const QDBusConnection& connection)
{
    // Comes before the test for a controller, so the answer is kCommFalse whether or not there is
    // one.
    if (std::strcmp(method.name, "AlertUser") == 0) {
        Reply(call, connection, kCommFalse, Args());
        return;
    }
    // Without a controller the call still succeeds, with neutral outputs of the declared types, so
    // the host gets a well-formed reply and no D-Bus error.
    if (!m_dialog) {
        Reply(call, connection, kCommOk, Unserved(method, in));
        return;
    }
    // Must precede the handler lookup: the box methods have no entry in kHandlers and would be
    // answered as not served.
    if (IsBoxMethod(method)) {
        ServeBox(call, connection);
        return;
    }
    const Handler handler = FindHandler(method.name);
    if (!handler) {
        // Every method of the interface has one; a gap is this program's fault.
        QVN_LOG(s_trayCommObjectLogger, ERROR, L"No handler for " << Platform::Utf8ToWide(method.name));
        QDBusConnection(connection).send(
            call.createErrorReply(QDBusError::NotSupported, QStringLiteral("%1 is not served").arg(method.name)));
        return;
    }
    Args out;
    const int result = handler(*m_dialog, in, out);
    Reply(call, connection, result, out);
}

void CTrayCommObject::ServeBox(const QDBusMessage& call, const QDBusConnection& connection)
{
    const uint64_t id = ++m_boxes->next;
    // Parked before the box is shown, because the callback may run inside ShowDialogBox and must
    // find the call there.
    m_boxes->calls.emplace(id, CPendingBoxes::CCall{call, connection});
    // A weak pointer keeps an open box from prolonging the life of the pending calls. If they are
    // gone, the destructor has already answered them and the callback does nothing.
    std::weak_ptr<CPendingBoxes> boxes = m_boxes;
    // The box may answer at once, long after, or after this object went.
    const bool shown = m_dialog->ShowDialogBox(Wide(call.arguments().value(0)), [boxes, id](int pressed) {
        if (const std::shared_ptr<CPendingBoxes> pending = boxes.lock())
            pending->Answer(id, kCommOk, QString::number(pressed));
    });
    // No box means no button press to wait for, so the call is answered now with an empty text.
    // Had the callback answered already, Answer would find no entry and send nothing more.
    if (!shown)
        m_boxes->Answer(id, kCommFalse, QString());
}
