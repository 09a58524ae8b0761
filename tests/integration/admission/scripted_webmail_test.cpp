// The admission service against a scripted webmail, for what the local provider will not do: a
// cookie with a negative Max-Age, JSON that is not an object, bytes that are not UTF-8, an
// untrusted certificate, and the exact bytes of every request.
//
// The service only ever talks to the webmail host on port 443, which the provider holds. So the
// test runs itself again in a network namespace of its own (inside the provider's, sharing its
// host names and CA) and forwards 443 there to the scripted peer.
#include "unit/admission/admission_fixtures.h"

#include "support/scripted_peer.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSslKey>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace vostel;
using namespace vostel::test;
using json = nlohmann::ordered_json;
using services::AdmissionTestAccess;
using services::NativeAdmissionService;

namespace {

// True in the child process that ScriptedWebmail.InItsOwnNetwork starts. The value of the variable
// does not matter, just that it is set.
bool ownNetwork() {
    return qEnvironmentVariableIsSet("VOSTEL_ADMISSION_OWN_NETWORK");
}

// Plain TCP from 127.0.0.1:443 and [::1]:443 to the peer; TLS passes through untouched.
class Forwarder {
public:
    // Read once per incoming connection, in pipe(). Changing it sends later connections elsewhere,
    // while those already open stay with their old peer until dropAll().
    quint16 target = 0;

    // Both address families are needed, because the client may reach the host by either. The first
    // port that cannot be bound ends the attempt with false.
    bool listen() {
        for (const QHostAddress& a :
             {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)}) {
            auto server = std::make_unique<QTcpServer>();
            if (!server->listen(a, 443))
                return false;
            // The handler captures `this`, so a Forwarder has to stay at its address once it
            // listens. The server is the context object, which ends the connection together with
            // the server.
            QObject::connect(server.get(), &QTcpServer::newConnection, server.get(),
                             [this, s = server.get()] {
                                 while (QTcpSocket* in = s->nextPendingConnection())
                                     pipe(in);
                             });
            _servers.push_back(std::move(server));
        }
        return true;
    }
    // Closes every forwarded connection (pooled client connections end with them).
    void dropAll() {
        // Accepted sockets are children of their server and the outgoing ones are children of the
        // accepted ones, so the recursive search finds both ends. Aborting one runs the handlers
        // from pipe(), but deleteLater() defers the deletion, so the pointers in the list stay
        // valid during the loop.
        for (auto& s : _servers)
            for (QTcpSocket* c : s->findChildren<QTcpSocket*>())
                c->abort();
    }

private:
    void pipe(QTcpSocket* in) {
        // The outgoing socket belongs to the incoming one, so deleting `in` releases the pair.
        auto* out = new QTcpSocket(in);
        out->connectToHost(QHostAddress::LocalHost, target);
        // Bytes that arrive before `out` has connected wait in its write buffer.
        QObject::connect(in, &QTcpSocket::readyRead, out, [in, out] { out->write(in->readAll()); });
        QObject::connect(out, &QTcpSocket::readyRead, in, [in, out] { in->write(out->readAll()); });
        // disconnectFromHost() first sends what is still buffered, so the end of an answer is not
        // cut off when the peer closes right after it.
        QObject::connect(out, &QTcpSocket::disconnected, in, [in] { in->disconnectFromHost(); });
        QObject::connect(in, &QTcpSocket::disconnected, in, [in, out] {
            out->disconnectFromHost();
            in->deleteLater();
        });
    }
    std::vector<std::unique_ptr<QTcpServer>> _servers;
};

const QString alice = QStringLiteral("alice@vostel.test");
const QString generation = QString(64, u'c');
const QByteArray bootstrapTarget = "/vo/inbox/?_task=login&_action=plugin.vostel-mobile-bootstrap";
const QByteArray loginTarget = "/vo/inbox/?_task=login&_action=login";
const QByteArray grantTarget = "/vo/inbox/?_task=utils&_action=plugin.vostel-mobile-session";
const QByteArray logoutTarget = "/vo/inbox/?_task=logout&_action=";
// The two tokens differ so that a test can tell which one was sent: token1 comes with the
// bootstrap answer and belongs in the login form, token2 comes with the grant and belongs in the
// logout form.
const QByteArray token1 = "bootstrap-token-0123456789";
const QByteArray token2 = "session-token-0123456789ab";

