// Renders the reader light and dark: a plain message, an HTML newsletter, attachments, a conversation
// and a failed opening. With VOSTEL_SCREENSHOT_DIR set the pictures are written there for a person
// to look at; either way every one must draw something.
#include "reader_fixture.h"
#include "support/gateway_double.h"
#include "support/screenshot.h"

#include "app/services/safe_html/safe_html.h"
#include "app/ui/safe_html_view/safe_html_view.h"
#include "app/ui/theme/theme.h"

#include <gtest/gtest.h>

using namespace vostel;
using model::MessageSummary;
using test::drain;
using test::spinUntil;

namespace {

// Doubles as the login of the test account and, as the same address, a recipient in most of the
// messages below.
const QString me = QStringLiteral("alex@northwind.test");

// Answers lists, folders and writes by itself, with empty results, so the window can start up
// without help. Reads get no automatic answer here: each one stays pending until the test
// completes or fails it, which lets the test choose what every opening shows.
struct Gateway : test::GatewayDouble {
    Gateway() {
        autoList = [](const test::GatewayCall&) { return model::MailPage({}, false, 3); };
        autoFolders = [](const test::GatewayCall&) { return QList<model::MailFolder>(); };
        autoWrite = [](const test::GatewayCall&) {};
    }
};

// Callers name only the fields that matter for the picture. The key and the seen flag are set here
// and overwrite whatever the caller put in them. Within one window each message needs its own uid,
// since account and folder are the same for all; the test uses 1 to 8.
MessageSummary row(const QString& accountId, int uid, MessageSummary::Fields f) {
    f.key = model::MessageKey(accountId, QStringLiteral("INBOX"), 3, uid);
    f.seen = true;
    return MessageSummary(std::move(f));
}

// Raw input for the sanitizer, deliberately mixed: layout and data tables, inline styles, remote
// images including one of 1 by 1 pixel, an ordinary link and a javascript link. The curly quotes
// and the dash are not ASCII, so the text has to be decoded as UTF-8.
const char* newsletter = R"html(
<table width="600"><tr><td bgcolor="#1d4ed8" style="padding:24px"><img src="https://example.com/logo.png" alt="Northwind">
<h1 style="color:white">Northwind Weekly</h1><p>Issue 42 &middot; March 2024</p></td></tr></table>
<img src="https://example.com/pixel.gif" width="1" height="1">
<h2>This week at Northwind</h2>
<p>Our spring release is out. It brings <strong>offline drafts</strong>, faster search and a refreshed
calendar. Read the <a href="https://news.example.com/spring-release?utm_source=mail">release notes</a>.</p>
<blockquote>“The new search finds what I need before I finish typing.” — a happy customer</blockquote>
<h3>Upcoming events</h3>
<table><tr><th>Date</th><th>Event</th><th>Where</th></tr>
<tr><td>Mar 12</td><td>Product webinar</td><td>Online</td></tr>
<tr><td>Mar 19</td><td>Customer meetup</td><td>Lisbon</td></tr></table>
<ul><li>New keyboard shortcuts</li><li>Dark mode for the calendar</li><li>Shared folders</li></ul>
<p style="font-size:11px;color:#999">You receive this newsletter because you subscribed.
<a href="javascript:unsubscribe()">Unsubscribe</a></p>)html";

} // namespace

