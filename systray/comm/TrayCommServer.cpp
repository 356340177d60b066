#include "systray/comm/TrayCommServer.h"

#include "logging/Logger.h"
#include "platform/fs/Fd.h"
#include "platform/text/Utf.h"
#include "systray/SysTrayComm.h"
#include "systray/comm/CommAddress.h"
#include "systray/comm/CommInterface.h"
#include "systray/comm/TrayCommObject.h"
#include "systray/folders/TrayFolder.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusServer>
#include <QString>
#include <QStringList>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

CLogger s_trayCommServerLogger("CTrayCommServer");

std::string Errno(int error) { return std::string(std::strerror(error)); }

enum class SocketState { Dead, Live, Unknown };

// Whether a server is behind the socket. Only a refused connection means
// none: a listener whose backlog is full (or slow to accept) is alive, and
// the connect must not wait on it, so it does not block.
SocketState Probe(const std::string& path, int& error)
{
    Platform::CFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid()) {
        error = errno;
        return SocketState::Unknown;
    }
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return SocketState::Live;
    error = errno;
    if (error == EAGAIN || error == EINPROGRESS)
        return SocketState::Live;
    return error == ECONNREFUSED ? SocketState::Dead : SocketState::Unknown;
}

// Clears the way for the socket: nothing there, or a dead tray's socket of
// this user's, which is removed. Anything else is left alone and refused.
bool ClearSocketPath(const std::string& path, std::string& error)
{
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return true;
        error = path + ": " + Errno(errno);
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        error = path + " is there and is not a socket";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        error = path + " belongs to uid " + std::to_string(st.st_uid);
        return false;
    }
    int probeError = 0;
    switch (Probe(path, probeError)) {
    case SocketState::Live:
        error = "another tray already serves " + path;
        return false;
    case SocketState::Unknown:
        if (probeError == ENOENT)
            return true; // gone meanwhile
        error = "cannot tell whether a tray serves " + path + ": " + Errno(probeError);
        return false;
    case SocketState::Dead:
        break;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = "cannot remove the stale " + path + ": " + Errno(errno);
        return false;
    }
    QVN_LOG(s_trayCommServerLogger, INFO, L"Removed the socket a former tray left: " << Platform::Utf8ToWide(path));
    return true;
}

// Moves the staging socket to `path` unless something is there by now: a
// tray that started meanwhile keeps its socket. 0 or the errno.
int MoveIntoPlace(const std::string& staging, const std::string& path)
{
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without the flag: link() refuses to replace too.
    if (::link(staging.c_str(), path.c_str()) != 0)
        return errno;
    ::unlink(staging.c_str());
    return 0;
}

} // namespace

struct CTrayCommServer::CImpl {
    CSysTrayIconDlg* dialog = nullptr;
    std::unique_ptr<CTrayCommObject> object;
    std::unique_ptr<QDBusServer> server;
    // The connections of the peers served, by Qt's names.
    QStringList peers;
    std::string socketPath;
    dev_t socketDev = 0;
    ino_t socketIno = 0;

    void OnPeer(const QDBusConnection& peer);
    void ForgetGonePeers();
    void Stop();
};

// Qt announces a new peer on the server's thread (this one) and lets the
// peer's calls through only after this has run, so the object registered
// here is there for the first call.
void CTrayCommServer::CImpl::OnPeer(const QDBusConnection& peer)
{
    QDBusConnection connection(peer);
    ForgetGonePeers();
    // libdbus lets in only this user and root (its rule for a server that
    // sets none; Qt leaves anonymous peers out); the 0700 folder keeps
    // other users from even reaching the socket.
    if (!object || !connection.registerVirtualObject(QLatin1String(SysTray::kTrayCommObject), object.get(),
                                                     QDBusConnection::SingleNode)) {
        if (object)
            QVN_LOG(s_trayCommServerLogger, ERROR, L"Could not serve the host's interface on a new connection: "
                                       << connection.lastError().message().toStdWString());
        QDBusConnection::disconnectFromPeer(connection.name());
        return;
    }
    peers << connection.name();
    QVN_LOG(s_trayCommServerLogger, DEBUG, L"A host connected (" << connection.name().toStdWString() << L")");
}