QByteArray jsonAnswer(const json& body, const QList<QByteArray>& headers = {}) {
    return ScriptedPeer::httpResponse(200, "application/json; charset=utf-8",
                                      QByteArray::fromStdString(body.dump()), headers);
}

// A complete grant for alice. The expiry is computed when the script is written, not when the
// answer goes out, and lies an hour ahead, far enough for a test to finish.
QByteArray grantAnswer(const QList<QByteArray>& headers = {}) {
    const std::string mail = VOSTEL_MAIL_HOST;
    return jsonAnswer({{"schema", 1},
                       {"mailbox", alice.toStdString()},
                       {"imap", {{"host", mail}, {"port", 993}, {"security", "tls"}}},
                       {"smtp", {{"host", mail}, {"port", 465}, {"security", "tls"}}},
                       {"generation", generation.toStdString()},
                       {"expires_at", QDateTime::currentSecsSinceEpoch() + 3600},
                       {"csrf", token2.toStdString()}},
                      headers);
}

// The three exchanges of a sign-in that works.
void signInSteps(ScriptedPeer& peer, const QList<QByteArray>& extraLoginCookies = {}) {
    // The login answer gives the session cookie a new value, s1 becoming s2, and adds the auth
    // cookie. Later requests therefore show whether the jar replaced the old value or kept both.
    QList<QByteArray> loginHeaders{
        "Location: /vo/inbox/?_task=utils&_action=plugin.vostel-mobile-session",
        "Set-Cookie: __Secure-vostel_mail=s2; Path=/vo/inbox/; Secure; HttpOnly",
        "Set-Cookie: __Secure-vostel_mail_auth=a1; Path=/vo/inbox/; Secure; HttpOnly"};
    loginHeaders += extraLoginCookies;
    // These become requests 0, 1 and 2 at the peer. Whatever a test scripts afterwards starts at
    // index 3.
    peer.expectRequest("GET", bootstrapTarget)
        .send(jsonAnswer(
            {{"schema", 1}, {"csrf", token1.toStdString()}},
            {"Set-Cookie: __Secure-vostel_mail=s1; Path=/vo/inbox/; Secure; HttpOnly; SameSite=Lax"}))
        .expectRequest("POST", loginTarget)
        .send(ScriptedPeer::httpResponse(302, {}, {}, loginHeaders))
        .expectRequest("GET", grantTarget)
        .send(grantAnswer());
}

class OwnNetwork : public ::testing::Test {
protected:
    // A skip or a fatal failure here keeps the test body from running, so without the private
    // namespace nothing tries to reach port 443.
    void SetUp() override {
        if (!ownNetwork())
            GTEST_SKIP() << "runs in its own network namespace (see ScriptedWebmail.InItsOwnNetwork)";
        ASSERT_TRUE(forwarder.listen()) << "port 443 is taken: not in a fresh network namespace";
    }
    // Tests call this after queuing their first steps. The port is read once the peer listens. A
    // failed ASSERT leaves just this helper, not the calling test.
    void start() {
        ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
        forwarder.target = peer.port();
    }
    // The Cookie header of a request, counted from 0. An index past the end gives an empty value,
    // so a missing request shows up as a failed comparison rather than a crash.
    QByteArray cookieOf(int request) const { return peer.requests().value(request).header("cookie"); }

    Forwarder forwarder;
    ScriptedPeer peer;
    MemoryVault vault;
    // Holds on to the vault declared above it. Members are built in declaration order and
    // destroyed in reverse, so the vault has to stay first.
    NativeAdmissionService service{vault};
    model::MailAccount account = accountFor(alice);
};

} // namespace

