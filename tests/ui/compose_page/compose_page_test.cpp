// The composer's flows: closing with and without content, discarding into the caller's draft,
// attachment limits, the unconfirmed send, saving and sending, the shortcuts and the close guard.
#include "compose_fixture.h"

#include <gtest/gtest.h>

#include <QFileDialog>
#include <QLineEdit>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

using namespace vostel;
using test::ComposeFixture;
using test::drain;
using test::spinUntil;
using ui::ComposePage;

// gtest finds this through the namespace of QString, so it has to stay outside the unnamed
// namespace below. It makes failed comparisons print readable text.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace {

// Gives null while no question is shown, so it serves both for waiting and for checking that
// nothing was asked.
QDialog* leaveDialog() {
    return test::visibleDialog(ComposePage::leaveTitle);
}

QString leaveDialogText() {
    QDialog* d = leaveDialog();
    auto* label = d ? d->findChild<QLabel*>(QStringLiteral("leaveText")) : nullptr;
    return label ? label->text() : QString();
}

// Waits for the guard's answer, so use it where the guard decides without a question. Where it
// asks, the request has to be started without waiting and the dialog answered by the test.
bool guardsAgree() {
    return test::run(services::DesktopCloseGuard::mayClose());
}

// The key goes to a line field, as it would when someone presses Escape while typing.
void pressEscape(ComposePage* page) {
    page->subjectField()->setFocus();
    QTest::keyClick(page->subjectField(), Qt::Key_Escape);
}

// Qt matches shortcuts in the active window, and a test run may have no window manager to activate
// one. Without this the Ctrl key presses could miss the composer.
void focusComposer(ComposeFixture& f) {
    QApplication::setActiveWindow(f.composerHolder());
    f.page->bodyField()->setFocus();
    drain();
}

} // namespace

TEST(ComposePage, OpensAsAFixedDialogOverTheWindowWithTheDraftsTexts) {
    // Cc is filled and Bcc is not, so one copy text is enough to open both fields.
    ComposeFixture f(
        {.to = "bob@vostel.test", .cc = "carol@vostel.test", .subject = "Hello", .body = "Hi Bob"});
    ASSERT_TRUE(f.page);
    QWidget* dialog = f.composerHolder();
    // The fixture's window is 1200 by 900. The dialog takes a width of 1000 and the window's
    // height less 72, which is 828.
    EXPECT_EQ(dialog->size(), QSize(1000, 900 - 72));
    EXPECT_EQ(f.page->toField()->text(), "bob@vostel.test");
    EXPECT_EQ(f.page->subjectField()->text(), "Hello");
    EXPECT_EQ(f.page->bodyField()->toPlainText(), "Hi Bob");
    // The draft holds just the account id; the address shown comes from the controller's accounts.
    EXPECT_EQ(f.page->senderLabel()->text(), "alice@vostel.test");
    // A Cc text shows the copy fields from the start.
    EXPECT_TRUE(f.page->showCopies());
    EXPECT_TRUE(f.page->ccField()->isVisible());
    EXPECT_FALSE(f.page->copiesButton()->isVisible());
    EXPECT_FALSE(f.page->unconfirmedBanner()->isVisible());
    EXPECT_FALSE(f.page->progressBar()->isVisible());
    // The body is at least twelve lines high.
    EXPECT_GE(f.page->bodyField()->height(), f.page->bodyField()->fontMetrics().lineSpacing() * 12);
}

// The draft is compared without saving or sending first, so each field has to write through to the
// caller's object as it is typed in.
TEST(ComposePage, EveryEditReachesTheCallersDraftAndCopiesAreShownOnRequest) {
    ComposeFixture f;
    EXPECT_FALSE(f.page->showCopies());
    EXPECT_FALSE(f.page->ccField()->isVisible());
    QTest::keyClicks(f.page->toField(), "bob@vostel.test");
    // The Cc and Bcc fields are hidden until this click, so it has to come before typing in them.
    QTest::mouseClick(f.page->copiesButton(), Qt::LeftButton);
    EXPECT_TRUE(f.page->ccField()->isVisible());
    EXPECT_FALSE(f.page->copiesButton()->isVisible());
    QTest::keyClicks(f.page->ccField(), "carol@vostel.test");
    QTest::keyClicks(f.page->bccField(), "dave@vostel.test");
    QTest::keyClicks(f.page->subjectField(), "Plans");
    QTest::keyClicks(f.page->bodyField(), "See you");
    EXPECT_EQ(f.draft->to, "bob@vostel.test");
    EXPECT_EQ(f.draft->cc, "carol@vostel.test");
    EXPECT_EQ(f.draft->bcc, "dave@vostel.test");
    EXPECT_EQ(f.draft->subject, "Plans");
    EXPECT_EQ(f.draft->body, "See you");
}

