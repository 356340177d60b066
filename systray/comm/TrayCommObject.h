#pragma once
// The object "/SysTrayAppComm" on every peer connection: checks each call
// against the interface, forwards it to the tray controller and answers the
// result code and outputs. The box methods answer later, when their box
// ends, so other calls go on being served meanwhile. GUI thread only.
#include <QDBusVirtualObject>
#include <QVariant>

#include <cstdint>
#include <map>
#include <memory>

class CSysTrayIconDlg;
namespace SysTray {
struct CCommMethod;
}

class CTrayCommObject : public QDBusVirtualObject {
public:
    CTrayCommObject();
    // Answers the boxes still open as time-outs.
    ~CTrayCommObject() override;

    // Null: no controller (every call does nothing). Boxes of the controller
    // that goes are answered as time-outs at once.
    void SetDialog(CSysTrayIconDlg* dialog);

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    // The calls waiting for their box, by a number of their own. Held apart
    // so that a box answering after this object went finds nothing.
    struct CPendingBoxes;

    // `in`: the call's arguments, the optional ones it left out filled in.
    void Serve(const SysTray::CCommMethod& method, const QVariantList& in, const QDBusMessage& call,
               const QDBusConnection& connection);
    void ServeBox(const QDBusMessage& call, const QDBusConnection& connection);
    void AnswerAllBoxes();

    CSysTrayIconDlg* m_dialog = nullptr;
    std::shared_ptr<CPendingBoxes> m_boxes;
};
