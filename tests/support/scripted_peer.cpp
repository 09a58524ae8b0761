/*
 * Plays the server side of a TLS conversation on the loopback address, following a list of steps
 * that check what the client sends, answer it, or slow, stall and close the line. The builder
 * methods and load() append steps, and advance() runs them from `_next` until one needs more
 * input, a pause is running or the script fails. Socket events add bytes to a connection's buffer
 * and call advance() again, so the test must keep the event loop running. Most steps talk to
 * `_current`; a connection the script has let go becomes passive and, unless reading was stopped,
 * its lines are only recorded. The first failure is kept and ends the dialog. A chosen identity
 * must be set before listen(), which otherwise loads one from the environment.
 */
#include "scripted_peer.h"

#include <QFile>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace vostel::test {

// One script step. `bytes` holds the expected or sent data, or the source text of a regular
// expression for messages. `count` is a number of bytes for ExpectBytes, bytes per second for
// Throttle and milliseconds for Wait. `scriptLine` stays 0 for steps added from code.
struct ScriptedPeer::Step {
    enum Kind {
        Expect,
        ExpectPrefix,
        ExpectMatch,
        ExpectBytes,
        ExpectUntil,
        ExpectRequest,
        ExpectRequestMatch,
        ExpectClose,
        Send,
        SendAndClose,
        Close,
        Stall,
        StopReading,
        Throttle,
        Wait,
    };
    // Deliberately not explicit: the builder methods pass braced lists such as {Step::Expect,
    // bytes} to add(), which needs an implicit conversion.
    Step(Kind k, QByteArray b = {}) : kind(k), bytes(std::move(b)) {}
    Kind kind;
    QByteArray bytes;
    QRegularExpression regex;
    qsizetype count = 0;
    int scriptLine = 0;
};

// Held through a unique_ptr and kept after the socket closes, so the raw pointers in `_current`
// and in the signal handlers stay valid when the list of connections grows.
struct ScriptedPeer::Connection {
    int index = 0;
    QSslSocket* socket = nullptr;
    QByteArray buffer;
    // Being closed does not mean being used up: `buffer` may still hold bytes that arrived before
    // the close, and steps can go on reading them.
    bool open = true;
    bool passive = false;       // stalled, closed by the script, or past the script's end
    bool holding = false;       // reads nothing more: the client's bytes back up on the line
    QTimer* throttle = nullptr; // reads a few bytes each tick instead of all that arrive
};

// Takes the raw descriptor instead of letting QTcpServer create a plain socket, so that
// onConnection can put a QSslSocket on it.
class ScriptedPeer::Server : public QTcpServer {
public:
    explicit Server(ScriptedPeer* peer) : _peer(peer) {}

protected:
    void incomingConnection(qintptr descriptor) override { _peer->onConnection(descriptor); }

private:
    ScriptedPeer* _peer;
};

