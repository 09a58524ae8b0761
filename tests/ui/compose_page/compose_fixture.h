// A composer opened the way the home screen opens it, over a main window, with the real controller
// and vault, a scripted gateway and a file picker the test answers.
#pragma once

#include "support/async_test.h"
#include "support/gateway_double.h"
#include "support/memory_secret_store.h"

#include "app/services/desktop_host/desktop_host.h"
#include "app/state/mail_controller.h"
#include "app/ui/compose_page/compose_page.h"
#include "app/ui/mail_widgets/mail_widgets.h"
#include "app/ui/theme/theme.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <memory>

namespace vostel::test {

// Visibility is part of the match because a closed dialog can stay in the top-level list until its
// deferred deletion runs. Gives null when nothing matches, so tests poll it until a question
// appears.
inline QDialog* visibleDialog(const QString& title) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d->windowTitle() == title)
            return d;
    return nullptr;
}

// Searches nested children too and compares the whole text. The parent must not be null, so wait
// for the dialog before looking for its buttons.
inline QPushButton* buttonIn(QWidget* parent, const QString& text) {
    for (auto* b : parent->findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

// These two are free coroutines with parameters by value, so the coroutine frame owns its data. A
// lambda that was itself a coroutine would keep its captures in the lambda object, which may be
// gone when it resumes.
inline QCoro::Task<QStringList> giveFiles(QStringList files) {
    co_return files;
}
// Keeps the picker open until the test completes the future.
inline QCoro::Task<QStringList> awaitFiles(async::SharedFuture<QStringList> chosen) {
    co_return co_await chosen;
}

// Member order is also the build order: the vault reads the store, and the controller refers to
// the gateway and the vault. The draft is shared with the page, so tests can read edits from it
// directly. The open future becomes ready when the composer has closed.
struct ComposeFixture {
    MemorySecretStore store;
    services::SecureAccountVault vault{store};
    GatewayDouble gateway;
    state::MailController controller{gateway, vault};
    QWidget window;
    std::shared_ptr<model::ComposeDraft> draft;
    async::SharedFuture<void> open;
    QPointer<ui::ComposePage> page;
    QTemporaryDir files;

    explicit ComposeFixture(model::ComposeDraft::Options options = {},
                            std::optional<QString> accountId = std::nullopt) {
        // Mail lists and folders answer by themselves, so that starting the controller does not
        // wait for the test. Sends are left queued.
        gateway.autoList = [](const GatewayCall&) { return model::MailPage({}, false, 1); };
        gateway.autoFolders = [](const GatewayCall&) { return QList<model::MailFolder>(); };
        // The account has to exist before the controller starts, since its id is the default
        // sender below.
        run(vault.add(QStringLiteral("alice@vostel.test"), QString(), QStringLiteral("pw")));
        run(controller.initialize());
        window.setObjectName(QStringLiteral("page"));
        window.resize(1200, 900);
        window.show();
        draft =
            std::make_shared<model::ComposeDraft>(accountId.value_or(controller.accounts()[0].id()), options);
        open = async::share(ui::showComposePage(&window, controller, draft));
        drain();
        // The page stays null if no composer came up, which is why tests check it first.
        if (QWidget* holder = composerHolder())
            page = holder->findChild<ui::ComposePage*>();
    }
    // Removes a composer the test left open and lets its coroutine finish while the window,
    // controller and draft still exist. After a normal close the pointer is already null.
    ~ComposeFixture() {
        if (page)
            delete page->parentWidget();
        drain();
    }

    // The dialog (desktop) or full page (compact) that holds the composer.
    QWidget* composerHolder() const {
        if (QDialog* d = visibleDialog(QStringLiteral("New message")))
            return d;
        for (QWidget* child : window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (child->windowTitle() == QStringLiteral("New message") && child->isVisible())
                return child;
        return nullptr;
    }
    // The holder deletes itself later; a nested test loop does not run deletions posted outside it.
    bool closed() {
        // Gives false if the composer is still open when the wait runs out.
        return spinUntil([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return open.isReady();
        });
    }

    // Reusing a name within one test overwrites the earlier file. The content is written out when
    // the local QFile is destroyed on return.
    QString file(const QString& name, qsizetype bytes) {
        QFile f(files.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(bytes, 'x'));
        return f.fileName();
    }
    void pickerGives(QStringList chosen) {
        page->setFilePicker([chosen](QWidget*) { return giveFiles(chosen); });
    }
    // Gets a longer wait than the default because some tests read files up to the size limit. The
    // outcome is not reported here, so check the draft afterwards.
    void attach(QStringList chosen) {
        pickerGives(std::move(chosen));
        auto attaching = async::share(page->attach());
        spinUntil([&] { return attaching.isReady(); }, 20000);
    }
    // An empty result means that this context shows no bar. The page and the window are separate
    // contexts.
    QString barText(QWidget* context) const {
        auto* bar = ui::MessageBar::current(context);
        return bar ? bar->text() : QString();
    }
    // Completes the oldest queued gateway send.
    void completeSend(bool savedToSent = true) {
        // Wait until a send is queued before calling this; front() on an empty queue is undefined.
        gateway.sends.front().complete(model::SendReceipt(savedToSent));
        gateway.sends.pop_front();
    }
};

} // namespace vostel::test
