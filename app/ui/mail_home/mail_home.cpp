/*
 * Hosts the mail screen as a stack with one visible view, picked from the controller's state and
 * the presentation, and runs the user's actions as coroutines. The first show starts account
 * loading, alert set-up and mail-link handling; after that the controller's changed signal reruns
 * the choice of view. Actions hold a weak pointer to the screen and test it after a wait, as the
 * screen may be destroyed meanwhile. Composing, signing in and opening a mail link first check
 * busy() and then raise a flag of their own. The alert state is kept here too, and the alert
 * switches follow it through a signal.
 */
#include "mail_home.h"

#include "app/async/tasks.h"
#include "app/services/alerts/desktop_alerts.h"
#include "app/services/desktop_host/desktop_host.h"
#include "app/services/mailto_intent/mailto_intent.h"
#include "app/state/mail_controller.h"
#include "app/ui/mail_widgets/accessibility.h"
#include "app/ui/mail_widgets/bottom_sheet.h"
#include "app/ui/mail_widgets/mail_widgets.h"
#include "app/ui/sign_in/sign_in.h"

#include <QApplication>
#include <QCoroSignal>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace vostel::ui {

using model::MailAccount;
using model::MessageSummary;

namespace {

// Shown when a notification is clicked while busy() holds; the switch is then dropped, not queued.
const QString finishBeforeSwitching =
    QStringLiteral("Finish or close the current message or sign-in before switching mailboxes.");
// Shown for a mail link that comes at such a time. The link is not kept here, hence the request to
// open it again.
const QString finishBeforeLink =
    QStringLiteral("Finish or close the current message or sign-in, then open the mail link again.");

QString displayLabel(const MailAccount& a) {
    return a.label().isEmpty() ? a.email() : a.label();
}

// The desktop sender choice: a dialog 500 wide that lists rows and answers the index of the chosen
// one (-1 when dismissed); the list is at most 80 % of the window high and scrolls beyond that.
class ChoiceDialog : public QDialog {
public:
    ChoiceDialog(QWidget* parent, const QString& heading) : QDialog(parent) {
        setObjectName(QStringLiteral("page"));
        setWindowTitle(heading);
        setModal(true);
        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(20, 20, 20, 20);
        auto* title = plainTextLabel(heading, this);
        title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 800;"));
        outer->addWidget(title);
        auto* scroll = new QScrollArea(this);
        scroll->setFocusPolicy(Qt::NoFocus); // Tab goes to the rows, not the area around them
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        auto* list = new QWidget;
        _rows = new QVBoxLayout(list);
        _rows->setContentsMargins(0, 8, 0, 0);
        _rows->setSpacing(2);
        // The stretch stays last and keeps a short list at the top; addRow inserts in front of it,
        // so the first row goes in at index 0.
        _rows->addStretch(1);
        scroll->setWidget(list);
        outer->addWidget(scroll, 1);
        // Half the window high at first and 80 % at most: a window 1000 high gives 500 and 800.
        // Without a parent a height of 800 is assumed.
        const int windowHeight = parent ? parent->window()->height() : 800;
        setFixedWidth(500);
        resize(500, windowHeight / 2);
        setMaximumHeight(int(windowHeight * 0.8));
    }
    // Ends the dialog with a code that carries the row index. Accepted is 1, so the third row,
    // index 2, finishes with 4, and chooseSender takes 1 + 1 off again. Codes start at 2, which
    // keeps the first row apart from a plain accept or reject.
    void addRow(QPushButton* row) {
        const int index = _count++;
        _rows->insertWidget(_rows->count() - 1, row);
        connect(row, &QPushButton::clicked, this, [this, index]() { done(QDialog::Accepted + 1 + index); });
    }

private:
    QVBoxLayout* _rows;
    int _count = 0;
};

} // namespace

// ---- Alerts switch ------------------------------------------------------------------------------

