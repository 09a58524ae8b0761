/*
 * Turns several starts of the program in one login session into a single running one. A start
 * first tries to claim the lock file; the holder then listens on a socket beside it, while a start
 * that finds the lock held sends its arguments and token there. On the holder's side, incoming
 * bytes are gathered per connection until one whole message is decoded, and a signal passes it on.
 * Holding the lock is the condition for touching the socket file, so claiming comes before
 * listening, and listening ends before the lock is released.
 */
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

constexpr int requestTimeoutMs = 2000;

// Accepts 1 to 64 ASCII letters and digits, so "c2" passes while "../x" or an empty value does
// not. A slash or dot could otherwise lead the lock path to another folder.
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
    // The prefixes keep the two numbering schemes apart: logind session 3 becomes "s3", audit
    // session 3 becomes "a3".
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
    // Both names share one base, so tag "1000-s3" gives vostel-mail-1000-s3.lock and
    // vostel-mail-1000-s3.socket in the same folder.
    const QString base = QDir(runtimeDir).filePath(QStringLiteral("vostel-mail-") + tag);
    _lockPath = base + QStringLiteral(".lock");
    _socketPath = base + QStringLiteral(".socket");
}

SingleInstance::~SingleInstance() {
    // Closing the server removes its socket file, so this must happen while the lock is held.
    // Otherwise a new holder could already have its own socket at that path and lose it. The lock
    // file itself stays on disk, so that later starts lock the same file.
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
    // flock treats a second open of the file as a rival, even within one process, so a repeated
    // claim would report HeldElsewhere.
    if (_lockFd >= 0)
        return Claim::Acquired;
    // An empty runtime folder yields a relative path, which would put the lock into whatever
    // directory the program was started from.
    if (_socketPath.isEmpty() || !QDir::isAbsolutePath(_lockPath))
        return Claim::Failed;
    const QByteArray path = QFile::encodeName(_lockPath);
    // O_CLOEXEC keeps a program started from here from inheriting the descriptor and holding the
    // lock after this process ends. O_NOFOLLOW makes the open fail if the name is a symbolic link.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return Claim::Failed;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved at once because close may overwrite errno, which decides the result below.
        const int error = errno;
        if (error == EINTR)
            continue;
        ::close(fd);
        return error == EWOULDBLOCK ? Claim::HeldElsewhere : Claim::Failed;
    }
    _lockFd = fd;
    return Claim::Acquired;
}

ForwardedStart SingleInstance::thisStart(const std::vector<std::string>& arguments) {
    ForwardedStart start;
    start.arguments = arguments;
    // Wayland launchers pass an activation token, X11 ones a startup id; either lets the running
    // window take the focus the launcher was given.
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        // The first acceptable value wins, so the Wayland token goes before the X11 id; an unset
        // variable reads as empty.
        const QByteArray token = qgetenv(name);
        if (acceptableActivationToken(std::string_view(token.constData(), token.size()))) {
            start.activationToken = token.toStdString();
            break;
        }
    }
    return start;
}

bool SingleInstance::notifyRunning(const ForwardedStart& start) const {
    const QByteArray path = QFile::encodeName(_socketPath);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path holds 108 bytes on Linux, so a path of 107 is the longest that leaves room for the
    // closing zero. A longer one is refused, not cut, since a cut path would name another socket.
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
        const std::string message = encodeStartMessage(start);
        std::size_t done = 0;
        while (done < message.size()) {
            // May take only part of the message, hence the loop. MSG_NOSIGNAL turns a vanished
            // receiver into an error return; the default SIGPIPE would end this process. A send
            // timeout also returns an error and ends the loop.
            const ssize_t n = ::send(fd, message.data() + done, message.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        sent = done == message.size();
    }
    ::close(fd);
    return sent;
}

bool SingleInstance::listen() {
    // Without the lock, the removal below could delete the socket file of the instance that is
    // really running.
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
    // Sockets handed out by the server are its children, so deleting it also ends connections
    // still being read.
    _server->close();
    delete _server;
    _server = nullptr;
}

void SingleInstance::serveConnection() {
    while (QLocalSocket* socket = _server->nextPendingConnection()) {
        // The buffer and flag are shared by the copies of the lambda held by both signals, and
        // outlive this function.
        auto received = std::make_shared<QByteArray>();
        auto done = std::make_shared<bool>(false);
        // The caller may already have hung up: what it sent is still read before the socket goes.
        auto consume = [this, socket, received, done]() {
            if (*done)
                return;
            // Reads up to one byte past the limit, which is enough to tell a full message from an
            // oversized one: with a limit of 10, an 11th byte sets overLimit and nothing more is
            // read.
            const qint64 room = static_cast<qint64>(maxStartMessageBytes) + 1 - received->size();
            received->append(socket->read(room));
            const std::string_view bytes(received->constData(), static_cast<std::size_t>(received->size()));
            const bool complete = startMessageComplete(bytes);
            const bool overLimit = received->size() > static_cast<qsizetype>(maxStartMessageBytes);
            if (!complete && !overLimit && socket->state() == QLocalSocket::ConnectedState)
                return;
            *done = true;
            // Detached first, so that the abort's own disconnected signal does not enter this
            // lambda again.
            socket->disconnect(this);
            socket->abort();
            socket->deleteLater();
            // Anything else than one whole, well-formed message is dropped without a trace.
            if (const std::optional<ForwardedStart> start =
                    overLimit ? std::nullopt : decodeStartMessage(bytes)) {
                QStringList arguments;
                for (const std::string& arg : start->arguments)
                    arguments << QString::fromStdString(arg);
                Q_EMIT startRequested(arguments, QString::fromStdString(start->activationToken));
            }
        };
        connect(socket, &QLocalSocket::readyRead, this, consume);
        connect(socket, &QLocalSocket::disconnected, this, consume);
        // Ends a connection whose sender stays silent or never completes its message. With the
        // socket as context, the timer does nothing once the socket is deleted.
        QTimer::singleShot(requestTimeoutMs, socket, [socket]() {
            socket->abort();
            socket->deleteLater();
        });
        // Bytes that came in before the signals were connected may raise no further readyRead, so
        // they are taken here.
        if (socket->bytesAvailable() > 0)
            consume();
    }
}

} // namespace vostel::host