namespace {

// Limit on a request head whose closing blank line has not arrived yet; a longer one counts as
// malformed instead of being awaited forever.
constexpr qsizetype maxHeadBytes = 64 * 1024;

// A status not listed gets the placeholder "Status", so the status line still has all its parts.
QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Removes at most one LF and then one CR, so lines ending in CRLF or in a bare LF come out alike,
// while a second CR stays part of the line.
QByteArray stripLineEnd(QByteArray line) {
    if (line.endsWith('\n'))
        line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

// Control bytes made visible for failure messages.
QString visible(const QByteArray& bytes, qsizetype max = 80) {
    QByteArray out;
    // The limit counts input bytes, so escapes can make the text longer than `max`. The cast to
    // uchar matters: where char is signed, bytes of UTF-8 text are negative and would be escaped
    // as control bytes.
    for (const char ch : bytes.left(max)) {
        if (ch == '\r')
            out += "\\r";
        else if (ch == '\n')
            out += "\\n";
        else if (uchar(ch) < 0x20 || ch == 0x7f)
            out += "\\x" + QByteArray::number(uchar(ch), 16).rightJustified(2, '0');
        else
            out += ch;
    }
    return QString::fromUtf8(bytes.size() > max ? out + "..." : out);
}

// A file that cannot be opened gives an empty array, which the callers notice as a null
// certificate or key.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// Gives the first of repeated headers. A missing header and one with an empty value both give an
// empty array; headerValues tells them apart.
QByteArray HttpRequest::header(const QByteArray& name) const {
    const auto values = headerValues(name);
    return values.isEmpty() ? QByteArray() : values.first();
}

QList<QByteArray> HttpRequest::headerValues(const QByteArray& name) const {
    QList<QByteArray> out;
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            out.append(value);
    return out;
}

ScriptedPeer::ScriptedPeer(QObject* parent) : QObject(parent), _server(std::make_unique<Server>(this)) {}

// The signals are disconnected before the abort, because aborting emits disconnected() and the
// handler would otherwise run the script on an object being destroyed.
ScriptedPeer::~ScriptedPeer() {
    _server->close();
    for (auto& c : _connections)
        if (c->socket) {
            c->socket->disconnect(this);
            c->socket->abort();
        }
}

// The run is put off to the next turn of the event loop, so a chain of builder calls is complete
// before its first step runs. Surplus runs do no harm: advance() resumes at `_next`.
ScriptedPeer& ScriptedPeer::add(Step step) {
    _steps.push_back(std::move(step));
    // Steps added while the dialog runs take part in it.
    QTimer::singleShot(0, this, [this] { advance(); });
    return *this;
}

ScriptedPeer& ScriptedPeer::expect(const QString& line) {
    return add({Step::Expect, line.toUtf8()});
}
ScriptedPeer& ScriptedPeer::expectPrefix(const QString& prefix) {
    return add({Step::ExpectPrefix, prefix.toUtf8()});
}
// The anchored pattern has to match the whole line, not a part of it. The pattern's text is kept
// as well, for describe().
ScriptedPeer& ScriptedPeer::expectMatch(const QString& regex) {
    Step s{Step::ExpectMatch, regex.toUtf8()};
    s.regex = QRegularExpression(QRegularExpression::anchoredPattern(regex));
    return add(std::move(s));
}
ScriptedPeer& ScriptedPeer::expectBytes(qsizetype count) {
    Step s{Step::ExpectBytes};
    s.count = count;
    return add(std::move(s));
}
// The terminator is consumed together with the bytes before it.
ScriptedPeer& ScriptedPeer::expectUntil(const QByteArray& terminator) {
    return add({Step::ExpectUntil, terminator});
}
// Method and target are joined by one space, the same form runStep builds from a request: "GET"
// and "/a" are compared as "GET /a".
ScriptedPeer& ScriptedPeer::expectRequest(const QByteArray& method, const QByteArray& target) {
    return add({Step::ExpectRequest, method + ' ' + target});
}
ScriptedPeer& ScriptedPeer::expectRequestMatch(const QString& regex) {
    Step s{Step::ExpectRequestMatch, regex.toUtf8()};
    s.regex = QRegularExpression(QRegularExpression::anchoredPattern(regex));
    return add(std::move(s));
}
ScriptedPeer& ScriptedPeer::expectClose() {
    return add({Step::ExpectClose});
}
ScriptedPeer& ScriptedPeer::send(const QByteArray& bytes) {
    return add({Step::Send, bytes});
}
ScriptedPeer& ScriptedPeer::sendLine(const QByteArray& line) {
    return add({Step::Send, line + "\r\n"});
}
ScriptedPeer& ScriptedPeer::sendAndClose(const QByteArray& bytes) {
    return add({Step::SendAndClose, bytes});
}
ScriptedPeer& ScriptedPeer::closeNow() {
    return add({Step::Close});
}
ScriptedPeer& ScriptedPeer::stall() {
    return add({Step::Stall});
}
ScriptedPeer& ScriptedPeer::stopReading() {
    return add({Step::StopReading});
}
// The rate is split over ten ticks a second, so it is raised to at least 10, which is one byte
// each tick. A rate of 250 reads 25 bytes every 100 ms.
ScriptedPeer& ScriptedPeer::throttle(qsizetype bytesPerSecond) {
    Step s{Step::Throttle};
    s.count = std::max<qsizetype>(bytesPerSecond, 10);
    return add(std::move(s));
}
ScriptedPeer& ScriptedPeer::wait(int ms) {
    Step s{Step::Wait};
    s.count = ms;
    return add(std::move(s));
}

// Content-Length is counted from the body in bytes, so the caller must not pass one in `headers`.
// Each extra header is a full "Name: value" without its line end; an empty content type leaves
// that header out.
QByteArray ScriptedPeer::httpResponse(int status, const QByteArray& contentType, const QByteArray& body,
                                      const QList<QByteArray>& headers) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    if (!contentType.isEmpty())
        out += "Content-Type: " + contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    for (const auto& h : headers)
        out += h + "\r\n";
    return out + "\r\n" + body;
}

QByteArray ScriptedPeer::unescape(QStringView text) {
    const QByteArray in = text.toUtf8();
    QByteArray out;
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char ch = in[i];
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (ch != '\\' || i + 1 == in.size()) {
            out += ch;
            continue;
        }
        const char e = in[++i];
        switch (e) {
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case '\\':
            out += '\\';
            break;
        case 'x': {
            bool ok = false;
            // Two hexadecimal digits must follow. In \x0a the index stands on the x, the next two
            // characters give 10, and the index skips them. With a shorter or invalid pair the \x
            // is written literally and the characters after it are copied as ordinary text.
            const int v = i + 2 < in.size() ? in.mid(i + 1, 2).toInt(&ok, 16) : 0;
            if (ok) {
                out += char(v);
                i += 2;
            } else {
                out += "\\x";
            }
            break;
        }
        // An unknown escape keeps its backslash, so \d stays \d.
        default:
            out += '\\';
            out += e;
        }
    }
    return out;
}

