#include "app/main/app_main.h"

#include "app/async/tasks.h"
#include "app/main/vostel_mail_app.h"
#include "app/services/account_vault/account_vault.h"
#include "app/services/admission/native_admission.h"
#include "app/services/alerts/desktop_alerts.h"
#include "app/services/desktop_host/desktop_host.h"
#include "app/services/mail_gateway/provider_mail_gateway.h"
#include "app/services/secret_store/secret_store.h"
#include "app/state/mail_controller.h"
#include "app/ui/mail_home/mail_home.h"
#include "app/ui/safe_html_view/url_launcher.h"
#include "app/ui/theme/theme.h"
#include "engine/method_channel.h"
#include "engine/startup_trace.h"

#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QVBoxLayout>

namespace vostel::app {

namespace {

// The home screen's view of the alert scheduler.
class SchedulerAlerts : public ui::AlertsPort {
public:
    explicit SchedulerAlerts(services::DesktopMailAlerts& scheduler) : _scheduler(scheduler) {}
    QCoro::Task<void> initialize(std::function<void(QString)> onLaunch) override {
        return _scheduler.initialize(std::move(onLaunch));
    }
    QCoro::Task<bool> readEnabled() override { return _scheduler.readEnabled(); }
    QCoro::Task<bool> setEnabled(bool enabled) override { return _scheduler.setEnabled(enabled); }
    QCoro::Task<void> cancelAccount(QString accountId) override {
        return _scheduler.cancelAccount(accountId);
    }

private:
    services::DesktopMailAlerts& _scheduler;
};

// One instance of each service for the life of the process; closing never frees them.
struct Services {
    engine::MethodChannel channel;
    services::WindowsDpapiSecretStore store;
    services::SecureAccountVault vault;
    services::NativeAdmissionService admission;
    services::ProviderMailGateway gateway;
    services::DesktopMailAlerts scheduler;
    SchedulerAlerts alerts;
    services::DesktopHost host;
    std::unique_ptr<state::MailController> controller;

    QCoro::Task<void> closeAlerts() { return scheduler.close(); }

    Services(engine::MessengerEndpoint* messenger, std::optional<QString> mailto)
        : channel(messenger, QString::fromLatin1(hostChannelName)), store(channel), vault(store),
          admission(vault), gateway(admission, vault), scheduler(store, vault), alerts(scheduler),
          host(messenger, std::move(mailto)) {}
};

Services*& servicesSlot() {
    static Services* services = nullptr;
    return services;
}

QCoro::Task<void> closeSequence() {
    Services* s = servicesSlot();
    if (!s)
        co_return;
    CloseSteps steps;
    steps.mayClose = []() { return services::DesktopCloseGuard::mayClose(); };
    steps.closeAlerts = [s]() { return s->closeAlerts(); };
    steps.closeMail = [s]() { return s->gateway.closeAll(); };
    steps.closeAdmission = [s]() { s->admission.close(); };
    steps.closeWindow = [s]() { return s->host.closeWindow(); };
    co_await runCloseSequence(std::move(steps));
}

// Benchmarks only (the trace switch): marks the first paint of the root view, the first frame
// with the application's own content.
class FirstPaintMark : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            engine::startupMark("content painted");
            watched->removeEventFilter(this);
            deleteLater();
        }
        return false;
    }
};

// Benchmarks only (the trace switch): marks the moment the first listing of every target account
// has been merged into the controller's rows, the pages the list shows at start.
void traceFirstListing(state::MailController& controller) {
    auto* conn = new QMetaObject::Connection;
    auto wasLoading = std::make_shared<bool>(false);
    auto onChange = [&controller, conn, wasLoading]() {
        if (controller.loading()) {
            *wasLoading = true;
            return;
        }
        if (!*wasLoading)
            return;
        const QByteArray what = QStringLiteral("listed %1 rows of %2 accounts")
                                    .arg(controller.messages().size())
                                    .arg(controller.accounts().size())
                                    .toUtf8();
        engine::startupMark(what.constData());
        QObject::disconnect(*conn);
        delete conn;
    };
    *conn = QObject::connect(&controller, &state::MailController::changed, &controller, onChange);
}

QCoro::Task<void> run(QStringList arguments, engine::MessengerEndpoint* messenger, QPointer<QWidget> view) {
    engine::startupMark("application start");
    ui::registerLicense(QStringLiteral("Instrument Sans (SIL Open Font License 1.1)"), []() {
        QFile file(QStringLiteral(":/vostel/OFL.txt"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    });
    // Asked now, the desktop's colour scheme has usually arrived when the root view applies its look.
    ui::requestSystemBrightness();
    auto* services = new Services(messenger, initialMailto(arguments));
    servicesSlot() = services;
    // Confirmed links from messages open through the host's URL-launcher plug-in.
    ui::setUrlLauncher(std::make_shared<ui::ChannelUrlLauncher>(messenger));
    services->host.onCloseRequested = []() { return closeSequence(); };
    co_await services->host.initialize();
    engine::startupMark("host ready");
    services->controller = std::make_unique<state::MailController>(services->gateway, services->vault);
    if (engine::startupTraceEnabled())
        traceFirstListing(*services->controller);
    if (!view)
        co_return;
    auto* layout = view->layout() ? view->layout() : new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* root =
        new VostelMailApp(*services->controller, services->alerts, services->host, screenSurfaces(), view);
    layout->addWidget(root);
    engine::startupMark("root view built");
    if (engine::startupTraceEnabled())
        root->installEventFilter(new FirstPaintMark(root));
}

} // namespace

QCoro::Task<void> runCloseSequence(CloseSteps steps) {
    const bool mayClose = co_await steps.mayClose();
    if (!mayClose)
        co_return;
    co_await steps.closeAlerts();
    co_await steps.closeMail();
    steps.closeAdmission();
    co_await steps.closeWindow();
}

std::optional<QString> initialMailto(const QStringList& arguments) {
    for (const QString& a : arguments)
        if (a.toLower().startsWith(QLatin1String("mailto:")))
            return a;
    return std::nullopt;
}

void startApplication(const QStringList& arguments, engine::MessengerEndpoint* messenger, QWidget* view) {
    // The interface speaks English (United States) only: dates, numbers and Qt's own dialogs too.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // A start-up failure leaves no root view; the host then shows an empty window it can close.
    async::launch(run(arguments, messenger, view), [](std::exception_ptr) {});
}

} // namespace vostel::app
