// The SMTP client against the sandbox's Postfix (real submission on 465) and against scripted
// peers for what Postfix will not do.
#include "app/net/smtp/smtp_client.h"

#include "support/async_test.h"
#include "support/scripted_peer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslKey>
#include <QTemporaryDir>
#include <QUuid>

using namespace vostel::smtp;
using namespace std::chrono_literals;
using vostel::test::run;
using vostel::test::ScriptedPeer;

namespace {

// Drives SmtpClient from connection and sign-in through a mail transaction to disconnect. The
// RealServer tests submit to the sandbox's mail host and then read the recipients' Maildir folders
// on disk, telling messages apart by a fresh marker. The tests with a ScriptedPeer queue the lines
// a server expects and answers, so that refusals, stalls, dropped lines and malformed replies
// happen on cue. The usual order is connectToHost, ehlo, authenticatePlain, sendMail. A refused
// transaction makes sendMail return false, broken connections and failed sign-ins throw SmtpError,
// and unusable arguments throw std::invalid_argument.
const QString mailHost = QStringLiteral(VOSTEL_MAIL_HOST);
const QString clientDomain = QStringLiteral(VOSTEL_WEBMAIL_HOST);

struct User {
    QString email;
    QString password;
};

// $VOSTEL_SANDBOX_USERS names a JSON file (or holds the JSON itself).
std::vector<User> sandboxUsers() {
    QByteArray raw = qgetenv("VOSTEL_SANDBOX_USERS");
    // Inline JSON is recognised by its opening bracket; anything else is taken as a path. An unset
    // variable also lands here: the path is empty, the open fails and the caller gets no users.
    if (!raw.trimmed().startsWith('[')) {
        QFile f(QString::fromLocal8Bit(raw));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        raw = f.readAll();
    }
    std::vector<User> users;
    // Text that is not a JSON array parses to an empty array, so it shows up as too few users in
    // SetUp rather than as an error here.
    for (const auto& v : QJsonDocument::fromJson(raw).array())
        users.push_back({v.toObject().value("email").toString(), v.toObject().value("password").toString()});
    return users;
}

// Messages delivered to a user, read straight from the sandbox's mail store.
QList<QByteArray> delivered(const QString& email) {
    const QString local = email.section('@', 0, 0), domain = email.section('@', 1);
    const QString root =
        qEnvironmentVariable("VOSTEL_SANDBOX_DIR") + "/mail/" + domain + "/" + local + "/Maildir";
    QList<QByteArray> out;
    // Maildir keeps fresh mail in new and moves it to cur once a mail reader has seen it, so both
    // are searched. A folder that does not exist yet yields no files and reads as an empty
    // mailbox.
    for (const char* sub : {"/new", "/cur"}) {
        QDirIterator it(root + sub, QDir::Files);
        while (it.hasNext()) {
            QFile f(it.next());
            if (f.open(QIODevice::ReadOnly))
                out.append(f.readAll());
        }
    }
    return out;
}

// Waits for the message carrying `marker` to reach the user's INBOX.
QByteArray awaitDelivery(const QString& email, const QByteArray& marker) {
    QByteArray found;
    // Delivery goes on after the server has accepted a message, so the store is polled. The result
    // of the wait is not checked: on timeout `found` is still empty, and callers test for that.
    vostel::test::spinUntil(
        [&]() {
            for (const auto& m : delivered(email))
                if (m.contains(marker))
                    found = m;
            return !found.isEmpty();
        },
        10000);
    return found;
}

// The marker goes into the subject, the Message-Id and the body. `extra` lands in the middle of
// the header block, so it must consist of whole header lines, each ending in a newline. The text
// itself ends in a newline, which lets tests append further body lines.
QByteArray message(const QString& from, const QString& to, const QByteArray& marker,
                   const QByteArray& extra = {}) {
    return "From: " + from.toUtf8() + "\nTo: " + to.toUtf8() + "\nSubject: " + marker + "\n" + extra +
           "Message-Id: <" + marker +
           "@vostel.test>\nMIME-Version: 1.0\n"
           "Content-Type: text/plain; charset=utf-8\n\nHello " +
           marker + "\n";
}

QByteArray newMarker() {
    // Id128 prints the UUID as 32 hex digits without braces or hyphens, so the marker can stand
    // unquoted in a Message-Id.
    return "m" + QUuid::createUuid().toByteArray(QUuid::Id128);
}

// The user is taken by value so that the coroutine keeps its own copy while suspended. The client
// is held by reference and must outlive the task.
QCoro::Task<void> signIn(SmtpClient& client, User user) {
    co_await client.connectToHost(mailHost, 465);
    co_await client.ehlo();
    co_await client.authenticatePlain(user.email, user.email, user.password);
}

// Runs the task to its end and reports which kind of SmtpError it threw. If nothing is thrown, the
// test is already marked as failed, and Protocol is returned just to have a value. Exceptions of
// other types pass through to the caller.
template <typename T> SmtpError::Kind failureKind(QCoro::Task<T> task) {
    try {
        run(std::move(task));
    } catch (const SmtpError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "expected an SmtpError";
    return SmtpError::Kind::Protocol;
}

class RealServer : public ::testing::Test {
protected:
    void SetUp() override {
        users = sandboxUsers();
        // A fatal failure in SetUp returns before the indexing below and keeps the test body from
        // running, so tests can rely on three filled users.
        ASSERT_GE(users.size(), 3u) << "run inside sandbox/with-provider";
        alice = users[0];
        bob = users[1];
        carol = users[2];
    }
    std::vector<User> users;
    User alice, bob, carol;
};

} // namespace

TEST_F(RealServer, DeliversToEveryRecipientWithStuffedDotsAndNoBcc) {
    SmtpClient client(clientDomain);
    run(signIn(client, alice));
    EXPECT_TRUE(client.extensions().contains("AUTH"));
    const QByteArray marker = newMarker();
    // Carol appears in the Bcc field and in the recipient list passed to sendMail. Delivery
    // follows the list, so she must get the message even though the field is stripped.
    QByteArray msg = message(alice.email, bob.email, marker, "Bcc: " + carol.email.toUtf8() + "\n");
    // The first appended line is a lone dot, which would end DATA early if sent as it is. The last
    // line has no newline, so the client has to complete it before the terminating dot.
    msg += ".\n..two dots\n.leading\nlast line";
    EXPECT_TRUE(run(client.sendMail(alice.email, {bob.email, carol.email}, msg)));
    run(client.disconnect());
    EXPECT_FALSE(client.isConnected());

    for (const auto& who : {bob, carol}) {
        const QByteArray got = awaitDelivery(who.email, marker);
        ASSERT_FALSE(got.isEmpty()) << who.email.toStdString();
        // The store may use either line ending. The lone dot must come back as a single one.
        EXPECT_TRUE(got.contains("\n.\n") || got.contains("\n.\r\n"));
        // Two dots travel as three and the server removes one, so exactly the original two must be
        // stored.
        EXPECT_TRUE(got.contains("\n..two dots"));
        EXPECT_TRUE(got.contains("\n.leading"));
        EXPECT_TRUE(got.contains("last line"));
        EXPECT_FALSE(got.contains("Bcc:")) << "the Bcc field must not travel";
    }
}

TEST_F(RealServer, WrongPasswordIsRefusedAtAuth) {
    SmtpClient client(clientDomain);
    run(client.connectToHost(mailHost, 465));
    run(client.ehlo());
    // Caught by hand because failureKind returns just the kind, and the reply code matters here as
    // well.
    try {
        run(client.authenticatePlain(alice.email, alice.email, alice.password + "x"));
        FAIL() << "a wrong password was accepted";
    } catch (const SmtpError& e) {
        EXPECT_EQ(e.kind(), SmtpError::Kind::Rejected);
        EXPECT_EQ(e.code(), 535);
    }
}

TEST_F(RealServer, RefusedRecipientResetsAndTheNextTransactionWorks) {
    SmtpClient client(clientDomain);
    run(signIn(client, alice));
    const QByteArray lost = newMarker();
    // Bob is a valid recipient, yet one refused address fails the whole transaction, so he must
    // not receive this message either. The refusal comes back as false, not as an exception.
    EXPECT_FALSE(run(client.sendMail(alice.email, {bob.email, "nobody@vostel.test"},
                                     message(alice.email, bob.email, lost))));
    // After RSET the same connection carries the next message.
    const QByteArray marker = newMarker();
    EXPECT_TRUE(run(client.sendMail(alice.email, {bob.email}, message(alice.email, bob.email, marker))));
    run(client.disconnect());
    EXPECT_FALSE(awaitDelivery(bob.email, marker).isEmpty());
    // Looked up after the later message has arrived; checked straight after the refusal, a missing
    // message would prove little.
    for (const auto& m : delivered(bob.email))
        EXPECT_FALSE(m.contains(lost)) << "the refused transaction was delivered";
}

TEST_F(RealServer, AnotherUsersSenderAddressIsRefused) {
    SmtpClient client(clientDomain);
    run(signIn(client, alice));
    // Signed in as alice but sending as bob: the server ties the sender address to the login, and
    // the client reports its refusal as false.
    EXPECT_FALSE(
        run(client.sendMail(bob.email, {carol.email}, message(bob.email, carol.email, newMarker()))));
    run(client.disconnect());
}

TEST_F(RealServer, EightBitMessageTravelsWithBody8BitMime) {
    SmtpClient client(clientDomain);
    run(signIn(client, alice));
    // The server has to offer the extension for this test to mean anything. The MAIL parameter
    // itself is checked against a scripted peer in EightBitMessageAsksForBody8BitMime.
    ASSERT_TRUE(client.extensions().contains("8BITMIME"));
    const QByteArray marker = newMarker();
    QByteArray msg = message(alice.email, bob.email, marker);
    // The extra field is slipped in directly after the charset line, so it stays inside the header
    // block.
    msg.replace("charset=utf-8\n", "charset=utf-8\nContent-Transfer-Encoding: 8bit\n");
    // The literal is split because a hex escape takes in every hex digit that follows: without the
    // break, the "e" would be read as part of \x9F.
    msg += "Gr\xC3\xBC\xC3\x9F"
           "e\n";
    EXPECT_TRUE(run(client.sendMail(alice.email, {bob.email}, msg)));
    run(client.disconnect());
    EXPECT_TRUE(awaitDelivery(bob.email, marker)
                    .contains("Gr\xC3\xBC\xC3\x9F"
                              "e"));
}

TEST(SmtpTls, UntrustedCertificateIsRefused) {
    QTemporaryDir dir;
    const QString key = dir.filePath("k.pem"), cert = dir.filePath("c.pem");
    QProcess openssl;
    openssl.setStandardErrorFile(QProcess::nullDevice());
    openssl.start("openssl",
                  {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days",
                   "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-batch"});
    ASSERT_TRUE(openssl.waitForFinished(30000));
    ASSERT_EQ(openssl.exitCode(), 0);
    QFile kf(key), cf(cert);
    ASSERT_TRUE(kf.open(QIODevice::ReadOnly) && cf.open(QIODevice::ReadOnly));
    ScriptedPeer peer;
    peer.setIdentity(QSslCertificate(cf.readAll(), QSsl::Pem), QSslKey(kf.readAll(), QSsl::Rsa));
    peer.sendLine("220 self-signed ESMTP");
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    SmtpClient client(clientDomain);
    // A failed TLS handshake counts as Transport; Rejected is kept for refusals the server states
    // in a reply.
    EXPECT_EQ(failureKind(client.connectToHost(ScriptedPeer::host(), peer.port())),
              SmtpError::Kind::Transport);
    EXPECT_FALSE(client.isConnected());
}

TEST(SmtpTls, ACertificateNamingTheHostOnlyInItsCommonNameIsRefused) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.useCommonNameOnlyIdentity()) << peer.failure().toStdString();
    peer.sendLine("220 common name only ESMTP").expect("EHLO " + clientDomain).sendLine("250 AUTH PLAIN");
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    SmtpClient client(clientDomain);
    EXPECT_EQ(failureKind(client.connectToHost(ScriptedPeer::host(), peer.port())),
              SmtpError::Kind::Transport);
    EXPECT_FALSE(client.isConnected());
    // No command line and no raw data may have reached the peer: the client has to give up before
    // it speaks SMTP.
    EXPECT_TRUE(peer.received().isEmpty());
    EXPECT_TRUE(peer.rawReceived().isEmpty());
}

