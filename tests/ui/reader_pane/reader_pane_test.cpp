// The reader pane over the real controller and a scripted gateway: its states, toolbar, content,
// conversation chips, reply and forward drafts, marking read and saving attachments.
#include "reader_fixture.h"
#include "support/gateway_double.h"
#include "ui/safe_html_view/pixels.h"

#include "app/ui/compose_page/compose_page.h"
#include "app/ui/mail_widgets/bottom_sheet.h"
#include "app/ui/mail_widgets/mail_widgets.h"
#include "app/ui/reader_pane/reader_parts.h"
#include "app/ui/safe_html_view/safe_html_view.h"
#include "app/ui/theme/theme.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QToolButton>

using namespace vostel;
using model::MessageSummary;
using test::drain;
using test::spinUntil;

namespace {

const QString me = QStringLiteral("me@vostel.test");

MessageSummary message(const QString& accountId, int uid, MessageSummary::Fields f = {}) {
    f.key = model::MessageKey(accountId, QStringLiteral("INBOX"), 7, uid);
    if (f.subject.isEmpty())
        f.subject = QStringLiteral("Message %1").arg(uid);
    if (f.senderEmail.isEmpty())
        f.senderEmail = QStringLiteral("sender@example.com");
    if (!f.date)
        f.date = QDateTime(QDate(2024, 3, uid % 28 + 1), QTime(9, 30));
    return MessageSummary(std::move(f));
}

model::MessageBody plainBody(const MessageSummary& s, const QString& text = QStringLiteral("Hello there."),
                             QList<model::RemoteAttachment> attachments = {}) {
    return model::MessageBody(s, text, std::move(attachments), false, std::nullopt);
}

model::MessageBody htmlBody(const MessageSummary& s) {
    return model::MessageBody(s, QStringLiteral("News"), {}, true,
                              QStringLiteral("<p>News <a href=\"https://example.com/\">link</a></p>"));
}

struct Reader : test::ReaderWindow {
    test::GatewayDouble& double_;
    explicit Reader(test::GatewayDouble& g) : ReaderWindow(g, {{me, QStringLiteral("pw")}}), double_(g) {}

    // Opens `s` and answers its read with `body` (or leaves it loading when none).
    void open(const MessageSummary& s, std::optional<model::MessageBody> body) {
        async::launch(controller->openMessage(s));
        ASSERT_TRUE(
            spinUntil([&] { return !double_.reads.empty() && double_.reads.back().call.key == s.key(); }));
        if (body) {
            double_.reads.back().complete(*body);
            ASSERT_TRUE(spinUntil([&] { return pane->shownState() == QLatin1String("content"); }));
        }
        drain();
    }
    int seenCalls(bool value) const {
        int n = 0;
        for (const auto& c : double_.calls)
            n += c.op == QLatin1String("setSeen") && c.flag == value;
        return n;
    }
};

struct Gateway : test::GatewayDouble {
    Gateway() {
        autoList = [](const test::GatewayCall&) { return model::MailPage({}, false, 7); };
        autoFolders = [](const test::GatewayCall&) { return QList<model::MailFolder>(); };
        autoWrite = [](const test::GatewayCall&) {};
    }
};

QStringList menuTexts(ui::ReaderPane* pane) {
    QStringList texts;
    QMenu* menu = pane->showMenu();
    for (QAction* a : menu->actions())
        texts << a->text();
    menu->close();
    return texts;
}

} // namespace

TEST(ReplyDrafts, AddressesFollowReplyToAndDropTheOwnAddress) {
    const model::MailAccount account(QStringLiteral("acc"), me, QString(), 0);
    struct Case {
        const char* name;
        QStringList replyTo;
        QString sender;
        QString recipients;
        bool all;
        QString to;
    };
    const Case cases[] = {
        {"reply-to with own and other",
         {"ME@vostel.test", "other@example.com"},
         "sender@example.com",
         "",
         false,
         "other@example.com"},
        {"no reply-to: the sender", {}, "sender@example.com", "me@vostel.test", false, "sender@example.com"},
        {"invalid sender: nobody", {}, "not an address", "", false, ""},
        {"all: sent by me to two",
         {},
         "Me@Vostel.Test",
         "a@example.com, b@example.com, ME@VOSTEL.TEST",
         true,
         "a@example.com, b@example.com"},
        {"all: reply-to first, pieces trimmed, invalid and repeated dropped",
         {"list@example.com"},
         "sender@example.com",
         " a@example.com ,not an address,, list@example.com,b@example.com",
         true,
         "list@example.com, a@example.com, b@example.com"},
        {"only own reply-to", {"me@vostel.test"}, "sender@example.com", "", false, ""},
        {"reply to my own sent message: its recipients",
         {},
         "ME@vostel.test",
         "a@example.com, me@vostel.test, b@example.com",
         false,
         "a@example.com, b@example.com"},
    };
    for (const Case& c : cases) {
        const auto s = message(account.id(), 1,
                               {.senderEmail = c.sender, .recipients = c.recipients, .replyTo = c.replyTo});
        const model::ComposeDraft draft = ui::replyDraft(s, account, c.all);
        EXPECT_EQ(draft.to, c.to) << c.name;
        EXPECT_EQ(draft.accountId, account.id()) << c.name;
        EXPECT_TRUE(draft.cc.isEmpty() && draft.bcc.isEmpty() && draft.body.isEmpty()) << c.name;
    }
}

