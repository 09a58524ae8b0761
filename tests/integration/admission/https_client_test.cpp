// The HTTPS transport against a scripted TLS peer on loopback: what it sends, what it refuses to
// do (follow redirects, keep cookies, trust an unknown certificate) and every limit, each with a
// shortened value given to the constructor.
#include "app/net/https/https_client.h"

#include "support/async_test.h"
#include "support/scripted_peer.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSslKey>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace vostel;
using https::HttpsClient;
using https::Limits;
using https::Request;
using https::TransportError;
using test::ScriptedPeer;
using Kind = TransportError::Kind;

namespace {

// What the tests check about one answer, copied out so that the checks can run after the response
// object is gone. fetch() fills it in two steps: status, media type and cookies once send() has
// returned, the body once readBody() has finished.
struct Fetched {
    int status = 0;
    QByteArray mediaType;
    QList<QByteArray> cookies;
    QByteArray body;
};

// Both parameters are taken by value: a coroutine keeps its parameters in its frame, so the client
// and the request stay alive across each co_await even when the caller passed temporaries. A
// TransportError from send() or from readBody() passes through to whoever awaits the task, so
// callers see faults of the head and of the body in the same way.
QCoro::Task<Fetched> fetch(std::shared_ptr<HttpsClient> client, Request request) {
    auto response = co_await client->send(std::move(request));
    Fetched out{response->status(), response->mediaType(), response->setCookies(), {}};
    out.body = co_await response->readBody();
    co_return out;
}

Request get(quint16 port, const QString& path = "/vo/inbox/?_task=a&_action=b") {
    Request r;
    r.url = QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(port).arg(path));
    return r;
}

// Runs the exchange and gives the transport failure kind, failing the test when there is none.
std::optional<Kind> failureOf(std::shared_ptr<HttpsClient> client, Request request) {
    // Just TransportError becomes a result; an exception of another type is not mistaken for a
    // transport failure.
    try {
        test::run(fetch(std::move(client), std::move(request)));
    } catch (const TransportError& e) {
        return e.kind();
    }
    // An empty optional is unequal to every Kind, so a fetch that succeeded makes the caller's
    // EXPECT_EQ fail.
    return std::nullopt;
}

// Three seconds per phase is long for loopback and still ends a hung test soon. Tests of one limit
// shorten that limit on top of these, and some raise another so that it cannot fire first. Fields
// not set here, such as maxBody, idle and maxConnectionsPerHost, keep their defaults.
Limits quick() {
    Limits l;
    l.connect = std::chrono::milliseconds(3000);
    l.head = std::chrono::milliseconds(3000);
    l.bodyGap = std::chrono::milliseconds(3000);
    return l;
}

// Each entry of headers is a whole line such as "Location: /x", the form httpResponse() also
// takes.
QByteArray json(const QByteArray& body, const QList<QByteArray>& headers = {}) {
    return ScriptedPeer::httpResponse(200, "application/json; charset=utf-8", body, headers);
}

} // namespace

// Two exchanges over one client. The answers are checked as they come; what was sent is checked at
// the end from the peer's record, after waitFinished() has confirmed that the script was played
// through.
TEST(HttpsClient, SendsOurHeadersAndReadsStatusTypeCookiesAndBody) {
    ScriptedPeer peer;
    peer.expectRequest("POST", "/vo/inbox/?_task=login&_action=login")
        .send(ScriptedPeer::httpResponse(
            200, "Application/JSON ; charset=utf-8", "{\"a\":1}",
            {"Set-Cookie: one=1; Path=/vo/inbox/; Secure", "Set-Cookie: two=2; Max-Age=0; Secure"}))
        .expectRequest("GET", "/vo/inbox/?_task=a&_action=b")
        .send(json("{}"));
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    auto client = HttpsClient::create(quick());

    Request post = get(peer.port(), "/vo/inbox/?_task=login&_action=login");
    post.method = "POST";
    post.headers = {{"accept", "application/json"}, {"cookie", "s=abc"}};
    post.contentType = "application/x-www-form-urlencoded";
    post.body = "_user=a%40b&_pass=x+y";
    Fetched first = test::run(fetch(client, post));
    EXPECT_EQ(first.status, 200);
    // The peer sent "Application/JSON ; charset=utf-8": letter case, the space and the parameter
    // must all be gone.
    EXPECT_EQ(first.mediaType, "application/json");
    // Two Set-Cookie lines stay two entries, in order and with their attributes. The one with
    // Max-Age=0 is handed over like the other; acting on attributes is left to the caller.
    EXPECT_EQ(first.cookies,
              (QList<QByteArray>{"one=1; Path=/vo/inbox/; Secure", "two=2; Max-Age=0; Secure"}));
    EXPECT_EQ(first.body, "{\"a\":1}");

    // The response above set cookies; nothing keeps them for the next request.
    Fetched second = test::run(fetch(client, get(peer.port())));
    EXPECT_EQ(second.status, 200);
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();

    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].header("accept"), "application/json");
    EXPECT_EQ(requests[0].header("cookie"), "s=abc");
    EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
    // The form text is already encoded and must arrive byte for byte; encoding it again would turn
    // %40 into %2540.
    EXPECT_EQ(requests[0].body, "_user=a%40b&_pass=x+y");
    EXPECT_TRUE(requests[1].header("cookie").isNull());
    EXPECT_EQ(requests[1].connection, requests[0].connection); // kept alive and reused
}

