// Draws the composer in its states, light and dark. With VOSTEL_SCREENSHOT_DIR set the pictures are
// written there (compose-<state>-<theme>.png) for a person to look at; either way each state must
// draw something at the dialog's size.
#include "compose_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QLineEdit>
#include <QPainter>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

using namespace vostel;
using test::ComposeFixture;
using test::drain;
using test::spinUntil;
using ui::ComposePage;

namespace {

// Samples one pixel in every fifth column of every fifth row, so a 420 by 820 picture gives 84 x
// 164 = 13776 samples. It takes at least four different colours to pass, which a blank or
// half-drawn window would not give. The assertion on a null image returns from this helper alone;
// the calling test goes on to its next picture.
void keep(const QImage& image, const QString& name) {
    ASSERT_FALSE(image.isNull()) << name.toStdString();
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 5)
        for (int x = 0; x < image.width(); x += 5)
            colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 3) << name.toStdString();
    // An unset variable and an empty one both read as an empty string here, so neither writes
    // files. The checks above run first and do not depend on it.
    const QString dir = qEnvironmentVariable("VOSTEL_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        QDir().mkpath(dir);
        image.save(QDir(dir).filePath(QStringLiteral("compose-%1.png").arg(name)));
    }
}

// The composer with a question over it, the way the user sees the two windows.
QImage withQuestion(QWidget* composer, QWidget* question) {
    // The grab is a copy, so the shade and the dialog are painted on the picture and not on the
    // live composer.
    QImage image = composer->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    QPainter p(&image);
    // Black at alpha 96 of 255 darkens what lies below by about 38 percent; a white pixel comes
    // out near 159.
    p.fillRect(image.rect(), QColor(0, 0, 0, 96));
    const QPixmap top = question->grab();
    const QSize size = top.deviceIndependentSize().toSize();
    p.drawPixmap((image.width() - size.width()) / 2, (image.height() - size.height()) / 2, top);
    return image;
}

// Asks to leave, keeps the picture of the question and answers "Keep editing".
void keepLeaveQuestion(ComposeFixture& f, const QString& name) {
    // The leave call ends after the question has been answered, so its future is kept and checked
    // at the end. Waiting for it here would hang.
    auto leaving = async::share(f.page->leave());
    QDialog* question = nullptr;
    // The lambda stores the dialog on every poll, so the pointer used below is the one seen on the
    // last, successful poll. The assertion ends the helper if no dialog comes up.
    ASSERT_TRUE(
        spinUntil([&] { return (question = test::visibleDialog(ComposePage::leaveTitle)) != nullptr; }));
    drain();
    keep(withQuestion(f.composerHolder(), question), name);
    question->reject();
    ASSERT_TRUE(spinUntil([&] { return leaving.isReady(); }));
}

} // namespace

