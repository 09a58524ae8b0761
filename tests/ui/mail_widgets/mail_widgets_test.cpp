/*
 * Checks the small display parts of the mail pages by exact text, size and painted pixels. The
 * formatting tests pass in all their input, the current time included, so the results don't depend
 * on the day they run. The widget tests run the event loop before measuring, because layouts and
 * theme changes take effect through events. The theme belongs to the whole application: the last
 * test switches it and must set it back to light for tests that follow.
 */
#include "app/ui/mail_widgets/mail_widgets.h"
#include "app/ui/theme/theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

using namespace vostel::ui;
using vostel::model::MailAccount;

TEST(ByteSize, Table) {
    // Below 1024 the bytes are shown whole, from there on with one decimal. The unit is chosen
    // before rounding: 1048575 is still under 1 MB, and 1023.999 KB rounds to "1024.0 KB".
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 B"},          {1023, "1023 B"},    {1024, "1.0 KB"}, {1536, "1.5 KB"}, {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"}, {6291456, "6.0 MB"},
    };
    for (const auto& [n, text] : cases)
        EXPECT_EQ(byteSize(n), QString::fromUtf8(text)) << n;
}

TEST(MessageDate, Table) {
    // The same day shows the time, the same year month and day, and any other year adds the year.
    // The 2025 case has the same day and month as now, so only a comparison of years tells them
    // apart.
    const QDateTime now(QDate(2026, 3, 9), QTime(15, 30), Qt::LocalTime);
    EXPECT_EQ(messageDate(std::nullopt, now), QString());
    EXPECT_EQ(messageDate(QDateTime(QDate(2026, 3, 9), QTime(0, 0), Qt::LocalTime), now),
              QStringLiteral("00:00"));
    EXPECT_EQ(messageDate(QDateTime(QDate(2026, 3, 9), QTime(9, 5), Qt::LocalTime), now),
              QStringLiteral("09:05"));
    EXPECT_EQ(messageDate(QDateTime(QDate(2026, 3, 5), QTime(9, 5), Qt::LocalTime), now),
              QStringLiteral("Mar 5"));
    EXPECT_EQ(messageDate(QDateTime(QDate(2025, 3, 9), QTime(9, 5), Qt::LocalTime), now),
              QStringLiteral("Mar 9, 2025"));
    EXPECT_EQ(messageDate(QDateTime(QDate(2026, 12, 31), QTime(1, 0), Qt::LocalTime), now),
              QStringLiteral("Dec 31"))
        << "future dates use the same rule";
    // A UTC instant is shown in local time.
    const QDateTime utc = QDateTime(QDate(2026, 3, 9), QTime(12, 0), Qt::LocalTime).toUTC();
    EXPECT_EQ(messageDate(utc, now), QStringLiteral("12:00"));
}

TEST(AccountAvatar, ShowsWholeFirstCharacterOrAddressLetter) {
    // The emoji is two UTF-16 units and the accented e is a letter plus a combining mark. Taking
    // just the first QChar would show half a character or lose the accent, and the upper-casing
    // must keep the mark.
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("\U0001F600 Fun"), QStringLiteral("\U0001F600")},
        {QStringLiteral("e\u0301cole"), QStringLiteral("E\u0301")},
        {QStringLiteral("work"), QStringLiteral("W")},
    };
    for (const auto& [label, glyph] : cases) {
        AccountAvatar avatar(MailAccount(QStringLiteral("id"), QStringLiteral("x@vostel.test"), label, 1),
                             40);
        EXPECT_EQ(avatar.glyph(), glyph) << label.toStdString();
        EXPECT_EQ(avatar.accessibleName(), label);
    }
    AccountAvatar noLabel(MailAccount(QStringLiteral("id"), QStringLiteral("bob@vostel.test"), QString(), 0),
                          40);
    EXPECT_EQ(noLabel.glyph(), QStringLiteral("B"));
    EXPECT_EQ(noLabel.accessibleName(), QStringLiteral("bob@vostel.test"));
    AccountAvatar all(std::nullopt, 36);
    EXPECT_EQ(all.accessibleName(), QStringLiteral("All inboxes"));
    EXPECT_EQ(all.size(), QSize(36, 36));
}

