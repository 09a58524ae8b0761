// A home screen with the real controller and vault over a scripted gateway whose mailboxes hold
// believable rows, showing the real desktop workspace in a window of a chosen width.
#pragma once

#include "support/async_test.h"
#include "support/gateway_double.h"
#include "support/home_services.h"
#include "support/memory_secret_store.h"
#include "support/quiet_alerts.h"

#include "app/services/desktop_host/desktop_host.h"
#include "app/state/mail_controller.h"
#include "app/ui/desktop_mail_workspace/desktop_mail_workspace.h"
#include "app/ui/desktop_mail_workspace/workspace_parts.h"
#include "app/ui/mail_home/mail_home.h"
#include "app/ui/theme/theme.h"
#include "engine/messenger.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>

#include <map>

namespace vostel::test {

// One stored message of a scripted mailbox.
struct Row {
    QString sender;
    QString email;
    QString subject;
    // Counted back from the fixture's `now`. It also goes into the row's uid, so changing the age
    // of a row gives it a different key.
    int minutesAgo = 0;
    bool seen = true;
    bool starred = false;
    bool attachment = false;
    QString thread{}; // rows with the same thread text form one conversation
};

// Rows per account index, newest first; folders are the usual roles plus one of the user's own.
inline std::map<int, std::vector<Row>> sampleMailboxes() {
    // Nothing sorts these rows later, so each list must be kept newest first by hand. Ages are in
    // minutes: `60 * 26` is 26 hours, `60 * 24 * 3` is three days.
    std::map<int, std::vector<Row>> boxes;
    // After the age come seen, starred, attachment and thread. The first row is therefore unread,
    // starred, has an attachment and shares the "roadmap" conversation with the rows 95 minutes
    // and 26 hours old.
    boxes[0] = {
        {"Mira Okafor", "mira@northwind.test",
         "Quarterly roadmap review: please add your notes before Thursday", 12, false, true, true, "roadmap"},
        {"Build Robot", "ci@builds.vostel.test", "Nightly build 4812 passed on all platforms", 47, false},
        {"Jonas Weber", "jonas@northwind.test",
         "Re: Quarterly roadmap review: please add your notes before Thursday", 95, true, false, false,
         "roadmap"},
        {"Priya Raman", "priya@northwind.test", "Design crit moved to 3 pm", 180, true, false, false},
        {"Mira Okafor", "mira@northwind.test", "Quarterly roadmap review", 60 * 26, true, false, false,
         "roadmap"},
        {"Elena Petrova", "elena@atlas.test", "Contract draft v3 (redlines attached)", 60 * 30, false, false,
         true},
        {"Travel Desk", "travel@northwind.test", "Your trip to Lisbon: itinerary and boarding passes",
         60 * 24 * 3, true, true, true},
        {"Sam Lee", "sam@northwind.test", "Lunch on Friday?", 60 * 24 * 5, true},
        {"Security", "security@vostel.test", "New sign-in to your mailbox from a new device", 60 * 24 * 9,
         true},
        {"Hannah Kim", "hannah@atlas.test", "Invoice 2291 for November", 60 * 24 * 40, true, false, true},
        {"Omar Haddad", "omar@northwind.test", "Offsite photos", 60 * 24 * 400, true, true, true},
    };
    boxes[1] = {
        {"Ana Souza", "ana@example.test", "Weekend hike: Saturday 8:00 at the trailhead", 30, false, false,
         false, "hike"},
        {"Library", "no-reply@citylib.test", "Your reserved book is ready for pickup", 240, false},
        {"Dad", "dad@example.test", "Re: Weekend hike: Saturday 8:00 at the trailhead", 60 * 20, true, false,
         false, "hike"},
        {"Bank", "alerts@bank.test", "Your monthly statement is available", 60 * 24 * 2, true, false, true},
        {"Lea Novak", "lea@example.test", "Recipe you asked for", 60 * 24 * 12, true, true},
    };
    return boxes;
}

// The base class holds the services used below, and bases are destroyed after members, so the
// controller and gateway outlive the window and the widgets in it.
struct WorkspaceFixture : HomeServices {
    QWidget window;
    ui::MailHome* home = nullptr;
    ui::DesktopMailWorkspace* ws = nullptr;
    // Account id of each draft handed to the composer, in order. No composer opens; the request is
    // only recorded.
    std::vector<QString> composedFor;
    std::vector<ui::ThemeMode> themeModes;
    // Read again on every list call, so a test can edit the rows and refresh to see the result.
    std::map<int, std::vector<Row>> boxes;
    // The 11 sample rows of account 0 fit on one page of 30. Lower it to make page() report that
    // more rows follow.
    int pageSize = 30;
    QString rowsFolder = QStringLiteral("INBOX"); // the one folder that holds the rows of `boxes`
    // Fixed once per fixture, so a row keeps the same date however often it is listed.
    QDateTime now = QDateTime::currentDateTime();