TEST(ReplyDrafts, SubjectPrefixesAndThreading) {
    const model::MailAccount account(QStringLiteral("acc"), me, QString(), 0);
    const std::pair<const char*, const char*> subjects[] = {
        {"RE: Budget", "RE: Budget"},      {"re:x", "re:x"},
        {"Re: Budget", "Re: Budget"},      {"Budget", "Re: Budget"},
        {"Fwd: Plan", "Re: Fwd: Plan"},    {"Rezept", "Re: Rezept"},
        {" re: spaced", "Re:  re: spaced"}};
    for (const auto& [subject, expected] : subjects)
        EXPECT_EQ(ui::replyDraft(message(account.id(), 1, {.subject = subject}), account).subject,
                  QString::fromUtf8(expected))
            << subject;

    const auto threaded =
        message(account.id(), 2, {.messageId = "<m@example.com>", .references = {"<a@example.com>"}});
    const auto reply = ui::replyDraft(threaded, account);
    EXPECT_EQ(reply.replyToMessageId, QStringLiteral("<m@example.com>"));
    EXPECT_EQ(reply.references, (QStringList{"<a@example.com>", "<m@example.com>"}));

    const auto bare = message(account.id(), 3, {.references = {"<a@example.com>"}});
    const auto unthreaded = ui::replyDraft(bare, account, true);
    EXPECT_FALSE(unthreaded.replyToMessageId.has_value());
    EXPECT_EQ(unthreaded.references, QStringList{"<a@example.com>"});
}

// With the opened body, a reply quotes it under one line naming date and sender, every line behind
// "> " (quoted lines get one more ">"), with two empty lines above for the answer.
TEST(ReplyDrafts, QuoteTheOriginalBelowTheCursorAndNameWhatTheyAnswer) {
    const model::MailAccount account(QStringLiteral("acc"), me, QString(), 0);
    const auto s = message(account.id(), 4,
                           {.senderName = "Ann Lee",
                            .senderEmail = "ann@example.com",
                            .date = QDateTime(QDate(2024, 3, 5), QTime(14, 7), QTimeZone::systemTimeZone())});
    const auto body = plainBody(s, QStringLiteral("Hello,\r\n\n> earlier\nBye\n\n"));
    const auto draft = ui::replyDraft(s, account, false, &body);
    EXPECT_EQ(draft.body,
              QStringLiteral("\n\nOn Tue, Mar 5, 2024 at 2:07 PM, Ann Lee <ann@example.com> wrote:\n"
                             "> Hello,\n>\n>> earlier\n> Bye\n"));
    EXPECT_EQ(draft.answers, s.key());
    EXPECT_FALSE(draft.forwarding);
    EXPECT_TRUE(ui::replyDraft(s, account).body.isEmpty()) << "without a body nothing is quoted";

    const auto undated = message(account.id(), 5, {.senderEmail = "ann@example.com"});
    const MessageSummary noDate([&] {
        auto f = undated.fields();
        f.date.reset();
        return f;
    }());
    EXPECT_TRUE(ui::quotedReply(noDate, "x").startsWith("\n\nann@example.com wrote:\n> x"));
    const auto forward = ui::forwardDraft(s, body);
    EXPECT_EQ(forward.answers, s.key());
    EXPECT_TRUE(forward.forwarding);
}

TEST(ForwardDrafts, AlwaysPrefixAndCarryTheTextOnly) {
    const auto s = message(QStringLiteral("acc"), 1,
                           {.subject = "Fwd: Plan",
                            .senderEmail = "ann@example.com",
                            .recipients = "b@example.com",
                            .messageId = "<m@x>",
                            .references = {"<r@x>"},
                            .replyTo = {"r@example.com"}});
    const auto draft = ui::forwardDraft(s, plainBody(s, QStringLiteral("Line one\nLine two")));
    EXPECT_EQ(draft.accountId, QStringLiteral("acc"));
    EXPECT_EQ(draft.subject, QStringLiteral("Fwd: Fwd: Plan"));
    EXPECT_EQ(draft.body,
              QStringLiteral("\n\n---------- Forwarded message ----------\nFrom: ann@example.com\n"
                             "Subject: Fwd: Plan\n\nLine one\nLine two"));
    EXPECT_TRUE(draft.to.isEmpty() && draft.cc.isEmpty() && draft.bcc.isEmpty());
    EXPECT_FALSE(draft.replyToMessageId.has_value());
    EXPECT_TRUE(draft.references.isEmpty() && draft.attachments.isEmpty());
}

