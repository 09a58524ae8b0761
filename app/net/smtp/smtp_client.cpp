/*
 * Speaks SMTP over a TLS socket, as coroutines that share one connection object. Socket signals
 * collect input and wake the waiting coroutine, which looks again at parser, socket and deadline
 * and goes on or waits once more. An operation that talks to the server holds a turn on the
 * connection and reads the reply to each command before sending the next. Callers connect, send
 * EHLO, log in and then submit. Refusals of a message come back as results, while a lost line, a
 * timeout or a malformed reply is thrown and leaves the connection closed.
 */
#include "smtp_client.h"

#include "smtp_wire.h"

#include "app/async/shared_future.h"
#include "app/net/tls/trusted_authorities.h"
#include "app/net/wire/protocol_log.h"

#include <QSslSocket>
#include <QTimer>

namespace vostel::smtp {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes received but not yet consumed; a server that floods the client beyond this is dropped.
constexpr qsizetype maxBufferedBytes = 256 * 1024;

struct SocketDeleter {
    void operator()(QSslSocket* s) const {
        // The handlers hold a bare pointer to the connection, so they go before abort(), which
        // would otherwise emit disconnected into it.
        QObject::disconnect(s, nullptr, nullptr, nullptr);
        s->abort();
        // A signal of this socket may still be on the stack, so deletion waits for the event loop;
        // without an application there is none to carry it out.
        if (QCoreApplication::instance())
            s->deleteLater();
        else
            delete s;
    }
};

} // namespace

namespace detail {

// Held through shared_ptr by the client and by each running operation, so it stays valid for an
// operation that is still waiting when the client is destroyed.
struct SmtpConnection {
    QString domain;
    SmtpLimits limits;
    std::unique_ptr<QSslSocket, SocketDeleter> socket;
    ReplyParser parser;
    std::unique_ptr<wire::ProtocolLog> transcript; // null unless a protocol log was asked for
    std::shared_ptr<async::Completer<void>> wake;
    bool busy = false;
    bool overflow = false;
    // Bytes written but not yet passed to the system, as last seen while the line was up. Every
    // hand-off to the system is followed by a bytesWritten signal, so when the line drops this
    // still tells whether the last bytes written ever left.
    qint64 unsent = 0;
    QSet<QByteArray> extensions;

    void notify() {
        // Emptied before completing, so that a waiter resumed from here can install its next one
        // without it being lost.
        if (auto w = std::move(wake))
            w->complete();
    }

    bool connected() const {
        return socket && socket->state() == QAbstractSocket::ConnectedState && !overflow;
    }

    // Plain bytes not yet encrypted plus encrypted bytes not yet given to the system; zero says
    // nothing about what the server has received.
    qint64 pending() const { return socket ? socket->bytesToWrite() + socket->encryptedBytesToWrite() : 0; }

    void noteWritten() {
        // A closed socket discards its buffers and would report 0 as if all had left, so the count
        // is frozen once the line is down.
        if (connected())
            unsent = pending();
        notify();
    }

    void drop() {
        socket.reset();
        notify();
    }

    // Also runs on disconnect, so a last reply sent just before the server closed reaches the
    // parser, where readReply still finds it.
    void take() {
        if (!socket)
            return;
        const QByteArray bytes = socket->readAll();
        if (transcript)
            transcript->received(bytes);
        parser.feed(bytes);
        if (parser.bufferedBytes() > maxBufferedBytes) {
            overflow = true;
            socket->abort();
        }
    }

    void open() {
        socket.reset(new QSslSocket);
        QSslSocket* s = socket.get();
        s->setSslConfiguration(tls::clientConfiguration());
        QObject::connect(s, &QIODevice::readyRead, s, [this]() {
            take();
            notify();
        });
        QObject::connect(s, &QAbstractSocket::disconnected, s, [this]() {
            take();
            if (transcript)
                transcript->ended();
            notify();
        });
        QObject::connect(s, &QSslSocket::encrypted, s, [this, s]() {
            // Before the greeting is read or anything is sent: the loop waiting for encryption
            // then sees the closed line.
            if (!tls::alternativeNamesMatch(s->peerCertificate(), s->peerVerifyName()))
                s->abort();
            notify();
        });
        QObject::connect(s, &QIODevice::bytesWritten, s, [this]() { noteWritten(); });
        QObject::connect(s, &QSslSocket::encryptedBytesWritten, s, [this]() { noteWritten(); });
        QObject::connect(s, &QAbstractSocket::errorOccurred, s, [this]() { notify(); });
    }
};

} // namespace detail

