// A window with the home screen whose view is a reader pane, over the real controller and vault and
// a gateway given by the test (scripted, or the real one against the sandbox). The composer surface
// records the drafts it is opened with.
#pragma once

#include "support/async_test.h"
#include "support/memory_secret_store.h"

#include "app/services/desktop_host/desktop_host.h"
#include "app/state/mail_controller.h"
#include "app/ui/mail_home/mail_home.h"
#include "app/ui/reader_pane/reader_pane.h"
#include "engine/messenger.h"
#include "engine/method_channel.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>

#include <memory>
#include <vector>

namespace vostel::test {

// Alerts that stay off.
class AlertsOff : public ui::AlertsPort {
public:
    QCoro::Task<void> initialize(std::function<void(QString)>) override { co_return; }
    QCoro::Task<bool> readEnabled() override { co_return false; }
    QCoro::Task<bool> setEnabled(bool) override { co_return false; }
    QCoro::Task<void> cancelAccount(QString) override { co_return; }
};

struct ReaderWindow {
    MemorySecretStore ownStore;
    services::SecureAccountVault ownVault{ownStore};
    services::SecureAccountVault& vault; // the gateway's, when it reads passwords from one
    services::MailGateway& gateway;
    std::unique_ptr<state::MailController> controller;
    AlertsOff alerts;
    engine::Messenger messenger;
    engine::MethodChannel hostChannel{messenger.hostSide(), QStringLiteral("vostel.mail/windows")};
    std::unique_ptr<services::DesktopHost> host;
    QWidget window;
    ui::MailHome* home = nullptr;
    ui::ReaderPane* pane = nullptr;
    std::vector<model::ComposeDraft> composed;

    // `accounts` as (email, password); they are stored before the controller starts, in
    // `sharedVault` when given.
    ReaderWindow(services::MailGateway& g, const QList<std::pair<QString, QString>>& accounts,
                 QSize size = {900, 1000}, services::SecureAccountVault* sharedVault = nullptr)
        : vault(sharedVault ? *sharedVault : ownVault), gateway(g) {
        for (const auto& [email, password] : accounts)
            run(vault.add(email, QString(), password));
        controller = std::make_unique<state::MailController>(gateway, vault);
        host = std::make_unique<services::DesktopHost>(messenger.appSide(), std::nullopt);
        hostChannel.setMethodCallHandler(
            [](const engine::MethodCall&, std::function<void(engine::MethodReply)> reply) {
                reply(engine::MethodReply::success(engine::EncodableValue()));
            });
        run(host->initialize());
        ui::MailHomeSurfaces surfaces;
        surfaces.workspace = [this](ui::MailHome& h) {
            pane = new ui::ReaderPane(h);
            return pane;
        };
        surfaces.composer = [this](QWidget*,
                                   std::shared_ptr<model::ComposeDraft> draft) -> QCoro::Task<void> {
            composed.push_back(*draft);
            co_return;
        };
        window.resize(size);
        home = new ui::MailHome(
            *controller, alerts, *host, ui::ThemeMode::light, [](ui::ThemeMode) {}, std::move(surfaces),
            &window);
        home->resize(size);
        window.show();
        spinUntil([&] { return controller->initialized() && pane != nullptr; });
        drain();
    }

    ~ReaderWindow() {
        // Dialogs left open by a failed check would outlive the window.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QDialog*>(w) && w->isVisible())
                w->close();
        drain();
    }

    model::MailAccount account(int index = 0) const { return controller->accounts().at(index); }
};

// The visible dialog of that type with that title, if any.
template <typename T = QDialog> T* visibleDialog(const QString& title) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<T*>(w); d && d->isVisible() && d->windowTitle() == title)
            return d;
    return nullptr;
}

// Chooses `path` (absolute) in the open "Save attachment" dialog.
inline bool chooseSaveFile(const QString& path) {
    auto* dialog = visibleDialog<QFileDialog>(QStringLiteral("Save attachment"));
    if (!dialog)
        return false;
    // Typed into the name field, as a user would (selectFile leaves a focused field alone).
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (!name)
        return false;
    name->setText(path);
    // As the dialog's own Save button does.
    QMetaObject::invokeMethod(dialog, "accept");
    return true;
}

} // namespace vostel::test
