// Every screen as a screen reader and a keyboard-only user meet it, on the desktop workspace and the
// compact layout, light and dark: each interactive element in the accessibility tree has a role and
// a name, Tab never stops on something invisible, and while a sheet, drawer, dialog or full-page
// composer is shown nothing it covers is in the tree or takes the focus.
#include "support/accessibility_walk.h"
#include "support/async_test.h"
#include "support/home_services.h"
#include "support/screenshot.h"

#include "app/async/tasks.h"
#include "app/main/app_main.h"
#include "app/ui/compose_page/compose_page.h"
#include "app/ui/desktop_mail_workspace/desktop_mail_workspace.h"
#include "app/ui/mail_compact/mail_compact.h"
#include "app/ui/mail_home/mail_home.h"
#include "app/ui/mail_widgets/bottom_sheet.h"
#include "app/ui/theme/theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QListView>
#include <QToolButton>

using namespace vostel;
using test::drain;
using test::spinUntil;

namespace {

// One seeded inbox row. The text stays as plain C strings so the table below can be a constant
// array; the list handler in Screen turns it into QString.
struct Mail {
    const char* sender;
    const char* subject;
    bool seen;
    bool starred;
    bool attachment;
};

// Order matters: the index sets each row's key number, date and sender address. The rows mix read,
// starred and attachment flags, so one list shows several row states at once.
const Mail inbox[] = {
    {"Mira Okafor", "Quarterly roadmap review", false, true, true},
    {"Build Robot", "Nightly build 4812 passed", false, false, false},
    {"Priya Raman", "Design crit moved to 3 pm", true, false, false},
    {"Sam Lee", "Lunch on Friday?", true, false, false},
};

// The home screen with the real screens (workspace or compact layout, composer, sign-in) over a
// scripted gateway.
struct Screen : test::HomeServices {
    // Parent of every widget built here. As a member of the derived struct it is destroyed before
    // the HomeServices base, so the home screen goes away while the services it was given still
    // exist.
    QWidget window;
    // Owned by `window` through Qt's parent link, so it is not deleted here.
    ui::MailHome* home = nullptr;

