// The scripted TLS peer plays its dialog, records the client and reports differences. Runs inside
// sandbox/with-provider for the sandbox certificate and CA.
#include "support/scripted_peer.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>

using vostel::test::ScriptedPeer;

namespace {

QSslConfiguration sandboxTrust() {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // This replaces the list of authorities instead of adding to it, so the system's own roots do
    // not count and the peer's certificate must come from the sandbox CA.
    tls.setCaCertificates(QSslCertificate::fromPath(qEnvironmentVariable("VOSTEL_SANDBOX_CA")));
    return tls;
}

// A client that never blocks the loop the peer runs on.
class Client {
public:
    bool connectTo(const ScriptedPeer& peer, int ms = 5000) {
        _socket.setSslConfiguration(sandboxTrust());
        _socket.connectToHostEncrypted(ScriptedPeer::host(), peer.port());
        // The peer answers the handshake from this same thread, so the wait has to keep the event
        // loop turning. The result is false if encryption is not reached in time, for example
        // because the certificate was refused.
        return QTest::qWaitFor([this] { return _socket.isEncrypted(); }, ms);
    }
    void write(const QByteArray& bytes) { _socket.write(bytes); }
    QByteArray line(int ms = 5000) {
        // The wait ends with a whole line or with the loss of the connection, whichever comes
        // first. Bytes that arrived before a close can still be read, so canReadLine() is asked
        // again. An empty result means a timeout or a close without a full line; a line that is
        // returned keeps its CRLF.
        const bool ready = QTest::qWaitFor([this] { return _socket.canReadLine() || !isOpen(); }, ms);
        return ready && _socket.canReadLine() ? _socket.readLine() : QByteArray();
    }
    bool waitClosed(int ms = 5000) {
        return QTest::qWaitFor([this] { return !isOpen(); }, ms);
    }
    // Only the connected state counts, so a socket that is still shutting down already passes for
    // closed.
    bool isOpen() const { return _socket.state() == QAbstractSocket::ConnectedState; }
    void close() { _socket.disconnectFromHost(); }

private:
    QSslSocket _socket;
};

// ASSERT cannot be used in a function that returns a value, so a script that fails to load is
// recorded as a failure and the peer is returned all the same.
std::unique_ptr<ScriptedPeer> started(const QString& script) {
    auto peer = std::make_unique<ScriptedPeer>();
    EXPECT_TRUE(peer->load(script)) << peer->failure().toStdString();
    EXPECT_TRUE(peer->listen()) << peer->failure().toStdString();
    return peer;
}

} // namespace

TEST(ScriptedPeer, PlaysALineDialogWithLiteralsAndDataBodies) {
    // The script is a C++ literal, so the compiler halves the backslashes first. The peer reads
    // the pattern as [a-z]+\d+ APPEND "Drafts" \(\\Draft\) \{5\}, which matches the line x17
    // APPEND "Drafts" (\Draft) {5} sent below.
    auto peer =
        started(QStringLiteral("# greeting, an exact line, a line with a random tag, a literal, a DATA body\n"
                               "S: * OK ready\n"
                               "C: a1 LOGIN \"alice@vostel.test\" \"secret\"\n"
                               "S: a1 OK welcome\n"
                               "C-MATCH: [a-z]+\\d+ APPEND \"Drafts\" \\(\\\\Draft\\) \\{5\\}\n"
                               "S: + go ahead\n"
                               "C-BYTES: 5\n"
                               "C:\n"
                               "S-RAW: a2 OK [APPENDUID 7 1] done\\r\\n\n"
                               "C-PREFIX: DATA\n"
                               "C-UNTIL: \\r\\n.\\r\\n\n"
                               "S: 250 2.0.0 queued\n"
                               "CLOSE\n"));
    Client c;
    ASSERT_TRUE(c.connectTo(*peer));
    EXPECT_EQ(c.line(), "* OK ready\r\n");
    c.write("a1 LOGIN \"alice@vostel.test\" \"secret\"\r\n");
    EXPECT_EQ(c.line(), "a1 OK welcome\r\n");
    c.write("x17 APPEND \"Drafts\" (\\Draft) {5}\r\n");
    EXPECT_EQ(c.line(), "+ go ahead\r\n");
    // One write serves two steps: C-BYTES takes the five bytes of "hello", and the CRLF that
    // remains is the empty line the bare "C:" expects. That is why an empty string appears among
    // the received lines.
    c.write("hello\r\n");
    EXPECT_EQ(c.line(), "a2 OK [APPENDUID 7 1] done\r\n");
    // The command and its body arrive in one write, so the peer has to keep what follows the DATA
    // line for the C-UNTIL step.
    c.write("DATA\r\nSubject: x\r\n\r\nbody\r\n.\r\n");
    EXPECT_EQ(c.line(), "250 2.0.0 queued\r\n");
    EXPECT_TRUE(c.waitClosed());
    ASSERT_TRUE(peer->waitFinished()) << peer->failure().toStdString();
    // Lines are recorded without their CRLF. Blocks taken by length or by terminator are kept
    // apart as raw bytes, and the terminator stays part of the block.
    EXPECT_EQ(peer->received(), (QStringList{"a1 LOGIN \"alice@vostel.test\" \"secret\"",
                                             "x17 APPEND \"Drafts\" (\\Draft) {5}", "", "DATA"}));
    EXPECT_EQ(peer->rawReceived(), (QList<QByteArray>{"hello", "Subject: x\r\n\r\nbody\r\n.\r\n"}));
}

