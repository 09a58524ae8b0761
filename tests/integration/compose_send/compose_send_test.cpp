// The composer end to end against the local provider: opened from the home screen with the
// application's own surfaces, the real controller, gateway and admission, typing, the standard file
// picker and the Send button; the message is looked up over IMAP in the recipient's INBOX and the
// sender's Sent. A scripted SMTP server drops the line after the message
// to show the unconfirmed state and that nothing goes out a second time.
#include "app/main/app_main.h"
#include "app/net/imap/imap_client.h"
#include "app/services/account_vault/account_vault.h"
#include "app/services/admission/native_admission.h"
#include "app/services/desktop_host/desktop_host.h"
#include "app/services/mail_gateway/provider_mail_gateway.h"
#include "app/state/mail_controller.h"
#include "app/ui/compose_page/compose_page.h"
#include "app/ui/mail_home/mail_home.h"
#include "app/ui/mail_widgets/mail_widgets.h"
#include "engine/messenger.h"

#include "integration/admission/sandbox_control.h"
#include "support/async_test.h"
#include "support/memory_secret_store.h"
#include "support/scripted_peer.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>
#include <QUuid>

using namespace vostel;
using namespace std::chrono_literals;
using test::run;
using test::spinUntil;
using ui::ComposePage;
namespace sandbox = vostel::test::sandbox;

inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace {

QString token() {
    return "c" + QUuid::createUuid().toString(QUuid::Id128).left(20);
}

// Raw messages of a folder whose subject holds `subject`, read over a connection of the test's own.
QCoro::Task<QList<QByteArray>> rawWithSubject(sandbox::User who, QString folder, QString subject) {
    imap::ImapClient client(20s, 30s);
    co_await client.connectToHost(QStringLiteral(VOSTEL_MAIL_HOST), 993, 20s);
    co_await client.login(who.email, who.password);
    co_await client.examine(folder);
    QList<QByteArray> out;
    const QList<qint64> uids = co_await client.uidSearch("SUBJECT \"" + subject.toLatin1() + "\"");
    if (!uids.isEmpty()) {
        const auto fetched = co_await client.uidFetch(uids, "(UID BODY.PEEK[])");
        for (const auto& m : fetched)
            if (const auto* body = m.section(""); body && body->data)
                out.append(*body->data);
    }
    co_await client.disconnect();
    co_return out;
}

// Delivery from Postfix to Dovecot takes a moment.
QList<QByteArray> arrived(const sandbox::User& who, const QString& folder, const QString& subject) {
    QList<QByteArray> found;
    spinUntil([&] { return !(found = run(rawWithSubject(who, folder, subject))).isEmpty(); }, 10000);
    return found;
}

QDialog* visibleDialog(const QString& title) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d->windowTitle() == title)
            return d;
    return nullptr;
}

class NoAlerts : public ui::AlertsPort {
public:
    QCoro::Task<void> initialize(std::function<void(QString)>) override { co_return; }
    QCoro::Task<bool> readEnabled() override { co_return false; }
    QCoro::Task<bool> setEnabled(bool) override { co_return false; }
    QCoro::Task<void> cancelAccount(QString) override { co_return; }
};