    Screen(ui::Presentation presentation, int width, int accounts) {
        // A process-wide setting, so it has to be in place before MailHome is built; the
        // destructor puts desktop back for the next test.
        ui::setPresentation(presentation);
        gateway.autoWrite = [](const test::GatewayCall&) {};
        // The handlers are installed before any account is added, so loading finds its answers
        // ready. Body reads get no handler here: openFirst() completes them by hand.
        gateway.autoFolders = [](const test::GatewayCall& call) {
            using model::FolderKind;
            const QString id = call.account.id();
            return QList<model::MailFolder>{{id, "INBOX", "Inbox", FolderKind::inbox},
                                            {id, "Sent", "Sent", FolderKind::sent},
                                            {id, "Archive", "Archive", FolderKind::archive},
                                            {id, "Trash", "Trash", FolderKind::trash},
                                            {id, "Projects", "Projects", FolderKind::custom}};
        };
        gateway.autoList = [](const test::GatewayCall& call) {
            QList<model::MessageSummary> rows;
            // Rows exist only for the inbox, matched without letter case; any other folder gets an
            // empty page.
            if (call.folder.toUpper() == QLatin1String("INBOX"))
                for (int i = 0; i < int(std::size(inbox)); ++i) {
                    const Mail& m = inbox[i];
                    model::MessageSummary::Fields f;
                    // Later rows get lower numbers and older dates: row 0 has 100 and the current
                    // time, row 3 has 97 and a time three hours ago.
                    f.key = model::MessageKey(call.account.id(), QStringLiteral("INBOX"), 7, 100 - i);
                    f.subject = QString::fromUtf8(m.subject);
                    f.senderName = QString::fromUtf8(m.sender);
                    f.senderEmail = QStringLiteral("sender%1@vostel.test").arg(i);
                    f.date = QDateTime::currentDateTime().addSecs(-3600LL * i);
                    f.seen = m.seen;
                    f.starred = m.starred;
                    f.hasAttachments = m.attachment;
                    // The account id is part of the message id because every account is given the
                    // same four rows; with two accounts that makes eight distinct ids instead of
                    // four shared ones.
                    f.messageId = QStringLiteral("<%1.%2@vostel.test>").arg(call.account.id()).arg(i);
                    rows << model::MessageSummary(std::move(f));
                }
            return model::MailPage(rows, false, 7);
        };
        // With `accounts` at 0 nothing is added and the home screen stays on its welcome view.
        // Only the first account gets a display name, so with two accounts both a named and an
        // unnamed one are on screen.
        for (int i = 0; i < accounts; ++i)
            test::run(vault.add(QStringLiteral("user%1@vostel.test").arg(i),
                                i == 0 ? QStringLiteral("Work") : QString(), QStringLiteral("pw")));
        window.setObjectName(QStringLiteral("page"));
        window.resize(width, 860);
        home = new ui::MailHome(
            controller, alerts, host, ui::ThemeMode::system, [](ui::ThemeMode) {}, app::screenSurfaces(),
            &window);
        auto* layout = new QHBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(home);
        window.show();
        // QApplication::focusWidget() is null unless one of the application's windows is active,
        // and the focus checks depend on it.
        QApplication::setActiveWindow(&window);
        spinUntil([&] { return controller.initialized() && !controller.loading(); });
        drain();
    }
    // Runs while the window and services are still alive: whatever a test left open is closed
    // first, then drain() lets the tasks waiting on those surfaces finish before their objects go.
    ~Screen() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w != &window && w->isVisible() && (qobject_cast<QDialog*>(w) || w->inherits("QMenu")))
                w->close();
        for (ui::BottomSheet* sheet : ui::BottomSheet::openSheets(&window))
            sheet->done(ui::BottomSheet::dismissed);
        drain();
        ui::setPresentation(ui::Presentation::desktop);
    }

    // Opens the first conversation and answers its body.
    void openFirst() {
        ASSERT_FALSE(controller.threads().isEmpty());
        // Drops earlier requests so that front() below is the read caused by this openThread()
        // call.
        gateway.reads.clear();
        // Opening cannot finish until its body arrives, so the task is kept as a handle to poll.
        // Waiting for it here would block, since the answer is only given further down.
        auto opening = async::share(controller.openThread(controller.threads().first()));
        ASSERT_TRUE(spinUntil([&] { return !gateway.reads.empty(); }));
        gateway.reads.front().complete(model::MessageBody(
            *controller.openedSummary(), QStringLiteral("Hi all,\n\nNotes by Thursday.\n\nMira"), {}, false,
            std::nullopt));
        spinUntil([&] { return opening.isReady(); });
        drain();
    }
    // The visible top-level dialog, or null. With several open it returns whichever Qt lists
    // first, so stages close one dialog before opening the next.
    QDialog* dialog() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d != &window)
                return d;
        return nullptr;
    }
    // What is shown over the page: the newest sheet, a drawer, the full-page composer.
    QWidget* front() {
        // Checked from the top down: a sheet can lie over a drawer or composer, so it wins. Null
        // means nothing covers the page.
        const auto sheets = ui::BottomSheet::openSheets(&window);
        if (!sheets.isEmpty())
            return sheets.last();
        for (const char* name : {"folderDrawer", "navigationDrawer"})
            if (auto* drawer = window.findChild<QWidget*>(QLatin1String(name)); drawer && drawer->isVisible())
                return drawer;
        // Returns the composer's parent, so the holder around the page counts as part of the
        // overlay. A composer inside a dialog does not get this far, because expectAccessible()
        // calls front() only when dialog() is null.
        if (auto* page = window.findChild<ui::ComposePage*>(); page && page->isVisible())
            return page->parentWidget();
        return nullptr;
    }
};