// The Forward button beside the replies carries the original's attachments byte for byte; over the
// composer's limits it asks whether to forward without them.
TEST(ReaderPane, ForwardCarriesTheAttachmentsOrAsksToLeaveThemOut) {
    Gateway g;
    Reader r(g);
    const QString id = r.account().id();
    const auto s = message(id, 1, {.seen = true});
    const QList<model::RemoteAttachment> two{
        model::RemoteAttachment(s.key(), QStringLiteral("2"), QStringLiteral("a.pdf"), 3),
        model::RemoteAttachment(s.key(), QStringLiteral("3"), QStringLiteral("../b.bin"), 4)};
    r.open(s, plainBody(s, QStringLiteral("See attached."), two));
    ASSERT_NE(r.pane->forwardButton(), nullptr);
    EXPECT_EQ(r.pane->forwardButton()->text(), QStringLiteral("Forward"));
    QTest::mouseClick(r.pane->forwardButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return g.downloads.size() == 1; }));
    EXPECT_FALSE(r.pane->forwardButton()->isEnabled()) << "one forward at a time";
    g.downloads[0].complete(QByteArray("\x00\x01\x02", 3));
    ASSERT_TRUE(spinUntil([&] { return g.downloads.size() == 2; }));
    g.downloads[1].complete(QByteArray("\xff\xfe\r\n", 4));
    ASSERT_TRUE(spinUntil([&] { return r.composed.size() == 1; }));
    const auto& forwarded = r.composed[0];
    ASSERT_EQ(forwarded.attachments.size(), 2);
    EXPECT_EQ(forwarded.attachments[0].name(), QStringLiteral("a.pdf"));
    EXPECT_EQ(forwarded.attachments[0].bytes(), QByteArray("\x00\x01\x02", 3));
    EXPECT_EQ(forwarded.attachments[1].name(), QStringLiteral("b.bin"));
    EXPECT_EQ(forwarded.attachments[1].bytes(), QByteArray("\xff\xfe\r\n", 4));
    EXPECT_TRUE(forwarded.forwarding);
    EXPECT_EQ(forwarded.subject, QStringLiteral("Fwd: ") + s.subject());
    EXPECT_TRUE(r.pane->forwardButton()->isEnabled());

    // Too large for the composer: asked first, nothing downloaded.
    const auto big = message(id, 2, {.seen = true});
    r.open(big, plainBody(big, QStringLiteral("Huge."),
                          {model::RemoteAttachment(big.key(), QStringLiteral("2"), QStringLiteral("v.mov"),
                                                   7 * 1024 * 1024)}));
    QTest::mouseClick(r.pane->forwardButton(), Qt::LeftButton);
    QDialog* ask = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (ask = test::visibleDialog(ui::ReaderPane::forwardWithoutTitle)); }));
    EXPECT_EQ(ask->findChild<QLabel*>(QStringLiteral("confirmText"))->text(),
              ui::ComposePage::totalTooLargeText);
    EXPECT_EQ(g.downloads.size(), 2u);
    for (auto* b : ask->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Forward without attachments"))
            QTest::mouseClick(b, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return r.composed.size() == 2; }));
    EXPECT_TRUE(r.composed[1].attachments.isEmpty());
    EXPECT_TRUE(r.composed[1].body.endsWith(QStringLiteral("Huge.")));

    // A failed download says so and opens nothing.
    r.open(s, plainBody(s, QStringLiteral("See attached."), two));
    QTest::mouseClick(r.pane->forwardButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return g.downloads.size() == 3; }));
    g.downloads[2].fail(QStringLiteral("Attachment could not be loaded."));
    ASSERT_TRUE(spinUntil([&] { return ui::MessageBar::current(&r.window) != nullptr; }));
    EXPECT_EQ(ui::MessageBar::current(&r.window)->text(), QStringLiteral("Attachment could not be loaded."));
    test::pump(100);
    EXPECT_EQ(r.composed.size(), 2u);
}

// A message in Drafts is continued: "Edit draft" stands where the replies are, and in the menu.
TEST(ReaderPane, ASavedDraftOffersEditDraftInsteadOfReplies) {
    Gateway g;
    g.autoFolders = [](const test::GatewayCall& c) {
        return QList<model::MailFolder>{model::MailFolder(c.account.id(), QStringLiteral("INBOX"),
                                                          QStringLiteral("Inbox"), model::FolderKind::inbox),
                                        model::MailFolder(c.account.id(), QStringLiteral("Drafts"),
                                                          QStringLiteral("Drafts"),
                                                          model::FolderKind::drafts)};
    };
    Reader r(g);
    ASSERT_TRUE(spinUntil([&] { return r.controller->currentFolders().size() == 2; }));
    MessageSummary::Fields f;
    f.key = model::MessageKey(r.account().id(), QStringLiteral("Drafts"), 7, 9);
    f.subject = QStringLiteral("Plan");
    f.senderEmail = me;
    f.seen = true;
    const MessageSummary draft(f);
    r.open(draft, plainBody(draft, QStringLiteral("Half written")));
    EXPECT_EQ(r.pane->replyButton(), nullptr);
    EXPECT_EQ(r.pane->forwardButton(), nullptr);
    ASSERT_NE(r.pane->editDraftButton(), nullptr);
    EXPECT_TRUE(menuTexts(r.pane).contains(QStringLiteral("Edit draft")));
    QTest::mouseClick(r.pane->editDraftButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return g.draftOpens.size() == 1; }));
    EXPECT_EQ(g.draftOpens[0].call.key, draft.key());
    model::ComposeDraft loaded(r.account().id(),
                               {.to = "bob@example.com", .subject = "Plan", .body = "Half written"});
    loaded.draftKey = draft.key();
    g.draftOpens[0].complete(loaded);
    ASSERT_TRUE(spinUntil([&] { return r.composed.size() == 1; }));
    EXPECT_EQ(r.composed[0].draftKey, draft.key());
    EXPECT_EQ(r.composed[0].to, QStringLiteral("bob@example.com"));

    // The menu item does the same.
    r.pane->menuChosen(QStringLiteral("edit"));
    ASSERT_TRUE(spinUntil([&] { return g.draftOpens.size() == 2; }));
    g.draftOpens[1].fail(QStringLiteral("This folder changed. Refresh it before trying again."));
    ASSERT_TRUE(spinUntil([&] { return ui::MessageBar::current(&r.window) != nullptr; }));
    EXPECT_EQ(r.composed.size(), 1u);
}

