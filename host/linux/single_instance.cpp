#include "single_instance.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace vostel::host {

namespace {

const QByteArray activateMessage = QByteArrayLiteral("activate\n");
constexpr int requestTimeoutMs = 2000;

bool plainToken(const QByteArray& text) {
    if (text.isEmpty() || text.size() > 64)
        return false;
    for (char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// The login session: logind's session id when there is one, else the kernel's audit session.
// Only plain tokens are used, since the text becomes part of file names.
QString sessionTag() {
    const QByteArray logind = qgetenv("XDG_SESSION_ID");
    if (plainToken(logind))
        return QStringLiteral("s") + QString::fromLatin1(logind);
    QFile audit(QStringLiteral("/proc/self/sessionid"));
    if (audit.open(QIODevice::ReadOnly)) {
        const QByteArray id = audit.read(32).trimmed();
        // 4294967295 means "no audit session".
        if (plainToken(id) && id != "4294967295")
            return QStringLiteral("a") + QString::fromLatin1(id);
    }
    return QStringLiteral("nosession");
}

} // namespace

SingleInstance::SingleInstance(QString runtimeDir, QString tag, QObject* parent) : QObject(parent) {
    const QString base = QDir(runtimeDir).filePath(QStringLiteral("vostel-mail-") + tag);
    _lockPath = base + QStringLiteral(".lock");
    _socketPath = base + QStringLiteral(".socket");
}

SingleInstance::~SingleInstance() {
    stopListening();
    if (_lockFd >= 0)
        ::close(_lockFd);
}

QString SingleInstance::defaultRuntimeDir() {
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

QString SingleInstance::defaultTag() {
    return QString::number(::getuid()) + QLatin1Char('-') + sessionTag();
}

SingleInstance::Claim SingleInstance::claim() {
    if (_lockFd >= 0)
        return Claim::Acquired;
    if (_socketPath.isEmpty() || !QDir::isAbsolutePath(_lockPath))
        return Claim::Failed;
    const QByteArray path = QFile::encodeName(_lockPath);
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return Claim::Failed;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EINTR)
            continue;
        ::close(fd);
        return error == EWOULDBLOCK ? Claim::HeldElsewhere : Claim::Failed;
    }
    _lockFd = fd;
    return Claim::Acquired;
}

bool SingleInstance::notifyRunning() const {
    const QByteArray path = QFile::encodeName(_socketPath);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.isEmpty() || static_cast<std::size_t>(path.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // A busy or stuck first instance must not keep this start waiting.
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    bool sent = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const ssize_t n = ::send(fd, activateMessage.constData(),
                                 static_cast<std::size_t>(activateMessage.size()), MSG_NOSIGNAL);
        sent = n == activateMessage.size();
    }
    ::close(fd);
    return sent;
}

bool SingleInstance::listen() {
    if (_lockFd < 0)
        return false;
    if (_server)
        return _server->isListening();
    // Only the lock holder reaches this point, so a socket file left here is a dead instance's.
    QLocalServer::removeServer(_socketPath);
    _server = new QLocalServer(this);
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(_server, &QLocalServer::newConnection, this, &SingleInstance::serveConnection);
    return _server->listen(_socketPath);
}

void SingleInstance::stopListening() {
    if (!_server)
        return;
    _server->close();
    delete _server;
    _server = nullptr;
}

void SingleInstance::serveConnection() {
    while (QLocalSocket* socket = _server->nextPendingConnection()) {
        auto received = std::make_shared<QByteArray>();
        // The caller may already have hung up: what it sent is still read before the socket goes.
        auto consume = [this, socket, received]() {
            received->append(socket->read(activateMessage.size() - received->size()));
            if (received->size() < activateMessage.size() && socket->state() == QLocalSocket::ConnectedState)
                return;
            if (*received == activateMessage)
                Q_EMIT activationRequested();
            socket->disconnect(this);
            socket->abort();
            socket->deleteLater();
        };
        connect(socket, &QLocalSocket::readyRead, this, consume);
        connect(socket, &QLocalSocket::disconnected, this, consume);
        QTimer::singleShot(requestTimeoutMs, socket, [socket]() {
            socket->abort();
            socket->deleteLater();
        });
        if (socket->bytesAvailable() > 0)
            consume();
    }
}

} // namespace vostel::host
