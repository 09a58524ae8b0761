// Failures of the IMAP client. The kind tells the gateway what happened: a rejected LOGIN is its
// own kind so that it can be told apart from a dropped line or a refused command.
#pragma once

#include <QByteArray>

#include <stdexcept>

namespace vostel::imap {

class ImapError : public std::runtime_error {
public:
    enum class Kind {
        Transport,     // connect, TLS, a closed or dropped line, or the client was disconnected
        Timeout,       // a time limit ran out; the connection has been closed
        Protocol,      // the server's data was malformed, too large or out of turn
        Rejected,      // the server answered a command with NO or BAD
        LoginRejected, // the server answered LOGIN with NO or BAD
        Argument,      // an argument cannot be sent safely (nothing was sent)
    };
    ImapError(Kind kind, const char* what, QByteArray serverText = {})
        : std::runtime_error(what), _kind(kind), _serverText(std::move(serverText)) {}
    // A failure caused by another: keeps the cause's reason and stream offset.
    ImapError(Kind kind, const char* what, const ImapError& cause)
        : std::runtime_error(what), _kind(kind), _reason(cause.reason()), _offset(cause.offset()) {}
    // A malformed response: why, and where in the stream the response began.
    static ImapError malformed(const char* reason, qint64 offset) {
        ImapError e(Kind::Protocol, reason);
        e._reason = reason;
        e._offset = offset;
        return e;
    }
    Kind kind() const { return _kind; }
    // For Rejected and LoginRejected: the response code and text of the server's answer.
    const QByteArray& serverText() const { return _serverText; }
    // For Protocol failures from the parser: its reason (never the bytes themselves) and the byte
    // offset in the server's stream where the offending response began, or -1 when unknown.
    const QByteArray& reason() const { return _reason; }
    qint64 offset() const { return _offset; }

private:
    Kind _kind;
    QByteArray _serverText;
    QByteArray _reason;
    qint64 _offset = -1;
};

} // namespace vostel::imap