bool ScriptedPeer::load(const QString& script) {
    // Steps are collected here and added only once every line has parsed, so a script with an
    // error adds none of its steps.
    std::vector<Step> parsed;
    const QStringList lines = script.split(QLatin1Char('\n'));
    for (int n = 0; n < lines.size(); ++n) {
        QString line = lines[n];
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        // A comment needs its # in the first column; after leading spaces it is read as a step.
        if (line.trimmed().isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        // Keeps the first failure and returns false, so a parse error can be reported and returned
        // in one statement. The failure also stops advance() from running anything.
        const auto error = [&](const QString& why) {
            if (_failure.isEmpty())
                _failure = QStringLiteral("script line %1: %2: %3").arg(n + 1).arg(why, line);
            return false;
        };
        // Only the first colon separates, so the argument may contain more: "C: a:b" gives the
        // word C and the argument a:b.
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        const QString word = colon < 0 ? line.trimmed() : line.left(colon);
        QString arg = colon < 0 ? QString() : line.mid(colon + 1);
        // Just one space after the colon belongs to the syntax; further spaces are part of the
        // expected or sent text.
        if (arg.startsWith(QLatin1Char(' ')))
            arg.remove(0, 1);
        Step s{Step::Send};
        // The steps without an argument must be written without a colon; "CLOSE:" is an unknown
        // step.
        if (colon < 0 && word == QLatin1String("CLOSE")) {
            s.kind = Step::Close;
        } else if (colon < 0 && word == QLatin1String("STALL")) {
            s.kind = Step::Stall;
        } else if (colon < 0 && word == QLatin1String("STOP-READING")) {
            s.kind = Step::StopReading;
        } else if (colon < 0 && word == QLatin1String("C-CLOSE")) {
            s.kind = Step::ExpectClose;
        } else if (colon < 0) {
            return error(QStringLiteral("unknown step"));
        } else if (word == QLatin1String("C")) {
            s = {Step::Expect, arg.toUtf8()};
        } else if (word == QLatin1String("C-PREFIX")) {
            s = {Step::ExpectPrefix, arg.toUtf8()};
        } else if (word == QLatin1String("C-MATCH") || word == QLatin1String("C-REQUEST-MATCH")) {
            s = {word == QLatin1String("C-MATCH") ? Step::ExpectMatch : Step::ExpectRequestMatch,
                 arg.toUtf8()};
            s.regex = QRegularExpression(QRegularExpression::anchoredPattern(arg));
            if (!s.regex.isValid())
                return error(QStringLiteral("bad regular expression (%1)").arg(s.regex.errorString()));
        } else if (word == QLatin1String("C-BYTES") || word == QLatin1String("WAIT")) {
            bool ok = false;
            s = {word == QLatin1String("WAIT") ? Step::Wait : Step::ExpectBytes};
            s.count = arg.trimmed().toLongLong(&ok);
            if (!ok || s.count < 0)
                return error(QStringLiteral("expected a number"));
        } else if (word == QLatin1String("C-UNTIL")) {
            s = {Step::ExpectUntil, unescape(arg)};
            // An empty terminator would be found at position 0 and let the step pass without
            // reading anything.
            if (s.bytes.isEmpty())
                return error(QStringLiteral("empty terminator"));
        } else if (word == QLatin1String("C-REQUEST")) {
            s = {Step::ExpectRequest, arg.toUtf8()};
        } else if (word == QLatin1String("S")) {
            // S sends its argument literally and adds CRLF, whereas S-RAW resolves escapes and
            // adds nothing.
            s = {Step::Send, arg.toUtf8() + "\r\n"};
        } else if (word == QLatin1String("S-RAW")) {
            s = {Step::Send, unescape(arg)};
        } else {
            return error(QStringLiteral("unknown step"));
        }
        s.scriptLine = n + 1;
        parsed.push_back(std::move(s));
    }
    for (auto& s : parsed)
        add(std::move(s));
    return true;
}

bool ScriptedPeer::loadFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        _failure = QStringLiteral("cannot read script %1").arg(path);
        return false;
    }
    return load(QString::fromUtf8(f.readAll()));
}