MailAlertsSwitch::MailAlertsSwitch(MailHome& home, const QString& title, const QString& subtitle,
                                   QWidget* parent)
    : QWidget(parent), _home(&home), _toggle(new Switch(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 4);
    auto* texts = new QVBoxLayout;
    auto* t = plainTextLabel(title, this);
    t->setStyleSheet(QStringLiteral("font-weight: 600;"));
    auto* s = plainTextLabel(subtitle, this);
    s->setWordWrap(true);
    s->setProperty("role", QStringLiteral("secondary"));
    texts->addWidget(t);
    texts->addWidget(s);
    row->addLayout(texts, 1);
    _toggle->setAccessibleName(title);
    _toggle->setAccessibleDescription(subtitle);
    row->addWidget(_toggle);
    // A press only sends the request. The position comes back through alertStateChanged:
    // backgroundEnabled passes through a busy state, so follow also runs when the request is
    // refused and puts the switch back.
    connect(_toggle, &Switch::clicked, this, [this](bool on) {
        if (_home)
            async::launch(_home->backgroundEnabled(on));
    });
    connect(&home, &MailHome::alertStateChanged, this, &MailAlertsSwitch::follow);
    // The signal reports changes only, so the state of the moment is read once here.
    follow();
}

void MailAlertsSwitch::follow() {
    if (!_home)
        return;
    const AlertState& a = _home->alertState();
    _toggle->setChecked(a.enabled);
    // Locked until the alerts port has answered once, and again while a change is under way, so a
    // second press cannot overlap the first.
    _toggle->setEnabled(a.ready && !a.busy);
}

// ---- MailHome -----------------------------------------------------------------------------------

MailHome::MailHome(state::MailController& controller, AlertsPort& alerts, services::DesktopHost& host,
                   ThemeMode themeMode, std::function<void(ThemeMode)> onThemeMode, MailHomeSurfaces surfaces,
                   QWidget* parent)
    : QWidget(parent), _controller(controller), _alerts(alerts), _host(&host), _themeMode(themeMode),
      _onThemeMode(std::move(onThemeMode)), _surfaces(std::move(surfaces)), _stack(new QStackedWidget(this)) {
    setObjectName(QStringLiteral("page"));
    // A plain widget subclass paints no style sheet background without this attribute.
    setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_stack);
    // Only the loading view is built at once; _rebuild makes the others when they are first
    // needed.
    _loading = _buildLoading();
    _stack->addWidget(_loading);
    connect(&_controller, &state::MailController::changed, this, &MailHome::_rebuild);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &MailHome::_onApplicationState);
    _rebuild();
}

MailHome::~MailHome() = default;

void MailHome::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    start();
}

// Called for each show event but runs once; a second run would load the accounts again and connect
// the host signal twice.
void MailHome::start() {
    if (_started)
        return;
    _started = true;
    async::launch(_controller.initialize());
    async::launch(_initializeBackground());
    // Later links come by this signal; one that was already waiting at start-up is picked up by
    // _initialDesktopMailto below.
    connect(_host.data(), &services::DesktopHost::changed, this,
            [this]() { async::launch(onDesktopMailto()); });
    async::launch(_initialDesktopMailto());
}

QWidget* MailHome::_buildLoading() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->addStretch(1);
    auto* progress = new QProgressBar(page);
    progress->setRange(0, 0);
    progress->setFixedWidth(160);
    progress->setTextVisible(false);
    progress->setAccessibleName(QStringLiteral("Opening secure accounts"));
    layout->addWidget(progress, 0, Qt::AlignCenter);
    layout->addStretch(1);
    return page;
}

