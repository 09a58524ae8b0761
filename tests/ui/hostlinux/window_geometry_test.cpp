// Where the main window opens, and what it remembers of where it was.
#include "support/async_test.h"

#include "main_window.h"
#include "window_geometry.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QTemporaryDir>

using namespace vostel::host;
using vostel::test::spinUntil;

TEST(WindowGeometry, TheDescribedSizeWhereItFitsElseShrunkAndCentred) {
    const QRect wide(0, 0, 1920, 1080);
    const QRect laptop(0, 0, 1280, 800);
    // The usable area starts below the panel, so a window fitted to it must start at y = 32 and
    // not at 0.
    const QRect withPanel(0, 32, 1400, 868); // 1400 × 900 with a 32-pixel top panel
    // Joins the first screen at its right edge and covers x from 1920 up to 2944.
    const QRect second(1920, 0, 1024, 768);
    struct Case {
        QList<QRect> screens;
        std::optional<WindowPlacement> saved;
        WindowPlacement expected;
    };
    // Without a saved place the window asks for 1440 × 940 at (80, 60). On 1600 × 900 only the
    // height shrinks, to 900, and centring gives x = (1600 - 1440) / 2 = 80. The place at x = 2000
    // is kept with the second screen and dropped without it. A dropped place loses its maximized
    // flag too, as the last case shows.
    const Case cases[] = {
        {{wide}, std::nullopt, {QRect(80, 60, 1440, 940), false}},
        {{laptop}, std::nullopt, {QRect(0, 0, 1280, 800), false}},
        {{withPanel}, std::nullopt, {QRect(0, 32, 1400, 868), false}},
        {{QRect(0, 0, 1600, 900)}, std::nullopt, {QRect(80, 0, 1440, 900), false}},
        {{}, std::nullopt, {QRect(80, 60, 1440, 940), false}},
        // Remembered places come back only while they fit a connected screen.
        {{wide}, WindowPlacement{QRect(300, 200, 900, 700), true}, {QRect(300, 200, 900, 700), true}},
        {{wide, second},
         WindowPlacement{QRect(2000, 50, 800, 600), false},
         {QRect(2000, 50, 800, 600), false}},
        {{wide}, WindowPlacement{QRect(2000, 50, 800, 600), false}, {QRect(80, 60, 1440, 940), false}},
        {{laptop}, WindowPlacement{QRect(80, 60, 1440, 940), true}, {QRect(0, 0, 1280, 800), false}},
    };
    for (const Case& c : cases) {
        const WindowPlacement got = startPlacement(c.screens, c.saved);
        EXPECT_EQ(got.normal, c.expected.normal) << testing::PrintToString(c.screens.size());
        EXPECT_EQ(got.maximized, c.expected.maximized);
    }
}

TEST(WindowGeometry, TheSettingsFileRoundTripsAndJunkInItIsIgnored) {
    QTemporaryDir dir;
    // Neither folder exists yet, so writing has to create them.
    const QString path = dir.filePath(QStringLiteral("config/vostel-mail/window.ini"));
    EXPECT_FALSE(readPlacement(path)) << "no file yet";
    // A negative x is a valid stored value; whether the place fits a screen is decided by
    // startPlacement, not by the file reader.
    const WindowPlacement placement{QRect(-20, 40, 1000, 720), true};
    ASSERT_TRUE(writePlacement(path, placement));
    EXPECT_EQ(readPlacement(path), placement);

    // Apart from the last, each entry has one defect among otherwise acceptable values, so each
    // check is tried by itself.
    const QByteArray junk[] = {
        "[window]\nx=1\ny=2\nwidth=800\nheight=600\n",                      // no maximized
        "[window]\nx=1\ny=2\nwidth=800\nheight=600\nmaximized=yes\n",       // not a boolean
        "[window]\nx=1\ny=2\nwidth=80\nheight=600\nmaximized=false\n",      // too small
        "[window]\nx=99999\ny=2\nwidth=800\nheight=600\nmaximized=false\n", // out of range
        "[window]\nx=1.5\ny=2\nwidth=800\nheight=600\nmaximized=false\n",   // not an integer
        "\xFF\xFE garbage",
    };
    for (const QByteArray& bytes : junk) {
        QFile file(path);
        // Replaces the whole file, so nothing valid from the previous round can be read back.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        file.close();
        EXPECT_FALSE(readPlacement(path)) << bytes.toStdString();
    }
}

TEST(WindowGeometry, TheWindowOpensFittedAndComesBackWhereItWasLeft) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("window.ini"));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Half the usable size with a small offset stays inside the screen, so the place still
    // qualifies when it is read back.
    const QRect left(area.x() + 10, area.y() + 20, area.width() / 2, area.height() / 2);
    {
        MainWindow window({}, nullptr);
        window.usePlacementFile(path);
        EXPECT_TRUE(area.contains(window.geometry())) << "the first window fits the screen";
        QString error;
        ASSERT_TRUE(window.create(QStringLiteral(VOSTEL_TEST_APP_LIBRARY), &error));
        ASSERT_TRUE(spinUntil([&] { return window.isVisible(); }));
        window.setGeometry(left);
        // Approval comes before close(), so that closing is not held up for an answer from the
        // app.
        window.setCloseApproved();
        window.close();
    }
    ASSERT_EQ(readPlacement(path), (WindowPlacement{left, false}));
    MainWindow again({}, nullptr);
    again.usePlacementFile(path);
    // The second window is neither created nor shown: naming the file is enough to apply the
    // place.
    EXPECT_EQ(again.geometry(), left);
}