namespace {

using Conn = std::shared_ptr<detail::SmtpConnection>;

// Marks the connection busy for one operation: commands never overlap.
struct Turn {
    // If the constructor throws, no destructor runs, so the operation already under way keeps its
    // busy mark.
    explicit Turn(detail::SmtpConnection& c) : c(c) {
        if (c.busy)
            throw std::logic_error("SmtpClient operations must not overlap");
        c.busy = true;
    }
    ~Turn() { c.busy = false; }
    detail::SmtpConnection& c;
};

// Returns after any socket event, or at the deadline.
QCoro::Task<void> waitEvent(Conn c, Clock::time_point deadline) {
    auto wake = std::make_shared<async::Completer<void>>();
    c->wake = wake;
    QTimer timer;
    timer.setSingleShot(true);
    std::weak_ptr<async::Completer<void>> weak = wake;
    QObject::connect(&timer, &QTimer::timeout, [weak]() {
        if (auto w = weak.lock())
            w->complete();
    });
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A deadline already past gives 0 instead of a negative interval, and the wait still returns
    // through the event loop.
    timer.start(std::max<std::chrono::milliseconds>(left, std::chrono::milliseconds(0)));
    auto future = wake->future();
    wake.reset();
    co_await future;
}

[[noreturn]] void timedOut(const Conn& c) {
    // The line is dropped because an answer that comes late would be taken for the reply to the
    // next command.
    c->drop();
    throw SmtpError(SmtpError::Kind::Timeout, "The SMTP server did not answer in time");
}

[[noreturn]] void lineEnded() {
    throw SmtpError(SmtpError::Kind::Transport, "The connection to the SMTP server ended");
}

// The parser is asked before the line and the clock are checked, so a reply that arrived together
// with the close or right at the deadline still counts. The deadline is fixed at the start:
// partial input does not extend it.
QCoro::Task<Reply> readReply(Conn c, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
        std::optional<Reply> reply;
        try {
            reply = c->parser.next();
        } catch (const ReplyFormatError&) {
            c->drop();
            throw SmtpError(SmtpError::Kind::Protocol, "The SMTP server sent a malformed reply");
        }
        if (reply)
            co_return *reply;
        if (!c->connected())
            lineEnded();
        if (Clock::now() >= deadline)
            timedOut(c);
        co_await waitEvent(c, deadline);
    }
}

// Writes bytes and waits until the socket has passed them all on, allowing the reply limit for
// each stretch without progress.
QCoro::Task<void> write(Conn c, QByteArray bytes) {
    if (!c->connected())
        lineEnded();
    // A reply the server sent before being asked is out of turn.
    if (c->parser.hasPendingBytes()) {
        c->drop();
        throw SmtpError(SmtpError::Kind::Protocol, "The SMTP server answered out of turn");
    }
    c->socket->write(bytes);
    if (c->transcript)
        c->transcript->sent(bytes);
    c->unsent = c->pending();
    qint64 last = c->unsent;
    auto deadline = Clock::now() + c->limits.reply;
    while (c->connected() && c->pending() > 0) {
        if (Clock::now() >= deadline)
            timedOut(c);
        co_await waitEvent(c, deadline);
        if (!c->connected())
            break;
        // Only a new low counts as progress; encryption adds bytes and can make the sum grow for a
        // while.
        if (const qint64 now = c->pending(); now < last) {
            last = now;
            deadline = Clock::now() + c->limits.reply;
        }
    }
    if (!c->connected())
        lineEnded();
    c->unsent = c->pending();
}

QCoro::Task<Reply> command(Conn c, QByteArray line) {
    line += "\r\n";
    co_await write(c, std::move(line));
    co_return co_await readReply(c, c->limits.reply);
}