// The identity is read when a connection is accepted, so a change affects later connections only.
// If either part is null, listen() replaces both from the environment.
void ScriptedPeer::setIdentity(const QSslCertificate& certificate, const QSslKey& key) {
    _certificate = certificate;
    _key = key;
}

// The key is read as an EC key only, without the RSA fallback that listen() has. On failure both
// members have already been overwritten.
bool ScriptedPeer::useIdentityFiles(const QString& certPath, const QString& keyPath) {
    _certificate = QSslCertificate(readFile(certPath), QSsl::Pem);
    _key = QSslKey(readFile(keyPath), QSsl::Ec, QSsl::Pem);
    if (_certificate.isNull() || _key.isNull()) {
        _failure = QStringLiteral("no certificate and key at %1").arg(certPath);
        return false;
    }
    return true;
}

// An unset variable gives an empty path, which reads as an empty file and so returns false with
// the failure set.
bool ScriptedPeer::useCommonNameOnlyIdentity() {
    return useIdentityFiles(qEnvironmentVariable("VOSTEL_SANDBOX_CN_ONLY_CERT"),
                            qEnvironmentVariable("VOSTEL_SANDBOX_CN_ONLY_KEY"));
}

bool ScriptedPeer::useRefusedIdentity(const QString& name) {
    const QString dir = qEnvironmentVariable("VOSTEL_SANDBOX_REFUSED_TLS");
    return useIdentityFiles(dir + u'/' + name + QStringLiteral(".pem"),
                            dir + u'/' + name + QStringLiteral(".key"));
}

bool ScriptedPeer::listen() {
    if (_certificate.isNull() || _key.isNull()) {
        const QString certPath = qEnvironmentVariable("VOSTEL_SANDBOX_CERT");
        const QString keyPath = qEnvironmentVariable("VOSTEL_SANDBOX_KEY");
        if (certPath.isEmpty() || keyPath.isEmpty()) {
            _failure =
                QStringLiteral("VOSTEL_SANDBOX_CERT/KEY are not set: run inside sandbox/with-provider");
            return false;
        }
        const QByteArray keyPem = readFile(keyPath);
        _certificate = QSslCertificate(readFile(certPath), QSsl::Pem);
        _key = QSslKey(keyPem, QSsl::Ec, QSsl::Pem);
        // The PEM reader has to be told the algorithm, so RSA is tried when the key does not load
        // as EC.
        if (_key.isNull())
            _key = QSslKey(keyPem, QSsl::Rsa, QSsl::Pem);
        if (_certificate.isNull() || _key.isNull()) {
            _failure = QStringLiteral("cannot load the sandbox certificate or key");
            return false;
        }
    }
    // Port 0 lets the system pick a free port, so peers in parallel tests do not collide; port()
    // gives the one chosen.
    if (!_server->listen(QHostAddress::LocalHost, 0)) {
        _failure = QStringLiteral("cannot listen: %1").arg(_server->errorString());
        return false;
    }
    return true;
}

