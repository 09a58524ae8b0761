// Outside text (subjects, names, addresses, folder and file names, server replies) set to markup on
// every screen that shows it: nothing of it may be interpreted, in any label or tool tip, so a new
// widget that forgets the plain format fails here.
#include "support/async_test.h"
#include "support/gateway_double.h"
#include "support/memory_secret_store.h"
#include "support/quiet_alerts.h"

#include "app/services/desktop_host/desktop_host.h"
#include "app/state/mail_controller.h"
#include "app/ui/desktop_mail_workspace/desktop_mail_workspace.h"
#include "app/ui/mail_compact/mail_compact.h"
#include "app/ui/mail_home/mail_home.h"
#include "app/ui/mail_widgets/bottom_sheet.h"
#include "app/ui/theme/theme.h"
#include "engine/messenger.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>

using namespace vostel;
using test::drain;
using test::spinUntil;

namespace {

// Each carries an image, a bold run and a link; shown as text they read exactly like this.
QString markup(const char* what) {
    return QStringLiteral("%1 <img src=\"m.png\"><b>bold</b><a href=\"https://e.test/\">link</a>")
        .arg(QLatin1String(what));
}
const QString tell = QStringLiteral("<b>bold</b>");

// What a text shows once the widget has read it (rich or plain the way the widget decides).
QString shownAs(const QString& text, bool rich) {
    if (!rich)
        return text;
    QTextDocument doc;
    doc.setHtml(text);
    return doc.toPlainText();
}

// Every label and tool tip under the open top-level widgets that holds outside text shows it literally.
// Returns how many such texts were seen, so a walk that found none fails too.
int expectNothingInterpreted(const char* screen) {
    SCOPED_TRACE(screen);
    int seen = 0;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible())
            continue;
        QList<QWidget*> all = top->findChildren<QWidget*>();
        all.prepend(top);
        for (QWidget* w : all) {
            if (!w->isVisible())
                continue;
            if (auto* label = qobject_cast<QLabel*>(w);
                label && label->text().contains(QStringLiteral("bold"))) {
                const bool rich = label->textFormat() == Qt::RichText ||
                                  (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
                ++seen;
                EXPECT_TRUE(shownAs(label->text(), rich).contains(tell))
                    << "label " << label->objectName().toStdString() << " in "
                    << label->parentWidget()->metaObject()->className() << ": "
                    << label->text().toStdString();
            }
            const QString tip = w->toolTip();
            if (tip.contains(QStringLiteral("bold"))) {
                ++seen;
                EXPECT_TRUE(shownAs(tip, Qt::mightBeRichText(tip)).contains(tell))
                    << "tool tip of " << w->metaObject()->className() << ": " << tip.toStdString();
            }
        }
    }
    return seen;
}

struct Screens {
    test::MemorySecretStore store;
    services::SecureAccountVault vault{store};
    test::GatewayDouble gateway;
    state::MailController controller{gateway, vault};
    test::QuietAlerts alerts;
    engine::Messenger messenger;
    services::DesktopHost host{messenger.appSide(), std::nullopt};
    QWidget window;
    ui::MailHome* home = nullptr;
    ui::CompactMailLayout* compact = nullptr;

