// A transcript of one IMAP or SMTP connection for bug reports, written in the scripted test peer's
// text form (tests/support/scripted_peer.h) so that a user's report replays as a test script.
//
// Off unless the environment variable VOSTEL_PROTOCOL_LOG names a folder; each connection then
// writes its own file there (mode 0600). Server lines are kept as sent ("S:" or "S-RAW:"); client
// lines as "C:", except what may carry a credential or the user's own text, which is masked here,
// at the point of writing, never after:
//   IMAP  "<tag> LOGIN …" and "<tag> AUTHENTICATE …"  ->  "C-PREFIX: <tag> LOGIN" (and so on),
//         and every further client line of that command  ->  "C-MATCH: .*" until it is answered
//         literal bytes {n} that follow a line        ->  "C-BYTES: n" (contents not written)
//   SMTP  "AUTH …"                                    ->  "C-PREFIX: AUTH <mechanism>"
//         lines answering a 334 challenge             ->  "C-MATCH: .*"
//         the message after DATA's 354                ->  "C-UNTIL: \r\n.\r\n"
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QString>

#include <memory>

namespace vostel::wire {

class ProtocolLog {
public:
    enum class Protocol { Imap, Smtp };

    // A log for a new connection to host, or null when logging is off or the file cannot be made.
    static std::unique_ptr<ProtocolLog> open(Protocol protocol, const QString& host);
    // The same, writing to the given path (tests).
    static std::unique_ptr<ProtocolLog> openFile(Protocol protocol, const QString& host, const QString& path);

    void sent(QByteArrayView bytes);
    void received(QByteArrayView bytes);
    // The connection ended; pending bytes are written out.
    void ended();

    QString path() const { return _file.fileName(); }

private:
    explicit ProtocolLog(Protocol protocol) : _protocol(protocol) {}
    void clientLine(const QByteArray& line);
    void serverLine(const QByteArray& line);
    void writeLine(const char* side, const QByteArray& raw, const QByteArray& line);
    void write(const QByteArray& text);

    Protocol _protocol;
    QFile _file;
    QByteArray _out;         // client bytes not yet written out
    QByteArray _in;          // server bytes not yet written out
    qint64 _literalLeft = 0; // IMAP literal bytes still to come from the client
    bool _literalAnnounced = false;
    QByteArray _secretTag;   // IMAP: tag of an unanswered LOGIN or AUTHENTICATE
    bool _dataNext = false;  // SMTP: DATA was sent; its 354 starts the message
    bool _inData = false;    // SMTP: the message is being sent
    bool _authNext = false;  // SMTP: AUTH was sent; 334 challenges may follow
    bool _answering = false; // SMTP: the client's next line answers a challenge
};

// The scripted peer's escape form for raw bytes: \r \n \t \\ and \xHH for other non-printables.
QByteArray escapeBytes(QByteArrayView bytes);

} // namespace vostel::wire