class ComposeSend : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox::clearFaults();
        const auto users = sandbox::users();
        ASSERT_GE(users.size(), 2);
        alice = users[0];
        bob = users[1];
        window.resize(1200, 900);
        window.show();
    }
    void TearDown() override {
        if (page)
            delete page->window();
        test::drain();
    }

    // Signs alice in through the controller, as the sign-in form does.
    void start(services::GatewaySettings settings = {}) {
        admission = std::make_unique<services::NativeAdmissionService>(vault);
        gateway = std::make_unique<services::ProviderMailGateway>(*admission, vault, settings);
        controller = std::make_unique<state::MailController>(*gateway, vault);
        run(controller->initialize());
        run(controller->addAccount(alice.email, QString(), alice.password));
        ASSERT_EQ(controller->accounts().size(), 1);
    }

    void openComposer() {
        draft = std::make_shared<model::ComposeDraft>(controller->accounts()[0].id());
        open = async::share(ui::showComposePage(&window, *controller, draft));
        findComposer();
    }
    void findComposer() {
        QDialog* dialog = nullptr;
        ASSERT_TRUE(spinUntil([&] { return (dialog = visibleDialog("New message")) != nullptr; }));
        page = dialog->findChild<ComposePage*>();
        ASSERT_TRUE(page);
        QApplication::setActiveWindow(dialog);
    }

    void write(const QString& to, const QString& subject, const QString& body) {
        QTest::keyClicks(page->toField(), to);
        QTest::keyClicks(page->subjectField(), subject);
        QTest::keyClicks(page->bodyField(), body);
    }

    bool closed() {
        return spinUntil(
            [&] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return open.isReady();
            },
            20000);
    }

    sandbox::User alice, bob;
    test::MemorySecretStore store;
    services::SecureAccountVault vault{store};
    std::unique_ptr<services::NativeAdmissionService> admission;
    std::unique_ptr<services::ProviderMailGateway> gateway;
    std::unique_ptr<state::MailController> controller;
    engine::Messenger messenger;
    services::DesktopHost host{messenger.appSide(), std::nullopt};
    NoAlerts alerts;
    QWidget window; // goes first, with the home screen on it
    std::shared_ptr<model::ComposeDraft> draft;
    async::SharedFuture<void> open;
    QPointer<ComposePage> page;
};

} // namespace

TEST_F(ComposeSend, AMessageWithAnAttachmentReachesTheOtherUserAndSent) {
    start();
    // "New message" on the home screen, through the surfaces the application wires in.
    auto* home = new ui::MailHome(
        *controller, alerts, host, ui::ThemeMode::light, [](ui::ThemeMode) {}, app::screenSurfaces(),
        &window);
    home->resize(window.size());
    home->show();
    test::drain();
    open = async::share(home->compose());
    findComposer();
    ASSERT_TRUE(home->composing());
    const QString subject = token();
    write(bob.email, subject, "Figures attached. Alice");

    // The standard picker, answered like a user would.
    QTemporaryDir dir;
    QFile file(dir.filePath("figures.csv"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("quarter,total\nQ3,1200\n");
    file.close();
    QTest::mouseClick(page->attachButton(), Qt::LeftButton);
    QFileDialog* picker = nullptr;
    ASSERT_TRUE(spinUntil(
        [&] { return (picker = page->window()->findChild<QFileDialog*>()) && picker->isVisible(); }));
    picker->selectFile(file.fileName());
    QMetaObject::invokeMethod(picker, "accept");
    ASSERT_TRUE(spinUntil([&] { return !page->attaching(); }));
    ASSERT_EQ(page->draft().attachments.size(), 1);

    QTest::mouseClick(page->sendButton(), Qt::LeftButton);
    ASSERT_TRUE(closed());
    EXPECT_FALSE(home->composing());
    auto* bar = ui::MessageBar::current(&window);
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->text(), ComposePage::sentText);

    const auto inbox = arrived(bob, "INBOX", subject);
    ASSERT_EQ(inbox.size(), 1);
    EXPECT_TRUE(inbox[0].contains("figures.csv"));
    EXPECT_TRUE(inbox[0].contains(QByteArray("quarter,total\nQ3,1200\n").toBase64()));
    EXPECT_TRUE(inbox[0].contains("Figures attached."));
    // The copy is filed after the composer has closed.
    const auto sent = arrived(alice, "Sent", subject);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_TRUE(sent[0].contains("figures.csv"));
}

// The server's refusal of a mistyped address is an answer, not a broken line: the composer stays
// editable, says which address was refused, and the corrected message goes out once.
TEST_F(ComposeSend, AnUnknownRecipientIsNamedAndTheComposerStaysEditable) {
    start();
    openComposer();
    const QString subject = token();
    write("bobb@vostel.test", subject, "Typo in the address.");
    QTest::mouseClick(page->sendButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !page->sending(); }, 20000));
    auto* bar = ui::MessageBar::current(page);
    ASSERT_TRUE(bar);
    EXPECT_TRUE(bar->text().startsWith("The server refused bobb@vostel.test: 5.1.1 "))
        << bar->text().toStdString();
    EXPECT_TRUE(bar->text().endsWith("Nothing was sent.")) << bar->text().toStdString();
    EXPECT_FALSE(page->unconfirmed());
    EXPECT_FALSE(page->unconfirmedBanner()->isVisible());
    EXPECT_FALSE(page->toField()->isReadOnly());
    EXPECT_FALSE(page->bodyField()->isReadOnly());
    EXPECT_TRUE(page->saveButton()->isEnabled());
    EXPECT_TRUE(page->sendButton()->isEnabled());
    EXPECT_TRUE(run(rawWithSubject(alice, "Sent", subject)).isEmpty());

    page->toField()->selectAll();
    QTest::keyClicks(page->toField(), bob.email);
    QTest::mouseClick(page->sendButton(), Qt::LeftButton);
    ASSERT_TRUE(closed());
    EXPECT_EQ(arrived(bob, "INBOX", subject).size(), 1);
    EXPECT_EQ(arrived(alice, "Sent", subject).size(), 1);
    test::pump(500);
    EXPECT_EQ(run(rawWithSubject(bob, "INBOX", subject)).size(), 1);
}