// Drops the connections of the hosts that have gone.
void CTrayCommServer::CImpl::ForgetGonePeers()
{
    for (int i = peers.size() - 1; i >= 0; --i) {
        if (!QDBusConnection(peers[i]).isConnected())
            QDBusConnection::disconnectFromPeer(peers.takeAt(i));
    }
}

void CTrayCommServer::CImpl::Stop()
{
    if (object)
        object->SetDialog(nullptr);
    for (const QString& name : peers) {
        QDBusConnection(name).unregisterObject(QLatin1String(SysTray::kTrayCommObject));
        QDBusConnection::disconnectFromPeer(name);
    }
    peers.clear();
    server.reset();
    object.reset();
    // libdbus removes only the name it listened on (the staging one); the
    // socket goes here, and only ours (never one made at the path since).
    struct stat st = {};
    if (!socketPath.empty() && ::lstat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_dev == socketDev && st.st_ino == socketIno)
        ::unlink(socketPath.c_str());
    socketPath.clear();
}

CTrayCommServer::CTrayCommServer() : m_impl(new CImpl) {}

CTrayCommServer::~CTrayCommServer() { m_impl->Stop(); }

bool CTrayCommServer::Listen(const std::string& runtimeFolder, std::string& error)
{
    error.clear();
    if (m_impl->server) {
        error = "already listening on " + m_impl->socketPath;
        return false;
    }
    if (!QCoreApplication::instance()) {
        error = "no application to serve the host in";
        return false;
    }
    const std::string folder = SysTray::PrepareTrayFolder(runtimeFolder, error);
    if (folder.empty()) {
        QVN_LOG(s_trayCommServerLogger, ERROR, L"Cannot serve the host: " << Platform::Utf8ToWide(error));
        return false;
    }
    const std::string path = folder + "/" + SysTray::kTrayCommSocket;
    // The server listens here first and the socket is moved into place
    // once everything is ready: no host reaches it half set up.
    const std::string staging = path + "." + std::to_string(::getpid());
    if (staging.size() >= sizeof(sockaddr_un::sun_path)) {
        error = "the socket path " + path + " is too long";
        return false;
    }
    if (!ClearSocketPath(path, error) || !ClearSocketPath(staging, error)) {
        QVN_LOG(s_trayCommServerLogger, ERROR, L"Cannot serve the host: " << Platform::Utf8ToWide(error));
        return false;
    }
    m_impl->object = std::make_unique<CTrayCommObject>();
    m_impl->object->SetDialog(m_impl->dialog);
    m_impl->server = std::make_unique<QDBusServer>(QString::fromStdString(SysTray::CommSocketAddress(staging)));
    CImpl* impl = m_impl.get();
    QObject::connect(m_impl->server.get(), &QDBusServer::newConnection, m_impl->server.get(),
                     [impl](const QDBusConnection& peer) { impl->OnPeer(peer); });
    // The error and the socket tell whether it listens: asking the server
    // itself would reach into libdbus from this thread for nothing.
    struct stat st = {};
    int moved = 0;
    if (m_impl->server->lastError().isValid() || ::lstat(staging.c_str(), &st) != 0 ||
        ::chmod(staging.c_str(), 0600) != 0 || (moved = MoveIntoPlace(staging, path)) != 0) {
        if (m_impl->server->lastError().isValid())
            error = "cannot listen on " + path + ": " + m_impl->server->lastError().message().toStdString();
        else if (moved == EEXIST)
            error = "another tray took " + path + " meanwhile";
        else
            error = "cannot listen on " + path + ": " + Errno(moved ? moved : errno);
        QVN_LOG(s_trayCommServerLogger, ERROR, L"Cannot serve the host: " << Platform::Utf8ToWide(error));
        m_impl->Stop();
        ::unlink(staging.c_str());
        return false;
    }
    m_impl->socketPath = path;
    m_impl->socketDev = st.st_dev;
    m_impl->socketIno = st.st_ino;
    QVN_LOG(s_trayCommServerLogger, INFO, L"Serving the host on " << Platform::Utf8ToWide(path));
    return true;
}

void CTrayCommServer::SetDialog(CSysTrayIconDlg* dialog)
{
    m_impl->dialog = dialog;
    if (m_impl->object)
        m_impl->object->SetDialog(dialog);
}

std::string CTrayCommServer::SocketPath() const { return m_impl->socketPath; }

std::string CTrayCommServer::InterfaceXml() { return SysTray::CommInterfaceDocument(); }
