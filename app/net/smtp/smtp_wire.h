// SMTP wire pieces without I/O: reply parsing, the DATA payload, the AUTH PLAIN response and the
// checks that keep outside text from becoming extra commands.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <stdexcept>

namespace vostel::smtp {

// One complete server reply: the code shared by all its lines and the text of each line.
struct Reply {
    int code = 0;
    QList<QByteArray> lines;

    bool positive() const { return code >= 200 && code < 300; }
    bool intermediate() const { return code >= 300 && code < 400; }
};

class ReplyFormatError : public std::runtime_error {
public:
    ReplyFormatError() : std::runtime_error("The SMTP server sent a malformed reply") {}
};

// Collects bytes and hands out complete (possibly multi-line) replies. Line length and line count
// are bounded so a hostile peer cannot make the client buffer without end.
class ReplyParser {
public:
    static constexpr qsizetype maxLineLength = 2048;
    static constexpr int maxLines = 128;

    void feed(const QByteArray& bytes) { _buffer += bytes; }
    // The next complete reply, or nothing while one is still incomplete. Throws ReplyFormatError.
    std::optional<Reply> next();
    bool hasPendingBytes() const { return !_buffer.isEmpty() || !_partial.lines.isEmpty(); }
    qsizetype bufferedBytes() const { return _buffer.size(); }

private:
    QByteArray _buffer;
    Reply _partial;
};

// The DATA payload for a rendered message: line ends made CRLF, Bcc header fields removed from the
// header section, lines starting with "." doubled, and the terminating "." line appended.
QByteArray dataPayload(const QByteArray& message);

// True when some byte has the high bit set (the message then needs BODY=8BITMIME).
bool hasEightBitBytes(const QByteArray& bytes);

// Whether text may stand inside "<...>" of MAIL FROM / RCPT TO, or as the EHLO domain: no
// controls, spaces or angle brackets that could end the argument or the command line.
bool safeEnvelopeAddress(const QString& address);
bool safeClientDomain(const QString& domain);

// base64 of authzid NUL authcid NUL password (RFC 4616). Throws std::invalid_argument when one of
// them holds NUL, which the mechanism cannot carry.
QByteArray plainInitialResponse(const QString& authzid, const QString& authcid, const QString& password);

} // namespace vostel::smtp