TEST(ScriptedPeer, ReportsTheFirstMismatchAndEndsTheConnection) {
    struct Case {
        const char* script;
        QByteArray clientLine;
        const char* expectedInFailure;
    };
    const Case cases[] = {
        {"S: * OK\nC: a1 NOOP\nS: a1 OK\n", "a1 FETCH 1:* (FLAGS)\r\n", "got \"a1 FETCH 1:* (FLAGS)\""},
        {"S: * OK\nC-PREFIX: a1 LOGIN \nS: a1 OK\n", "a1 AUTHENTICATE PLAIN\r\n", "C-PREFIX: a1 LOGIN"},
        {"S: * OK\nC-MATCH: a\\d+ NOOP\n", "ax NOOP\r\n", "script line 2"},
        {"S: * OK\nC-CLOSE\n", "a1 LOGOUT\r\n", "instead of closing"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.script);
        auto peer = started(QString::fromUtf8(tc.script));
        Client c;
        ASSERT_TRUE(c.connectTo(*peer));
        EXPECT_EQ(c.line(), "* OK\r\n");
        c.write(tc.clientLine);
        EXPECT_FALSE(peer->waitFinished(3000));
        EXPECT_TRUE(peer->failed());
        EXPECT_TRUE(peer->failure().contains(QString::fromUtf8(tc.expectedInFailure)))
            << peer->failure().toStdString();
        EXPECT_TRUE(c.waitClosed()) << "a mismatch must end the dialog";
    }
}

TEST(ScriptedPeer, StallKeepsTheLineOpenAndSilentButRecords) {
    auto peer = started(QStringLiteral("S: * OK ready\nSTALL\n"));
    Client c;
    ASSERT_TRUE(c.connectTo(*peer));
    EXPECT_EQ(c.line(), "* OK ready\r\n");
    // STALL is the last step, so the script counts as played to its end although the connection
    // stays open.
    ASSERT_TRUE(peer->waitFinished()) << peer->failure().toStdString();
    c.write("a1 CAPABILITY\r\n");
    // The timeout is the expected outcome here, so the wait is short. It also turns the event
    // loop, which lets the peer read and record the command checked below.
    EXPECT_EQ(c.line(300), QByteArray());
    // line() returns nothing for a closed connection as well, so this check is what tells silence
    // from a drop.
    EXPECT_TRUE(c.isOpen());
    EXPECT_EQ(peer->received(), QStringList{"a1 CAPABILITY"});
    EXPECT_FALSE(peer->receivedLineStartingWith(QStringLiteral("a2 ")));
}

TEST(ScriptedPeer, PartialAnswerThenDropAndAReconnection) {
    ScriptedPeer peer;
    // The steps form one sequence across connections: closeNow() ends the first, and the steps
    // after it are played to the next client. "* 3 EXI" is sent without a line end, so the client
    // is cut off in the middle of an answer.
    peer.sendLine("* OK first")
        .expect(QStringLiteral("a1 SELECT INBOX"))
        .send("* 3 EXI")
        .closeNow()
        .sendLine("* OK second")
        .expect(QStringLiteral("b1 LOGOUT"))
        .sendAndClose("* BYE\r\n");
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    Client first;
    ASSERT_TRUE(first.connectTo(peer));
    EXPECT_EQ(first.line(), "* OK first\r\n");
    first.write("a1 SELECT INBOX\r\n");
    // The half answer has no line end, so line() would return nothing; the close is what can be
    // observed.
    EXPECT_TRUE(first.waitClosed());
    Client second;
    ASSERT_TRUE(second.connectTo(peer));
    EXPECT_EQ(second.line(), "* OK second\r\n");
    second.write("b1 LOGOUT\r\n");
    EXPECT_EQ(second.line(), "* BYE\r\n");
    EXPECT_TRUE(second.waitClosed());
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
    // Two connections were served by one script, and the received lines below run on across both
    // in order.
    EXPECT_EQ(peer.connectionCount(), 2);
    EXPECT_EQ(peer.received(), (QStringList{"a1 SELECT INBOX", "b1 LOGOUT"}));
}

