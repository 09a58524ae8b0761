// The one page of the application: decides what the window shows (loading, welcome, the desktop
// workspace or the compact layout) and owns the flows that open surfaces over it: composer, sender
// choice, sign-in, accounts panel, folder picker, mail links from the host and notification clicks.
// Its busy flags keep those flows from overlapping.
#pragma once

#include "app/model/mail_models.h"
#include "app/ui/theme/theme.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QStackedWidget;

namespace vostel::state {
class MailController;
}
namespace vostel::services {
class DesktopHost;
}

class QPushButton;

namespace vostel::ui {

class Switch;

// What the home screen asks of the alert scheduler (the scheduler implements it through an adapter).
class AlertsPort {
public:
    virtual ~AlertsPort() = default;
    virtual QCoro::Task<void> initialize(std::function<void(QString accountId)> onLaunch) = 0;
    virtual QCoro::Task<bool> readEnabled() = 0;
    virtual QCoro::Task<bool> setEnabled(bool enabled) = 0;
    virtual QCoro::Task<void> cancelAccount(QString accountId) = 0;
};

struct AlertState {
    bool busy = false;
    bool enabled = false;
    bool ready = false;
    friend bool operator==(const AlertState&, const AlertState&) = default;
};

class MailHome;
class MailEmptyState;
class ConversationListModel;

// The surfaces the home screen opens that live in their own modules, handed in by the root.
struct MailHomeSurfaces {
    // Builds the desktop workspace for the home screen (shown while accounts exist).
    std::function<QWidget*(MailHome& home)> workspace;
    // Builds the compact layout for the home screen (other platforms).
    std::function<QWidget*(MailHome& home)> compact;
    // Opens the composer over `context` for the draft; completes when it has closed.
    std::function<QCoro::Task<void>(QWidget* context, std::shared_ptr<model::ComposeDraft> draft)> composer;
};

// The "Mail alerts" switch row; follows the home screen's alert state.
class MailAlertsSwitch : public QWidget {
    Q_OBJECT
public:
    MailAlertsSwitch(MailHome& home, const QString& title, const QString& subtitle,
                     QWidget* parent = nullptr);
    Switch* toggle() const { return _toggle; }

private:
    void follow();
    QPointer<MailHome> _home;
    Switch* _toggle;
};

class MailHome : public QWidget {
    Q_OBJECT
public:
    MailHome(state::MailController& controller, AlertsPort& alerts, services::DesktopHost& host,
             ThemeMode themeMode, std::function<void(ThemeMode)> onThemeMode, MailHomeSurfaces surfaces,
             QWidget* parent = nullptr);
    ~MailHome() override;

    state::MailController& controller() const { return _controller; }
    ThemeMode themeMode() const { return _themeMode; }
    void setThemeMode(ThemeMode mode) { _themeMode = mode; }
    const std::function<void(ThemeMode)>& onThemeMode() const { return _onThemeMode; }
    const AlertState& alertState() const { return _alertState; }
    bool composing() const { return _composing; }
    bool signingIn() const { return _signingIn; }
    bool openingMailLink() const { return _openingMailLink; }
    bool busy() const { return _composing || _signingIn || _openingMailLink; }
    // Which view is shown: "loading", "welcome", "workspace" or "compact".
    QString currentView() const;
    QWidget* currentViewWidget() const;

    // Flows other screens call (the workspace gets them as callbacks).
    QCoro::Task<void> compose(std::optional<model::ComposeDraft> draft = std::nullopt);
    // Loads a message of a Drafts folder and continues it in the composer.
    QCoro::Task<void> editDraft(model::MessageSummary summary);
    QCoro::Task<void> accounts();
    QCoro::Task<void> signIn(std::optional<model::MailAccount> account = std::nullopt);
    QCoro::Task<void> move(model::MessageSummary summary);
    static const QString deleteForGoodText; // "Delete this message for good? This cannot be undone."
    // "Empty Trash" or "Empty Junk": the folder menu's and the command palette's name for emptyFolder.
    static QString emptyTitle(const model::MailFolder& folder);
    // To Trash; in Trash or Junk, for good after a confirmation.
    QCoro::Task<void> trash(model::MessageSummary summary);
    // Empties a Trash or Junk folder after a confirmation naming how many messages go.
    QCoro::Task<void> emptyFolder(model::MailFolder folder);
    QCoro::Task<void> backgroundEnabled(bool enabled);
    QCoro::Task<void> removeAccount(model::MailAccount account);
    // The user confirmed removing saved accounts that cannot be read on this device.
    QCoro::Task<void> removeUnreadableAccounts();
    // Asks which account sends; none when dismissed.
    QCoro::Task<std::optional<model::MailAccount>> chooseSender();

    // Handlers of outside requests (public so tests can drive them as the host and scheduler do).
    QCoro::Task<void> onNotificationLaunch(QString accountId);
    QCoro::Task<void> onDesktopMailto();

    // Starts the controller, the alert scheduler and the mail-link handling (once, on first show).
    void start();

Q_SIGNALS:
    void alertStateChanged();
    void busyChanged();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void _rebuild();
    void _setAlertState(AlertState state);
    void _setFlag(bool& flag, bool value);
    void _closeSurfaces();
    void _onApplicationState(Qt::ApplicationState state);
    QCoro::Task<void> _initializeBackground();
    QCoro::Task<void> _initialDesktopMailto();
    QWidget* _buildWelcome();
    QWidget* _buildLoading();

    state::MailController& _controller;
    AlertsPort& _alerts;
    QPointer<services::DesktopHost> _host;
    ThemeMode _themeMode;
    std::function<void(ThemeMode)> _onThemeMode;
    MailHomeSurfaces _surfaces;
    QStackedWidget* _stack;
    QWidget* _loading;
    QWidget* _welcome = nullptr;
    MailEmptyState* _welcomeState = nullptr;
    QPushButton* _removeUnreadable = nullptr;
    QWidget* _workspace = nullptr;
    QWidget* _compact = nullptr;
    bool _started = false;
    bool _composing = false;
    bool _signingIn = false;
    bool _openingMailLink = false;
    AlertState _alertState;
};

// The accounts and appearance panel (desktop form: a dialog 600 wide); completes when closed.
QCoro::Task<void> showAccountsPanel(MailHome& home);
// The licence page: application name, version, mark and the registered licence texts.
void showLicensePage(QWidget* context);
// Licence texts shown on the licence page; `loader` runs only when the page is opened.
void registerLicense(const QString& name, std::function<QString()> loader);

// Brings a list's conversation rows up to the controller: another list (account, folder, filter or
// search) resets them, any other change touches only the rows it changed. `shownList` remembers
// which list the rows hold.
void followController(ConversationListModel& rows, const state::MailController& controller,
                      QString& shownList);

} // namespace vostel::ui