QWidget* MailHome::_buildWelcome() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QLabel(QStringLiteral("Vostel Mail"), page);
    bar->setContentsMargins(24, 16, 24, 8);
    bar->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 800;"));
    layout->addWidget(bar);
    QPixmap mark(QStringLiteral(":/vostel/vostel-mark.png"));
    const qreal dpr = devicePixelRatioF();
    mark = mark.scaled(QSize(96, 96) * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    mark.setDevicePixelRatio(dpr);
    // The message is left empty because _rebuild fills it in right after building the page, and
    // again on later changes.
    auto* empty = new MailEmptyState(QStringLiteral("Your mail. Together."), QString(),
                                     QStringLiteral("mail"), page, mark);
    empty->setObjectName(QStringLiteral("welcome"));
    QPushButton* add = empty->setAction(QStringLiteral("Add your mailbox"));
    add->setIcon(themedIcon(QStringLiteral("add"), currentScheme().onPrimary));
    connect(add, &QPushButton::clicked, this, [this]() { async::launch(signIn()); });
    _welcomeState = empty;
    layout->addWidget(empty, 1);
    // Only while saved accounts cannot be read here: the confirmation that removes them.
    _removeUnreadable = new QPushButton(QStringLiteral("Remove saved accounts"), page);
    _removeUnreadable->setObjectName(QStringLiteral("removeUnreadableAccounts"));
    _removeUnreadable->setProperty("variant", QStringLiteral("text"));
    _removeUnreadable->setVisible(false);
    connect(_removeUnreadable, &QPushButton::clicked, this,
            [this]() { async::launch(removeUnreadableAccounts()); });
    layout->addWidget(_removeUnreadable, 0, Qt::AlignHCenter);
    layout->addSpacing(24);
    return page;
}

QString MailHome::currentView() const {
    QWidget* w = _stack->currentWidget();
    if (w == _loading)
        return QStringLiteral("loading");
    // Views not built yet are null, so w is tested first; otherwise an empty stack would match one
    // of them.
    if (w && w == _welcome)
        return QStringLiteral("welcome");
    if (w && w == _workspace)
        return QStringLiteral("workspace");
    if (w && w == _compact)
        return QStringLiteral("compact");
    return QString();
}

QWidget* MailHome::currentViewWidget() const {
    return _stack->currentWidget();
}

// Picks the visible view: loading until the controller is initialised, welcome without accounts,
// otherwise the layout for this presentation. A view is built once and stays in the stack, so it
// is still there when, for example, the last account is removed and a new one added. A layout
// without a factory leaves the current view in place.
void MailHome::_rebuild() {
    if (!_controller.initialized()) {
        _stack->setCurrentWidget(_loading);
        return;
    }
    if (_controller.accounts().isEmpty()) {
        if (!_welcome) {
            _welcome = _buildWelcome();
            _stack->addWidget(_welcome);
        }
        // A notice from the controller takes the place of the greeting, so it is seen even with no
        // mailbox open.
        if (_welcomeState)
            _welcomeState->setMessage(_controller.notice().value_or(
                QStringLiteral("A focused inbox for every Vostel mailbox. Add your work and personal "
                               "accounts, with a separate "
                               "secure sign-in for each.")));
        if (_removeUnreadable)
            _removeUnreadable->setVisible(_controller.storedAccountsUnreadable());
        _stack->setCurrentWidget(_welcome);
        return;
    }
    if (desktopPresentation()) {
        if (!_workspace && _surfaces.workspace) {
            _workspace = _surfaces.workspace(*this);
            _stack->addWidget(_workspace);
        }
        if (_workspace)
            _stack->setCurrentWidget(_workspace);
        return;
    }
    if (!_compact && _surfaces.compact) {
        _compact = _surfaces.compact(*this);
        _stack->addWidget(_compact);
    }
    if (_compact)
        _stack->setCurrentWidget(_compact);
}

void MailHome::_setAlertState(AlertState state) {
    if (state == _alertState)
        return;
    _alertState = state;
    Q_EMIT alertStateChanged();
}

void MailHome::_setFlag(bool& flag, bool value) {
    if (flag == value)
        return;
    flag = value;
    Q_EMIT busyChanged();
}

// Refreshes mail when the app comes to the front. Nothing happens before start, while accounts are
// still loading, without a mailbox, or while busy, for example with a message being written.
void MailHome::_onApplicationState(Qt::ApplicationState state) {
    if (state != Qt::ApplicationActive || !_started)
        return;
    if (_controller.initialized() && !_controller.accounts().isEmpty() && !busy())
        async::launch(_controller.refresh());
}