quint16 ScriptedPeer::port() const {
    return _server->serverPort();
}

// Counts accepted connections, including closed ones and those aborted because the script had
// already failed.
int ScriptedPeer::connectionCount() const {
    return int(_connections.size());
}

int ScriptedPeer::openConnections() const {
    return int(
        std::count_if(_connections.begin(), _connections.end(), [](const auto& c) { return c->open; }));
}

// True for an empty script as well; a script that failed is never finished, however far it got.
bool ScriptedPeer::finished() const {
    return _failure.isEmpty() && _next >= qsizetype(_steps.size());
}

// Runs the event loop while waiting and returns early on a failure, whose message is kept. A
// timeout stores its own message, naming the step it was waiting at, and leaves open connections
// as they are.
bool ScriptedPeer::waitFinished(int ms) {
    const bool ended = QTest::qWaitFor([this] { return finished() || failed(); }, ms);
    if (!ended)
        _failure =
            QStringLiteral("script not finished after %1 ms; waiting at %2").arg(ms).arg(describe(_next));
    return finished();
}

// Searches all recorded text: lines taken by steps, request heads such as "GET /a", and lines from
// passive connections.
bool ScriptedPeer::receivedLineStartingWith(const QString& prefix) const {
    for (const auto& line : _received)
        if (line.startsWith(prefix))
            return true;
    return false;
}

void ScriptedPeer::onConnection(qintptr descriptor) {
    auto conn = std::make_unique<Connection>();
    Connection* c = conn.get();
    c->index = int(_connections.size());
    c->socket = new QSslSocket(this);
    if (!c->socket->setSocketDescriptor(descriptor)) {
        delete c->socket;
        return;
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(_certificate);
    tls.setPrivateKey(_key);
    // The client is not asked for a certificate; only the server's identity matters in these
    // dialogs.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    c->socket->setSslConfiguration(tls);
    // The handlers are connected before encryption starts, so no data or close can slip past them.
    connect(c->socket, &QSslSocket::readyRead, this, [this, c] { onReadyRead(c); });
    connect(c->socket, &QSslSocket::disconnected, this, [this, c] { onDisconnected(c); });
    _connections.push_back(std::move(conn));
    if (failed()) {
        c->socket->abort();
        return;
    }
    c->socket->startServerEncryption();
    // A connection made after the script has ended still completes its handshake and has its lines
    // recorded, but gets no answer.
    if (_next >= qsizetype(_steps.size()))
        c->passive = true;
    // The script may open with a greeting, which needs a connection but no input. QSslSocket holds
    // back what is written before the handshake ends.
    advance();
}

void ScriptedPeer::onReadyRead(Connection* c) {
    if (c->holding || c->throttle)
        return; // the bytes wait in the socket (or for the next tick)
    c->buffer += c->socket->readAll();
    if (c->passive)
        drainPassive(c);
    else
        advance();
}

void ScriptedPeer::onDisconnected(Connection* c) {
    // Takes what is left in the socket, even on a held or throttled connection, before the steps
    // learn of the close.
    c->buffer += c->socket->readAll();
    c->open = false;
    if (c->passive)
        drainPassive(c);
    else
        advance();
}

// Records whole lines and keeps an unfinished one in the buffer until the rest arrives; when the
// connection has closed, the remainder is recorded as it is.
void ScriptedPeer::drainPassive(Connection* c) {
    QByteArray line;
    while (takeLine(c, line))
        _received.append(QString::fromUtf8(line));
    if (!c->open && !c->buffer.isEmpty()) {
        _received.append(QString::fromUtf8(c->buffer));
        c->buffer.clear();
    }
}

// When no LF has arrived the buffer is left untouched, so the step can try again once more bytes
// come in.
bool ScriptedPeer::takeLine(Connection* c, QByteArray& line) {
    const qsizetype nl = c->buffer.indexOf('\n');
    if (nl < 0)
        return false;
    line = stripLineEnd(c->buffer.left(nl + 1));
    c->buffer.remove(0, nl + 1);
    return true;
}

// Three outcomes: true with a whole request removed from the buffer, false with `bad` set for a
// malformed or unsupported one, and false alone while more bytes are needed. Nothing is removed
// before the request is complete, so a later try parses it again from the start.
bool ScriptedPeer::takeRequest(Connection* c, HttpRequest& request, bool& bad) {
    bad = false;
    const qsizetype end = c->buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        bad = c->buffer.size() > maxHeadBytes;
        return false;
    }
    const QList<QByteArray> lines = c->buffer.left(end).split('\n');
    const QList<QByteArray> first = stripLineEnd(lines.value(0)).split(' ');
    if (first.size() != 3 || !first[2].startsWith("HTTP/1.")) {
        bad = true;
        return false;
    }
    HttpRequest r;
    r.method = first[0];
    r.target = first[1];
    r.connection = c->index;
    qsizetype length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray h = stripLineEnd(lines[i]);
        const qsizetype colon = h.indexOf(':');
        if (colon <= 0) {
            bad = true;
            return false;
        }
        const QByteArray name = h.left(colon).trimmed();
        const QByteArray value = h.mid(colon + 1).trimmed();
        r.headers.append({name, value});
        // Without this header the length stays 0 and the request ends at its blank line.
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
            length = value.toLongLong();
        if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
            bad = true; // chunked request bodies are not supported here
    }
    if (bad || length < 0)
        return false;
    // The 4 covers the blank-line marker: with `end` at 30 and a body of 5 bytes, 39 bytes must be
    // there. Anything after them stays buffered as the start of the next request.
    if (c->buffer.size() < end + 4 + length)
        return false;
    r.body = c->buffer.mid(end + 4, length);
    c->buffer.remove(0, end + 4 + length);
    request = std::move(r);
    return true;
}

