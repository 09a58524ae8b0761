// Starts the real host window with the real application library, offscreen.
#include "support/async_test.h"

#include "main_window.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

using vostel::host::MainWindow;
using vostel::test::spinUntil;

TEST(HostStart, ReadyArrivesAndTheWindowShowsOnlyAfterTheFirstFrame) {
    MainWindow window({}, nullptr);
    bool shownAtFrame = false;
    int framesAtShow = -1;
    QObject::connect(&window, &MainWindow::firstFrameShown, [&] {
        shownAtFrame = window.isVisible();
        framesAtShow = window.viewController()->view()->framesPainted();
    });
    QString error;
    ASSERT_TRUE(window.create(QStringLiteral(VOSTEL_TEST_APP_LIBRARY), &error)) << error.toStdString();
    EXPECT_FALSE(window.isVisible()) << "shown before any frame";
    ASSERT_TRUE(spinUntil([&] { return window.appReady(); }));
    ASSERT_TRUE(spinUntil([&] { return framesAtShow >= 0; }));
    EXPECT_GE(framesAtShow, 1);
    EXPECT_TRUE(shownAtFrame);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Vostel Mail"));
    EXPECT_EQ(window.geometry().size(), QSize(1440, 940));
}

TEST(HostStart, AMissingLibraryIsAFailureNotACrash) {
    MainWindow window({}, nullptr);
    QString error;
    EXPECT_FALSE(window.create(QStringLiteral("/nonexistent/app.so"), &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(HostStart, CloseBeforeReadyDestroysAfterReadyAsksTheApplication) {
    MainWindow window({}, nullptr);
    QString error;
    ASSERT_TRUE(window.create(QStringLiteral(VOSTEL_TEST_APP_LIBRARY), &error));
    ASSERT_TRUE(spinUntil([&] { return window.appReady() && window.isVisible(); }));
    // After "ready" the placeholder application does not answer closeRequested, so the window stays.
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    window.setCloseApproved();
    EXPECT_TRUE(window.close());

    MainWindow early({}, nullptr);
    early.show();
    EXPECT_TRUE(early.close()) << "before ready a close goes through at once";
}