// The one test here that runs in the normal process. It starts this same binary in a new network
// namespace with just the OwnNetwork tests selected, and turns the result of that run into its
// own.
TEST(ScriptedWebmail, InItsOwnNetwork) {
    if (ownNetwork())
        GTEST_SKIP();
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Starting from the full environment hands the child the provider's settings as well; the
    // added variable is what makes ownNetwork() true there.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VOSTEL_ADMISSION_OWN_NETWORK", "1");
    child.setProcessEnvironment(env);
    // Loopback is down in a new namespace and has to be brought up before anything can listen. The
    // argument after the script becomes $0, so the path needs no quoting of its own, and exec
    // replaces the shell, which makes the exit status below that of the test binary.
    child.start("unshare",
                {"--net", "--", "sh", "-c", "ip link set lo up && exec \"$0\" --gtest_filter='OwnNetwork.*'",
                 QCoreApplication::applicationFilePath()});
    // Four minutes for the whole child run, not per test.
    ASSERT_TRUE(child.waitForFinished(240000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ]")) << output.toStdString();
    // Skipped tests leave the exit code at 0. Without this check a child that skipped everything,
    // for instance because the variable did not reach it, would count as a success.
    EXPECT_FALSE(output.contains("SKIPPED")) << output.toStdString();
}

// Runs a full sign-in and sign-out, then compares what the peer recorded: request 0 is the
// bootstrap, 1 the login, 2 the grant and 3 the logout.
TEST_F(OwnNetwork, RequestsCarryExactlyOurHeadersFormsAndCookies) {
    signInSteps(peer);
    peer.expectRequest("POST", logoutTarget)
        .send(ScriptedPeer::httpResponse(
            302, {}, {},
            {"Set-Cookie: __Secure-vostel_mail=; Max-Age=0; Path=/vo/inbox/; Secure",
             "Set-Cookie: __Secure-vostel_mail_auth=; Max-Age=0; Path=/vo/inbox/; Secure"}));
    start();
    // Chosen for the form encoding: a letter that takes two bytes in UTF-8, a space, and the & and
    // = that separate form fields. Expected on the wire is p%C3%A4ss+w%26rd%3D.
    const QString password = QString::fromUtf8("p\xc3\xa4ss w&rd=");
    ASSERT_EQ(outcome(service.signIn(account, password)), succeeded());
    ASSERT_EQ(outcome(service.signOut(account)), succeeded());
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();

    const auto requests = peer.requests();
    // Fatal, because the checks below index the list directly.
    ASSERT_EQ(requests.size(), 4);
    // Our three headers on every request; the rest is what Qt's HTTP layer itself sends.
    const QSet<QByteArray> transport{"host", "connection", "accept-encoding", "accept-language",
                                     "content-length"};
    for (const auto& r : requests) {
        EXPECT_EQ(r.header("accept"), "application/json");
        EXPECT_EQ(r.header("cache-control"), "no-store");
        EXPECT_EQ(r.header("user-agent"), "VostelMailWindows/1.1.0");
        for (const auto& [name, value] : r.headers) {
            // Header names are case-insensitive in HTTP, and the set above is in lower case.
            const QByteArray n = name.toLower();
            // A content type is accepted on POST alone, so a GET that carries one fails. Cookies
            // pass here and are compared by value further down.
            EXPECT_TRUE(transport.contains(n) || n == "accept" || n == "cache-control" || n == "user-agent" ||
                        n == "cookie" || (n == "content-type" && r.method == "POST"))
                << "unexpected header " << name.toStdString();
        }
    }
    // Null means that the header is absent, not merely empty: a fresh account has no cookie to
    // send.
    EXPECT_TRUE(requests[0].header("cookie").isNull());
    EXPECT_EQ(requests[1].header("cookie"), "__Secure-vostel_mail=s1");
    EXPECT_EQ(requests[1].header("content-type"), "application/x-www-form-urlencoded");
    // Compared as one string, so the order of the fields counts too. The _url value is itself a
    // query and is encoded once more: %3D and %26 decode to = and &, which gives
    // _task=utils&_action=plugin.vostel-mobile-session, the query of the grant target.
    EXPECT_EQ(requests[1].body,
              "_task=login&_action=login&_user=alice%40vostel.test&_pass=p%C3%A4ss+w%26rd%3D&_token=" +
                  token1 + "&_url=_task%3Dutils%26_action%3Dplugin.vostel-mobile-session");
    // The session cookie was replaced in place; the auth cookie came after it.
    EXPECT_EQ(requests[2].header("cookie"), "__Secure-vostel_mail=s2; __Secure-vostel_mail_auth=a1");
    // The logout has to use the token from the grant, not the older one from the bootstrap.
    EXPECT_EQ(requests[3].body, "_task=logout&_token=" + token2);
    EXPECT_FALSE(vault.sessions.contains(account.id()));
}

// The effect of a Set-Cookie shows one request later. Requests 0 to 2 are the sign-in and 3 to 5
// the three authorize calls, so the cookie set in the answer to request 3 is checked in request 4,
// and so on.
TEST_F(OwnNetwork, MaxAgeZeroDeletesNegativeKeepsPastExpiryDeletes) {
    signInSteps(peer);
    peer.expectRequest("GET", grantTarget)
        .send(grantAnswer({"Set-Cookie: __Secure-vostel_mail_auth=a2; Max-Age=-1; Secure"}))
        .expectRequest("GET", grantTarget)
        .send(grantAnswer({"Set-Cookie: __Secure-vostel_mail_auth=gone; Max-Age=0; Secure"}))
        .expectRequest("GET", grantTarget)
        .send(grantAnswer(
            {"Set-Cookie: __Secure-vostel_mail=gone; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Secure"}));
    start();
    ASSERT_EQ(outcome(service.signIn(account, "pw")), succeeded());
    // Each call has to reach the webmail, although the grant from the sign-in is still valid for
    // an hour; otherwise the scripted answers would not be used up.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(outcome(service.authorize(account)), succeeded()) << i;
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
    EXPECT_EQ(cookieOf(3), "__Secure-vostel_mail=s2; __Secure-vostel_mail_auth=a1");
    EXPECT_EQ(cookieOf(4), "__Secure-vostel_mail=s2; __Secure-vostel_mail_auth=a2"); // Max-Age=-1 kept it
    EXPECT_EQ(cookieOf(5), "__Secure-vostel_mail=s2");                               // Max-Age=0 removed it
    // The expiry in the past removed the last one: the saved session has no cookie left, and
    // the next authorize asks for a sign-in without sending anything.
    EXPECT_EQ(json::parse(vault.sessions.value(account.id()).toStdString())["cookies"], json::array());
    EXPECT_EQ(outcome(service.authorize(account)), reauth(Texts::signInAgain));
    // Three requests from the sign-in and three from the loop; the fourth authorize added none.
    EXPECT_EQ(peer.requests().size(), 6);
}

TEST_F(OwnNetwork, ExpiredSavedCookiesAreNotSent) {
    signInSteps(peer);
    peer.expectRequest("GET", grantTarget).send(grantAnswer());
    start();
    ASSERT_EQ(outcome(service.signIn(account, "pw")), succeeded());
    // Restart with a saved session whose auth cookie has expired meanwhile.
    json saved = json::parse(vault.sessions.value(account.id()).toStdString());
    // Cookies are saved in the order in which they were first set, so index 0 is the session
    // cookie and index 1 the auth cookie. The entry keeps its value a1 and gets an expiry long
    // past.
    saved["cookies"][1] = "__Secure-vostel_mail_auth=a1; Expires=Thu, 01 Jan 2004 00:00:00 GMT; Secure";
    vault.sessions.insert(account.id(), QString::fromStdString(saved.dump()));
    // A second service shares nothing with the first but the vault, so it has to build its cookies
    // from the edited session.
    NativeAdmissionService restarted(vault);
    EXPECT_EQ(outcome(restarted.authorize(account)), succeeded());
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
    // Request 3 is the first one after the sign-in. The session cookie is still sent, so one
    // expired entry does not discard the rest.
    EXPECT_EQ(cookieOf(3), "__Secure-vostel_mail=s2");
}

TEST_F(OwnNetwork, OtherCookiesAreIgnoredEvenInsecure) {
    // One foreign cookie lacks Secure and the other has it. Neither may make the sign-in fail, and
    // neither may appear in the grant request that directly follows the login answer.
    signInSteps(peer, {"Set-Cookie: tracking=1; Path=/", "Set-Cookie: __Host-other=2; Secure; Path=/"});
    start();
    ASSERT_EQ(outcome(service.signIn(account, "pw")), succeeded());
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
    EXPECT_EQ(cookieOf(2), "__Secure-vostel_mail=s2; __Secure-vostel_mail_auth=a1");
}

// Separates two kinds of bad answer with status 200. A body declared as application/json that
// cannot be used gives a failure to verify; any other content type counts as no grant at all and
// asks for a new sign-in, even when the body itself would parse.
TEST_F(OwnNetwork, GrantBodiesThatAreNotAJsonObject) {
    struct Case {
        QByteArray contentType;
        // In the cases below, \xc3 announces a two-byte character but \x28 is a plain parenthesis
        // and cannot continue it, while \xff and \xfe occur nowhere in valid UTF-8.
        QByteArray body;
        Outcome expected;
    } cases[] = {
        {"application/json", "[1]", failed(Texts::notVerified)},
        {"application/json", "\"text\"", failed(Texts::notVerified)},
        {"application/json", "{\"schema\":", failed(Texts::notVerified)},
        {"application/json", "", failed(Texts::notVerified)},
        {"application/json", "{\"schema\":1,\"mailbox\":\"\xc3\x28\"}",
         failed(Texts::notVerified)}, // not UTF-8
        {"application/json", "\xff\xfe{}", failed(Texts::notVerified)},
        {"text/json", "{}", reauth(Texts::withdrawn)}, // not JSON by its type: no object at all
        {"application/json-seq", "{}", reauth(Texts::withdrawn)},
        {{}, "{}", reauth(Texts::withdrawn)},
    };
    signInSteps(peer);
    // Queues one answer per case, in the same order in which the loop further down consumes them.
    for (const auto& c : cases)
        peer.expectRequest("GET", grantTarget).send(ScriptedPeer::httpResponse(200, c.contentType, c.body));
    // A login answer of 200 whose grant answer is a 302.
    peer.expectRequest("GET", bootstrapTarget)
        .send(jsonAnswer({{"schema", 1}, {"csrf", token1.toStdString()}}))
        .expectRequest("POST", loginTarget)
        .send(jsonAnswer(json::object(), {"Set-Cookie: __Secure-vostel_mail=s9; Secure"}))
        .expectRequest("GET", grantTarget)
        .send(ScriptedPeer::httpResponse(302, {}, {}, {"Location: /vo/inbox/?_task=login"}));
    start();
    ASSERT_EQ(outcome(service.signIn(account, "pw")), succeeded());
    // Every case needs a request of its own, so the saved session must survive each bad answer,
    // including those that ask for a sign-in. If one of them dropped it, the next authorize would
    // send nothing and the peer would not finish.
    for (const auto& c : cases)
        EXPECT_EQ(outcome(service.authorize(account)), c.expected) << c.body.toStdString();
    // The redirect counts as a missing grant and is not followed; the script has no step for its
    // target.
    EXPECT_EQ(outcome(service.signIn(account, "pw")), reauth(Texts::withdrawn));
    EXPECT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
}

// Signs in through the normal peer, then puts a peer with another certificate behind the same
// address and checks that authorize fails without sending a request or touching the saved session.
TEST_F(OwnNetwork, UntrustedCertificateIsUnavailableAndResetsTheClient) {
    signInSteps(peer);
    start();
    ASSERT_EQ(outcome(service.signIn(account, "pw")), succeeded());

    QTemporaryDir dir;
    const QString cert = dir.filePath("c.pem"), key = dir.filePath("k.pem");
    // The certificate is self-signed but carries the right host name, so the name check alone
    // would pass and the refusal has to come from the missing link to a known CA.
    ASSERT_EQ(QProcess::execute("openssl",
                                {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                 "-nodes", "-days", "1", "-subj", "/CN=" VOSTEL_WEBMAIL_HOST, "-addext",
                                 "subjectAltName=DNS:" VOSTEL_WEBMAIL_HOST, "-keyout", key, "-out", cert}),
              0);
    QFile c(cert), k(key);
    ASSERT_TRUE(c.open(QIODevice::ReadOnly) && k.open(QIODevice::ReadOnly));
    ScriptedPeer impostor;
    // The key type has to match the P-256 key generated above.
    impostor.setIdentity(QSslCertificate(c.readAll()), QSslKey(k.readAll(), QSsl::Ec));
    // A valid grant is ready, so if the handshake were accepted authorize would succeed and the
    // test would fail.
    impostor.expectRequest("GET", grantTarget).send(grantAnswer());
    ASSERT_TRUE(impostor.listen());
    // The new target is set before the old connections are dropped, so a reconnect can reach just
    // the impostor. Without the drop, the client could reuse a pooled connection to the first peer
    // and never see the new certificate.
    forwarder.target = impostor.port();
    forwarder.dropAll();

    // Taken before the failing call, to compare with the state after it.
    const auto client = AdmissionTestAccess::client(service, account.id());
    const QString saved = vault.sessions.value(account.id());
    // A plain failure and not a request to sign in again: the webmail could not be reached, which
    // says nothing about the session.
    EXPECT_EQ(outcome(service.authorize(account)), failed(Texts::unavailable));
    EXPECT_NE(AdmissionTestAccess::client(service, account.id()), client);
    // The handshake ended before any HTTP was sent, so the cookies did not reach the other peer.
    EXPECT_TRUE(impostor.requests().isEmpty());
    // The stored session is unchanged, cookies included.
    EXPECT_EQ(vault.sessions.value(account.id()), saved);
}