TEST(ReaderPane, FromEmptyThroughLoadingAndFailureToContent) {
    Gateway g;
    Reader r(g);
    EXPECT_EQ(r.pane->shownState(), QStringLiteral("empty"));
    EXPECT_EQ(r.pane->emptyState()->title(), QStringLiteral("A little room to focus"));
    EXPECT_EQ(r.pane->emptyState()->message(), QStringLiteral("Select a conversation to read it here."));

    const auto s = message(r.account().id(), 1);
    r.open(s, std::nullopt);
    EXPECT_EQ(r.pane->shownState(), QStringLiteral("loading"));
    EXPECT_EQ(r.pane->loadingIndicator()->accessibleName(), QStringLiteral("Loading this message"));
    // The toolbar is there whatever the body does; the menu offers no forward without a body.
    EXPECT_TRUE(r.pane->starButton()->isVisible() && r.pane->moveButton()->isEnabled());
    EXPECT_EQ(menuTexts(r.pane), (QStringList{"Mark unread", "Reload message"}));

    g.reads.back().fail(QStringLiteral("This message is no longer in the folder."));
    ASSERT_TRUE(spinUntil([&] { return r.pane->shownState() == QLatin1String("error"); }));
    EXPECT_EQ(r.pane->errorState()->title(), QStringLiteral("Message could not load"));
    EXPECT_EQ(r.pane->errorState()->message(), QStringLiteral("This message is no longer in the folder."));
    EXPECT_EQ(menuTexts(r.pane), (QStringList{"Mark unread", "Reload message"}));
    ASSERT_NE(r.pane->retryButton(), nullptr);
    EXPECT_EQ(r.pane->retryButton()->text(), QStringLiteral("Try again"));

    QTest::mouseClick(r.pane->retryButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return g.reads.size() == 2; }));
    EXPECT_EQ(g.reads.back().call.key, s.key());
    EXPECT_EQ(r.pane->shownState(), QStringLiteral("loading"));
    g.reads.back().complete(plainBody(s));
    ASSERT_TRUE(spinUntil([&] { return r.pane->shownState() == QLatin1String("content"); }));
    EXPECT_EQ(menuTexts(r.pane), (QStringList{"Mark unread", "Reload message", "Forward text"}));

    // "Reload message" opens it again.
    r.pane->menuChosen(QStringLiteral("reload"));
    ASSERT_TRUE(spinUntil([&] { return g.reads.size() == 3; }));
    EXPECT_EQ(r.pane->shownState(), QStringLiteral("loading"));
}

TEST(ReaderPane, StarFollowsTheMessageAndWaitsForItsChange) {
    Gateway g;
    Reader r(g);
    const auto s = message(r.account().id(), 1, {.seen = true});
    r.open(s, plainBody(s));
    QToolButton* star = r.pane->starButton();
    EXPECT_EQ(star->toolTip(), QStringLiteral("Star message"));
    EXPECT_EQ(test::pixelsNear(star->grab().toImage(), ui::ReaderPane::starColor, 24), 0);

    g.autoWrite = nullptr; // the star change stays in flight
    QTest::mouseClick(star, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !g.writes.empty(); }));
    EXPECT_EQ(g.writes.back().call.op, QStringLiteral("setStarred"));
    EXPECT_TRUE(g.writes.back().call.flag);
    EXPECT_FALSE(star->isEnabled());
    EXPECT_TRUE(r.pane->moveButton()->isEnabled());
    EXPECT_TRUE(r.pane->trashButton()->isEnabled());

    g.writes.back().complete();
    ASSERT_TRUE(spinUntil([&] { return star->isEnabled(); }));
    EXPECT_EQ(star->toolTip(), QStringLiteral("Remove star"));
    EXPECT_EQ(star->accessibleName(), QStringLiteral("Remove star"));
    EXPECT_GT(test::pixelsNear(star->grab().toImage(), ui::ReaderPane::starColor, 24), 20);

    // Pressing again asks for the opposite.
    QTest::mouseClick(star, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return g.writes.size() == 2; }));
    EXPECT_FALSE(g.writes.back().call.flag);
    g.writes.back().complete();
    drain();
}

TEST(ReaderPane, TheToolbarHandsMoveAndTrashToTheHomeScreen) {
    Gateway g;
    Reader r(g);
    const auto s = message(r.account().id(), 1, {.seen = true});
    r.open(s, plainBody(s));
    // Trash goes through the controller, which asks for the folders first.
    QTest::mouseClick(r.pane->trashButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return ui::MessageBar::current(r.pane) != nullptr; }));
    EXPECT_EQ(ui::MessageBar::current(r.pane)->text(),
              QStringLiteral("No Trash folder was found. Choose Move to select another folder."));
    QTest::mouseClick(r.pane->moveButton(), Qt::LeftButton);
    ui::BottomSheet* picker = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        const auto open = ui::BottomSheet::openSheets(r.pane);
        return !open.isEmpty() && (picker = open.last())->title() == QStringLiteral("Move to");
    }));
    picker->done(ui::BottomSheet::dismissed);
    drain();
}

