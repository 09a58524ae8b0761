// The reader pane as the application runs it, against the sandbox provider: the real gateway over
// webmail admission and Dovecot, the seeded demo mail of alice, and an attachment saved to a file.
#include "integration/imap/sandbox_helpers.h"
#include "support/screenshot.h"
#include "ui/reader_pane/reader_fixture.h"

#include "app/services/admission/native_admission.h"
#include "app/services/mail_gateway/provider_mail_gateway.h"
#include "app/ui/mail_widgets/mail_widgets.h"
#include "app/ui/safe_html_view/safe_html_view.h"
#include "app/ui/theme/theme.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QToolButton>

using namespace vostel;
using test::drain;
using test::spinUntil;

namespace {

const QString alice = QStringLiteral("alice@vostel.test");

// Members are built from top to bottom and destroyed in reverse, and each takes ones above it, so
// their order must not change.
struct Provider {
    test::MemorySecretStore store;
    services::SecureAccountVault vault{store};
    services::NativeAdmissionService admission{vault};
    services::ProviderMailGateway gateway{admission, vault};
    // This body runs before any member is destroyed, so the gateway can close its sessions while
    // the admission and the vault still exist. The admission is closed after the gateway that uses
    // it.
    ~Provider() {
        test::run(gateway.closeAll());
        admission.close();
        drain();
    }
};

struct Reader {
    Provider provider;
    std::unique_ptr<test::ReaderWindow> window;

    Reader() {
        window = std::make_unique<test::ReaderWindow>(
            provider.gateway, QList<std::pair<QString, QString>>{{alice, test::sandboxUser(alice).password}},
            QSize(900, 1000), &provider.vault);
        // Signed in as the sign-in form does, then listed.
        test::run(provider.gateway.verifyAccount(window->account()));
        test::run(window->controller->refresh());
        // Errors of the account are kept by the controller, so a failed listing is reported here
        // with its text and not later as a message that cannot be found.
        EXPECT_TRUE(window->controller->accountErrors().isEmpty())
            << window->controller->accountErrors().values().join(u' ').toStdString();
    }
    // The window works with the gateway and the vault, so it has to be gone before the provider's
    // destructor closes them.
    ~Reader() { window.reset(); }

    state::MailController& controller() { return *window->controller; }
    ui::ReaderPane* pane() { return window->pane; }

    // Searches only what the constructor's refresh has listed and returns a copy of the first
    // match. Mail put into the mailbox after the Reader was made is not found, and the copy's
    // flags do not follow later changes.
    std::optional<model::MessageSummary> find(const QString& subject) {
        for (const auto& m : controller().messages())
            if (m.subject() == subject)
                return m;
        return std::nullopt;
    }
    void open(const model::MessageSummary& m) {
        // The opening is started but not awaited directly; the wait below runs the event loop
        // until the controller is done. The pane must then show the content, otherwise the
        // controller's error is printed.
        async::launch(controller().openMessage(m));
        ASSERT_TRUE(spinUntil([&] { return !controller().opening(); }, 30000));
        ASSERT_EQ(pane()->shownState(), QStringLiteral("content"))
            << controller().openError().value_or("").toStdString();
    }
    // Saves the attachment through its button and the save dialog; the bytes of the file written.
    QByteArray save(int index) {
        // The directory and the file in it are removed when the function returns, so the bytes are
        // read and handed back before that.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("saved.bin"));
        // The index must be that of an existing button, since value() gives a null pointer for any
        // other.
        pane()->saveButtons().value(index)->click();
        EXPECT_TRUE(spinUntil(
            [] { return test::visibleDialog<QFileDialog>(QStringLiteral("Save attachment")) != nullptr; },
            30000));
        EXPECT_TRUE(test::chooseSaveFile(path));
        // The message bar tells that saving has ended, so the file is not read before this point.
        EXPECT_TRUE(spinUntil([&] { return ui::MessageBar::current(pane()) != nullptr; }));
        EXPECT_EQ(ui::MessageBar::current(pane())->text(), QStringLiteral("Attachment saved."));
        QFile saved(path);
        return saved.open(QIODevice::ReadOnly) ? saved.readAll() : QByteArray();
    }
    // Whether the server lists the message among the unread ones.
    bool unreadOnServer(const model::MessageSummary& m) {
        // The gateway is asked, not the controller, so the answer does not depend on the flag
        // shown in the window. Rows are compared by key, which does not rely on the subject being
        // unique.
        const auto page = test::run(provider.gateway.list(window->account(), QStringLiteral("INBOX"),
                                                          model::MailFilter::unread, QString(), 1));
        for (const auto& row : page.messages())
            if (row.key() == m.key())
                return true;
        return false;
    }
};

} // namespace