    explicit Screens(ui::Presentation presentation, int width) {
        ui::setPresentation(presentation);
        gateway.autoWrite = [](const test::GatewayCall&) {};
        gateway.autoList = [](const test::GatewayCall& call) {
            model::MessageSummary::Fields f;
            f.key = model::MessageKey(call.account.id(), QStringLiteral("INBOX"), 7, 1);
            f.subject = markup("Invoice");
            f.senderName = markup("Sender");
            f.senderEmail = QStringLiteral("sender@vostel.test");
            f.recipients = markup("Someone") + QStringLiteral(" <me@vostel.test>");
            f.date = QDateTime::currentDateTime().addSecs(-600);
            f.hasAttachments = true;
            f.messageId = QStringLiteral("<m1@vostel.test>");
            return model::MailPage({model::MessageSummary(f)}, false, 7);
        };
        gateway.autoFolders = [](const test::GatewayCall& call) {
            return QList<model::MailFolder>{
                {call.account.id(), "INBOX", "Inbox", model::FolderKind::inbox},
                {call.account.id(), "Projects", markup("Projects"), model::FolderKind::custom}};
        };
        test::run(vault.add(QStringLiteral("me@vostel.test"), markup("Label"), QStringLiteral("pw")));
        ui::MailHomeSurfaces surfaces;
        surfaces.workspace = [](ui::MailHome& h) -> QWidget* { return new ui::DesktopMailWorkspace(h); };
        surfaces.compact = [this](ui::MailHome& h) -> QWidget* {
            compact = new ui::CompactMailLayout(h);
            return compact;
        };
        home = new ui::MailHome(
            controller, alerts, host, ui::ThemeMode::light, [](ui::ThemeMode) {}, std::move(surfaces),
            &window);
        auto* layout = new QHBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(home);
        window.resize(width, 860);
        window.show();
        spinUntil([&] { return controller.initialized() && !controller.loading(); });
        drain();
    }
    ~Screens() {
        for (ui::BottomSheet* sheet : ui::BottomSheet::openSheets(&window))
            sheet->done(ui::BottomSheet::dismissed);
        drain();
        ui::setPresentation(ui::Presentation::desktop);
    }

    // Opens the listed message and answers its read with attachments and a body of markup names.
    void openMessage() {
        auto opening = controller.openThread(model::ThreadPreview(controller.messages()));
        ASSERT_TRUE(spinUntil([&] { return !gateway.reads.empty(); }));
        const model::MessageSummary s = *controller.openedSummary();
        gateway.reads.front().complete(model::MessageBody(
            s, markup("Body"), {model::RemoteAttachment(s.key(), QStringLiteral("2"), markup("file"), 2048)},
            false, std::nullopt));
        gateway.reads.pop_front();
        test::run(std::move(opening));
        drain();
    }
    // The list, then the opened message, then a server's reply as the notice: each adds texts.
    void listOpenAndFail() {
        const int listed = expectNothingInterpreted("list");
        EXPECT_GT(listed, 0);
        openMessage();
        const int read = expectNothingInterpreted("reader");
        EXPECT_GT(read, listed);
        failAWrite();
        EXPECT_GT(expectNothingInterpreted("notice"), read);
    }
    // A server reply as the controller's notice.
    void failAWrite() {
        gateway.autoWrite = [](const test::GatewayCall&) { throw model::MailFailure(markup("Server said")); };
        test::run(controller.setStarred(controller.messages().front(), true));
        drain();
    }
};

} // namespace

TEST(OutsideText, DesktopScreensShowMarkupAsText) {
    Screens s(ui::Presentation::desktop, 1440);
    s.listOpenAndFail();
}

TEST(OutsideText, CompactScreensAndSheetsShowMarkupAsText) {
    Screens s(ui::Presentation::compact, 1200); // wide: folders, list and reader side by side
    ASSERT_NE(s.compact, nullptr);
    s.listOpenAndFail();

    // The message actions (a long press on the row), then the Move sheet from there.
    QListView* list = s.compact->messageList()->listView();
    const QPoint row = list->visualRect(list->model()->index(0, 0)).center();
    QTest::mousePress(list->viewport(), Qt::LeftButton, {}, row);
    ASSERT_TRUE(spinUntil([&] { return !ui::BottomSheet::openSheets(s.compact).isEmpty(); }, 3000));
    QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, row);
    drain();
    EXPECT_GT(expectNothingInterpreted("message actions"), 0);
    ui::BottomSheet* actions = ui::BottomSheet::openSheets(s.compact).first();
    QPushButton* move = nullptr;
    for (auto* b : actions->findChildren<QPushButton*>(QStringLiteral("sheetRow")))
        if (b->accessibleName() == QStringLiteral("Move to folder"))
            move = b;
    ASSERT_NE(move, nullptr);
    move->click();
    ASSERT_TRUE(spinUntil([&] {
        const auto open = ui::BottomSheet::openSheets(s.compact);
        return !open.isEmpty() && open.last()->objectName() == QStringLiteral("moveSheet");
    }));
    drain();
    EXPECT_GT(expectNothingInterpreted("move sheet"), 0);
}