// Each state lives in its own block, so one fixture is gone before the next is built. The theme is
// applied before a fixture exists, which means these pictures show widgets created under that
// theme; the change on an open composer has its own test.
TEST(ComposeScreens, EveryStateDrawsInBothThemes) {
    ui::loadFonts();
    for (auto [brightness, theme] :
         {std::pair{ui::Brightness::light, "light"}, std::pair{ui::Brightness::dark, "dark"}}) {
        ui::applyTheme(qobject_cast<QApplication*>(QCoreApplication::instance()), brightness);
        const QString suffix = QString::fromLatin1(theme);
        {
            ComposeFixture f;
            ASSERT_TRUE(f.page);
            drain();
            keep(f.composerHolder()->grab().toImage(), "empty-" + suffix);
        }
        {
            ComposeFixture f(
                {.to = "bob@vostel.test, carol@vostel.test",
                 .cc = "dave@vostel.test",
                 .subject = "Quarterly figures and the trip to Lisbon",
                 .body = "Hi Bob,\n\nAttached are the figures we talked about on Monday, plus the "
                         "itinerary for the trip. The hotel confirmed the booking for all three of us.\n\n"
                         "Let me know if anything is missing before Thursday.\n\nBest,\nAlice"});
            f.attach({f.file("Quarterly figures Q3 2026 – final version for the board meeting (revised).xlsx",
                             482133),
                      f.file("itinerary.pdf", 1536), f.file("notes.txt", 512)});
            drain();
            keep(f.composerHolder()->grab().toImage(), "filled-" + suffix);

            // The gateway holds the send until the test answers it, so the picture taken in
            // between shows a send in flight.
            auto sending = async::share(f.page->send());
            ASSERT_TRUE(spinUntil([&] { return f.gateway.sends.size() == 1; }));
            test::pump(120); // the circle turns a little
            keep(f.composerHolder()->grab().toImage(), "sending-" + suffix);

            // This exception type stands for a send whose outcome is not known. It leads to the
            // unconfirmed state, unlike the plain refusal with a text used for the reply below.
            f.gateway.sends.front().failWith(std::make_exception_ptr(model::SendUncertain()));
            f.gateway.sends.pop_front();
            ASSERT_TRUE(spinUntil([&] { return sending.isReady(); }));
            drain();
            keep(f.composerHolder()->grab().toImage(), "unconfirmed-" + suffix);

            // The question is answered with "Keep editing", so this also runs through a leave that
            // is called off after an unconfirmed send.
            keepLeaveQuestion(f, "leave-unconfirmed-" + suffix);
        }
        {
            ComposeFixture f({.to = "bob@vostel.test", .subject = "Lunch", .body = "Thursday works for me."});
            keepLeaveQuestion(f, "leave-" + suffix);
        }
        {
            // A reply with its quote, and a refusal that leaves everything editable.
            ComposeFixture f({.to = "bobb@vostel.test",
                              .subject = "Re: Lunch on Friday?",
                              .body =
                                  "\n\nOn Tue, Mar 5, 2024 at 2:07 PM, Sam Lee <sam@northwind.test> wrote:\n"
                                  "> Are you free for lunch on Friday?\n>\n> Cheers,\n> Sam\n"});
            drain();
            keep(f.composerHolder()->grab().toImage(), "reply-" + suffix);
            auto sending = async::share(f.page->send());
            ASSERT_TRUE(spinUntil([&] { return f.gateway.sends.size() == 1; }));
            f.gateway.sends.front().fail(
                "The server refused bobb@vostel.test: 5.1.1 Recipient address rejected: User unknown in "
                "virtual mailbox table. Nothing was sent.");
            f.gateway.sends.pop_front();
            ASSERT_TRUE(spinUntil([&] { return sending.isReady(); }));
            drain();
            keep(f.composerHolder()->grab().toImage(), "refused-" + suffix);
        }
    }
}

TEST(ComposeScreens, AnOpenComposerFollowsAThemeChange) {
    ui::loadFonts();
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    ui::applyTheme(app, ui::Brightness::light);
    ComposeFixture f({.to = "bob@vostel.test", .subject = "Colours"});
    f.attach({f.file("notes.txt", 512)});
    // The switch must come after the fixture and its attachment exist, otherwise nothing would
    // have to be recoloured.
    ui::applyTheme(app, ui::Brightness::dark);
    drain();
    const QImage image = f.composerHolder()->grab().toImage();
    keep(image, "theme-switched-dark");
    // The close icon is drawn in the dark scheme's colour, not the light one's.
    const QColor expected = ui::currentScheme().onSurfaceVariant;
    const QImage icon = f.page->closeButton()->icon().pixmap(24).toImage();
    bool found = false;
    for (int y = 0; y < icon.height() && !found; ++y)
        for (int x = 0; x < icon.width() && !found; ++x) {
            const QColor c = icon.pixelColor(x, y);
            // Edge pixels of the icon are blended and partly transparent, so one fully opaque
            // pixel of the exact colour is enough. The alpha is tested apart because rgb() always
            // reports an opaque colour.
            found = c.alpha() == 255 && c.rgb() == expected.rgb();
        }
    EXPECT_TRUE(found);
    // The theme belongs to the application and outlives the fixture, so it is set back for
    // whatever runs next in this process.
    ui::applyTheme(app, ui::Brightness::light);
}

TEST(ComposeScreens, TheCompactFormFillsTheWindow) {
    ui::loadFonts();
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    // Set before any fixture is built, and put back to desktop at the end, because the setting is
    // shared by the whole process.
    ui::setPresentation(ui::Presentation::compact);
    for (auto [brightness, theme] :
         {std::pair{ui::Brightness::light, "light"}, std::pair{ui::Brightness::dark, "dark"}}) {
        ui::applyTheme(app, brightness);
        ComposeFixture f({.to = "bob@vostel.test", .subject = "From the phone", .body = "Short note."});
        f.window.resize(420, 820);
        f.attach({f.file("a rather long attachment name that will not fit.pdf", 2048)});
        drain();
        // In the compact form the composer takes the full 420 by 820 of the window instead of
        // floating over it as a smaller dialog.
        EXPECT_EQ(f.composerHolder()->size(), f.window.size());
        keep(f.window.grab().toImage(), QStringLiteral("compact-") + QString::fromLatin1(theme));
    }
    ui::applyTheme(app, ui::Brightness::light);
    ui::setPresentation(ui::Presentation::desktop);
}