// Scripted peers: a short reply limit keeps stalls quick.
class Scripted : public ::testing::Test {
protected:
    // The first limit covers connecting up to and including the greeting, the second the wait for
    // a reply to a command.
    static constexpr SmtpLimits quick{2000ms, 600ms};

    // Queues the opening of the conversation, to which a test adds its own steps before calling
    // listen(). A hyphen after the code means more lines follow and a space marks the last one, so
    // the client must read both greeting lines before it sends EHLO.
    void greetAndAuth() {
        peer.sendLine("220-mail.vostel.test ESMTP")
            .sendLine("220 ready")
            .expect("EHLO " + clientDomain)
            .sendLine("250-mail.vostel.test")
            .sendLine("250-8BITMIME")
            .sendLine("250 AUTH PLAIN")
            .expectPrefix("AUTH PLAIN ")
            .sendLine("235 2.7.0 ok");
    }
    // The client's half of greetAndAuth(). It needs listen() to have succeeded, since it asks the
    // peer for its port.
    QCoro::Task<void> start(SmtpClient& client) {
        co_await client.connectToHost(ScriptedPeer::host(), peer.port());
        co_await client.ehlo();
        co_await client.authenticatePlain("a@vostel.test", "a@vostel.test", "pw");
    }
    void listen() { ASSERT_TRUE(peer.listen()) << peer.failure().toStdString(); }

