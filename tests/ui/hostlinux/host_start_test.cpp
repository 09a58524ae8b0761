// Starts the real host window with the real application library, offscreen.
#include "support/async_test.h"

#include "main_window.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QLocale>
#include <QSignalSpy>
#include <QTest>

using vostel::host::MainWindow;
using vostel::test::spinUntil;

TEST(HostStart, ReadyArrivesAndTheWindowShowsOnlyAfterTheFirstFrame) {
    // Whatever the system's language, the interface speaks English (United States).
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // No secret store is passed; the window has to start without one.
    MainWindow window({}, nullptr);
    bool shownAtFrame = false;
    // Stays at -1 until the signal arrives, which lets the wait below tell "not shown yet" from
    // "shown with zero frames".
    int framesAtShow = -1;
    bool contentAtShow = false;
    // The values are taken inside the signal. Read after the wait, they could include frames and
    // content that came later and hide a window shown too early.
    QObject::connect(&window, &MainWindow::firstFrameShown, [&] {
        shownAtFrame = window.isVisible();
        framesAtShow = window.viewController()->view()->framesPainted();
        contentAtShow = window.viewController()->view()->hasContent();
    });
    QString error;
    ASSERT_TRUE(window.create(QStringLiteral(VOSTEL_TEST_APP_LIBRARY), &error)) << error.toStdString();
    EXPECT_FALSE(window.isVisible()) << "shown before any frame";
    ASSERT_TRUE(spinUntil([&] { return window.appReady(); }));
    ASSERT_TRUE(spinUntil([&] { return framesAtShow >= 0; }));
    EXPECT_GE(framesAtShow, 1);
    EXPECT_TRUE(shownAtFrame);
    EXPECT_TRUE(contentAtShow) << "shown before the application's root view was in its first frame";
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Vostel Mail"));
    EXPECT_EQ(window.geometry().size(), QSize(1440, 940));
    // The default was German before the window was created, so this result can only come from the
    // host's start.
    EXPECT_EQ(QLocale().name(), QStringLiteral("en_US"));
}

TEST(HostStart, AMissingLibraryIsAFailureNotACrash) {
    MainWindow window({}, nullptr);
    QString error;
    // Failure is reported through the return value together with a message in `error`.
    EXPECT_FALSE(window.create(QStringLiteral("/nonexistent/app.so"), &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(HostStart, CloseBeforeReadyDestroysAfterReadyAsksTheApplication) {
    MainWindow window({}, nullptr);
    QString error;
    ASSERT_TRUE(window.create(QStringLiteral(VOSTEL_TEST_APP_LIBRARY), &error));
    // Waits for both, because being ready and being shown are separate events and the close checks
    // need the two.
    ASSERT_TRUE(spinUntil([&] { return window.appReady() && window.isVisible(); }));
    QSignalSpy closed(&window, &MainWindow::closed);
    // After "ready" the window only asks the application; it stays until the application agrees.
    EXPECT_FALSE(window.close());
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(closed.count(), 0);
    // Gives the approval directly, in place of the application's answer.
    window.setCloseApproved();
    EXPECT_TRUE(window.close());
    EXPECT_EQ(closed.count(), 1) << "the host's loop ends on this";
    EXPECT_TRUE(window.close()) << "once approved, every later close goes through";
    // The second close succeeds but does not emit closed again, so a listener that ends its loop
    // on the signal runs once.
    EXPECT_EQ(closed.count(), 1);
    window.openForLaterStart({QStringLiteral("mailto:bob@vostel.test")}, QString());
    EXPECT_FALSE(window.isVisible()) << "a closed window is not brought back";

    MainWindow early({}, nullptr);
    QSignalSpy earlyClosed(&early, &MainWindow::closed);
    // Shown without create(), so no application is loaded and the window can never become ready.
    early.show();
    EXPECT_TRUE(early.close()) << "before ready a close goes through at once";
    EXPECT_EQ(earlyClosed.count(), 1);
}

TEST(HostStart, CtrlQRunsTheCloseSequenceFromTheWindowAndFromItsDialogs) {
    // Each pass builds a new window, since the first pass leaves its window closed and approved.
    for (const bool withDialog : {false, true}) {
        MainWindow window({}, nullptr);
        QString error;
        ASSERT_TRUE(window.create(QStringLiteral(VOSTEL_TEST_APP_LIBRARY), &error));
        ASSERT_TRUE(spinUntil([&] { return window.appReady() && window.isVisible(); }));
        QSignalSpy closed(&window, &MainWindow::closed);
        QDialog dialog(&window);
        QWidget* target = &window;
        if (withDialog) {
            // A modal dialog blocks input to the window behind it, so the shortcut has to work
            // from the dialog itself.
            dialog.setModal(true);
            dialog.show();
            target = &dialog;
        }
        QTest::keyClick(target, Qt::Key_Q, Qt::ControlModifier);
        // The application asks its close guards (none here), closes its services and then lets
        // the window go: the same road as the close button.
        EXPECT_TRUE(spinUntil([&] { return closed.count() == 1; })) << "with a dialog: " << withDialog;
        // Shows that the close went through the approval step and did not bypass it.
        EXPECT_TRUE(window.closeApproved());
    }
}