TEST(ReaderPane, ConversationChipsOnlyForTwoOrMoreMessages) {
    Gateway g;
    Reader r(g);
    const QString id = r.account().id();
    const auto single = message(id, 1, {.seen = true});
    async::launch(r.controller->openThread(model::ThreadPreview({single})));
    ASSERT_TRUE(spinUntil([&] { return !g.reads.empty(); }));
    g.reads.back().complete(plainBody(single));
    ASSERT_TRUE(spinUntil([&] { return r.pane->shownState() == QLatin1String("content"); }));
    EXPECT_TRUE(r.pane->conversationChips().isEmpty());

    const auto older = message(id, 2, {.date = QDateTime(QDate(2023, 12, 31), QTime(8, 0)), .seen = true});
    const auto newer = message(id, 3, {.date = QDateTime(QDate(2024, 1, 2), QTime(8, 0)), .seen = true});
    async::launch(r.controller->openThread(model::ThreadPreview({newer, older})));
    ASSERT_TRUE(spinUntil([&] { return g.reads.size() == 2; }));
    g.reads.back().complete(plainBody(newer));
    ASSERT_TRUE(spinUntil([&] { return r.pane->conversationChips().size() == 2; }));
    const auto chips = r.pane->conversationChips();
    EXPECT_EQ(chips[0]->text(), ui::messageDate(newer.date()));
    EXPECT_EQ(chips[1]->text(), ui::messageDate(older.date()));
    EXPECT_TRUE(chips[0]->isChecked());
    EXPECT_FALSE(chips[1]->isChecked());

    // Choosing the other one opens it; the conversation stays.
    QTest::mouseClick(chips[1], Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return g.reads.size() == 3; }));
    EXPECT_EQ(g.reads.back().call.key, older.key());
    g.reads.back().complete(plainBody(older));
    ASSERT_TRUE(spinUntil([&] {
        const auto c = r.pane->conversationChips();
        return c.size() == 2 && c[1]->isChecked() && !c[0]->isChecked();
    }));
    EXPECT_EQ(r.controller->openedThread().size(), 2);
}

TEST(ReaderPane, ContentShowsHeaderBodyAttachmentsAndReplies) {
    Gateway g;
    Reader r(g);
    const QString id = r.account().id();
    const auto s = message(id, 1,
                           {.subject = "<b>Quarterly</b> report",
                            .senderName = "Ann Example",
                            .senderEmail = "ann@example.com",
                            .recipients = "me@vostel.test, bob@example.com",
                            .seen = true,
                            .messageId = "<q@example.com>"});
    const QList<model::RemoteAttachment> attachments{
        model::RemoteAttachment(s.key(), QStringLiteral("2"), QStringLiteral("report.pdf"), 1536),
        model::RemoteAttachment(s.key(), QStringLiteral("3"), QStringLiteral("<img src=x>.txt"), -1)};
    r.open(s, plainBody(s, QStringLiteral("First line\nSecond line"), attachments));

    EXPECT_EQ(r.pane->subjectLabel()->accessibleName(), QStringLiteral("<b>Quarterly</b> report"));
    EXPECT_TRUE(r.pane->subjectLabel()->text().contains(QStringLiteral("&lt;b&gt;Quarterly")));
    EXPECT_EQ(r.pane->headerTexts(),
              (QStringList{"Ann Example", "ann@example.com", "To me@vostel.test, bob@example.com",
                           ui::messageDate(s.date()) + QStringLiteral(" \u00B7 me@vostel.test")}));
    for (auto* label : r.pane->contentArea()->widget()->findChildren<QLabel*>()) {
        if (label != r.pane->subjectLabel() && label->pixmap().isNull()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        }
    }
    EXPECT_EQ(r.pane->blockedNotice(), nullptr);
    ASSERT_NE(r.pane->textView(), nullptr);
    EXPECT_EQ(r.pane->htmlView(), nullptr);
    EXPECT_EQ(r.pane->textView()->toPlainText(), QStringLiteral("First line\nSecond line"));
    EXPECT_EQ(r.pane->textView()->font().pixelSize(), 16);
    EXPECT_NEAR(test::lineDistance(r.pane->textView()), 16 * 1.65, 1.0);

    EXPECT_EQ(r.pane->attachmentRows(),
              (QList<std::pair<QString, QString>>{{"report.pdf", "1.5 KB"},
                                                  {"<img src=x>.txt", "Size unavailable"}}));
    ASSERT_EQ(r.pane->saveButtons().size(), 2);
    EXPECT_EQ(r.pane->saveButtons()[0]->toolTip(), QStringLiteral("Save report.pdf"));
    EXPECT_EQ(r.pane->saveButtons()[1]->accessibleName(), QStringLiteral("Save <img src=x>.txt"));
    // A name that looks like markup is shown as text in its tool tip as well.
    EXPECT_TRUE(r.pane->saveButtons()[1]->toolTip().contains(QStringLiteral("&lt;img src=x&gt;.txt")));

    QTest::mouseClick(r.pane->replyButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return r.composed.size() == 1; }));
    EXPECT_EQ(r.composed[0].to, QStringLiteral("ann@example.com"));
    EXPECT_EQ(r.composed[0].subject, QStringLiteral("Re: <b>Quarterly</b> report"));
    EXPECT_EQ(r.composed[0].replyToMessageId, QStringLiteral("<q@example.com>"));
    QTest::mouseClick(r.pane->replyAllButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return r.composed.size() == 2; }));
    EXPECT_EQ(r.composed[1].to, QStringLiteral("ann@example.com, bob@example.com"));
    r.pane->menuChosen(QStringLiteral("forward"));
    ASSERT_TRUE(spinUntil([&] { return r.composed.size() == 3; }));
    EXPECT_EQ(r.composed[2].subject, QStringLiteral("Fwd: <b>Quarterly</b> report"));
    EXPECT_TRUE(r.composed[2].body.endsWith(QStringLiteral("\n\nFirst line\nSecond line")));

    // An HTML body: the blocked-content line and the safe view.
    const auto news = message(id, 2, {.seen = true});
    r.open(news, htmlBody(news));
    ASSERT_NE(r.pane->blockedNotice(), nullptr);
    EXPECT_TRUE(r.pane->blockedNotice()->isVisible());
    QStringList blockedTexts;
    for (auto* l : r.pane->blockedNotice()->findChildren<QLabel*>())
        blockedTexts << l->text();
    EXPECT_TRUE(blockedTexts.contains(QStringLiteral("Remote images and active content are blocked")));
    ASSERT_NE(r.pane->htmlView(), nullptr);
    EXPECT_EQ(r.pane->textView(), nullptr);
    EXPECT_TRUE(r.pane->attachmentRows().isEmpty());
}