// Once chosen, a connection stays current, even after it closes, until a step lets it go; that is
// how ExpectClose gets to see the close. Otherwise the oldest connection that is not passive is
// taken, if it is open or still has unread bytes.
ScriptedPeer::Connection* ScriptedPeer::currentOrNext() {
    if (_current)
        return _current;
    for (auto& c : _connections)
        if (!c->passive && (c->open || !c->buffer.isEmpty())) {
            _current = c.get();
            return _current;
        }
    return nullptr;
}

QString ScriptedPeer::describe(qsizetype index) const {
    if (index >= qsizetype(_steps.size()))
        return QStringLiteral("the end of the script");
    const Step& s = _steps[size_t(index)];
    QString what;
    const QString text = visible(s.bytes);
    switch (s.kind) {
    case Step::Expect:
        what = QStringLiteral("C: ") + text;
        break;
    case Step::ExpectPrefix:
        what = QStringLiteral("C-PREFIX: ") + text;
        break;
    case Step::ExpectMatch:
        what = QStringLiteral("C-MATCH: ") + text;
        break;
    case Step::ExpectBytes:
        what = QStringLiteral("C-BYTES: %1").arg(s.count);
        break;
    case Step::ExpectUntil:
        what = QStringLiteral("C-UNTIL: ") + text;
        break;
    case Step::ExpectRequest:
        what = QStringLiteral("C-REQUEST: ") + text;
        break;
    case Step::ExpectRequestMatch:
        what = QStringLiteral("C-REQUEST-MATCH: ") + text;
        break;
    case Step::ExpectClose:
        what = QStringLiteral("C-CLOSE");
        break;
    case Step::Send:
        what = QStringLiteral("S-RAW: ") + text;
        break;
    case Step::SendAndClose:
        what = QStringLiteral("S-RAW + CLOSE: ") + text;
        break;
    case Step::Close:
        what = QStringLiteral("CLOSE");
        break;
    case Step::Stall:
        what = QStringLiteral("STALL");
        break;
    case Step::StopReading:
        what = QStringLiteral("STOP-READING");
        break;
    case Step::Throttle:
        what = QStringLiteral("THROTTLE: %1").arg(s.count);
        break;
    case Step::Wait:
        what = QStringLiteral("WAIT: %1").arg(s.count);
        break;
    }
    QString where = QStringLiteral("step %1").arg(index + 1);
    if (s.scriptLine > 0)
        where += QStringLiteral(" (script line %1)").arg(s.scriptLine);
    return where + QStringLiteral(" [") + what + QLatin1Char(']');
}