QCoro::Task<void> connectTo(Conn c, QString host, quint16 port) {
    Turn turn(*c);
    if (c->socket)
        throw std::logic_error("SmtpClient is already connected");
    // One deadline covers name lookup, TCP, TLS and the greeting: with a limit of 10 seconds and 8
    // used up by the handshake, the greeting has 2 left.
    const auto deadline = Clock::now() + c->limits.connect;
    c->open();
    c->transcript = wire::ProtocolLog::open(wire::ProtocolLog::Protocol::Smtp, host);
    // The encrypted handler reads this back through peerVerifyName(), which is empty unless set,
    // so it has to come before the connect.
    c->socket->setPeerVerifyName(host);
    c->socket->connectToHostEncrypted(host, port);
    while (!(c->socket && c->socket->isEncrypted())) {
        // The socket is gone when abort() or the client's destructor ran during the wait.
        if (!c->socket || c->socket->state() == QAbstractSocket::UnconnectedState) {
            c->drop();
            throw SmtpError(SmtpError::Kind::Transport, "The SMTP server could not be reached securely");
        }
        if (Clock::now() >= deadline)
            timedOut(c);
        co_await waitEvent(c, deadline);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const Reply greeting = co_await readReply(c, std::max(left, std::chrono::milliseconds(1)));
    if (greeting.code != 220) {
        c->drop();
        throw SmtpError(SmtpError::Kind::Rejected, "The SMTP server refused the connection", greeting.code);
    }
}

QCoro::Task<void> sayHello(Conn c) {
    Turn turn(*c);
    const Reply reply = co_await command(c, "EHLO " + c->domain.toUtf8());
    if (reply.code != 250)
        throw SmtpError(SmtpError::Kind::Rejected, "The SMTP server refused EHLO", reply.code);
    c->extensions.clear();
    // The first line is the server's greeting. Of "SIZE 1000000" only SIZE is kept, in capitals,
    // so lookups must use capitals and parameters are not available.
    for (qsizetype i = 1; i < reply.lines.size(); ++i) {
        const QByteArray keyword = reply.lines[i].trimmed().split(' ').value(0).toUpper();
        if (!keyword.isEmpty())
            c->extensions.insert(keyword);
    }
}

QCoro::Task<void> authPlain(Conn c, QString authzid, QString authcid, QString password) {
    Turn turn(*c);
    QByteArray line = "AUTH PLAIN " + plainInitialResponse(authzid, authcid, password);
    const Reply reply = co_await command(c, std::move(line));
    if (reply.code == 235)
        co_return;
    // The "*" cancels the exchange, and its reply is read so that it cannot answer a later
    // command; the error below still carries 334.
    if (reply.code == 334) {
        // The server wants another round, which PLAIN with an initial response never needs.
        co_await command(c, "*");
    }
    throw SmtpError(SmtpError::Kind::Rejected, "The SMTP server refused the credentials", reply.code);
}

// After a refusal the transaction is reset; its own outcome does not change the answer.
QCoro::Task<SmtpSubmission> refused(Conn c, SmtpSubmission out) {
    // Only SmtpError is swallowed: a line lost here must not hide the refusal already in out.
    try {
        co_await command(c, "RSET");
    } catch (const SmtpError&) {
    }
    co_return out;
}

SmtpSubmission::Refusal refusal(const Reply& reply, QString recipient = {}) {
    QStringList lines;
    for (const QByteArray& line : reply.lines)
        lines.append(QString::fromUtf8(line).trimmed());
    return {std::move(recipient), reply.code, lines.join(u' ')};
}

SmtpSubmission refusedAt(SmtpSubmission::Outcome outcome, const Reply& reply) {
    return {outcome, {refusal(reply)}};
}

QByteArray envelopeAddress(const QString& address) {
    if (!safeEnvelopeAddress(address))
        throw std::invalid_argument("An envelope address holds characters SMTP cannot carry");
    return '<' + address.toUtf8() + '>';
}

QCoro::Task<SmtpSubmission> transaction(Conn c, QString from, QStringList recipients, QByteArray message,
                                        std::function<void()> handedOver) {
    Turn turn(*c);
    if (recipients.isEmpty())
        throw std::invalid_argument("A message needs at least one recipient");
    // All addresses are checked before the first command, so a bad one throws with nothing sent
    // and no transaction open on the server.
    QByteArray mailFrom = "MAIL FROM:" + envelopeAddress(from);
    QList<QByteArray> rcpts;
    for (const QString& r : recipients)
        rcpts.append("RCPT TO:" + envelopeAddress(r));
    if (hasEightBitBytes(message) && c->extensions.contains("8BITMIME"))
        mailFrom += " BODY=8BITMIME";
    const QByteArray payload = dataPayload(message);

    using Outcome = SmtpSubmission::Outcome;
    const Reply mail = co_await command(c, mailFrom);
    if (!mail.positive())
        co_return co_await refused(c, refusedAt(Outcome::SenderRefused, mail));
    SmtpSubmission out;
    // Every recipient is tried even after a refusal, so the result names all the refused ones. One
    // refusal among three is enough to stop: the message then goes to nobody.
    for (qsizetype i = 0; i < rcpts.size(); ++i) {
        const Reply r = co_await command(c, rcpts[i]);
        if (!r.positive())
            out.refusals.append(refusal(r, recipients[i]));
    }
    if (!out.refusals.isEmpty()) {
        out.outcome = Outcome::RecipientsRefused;
        co_return co_await refused(c, std::move(out));
    }
    const Reply data = co_await command(c, "DATA");
    if (data.code != 354)
        co_return co_await refused(c, refusedAt(Outcome::DataRefused, data));
    std::exception_ptr cut;
    try {
        co_await write(c, payload);
    } catch (const SmtpError&) {
        cut = std::current_exception();
    }
    // The final "." is the last thing written: once nothing is left unsent, the server may take
    // the message even if the line then drops.
    if (c->unsent == 0 && handedOver)
        handedOver();
    if (cut)
        std::rethrow_exception(cut);
    // Whole chunks of 64 KiB add time for the server to take the message: 1 MiB adds 16 times
    // perChunk, anything under 64 KiB adds none.
    const Reply accepted =
        co_await readReply(c, c->limits.reply + c->limits.perChunk * (payload.size() / (64 * 1024)));
    if (!accepted.positive())
        co_return co_await refused(c, refusedAt(Outcome::MessageRefused, accepted));
    co_return out;
}

QCoro::Task<void> quit(Conn c) {
    // In the middle of another command there is no clean way out: just close the line (the waiting
    // command then fails).
    if (c->busy || !c->connected()) {
        c->drop();
        co_return;
    }
    Turn turn(*c);
    try {
        co_await command(c, "QUIT");
    } catch (...) {
        c->drop();
        throw;
    }
    c->drop();
}

} // namespace