    ScriptedPeer peer;
};

TEST_F(Scripted, FullTransactionInOrderWithMultiLineReplies) {
    greetAndAuth();
    // The second RCPT reply spans two lines. A client that stopped at "250-still" would take the
    // following "250 ok" as the answer to DATA.
    peer.expect("MAIL FROM:<a@vostel.test>")
        .sendLine("250 ok")
        .expect("RCPT TO:<b@vostel.test>")
        .sendLine("250 ok")
        .expect("RCPT TO:<c@vostel.test>")
        .sendLine("250-still")
        .sendLine("250 ok")
        .expect("DATA")
        .sendLine("354 go")
        .expectUntil("\r\n.\r\n")
        .sendLine("250 queued")
        .expect("QUIT")
        .sendLine("221 bye")
        .expectClose();
    listen();
    SmtpClient client(clientDomain, quick);
    run(start(client));
    EXPECT_TRUE(
        run(client.sendMail("a@vostel.test", {"b@vostel.test", "c@vostel.test"}, "Subject: x\n\n.\nbody")));
    run(client.disconnect());
    EXPECT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
    ASSERT_EQ(peer.rawReceived().size(), 1);
    // Each \n became \r\n, the lone dot was doubled, and the unfinished last line got its line end
    // before the closing dot.
    EXPECT_EQ(peer.rawReceived()[0], QByteArray("Subject: x\r\n\r\n..\r\nbody\r\n.\r\n"));
    // PLAIN carried the address twice and the password.
    const QString auth = peer.received().filter("AUTH PLAIN ").value(0);
    // "AUTH PLAIN " is 11 characters long; the rest is Base64. The length is spelled out because
    // the literal contains NUL bytes, at which it would otherwise be cut: 13 + 1 + 13 + 1 + 2 =
    // 30.
    EXPECT_EQ(QByteArray::fromBase64(auth.mid(11).toLatin1()),
              QByteArray("a@vostel.test\0a@vostel.test\0pw", 30));
}