TEST(ReaderPane, AttachedMessagesAreQuotedAndAPlainFallbackIsNoted) {
    Gateway g;
    Reader r(g);
    const auto s = message(r.account().id(), 1, {.subject = "Fwd: plans", .seen = true});
    const QList<model::RemoteAttachment> attachments{
        model::RemoteAttachment(s.key(), "2", "Plans.eml", 2048),
        model::RemoteAttachment(s.key(), "3", "scan.pdf", 3000, true)};
    const QDateTime when(QDate(2025, 3, 1), QTime(8, 0), Qt::UTC);
    r.open(s, model::MessageBody(
                  s, QString(), attachments, false, std::nullopt,
                  {model::QuotedMessage("Ann <ann@example.com>", "<b>Plans</b>", when, "Inner text."),
                   model::QuotedMessage(QString(), QString(), std::nullopt, "Second.")},
                  true));

    // No text of its own: no empty body, only the quotes.
    EXPECT_EQ(r.pane->textView(), nullptr);
    ASSERT_EQ(r.pane->quotedViews().size(), 2);
    EXPECT_EQ(r.pane->quotedViews()[0]->toPlainText(), "Inner text.");
    EXPECT_EQ(r.pane->quotedViews()[1]->toPlainText(), "Second.");
    QStringList lines;
    for (auto* label : r.pane->quotedViews()[0]->parentWidget()->findChildren<QLabel*>()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        lines << label->text();
    }
    EXPECT_EQ(lines, (QStringList{"Attached message", "From: Ann <ann@example.com>", "Subject: <b>Plans</b>",
                                  "Date: " + ui::messageDate(when)}));
    ASSERT_NE(r.pane->plainFallbackNotice(), nullptr);
    EXPECT_TRUE(r.pane->plainFallbackNotice()->isVisible());
    QStringList notice;
    for (auto* l : r.pane->plainFallbackNotice()->findChildren<QLabel*>())
        notice << l->text();
    EXPECT_TRUE(notice.contains(ui::ReaderPane::plainFallbackText));
    EXPECT_EQ(r.pane->attachmentRows(),
              (QList<std::pair<QString, QString>>{{"Plans.eml", "2.0 KB"}, {"scan.pdf", "about 2.9 KB"}}));

    // A plain message without either.
    const auto other = message(r.account().id(), 2, {.seen = true});
    r.open(other, plainBody(other));
    EXPECT_EQ(r.pane->plainFallbackNotice(), nullptr);
    EXPECT_TRUE(r.pane->quotedViews().isEmpty());
    ASSERT_NE(r.pane->textView(), nullptr);
}

TEST(ReaderPane, MarksTheOpenedMessageReadOnceAfterItWasDrawn) {
    Gateway g;
    Reader r(g);
    const auto s = message(r.account().id(), 1);
    r.open(s, plainBody(s));
    ASSERT_TRUE(spinUntil([&] { return r.seenCalls(true) == 1; }));
    ASSERT_TRUE(spinUntil([&] { return r.controller->openedSummary()->seen(); }));

    r.pane->menuChosen(QStringLiteral("unread"));
    ASSERT_TRUE(spinUntil([&] { return r.seenCalls(false) == 1 && !r.controller->openedSummary()->seen(); }));
    // Further drawings of the same opening do not mark it read again.
    r.pane->resize(r.pane->width() - 20, r.pane->height());
    r.pane->repaint();
    test::pump(50);
    EXPECT_EQ(r.seenCalls(true), 1);

    // A new opening of it may mark it read again.
    r.pane->menuChosen(QStringLiteral("reload"));
    ASSERT_TRUE(spinUntil([&] { return g.reads.size() == 2; }));
    g.reads.back().complete(plainBody(s));
    ASSERT_TRUE(spinUntil([&] { return r.seenCalls(true) == 2; }));
}

TEST(ReaderPane, AHiddenPaneMarksNothing) {
    Gateway g;
    Reader r(g);
    r.pane->hide();
    const auto s = message(r.account().id(), 1);
    async::launch(r.controller->openMessage(s));
    ASSERT_TRUE(spinUntil([&] { return !g.reads.empty(); }));
    g.reads.back().complete(plainBody(s));
    ASSERT_TRUE(spinUntil([&] { return r.controller->openedBody().has_value(); }));
    test::pump(50);
    EXPECT_EQ(r.seenCalls(true), 0);
    r.pane->show();
    ASSERT_TRUE(spinUntil([&] { return r.seenCalls(true) == 1; }));
}

TEST(ReaderPane, BackButtonOnlyInSinglePaneLayouts) {
    Gateway g;
    Reader r(g);
    const auto s = message(r.account().id(), 1, {.seen = true});
    r.open(s, plainBody(s));
    EXPECT_FALSE(r.pane->backButton()->isVisible());
    r.pane->setShowBack(true);
    ASSERT_TRUE(r.pane->backButton()->isVisible());
    EXPECT_EQ(r.pane->backButton()->toolTip(), QStringLiteral("Back to messages"));
    int requested = 0;
    QObject::connect(r.pane, &ui::ReaderPane::backRequested, [&]() { ++requested; });
    QTest::mouseClick(r.pane->backButton(), Qt::LeftButton);
    EXPECT_EQ(requested, 1);
    EXPECT_FALSE(r.controller->openedSummary().has_value());
    EXPECT_EQ(r.pane->shownState(), QStringLiteral("empty"));
}