// ---- Compose ------------------------------------------------------------------------------------

QCoro::Task<void> MailHome::compose(std::optional<model::ComposeDraft> draft) {
    // The check and the raising of the flag have no wait between them, so a second press finds the
    // first one at work.
    if (busy())
        co_return;
    _setFlag(_composing, true);
    QPointer<MailHome> self(this);
    std::exception_ptr failure;
    try {
        // The sender is the draft's account when a draft is given, otherwise the active account,
        // otherwise the only one, otherwise the user's choice. A draft whose account has been
        // removed leaves no sender, and then no composer opens.
        std::optional<MailAccount> sender;
        if (draft)
            sender = _controller.accountFor(draft->accountId);
        else
            sender = _controller.activeAccount();
        if (!draft && !sender) {
            const auto all = _controller.accounts();
            if (all.size() == 1) {
                sender = all.first();
            } else {
                auto choosing = chooseSender();
                sender = co_await std::move(choosing);
            }
        }
        // Checked again because the screen may close, or the account be removed, while the sender
        // list is open.
        if (self && sender && _controller.accountFor(sender->id()) && _surfaces.composer) {
            auto shared =
                std::make_shared<model::ComposeDraft>(draft ? *draft : model::ComposeDraft(sender->id()));
            auto composing = _surfaces.composer(this, shared);
            co_await std::move(composing);
        }
    } catch (...) {
        // Kept for later so that the flag is lowered first; if it stayed up, later messages would
        // be turned away.
        failure = std::current_exception();
    }
    if (self)
        _setFlag(_composing, false);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> MailHome::editDraft(model::MessageSummary summary) {
    if (busy())
        co_return;
    // Counts as composing from the first moment, so a second press does not load it twice.
    _setFlag(_composing, true);
    QPointer<MailHome> self(this);
    std::optional<model::ComposeDraft> draft;
    std::exception_ptr failure;
    try {
        auto opening = _controller.openDraft(summary);
        draft = co_await std::move(opening);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // Must come down before compose is called, which would otherwise see busy() and return without
    // opening anything.
    _setFlag(_composing, false);
    if (failure) {
        showMailError(this, failure);
        co_return;
    }
    auto composing = compose(std::move(draft));
    co_await std::move(composing);
}

// Lets the user pick an account and gives nothing when dismissed. The index refers to the copy of
// the list taken here, so an account added or removed meanwhile cannot shift it. The account
// returned may itself be gone by then, which is why both callers look it up again.
QCoro::Task<std::optional<MailAccount>> MailHome::chooseSender() {
    const auto all = _controller.accounts();
    QPointer<MailHome> self(this);
    int index = -1;
    if (desktopPresentation()) {
        QPointer<ChoiceDialog> dialog = new ChoiceDialog(window(), QStringLiteral("Send from"));
        for (const MailAccount& a : all)
            dialog->addRow(listRow(dialog, new AccountAvatar(a, 40), displayLabel(a), a.email()));
        const int result = co_await openDialog(dialog.data());
        // Undoes the coding of addRow: 4 becomes index 2, while a dismissal with 0 becomes -2 and
        // fails the range check below.
        index = result - QDialog::Accepted - 1;
    } else {
        QPointer<BottomSheet> sheet = new BottomSheet(this, QStringLiteral("Send from"), 0.8);
        sheet->setObjectName(QStringLiteral("senderSheet"));
        sheet->addHeader(QStringLiteral("Send from"));
        for (int i = 0; i < all.size(); ++i)
            sheet->addRow(new AccountAvatar(all[i], 40), displayLabel(all[i]), i, all[i].email());
        index = co_await awaitSheet(sheet);
    }
    if (!self || index < 0 || index >= all.size())
        co_return std::nullopt;
    co_return all[index];
}

// ---- Move and trash -----------------------------------------------------------------------------

QCoro::Task<void> MailHome::removeUnreadableAccounts() {
    // The disabled button doubles as the marker of a removal under way, so a second call ends
    // here.
    if (!_removeUnreadable || !_removeUnreadable->isEnabled())
        co_return;
    _removeUnreadable->setEnabled(false);
    QPointer<MailHome> self(this);
    std::exception_ptr failure;
    try {
        auto removing = _controller.removeUnreadableAccounts();
        co_await std::move(removing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    _removeUnreadable->setEnabled(true);
    if (failure)
        showMailError(this, failure);
    else
        MessageBar::show(this, QStringLiteral("Saved accounts removed. Add your mailbox to sign in again."));
}

const QString MailHome::deleteForGoodText =
    QStringLiteral("Delete this message for good? This cannot be undone.");

// Takes one of two ways, as the controller decides for this message: erasing it after a
// confirmation, or trashing it without asking. The summary is passed by value so that it outlives
// the caller's copy during the waits.
QCoro::Task<void> MailHome::trash(MessageSummary summary) {
    QPointer<MailHome> self(this);
    try {
        if (_controller.deletesForGood(summary)) {
            auto asking = askToConfirm(this, QStringLiteral("Delete for good"), deleteForGoodText,
                                       QStringLiteral("Delete for good"));
            const bool erase = co_await std::move(asking);
            if (!self || !erase)
                co_return;
            auto erasing = _controller.deleteForGood(summary);
            co_await std::move(erasing);
            co_return;
        }
        auto trashing = _controller.trash(summary);
        co_await std::move(trashing);
    } catch (...) {
        if (self)
            showMailError(this, std::current_exception());
    }
}

QString MailHome::emptyTitle(const model::MailFolder& folder) {
    return folder.kind() == model::FolderKind::junk ? QStringLiteral("Empty Junk")
                                                    : QStringLiteral("Empty Trash");
}

// The keys are fetched before the question, and the same list gives both the count shown and the
// messages handed over for deletion. Mail that arrives while the dialog is open is therefore not
// in it.
QCoro::Task<void> MailHome::emptyFolder(model::MailFolder folder) {
    QPointer<MailHome> self(this);
    try {
        auto counting = _controller.folderKeys(folder);
        const QList<model::MessageKey> keys = co_await std::move(counting);
        if (!self)
            co_return;
        // Not a fault but a message to the user: the handler at the end of this method catches it
        // and shows it.
        if (keys.isEmpty())
            throw model::MailFailure(QStringLiteral("%1 is already empty.").arg(folder.name()));
        const QString count =
            keys.size() == 1 ? QStringLiteral("1 message") : QStringLiteral("%1 messages").arg(keys.size());
        auto asking = askToConfirm(
            this, emptyTitle(folder) + QLatin1Char('?'),
            QStringLiteral("Delete %1 in %2 for good? This cannot be undone.").arg(count, folder.name()),
            emptyTitle(folder));
        const bool erase = co_await std::move(asking);
        if (!self || !erase)
            co_return;
        auto erasing = _controller.emptyFolder(folder, keys);
        co_await std::move(erasing);
    } catch (...) {
        if (self)
            showMailError(this, std::current_exception());
    }
}

QCoro::Task<void> MailHome::move(MessageSummary summary) {
    QPointer<MailHome> self(this);
    try {
        auto listing = _controller.foldersFor(summary);
        const QList<model::MailFolder> folders = co_await std::move(listing);
        if (!self)
            co_return;
        const auto account = _controller.accountFor(summary.key().accountId());
        // A sheet on every presentation: it opens at 55 % of the window and can be dragged between a
        // quarter and the full height; dragged down to its minimum it closes.
        QPointer<BottomSheet> sheet = new BottomSheet(this, QStringLiteral("Move to"), 1.0);
        sheet->setObjectName(QStringLiteral("moveSheet"));
        sheet->setDraggable(0.55, 0.25);
        sheet->addHeader(QStringLiteral("Move to"), account ? account->email() : QString());
        // The folders as listed in the sheet, without the message's own. Row numbers count in this
        // list: with INBOX, Sent and Archive and a message in INBOX, Archive is row 1, which in
        // folders would be Sent.
        QList<model::MailFolder> shown;
        for (const model::MailFolder& f : folders) {
            if (f.path() == summary.key().folderPath())
                continue;
            sheet->addRow(folderKindIcon(f.kind()), f.name(), int(shown.size()));
            shown << f;
        }
        const int index = co_await awaitSheet(sheet);
        if (!self || index < 0 || index >= shown.size())
            co_return;
        auto moving = _controller.moveMessage(summary, shown[index]);
        co_await std::move(moving);
    } catch (...) {
        if (self)
            showMailError(this, std::current_exception());
    }
}

// ---- Sign-in, accounts --------------------------------------------------------------------------

QCoro::Task<void> MailHome::signIn(std::optional<MailAccount> account) {
    if (busy())
        co_return;
    _setFlag(_signingIn, true);
    QPointer<MailHome> self(this);
    std::exception_ptr failure;
    try {
        // The form's outcome is not read: the steps after it, including the restart of the alerts,
        // also run when the user just closes the form.
        auto form = showAccountSignIn(this, _controller, std::move(account));
        co_await std::move(form);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // Lowered before a failure is passed on and before the alerts restart, so neither leaves the
    // sign-in flag up.
    _setFlag(_signingIn, false);
    if (failure)
        std::rethrow_exception(failure);
    // The scheduler starts over so a new or re-authorised account is included.
    if (_alertState.enabled)
        co_await backgroundEnabled(true);
}

QCoro::Task<void> MailHome::accounts() {
    co_await showAccountsPanel(*this);
}

QCoro::Task<void> MailHome::removeAccount(MailAccount account) {
    QPointer<MailHome> self(this);
    auto answering = askToConfirm(
        this, QStringLiteral("Remove this account?"),
        account.email() + QStringLiteral(" will be removed from this device. Your messages on the mail "
                                         "server stay unchanged."),
        QStringLiteral("Remove"));
    const bool remove = co_await std::move(answering);
    if (!self || !remove)
        co_return;
    // The controller and the alerts outlive this screen: the removal and its alert clean-up finish
    // even if the screen goes meanwhile.
    state::MailController& controller = _controller;
    AlertsPort& alerts = _alerts;
    try {
        auto removing = controller.removeAccount(account);
        co_await std::move(removing);
        // Alerts are cancelled only once the account is removed; if the removal fails, control
        // goes to the handler and the alerts stay.
        auto cancelling = alerts.cancelAccount(account.id());
        co_await std::move(cancelling);
    } catch (...) {
        if (self)
            showMailError(this, std::current_exception());
    }
}

// ---- Alerts -------------------------------------------------------------------------------------

QCoro::Task<void> MailHome::_initializeBackground() {
    QPointer<MailHome> self(this);
    AlertsPort& alerts = _alerts; // outlives this screen
    try {
        // The callback can run long after this method, so it holds the screen weakly and does
        // nothing once the screen is gone.
        auto init = alerts.initialize([self](QString accountId) {
            if (self)
                async::launch(self->onNotificationLaunch(accountId));
        });
        co_await std::move(init);
        if (!self)
            co_return;
        auto reading = alerts.readEnabled();
        const bool enabled = co_await std::move(reading);
        // The values are busy, enabled and ready, in that order. Ready is what unlocks the switch.
        if (self)
            _setAlertState({false, enabled, true});
    } catch (...) {
        // With ready false the switch stays locked, since the port could not be started or read.
        if (self)
            _setAlertState({false, false, false});
    }
}

QCoro::Task<void> MailHome::backgroundEnabled(bool wanted) {
    if (_alertState.busy)
        co_return;
    // Kept so that a failure can put the earlier setting back.
    const bool before = _alertState.enabled;
    _setAlertState({true, before, true});
    QPointer<MailHome> self(this);
    try {
        auto setting = _alerts.setEnabled(wanted);
        const bool applied = co_await std::move(setting);
        if (!self)
            co_return;
        // Alerts count as on only if they were both asked for and applied: true with a refusal
        // gives off and the message below, false gives off whatever the port answers.
        _setAlertState({false, wanted && applied, true});
        if (wanted && !applied)
            MessageBar::show(
                this, QStringLiteral(
                          "Mail alerts remain off. Allow notifications in Android settings to enable them."));
    } catch (...) {
        if (self)
            _setAlertState({false, before, true});
    }
}

QCoro::Task<void> MailHome::onNotificationLaunch(QString accountId) {
    // The click brings the window forward at once, whatever happens to the account after.
    const QString activationToken = services::takeNoticeActivationToken();
    if (_host)
        _host->showWindow(activationToken);
    QPointer<MailHome> self(this);
    // A click may come before the saved accounts are loaded; the lookup below needs them.
    auto ready = _controller.ready();
    co_await ready;
    if (!self || !_controller.accountFor(accountId))
        co_return;
    // Checked before _closeSurfaces, which would close a message being written.
    if (busy()) {
        MessageBar::show(this, finishBeforeSwitching);
        co_return;
    }
    _closeSurfaces();
    co_await _controller.chooseAccount(accountId);
}

// Clears what lies over the mail view before the mailbox changes. The first loop passes over
// dialogs that are hidden or embedded in another widget; bottom sheets have their own list and are
// asked to dismiss themselves.
void MailHome::_closeSurfaces() {
    QWidget* w = window();
    if (!w)
        return;
    for (QDialog* dialog : w->findChildren<QDialog*>())
        if (dialog->isVisible() && dialog->isWindow())
            dialog->close();
    for (BottomSheet* sheet : BottomSheet::openSheets(w))
        sheet->requestDismiss();
}

// ---- Mail links ---------------------------------------------------------------------------------

QCoro::Task<void> MailHome::_initialDesktopMailto() {
    QPointer<MailHome> self(this);
    auto ready = _controller.ready();
    co_await ready;
    if (!self)
        co_return;
    // After the next frame, so the first view is on screen before a dialog opens over it.
    // (QCoro's wait on QTimer::timeout binds a reference to Qt's private-signal tag through a null
    // pointer, which the undefined-behaviour checker stops on; a completer does the same job.)
    auto frame = std::make_shared<async::Completer<void>>();
    auto painted = frame->future();
    // The timer has no context object; the lambda's share of the completer keeps it alive until
    // the timer fires, even if the screen goes first.
    QTimer::singleShot(0, [frame]() { frame->complete(); });
    co_await painted;
    if (self)
        co_await onDesktopMailto();
}

QCoro::Task<void> MailHome::onDesktopMailto() {
    if (!_host)
        co_return;
    const std::optional<QString> link = _host->takeMailto();
    if (!link)
        co_return;
    if (busy()) {
        MessageBar::show(this, finishBeforeLink);
        co_return;
    }
    const auto intent = services::MailtoIntent::parse(*link);
    if (!intent) {
        MessageBar::show(this, QStringLiteral("This mail link is not supported."));
        co_return;
    }
    // Raised before the first wait and held through the sender choice.
    _setFlag(_openingMailLink, true);
    QPointer<MailHome> self(this);
    std::optional<QString> senderId;
    std::exception_ptr failure;
    try {
        auto ready = _controller.ready();
        co_await ready;
        if (self) {
            if (_controller.accounts().isEmpty()) {
                MessageBar::show(this, QStringLiteral("Add a mailbox, then open the mail link again."));
            } else {
                // Unlike compose, a link asks for the sender even when an account is active or
                // there is only one.
                auto choosing = chooseSender();
                const auto sender = co_await std::move(choosing);
                if (self && sender && _controller.accountFor(sender->id()))
                    senderId = sender->id();
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // Lowered before compose, which refuses to start while busy() holds.
    _setFlag(_openingMailLink, false);
    if (failure)
        std::rethrow_exception(failure);
    // Without a sender, after a dismissal or with no mailbox, the link is dropped.
    if (senderId)
        co_await compose(intent->draftFor(*senderId));
}

} // namespace vostel::ui
