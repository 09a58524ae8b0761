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
    Kind kind() const { return _kind; }
    // For Rejected and LoginRejected: the response code and text of the server's answer.
    const QByteArray& serverText() const { return _serverText; }

private:
    Kind _kind;
    QByteArray _serverText;
};

} // namespace vostel::imap