TEST(ReaderPane, SavesAnAttachmentToTheChosenFile) {
    Gateway g;
    Reader r(g);
    QTemporaryDir dir;
    const auto s = message(r.account().id(), 1, {.seen = true});
    const model::RemoteAttachment a(s.key(), QStringLiteral("2"), QStringLiteral("notes.txt"), 11);
    r.open(s, plainBody(s, QStringLiteral("Body"), {a}));
    const QByteArray bytes("\x00\x01 bytes \xff", 11);

    // Chosen file: written, then the message.
    QTest::mouseClick(r.pane->saveButtons()[0], Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !g.downloads.empty(); }));
    EXPECT_EQ(g.downloads.back().call.attachment.partId(), QStringLiteral("2"));
    g.downloads.back().complete(bytes);
    ASSERT_TRUE(spinUntil(
        [] { return test::visibleDialog<QFileDialog>(QStringLiteral("Save attachment")) != nullptr; }));
    auto* dialog = test::visibleDialog<QFileDialog>(QStringLiteral("Save attachment"));
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    ASSERT_FALSE(dialog->selectedFiles().isEmpty());
    EXPECT_EQ(QFileInfo(dialog->selectedFiles().first()).fileName(), QStringLiteral("notes.txt"));
    const QString path = dir.filePath(QStringLiteral("saved.bin"));
    ASSERT_TRUE(test::chooseSaveFile(path));
    ASSERT_TRUE(spinUntil([&] { return ui::MessageBar::current(r.pane) != nullptr; }));
    EXPECT_EQ(ui::MessageBar::current(r.pane)->text(), QStringLiteral("Attachment saved."));
    EXPECT_EQ(ui::MessageBar::current(r.pane)->durationMs(), 4000);
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), bytes);
    saved.close();
    ui::MessageBar::current(r.pane)->deleteLater();
    drain();

    // An existing file is replaced only after the user agrees; "Cancel" in the question keeps it.
    QTest::mouseClick(r.pane->saveButtons()[0], Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return g.downloads.size() == 2; }));
    g.downloads.back().complete(QByteArray("new content"));
    ASSERT_TRUE(spinUntil(
        [] { return test::visibleDialog<QFileDialog>(QStringLiteral("Save attachment")) != nullptr; }));
    ASSERT_TRUE(test::chooseSaveFile(path));
    QMessageBox* ask = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        return (ask = test::visibleDialog<QMessageBox>(QStringLiteral("Save attachment"))) != nullptr;
    }));
    EXPECT_EQ(ask->text(), QStringLiteral("saved.bin already exists. Do you want to replace it?"));
    for (auto* b : ask->buttons())
        if (b->text() == QLatin1String("Cancel"))
            b->click();
    drain();
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), bytes);
    saved.close();
    ASSERT_TRUE(test::chooseSaveFile(path));
    ASSERT_TRUE(spinUntil([&] {
        return (ask = test::visibleDialog<QMessageBox>(QStringLiteral("Save attachment"))) != nullptr;
    }));
    for (auto* b : ask->buttons())
        if (b->text() == QLatin1String("Replace"))
            b->click();
    ASSERT_TRUE(spinUntil([&] { return ui::MessageBar::current(r.pane) != nullptr; }));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), QByteArray("new content"));
}

TEST(ReaderPane, SaveDialogsStartInDownloadsOrHomeThenWhereTheLastSaveWent) {
    QTemporaryDir home;
    const QByteArray oldHome = qgetenv("HOME");
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", QDir(home.path()).filePath(QStringLiteral("config")).toLocal8Bit());
    using ui::detail::SaveAttachmentDialog;
    // Never the working folder: home while there is no Downloads folder, then Downloads.
    EXPECT_EQ(SaveAttachmentDialog::startFolder(), QDir::homePath());
    ASSERT_TRUE(QDir(home.path()).mkdir(QStringLiteral("Downloads")));
    EXPECT_EQ(SaveAttachmentDialog::startFolder(), QDir(home.path()).filePath(QStringLiteral("Downloads")));

    Gateway g;
    Reader r(g);
    QTemporaryDir elsewhere;
    const auto s = message(r.account().id(), 1, {.seen = true});
    const model::RemoteAttachment a(s.key(), QStringLiteral("2"), QStringLiteral("notes.txt"), 4);
    r.open(s, plainBody(s, QStringLiteral("Body"), {a}));
    QTest::mouseClick(r.pane->saveButtons()[0], Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !g.downloads.empty(); }));
    g.downloads.back().complete("abcd");
    ASSERT_TRUE(spinUntil(
        [] { return test::visibleDialog<QFileDialog>(QStringLiteral("Save attachment")) != nullptr; }));
    EXPECT_EQ(test::visibleDialog<QFileDialog>(QStringLiteral("Save attachment"))->directory().absolutePath(),
              QDir(home.path()).filePath(QStringLiteral("Downloads")));
    ASSERT_TRUE(test::chooseSaveFile(elsewhere.filePath(QStringLiteral("notes.txt"))));
    ASSERT_TRUE(spinUntil([&] { return ui::MessageBar::current(r.pane) != nullptr; }));
    // The next save starts where this one went.
    EXPECT_EQ(SaveAttachmentDialog::startFolder(), elsewhere.path());

    qputenv("HOME", oldHome);
    if (oldConfig.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", oldConfig);
}

