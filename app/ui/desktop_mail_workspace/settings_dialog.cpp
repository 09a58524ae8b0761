// The settings dialog: appearance, row density, alerts, accounts and the keyboard shortcuts.
#include "desktop_mail_workspace.h"
#include "workspace_parts.h"

#include "app/state/mail_controller.h"
#include "app/ui/mail_home/mail_home.h"
#include "app/ui/mail_widgets/mail_widgets.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace vostel::ui::detail {

namespace {

QLabel* strong(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(textFont(15, 700));
    return label;
}

// The look comes from the "role" property, which style sheets can select on. It is set before the
// line is first shown, so no restyling is needed.
QFrame* rule(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setProperty("role", QStringLiteral("divider"));
    return line;
}

} // namespace

// Each control takes effect as soon as it is used, so there is no step that saves or cancels. The
// theme choice goes to the handler of the mail home, row density to the workspace, and the account
// buttons close the dialog before they hand over to the workspace. The workspace can be without a
// home, in which case the theme starts as system and the alerts switch is left out.
SettingsDialog::SettingsDialog(DesktopMailWorkspace& workspace)
    : QDialog(workspace.window()), _workspace(&workspace),
      _mode(workspace.home() ? workspace.home()->themeMode() : ThemeMode::system), _compact(new Switch(this)),
      _accountsText(new QLabel(this)), _manage(new QPushButton(QStringLiteral("Manage accounts"), this)),
      _add(new QPushButton(QStringLiteral("Add mailbox"), this)), _gear(new QLabel(this)),
      _close(new QToolButton(this)) {
    setObjectName(QStringLiteral("page"));
    setWindowTitle(QStringLiteral("Settings"));
    setModal(true);
    setFixedWidth(dialogWidth);
    // Leaves 64 pixels of the window free but never goes below 240: a window 800 high allows 736,
    // one 290 high allows 240. Longer content scrolls.
    const int limit = qMax(240, workspace.window()->height() - 64);
    setMaximumHeight(limit);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFocusPolicy(Qt::NoFocus); // Tab goes to the controls, not the area around them
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto* body = new QWidget;
    scroll->setWidget(body);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(12);

    // 1. Heading.
    auto* head = new QHBoxLayout;
    head->setSpacing(12);
    _gear->setFixedSize(28, 28);
    head->addWidget(_gear);
    auto* title = new QLabel(QStringLiteral("Make room for your mail"), body);
    title->setFont(textFont(24, 800));
    title->setWordWrap(true);
    head->addWidget(title, 1);
    _close->setToolTip(QStringLiteral("Close settings"));
    _close->setAccessibleName(QStringLiteral("Close settings"));
    _close->setObjectName(QStringLiteral("closeSettings"));
    _close->setIconSize(QSize(22, 22));
    // Nothing is undone by reject(), since the choices have already been applied.
    connect(_close, &QToolButton::clicked, this, &QDialog::reject);
    head->addWidget(_close);
    column->addLayout(head);
    column->addSpacing(4);

    // 2. Appearance.
    column->addWidget(strong(QStringLiteral("Appearance"), body));
    auto* segments = new QHBoxLayout;
    segments->setSpacing(0);
    auto* group = new QButtonGroup(this);
    group->setExclusive(true);
    // The order must follow the numeric values of ThemeMode, starting at 0. The click handler and
    // themeChoice() both use the mode as an index into _themes, which is filled in this order.
    const std::pair<ThemeMode, const char*> modes[] = {
        {ThemeMode::system, "System"}, {ThemeMode::light, "Light"}, {ThemeMode::dark, "Dark"}};
    for (const auto& [mode, word] : modes) {
        auto* part = new QPushButton(QString::fromLatin1(word), body);
        part->setCheckable(true);
        part->setChecked(_mode == mode);
        exposeButtonAs(part, QAccessible::RadioButton); // one of three choices
        part->setObjectName(QStringLiteral("segment-") + QString::fromLatin1(word).toLower());
        part->setProperty("segment", mode == ThemeMode::system ? QStringLiteral("first")
                                     : mode == ThemeMode::dark ? QStringLiteral("last")
                                                               : QStringLiteral("middle"));
        group->addButton(part);
        segments->addWidget(part, 1);
        _themes << part;
        // The mode is copied under a new name because structured bindings cannot be captured
        // directly before C++20.
        connect(part, &QPushButton::clicked, this, [this, m = mode]() {
            _mode = m;
            for (int i = 0; i < _themes.size(); ++i)
                _themes[i]->setChecked(int(_mode) == i);
            // The workspace, its home and the handler can each be absent. The choice then shows in
            // the dialog but is passed to no one.
            if (_workspace && _workspace->home()) {
                MailHome* home = _workspace->home();
                if (home->onThemeMode())
                    home->onThemeMode()(m);
            }
            // Runs after the handler, so a scheme that the handler has switched is already in
            // place when the colours are read.
            applyColors();
        });
    }
    column->addLayout(segments);
    column->addSpacing(4);

    // 3. Row density.
    auto* density = new QHBoxLayout;
    auto* densityTexts = new QVBoxLayout;
    densityTexts->setSpacing(2);
    auto* densityTitle = new QLabel(QStringLiteral("Compact message rows"), body);
    densityTitle->setFont(textFont(14, 600));
    auto* densityText = new QLabel(
        QStringLiteral("Show more headers while keeping account and message text readable."), body);
    densityText->setWordWrap(true);
    densityText->setProperty("role", QStringLiteral("secondary"));
    densityTexts->addWidget(densityTitle);
    densityTexts->addWidget(densityText);
    density->addLayout(densityTexts, 1);
    _compact->setObjectName(QStringLiteral("compactRows"));
    _compact->setAccessibleName(QStringLiteral("Compact message rows"));
    // Set before the signal is connected, so opening the dialog does not write the setting back to
    // the workspace.
    _compact->setChecked(workspace.compactRows());
    connect(_compact, &Switch::toggled, this, [this](bool on) {
        if (_workspace)
            _workspace->setCompactRows(on);
    });
    density->addWidget(_compact);
    column->addLayout(density);

    // 4. Alerts.
    column->addWidget(rule(body));
    // The switch takes the home by reference, so it can be built only when there is one.
    if (MailHome* home = workspace.home()) {
        auto* alerts = new MailAlertsSwitch(
            *home, QStringLiteral("Mail alerts"),
            QStringLiteral("Checks while Vostel Mail is open. Message contents stay out of notifications."),
            body);
        column->addWidget(alerts);
    }

    // 5. Accounts.
    column->addWidget(rule(body));
    column->addWidget(strong(QStringLiteral("Mail accounts"), body));
    // Read once while the dialog is built. One account gives "1 mailbox", while none or several
    // give "0 mailboxes" or "3 mailboxes".
    const qsizetype count = workspace.controller().accounts().size();
    _accountsText->setText(
        QStringLiteral("%1 %2 on this device. Each keeps its own sign-in and sending identity.")
            .arg(count)
            .arg(count == 1 ? QStringLiteral("mailbox") : QStringLiteral("mailboxes")));
    _accountsText->setWordWrap(true);
    _accountsText->setObjectName(QStringLiteral("accountsText"));
    column->addWidget(_accountsText);
    auto* accountButtons = new QHBoxLayout;
    accountButtons->setSpacing(8);
    _manage->setObjectName(QStringLiteral("manageAccounts"));
    _add->setObjectName(QStringLiteral("addMailbox"));
    _add->setProperty("variant", QStringLiteral("text"));
    accountButtons->addWidget(_manage);
    accountButtons->addWidget(_add);
    accountButtons->addStretch(1);
    column->addLayout(accountButtons);
    connect(_manage, &QPushButton::clicked, this, [this]() {
        // The pointer is copied to the stack because reject() may lead to the dialog's
        // destruction, after which its members must not be used. QPointer becomes null if the
        // workspace goes away in the meantime, hence the test after the call. Closing first also
        // keeps this modal dialog from blocking what opens next.
        QPointer<DesktopMailWorkspace> w = _workspace;
        reject();
        if (w)
            w->accounts();
    });
    connect(_add, &QPushButton::clicked, this, [this]() {
        // Same order as above: copy the pointer, close the dialog, then test and call.
        QPointer<DesktopMailWorkspace> w = _workspace;
        reject();
        if (w)
            w->signIn();
    });

    // 6. Shortcuts.
    column->addWidget(rule(body));
    column->addWidget(strong(QStringLiteral("Keyboard shortcuts"), body));
    // These pairs are just shown as text, so a changed key binding must be changed here by hand
    // too. The arrows and middle dots are outside Latin-1, which is why the labels are read as
    // UTF-8.
    const std::pair<const char*, const char*> shortcuts[] = {
        {"New message", "Ctrl N"},
        {"Search mail", "Ctrl F"},
        {"Commands", "Ctrl K"},
        {"Refresh", "F5"},
        {"Move focus in message list", "\u2191 \u2193 \u00b7 Home \u00b7 End"},
        {"Open focused conversation", "Enter"},
        {"Star or unstar focused conversation", "S"},
        {"Mark focused conversation read", "U"},
        {"Mark focused conversation unread", "Shift U"},
        {"Move focused conversation to Trash", "Delete"},
        {"Actions of focused conversation", "Menu \u00b7 Shift F10"},
        {"Close the reader in a narrow window", "Esc"},
    };
    for (const auto& [label, keys] : shortcuts) {
        auto* row = new QHBoxLayout;
        auto* l = new QLabel(QString::fromUtf8(label), body);
        auto* k = new QLabel(QString::fromUtf8(keys), body);
        k->setFont(textFont(14, 600));
        k->setObjectName(QStringLiteral("shortcutKeys"));
        row->addWidget(l, 1);
        row->addWidget(k);
        column->addLayout(row);
    }

    // 7. Closing note.
    column->addWidget(rule(body));
    auto* note = new QLabel(
        QStringLiteral("External images stay blocked. Saved mailbox sign-ins stay separate. Mail is "
                       "refreshed when you request it or return to the app."),
        body);
    note->setWordWrap(true);
    note->setProperty("role", QStringLiteral("secondary"));
    column->addWidget(note);
    column->addStretch(1);

    // Comes before the measuring below, because the style sheet set here can change the size the
    // contents ask for.
    applyColors();
    // Gives the keyboard a fixed starting point, at a control that changes no setting if it is
    // pressed by accident.
    _close->setFocus(Qt::OtherFocusReason);
    body->adjustSize();
    // The height follows the content plus 16 pixels of slack, up to the limit. With a limit of
    // 736, a body of 700 gives 716, while a body of 900 gives 736 and scrolls.
    resize(dialogWidth, qMin(limit, body->sizeHint().height() + 16));
}

// Gives null for a mode outside the list, since value() returns a default for an index out of
// range.
QPushButton* SettingsDialog::themeChoice(ThemeMode mode) const {
    return _themes.value(int(mode));
}

void SettingsDialog::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        applyColors();
}

void SettingsDialog::applyColors() {
    const ColorScheme& s = currentScheme();
    // The surface colour stands for the whole scheme, so two schemes are told apart by it alone.
    // It is recorded before setStyleSheet(), which raises a StyleChange and comes back here
    // through changeEvent(). The second call finds the colour unchanged and returns, which
    // prevents endless recursion.
    if (_colorsFor == s.surface.rgba())
        return;
    _colorsFor = s.surface.rgba();
    // The icons are made in fixed colours, so they have to be made again for each scheme. The
    // label takes a plain pixmap, which is why the device pixel ratio is passed for it.
    _gear->setPixmap(iconPixmap(QStringLiteral("settings"), s.primary, 28, devicePixelRatioF()));
    _close->setIcon(themedIcon(QStringLiteral("close"), s.onSurfaceVariant, 22));
    _add->setIcon(themedIcon(QStringLiteral("add"), s.primary, 20));
    setStyleSheet(segmentedButtonsSheet(s));
}

} // namespace vostel::ui::detail