TEST(HttpsClient, RedirectIsReturnedNotFollowed) {
    ScriptedPeer peer;
    peer.expectRequest("GET", "/vo/inbox/?_task=a&_action=b")
        .send(ScriptedPeer::httpResponse(302, {}, {}, {"Location: /vo/inbox/?_task=mail"}));
    ASSERT_TRUE(peer.listen());
    auto client = HttpsClient::create(quick());
    Fetched f = test::run(fetch(client, get(peer.port())));
    EXPECT_EQ(f.status, 302);
    // The scripted answer names no type, which must read as empty and not as some default.
    EXPECT_TRUE(f.mediaType.isEmpty());
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
    // The single scripted exchange is over at this point, which is too early to see a follow-up.
    // Another 200 ms of event loop gives a followed redirect time to appear as a second request.
    test::pump(200);
    EXPECT_EQ(peer.requests().size(), 1);
}

// A status of 400 or more is a result, not a TransportError, which would escape from test::run()
// and fail the test. One client takes all six in a row, so an error status must not spoil it for
// the next request.
TEST(HttpsClient, HttpErrorStatusesAreAnswersWithTheirBody) {
    ScriptedPeer peer;
    for (int status : {400, 401, 403, 404, 500, 503})
        peer.expectRequestMatch("GET .*").send(
            ScriptedPeer::httpResponse(status, "application/json", "{\"e\":1}"));
    ASSERT_TRUE(peer.listen());
    auto client = HttpsClient::create(quick());
    for (int status : {400, 401, 403, 404, 500, 503}) {
        Fetched f = test::run(fetch(client, get(peer.port())));
        EXPECT_EQ(f.status, status);
        EXPECT_EQ(f.mediaType, "application/json") << status;
    }
    EXPECT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
}

// Three bodies around the cap: 524288 bytes are delivered whole, 524289 are refused, and 8388608
// are refused with the connection closed as well.
TEST(HttpsClient, BodyCapIsExactAndCancelsTheStream) {
    const qint64 cap = Limits{}.maxBody;
    EXPECT_EQ(cap, 524288);
    ScriptedPeer peer;
    peer.expectRequestMatch("GET .*")
        .send(json(QByteArray(cap, 'a')))
        .expectRequestMatch("GET .*")
        .send(json(QByteArray(cap + 1, 'a')))
        // Far more than Qt reads ahead: the client must close the connection to stop it.
        .expectRequestMatch("GET .*")
        .send(json(QByteArray(16 * cap, 'a')))
        .expectClose();
    ASSERT_TRUE(peer.listen());
    auto client = HttpsClient::create(quick());
    EXPECT_EQ(test::run(fetch(client, get(peer.port()))).body.size(), cap);
    EXPECT_EQ(failureOf(client, get(peer.port())), Kind::tooLarge);
    EXPECT_EQ(failureOf(client, get(peer.port())), Kind::tooLarge);
    // The script ends in expectClose(), so it finishes only if the client drops the line of the
    // largest answer.
    EXPECT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
    // Refusing a body ends one exchange; the client stays open for others.
    EXPECT_FALSE(client->isClosed());
}

TEST(HttpsClient, HeadTimeLimit) {
    ScriptedPeer peer;
    peer.expectRequestMatch("GET .*").wait(60000).send(json("{}"));
    ASSERT_TRUE(peer.listen());
    Limits l = quick();
    // The peer takes the request and then keeps silent for 60 s. With connect raised to 60 s too,
    // the 200 ms for the head are what must end the exchange.
    l.head = std::chrono::milliseconds(200);
    l.connect = std::chrono::milliseconds(60000);
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(failureOf(HttpsClient::create(l), get(peer.port())), Kind::timeout);
    EXPECT_LT(t.elapsed(), 30000); // the head limit, not the peer's pace, ended it
}