// The tree and the Tab stops of what is in front: a dialog, else an overlay, else the window.
void expectAccessible(Screen& s, const QString& what) {
    SCOPED_TRACE(what.toStdString());
    // Callers launch a task and come straight here, so the surface it opens must get the chance to
    // appear before dialog() and front() look for it.
    drain();
    QDialog* dialog = s.dialog();
    QWidget* overlay = dialog ? nullptr : s.front();
    QWidget* root = dialog ? static_cast<QWidget*>(dialog) : &s.window;
    // Comparing the joined list with an empty string makes a failure print every problem found,
    // not just a count.
    EXPECT_EQ(test::treeProblems(root, nullptr, overlay).join(QLatin1Char('\n')).toStdString(), "");
    // With VOSTEL_SCREENSHOT_DIR set, what was walked is kept there for a person to look at.
    test::saveScreenshot(root,
                         QStringLiteral("a11y-") + QString(what).replace(QLatin1Char(' '), QLatin1Char('-')));
    if (dialog) {
        QApplication::setActiveWindow(dialog);
        dialog->activateWindow();
    }
    QWidget* front = dialog ? static_cast<QWidget*>(dialog) : overlay ? overlay : &s.window;
    // isAncestorOf() is false for null and for `front` itself, so focus is moved in when there is
    // none, when it sits behind the overlay, or when it is on the container. Focus already inside
    // is left where the surface put it.
    if (!front->isAncestorOf(QApplication::focusWidget())) {
        front->setFocus();
        ui::focusWithin(front, true);
    }
    for (bool forward : {true, false}) {
        const QList<QWidget*> stops = test::tabStops(forward);
        // Without this an empty walk would pass, as a list with no stops has no problems to
        // report.
        EXPECT_GE(stops.size(), 1) << (forward ? "Tab" : "Shift+Tab");
        EXPECT_EQ(test::focusProblems(stops, overlay).join(QLatin1Char('\n')).toStdString(), "")
            << (forward ? "Tab" : "Shift+Tab");
    }
}

// Two accounts in the combined view: New message first asks which one sends; with one chosen the
// composer opens (a dialog on the desktop, a page over the window in the compact layout).
void expectComposerAccessible(Screen& s, const QString& w) {
    // Launched rather than run to completion: the task stays pending until the account question is
    // answered or dismissed.
    async::launch(s.home->compose());
    expectAccessible(s, QStringLiteral("send from ") + w);
    if (QDialog* d = s.dialog())
        d->close();
    // The question may come as a dialog or as a sheet depending on the layout, so both are closed;
    // the one not in use is a no-op.
    for (ui::BottomSheet* sheet : ui::BottomSheet::openSheets(&s.window))
        sheet->done(ui::BottomSheet::dismissed);
    drain();
    // Leaves the combined view, so the next compose() opens the composer directly.
    test::run(s.controller.chooseAccount(s.controller.accounts().first().id()));
    drain();
    async::launch(s.home->compose());
    drain();
    QWidget* holder = s.dialog() ? static_cast<QWidget*>(s.dialog()) : &s.window;
    // Makes sure the composer is really there; otherwise the walk below would check the page
    // behind it and could still pass.
    ASSERT_NE(holder->findChild<ui::ComposePage*>(), nullptr);
    expectAccessible(s, QStringLiteral("composer ") + w);
}

// `name` ends up in the stage label, and through it in failure traces and screenshot names.
struct Theme {
    ui::Brightness brightness;
    const char* name;
};
const Theme themes[] = {{ui::Brightness::light, "light"}, {ui::Brightness::dark, "dark"}};

} // namespace