TEST(ReaderPaneSandbox, TheNewsletterIsShownSafelyAndMarkedReadOnce) {
    ui::applyTheme(qApp, ui::Brightness::light);
    Reader r;
    const auto news = r.find(QStringLiteral("Vostel Weekly #12: Spring highlights"));
    ASSERT_TRUE(news.has_value());
    // The test needs an unread message to start from. Its "Mark unread" step leaves the message
    // unread again, so the mailbox ends as it began.
    ASSERT_FALSE(news->seen());
    ASSERT_TRUE(r.unreadOnServer(*news));

    r.open(*news);
    ASSERT_NE(r.pane()->blockedNotice(), nullptr);
    ui::SafeHtmlView* view = r.pane()->htmlView();
    ASSERT_NE(view, nullptr);
    const QString text = view->document()->toPlainText();
    EXPECT_TRUE(text.contains(QStringLiteral("[Image blocked")));
    // QTextDocument stands this character in for an embedded object such as an image, so its
    // absence shows that the document holds no image object.
    EXPECT_FALSE(text.contains(QChar::ObjectReplacementCharacter));
    // Tag names and URL schemes may be written in either case, so the search ignores case.
    EXPECT_FALSE(view->html().contains(QStringLiteral("<img"), Qt::CaseInsensitive));
    EXPECT_FALSE(view->html().contains(QStringLiteral("javascript:"), Qt::CaseInsensitive));
    test::pump(100); // the page settles at the view's final height
    test::saveScreenshot(&r.window->window, QStringLiteral("reader-sandbox-newsletter"), 6);

    // Drawn, then marked read on the server.
    ASSERT_TRUE(spinUntil([&] { return r.controller().openedSummary()->seen(); }, 30000));
    EXPECT_FALSE(r.unreadOnServer(*news));

    // "Mark unread" while it stays open: unread again, and further drawings leave it so.
    r.pane()->menuChosen(QStringLiteral("unread"));
    // The change must also have left the pending set. Otherwise its own completion could still be
    // under way during the redraws, and a wrong flag afterwards could not be put down to them.
    ASSERT_TRUE(spinUntil(
        [&] { return !r.controller().openedSummary()->seen() && r.controller().pendingKeys().isEmpty(); },
        30000));
    // Each width differs from the one before, the initial 900 included, so every round is a real
    // resize before the repaint.
    for (int width : {800, 700, 860}) {
        r.window->window.resize(width, 1000);
        r.pane()->repaint();
        test::pump(100);
    }
    EXPECT_TRUE(r.pane()->starButton()->isEnabled());
    // Checked in the controller and on the server, because the redraws could have marked the
    // message read in either place.
    EXPECT_FALSE(r.controller().openedSummary()->seen());
    EXPECT_TRUE(r.unreadOnServer(*news));
}

TEST(ReaderPaneSandbox, APlainMessageAndTheSeededAttachmentsList) {
    Reader r;
    const auto welcome = r.find(QStringLiteral("Welcome to your sandbox mailbox"));
    ASSERT_TRUE(welcome.has_value());
    r.open(*welcome);
    // This message contains nothing to block, so the notice seen with the newsletter must be
    // missing here.
    EXPECT_EQ(r.pane()->blockedNotice(), nullptr);
    ASSERT_NE(r.pane()->textView(), nullptr);
    EXPECT_TRUE(r.pane()->textView()->toPlainText().contains(
        QStringLiteral("this mailbox lives on the local sandbox")));
    EXPECT_EQ(r.pane()->headerTexts().value(1), QStringLiteral("bob@vostel.test"));

    const auto report = r.find(QStringLiteral("Quarterly report and photos"));
    ASSERT_TRUE(report.has_value());
    r.open(*report);
    const auto rows = r.pane()->attachmentRows();
    // The rows are accessed by index below, so a wrong count has to stop the test here.
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0].first, QStringLiteral("report-q1.pdf"));
    // Every size comes from the server's structure: base64 parts as an estimate.
    EXPECT_EQ(rows[0].first, QStringLiteral("report-q1.pdf"));
    // A file name with letters outside ASCII has to come through the mail header's encoding
    // intact.
    EXPECT_EQ(rows[1].first, QString::fromUtf8("Übersicht März 2024.pdf"));
    EXPECT_EQ(rows[2].first, QStringLiteral("team.png"));
    for (const auto& row : rows)
        EXPECT_TRUE(row.second.startsWith(QStringLiteral("about "))) << row.second.toStdString();
}