    // `accounts` addresses with labels; rows from `mailboxes` by account index.
    explicit WorkspaceFixture(QList<std::pair<QString, QString>> accounts, int width = 1440, int height = 900,
                              std::map<int, std::vector<Row>> mailboxes = sampleMailboxes())
        : boxes(std::move(mailboxes)) {
        // The scripted answers must be in place before accounts are added and the home screen
        // starts loading. A write is accepted without touching `boxes`, so a later listing still
        // shows the rows as they were.
        gateway.autoWrite = [](const GatewayCall&) {};
        gateway.autoList = [this](const GatewayCall& call) { return page(call); };
        gateway.autoFolders = [](const GatewayCall& call) { return folders(call.account.id()); };
        for (const auto& [email, label] : accounts)
            run(vault.add(email, label, QStringLiteral("pw")));
        window.setObjectName(QStringLiteral("page"));
        window.resize(width, height);
        ui::MailHomeSurfaces surfaces;
        // `ws` stays null until MailHome calls this, which is why the wait at the end of the
        // constructor checks it as well.
        surfaces.workspace = [this](ui::MailHome& h) -> QWidget* {
            ws = new ui::DesktopMailWorkspace(h);
            // Every change of the rows is checked against the item model rules as it happens.
            auto* rows = ws->listPane()->model();
            // The tester is a child of the model it watches and is deleted with it. Fatal mode
            // aborts the run at the first broken model rule, close to the change that caused it.
            new QAbstractItemModelTester(rows, QAbstractItemModelTester::FailureReportingMode::Fatal, rows);
            return ws;
        };
        surfaces.composer = [this](QWidget*,
                                   std::shared_ptr<model::ComposeDraft> draft) -> QCoro::Task<void> {
            composedFor.push_back(draft->accountId);
            return done();
        };
        // The window is the parent and so owns the home screen; `home` and `ws` are plain
        // observers and must not be deleted.
        home = new ui::MailHome(
            controller, alerts, host, ui::ThemeMode::system,
            [this](ui::ThemeMode mode) { themeModes.push_back(mode); }, std::move(surfaces), &window);
        auto* layout = new QHBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(home);
        window.show();
        QApplication::setActiveWindow(&window);
        // Tests may use `ws` and the first rows straight after construction, because this waits
        // for the controller to be ready, the workspace to exist and the first load to end.
        spinUntil([&] { return controller.initialized() && ws && !controller.loading(); });
        drain();
    }
    ~WorkspaceFixture() {
        // Dialogs and menus a test left open are separate top-level windows. They are closed and
        // their events drained here, in the destructor body, while the controller and window they
        // may refer to still exist.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w != &window && w->isVisible() && (qobject_cast<QDialog*>(w) || w->inherits("QMenu")))
                w->close();
        drain();
    }

    static QCoro::Task<void> done() { co_return; }

    static QList<model::MailFolder> folders(const QString& accountId) {
        using model::FolderKind;
        return {{accountId, "INBOX", "Inbox", FolderKind::inbox},
                {accountId, "Drafts", "Drafts", FolderKind::drafts},
                {accountId, "Sent", "Sent", FolderKind::sent},
                {accountId, "Archive", "Archive", FolderKind::archive},
                {accountId, "Junk", "Junk", FolderKind::junk},
                {accountId, "Trash", "Trash", FolderKind::trash},
                {accountId, "Projects", "Projects", FolderKind::custom}};
    }