TEST_F(Scripted, EightBitMessageAsksForBody8BitMime) {
    greetAndAuth();
    // The parameter is expected because the body has bytes above 127 and greetAndAuth() offers
    // 8BITMIME. The plain ASCII message in FullTransactionInOrderWithMultiLineReplies goes out
    // without it.
    peer.expect("MAIL FROM:<a@vostel.test> BODY=8BITMIME")
        .sendLine("250 ok")
        .expect("RCPT TO:<b@vostel.test>")
        .sendLine("250 ok")
        .expect("DATA")
        .sendLine("354 go")
        .expectUntil("\r\n.\r\n")
        .sendLine("250 ok");
    listen();
    SmtpClient client(clientDomain, quick);
    run(start(client));
    EXPECT_TRUE(run(client.sendMail("a@vostel.test", {"b@vostel.test"},
                                    "Subject: x\n\nGr\xC3\xBC\xC3\x9F"
                                    "e\n")));
    EXPECT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
}

TEST_F(Scripted, RefusalAtEachStepIsFollowedByRset) {
    struct Case {
        const char* name;
        std::function<void(ScriptedPeer&)> steps;
    };
    // Two recipients; a refusal stops the transaction where it happens.
    const Case cases[] = {
        {"MAIL", [](ScriptedPeer& p) { p.expectPrefix("MAIL FROM:").sendLine("553 5.7.1 not yours"); }},
        {"RCPT",
         [](ScriptedPeer& p) {
             // The second recipient is accepted, yet RSET must come next and not DATA.
             p.expectPrefix("MAIL FROM:")
                 .sendLine("250 ok")
                 .expect("RCPT TO:<b@vostel.test>")
                 .sendLine("550 5.1.1 unknown")
                 // Every recipient is asked, so all refused ones can be named at once.
                 .expect("RCPT TO:<c@vostel.test>")
                 .sendLine("250 ok");
         }},
        {"DATA",
         [](ScriptedPeer& p) {
             p.expectPrefix("MAIL FROM:")
                 .sendLine("250 ok")
                 .expect("RCPT TO:<b@vostel.test>")
                 .sendLine("250 ok")
                 .expect("RCPT TO:<c@vostel.test>")
                 .sendLine("250 ok")
                 .expect("DATA")
                 .sendLine("554 no");
         }},
        {"final",
         [](ScriptedPeer& p) {
             // The latest possible refusal: the whole message has been sent, and the reply to the
             // final dot still turns it down.
             p.expectPrefix("MAIL FROM:")
                 .sendLine("250 ok")
                 .expect("RCPT TO:<b@vostel.test>")
                 .sendLine("250 ok")
                 .expect("RCPT TO:<c@vostel.test>")
                 .sendLine("250 ok")
                 .expect("DATA")
                 .sendLine("354 go")
                 .expectUntil("\r\n.\r\n")
                 .sendLine("552 too big");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer p;
        p.sendLine("220 ready")
            .expectPrefix("EHLO ")
            .sendLine("250 x")
            .expectPrefix("AUTH PLAIN ")
            .sendLine("235 ok");
        c.steps(p);
        // Appended to every case, so waitFinished() below fails if the client skips RSET or sends
        // some other command first.
        p.expect("RSET").sendLine("250 reset");
        ASSERT_TRUE(p.listen());
        SmtpClient client(clientDomain, quick);
        run(client.connectToHost(ScriptedPeer::host(), p.port()));
        run(client.ehlo());
        run(client.authenticatePlain("a@vostel.test", "a@vostel.test", "pw"));
        EXPECT_FALSE(
            run(client.sendMail("a@vostel.test", {"b@vostel.test", "c@vostel.test"}, "Subject: x\n\nx\n")));
        EXPECT_TRUE(p.waitFinished()) << p.failure().toStdString();
        // A refusal given in a proper reply leaves the connection open, unlike a timeout or a
        // malformed reply.
        EXPECT_TRUE(client.isConnected());
    }
}

TEST_F(Scripted, LineDroppedAfterTheFinalDotIsATransportFailure) {
    greetAndAuth();
    peer.expectPrefix("MAIL FROM:")
        .sendLine("250 ok")
        .expectPrefix("RCPT TO:")
        .sendLine("250 ok")
        .expect("DATA")
        .sendLine("354 go")
        .expectUntil("\r\n.\r\n")
        .closeNow();
    listen();
    SmtpClient client(clientDomain, quick);
    run(start(client));
    // Without a reply to the final dot the client cannot know whether the message was accepted. It
    // must throw, because false would claim a definite refusal.
    EXPECT_EQ(failureKind(client.sendMail("a@vostel.test", {"b@vostel.test"}, "Subject: x\n\nx\n")),
              SmtpError::Kind::Transport);
    EXPECT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
}

TEST_F(Scripted, StallsRunIntoTheTimeLimits) {
    {
        SCOPED_TRACE("silent after TLS: the connect limit covers the greeting");
        ScriptedPeer p;
        p.stall();
        ASSERT_TRUE(p.listen());
        // The other limit is far longer, so the bound holds however loaded the machine is.
        SmtpClient client(clientDomain, {300ms, 60000ms});
        QElapsedTimer t;
        t.start();
        EXPECT_EQ(failureKind(client.connectToHost(ScriptedPeer::host(), p.port())),
                  SmtpError::Kind::Timeout);
        // The bound lies between the two limits of 300 ms and 60000 ms, so passing shows that the
        // connect limit ended the wait.
        EXPECT_LT(t.elapsed(), 30000);
        EXPECT_FALSE(client.isConnected());
    }
    {
        SCOPED_TRACE("no answer to MAIL FROM");
        ScriptedPeer p;
        p.sendLine("220 ready")
            .expectPrefix("EHLO ")
            .sendLine("250 x")
            .expectPrefix("AUTH PLAIN ")
            .sendLine("235 ok")
            .expectPrefix("MAIL FROM:")
            .stall();
        ASSERT_TRUE(p.listen());
        SmtpClient client(clientDomain, quick);
        run(client.connectToHost(ScriptedPeer::host(), p.port()));
        run(client.ehlo());
        run(client.authenticatePlain("a@vostel.test", "a@vostel.test", "pw"));
        // Closing matters because a late reply could otherwise arrive during the next command and
        // be taken for its answer.
        EXPECT_EQ(failureKind(client.sendMail("a@vostel.test", {"b@vostel.test"}, "x\n")),
                  SmtpError::Kind::Timeout);
        EXPECT_FALSE(client.isConnected()) << "a timed-out connection is closed";
    }
}

TEST_F(Scripted, ContinuationAfterAuthIsCancelled) {
    // The initial response already carried the credentials, so a 334 asking for more leaves the
    // client nothing to add. It cancels the exchange with "*", and the 501 that follows becomes
    // the Rejected error.
    peer.sendLine("220 ready")
        .expectPrefix("EHLO ")
        .sendLine("250 x")
        .expectPrefix("AUTH PLAIN ")
        .sendLine("334 ")
        .expect("*")
        .sendLine("501 cancelled");
    listen();
    SmtpClient client(clientDomain, quick);
    run(client.connectToHost(ScriptedPeer::host(), peer.port()));
    run(client.ehlo());
    EXPECT_EQ(failureKind(client.authenticatePlain("a", "a", "pw")), SmtpError::Kind::Rejected);
    EXPECT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
}

TEST_F(Scripted, MalformedOrUninvitedRepliesAreProtocolFailures) {
    {
        ScriptedPeer p;
        // "250-x" promises another reply line, but "hello" has no reply code, so the reply cannot
        // be completed.
        p.sendLine("220 ready").expectPrefix("EHLO ").sendLine("250-x").sendLine("hello");
        ASSERT_TRUE(p.listen());
        SmtpClient client(clientDomain, quick);
        run(client.connectToHost(ScriptedPeer::host(), p.port()));
        EXPECT_EQ(failureKind(client.ehlo()), SmtpError::Kind::Protocol);
        EXPECT_FALSE(client.isConnected());
    }
    {
        // A reply for a command not yet sent must not be taken as that command's answer.
        ScriptedPeer p;
        p.sendLine("220 ready").expectPrefix("EHLO ").sendLine("250 x").sendLine("235 ok too early");
        ASSERT_TRUE(p.listen());
        SmtpClient client(clientDomain, quick);
        run(client.connectToHost(ScriptedPeer::host(), p.port()));
        run(client.ehlo());
        // Gives the early 235 time to arrive before AUTH is sent. Without this pause it could come
        // in after the command and pass for a successful sign-in.
        vostel::test::pump(100);
        EXPECT_EQ(failureKind(client.authenticatePlain("a", "a", "pw")), SmtpError::Kind::Protocol);
    }
    {
        ScriptedPeer p;
        // A well-formed refusal in place of the greeting is Rejected, not Protocol, and already
        // fails connectToHost.
        p.sendLine("554 go away");
        ASSERT_TRUE(p.listen());
        SmtpClient client(clientDomain, quick);
        EXPECT_EQ(failureKind(client.connectToHost(ScriptedPeer::host(), p.port())),
                  SmtpError::Kind::Rejected);
    }
}

TEST_F(Scripted, DisconnectDuringACommandClosesTheLineAndTheCommandFails) {
    greetAndAuth();
    peer.expectPrefix("MAIL FROM:").stall();
    listen();
    // The reply limit of 20000 ms is far above the 2000 ms wait below, so the command's failure
    // must come from disconnect() and not from a timeout.
    SmtpClient client(clientDomain, {2000ms, 20000ms});
    run(start(client));
    // Sharing the task gives the test a handle it can poll while it carries on; run() would block
    // until the command ended.
    auto pending = vostel::async::share(client.sendMail("a@vostel.test", {"b@vostel.test"}, "x\n"));
    // Lets the client reach the stalled wait for the MAIL reply, so that disconnect() meets a
    // command in progress.
    vostel::test::pump(100);
    run(client.disconnect());
    EXPECT_FALSE(client.isConnected());
    ASSERT_TRUE(vostel::test::spinUntil([&]() { return pending.isReady(); }, 2000));
    EXPECT_TRUE(pending.hasFailed());
}

TEST_F(Scripted, DestroyingTheClientEndsWaitingWork) {
    greetAndAuth();
    peer.expectPrefix("MAIL FROM:").stall();
    listen();
    // Held by pointer so that the test can destroy the client while sendMail is still suspended.
    auto client = std::make_unique<SmtpClient>(clientDomain, SmtpLimits{2000ms, 20000ms});
    run(start(*client));
    auto pending = vostel::async::share(client->sendMail("a@vostel.test", {"b@vostel.test"}, "x\n"));
    vostel::test::pump(100);
    client.reset();
    // The waiting task must end with a failure soon after its client is gone, neither hanging nor
    // running on until the 20000 ms limit.
    ASSERT_TRUE(vostel::test::spinUntil([&]() { return pending.isReady(); }, 2000));
    EXPECT_TRUE(pending.hasFailed());
}

TEST(SmtpArguments, UnsafeTextNeverReachesTheWire) {
    // The domain is checked in the constructor, before any connection exists: its line break would
    // turn the rest into a command of its own after EHLO.
    EXPECT_THROW(SmtpClient("bad domain\r\nQUIT"), std::invalid_argument);
    ScriptedPeer p;
    p.sendLine("220 ready")
        .expectPrefix("EHLO ")
        .sendLine("250 x")
        .expectPrefix("AUTH PLAIN ")
        .sendLine("235 ok");
    ASSERT_TRUE(p.listen());
    SmtpClient client(clientDomain, {2000ms, 600ms});
    run(client.connectToHost(ScriptedPeer::host(), p.port()));
    run(client.ehlo());
    run(client.authenticatePlain("a", "a", "pw"));
    // Placed between the angle brackets of RCPT TO, this address would close them and add a second
    // RCPT line for another recipient. The exception is not an SmtpError, so failureKind cannot be
    // used.
    EXPECT_THROW(run(client.sendMail("a@vostel.test", {"b@vostel.test>\r\nRCPT TO:<c@vostel.test"}, "x\n")),
                 std::invalid_argument);
    EXPECT_THROW(run(client.sendMail("a@vostel.test", {}, "x\n")), std::invalid_argument);
    // The script ends after sign-in, so it finishes although neither sendMail call adds anything
    // to the conversation.
    EXPECT_TRUE(p.waitFinished()) << p.failure().toStdString();
    EXPECT_FALSE(p.receivedLineStartingWith("MAIL")) << "nothing was sent for a refused argument";
}