TEST(AccountAvatar, PaintsThePaletteColourWithRoundedCorners) {
    QImage img(40, 40, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels; cleared first, a pixel left unpainted reads as alpha 0.
    img.fill(Qt::transparent);
    QPainter p(&img);
    AccountAvatar::paint(&p, img.rect(),
                         MailAccount(QStringLiteral("id"), QStringLiteral("a@b.c"), QStringLiteral("A"), 1));
    // The painter has to be finished before the image's pixels are read.
    p.end();
    EXPECT_EQ(img.pixelColor(20, 3).rgb(), accountColor(1).rgb()) << "edge middle is filled";
    EXPECT_EQ(img.pixelColor(0, 0).alpha(), 0) << "corner is cut by the radius";
}

TEST(ShowMailError, OwnTextForFailuresGenericOtherwise) {
    QWidget page;
    page.resize(800, 600);
    showMailError(&page, std::make_exception_ptr(
                             vostel::model::MailFailure(QStringLiteral("Mailbox connection closed."))));
    ASSERT_NE(MessageBar::current(&page), nullptr);
    EXPECT_EQ(MessageBar::current(&page)->text(), QStringLiteral("Mailbox connection closed."));
    EXPECT_EQ(MessageBar::current(&page)->durationMs(), 6000);
    // The text of an exception that is not a mail failure is meant for developers, so the bar
    // shows the general sentence instead. The current bar is looked up again after each call, as a
    // new message may come with a new bar.
    showMailError(&page, std::make_exception_ptr(std::logic_error("index 7 out of range")));
    EXPECT_EQ(MessageBar::current(&page)->text(),
              QStringLiteral("This action could not be completed. Please try again."));
    EXPECT_EQ(mailErrorText(std::make_exception_ptr(vostel::model::SendUncertain())),
              vostel::model::SendUncertain::text);
    // Text that looks like markup is shown as it is.
    showMailError(
        &page, std::make_exception_ptr(vostel::model::MailFailure(QStringLiteral("<b>x</b> <img src=y>"))));
    auto* label = MessageBar::current(&page)->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    // QLabel's default format guesses whether a text is rich, and would render these tags. Server
    // text can end up here, so the format must be fixed to plain.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

TEST(MailEmptyState, HoldsItsTextsAndAction) {
    MailEmptyState empty(QStringLiteral("No messages"), QStringLiteral("Nothing here."),
                         QStringLiteral("inbox"));
    EXPECT_EQ(empty.title(), QStringLiteral("No messages"));
    EXPECT_EQ(empty.message(), QStringLiteral("Nothing here."));
    auto* action = empty.setAction(QStringLiteral("Refresh"));
    EXPECT_EQ(action->text(), QStringLiteral("Refresh"));
}

TEST(MailEmptyState, ItsTextColumnIsAtMost350WideAndNarrowsWithThePane) {
    MailEmptyState empty(QStringLiteral("No messages"),
                         QStringLiteral("Nothing arrived in this folder yet. New mail shows up here."),
                         QStringLiteral("inbox"));
    auto* title = empty.findChild<QLabel*>();
    ASSERT_NE(title, nullptr);
    // The column is reached through its label's parent, so the label must stay a direct child of
    // it.
    QWidget* column = title->parentWidget();
    // At 800 the column stops at its limit of 350. At 300 it gets the pane less 56 pixels, 300 -
    // 56 = 244.
    for (const auto& [paneWidth, columnWidth] : {std::pair{800, 350}, std::pair{300, 244}}) {
        empty.resize(paneWidth, 600);
        empty.show();
        QApplication::processEvents();
        EXPECT_EQ(column->width(), columnWidth) << "pane " << paneWidth;
        EXPECT_LE(column->geometry().right(), paneWidth) << "nothing cut off at " << paneWidth;
    }
}

TEST(MailEmptyState, FollowsAThemeChangeWhileShown) {
    applyTheme(qApp, Brightness::light);
    MailEmptyState empty(QStringLiteral("No messages"), QStringLiteral("Nothing here."),
                         QStringLiteral("inbox"));
    empty.resize(500, 500);
    empty.show();
    QApplication::processEvents();
    // Saved before the switch and compared at the end: if both themes had the same colour, the
    // pixel check would pass without any repaint.
    const QString lightTile = currentScheme().primaryContainer.name();
    applyTheme(qApp, Brightness::dark);
    QApplication::processEvents();
    QApplication::processEvents();
    const QImage shot = empty.grab().toImage();
    auto* tile = empty.findChildren<QLabel*>().front();
    // Near the top edge at half the tile's width, to meet its background and not the icon, and
    // mapped into the coordinates of the grabbed widget.
    const QPoint corner = tile->mapTo(&empty, QPoint(tile->width() / 2, 4));
    // The grabbed image counts device pixels, so at a ratio of 2 the point (250, 100) is read at
    // (500, 200).
    EXPECT_EQ(shot.pixelColor(corner * shot.devicePixelRatio()).name(),
              currentScheme().primaryContainer.name());
    EXPECT_NE(lightTile, currentScheme().primaryContainer.name());
    applyTheme(qApp, Brightness::light);
}