SmtpClient::SmtpClient(QString clientDomain, SmtpLimits limits)
    : _c(std::make_shared<detail::SmtpConnection>()) {
    if (!safeClientDomain(clientDomain))
        throw std::invalid_argument("The EHLO domain holds characters SMTP cannot carry");
    _c->domain = std::move(clientDomain);
    _c->limits = limits;
}

SmtpClient::~SmtpClient() {
    // A waiting operation is woken by this and finds the socket gone, instead of hanging until its
    // deadline.
    _c->drop();
}

// Hands the shared connection, not this, to the coroutine; the other operations do likewise, so
// the client may be destroyed while one of them waits.
QCoro::Task<void> SmtpClient::connectToHost(QString host, quint16 port) {
    return connectTo(_c, std::move(host), port);
}

QCoro::Task<void> SmtpClient::ehlo() {
    return sayHello(_c);
}

QCoro::Task<void> SmtpClient::authenticatePlain(QString authzid, QString authcid, QString password) {
    return authPlain(_c, std::move(authzid), std::move(authcid), std::move(password));
}

namespace {
// Turns every kind of refusal into a plain bool; lost lines and timeouts are still thrown.
QCoro::Task<bool> acceptedOnly(QCoro::Task<SmtpSubmission> submitting) {
    const SmtpSubmission out = co_await std::move(submitting);
    co_return out.accepted();
}
} // namespace

QCoro::Task<bool> SmtpClient::sendMail(QString from, QStringList recipients, QByteArray message) {
    return acceptedOnly(transaction(_c, std::move(from), std::move(recipients), std::move(message), {}));
}

QCoro::Task<SmtpSubmission> SmtpClient::submit(QString from, QStringList recipients, QByteArray message,
                                               std::function<void()> handedOver) {
    return transaction(_c, std::move(from), std::move(recipients), std::move(message), std::move(handedOver));
}

QCoro::Task<void> SmtpClient::disconnect() {
    return quit(_c);
}

// Sends no QUIT and takes no turn, so it can interrupt a running operation.
void SmtpClient::abort() {
    _c->drop();
}

bool SmtpClient::isConnected() const {
    return _c->connected();
}

QSet<QByteArray> SmtpClient::extensions() const {
    return _c->extensions;
}

} // namespace vostel::smtp