TEST(HttpsClient, GapBetweenBodyPiecesIsBoundedNotTheWholeBody) {
    // Content-Length is 8, so the body is complete after eight single bytes, or after "1234" and
    // "5678".
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 8\r\n\r\n";
    ScriptedPeer peer;
    // Eight pieces 80 ms apart take longer than one gap limit, but no single gap does.
    peer.expectRequestMatch("GET .*").send(head);
    for (int i = 0; i < 8; ++i)
        peer.wait(80).send("1");
    // Then a gap longer than the limit.
    peer.expectRequestMatch("GET .*").send(head + "1234").wait(2000).send("5678");
    ASSERT_TRUE(peer.listen());
    Limits l = quick();
    // 400 ms separates the two cases: eight waits of 80 ms add up to 640 ms, above the limit as a
    // sum but well below it one by one, while the single wait of 2000 ms exceeds it.
    l.bodyGap = std::chrono::milliseconds(400);
    auto client = HttpsClient::create(l);
    EXPECT_EQ(test::run(fetch(client, get(peer.port()))).body, "11111111");
    // The head and four of the eight bytes have arrived by then, so the timeout falls in the body
    // phase.
    EXPECT_EQ(failureOf(client, get(peer.port())), Kind::timeout);
}

TEST(HttpsClient, ConnectTimeLimitCoversTheTlsHandshake) {
    // Accepts TCP (the kernel does) but never speaks TLS.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    // The server never takes the connection off the kernel's queue, so the client has a connected
    // socket on which its handshake gets no reply.
    silent.pauseAccepting();
    Limits l = quick();
    // The reverse of the head test: connect is short and head is 60 s, so ending in time shows
    // that the connect limit still runs after TCP is up.
    l.connect = std::chrono::milliseconds(200);
    l.head = std::chrono::milliseconds(60000);
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(failureOf(HttpsClient::create(l), get(silent.serverPort())), Kind::timeout);
    EXPECT_LT(t.elapsed(), 30000);
}

TEST(HttpsClient, DroppedOrCutResponsesFail) {
    {
        // Qt resends a request once when a connection closes before any answer; every try drops.
        ScriptedPeer peer;
        // Four entries leave room for more tries than one resend. Some may stay unused, which is
        // why waitFinished() is not asked for here.
        for (int i = 0; i < 4; ++i)
            peer.expectRequestMatch("GET .*").closeNow();
        ASSERT_TRUE(peer.listen());
        EXPECT_EQ(failureOf(HttpsClient::create(quick()), get(peer.port())), Kind::protocol);
    }
    {
        ScriptedPeer peer;
        // The head promises 100 bytes and 8 arrive. A client that took the close as the end of the
        // body would report a short success.
        peer.expectRequestMatch("GET .*").sendAndClose(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"half\":");
        ASSERT_TRUE(peer.listen());
        EXPECT_EQ(failureOf(HttpsClient::create(quick()), get(peer.port())), Kind::protocol);
    }
}

TEST(HttpsClient, RefusedConnection) {
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    // Read before close(), after which serverPort() gives 0. The port was free a moment ago and
    // nothing listens on it now, so the connect is refused.
    const quint16 port = probe.serverPort();
    probe.close();
    EXPECT_EQ(failureOf(HttpsClient::create(quick()), get(port)), Kind::connect);
}

TEST(HttpsClient, UntrustedCertificateFails) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString cert = dir.filePath("self.pem"), key = dir.filePath("self.key");
    const int rc =
        QProcess::execute("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                      "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                                      "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
    // Also fails when openssl cannot be started, for which execute() gives -2.
    ASSERT_EQ(rc, 0);
    QFile c(cert), k(key);
    ASSERT_TRUE(c.open(QIODevice::ReadOnly) && k.open(QIODevice::ReadOnly));
    ScriptedPeer peer;
    peer.setIdentity(QSslCertificate(c.readAll()), QSslKey(k.readAll(), QSsl::Ec));
    peer.expectRequestMatch("GET .*").send(json("{}"));
    ASSERT_TRUE(peer.listen());
    EXPECT_EQ(failureOf(HttpsClient::create(quick()), get(peer.port())), Kind::tls);
    // The refusal has to come before the request is written, or its content would already be with
    // the wrong peer.
    EXPECT_TRUE(peer.requests().isEmpty());
}