// White space does not count as content. Both ways out must close without a question whether the
// fields are empty or hold just spaces, tabs and line breaks.
TEST(ComposePage, BlankComposerClosesAtOnceOnEscapeAndOnTheCloseButton) {
    struct Case {
        const char* name;
        model::ComposeDraft::Options texts;
        bool escape;
    };
    const Case cases[] = {
        {"empty, Escape", {}, true},
        {"empty, close button", {}, false},
        {"white space only, Escape",
         {.to = "  ", .cc = "\t", .bcc = " ", .subject = "   ", .body = "\n\n "},
         true},
        {"white space only, close button", {.to = " ", .subject = "\t", .body = "   \n"}, false},
    };
    for (const Case& c : cases) {
        // A new composer for each case, since the case ends by closing it.
        ComposeFixture f(c.texts);
        ASSERT_TRUE(f.page) << c.name;
        if (c.escape)
            pressEscape(f.page);
        else
            QTest::mouseClick(f.page->closeButton(), Qt::LeftButton);
        EXPECT_TRUE(f.closed()) << c.name;
        EXPECT_EQ(leaveDialog(), nullptr) << c.name;
        // The fixture's guarded pointer turns null when the page is destroyed, so this shows that
        // it was deleted and not merely hidden.
        EXPECT_FALSE(f.page) << c.name;
    }
}

