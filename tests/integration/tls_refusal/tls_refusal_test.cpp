// Every protocol client against servers it must refuse: a certificate for another host, one whose
// extended key usage allows client use only, an expired and a not yet valid one, and a server that
// does not speak TLS at all. Each is
// refused before the password is sent: no server ever receives a byte of it.
#include "support/async_test.h"
#include "support/scripted_peer.h"

#include "app/net/https/https_client.h"
#include "app/net/imap/imap_client.h"
#include "app/net/imap/imap_error.h"
#include "app/net/smtp/smtp_client.h"

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>

using namespace vostel;
using namespace std::chrono_literals;
using test::ScriptedPeer;

namespace {

const QByteArray password = "s3cret-Pa55word";

// Signs in on each protocol the way the gateway and admission do; true when it got through.
bool imapSignIn(quint16 port) {
    imap::ImapClient client(2s, 2s);
    try {
        test::run(client.connectToHost(QStringLiteral("127.0.0.1"), port, 3s));
        test::run(client.login(QStringLiteral("user@vostel.test"), QString::fromLatin1(password)));
        return true;
    } catch (const imap::ImapError&) {
        return false;
    }
}

bool smtpSignIn(quint16 port) {
    smtp::SmtpClient client(QStringLiteral("client.vostel.test"));
    try {
        test::run(client.connectToHost(QStringLiteral("127.0.0.1"), port));
        test::run(client.authenticatePlain(QString(), QStringLiteral("user@vostel.test"),
                                           QString::fromLatin1(password)));
        return true;
    } catch (const smtp::SmtpError&) {
        return false;
    }
}

QCoro::Task<void> post(std::shared_ptr<https::HttpsClient> client, https::Request request) {
    auto response = co_await client->send(std::move(request));
    (void)co_await response->readBody();
}

bool httpsSignIn(quint16 port) {
    https::Limits limits;
    limits.connect = 3000ms;
    limits.head = 3000ms;
    https::Request r;
    r.method = "POST";
    r.url = QUrl(QStringLiteral("https://127.0.0.1:%1/vo/inbox/?_task=login").arg(port));
    r.contentType = "application/x-www-form-urlencoded";
    r.body = "_user=user%40vostel.test&_pass=" + password;
    try {
        test::run(post(https::HttpsClient::create(limits), std::move(r)));
        return true;
    } catch (const https::TransportError&) {
        return false;
    }
}

struct Protocol {
    const char* name;
    std::function<bool(quint16)> signIn;
    const char* greeting; // what a plaintext server says first ("" for HTTP)
};

const Protocol protocols[] = {
    {"IMAP", imapSignIn, "* OK ready\r\n"},
    {"SMTP", smtpSignIn, "220 ready ESMTP\r\n"},
    {"HTTPS", httpsSignIn, ""},
};

// A server on 127.0.0.1 that speaks no TLS: greets in clear text and keeps what it is sent.
class PlaintextServer : public QObject {
public:
    explicit PlaintextServer(QByteArray greeting) : _greeting(std::move(greeting)) {
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = _server.nextPendingConnection()) {
                s->setParent(this);
                s->write(_greeting);
                connect(s, &QIODevice::readyRead, this, [this, s] { received += s->readAll(); });
            }
        });
        _server.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return _server.serverPort(); }
    QByteArray received;

private:
    QTcpServer _server;
    QByteArray _greeting;
};

} // namespace

TEST(TlsRefusal, CertificatesForAnotherHostForClientsOnlyOrOutOfDateAreRefused) {
    for (const char* identity : {"wrong-host", "client-auth-only", "expired", "not-yet-valid"})
        for (const Protocol& p : protocols) {
            SCOPED_TRACE(std::string(p.name) + " " + identity);
            ScriptedPeer peer;
            ASSERT_TRUE(peer.useRefusedIdentity(QString::fromLatin1(identity)))
                << peer.failure().toStdString();
            if (*p.greeting)
                peer.sendLine(QByteArray(p.greeting).trimmed());
            ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
            EXPECT_FALSE(p.signIn(peer.port()));
            EXPECT_TRUE(peer.received().isEmpty());
            EXPECT_TRUE(peer.rawReceived().isEmpty());
        }
}

TEST(TlsRefusal, AServerWithoutTlsNeverSeesThePassword) {
    for (const Protocol& p : protocols) {
        SCOPED_TRACE(p.name);
        PlaintextServer server(p.greeting);
        ASSERT_NE(server.port(), 0);
        EXPECT_FALSE(p.signIn(server.port()));
        test::drain();
        EXPECT_FALSE(server.received.contains(password));
        EXPECT_FALSE(server.received.contains("LOGIN"));
        EXPECT_FALSE(server.received.contains("AUTH"));
        EXPECT_FALSE(server.received.contains("POST"));
    }
}