    // Turns an account id into the index used as key in `boxes`. An unknown id gives -1, for which
    // the sample mailboxes have no entry, so its folder lists as empty.
    int accountIndex(const QString& id) const {
        const auto list = controller.accounts();
        for (int i = 0; i < list.size(); ++i)
            if (list[i].id() == id)
                return i;
        return -1;
    }

    model::MessageSummary summary(const QString& accountId, const QString& folder, int uid,
                                  const Row& r) const {
        model::MessageSummary::Fields f;
        f.key = model::MessageKey(accountId, folder, 7, uid);
        f.subject = r.subject;
        f.senderName = r.sender;
        f.senderEmail = r.email;
        f.recipients = QStringLiteral("me@vostel.test");
        // The negative offset goes into the past: 12 minutes ago becomes -720 seconds.
        f.date = now.addSecs(-60LL * r.minutesAgo);
        f.seen = r.seen;
        f.starred = r.starred;
        f.hasAttachments = r.attachment;
        f.size = 4096;
        f.messageId = QStringLiteral("<%1.%2@vostel.test>").arg(accountId).arg(uid);
        if (!r.thread.isEmpty())
            f.references = QStringList{QStringLiteral("<%1@thread.test>").arg(r.thread)};
        return model::MessageSummary(std::move(f));
    }

    // All rows of a folder that pass the filter and query, newest first.
    QList<model::MessageSummary> rowsFor(const QString& accountId, const QString& folder,
                                         model::MailFilter filter, const QString& query) const {
        QList<model::MessageSummary> out;
        // Folder names are compared without regard to case, and other folders are empty. Keys
        // below are built from `rowsFolder`, so a message has one key whichever spelling was asked
        // for.
        if (folder.toUpper() != rowsFolder.toUpper())
            return out;
        auto it = boxes.find(accountIndex(accountId));
        if (it == boxes.end())
            return out;
        // The uid is a hash brought into 1 to 1000000, so it is never zero. Seen and starred are
        // left out, so changing them keeps the key; two rows alike in sender, subject and age
        // would get the same one.
        for (const Row& r : it->second) {
            // A uid of its own, so removing one row leaves the others' keys alone.
            const int uid = int(qHash(r.sender + r.subject + QString::number(r.minutesAgo)) % 1000000) + 1;
            const model::MessageSummary s = summary(accountId, rowsFolder, uid, r);
            if (filter == model::MailFilter::unread && s.seen())
                continue;
            if (filter == model::MailFilter::starred && !s.starred())
                continue;
            // The query is looked for in the subject and sender name, not in the address. "hike"
            // finds both conversation rows of account 1.
            if (!query.isEmpty() && !s.subject().contains(query, Qt::CaseInsensitive) &&
                !s.senderName().contains(query, Qt::CaseInsensitive))
                continue;
            out << s;
        }
        return out;
    }

    // Pages count from 1 and are cut after filtering. With 11 rows and a page size of 4, page 2
    // holds rows 4 to 7 and reports more (8 < 11); page 3 holds the last three and reports none.
    model::MailPage page(const GatewayCall& call) const {
        const auto rows = rowsFor(call.account.id(), call.folder, call.filter, call.query);
        const int from = (call.page - 1) * pageSize;
        return model::MailPage(rows.mid(from, pageSize), from + pageSize < rows.size(), 7);
    }

    ui::detail::MessageListModel* model() const { return ws->listPane()->model(); }
    // The index is not checked, so it must be below the number of accounts given to the
    // constructor.
    QString accountId(int index) const { return controller.accounts()[index].id(); }

    // An omitted height means 900, not the present height, so pass it for a window built with
    // another one.
    void resize(int width, int height = 900) {
        window.resize(width, height);
        drain();
    }
    // Lets started controller work finish.
    void settle() {
        // Waits for both the first page and any further page, then drains the events that follow
        // from them.
        spinUntil([&] { return !controller.loading() && !controller.loadingMore(); });
        drain();
    }
};

} // namespace vostel::test