TEST(ReaderPane, ACancelledSaveAStaleDownloadAndAFailureEachEndQuietlyOrWithTheError) {
    Gateway g;
    Reader r(g);
    const QString id = r.account().id();
    const auto s = message(id, 1, {.seen = true});
    const model::RemoteAttachment a(s.key(), QStringLiteral("2"), QStringLiteral("notes.txt"), 4);
    r.open(s, plainBody(s, QStringLiteral("Body"), {a}));

    // Cancelled: nothing shown.
    async::launch(r.pane->saveAttachment(a));
    ASSERT_TRUE(spinUntil([&] { return g.downloads.size() == 1; }));
    g.downloads.back().complete(QByteArray("data"));
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        return (dialog = test::visibleDialog<QFileDialog>(QStringLiteral("Save attachment"))) != nullptr;
    }));
    dialog->reject();
    drain();
    EXPECT_EQ(ui::MessageBar::current(r.pane), nullptr);

    // A failed download shows its text.
    async::launch(r.pane->saveAttachment(a));
    ASSERT_TRUE(spinUntil([&] { return g.downloads.size() == 2; }));
    g.downloads.back().fail(QStringLiteral("This attachment changed. Open the message again."));
    ASSERT_TRUE(spinUntil([&] { return ui::MessageBar::current(r.pane) != nullptr; }));
    EXPECT_EQ(ui::MessageBar::current(r.pane)->text(),
              QStringLiteral("This attachment changed. Open the message again."));
    EXPECT_EQ(ui::MessageBar::current(r.pane)->durationMs(), 6000);
    ui::MessageBar::current(r.pane)->deleteLater();
    drain();

    // Another message opened while the download ran: no dialog, no message.
    async::launch(r.pane->saveAttachment(a));
    ASSERT_TRUE(spinUntil([&] { return g.downloads.size() == 3; }));
    const auto other = message(id, 2, {.seen = true});
    r.open(other, plainBody(other));
    g.downloads.back().complete(QByteArray("data"));
    test::pump(50);
    EXPECT_EQ(test::visibleDialog<QFileDialog>(QStringLiteral("Save attachment")), nullptr);
    EXPECT_EQ(ui::MessageBar::current(r.pane), nullptr);

    // An attachment of an account that is gone does nothing at all.
    const model::RemoteAttachment orphan(model::MessageKey(QStringLiteral("gone"), "INBOX", 7, 1), "2", "x",
                                         1);
    test::run(r.pane->saveAttachment(orphan));
    EXPECT_EQ(g.downloads.size(), 3u);
}

TEST(ReaderPane, AFileThatCannotBeWrittenShowsTheGenericError) {
    Gateway g;
    Reader r(g);
    QTemporaryDir dir;
    const auto s = message(r.account().id(), 1, {.seen = true});
    const model::RemoteAttachment a(s.key(), QStringLiteral("2"), QStringLiteral("notes.txt"), 4);
    r.open(s, plainBody(s, QStringLiteral("Body"), {a}));
    async::launch(r.pane->saveAttachment(a));
    ASSERT_TRUE(spinUntil([&] { return g.downloads.size() == 1; }));
    g.downloads.back().complete(QByteArray("data"));
    ASSERT_TRUE(spinUntil(
        [] { return test::visibleDialog<QFileDialog>(QStringLiteral("Save attachment")) != nullptr; }));
    ASSERT_TRUE(test::chooseSaveFile(dir.filePath(QStringLiteral("missing-folder/notes.txt"))));
    ASSERT_TRUE(spinUntil([&] { return ui::MessageBar::current(r.pane) != nullptr; }));
    EXPECT_EQ(ui::MessageBar::current(r.pane)->text(), QString::fromUtf8(ui::genericActionError));
}

TEST(ReaderPane, AThemeChangeRedrawsTheOpenMessageInTheNewColours) {
    Gateway g;
    Reader r(g);
    const auto s = message(r.account().id(), 1, {.seen = true, .starred = true});
    const model::RemoteAttachment a(s.key(), QStringLiteral("2"), QStringLiteral("notes.txt"), 4);
    r.open(s, model::MessageBody(s, QStringLiteral("News"), {a}, true, QStringLiteral("<p>News</p>")));
    const QColor lightText = ui::currentScheme().onSurface;
    ui::applyTheme(qApp, ui::Brightness::dark);
    drain();
    test::pump(20);
    EXPECT_EQ(r.pane->shownState(), QStringLiteral("content"));
    ASSERT_NE(r.pane->htmlView(), nullptr);
    EXPECT_EQ(r.pane->attachmentRows().size(), 1);
    EXPECT_NE(ui::currentScheme().onSurface, lightText);
    const auto card = [&r]() {
        return r.pane->contentArea()->widget()->findChild<QFrame*>(QStringLiteral("attachmentCard"));
    };
    ASSERT_NE(card(), nullptr);
    EXPECT_TRUE(card()->styleSheet().contains(ui::currentScheme().outlineVariant.name()));
    // The starred star keeps its own colour in either theme.
    EXPECT_GT(test::pixelsNear(r.pane->starButton()->grab().toImage(), ui::ReaderPane::starColor, 24), 20);
    ui::applyTheme(qApp, ui::Brightness::light);
    drain();
    test::pump(20);
    EXPECT_EQ(r.pane->shownState(), QStringLiteral("content"));
    EXPECT_TRUE(card()->styleSheet().contains(ui::currentScheme().outlineVariant.name()));
}