TEST(ScriptedPeer, ClientClosingEarlyAndTimeoutsAreNamed) {
    auto peer = started(QStringLiteral("S: 220 ready\nC: EHLO webmail.vostel.test\n"));
    Client c;
    ASSERT_TRUE(c.connectTo(*peer));
    EXPECT_EQ(c.line(), "220 ready\r\n");
    // The script still expects the EHLO line, so closing now has to be reported as the client's
    // early end and not as a mere timeout.
    c.close();
    EXPECT_FALSE(peer->waitFinished(3000));
    EXPECT_TRUE(peer->failure().contains(QStringLiteral("closed the connection")))
        << peer->failure().toStdString();

    // No client connects to this peer, so the dialog cannot leave its first step, and the failure
    // has to name that step.
    auto idle = started(QStringLiteral("S: 220 ready\nC: EHLO x\n"));
    EXPECT_FALSE(idle->waitFinished(200));
    EXPECT_TRUE(idle->failure().contains(QStringLiteral("waiting at step 1")))
        << idle->failure().toStdString();
}

TEST(ScriptedPeer, RejectsBadScripts) {
    const char* bad[] = {"X: what\n", "C-BYTES: many\n", "C-MATCH: (\n", "STALL now\n", "WAIT: -1\n"};
    for (const char* script : bad) {
        SCOPED_TRACE(script);
        ScriptedPeer peer;
        EXPECT_FALSE(peer.load(QString::fromUtf8(script)));
        EXPECT_TRUE(peer.failure().startsWith(QStringLiteral("script line 1:")))
            << peer.failure().toStdString();
    }
    // The text handed over reads a\r\n\x41\\\q. Hexadecimal 41 becomes A, the double backslash
    // becomes one, and \q, which is no known escape, keeps both its characters.
    EXPECT_EQ(ScriptedPeer::unescape(u"a\\r\\n\\x41\\\\\\q"), QByteArray("a\r\nA\\\\q"));
}

TEST(ScriptedPeer, HttpsModeServesWholeRequests) {
    ScriptedPeer peer;
    const QByteArray target = "/vo/inbox/?_task=login&_action=login";
    // Three requests are scripted: a bootstrap that sets a cookie, a login answered by a redirect,
    // and a session request. The last answer announces 100 bytes, sends only the 10 of {"schema":
    // and closes.
    peer.expectRequestMatch(QStringLiteral("GET /vo/inbox/\\?_task=login&_action=plugin\\..*"))
        .send(ScriptedPeer::httpResponse(
            200, "application/json", R"({"schema":1,"csrf":"0123456789abcdef"})",
            {"Set-Cookie: __Secure-vostel_mail=s1; Path=/vo/inbox/; Secure; HttpOnly"}))
        .expectRequest("POST", target)
        .send(ScriptedPeer::httpResponse(302, {}, {}, {"Location: /vo/inbox/?_task=utils"}))
        .expectRequest("GET", "/vo/inbox/?_task=utils&_action=plugin.vostel-mobile-session")
        .send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"schema\":")
        .closeNow();
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();

    QNetworkAccessManager nam;
    const auto url = [&](const QByteArray& t) {
        return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(peer.port()) + QString::fromUtf8(t));
    };
    const auto request = [&](const QByteArray& t) {
        QNetworkRequest r(url(t));
        r.setSslConfiguration(sandboxTrust());
        // Followed automatically, the redirect would hide the 302 from the test and send a GET
        // that the script does not expect.
        r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        return r;
    };
    const auto finish = [](QNetworkReply* reply) {
        EXPECT_TRUE(QTest::qWaitFor([reply] { return reply->isFinished(); }, 10000));
        // The reply stays valid only until the event loop runs again, and the next finish() runs
        // it. Each reply must therefore be checked before the following request is finished.
        reply->deleteLater();
        return reply;
    };

    QNetworkReply* boot =
        finish(nam.get(request("/vo/inbox/?_task=login&_action=plugin.vostel-mobile-bootstrap")));
    EXPECT_EQ(boot->error(), QNetworkReply::NoError) << boot->errorString().toStdString();
    EXPECT_EQ(boot->readAll(), R"({"schema":1,"csrf":"0123456789abcdef"})");
    EXPECT_TRUE(boot->rawHeader("Set-Cookie").startsWith("__Secure-vostel_mail=s1"));

    QNetworkRequest post = request(target);
    post.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    QNetworkReply* login = finish(nam.post(post, QByteArray("_task=login&_user=alice%40vostel.test")));
    EXPECT_EQ(login->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 302);

    QNetworkReply* grant =
        finish(nam.get(request("/vo/inbox/?_task=utils&_action=plugin.vostel-mobile-session")));
    EXPECT_NE(grant->error(), QNetworkReply::NoError) << "a body cut short must fail";

    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 3);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, "_task=login&_user=alice%40vostel.test");
    EXPECT_EQ(requests[1].header("content-type"), "application/x-www-form-urlencoded");
    // The manager's cookie jar carried this over from the first answer, which is why one manager
    // serves all the requests. Just the name and value go back, without Path, Secure or HttpOnly.
    EXPECT_EQ(requests[1].header("Cookie"), "__Secure-vostel_mail=s1");
}