TEST(ScreensAccessibility, WelcomeOnBothLayouts) {
    for (const Theme& theme : themes) {
        ui::applyTheme(qApp, theme.brightness);
        for (auto presentation : {ui::Presentation::desktop, ui::Presentation::compact}) {
            // A fresh Screen for each pass; its destructor closes the pending sign-in surface
            // before the next layout is set.
            Screen s(presentation, 900, 0);
            ASSERT_EQ(s.home->currentView(), QStringLiteral("welcome"));
            expectAccessible(s, QStringLiteral("welcome ") + theme.name);
            async::launch(s.home->signIn());
            drain();
            expectAccessible(s, QStringLiteral("adding a mailbox ") + theme.name);
        }
    }
}

TEST(ScreensAccessibility, DesktopWorkspace) {
    for (const Theme& theme : themes) {
        ui::applyTheme(qApp, theme.brightness);
        const QString t = QString::fromLatin1(theme.name);
        // The two widths fall on either side of the 1000 check below: the drawer stage runs at 760
        // and is skipped at 1440. Labels then read like "drawer 760 dark".
        for (int width : {1440, 760}) {
            const QString w = QString::number(width) + QLatin1Char(' ') + t;
            Screen s(ui::Presentation::desktop, width, 2);
            ASSERT_EQ(s.home->currentView(), QStringLiteral("workspace"));
            auto* ws = s.home->findChild<ui::DesktopMailWorkspace*>();
            ASSERT_NE(ws, nullptr);
            expectAccessible(s, QStringLiteral("list ") + w);
            s.openFirst();
            expectAccessible(s, QStringLiteral("reader ") + w);
            if (width < 1000) {
                ws->openDrawer();
                expectAccessible(s, QStringLiteral("drawer ") + w);
                ws->closeDrawer();
            }
            ws->settings();
            expectAccessible(s, QStringLiteral("settings ") + w);
            s.dialog()->close();
            drain();
            async::launch(ws->showCommands());
            expectAccessible(s, QStringLiteral("command palette ") + w);
            s.dialog()->close();
            drain();
            // Kept last because it switches from the combined view to one account and leaves the
            // composer open for the destructor to close.
            expectComposerAccessible(s, w);
        }
    }
}

TEST(ScreensAccessibility, CompactLayout) {
    for (const Theme& theme : themes) {
        ui::applyTheme(qApp, theme.brightness);
        const QString t = QString::fromLatin1(theme.name);
        for (int width : {1280, 420}) {
            const QString w = QString::number(width) + QLatin1Char(' ') + t;
            Screen s(ui::Presentation::compact, width, 2);
            ASSERT_EQ(s.home->currentView(), QStringLiteral("compact"));
            auto* layout = s.home->findChild<ui::CompactMailLayout*>();
            ASSERT_NE(layout, nullptr);
            expectAccessible(s, QStringLiteral("list ") + w);
            // The drawer is exercised only below the layout's own wide limit, so this follows
            // wideWidth if it changes.
            if (width < ui::CompactMailLayout::wideWidth) {
                layout->openDrawer();
                expectAccessible(s, QStringLiteral("drawer ") + w);
                layout->closeDrawer();
            }
            layout->messageList()->setSearching(true);
            expectAccessible(s, QStringLiteral("searching ") + w);
            // Search is switched off again so that the reader stage starts from the normal list.
            layout->messageList()->setSearching(false);
            s.openFirst();
            expectAccessible(s, QStringLiteral("reader ") + w);
            // Pending until the sheet closes, hence launched; dismissing the newest sheet below
            // ends it without choosing an action.
            async::launch(layout->showMessageActions(s.controller.threads().first().latest()));
            expectAccessible(s, QStringLiteral("message actions ") + w);
            ui::BottomSheet::openSheets(&s.window).last()->done(ui::BottomSheet::dismissed);
            drain();
            async::launch(s.home->accounts());
            expectAccessible(s, QStringLiteral("accounts ") + w);
            if (QDialog* d = s.dialog())
                d->close();
            for (ui::BottomSheet* sheet : ui::BottomSheet::openSheets(&s.window))
                sheet->done(ui::BottomSheet::dismissed);
            drain();
            expectComposerAccessible(s, w);
        }
    }
}
