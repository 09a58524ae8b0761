// Our SMTP submission client: implicit TLS (certificates always verified), EHLO, AUTH PLAIN with an
// initial response, one message to a list of envelope recipients, QUIT. One command at a time; it
// knows nothing of accounts or grants.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

namespace vostel::smtp {

class SmtpError : public std::runtime_error {
public:
    enum class Kind {
        Transport, // connection failed, TLS failed or the line dropped
        Timeout,   // a time limit ran out; the connection has been closed
        Protocol,  // the server's reply was malformed or out of turn
        Rejected,  // the server refused the command with a negative reply
    };
    SmtpError(Kind kind, const char* what, int code = 0)
        : std::runtime_error(what), _kind(kind), _code(code) {}
    Kind kind() const { return _kind; }
    // The reply code for Rejected, else 0.
    int code() const { return _code; }

private:
    Kind _kind;
    int _code;
};

struct SmtpLimits {
    // TCP connect, TLS handshake and the server greeting together.
    std::chrono::milliseconds connect{std::chrono::seconds(20)};
    // Each reply after a command, counted from when the command (or message) has been written.
    std::chrono::milliseconds reply{std::chrono::seconds(50)};
    // More time for the reply after the message, per 64 KB of it: the last bytes the client
    // passed on may still sit in the system's buffers on a slow line, where no progress shows.
    std::chrono::milliseconds perChunk{0};
};

// How one submission ended when the server answered every step: accepted, or refused at the step
// named, with the refusing reply. Refused recipients are all named: every RCPT is asked before the
// transaction is reset, so the user can correct them in one go.
struct SmtpSubmission {
    enum class Outcome {
        Accepted,          // the reply after the final "." was a success
        SenderRefused,     // MAIL FROM
        RecipientsRefused, // one or more RCPT TO; DATA was never sent
        DataRefused,       // DATA itself (no 354)
        MessageRefused,    // the reply after the final "." was negative
    };
    struct Refusal {
        QString recipient; // empty for a refusal of the sender, DATA or the message
        int code = 0;
        QString text; // the reply's lines joined by spaces, as the server wrote them
    };
    Outcome outcome = Outcome::Accepted;
    QList<Refusal> refusals;

    bool accepted() const { return outcome == Outcome::Accepted; }
};

namespace detail {
struct SmtpConnection;
}

class SmtpClient {
public:
    // `clientDomain` is the name given with EHLO.
    explicit SmtpClient(QString clientDomain, SmtpLimits limits = {});
    // Closes the connection at once; operations still waiting fail with a transport error.
    ~SmtpClient();
    SmtpClient(const SmtpClient&) = delete;
    SmtpClient& operator=(const SmtpClient&) = delete;

    // Connects with TLS from the first byte, verifies the server certificate for `host` against the
    // system store (plus the build's extra CA file when it has one) and reads the 220 greeting.
    QCoro::Task<void> connectToHost(QString host, quint16 port);
    QCoro::Task<void> ehlo();
    // SASL PLAIN (RFC 4616) as an initial response; a refusal is SmtpError Rejected.
    QCoro::Task<void> authenticatePlain(QString authzid, QString authcid, QString password);
    // MAIL FROM, RCPT TO for each recipient in order, DATA with the message (Bcc header removed,
    // dot-stuffed, CRLF line ends). A refusal at any step is followed by RSET and gives false; the
    // result is true only when the reply after the message is a success. Transport, time-out and
    // protocol failures throw SmtpError.
    QCoro::Task<bool> sendMail(QString from, QStringList recipients, QByteArray message);
    // The same transaction, telling how it ended. `handedOver` runs once, at the moment the whole
    // message with its final "." has left the client: before it, a failure (thrown SmtpError)
    // means the server cannot have taken the message; after it, the server may have. Every RCPT is
    // asked even after a refusal, then RSET; DATA is only sent when all recipients were taken.
    QCoro::Task<SmtpSubmission> submit(QString from, QStringList recipients, QByteArray message,
                                       std::function<void()> handedOver = {});
    // QUIT (its reply awaited within the reply limit), then the connection is closed. Closes the
    // connection even when QUIT fails, and then rethrows.
    QCoro::Task<void> disconnect();
    // Closes the connection without a word.
    void abort();

    bool isConnected() const;
    // EHLO keywords the server offered, upper-cased ("AUTH", "8BITMIME", ...).
    QSet<QByteArray> extensions() const;

private:
    std::shared_ptr<detail::SmtpConnection> _c;
};

} // namespace vostel::smtp
