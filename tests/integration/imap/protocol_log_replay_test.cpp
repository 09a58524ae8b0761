// A protocol log taken of a real session with Dovecot replays, unchanged, as a scripted peer's
// script: the same client calls then run against the script without a difference, and the log
// holds neither the password nor the text the client appended.
#include "app/net/imap/imap_client.h"
#include "sandbox_helpers.h"
#include "support/async_test.h"
#include "support/scripted_peer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace vostel;
using imap::ImapClient;
using test::ScriptedPeer;
using namespace std::chrono_literals;

namespace {

// One short session: everything a bug report would usually show.
void session(const QString& host, quint16 port, const test::SandboxUser& user, const QByteArray& appended) {
    ImapClient c(10s, 10s);
    test::run(c.connectToHost(host, port, 20s));
    test::run(c.login(user.email, user.password));
    test::run(c.list());
    test::run(c.select(QStringLiteral("Drafts")));
    test::run(c.append(QStringLiteral("Drafts"), {"\\Draft"}, appended));
    test::run(c.logout());
}

} // namespace

TEST(ProtocolLogReplay, ARealSessionReplaysAsAScript) {
    const auto alice = test::sandboxUser("alice@vostel.test");
    const QByteArray message = "Subject: log probe\r\n\r\nprivate words of the draft\r\n";
    QTemporaryDir dir;
    qputenv("VOSTEL_PROTOCOL_LOG", dir.path().toLocal8Bit());
    session(QStringLiteral(VOSTEL_MAIL_HOST), 993, alice, message);
    qunsetenv("VOSTEL_PROTOCOL_LOG");

    const QStringList logs = QDir(dir.path()).entryList(QDir::Files);
    ASSERT_EQ(logs.size(), 1);
    QFile f(dir.filePath(logs.first()));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray log = f.readAll();
    EXPECT_FALSE(log.contains(alice.password.toUtf8()));
    EXPECT_FALSE(log.contains("private words"));
    EXPECT_TRUE(log.contains("C-PREFIX: V1 LOGIN"));

    ScriptedPeer peer;
    ASSERT_TRUE(peer.load(QString::fromUtf8(log))) << peer.failure().toStdString();
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    session(ScriptedPeer::host(), peer.port(), alice, message);
    EXPECT_TRUE(peer.waitFinished()) << peer.failure().toStdString() << "\n" << log.toStdString();
}
