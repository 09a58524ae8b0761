// A protocol log taken of a real submission to Postfix replays as a scripted peer's script, and
// holds neither the password nor the message.
#include "app/net/smtp/smtp_client.h"

#include "support/async_test.h"
#include "support/scripted_peer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace vostel;
using smtp::SmtpClient;
using test::ScriptedPeer;

namespace {

// Submits one message to the sandbox's mail host with protocol logging switched on, checks that
// secrets and content are absent from the log, then loads that log into a ScriptedPeer and submits
// again. Both runs pass through submit() with the same user and message, so the second
// conversation can follow the recorded one.
struct User {
    QString email;
    QString password;
};

User firstSandboxUser() {
    QFile f(qEnvironmentVariable("VOSTEL_SANDBOX_USERS"));
    // An unreadable file gives an empty user, which the test's first assertion reports.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const auto users = nlohmann::json::parse(f.readAll().toStdString());
    return {QString::fromStdString(users.at(0).at("email").get<std::string>()),
            QString::fromStdString(users.at(0).at("password").get<std::string>())};
}

bool submit(const QString& host, quint16 port, const User& user, const QByteArray& message) {
    SmtpClient c(QStringLiteral(VOSTEL_WEBMAIL_HOST));
    test::run(c.connectToHost(host, port));
    test::run(c.ehlo());
    test::run(c.authenticatePlain(user.email, user.email, user.password));
    const bool sent = test::run(c.sendMail(user.email, {user.email}, message));
    test::run(c.disconnect());
    return sent;
}

} // namespace

TEST(SmtpProtocolLog, ARealSubmissionReplaysAsAScript) {
    const User user = firstSandboxUser();
    ASSERT_FALSE(user.email.isEmpty()) << "run inside sandbox/with-provider";
    const QByteArray message =
        "From: " + user.email.toUtf8() + "\nTo: " + user.email.toUtf8() +
        "\nSubject: log probe\nMessage-Id: <log-probe@vostel.test>\n\nprivate words\n.\n";
    QTemporaryDir dir;
    // Set for this one submission, so the directory ends up with a single log and the replay is
    // not recorded.
    qputenv("VOSTEL_PROTOCOL_LOG", dir.path().toLocal8Bit());
    ASSERT_TRUE(submit(QStringLiteral(VOSTEL_MAIL_HOST), 465, user, message));
    qunsetenv("VOSTEL_PROTOCOL_LOG");

    const QStringList logs = QDir(dir.path()).entryList(QDir::Files);
    ASSERT_EQ(logs.size(), 1);
    QFile f(dir.filePath(logs.first()));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray log = f.readAll();
    EXPECT_FALSE(log.contains(user.password.toUtf8()));
    // Eight Base64 characters stand for the password's first six bytes, so this looks for the
    // password encoded on its own.
    EXPECT_FALSE(log.contains(QByteArray(user.password.toUtf8()).toBase64().left(8)));
    EXPECT_FALSE(log.contains("private words"));

    ScriptedPeer peer;
    ASSERT_TRUE(peer.load(QString::fromUtf8(log))) << peer.failure().toStdString();
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    // The peer now answers from the log, so the client must send what the script expects to get
    // through.
    EXPECT_TRUE(submit(ScriptedPeer::host(), peer.port(), user, message));
    EXPECT_TRUE(peer.waitFinished()) << peer.failure().toStdString() << "\n" << log.toStdString();
}
