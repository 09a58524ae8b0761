// End to end in the local provider: user B sends user A a message through Postfix; with alerts on
// for A, the next check run raises exactly one desktop notice for A over D-Bus, and the notice
// carries nothing of the message.
#include "app/services/admission/native_admission.h"
#include "app/services/alerts/desktop_alerts.h"
#include "app/services/alerts/linux_desktop_notices.h"
#include "integration/admission/sandbox_control.h"
#include "support/memory_secret_store.h"
#include "unit/alerts/notification_service.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QUuid>

using namespace vostel::services;
using namespace vostel::test;
using json = nlohmann::ordered_json;
using vostel::model::MailAccount;

namespace {

struct Mailbox {
    QString email;
    QString password;
};

Mailbox newUser(const QString& email) {
    const json created = sandbox::post("/users", {{"email", email.toStdString()}});
    return {email, QString::fromStdString(created["password"].get<std::string>())};
}

// B's own mail program, here Python's SMTP client: implicit TLS on 465, AUTH, one message.
bool sendThroughPostfix(const Mailbox& from, const QString& to, const QString& subject, const QString& body) {
    static const char* script = R"(
import os, smtplib, ssl
from email.message import EmailMessage
e = os.environ
m = EmailMessage()
m['From'], m['To'], m['Subject'] = e['MAIL_FROM'], e['MAIL_TO'], e['MAIL_SUBJECT']
m.set_content(e['MAIL_BODY'])
ctx = ssl.create_default_context(cafile=e['VOSTEL_SANDBOX_CA'])
with smtplib.SMTP_SSL(e['MAIL_HOST'], 465, context=ctx, timeout=20) as s:
    s.login(e['MAIL_FROM'], e['MAIL_PASSWORD'])
    s.send_message(m)
)";
    QProcess python;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("MAIL_FROM", from.email);
    env.insert("MAIL_PASSWORD", from.password);
    env.insert("MAIL_TO", to);
    env.insert("MAIL_SUBJECT", subject);
    env.insert("MAIL_BODY", body);
    env.insert("MAIL_HOST", QStringLiteral(VOSTEL_MAIL_HOST));
    python.setProcessEnvironment(env);
    python.start("python3", {"-c", script});
    if (!python.waitForFinished(30000))
        return false;
    if (python.exitCode() != 0)
        ADD_FAILURE() << python.readAllStandardError().toStdString();
    return python.exitStatus() == QProcess::NormalExit && python.exitCode() == 0;
}

// Waits until the message holding `marker` is in the user's INBOX on disk.
bool delivered(const QString& email, const QByteArray& marker) {
    const QString root = qEnvironmentVariable("VOSTEL_SANDBOX_DIR") + "/mail/" + email.section('@', 1) + "/" +
                         email.section('@', 0, 0) + "/Maildir/";
    return spinUntil(
        [&]() {
            for (const char* sub : {"new", "cur"}) {
                QDir dir(root + sub);
                for (const QString& name : dir.entryList(QDir::Files)) {
                    QFile f(dir.filePath(name));
                    if (f.open(QIODevice::ReadOnly) && f.readAll().contains(marker))
                        return true;
                }
            }
            return false;
        },
        15000);
}

} // namespace

TEST(NewMailNotice, MessageFromBRaisesExactlyOneNoticeForAWithoutItsText) {
    PrivateBus bus;
    ASSERT_TRUE(bus.running()) << "dbus-daemon did not start";
    RecordingNotificationService server;
    ASSERT_TRUE(server.publish(bus.connect("service")));
    const QDBusConnection clientBus = bus.connect("client");

    const Mailbox a = newUser("notice-a@vostel.test");
    const Mailbox b = newUser("notice-b@vostel.test");
    MemorySecretStore secrets;
    SecureAccountVault vault(secrets);
    const MailAccount account = run(vault.add(a.email, "Work", a.password));
    {
        // The user signed in with the application, which keeps its sign-in state in the vault.
        NativeAdmissionService foreground(vault);
        run(foreground.signIn(account, a.password));
        foreground.close();
    }
    const QString appSignIn = secrets.values.value(SecureAccountVault::sessionKey(account.id()));
    ASSERT_FALSE(appSignIn.isEmpty());
    const auto providerSessions = [&a]() { return sandbox::userState(a.email)["sessions"].get<int>(); };
    const int appSessions = providerSessions();

    QStringList opened;
    DesktopMailAlerts alerts(secrets, vault, {.notices = std::make_shared<LinuxDesktopNotices>(clientBus)});
    run(alerts.initialize([&opened](QString id) { opened.append(id); }));
    ASSERT_TRUE(run(alerts.setEnabled(true)));

    // Switching on looks at once: a baseline, and no notice for mail already there.
    QElapsedTimer firstRun;
    firstRun.start();
    EXPECT_EQ(run(alerts.checkNow()), 1);
    const qint64 firstMs = firstRun.elapsed();
    EXPECT_TRUE(secrets.values.contains("background.windows.v1.baseline." + account.id()));
    EXPECT_TRUE(server.calls.isEmpty());

    const QString marker = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString subject = "Quarterly numbers " + marker;
    const QString body = "The figures are attached. " + marker;
    ASSERT_TRUE(sendThroughPostfix(b, a.email, subject, body));
    ASSERT_TRUE(delivered(a.email, marker.toUtf8()));

    QElapsedTimer nextRun;
    nextRun.start();
    EXPECT_EQ(run(alerts.checkNow()), 1);
    const qint64 nextMs = nextRun.elapsed();

    ASSERT_EQ(server.calls.size(), 1);
    ASSERT_EQ(server.open.size(), 1);
    const auto& notice = server.calls.first();
    EXPECT_EQ(notice.appName, "Vostel Mail");
    EXPECT_EQ(notice.summary, "Vostel Mail");
    EXPECT_EQ(notice.body, "New mail is available. Open Vostel Mail to check it.");
    EXPECT_EQ(notice.replacesId, static_cast<uint>(_notificationId(account.id())));
    EXPECT_EQ(notice.hints.value("desktop-entry").toString(), "vostel-mail");
    for (const QString& secret : {marker, subject, b.email, QString("Quarterly"), QString("figures")}) {
        EXPECT_FALSE(notice.summary.contains(secret) || notice.body.contains(secret) ||
                     notice.icon.contains(secret) || notice.appName.contains(secret))
            << secret.toStdString();
        for (const QVariant& hint : notice.hints)
            EXPECT_FALSE(hint.toString().contains(secret)) << secret.toStdString();
    }

    // The same mail does not raise a second notice.
    EXPECT_EQ(run(alerts.checkNow()), 1);
    EXPECT_EQ(server.calls.size(), 1);

    // A click opens A.
    server.click(notice.id);
    EXPECT_TRUE(spinUntil([&]() { return opened == QStringList{account.id()}; }));

    // The probes signed in on their own: the application's stored sign-in is as it was.
    EXPECT_EQ(secrets.values.value(SecureAccountVault::sessionKey(account.id())), appSignIn);
    // Three looks shared one background session, which closing signs out.
    EXPECT_EQ(providerSessions(), appSessions + 1);

    run(alerts.close());
    EXPECT_EQ(providerSessions(), appSessions);
    std::printf("first run (baseline) %lld ms, run with the new message and its notice %lld ms\n",
                static_cast<long long>(firstMs), static_cast<long long>(nextMs));
}
