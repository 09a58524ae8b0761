// ScriptedPeer: a TLS server for tests that plays a fixed dialog with the client under test, to
// produce what real servers will not (a greeting then silence, a dropped line after DATA, a
// partial answer then a stall, odd HTTP answers). It listens on 127.0.0.1 on a port the OS picks,
// presents the sandbox server certificate ($VOSTEL_SANDBOX_CERT / $VOSTEL_SANDBOX_KEY), records
// what the client sent and reports the first difference from the script.
//
// A script is one list of steps shared by all connections: a step that talks needs a connection,
// so steps after `closeNow()` or `stall()` wait for the client's next connection.
//
// Text form, one step per line ("#" starts a comment, blank lines are skipped):
//   C: line            expected client line (CRLF stripped), exact
//   C-PREFIX: text     client line starting with text
//   C-MATCH: regex     client line matching the regular expression as a whole
//   C-BYTES: n         exactly n raw bytes (a literal's contents)
//   C-UNTIL: text      raw bytes up to and including text (escapes allowed: \r\n.\r\n)
//   C-REQUEST: GET /path?query          one whole HTTP request, method and target exact
//   C-REQUEST-MATCH: regex              the same, "METHOD TARGET" matching the expression
//   C-CLOSE            the client closes the connection
//   S: line            server line, CRLF appended
//   S-RAW: bytes       bytes as written, with escapes \r \n \t \\ \xHH
//   WAIT: ms           pause before the next step
//   CLOSE              close the connection now
//   STALL              stop answering on this connection (it stays open)
//   STOP-READING       stop answering and stop reading: the client's writes back up and stall
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QStringList>
#include <QTcpServer>

#include <memory>
#include <vector>

class QSslSocket;
class QTimer;

namespace vostel::test {

// One HTTP request as the peer received it.
struct HttpRequest {
    QByteArray method;
    QByteArray target; // path and query, as sent
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    int connection = 0;

    // First value of a header (name compared without letter case), or a null array.
    QByteArray header(const QByteArray& name) const;
    QList<QByteArray> headerValues(const QByteArray& name) const;
};

class ScriptedPeer : public QObject {
    Q_OBJECT
public:
    explicit ScriptedPeer(QObject* parent = nullptr);
    ~ScriptedPeer() override;

    // Script building; each returns *this so steps chain.
    ScriptedPeer& expect(const QString& line);
    ScriptedPeer& expectPrefix(const QString& prefix);
    ScriptedPeer& expectMatch(const QString& regex);
    ScriptedPeer& expectBytes(qsizetype count);
    ScriptedPeer& expectUntil(const QByteArray& terminator);
    ScriptedPeer& expectRequest(const QByteArray& method, const QByteArray& target);
    ScriptedPeer& expectRequestMatch(const QString& regex);
    ScriptedPeer& expectClose();
    ScriptedPeer& send(const QByteArray& bytes);
    ScriptedPeer& sendLine(const QByteArray& line);
    ScriptedPeer& sendAndClose(const QByteArray& bytes);
    ScriptedPeer& closeNow();
    ScriptedPeer& stall();
    ScriptedPeer& stopReading();
    // From now on this connection takes in about this many bytes per second (a slow line); the
    // script goes on as the bytes arrive.
    ScriptedPeer& throttle(qsizetype bytesPerSecond);
    ScriptedPeer& wait(int ms);

    // A complete HTTP/1.1 response with Content-Length; `headers` are extra header lines
    // without line ends (for example "Set-Cookie: a=b; Secure").
    static QByteArray httpResponse(int status, const QByteArray& contentType, const QByteArray& body,
                                   const QList<QByteArray>& headers = {});

    // Appends the steps of a text script; on a syntax error nothing is added, false is returned
    // and failure() names the line.
    bool load(const QString& script);
    bool loadFile(const QString& path);
    static QByteArray unescape(QStringView text);

    // Another certificate than the sandbox one (for example one no client trusts).
    void setIdentity(const QSslCertificate& certificate, const QSslKey& key);
    // The sandbox's certificate for 127.0.0.1 that names it only in its common name (signed by the
    // trusted test CA, no subjectAltName); false when the sandbox did not make one.
    bool useCommonNameOnlyIdentity();
    // One of the sandbox's other certificates that clients must refuse ("wrong-host": names
    // other.vostel.test; "client-auth-only": its extended key usage allows client use only;
    // "expired", "not-yet-valid").
    bool useRefusedIdentity(const QString& name);

    // Starts listening on 127.0.0.1 with an OS-chosen port; false (see failure()) when the
    // certificate is missing or the port cannot be bound.
    bool listen();
    quint16 port() const;
    static QString host() { return QStringLiteral("127.0.0.1"); }

    // Waits (tests only: polls the event loop) until every step ran; false on a mismatch or when
    // `ms` passed, with failure() saying why.
    bool waitFinished(int ms = 10000);
    bool finished() const;
    bool failed() const { return !_failure.isEmpty(); }
    QString failure() const { return _failure; }

    // Everything the client sent, as lines without CRLF, across all connections in order
    // (request lines in HTTP mode). Raw bytes taken by expectBytes/expectUntil are in rawReceived.
    QStringList received() const { return _received; }
    bool receivedLineStartingWith(const QString& prefix) const;
    QList<QByteArray> rawReceived() const { return _raw; }
    QList<HttpRequest> requests() const { return _requests; }
    int connectionCount() const;
    // Connections the client has not closed yet.
    int openConnections() const;

private:
    struct Step;
    struct Connection;
    class Server;

    bool useIdentityFiles(const QString& certPath, const QString& keyPath);
    ScriptedPeer& add(Step step);
    void onConnection(qintptr descriptor);
    void onReadyRead(Connection* c);
    void onDisconnected(Connection* c);
    void advance();
    bool runStep(const Step& step, bool& wait);
    bool takeLine(Connection* c, QByteArray& line);
    bool takeRequest(Connection* c, HttpRequest& request, bool& bad);
    Connection* currentOrNext();
    void drainPassive(Connection* c);
    void fail(const QString& message);
    QString describe(qsizetype index) const;

    std::unique_ptr<Server> _server;
    QSslCertificate _certificate;
    QSslKey _key;
    std::vector<Step> _steps;
    qsizetype _next = 0;
    std::vector<std::unique_ptr<Connection>> _connections;
    Connection* _current = nullptr;
    QTimer* _waitTimer = nullptr;
    bool _waiting = false;
    bool _advancing = false;
    QString _failure;
    QStringList _received;
    QList<QByteArray> _raw;
    QList<HttpRequest> _requests;
};

} // namespace vostel::test
