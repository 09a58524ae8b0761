// Renders the workspace light and dark at three widths with believable mailboxes. With
// VOSTEL_SCREENSHOT_DIR set the pictures are written there for a person to look at; either way every
// surface must draw something at its size.
#include "workspace_fixture.h"

#include "support/screenshot.h"

#include "app/ui/mail_command_palette/mail_command_palette.h"

#include <gtest/gtest.h>

#include <QListView>

using namespace vostel;
using test::drain;
using test::spinUntil;

namespace {

void save(QWidget* w, const QString& name) {
    test::saveScreenshot(w, name, 9);
}

// Finds a dialog the workspace opened itself and gives no pointer to. Returns the first visible
// match, or null if there is none.
template <typename T> T* visible() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible())
            return t;
    return nullptr;
}

// The order matters: the first address gets the rows of `boxes[0]`, the second those of
// `boxes[1]`.
const QList<std::pair<QString, QString>> twoAccounts = {{"alex@northwind.test", "Work"},
                                                        {"alex.m@vostel.test", "Personal"}};

} // namespace

// Draws 11 pictures per theme, 22 in all. Theme and, where it varies, width are part of each name,
// so no picture overwrites another.
TEST(WorkspaceScreens, DrawAtThreeWidthsInBothThemes) {
    for (auto [brightness, suffix] :
         {std::pair{ui::Brightness::light, "light"}, std::pair{ui::Brightness::dark, "dark"}}) {
        ui::applyTheme(qApp, brightness);
        const QString s = QString::fromLatin1(suffix);
        for (int width : {1440, 1100, 850}) {
            const QString w = QString::number(width);
            test::WorkspaceFixture combined(twoAccounts, width, 900);
            save(&combined.window, "workspace-all-inboxes-" + w + "-" + s);

            test::WorkspaceFixture one(twoAccounts, width, 900);
            test::run(one.controller.chooseAccount(one.accountId(0)));
            one.settle();
            // Focus goes to the second conversation while the first is opened, so one picture
            // shows both row states apart.
            one.ws->setFocusedKey(one.model()->thread(1).latest().key());
            // Dropping earlier reads makes the front entry the one caused by the opening below.
            one.gateway.reads.clear();
            // The fixture sets no automatic answer for reads, so the opening stays pending until
            // the test completes it. Using run() here would wait for a body that has not been
            // given yet.
            auto opening = async::share(one.controller.openThread(one.model()->thread(0)));
            drain();
            // Calling front() on an empty list is undefined, so the test stops here if no read
            // arrived.
            ASSERT_FALSE(one.gateway.reads.empty());
            auto& read = one.gateway.reads.front();
            read.complete(
                model::MessageBody(*one.controller.openedSummary(),
                                   QStringLiteral("Hi all,\n\nThe roadmap review is on Thursday. Please add "
                                                  "your notes to the shared document before then.\n\nMira"),
                                   {}, false, std::nullopt));
            spinUntil([&] { return opening.isReady(); });
            drain();
            save(&one.window, "workspace-account-open-" + w + "-" + s);
        }
        {
            test::WorkspaceFixture narrow(twoAccounts, 850, 900);
            narrow.ws->openDrawer();
            drain();
            save(&narrow.window, "workspace-drawer-850-" + s);

            narrow.ws->closeDrawer();
            // The palette's task ends only once the dialog closes, so it is started and kept while
            // the picture is taken, then awaited after reject().
            auto palette = async::share(narrow.ws->showCommands());
            drain();
            auto* dialog = visible<ui::detail::CommandPalette>();
            ASSERT_NE(dialog, nullptr);
            save(dialog, "palette-" + s);
            dialog->reject();
            spinUntil([&] { return palette.isReady(); });

            narrow.ws->settings();
            drain();
            ASSERT_NE(narrow.ws->settingsDialog(), nullptr);
            save(narrow.ws->settingsDialog(), "settings-" + s);
            narrow.ws->settingsDialog()->reject();
            drain();
        }
        {
            // Empty, failing and busy states of the list.
            test::WorkspaceFixture states(twoAccounts, 1100, 760);
            // Replaces the fixture's answer after its first load, so the failure meets a list that
            // already has rows. The address in the text tells the two accounts' messages apart.
            // The return type is spelled out because a body that only throws would be deduced as
            // void.
            states.gateway.autoList = [](const test::GatewayCall& call) -> model::MailPage {
                throw model::MailFailure(call.account.email() + QStringLiteral(": sign in again."));
            };
            test::run(states.controller.refresh());
            drain();
            save(&states.window, "workspace-needs-sign-in-1100-" + s);
            // Without an automatic answer the list calls queue up in `lists`, which holds the
            // refresh in its busy state for the picture.
            states.gateway.autoList = nullptr;
            auto refreshing = async::share(states.controller.refresh());
            drain();
            save(&states.window, "workspace-refreshing-1100-" + s);
            // Every queued call must be answered, or the wait below would not see the refresh
            // finish.
            for (auto& pending : states.gateway.lists)
                pending.complete(model::MailPage({}, false, 7));
            spinUntil([&] { return refreshing.isReady(); });
            drain();
        }
    }
    // The theme belongs to the application, which later tests share, so it is put back to light.
    ui::applyTheme(qApp, ui::Brightness::light);
}

TEST(WorkspaceScreens, FollowAThemeChangeWhileShown) {
    ui::applyTheme(qApp, ui::Brightness::light);
    test::WorkspaceFixture f(twoAccounts, 1100, 800);
    test::run(f.controller.chooseAccount(f.accountId(0)));
    f.settle();
    // The dialog is opened before the switch, so both it and the window have to change colours
    // while shown instead of being built dark.
    f.ws->settings();
    drain();
    ui::applyTheme(qApp, ui::Brightness::dark);
    drain();
    save(&f.window, "workspace-switched-to-dark-1100");
    ASSERT_NE(f.ws->settingsDialog(), nullptr);
    save(f.ws->settingsDialog(), "settings-switched-to-dark");
    // The content area took the dark colours (its centre is no longer near white).
    const QImage image = f.window.grab().toImage();
    // The point is taken from the image's own size, which keeps it in place on scaled displays; at
    // 1100 by 800 it is (825, 400). Lightness runs from 0 to 255, with white at 255.
    const QColor middle = image.pixelColor(image.width() * 3 / 4, image.height() / 2);
    EXPECT_LT(middle.lightness(), 80);
    ui::applyTheme(qApp, ui::Brightness::light);
    drain();
}