// One attachment is enough content to ask about, even with every text field empty. The question is
// answered in three ways in turn: keep editing, dismiss, discard.
TEST(ComposePage, OneAttachmentAsksAndDiscardEmptiesTheCallersDraft) {
    ComposeFixture f({.replyToMessageId = "<m1@vostel.test>"});
    f.attach({f.file("notes.txt", 300)});
    ASSERT_EQ(f.draft->attachments.size(), 1);

    // Escape asks; "Keep editing" keeps everything.
    pressEscape(f.page);

    ASSERT_TRUE(spinUntil([] { return leaveDialog() != nullptr; }));
    EXPECT_TRUE(f.page->confirming());
    EXPECT_EQ(leaveDialogText(), ComposePage::leaveText);
    QTest::mouseClick(test::buttonIn(leaveDialog(), "Keep editing"), Qt::LeftButton);
    // The question has to be over before the next click on the close button, or that click would
    // fall into the first one.
    ASSERT_TRUE(spinUntil([&] { return !f.page->confirming(); }));
    EXPECT_FALSE(f.open.isReady());
    EXPECT_EQ(f.draft->attachments.size(), 1);

    // Dismissing the question answers no as well.
    QTest::mouseClick(f.page->closeButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([] { return leaveDialog() != nullptr; }));
    // This is what closing the question without pressing a button amounts to. It must count as a
    // no, so that nothing is lost by accident.
    leaveDialog()->reject();
    ASSERT_TRUE(spinUntil([&] { return !f.page->confirming(); }));
    EXPECT_FALSE(f.open.isReady());

    // "Discard" empties the draft object the caller handed in, then the composer closes.
    QTest::keyClicks(f.page->subjectField(), "Draft subject");
    QTest::mouseClick(f.page->closeButton(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([] { return leaveDialog() != nullptr; }));
    QTest::mouseClick(test::buttonIn(leaveDialog(), "Discard"), Qt::LeftButton);
    EXPECT_TRUE(f.closed());
    // The caller still holds this draft after the composer is gone. Leftover content would come
    // back if the same object were opened again.
    EXPECT_TRUE(f.draft->to.isEmpty() && f.draft->cc.isEmpty() && f.draft->bcc.isEmpty());
    EXPECT_TRUE(f.draft->subject.isEmpty());
    EXPECT_TRUE(f.draft->body.isEmpty());
    EXPECT_TRUE(f.draft->attachments.isEmpty());
    EXPECT_FALSE(f.draft->hasContent());
}

// Ten files in one pick are within the limit and raise no message. One more small file is then
// refused by count, as its 10 bytes are no problem for the total size.
TEST(ComposePage, TheEleventhAttachmentIsRefusedAndTheTenStay) {
    ComposeFixture f;
    QStringList ten;
    for (int i = 0; i < 10; ++i)
        ten << f.file(QStringLiteral("file%1.txt").arg(i), 100 + i);
    f.attach(ten);
    ASSERT_EQ(f.draft->attachments.size(), 10);
    EXPECT_EQ(f.page->removeButtons().size(), 10);
    EXPECT_TRUE(f.barText(f.page).isEmpty());

    f.attach({f.file("eleventh.txt", 10)});
    EXPECT_EQ(f.draft->attachments.size(), 10);
    EXPECT_EQ(f.barText(f.page), ComposePage::tooManyFilesText);
    // The last entry is still the tenth file, so the refused one neither replaced it nor changed
    // the order.
    EXPECT_EQ(f.draft->attachments.last().name(), "file9.txt");
    EXPECT_FALSE(f.page->attaching());
}

TEST(ComposePage, AttachmentsKeepUnderTheTotalBeforeAndWhileReading) {
    // File sizes are worked out from the page's own limit, so the cases keep to the edge if it
    // changes.
    const qint64 limit = ComposePage::maxAttachmentBytes;
    struct Case {
        const char* name;
        std::function<QStringList(ComposeFixture&)> files;
        int attached;
        // Tells the two checks apart: one text for a total that is too large by the reported
        // lengths, another for a file that turns out too long while being read. An empty text
        // means no message bar.
        QString message;
    };
    // Files are taken in order up to the first that breaks the limit. Those before it stay
    // attached and those after it are not tried. Paths without a usable length, such as a device
    // or a missing file, are refused before reading, because their size cannot be counted.
    const Case cases[] = {
        {"second of three breaks the total",
         [&](ComposeFixture& f) {
             // With an even limit the first two come to limit + 1, so the second is refused. The
             // third would fit with its 10 bytes but is left out too, giving one attachment.
             return QStringList{f.file("a.bin", limit / 2), f.file("b.bin", limit / 2 + 1),
                                f.file("c.bin", 10)};
         },
         1, ComposePage::totalTooLargeText},
        {"exactly the total fits",
         [&](ComposeFixture& f) {
             // (limit - 5) + 5 is exactly the limit, which is still allowed.
             return QStringList{f.file("a.bin", limit - 5), f.file("b.bin", 5)};
         },
         2, QString()},
        {"one file over the total",
         [&](ComposeFixture& f) { return QStringList{f.file("big.bin", limit + 1)}; }, 0,
         ComposePage::totalTooLargeText},
        {"a device has no length", [](ComposeFixture&) { return QStringList{"/dev/zero"}; }, 0,
         ComposePage::totalTooLargeText},
        {"a missing file has no length",
         [](ComposeFixture& f) { return QStringList{f.files.filePath("gone.txt")}; }, 0,
         ComposePage::totalTooLargeText},
        // A kernel file reports length 0 yet holds text: the read itself stops at the limit.
        {"bytes beyond the reported length",
         [&](ComposeFixture& f) {
             // The first file leaves room for 4 bytes. The second reports 0 and so passes the
             // check on lengths, but reading it yields more than 4 bytes, and the refusal has to
             // come from the read.
             return QStringList{f.file("a.bin", limit - 4), "/proc/self/status"};
         },
         1, ComposePage::fileTooLargeText},
    };
    for (const Case& c : cases) {
        ComposeFixture f;
        // The files are made inside this case's own fixture, whose temporary folder goes away with
        // it, so large files do not pile up.
        f.attach(c.files(f));
        EXPECT_EQ(f.draft->attachments.size(), c.attached) << c.name;
        EXPECT_EQ(f.barText(f.page), c.message) << c.name;
        for (const auto& a : f.draft->attachments)
            EXPECT_EQ(a.mimeType(), "application/octet-stream") << c.name;
    }
}

TEST(ComposePage, AttachmentRowsShowNameAndSizeAndCanBeRemoved) {
    ComposeFixture f;
    // 1536 bytes are 1.5 times 1024, which the row shows as "1.5 KB".
    f.attach({f.file("report.pdf", 1536), f.file("photo.jpg", 512)});
    ASSERT_EQ(f.draft->attachments.size(), 2);
    EXPECT_EQ(f.draft->attachments[0].name(), "report.pdf");
    EXPECT_EQ(f.draft->attachments[0].bytes(), QByteArray(1536, 'x'));
    const auto removes = f.page->removeButtons();
    ASSERT_EQ(removes.size(), 2);
    EXPECT_EQ(removes[0]->toolTip(), "Remove report.pdf");
    EXPECT_EQ(removes[1]->accessibleName(), "Remove photo.jpg");
    QStringList texts;
    // The row is the parent of its remove button, so this collects the labels that belong to the
    // first file.
    for (auto* label : removes[0]->parentWidget()->findChildren<QLabel*>())
        texts << label->text();
    EXPECT_TRUE(texts.contains("1.5 KB")) << texts.join("|").toStdString();

    // Removing the first row must drop the first file from the draft, not the last one. The button
    // pointers fetched above should not be used after this, as the row is gone.
    QTest::mouseClick(removes[0], Qt::LeftButton);
    drain();
    ASSERT_EQ(f.draft->attachments.size(), 1);
    EXPECT_EQ(f.draft->attachments[0].name(), "photo.jpg");

    // A name wider than its row is cut with an ellipsis; the draft keeps it whole.
    const QString longName = QString(150, 'w') + ".txt";
    f.attach({f.file(longName, 1)});
    drain();
    ASSERT_EQ(f.draft->attachments.size(), 2);
    EXPECT_EQ(f.draft->attachments[1].name(), longName);
    QString shown;
    // The shown text is cut, so the label is found by its accessible name, which keeps the whole
    // file name. If none matches, the text stays empty and the check below fails.
    for (auto* label : f.page->removeButtons()[1]->parentWidget()->findChildren<QLabel*>())
        if (label->accessibleName() == longName)
            shown = label->text();
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
}

TEST(ComposePage, WhileAttachingTheOtherOperationsWaitAndClosingIsRefused) {
    ComposeFixture f({.to = "bob@vostel.test"});
    // Stands for a file picker the user has left open. The page counts as attaching from the click
    // until this is completed, which gives the test time to look at the state in between.
    auto chosen = std::make_shared<async::Completer<QStringList>>();
    auto future = chosen->future();
    f.page->setFilePicker([future](QWidget*) { return test::awaitFiles(future); });
    // A click is used because the fixture's attach() would wait for an answer that has not been
    // given yet.
    QTest::mouseClick(f.page->attachButton(), Qt::LeftButton);
    drain();
    ASSERT_TRUE(f.page->attaching());
    EXPECT_TRUE(f.page->progressBar()->isVisible());
    EXPECT_FALSE(f.page->sendButton()->isEnabled());
    EXPECT_FALSE(f.page->saveButton()->isEnabled());
    EXPECT_FALSE(f.page->closeButton()->isEnabled());
    EXPECT_TRUE(f.page->toField()->isReadOnly());
    // The disabled buttons cover the mouse. These direct calls show that the operations check the
    // state themselves and return without reaching the gateway.
    test::run(f.page->send());
    test::run(f.page->save());
    EXPECT_EQ(f.gateway.count("send") + f.gateway.count("saveDraft"), 0);
    // Closing is refused outright here, without a question. The same holds for the application's
    // close guard and for Escape.
    EXPECT_FALSE(test::run(f.page->confirmClose()));
    EXPECT_FALSE(guardsAgree());
    pressEscape(f.page);
    drain();
    EXPECT_EQ(leaveDialog(), nullptr);
    EXPECT_FALSE(f.open.isReady());

    // The held-back answer arrives, the file is attached as usual and the controls come back.
    chosen->complete({f.file("late.txt", 20)});
    ASSERT_TRUE(spinUntil([&] { return !f.page->attaching(); }));
    EXPECT_EQ(f.draft->attachments.size(), 1);
    EXPECT_TRUE(f.page->sendButton()->isEnabled());
    EXPECT_FALSE(f.page->toField()->isReadOnly());
    EXPECT_FALSE(f.page->progressBar()->isVisible());
}

// When the outcome of a send is unknown, the message may already have gone out, and a second try
// could deliver it twice. The composer therefore locks everything except closing.
TEST(ComposePage, AfterAnUnconfirmedSendNothingCanBeSentSavedAttachedOrEdited) {
    ComposeFixture f({.to = "bob@vostel.test", .subject = "Once", .body = "Only once"});
    // Provides a row with a remove button, which is checked for being locked further down.
    f.attach({f.file("a.txt", 10)});
    focusComposer(f);
    QTest::keyClick(f.page->bodyField(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(spinUntil([&] { return f.gateway.sends.size() == 1; }));
    EXPECT_TRUE(f.page->sending());
    EXPECT_TRUE(f.page->sendProgress()->isVisible());
    EXPECT_FALSE(f.page->sendButton()->isVisible());
    // Reports neither success nor plain failure. Compare the failed send in a later test, after
    // which the composer can be used again.
    f.gateway.sends.front().failWith(std::make_exception_ptr(model::SendUncertain()));
    f.gateway.sends.pop_front();
    ASSERT_TRUE(spinUntil([&] { return f.page->unconfirmed(); }));
    EXPECT_FALSE(f.page->sending());
    // Two separate notices: the message bar, which is replaced by later messages, and the banner,
    // which belongs to the locked state.
    EXPECT_EQ(f.barText(f.page), model::SendUncertain::text);
    EXPECT_TRUE(f.page->unconfirmedBanner()->isVisible());
    EXPECT_EQ(f.page->unconfirmedBanner()->findChild<QLabel*>("bannerText")->text(),
              ComposePage::unconfirmedText);

    // Keys, buttons and direct calls all do nothing now.
    focusComposer(f);
    QTest::keyClick(f.page->bodyField(), Qt::Key_Return, Qt::ControlModifier);
    // The numeric keypad sends its own key code with its own modifier, so it needs a press of its
    // own.
    QTest::keyClick(f.page->bodyField(), Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
    QTest::keyClick(f.page->bodyField(), Qt::Key_S, Qt::ControlModifier);
    test::run(f.page->send());
    test::run(f.page->save());
    test::run(f.page->attach());
    drain();
    // Still the one send from before the lock.
    EXPECT_EQ(f.gateway.count("send"), 1);
    EXPECT_EQ(f.gateway.count("saveDraft"), 0);
    EXPECT_EQ(f.draft->attachments.size(), 1);
    for (QWidget* w : std::initializer_list<QWidget*>{f.page->sendButton(), f.page->saveButton(),
                                                      f.page->attachButton(), f.page->removeButtons()[0]})
        EXPECT_FALSE(w->isEnabled()) << w->accessibleName().toStdString();
    for (QLineEdit* field :
         {f.page->toField(), f.page->ccField(), f.page->bccField(), f.page->subjectField()})
        EXPECT_TRUE(field->isReadOnly()) << field->accessibleName().toStdString();
    EXPECT_TRUE(f.page->bodyField()->isReadOnly());
    // Typing into the locked body must leave both the view and the caller's draft alone.
    QTest::keyClicks(f.page->bodyField(), "more");
    EXPECT_EQ(f.draft->body, "Only once");

    // Closing stays possible and asks with the unconfirmed text.
    EXPECT_TRUE(f.page->closeButton()->isEnabled());
    pressEscape(f.page);
    ASSERT_TRUE(spinUntil([] { return leaveDialog() != nullptr; }));
    // The question uses a different text than for an ordinary draft, since the message may already
    // have been sent.
    EXPECT_EQ(leaveDialogText(), ComposePage::leaveUnconfirmedText);
    QTest::mouseClick(test::buttonIn(leaveDialog(), "Discard"), Qt::LeftButton);
    EXPECT_TRUE(f.closed());
    EXPECT_EQ(f.gateway.count("send"), 1);
}

TEST(ComposePage, SavingClosesWithItsMessage) {
    ComposeFixture f;
    // Without an automatic answer the save stays queued, so the state during saving can be looked
    // at.
    f.gateway.autoWrite = nullptr;
    QTest::keyClicks(f.page->toField(), "bob@vostel.test");
    QTest::keyClicks(f.page->bodyField(), "Keep this");
    focusComposer(f);
    // The body has the focus and the key goes to the To field, so the shortcut is not tied to one
    // field.
    QTest::keyClick(f.page->toField(), Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(spinUntil([&] { return f.gateway.writes.size() == 1; }));
    EXPECT_TRUE(f.page->saving());
    EXPECT_TRUE(f.page->progressBar()->isVisible());
    EXPECT_FALSE(f.page->closeButton()->isEnabled());
    ASSERT_TRUE(f.gateway.writes.front().call.draft);
    EXPECT_EQ(f.gateway.writes.front().call.draft->body, "Keep this");
    // Set up after the typing and before the save completes, so it counts just the changes made
    // while closing.
    QSignalSpy emptied(f.page->bodyField(), &QTextEdit::textChanged);
    f.gateway.writes.front().complete();
    f.gateway.writes.pop_front();
    EXPECT_TRUE(f.closed());
    // The page is gone by now, so its message has to appear on the window behind it.
    EXPECT_EQ(f.barText(&f.window), ComposePage::savedText);
    EXPECT_EQ(ui::MessageBar::current(&f.window)->durationMs(), 4000);
    // The widgets were emptied as they went; the caller's draft keeps what was saved.
    EXPECT_GE(emptied.count(), 1);
    // Clearing the body field on the way out must not write through to the draft, although
    // ordinary edits do.
    EXPECT_EQ(f.draft->body, "Keep this");
    // A closed composer must take its guard with it, or the application would keep asking about a
    // page that no longer exists.
    EXPECT_TRUE(guardsAgree());
}

// Covers both kinds of error. A MailFailure carries a text meant for the user and is shown as it
// is. Other exceptions are replaced by a general text, so "socket detail" must not appear.
TEST(ComposePage, AFailedSaveOrSendLeavesTheComposerReadyForAnotherTry) {
    ComposeFixture f({.to = "bob@vostel.test", .body = "Text"});
    f.gateway.autoWrite = [](const test::GatewayCall&) {
        throw model::MailFailure("No Drafts folder was found.");
    };
    test::run(f.page->save());
    EXPECT_EQ(f.barText(f.page), "No Drafts folder was found.");
    EXPECT_FALSE(f.open.isReady());
    EXPECT_FALSE(f.page->saving());

    // Started without waiting, because the send stays open until the test fails it below.
    auto sending = async::share(f.page->send());
    ASSERT_TRUE(spinUntil([&] { return f.gateway.sends.size() == 1; }));
    f.gateway.sends.front().failWith(std::make_exception_ptr(std::runtime_error("socket detail")));
    f.gateway.sends.pop_front();
    ASSERT_TRUE(spinUntil([&] { return sending.isReady(); }));
    EXPECT_EQ(f.barText(f.page), ui::genericActionError);
    // A plain failure is not an uncertain one: the composer stays unlocked and the user may send
    // again.
    EXPECT_FALSE(f.page->unconfirmed());
    EXPECT_TRUE(f.page->sendButton()->isEnabled());
    EXPECT_FALSE(f.page->toField()->isReadOnly());
    EXPECT_EQ(f.gateway.count("send"), 1) << "nothing is retried on its own";
}

TEST(ComposePage, SendingClosesWithTheReceiptsMessage) {
    // The receipt says whether a copy reached the Sent folder. The message was sent in both cases,
    // so the composer closes either way and just the text differs.
    for (bool filed : {true, false}) {
        ComposeFixture f({.to = "bob@vostel.test", .subject = "Hi"});
        focusComposer(f);
        QTest::keyClick(f.page->subjectField(), Qt::Key_Return, Qt::ControlModifier);
        ASSERT_TRUE(spinUntil([&] { return f.gateway.sends.size() == 1; }));
        // Held keys repeat, but a running send ignores them.
        QTest::keyClick(f.page->subjectField(), Qt::Key_Return, Qt::ControlModifier);
        drain();
        EXPECT_EQ(f.gateway.count("send"), 1);
        f.completeSend(filed);
        EXPECT_TRUE(f.closed());
        EXPECT_EQ(f.barText(&f.window), filed ? ComposePage::sentText : ComposePage::sentUnfiledText);
    }
}

namespace {

// A Sent copy the test files by hand.
struct ManualCopy : model::SentCopy {
    // The test completes this with true when the copy was filed and false when it was not. Until
    // then filed() stays suspended.
    async::Completer<bool> done;
    QCoro::Task<bool> filed() override {
        auto f = done.future();
        co_return co_await f;
    }
};

} // namespace

// The Sent copy is filed after the composer has closed: "Message sent." at once, and a notice of
// its own only when filing fails, also after an unconfirmed send.
TEST(ComposePage, TheSentCopyIsReportedOnlyWhenItFailsAndNeverHoldsTheComposer) {
    // Both runs close with the same text while the copy is still pending. What happens afterwards
    // depends on the value given to the copy.
    for (bool filed : {true, false}) {
        ComposeFixture f({.to = "bob@vostel.test", .subject = "Hi"});
        auto copy = std::make_shared<ManualCopy>();
        QTest::mouseClick(f.page->sendButton(), Qt::LeftButton);
        ASSERT_TRUE(spinUntil([&] { return f.gateway.sends.size() == 1; }));
        f.gateway.sends.front().complete(model::SendReceipt(copy));
        EXPECT_TRUE(f.closed()) << "the copy is not waited for";
        EXPECT_EQ(f.barText(&f.window), ComposePage::sentText);
        copy->done.complete(filed);
        // For a filed copy the wait below is satisfied at once, so this pause is what gives a
        // wrong notice time to show up. For a failed copy the wait itself holds until the text
        // changes.
        test::pump(50);
        ASSERT_TRUE(spinUntil([&] { return f.barText(&f.window) != ComposePage::sentText || filed; }));
        EXPECT_EQ(f.barText(&f.window), filed ? ComposePage::sentText : ComposePage::sentUnfiledText);
    }
    {
        ComposeFixture f({.to = "bob@vostel.test", .subject = "Hi"});
        // After an uncertain send the page stays open. Sending its messages to the window lets the
        // test find the later notice there.
        f.page->setMessageContext(&f.window);
        auto copy = std::make_shared<ManualCopy>();
        QTest::mouseClick(f.page->sendButton(), Qt::LeftButton);
        ASSERT_TRUE(spinUntil([&] { return f.gateway.sends.size() == 1; }));
        f.gateway.sends.front().failWith(std::make_exception_ptr(model::SendUncertain(copy)));
        ASSERT_TRUE(spinUntil([&] { return f.page->unconfirmed(); }));
        // Filing fails while the composer is still locked. The notice then uses its own text, as
        // it cannot claim that the message was sent.
        copy->done.complete(false);
        ASSERT_TRUE(spinUntil([&] { return f.barText(&f.window) == ComposePage::uncertainUnfiledText; }));
    }
}

TEST(ComposePage, PlainEnterInALineFieldPressesNoButton) {
    // A reply opens with the body focused and a new message with To focused; either way the dialog
    // would otherwise take the next push button (Send, or "Cc / Bcc") as the one Enter presses.
    struct Case {
        const char* name;
        model::ComposeDraft::Options texts;
    };
    // The first two open with the body focused and differ in whether the copy fields are shown,
    // which decides whether the "Cc / Bcc" button is there to be pressed. The last starts empty.
    const Case cases[] = {
        {"reply",
         {.to = "bob@vostel.test",
          .subject = "Re: Plans",
          .body = "\n\n> See you",
          .replyToMessageId = "<m1@vostel.test>"}},
        {"reply to all",
         {.to = "bob@vostel.test",
          .cc = "carol@vostel.test",
          .subject = "Re: Plans",
          .body = "\n\n> See you",
          .replyToMessageId = "<m1@vostel.test>"}},
        {"new message", {}},
    };
    for (const Case& c : cases) {
        ComposeFixture f(c.texts);
        ASSERT_TRUE(f.page) << c.name;
        QApplication::setActiveWindow(f.composerHolder());
        drain();
        // The new message gets a recipient too, so that no send below means Enter pressed nothing,
        // not that a send was turned down.
        if (f.page->toField()->text().isEmpty())
            QTest::keyClicks(f.page->toField(), "bob@vostel.test");
        // Taken before the key presses. If Enter pressed the "Cc / Bcc" button, this would change.
        const bool copies = f.page->showCopies();
        QList<QLineEdit*> fields{f.page->toField(), f.page->subjectField()};
        // Hidden fields cannot take the focus, so the copy fields are tried just where they are
        // shown.
        if (copies)
            fields << f.page->ccField() << f.page->bccField();
        for (QLineEdit* field : fields) {
            field->setFocus();
            QTest::keyClick(field, Qt::Key_Return);
            QTest::keyClick(field, Qt::Key_Enter, Qt::KeypadModifier);
        }
        drain();
        EXPECT_EQ(f.gateway.count("send"), 0) << c.name;
        EXPECT_FALSE(f.page->sending()) << c.name;
        EXPECT_EQ(f.page->showCopies(), copies) << c.name;
        EXPECT_EQ(f.page->ccField()->isVisible(), copies) << c.name;
        EXPECT_EQ(f.page->copiesButton()->isVisible(), !copies) << c.name;
        EXPECT_FALSE(f.open.isReady()) << c.name;

        // Ctrl+Enter still sends.
        f.page->subjectField()->setFocus();
        // Shows that the dialog can send after all, so the zero above is not down to a draft that
        // could not be sent.
        QTest::keyClick(f.page->subjectField(), Qt::Key_Return, Qt::ControlModifier);
        ASSERT_TRUE(spinUntil([&] { return f.gateway.sends.size() == 1; })) << c.name;
        f.completeSend();
        EXPECT_TRUE(f.closed()) << c.name;
    }
}

// The guard has three answers here: a plain no while a send runs, a question when there is text
// and nothing running, and a plain no to a second request while that question is open.
TEST(ComposePage, TheCloseGuardRefusesWhileSendingAndAsksAboutText) {
    ComposeFixture f({.to = "bob@vostel.test", .body = "Text"});
    auto sending = async::share(f.page->send());
    ASSERT_TRUE(spinUntil([&] { return f.gateway.sends.size() == 1; }));
    EXPECT_FALSE(guardsAgree());
    EXPECT_EQ(leaveDialog(), nullptr);
    // Ends the running send with an ordinary failure, which leaves the text in place for the guard
    // to ask about.
    f.gateway.sends.front().fail("Enter valid email addresses, separated with commas.");
    f.gateway.sends.pop_front();
    ASSERT_TRUE(spinUntil([&] { return sending.isReady(); }));

    // With text and nothing running, the guard asks; a second request meanwhile is refused.
    auto first = async::share(services::DesktopCloseGuard::mayClose());
    ASSERT_TRUE(spinUntil([] { return leaveDialog() != nullptr; }));
    EXPECT_FALSE(guardsAgree());
    QTest::mouseClick(test::buttonIn(leaveDialog(), "Discard"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return first.isReady(); }));
    // Discarding both clears the draft and lets the application close.
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(f.draft->body.isEmpty());
}

TEST(ComposePage, AnUnknownSenderShowsAccountUnavailableAndSendingFails) {
    // The id has the usual shape but belongs to no account in the vault, as when a draft outlives
    // its account.
    ComposeFixture f({.to = "bob@vostel.test"}, QStringLiteral("0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(f.page->senderLabel()->text(), "Account unavailable");
    test::run(f.page->send());
    // The refusal comes before the gateway is asked, which the zero count below confirms.
    EXPECT_EQ(f.barText(f.page), "Choose an active account.");
    EXPECT_EQ(f.gateway.count("send"), 0);
}

TEST(ComposePage, ASenderRemovedWhileComposingBecomesAccountUnavailable) {
    ComposeFixture f({.to = "bob@vostel.test", .body = "Text"});
    // Writes would succeed, so the failed save below can come only from the missing account.
    f.gateway.autoWrite = [](const test::GatewayCall&) {};
    EXPECT_EQ(f.page->senderLabel()->text(), "alice@vostel.test");
    test::run(f.controller.removeAccount(f.controller.accounts()[0]));
    // The label changes with the composer open, so the page has to follow the controller's
    // accounts and not just read them once.
    EXPECT_EQ(f.page->senderLabel()->text(), "Account unavailable");
    test::run(f.page->save());
    EXPECT_EQ(f.barText(f.page), "Choose an active account.");
    EXPECT_FALSE(f.open.isReady());
    // Losing the sender must not cost the user the text.
    EXPECT_EQ(f.draft->body, "Text");
}

// The other tests replace the picker; this one uses the real dialog. The click returns while the
// dialog is open, so the test can go on and operate it.
TEST(ComposePage, TheStandardPickerOpensWithoutBlockingAndAttachesTheChosenFile) {
    ComposeFixture f;
    const QString path = f.file("chosen.txt", 42);
    QTest::mouseClick(f.page->attachButton(), Qt::LeftButton);
    QFileDialog* picker = nullptr;
    // The dialog appears some time after the click as a child of the composer, so it is looked up
    // again on each poll.
    ASSERT_TRUE(spinUntil(
        [&] { return (picker = f.composerHolder()->findChild<QFileDialog*>()) && picker->isVisible(); }));
    EXPECT_EQ(picker->fileMode(), QFileDialog::ExistingFiles);
    picker->selectFile(path);
    // accept() is protected in QFileDialog, so it is called by name through the meta-object.
    QMetaObject::invokeMethod(picker, "accept");
    ASSERT_TRUE(spinUntil([&] { return !f.page->attaching(); }));
    ASSERT_EQ(f.draft->attachments.size(), 1);
    EXPECT_EQ(f.draft->attachments[0].name(), "chosen.txt");
    EXPECT_EQ(f.draft->attachments[0].bytes().size(), 42);
}

TEST(ComposePage, TheCompactFormIsAFullPageWithoutShortcutsOrGuard) {
    // The presentation applies to the whole process. It is set before the fixture opens its
    // composer and put back after the inner block has destroyed it, so later tests get the desktop
    // form.
    ui::setPresentation(ui::Presentation::compact);
    {
        ComposeFixture f({.to = "bob@vostel.test"});
        ASSERT_TRUE(f.page);
        EXPECT_EQ(f.composerHolder()->parentWidget(), &f.window);
        // The page covers the window completely, in contrast to the fixed size of the dialog.
        EXPECT_EQ(f.composerHolder()->geometry(), f.window.rect());
        EXPECT_TRUE(guardsAgree()) << "no close guard outside the desktop form";
        f.page->bodyField()->setFocus();
        QTest::keyClick(f.page->bodyField(), Qt::Key_Return, Qt::ControlModifier);
        drain();
        // Ctrl+Enter is a desktop shortcut, so here the key must not send.
        EXPECT_EQ(f.gateway.count("send"), 0);
        // Escape still leads to the question about leaving, even though the shortcuts and the
        // guard are absent.
        pressEscape(f.page);
        ASSERT_TRUE(spinUntil([] { return leaveDialog() != nullptr; }));
        QTest::mouseClick(test::buttonIn(leaveDialog(), "Discard"), Qt::LeftButton);
        EXPECT_TRUE(f.closed());
    }
    ui::setPresentation(ui::Presentation::desktop);
}