void ScriptedPeer::fail(const QString& message) {
    // The failure must be stored before the aborts: they emit disconnected(), whose handler calls
    // advance(), and that returns only because the script has failed.
    if (_failure.isEmpty())
        _failure = message;
    // End the dialog so the client sees an error instead of waiting for its time limit.
    for (auto& c : _connections)
        if (c->socket && c->open)
            c->socket->abort();
}

void ScriptedPeer::advance() {
    // A step can close a socket, and the signal from that may come straight back here. The
    // `_advancing` guard keeps such a nested call from running the same step twice.
    if (_advancing || _waiting || failed())
        return;
    _advancing = true;
    while (!failed() && !_waiting && _next < qsizetype(_steps.size())) {
        bool wait = false;
        // A step that waits leaves `_next` unchanged and is run again from its beginning on the
        // next event, so a step must not consume input before it can finish.
        if (!runStep(_steps[size_t(_next)], wait) || wait)
            break;
        ++_next;
    }
    _advancing = false;
    // At the end of the script the remaining connections become passive, and lines already
    // buffered are recorded, so a test can look at what the client sent beyond the script.
    if (finished())
        for (auto& c : _connections)
            if (!c->passive) {
                c->passive = true;
                drainPassive(c.get());
            }
}

// Runs one step; false after a failure, `wait` set when it needs more input or a connection.
bool ScriptedPeer::runStep(const Step& s, bool& wait) {
    const auto mismatch = [&](const QString& got) {
        fail(QStringLiteral("%1: %2").arg(describe(_next), got));
        return false;
    };
    // Handled ahead of the connection lookup, so a pause runs even when no client has connected.
    if (s.kind == Step::Wait) {
        if (!_waitTimer) {
            _waitTimer = new QTimer(this);
            _waitTimer->setSingleShot(true);
            connect(_waitTimer, &QTimer::timeout, this, [this] {
                _waiting = false;
                ++_next;
                advance();
            });
        }
        // While this is set advance() returns at once; arriving bytes collect in the buffers. The
        // timer moves past the step itself, because the loop does not count a waiting step as
        // done.
        _waiting = true;
        _waitTimer->start(int(s.count));
        wait = true;
        return true;
    }
    if (s.kind == Step::ExpectRequest || s.kind == Step::ExpectRequestMatch) {
        // HTTP clients spread requests over connections: take the next whole request from the
        // current connection first, then from any other live one.
        std::vector<Connection*> order;
        if (Connection* c = currentOrNext())
            order.push_back(c);
        for (auto& c : _connections)
            if (c.get() != _current && !c->passive)
                order.push_back(c.get());
        for (Connection* c : order) {
            HttpRequest r;
            bool bad = false;
            if (takeRequest(c, r, bad)) {
                // The connection that delivered the request becomes current, so the Send that
                // follows answers on the same one.
                _current = c;
                const QByteArray head = r.method + ' ' + r.target;
                // Recorded before the comparison, so an unexpected request also shows up in the
                // received text.
                _received.append(QString::fromUtf8(head));
                _requests.append(r);
                const bool ok = s.kind == Step::ExpectRequest
                                    ? head == s.bytes
                                    : s.regex.match(QString::fromUtf8(head)).hasMatch();
                return ok ? true
                          : mismatch(QStringLiteral("got request \"%1\"").arg(QString::fromUtf8(head)));
            }
            if (bad)
                return mismatch(QStringLiteral("malformed or unsupported HTTP request on connection %1")
                                    .arg(c->index + 1));
        }
        wait = true;
        return true;
    }

    Connection* c = currentOrNext();
    if (!c) {
        wait = true;
        return true;
    }
    switch (s.kind) {
    case Step::Send:
    case Step::SendAndClose:
        // If the client has already gone, the data is dropped and the script carries on; a later
        // expect step can notice the close.
        if (c->open)
            c->socket->write(s.bytes);
        if (s.kind == Step::Send)
            return true;
        [[fallthrough]];
    case Step::Close:
        // Set before disconnecting, since the disconnected() signal may arrive during the call and
        // must then find a passive connection. disconnectFromHost() first lets pending writes go
        // out, so SendAndClose delivers its data.
        c->passive = true;
        if (c->open)
            c->socket->disconnectFromHost();
        drainPassive(c);
        _current = nullptr;
        return true;
    // The socket stays open and unanswered, while later steps move on to another connection.
    case Step::Stall:
        c->passive = true;
        drainPassive(c);
        _current = nullptr;
        return true;
    case Step::StopReading:
        // A tiny read buffer makes the socket stop taking bytes from the system, so the line
        // fills up and the client's writes stop moving.
        c->holding = true;
        // The size must not be 0, which Qt takes as no limit.
        c->socket->setReadBufferSize(1);
        c->passive = true;
        _current = nullptr;
        return true;
    case Step::Throttle: {
        // Small reads alone would not slow the client, because the socket would go on buffering;
        // limiting its read buffer to one tick's share makes the line back up.
        const qsizetype perTick = std::max<qsizetype>(s.count / 10, 1);
        c->socket->setReadBufferSize(perTick);
        c->throttle = new QTimer(c->socket);
        // While the timer exists onReadyRead returns early, so this handler does the reading and
        // then continues just as onReadyRead would. The timer belongs to the socket and goes away
        // with it.
        QObject::connect(c->throttle, &QTimer::timeout, this, [this, c, perTick]() {
            c->buffer += c->socket->read(perTick);
            if (c->passive)
                drainPassive(c);
            else
                advance();
        });
        c->throttle->start(100);
        return true;
    }
    case Step::ExpectClose:
        // Bytes left unread fail the step even if the client has closed since: it had to close
        // without sending anything more.
        if (!c->buffer.isEmpty()) {
            QByteArray line;
            if (!takeLine(c, line)) {
                if (c->open) { // wait for the whole line to report it
                    wait = true;
                    return true;
                }
                // The client closed in the middle of a line, so what there is of it is taken for
                // the message.
                line = std::exchange(c->buffer, QByteArray());
            }
            _received.append(QString::fromUtf8(line));
            return mismatch(QStringLiteral("the client sent \"%1\" instead of closing").arg(visible(line)));
        }
        if (c->open) {
            wait = true;
            return true;
        }
        c->passive = true;
        _current = nullptr;
        return true;
    case Step::ExpectBytes:
    case Step::ExpectUntil: {
        qsizetype n = s.count;
        if (s.kind == Step::ExpectUntil) {
            const qsizetype at = c->buffer.indexOf(s.bytes);
            // With "ab\r\n.\r\ncd" buffered and the terminator "\r\n.\r\n", the match is at 2 and
            // n is 7, which leaves "cd" for the next step. No match gives -1.
            n = at < 0 ? -1 : at + s.bytes.size();
        }
        if (n < 0 || c->buffer.size() < n) {
            if (!c->open)
                return mismatch(
                    QStringLiteral("the client closed the connection after %1 bytes").arg(c->buffer.size()));
            wait = true;
            return true;
        }
        // These bytes go to `_raw` unchanged, not to `_received`, since they need not be lines or
        // valid text.
        _raw.append(c->buffer.left(n));
        c->buffer.remove(0, n);
        return true;
    }
    case Step::Expect:
    case Step::ExpectPrefix:
    case Step::ExpectMatch: {
        QByteArray line;
        // A line needs its LF to count: text cut off by a close fails the step, even if it would
        // have matched.
        if (!takeLine(c, line)) {
            if (!c->open)
                return mismatch(c->buffer.isEmpty()
                                    ? QStringLiteral("the client closed the connection")
                                    : QStringLiteral("the client closed the connection after sending \"%1\"")
                                          .arg(QString::fromUtf8(c->buffer)));
            wait = true;
            return true;
        }
        const QString text = QString::fromUtf8(line);
        _received.append(text);
        // Exact and prefix checks compare raw bytes, while the regular expression sees the line
        // decoded as UTF-8.
        const bool ok = s.kind == Step::Expect         ? line == s.bytes
                        : s.kind == Step::ExpectPrefix ? line.startsWith(s.bytes)
                                                       : s.regex.match(text).hasMatch();
        return ok ? true : mismatch(QStringLiteral("got \"%1\"").arg(text));
    }
    default:
        return true;
    }
}

} // namespace vostel::test