TEST(ReaderScreens, DrawEachStateInBothThemes) {
    for (auto [brightness, suffix] :
         {std::pair{ui::Brightness::light, "light"}, std::pair{ui::Brightness::dark, "dark"}}) {
        // Set before the window is built, so its widgets are created under the theme being drawn.
        ui::applyTheme(qApp, brightness);
        const QString s = QString::fromLatin1(suffix);
        // Builds the picture's name from the state and the theme: "plain" in the dark pass gives
        // "reader-plain-dark", so the two passes do not overwrite each other.
        const auto shot = [&](test::ReaderWindow& r, const QString& name) {
            // The first toolbar button takes the focus of a fresh window; the workspace moves it elsewhere.
            if (QWidget* focused = QApplication::focusWidget())
                focused->clearFocus();
            // Lets the focus change and the last opening take effect on screen before the picture
            // is taken.
            drain();
            test::pump(30);
            test::saveScreenshot(&r.window, QStringLiteral("reader-") + name + u'-' + s, 6);
        };
        // Declared before the window that uses it, so it is destroyed after it. Both are new in
        // each pass, so nothing opened in the light pass carries over into the dark one.
        Gateway g;
        test::ReaderWindow r(g, {{me, QStringLiteral("pw")}}, QSize(860, 1000));
        const QString id = r.account().id();
        // Holds the time as well as the date. All messages are dated relative to this one reading
        // of the clock, so their order is fixed while the dates shown change from run to run.
        const QDateTime today = QDateTime::currentDateTime();
        // Plays one opening from request to answer. A body completes the read; std::nullopt fails
        // it with the message below. With no thread given, the message forms a thread of its own.
        const auto open = [&](const MessageSummary& m, std::optional<model::MessageBody> body,
                              QList<MessageSummary> thread = {}) {
            // Earlier reads stay in the list, so a new one shows only as growth: after two
            // openings the wait ends at the third entry. The count must come before the launch,
            // which may record its read at once.
            const size_t before = g.reads.size();
            if (thread.isEmpty())
                thread = {m};
            // Launched without waiting for its end, because it needs the read that is answered
            // further down.
            async::launch(r.controller->openThread(model::ThreadPreview(thread)));
            // Guards back(), which would otherwise pick an already answered read or look into an
            // empty list. A failure here leaves only the lambda, not the test.
            ASSERT_TRUE(spinUntil([&] { return g.reads.size() > before; }));
            if (body)
                g.reads.back().complete(*body);
            else
                g.reads.back().fail(QStringLiteral("This message is too large to open safely. Use webmail."));
            // Without this wait the next picture could catch the reader while it is still opening.
            spinUntil([&] { return !r.controller->opening(); });
        };

        // Must come before the first opening, while the reader has nothing to show.
        shot(r, QStringLiteral("empty"));

        const auto plain = row(id, 1,
                               {.subject = "Lunch on Friday?",
                                .senderName = "Sam Lee",
                                .senderEmail = "sam@northwind.test",
                                .recipients = "alex@northwind.test, priya@northwind.test",
                                .date = today.addSecs(-3600)});
        open(plain, model::MessageBody(
                        plain,
                        QStringLiteral("Hi Alex,\n\nAre you free for lunch on Friday? The new place on "
                                       "Rua Augusta has a terrace and the menu looks great.\n\nI can book "
                                       "a table for 12:30 if that works for you and Priya.\n\nCheers,\nSam"),
                        {}, false, std::nullopt));
        shot(r, QStringLiteral("plain"));

        const services::SafeMailHtml safe = services::sanitizeMailHtml(QString::fromUtf8(newsletter));
        const auto news = row(id, 2,
                              {.subject = "Northwind Weekly: the spring release is here",
                               .senderName = "Northwind News",
                               .senderEmail = "news@northwind.test",
                               .recipients = "alex@northwind.test",
                               .date = today.addDays(-2)});
        // Text and HTML both come from the same sanitized result; the raw newsletter never reaches
        // the reader.
        open(news, model::MessageBody(news, safe.text(), {}, true, safe.html()));
        shot(r, QStringLiteral("html-newsletter"));
        ASSERT_NE(r.pane->htmlView(), nullptr);
        async::launch(r.pane->htmlView()->openLink(QStringLiteral(
            "https://news.example.com/spring-release/notes/2024/03?utm_source=mail&id=81723")));
        ui::OpenLinkDialog* ask = nullptr;
        // The pointer is fetched again on every poll, and the dialog must also be visible, since
        // one that merely exists could not be pictured properly.
        ASSERT_TRUE(spinUntil(
            [&] { return (ask = r.pane->htmlView()->openDialog()) != nullptr && ask->isVisible(); }));
        drain();
        // Saved directly because shot pictures the reader window and would also clear the dialog's
        // focus.
        test::saveScreenshot(ask, QStringLiteral("reader-link-dialog-") + s, 4);
        // Closes the dialog so it is gone before the next message opens; ask is not used after
        // this.
        ask->reject();
        drain();

        const auto files = row(id, 3,
                               {.subject = "Contract draft v3 (redlines attached)",
                                .senderName = "Elena Petrova",
                                .senderEmail = "elena@atlas.test",
                                .recipients = "alex@northwind.test",
                                .date = today.addDays(-30),
                                .hasAttachments = true});
        // The sizes cover different cases: 482304 is exactly 471 × 1024, 1536 is 1.5 × 1024, and
        // -1 cannot be a real size. The first name has an umlaut, hence fromUtf8.
        open(files,
             model::MessageBody(
                 files,
                 QStringLiteral("Hello Alex,\n\nPlease find the third draft attached, with our redlines "
                                "and the updated price schedule.\n\nBest regards,\nElena"),
                 {model::RemoteAttachment(files.key(), "2", QString::fromUtf8("Übersicht März 2024.pdf"),
                                          482304),
                  model::RemoteAttachment(files.key(), "3", "redlines.docx", 1536),
                  model::RemoteAttachment(files.key(), "4", "price-schedule.xlsx", -1)},
                 false, std::nullopt));
        shot(r, QStringLiteral("attachments"));

        // A forwarded message whose newsletter HTML could not be shown: the plain alternative with
        // its note, the attached message quoted, estimated sizes.
        const auto forwarded = row(id, 8,
                                   {.subject = "Fwd: Venue options",
                                    .senderName = "Priya Shah",
                                    .senderEmail = "priya@northwind.test",
                                    .recipients = "alex@northwind.test",
                                    .date = today.addSecs(-7200),
                                    .hasAttachments = true});
        // The quoted message travels inside this body, so a single read delivers both and the
        // thread still holds one message.
        open(forwarded,
             model::MessageBody(
                 forwarded, QStringLiteral("Alex, see the venue's message below. Shall we take the terrace?"),
                 {model::RemoteAttachment(forwarded.key(), "2", "Venue options.eml", 18230),
                  model::RemoteAttachment(forwarded.key(), "3", "floor-plan.pdf", 214500, true)},
                 false, std::nullopt,
                 {model::QuotedMessage(
                     QStringLiteral("Casa Augusta <events@casa-augusta.test>"),
                     QStringLiteral("Venue options"), today.addDays(-1),
                     QStringLiteral("Dear Priya,\n\nthank you for your enquiry. For 24 people we "
                                    "can offer the terrace or the library room.\n\nKind "
                                    "regards,\nMarta"))},
                 true));
        shot(r, QStringLiteral("attached-message"));

        const auto first = row(id, 4,
                               {.subject = "Quarterly roadmap review",
                                .senderName = "Mira Okafor",
                                .senderEmail = "mira@northwind.test",
                                .recipients = "team@northwind.test",
                                .date = today.addDays(-3)});
        const auto second = row(id, 5,
                                {.subject = "Re: Quarterly roadmap review",
                                 .senderName = "Jonas Weber",
                                 .senderEmail = "jonas@northwind.test",
                                 .recipients = "team@northwind.test",
                                 .date = today.addDays(-2)});
        const auto third = row(id, 6,
                               {.subject = "Re: Quarterly roadmap review",
                                .senderName = "Mira Okafor",
                                .senderEmail = "mira@northwind.test",
                                .recipients = "team@northwind.test, alex@northwind.test",
                                .date = today.addSecs(-1800)});
        // The thread is passed newest first, with the opened message included, because a given
        // list replaces the default. Only the third message gets a body; the two older ones are
        // known by their summaries alone.
        open(third,
             model::MessageBody(
                 third,
                 QStringLiteral("Thanks Jonas, good points.\n\nAlex, could you add the numbers for Q2 "
                                "before Thursday?\n\nMira\n\n> On Tuesday Jonas wrote:\n> The timeline "
                                "for the mobile app looks tight."),
                 {}, false, std::nullopt),
             {third, second, first});
        shot(r, QStringLiteral("conversation"));

        const auto broken = row(id, 7,
                                {.subject = "Scanned documents",
                                 .senderName = "Office Scanner",
                                 .senderEmail = "scanner@northwind.test",
                                 .recipients = "alex@northwind.test",
                                 .date = today.addDays(-1)});
        // No body, so the read fails and the reader has only the summary and the error text to
        // show.
        open(broken, std::nullopt);
        shot(r, QStringLiteral("error"));
    }
    // The last pass leaves the application dark, and the application object outlives this test, so
    // later tests in the same process would inherit that theme.
    ui::applyTheme(qApp, ui::Brightness::light);
}
