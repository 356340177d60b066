#pragma once
// The tray's side of the host's interface: a peer-to-peer D-Bus server on
// <runtime>/traylamp/comm serving the object "/SysTrayAppComm" with the
// interface "Wardline.SysTrayAppComm", each method forwarded to the tray
// controller on the GUI thread. Without a controller (before it exists and
// after it has gone) every call does nothing and answers as the rules say.
#include <memory>
#include <string>

class CSysTrayIconDlg;

class CTrayCommServer {
public:
    CTrayCommServer();
    // Stops serving and removes the socket.
    ~CTrayCommServer();
    CTrayCommServer(const CTrayCommServer&) = delete;
    CTrayCommServer& operator=(const CTrayCommServer&) = delete;

    // Makes the folder (0700, this user's, not a link) and listens on its
    // socket; false with `error` when it cannot. Needs a running
    // QCoreApplication on this thread.
    bool Listen(const std::string& runtimeFolder, std::string& error);
    // The controller whose methods are served; null when there is none.
    // Boxes still open when it goes are answered as time-outs.
    void SetDialog(CSysTrayIconDlg* dialog);
    // The socket's path; "" while not listening.
    std::string SocketPath() const;

    // The interface as introspection XML (what -RegServer installs).
    static std::string InterfaceXml();

private:
    struct CImpl;
    std::unique_ptr<CImpl> m_impl;
};