TEST_F(ComposeSend, ALineDroppedAfterTheMessageLeavesItUnconfirmedAndNeverSendsAgain) {
    test::ScriptedPeer peer;
    peer.sendLine("220 scripted ESMTP")
        .expectPrefix("EHLO ")
        .sendLine("250-scripted")
        .sendLine("250 AUTH PLAIN")
        .expectPrefix("AUTH PLAIN ")
        .sendLine("235 ok")
        .expectPrefix("MAIL FROM:")
        .sendLine("250 ok")
        .expectPrefix("RCPT TO:")
        .sendLine("250 ok")
        .expect("DATA")
        .sendLine("354 go")
        .expectUntil("\r\n.\r\n")
        .closeNow();
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    services::GatewaySettings settings;
    settings.smtpHost = test::ScriptedPeer::host();
    settings.smtpPort = peer.port();
    settings.smtpTransactionLimit = 5s;
    start(settings);
    openComposer();
    const QString subject = token();
    write(bob.email, subject, "Only once, please.");

    page->bodyField()->setFocus();
    QTest::keyClick(page->bodyField(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(spinUntil([&] { return page->unconfirmed(); }, 20000));
    EXPECT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
    EXPECT_TRUE(page->unconfirmedBanner()->isVisible());
    auto* bar = ui::MessageBar::current(page);
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->text(), model::SendUncertain::text);

    // Every way to send again does nothing.
    page->bodyField()->setFocus();
    QTest::keyClick(page->bodyField(), Qt::Key_Return, Qt::ControlModifier);
    QTest::mouseClick(page->sendButton(), Qt::LeftButton);
    run(page->send());
    test::pump(500);
    EXPECT_EQ(peer.connectionCount(), 1);
    EXPECT_EQ(peer.received().count("DATA"), 1);
    // "Check Sent" is true advice: the message that may have gone out is there, once.
    EXPECT_EQ(arrived(alice, "Sent", subject).size(), 1);

    // Leaving asks with the unconfirmed text; the text stays until the user discards it.
    QTest::keyClick(page->subjectField(), Qt::Key_Escape);
    QDialog* question = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (question = visibleDialog(ComposePage::leaveTitle)) != nullptr; }));
    EXPECT_EQ(question->findChild<QLabel*>("leaveText")->text(), ComposePage::leaveUnconfirmedText);
    EXPECT_EQ(draft->body, "Only once, please.");
    for (auto* b : question->findChildren<QPushButton*>())
        if (b->text() == "Discard")
            QTest::mouseClick(b, Qt::LeftButton);
    ASSERT_TRUE(closed());
    EXPECT_EQ(peer.connectionCount(), 1);
}
