// The engine view's first frame waits for the application's root view, so the host's window is
// never shown before there is content to show.
#include "support/async_test.h"

#include "view_controller.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QVBoxLayout>

using vostel::engine::EngineView;
using vostel::test::spinUntil;

TEST(EngineView, TheFirstFrameWaitsForTheRootViewAndHasItPainted) {
    QWidget window;
    auto* view = new EngineView(&window);
    (new QVBoxLayout(&window))->addWidget(view);
    window.resize(400, 300);
    bool framed = false;
    bool contentAtFrame = false;
    view->onNextFrame([&] {
        framed = true;
        contentAtFrame = view->hasContent();
    });
    // No root view yet: no frame, however long the loop turns (well within the fallback wait).
    QElapsedTimer waited;
    waited.start();
    spinUntil([&] { return framed; }, 300);
    if (framed && waited.elapsed() >= EngineView::contentWait)
        GTEST_SKIP() << "the machine was too slow to tell the wait from the fallback";
    EXPECT_FALSE(framed) << "a frame without the root view";

    // The root view arrives: the frame is drawn with it, and it was painted in that frame.
    struct Root : QLabel {
        int paints = 0;
        using QLabel::QLabel;
        void paintEvent(QPaintEvent* e) override {
            ++paints;
            QLabel::paintEvent(e);
        }
    };
    auto* root = new Root(QStringLiteral("Hello"), view);
    (new QVBoxLayout(view))->addWidget(root);
    ASSERT_TRUE(spinUntil([&] { return framed; }));
    EXPECT_TRUE(contentAtFrame);
    EXPECT_GE(root->paints, 1) << "the root view is painted into the first frame";
    EXPECT_FALSE(window.isVisible()) << "the frame is drawn off screen; showing is the host's call";
}

TEST(EngineView, WithoutARootViewTheFrameStillComesAfterTheWait) {
    QWidget window;
    auto* view = new EngineView(&window);
    bool framed = false;
    view->onNextFrame([&] { framed = true; });
    ASSERT_TRUE(spinUntil([&] { return framed; }, EngineView::contentWait * 4));
    EXPECT_FALSE(view->hasContent());
}