TEST(ReaderPaneSandbox, AnAttachedMessageIsQuotedAndSavedAsAFile) {
    ui::applyTheme(qApp, ui::Brightness::light);
    Reader r;
    const auto forward = r.find(QStringLiteral("Fwd: Keys for the office"));
    ASSERT_TRUE(forward.has_value());
    EXPECT_TRUE(forward->hasAttachments());
    r.open(*forward);
    ASSERT_EQ(r.pane()->quotedViews().size(), 1);
    EXPECT_TRUE(r.pane()->quotedViews()[0]->toPlainText().contains(
        QStringLiteral("the spare keys are in the top drawer")));
    EXPECT_EQ(r.pane()->textView(), nullptr); // no "no readable text" in front of it
    ASSERT_EQ(r.pane()->attachmentRows().size(), 1);
    EXPECT_EQ(r.pane()->attachmentRows()[0].first, QStringLiteral("Keys for the office.eml"));
    test::pump(100);
    test::saveScreenshot(&r.window->window, QStringLiteral("reader-sandbox-attached-message"), 6);

    const QByteArray eml = r.save(0);
    // The header lines are looked for along with the text, because the saved file has to be the
    // whole attached message and not only the part quoted in the pane.
    EXPECT_TRUE(eml.contains("From: Dana Example <dana@example.com>")) << eml.left(200).toStdString();
    EXPECT_TRUE(eml.contains("Subject: Keys for the office"));
    EXPECT_TRUE(eml.contains("the spare keys are in the top drawer"));
}

TEST(ReaderPaneSandbox, SavesAnAttachmentByteForByte) {
    // Every byte value, so no decoding step can pass by accident.
    QByteArray bytes;
    // Seven has no common factor with 256, so each round contains every byte value exactly once,
    // and the round number shifts the sequence: round 0 starts 0, 7, 14 and round 1 starts 1, 8,
    // 15. Forty rounds make 40 × 256 = 10240 bytes.
    for (int round = 0; round < 40; ++round)
        for (int b = 0; b < 256; ++b)
            bytes.append(char((b * 7 + round) & 0xff));
    // The boundary must not occur inside a part. The underscore is not in the base64 alphabet, so
    // the encoded data cannot contain it.
    const QByteArray boundary = "=_reader_bytes_1";
    const QByteArray message =
        "From: Dana Files <dana@example.com>\r\nTo: alice@vostel.test\r\nSubject: Binary for the reader\r\n"
        "Date: " +
        QDateTime::currentDateTimeUtc().toString(Qt::RFC2822Date).toLatin1() +
        "\r\nMessage-ID: <reader-bytes@example.com>\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"" +
        boundary + "\"\r\n\r\n--" + boundary +
        "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe data is attached.\r\n--" + boundary +
        "\r\nContent-Type: application/octet-stream; name=\"samples.bin\"\r\n"
        "Content-Disposition: attachment; filename=\"samples.bin\"; size=" +
        QByteArray::number(bytes.size()) + "\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        bytes.toBase64() + "\r\n--" + boundary + "--\r\n";
    // The mail has to be in the mailbox before the Reader is made, because the constructor's
    // refresh builds the list that find() searches.
    test::putMail(alice, QStringLiteral("INBOX"), message);

    Reader r;
    const auto mail = r.find(QStringLiteral("Binary for the reader"));
    ASSERT_TRUE(mail.has_value());
    r.open(*mail);
    ASSERT_EQ(r.pane()->saveButtons().size(), 1);
    // The 10240 bytes are 10.0 KB at 1024 bytes each. The size is still given as "about", since
    // that of a base64 part is estimated.
    EXPECT_EQ(r.pane()->attachmentRows()[0].second, QStringLiteral("about 10.0 KB"));

    EXPECT_EQ(r.save(0), bytes);
}