TEST(HttpsClient, ACertificateNamingTheHostOnlyInItsCommonNameFails) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.useCommonNameOnlyIdentity()) << peer.failure().toStdString();
    peer.expectRequestMatch("POST .*").send(json("{}"));
    ASSERT_TRUE(peer.listen());
    Request post = get(peer.port());
    post.method = "POST";
    post.contentType = "application/x-www-form-urlencoded";
    // The body carries a password, the content that must not reach a peer whose certificate fails
    // the name check.
    post.body = "_user=user%40vostel.test&_pass=secret";
    EXPECT_EQ(failureOf(HttpsClient::create(quick()), post), Kind::tls);
    EXPECT_TRUE(peer.requests().isEmpty());
    EXPECT_TRUE(peer.rawReceived().isEmpty());
}

TEST(HttpsClient, PlainHttpIsRefusedWithoutConnecting) {
    Request r;
    r.url = QUrl("http://127.0.0.1:9/");
    // Kind::protocol shows that the scheme was turned down first; an attempt at a port where
    // nothing listens gives Kind::connect, as in RefusedConnection.
    EXPECT_EQ(failureOf(HttpsClient::create(quick()), r), Kind::protocol);
}

TEST(HttpsClient, AtMostTwoConnectionsPerHost) {
    ScriptedPeer peer;
    // Each answer takes 60 ms, so five requests started together overlap and those over the limit
    // have to queue.
    for (int i = 0; i < 5; ++i)
        peer.expectRequestMatch("GET .*").wait(60).send(json("{}"));
    ASSERT_TRUE(peer.listen());
    auto client = HttpsClient::create(quick());
    std::vector<QCoro::Task<Fetched>> five;
    for (int i = 0; i < 5; ++i)
        five.push_back(fetch(client, get(peer.port())));
    auto all = test::run(async::whenAll(std::move(five)));
    ASSERT_EQ(all.size(), 5u);
    for (const auto& f : all)
        EXPECT_EQ(f.status, 200);
    EXPECT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
    // This counts connections over the whole test: 2 means that the limit held and that the queued
    // requests reused the open lines.
    EXPECT_EQ(peer.connectionCount(), 2);
    // A slot not given back after its exchange would leave this above 0.
    EXPECT_EQ(client->inFlight(), 0);
}

TEST(HttpsClient, IdleConnectionsAreClosedAfterTheIdleLimit) {
    ScriptedPeer peer;
    for (int i = 0; i < 3; ++i)
        peer.expectRequestMatch("GET .*").send(json("{}"));
    ASSERT_TRUE(peer.listen());
    Limits l = quick();
    // Long enough that two fetches in a row reuse the line even on a loaded machine.
    l.idle = std::chrono::milliseconds(1500);
    auto client = HttpsClient::create(l);
    test::run(fetch(client, get(peer.port())));
    test::run(fetch(client, get(peer.port())));
    EXPECT_EQ(peer.connectionCount(), 1);
    // No request is under way, so the idle limit is what brings the count to 0; the 20 s are just
    // patience for its 1.5 s.
    ASSERT_TRUE(test::spinUntil([&] { return peer.openConnections() == 0; }, 20000));
    test::run(fetch(client, get(peer.port())));
    EXPECT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
    EXPECT_EQ(peer.connectionCount(), 2);
}

TEST(HttpsClient, CloseFailsOpenAndQueuedExchangesAndLaterSends) {
    ScriptedPeer peer;
    peer.expectRequestMatch("GET .*").stall();
    ASSERT_TRUE(peer.listen());
    Limits l = quick();
    // With a single line per host the two states are certain: the first exchange holds the line,
    // the second waits in the queue.
    l.maxConnectionsPerHost = 1;
    auto client = HttpsClient::create(l);
    auto open = async::share(fetch(client, get(peer.port())));
    auto queued = async::share(fetch(client, get(peer.port())));
    // close() has to strike while one request is on the wire, so wait until the peer has it.
    ASSERT_TRUE(test::spinUntil([&] { return peer.requests().size() == 1; }));
    client->close();
    ASSERT_TRUE(test::spinUntil([&] { return open.isReady() && queued.isReady(); }));
    for (auto* f : {&open, &queued}) {
        try {
            f->get();
            ADD_FAILURE() << "exchange survived close";
        } catch (const TransportError& e) {
            // The kind matters: the stalled exchange would also end by itself at the 3 s head
            // limit, but as a timeout.
            EXPECT_EQ(e.kind(), Kind::closed);
        }
    }
    EXPECT_EQ(failureOf(client, get(peer.port())), Kind::closed);
    test::pump(100);
    // Neither the queued exchange nor the send after close() may have opened a line, even in the
    // 100 ms allowed for a late one.
    EXPECT_EQ(peer.connectionCount(), 1);
    EXPECT_EQ(peer.requests().size(), 1);
}
