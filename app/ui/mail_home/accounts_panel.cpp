// The accounts and appearance panel, and the licence page it leads to.
#include "mail_home.h"

#include "app/async/tasks.h"
#include "app/state/mail_controller.h"
#include "app/ui/mail_widgets/accessibility.h"
#include "app/ui/mail_widgets/bottom_sheet.h"
#include "app/ui/mail_widgets/mail_widgets.h"

#include <QButtonGroup>
#include <QCoroSignal>
#include <QDialog>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QTextBrowser>
#include <QToolButton>
#include <QVBoxLayout>

#include <vector>

namespace vostel::ui {

using model::MailAccount;

namespace {

// A licence entry added at run time through registerLicense. The text comes from a function, so
// nothing is read until showLicensePage builds its body; an empty loader leaves a heading with no
// text under it.
struct License {
    QString name;
    std::function<QString()> loader;
};
// A function-local static is created at the first call, so registerLicense also works from the
// initialiser of another static object.
std::vector<License>& licenses() {
    static std::vector<License> list;
    return list;
}

// Every library compiled into the program or linked by it, with the licence texts the program
// carries (assets/licenses, compiled in): binary distributions must include them.
struct Component {
    const char* name;
    const char* notice;
    // Resource paths, printed in this order; two components may name the same one, and its text
    // then appears under both. The list does not own its array. It stays valid because each entry
    // is initialised in place in a static table.
    std::initializer_list<const char*> texts;
};
const Component components[] = {
    {"Qt 6 (GNU Lesser General Public License 3)",
     "Copyright (C) The Qt Company Ltd. and other contributors.",
     {":/vostel/licenses/LGPL-3.0.txt", ":/vostel/licenses/GPL-3.0.txt"}},
    {"QCoro (MIT License)", nullptr, {":/vostel/licenses/MIT-QCoro.txt"}},
    {"Gumbo HTML parser (Apache License 2.0)",
     "Copyright 2010-2014 Google Inc.",
     {":/vostel/icons/LICENSE-Apache-2.0.txt"}},
    {"GMime (GNU Lesser General Public License 2.1 or later)",
     "Copyright (C) 2000-2022 Jeffrey Stedfast.",
     {":/vostel/licenses/LGPL-2.1.txt"}},
    {"GLib (GNU Lesser General Public License 2.1 or later)",
     "Copyright (C) The GLib authors. Used by GMime.",
     {":/vostel/licenses/LGPL-2.1.txt"}},
    {"libsodium (ISC License)", nullptr, {":/vostel/licenses/ISC-libsodium.txt"}},
    {"JSON for Modern C++ by Niels Lohmann (MIT License)",
     nullptr,
     {":/vostel/licenses/MIT-nlohmann-json.txt"}},
    {"libxcb (MIT License)", nullptr, {":/vostel/licenses/MIT-libxcb.txt"}},
    {"Material Symbols icons (Apache License 2.0)",
     "Copyright Google LLC.",
     {":/vostel/icons/LICENSE-Apache-2.0.txt"}},
};

// Reads a compiled-in text as UTF-8. A path that cannot be opened gives an empty string, so a
// mistyped resource name shows only as a heading with nothing under it on the licence page.
QString resourceText(const char* path) {
    QFile file(QString::fromLatin1(path));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Weight 800 is the panel's main title and gets 20 px; another weight, such as the 700 of
// Appearance, gets 16 px.
QLabel* heading(const QString& text, int weight, QWidget* parent) {
    auto* label = plainTextLabel(text, parent);
    label->setStyleSheet(
        QStringLiteral("font-size: %1px; font-weight: %2;").arg(weight == 800 ? 20 : 16).arg(weight));
    return label;
}

// One selectable row: avatar, title, subtitle (and a trailing widget).
QPushButton* accountRow(QWidget* parent, QWidget* avatar, const QString& title, const QString& subtitle,
                        bool selected, QWidget* trailing) {
    auto* button = new QPushButton(parent);
    button->setProperty("variant", QStringLiteral("text"));
    button->setCheckable(true);
    button->setChecked(selected);
    exposeButtonAs(button, QAccessible::ListItem); // its check is the selected account
    // The button has no text of its own, so title and subtitle are joined here for a screen
    // reader. A line break becomes a comma: the title Work with a two-line subtitle reads as Work,
    // the address, Sign-in needs attention.
    button->setAccessibleName(title + QStringLiteral(", ") +
                              QString(subtitle).replace(QLatin1Char('\n'), QStringLiteral(", ")));
    const ColorScheme& s = currentScheme();
    // The height goes in the row's own sheet: the application sheet's button minimum would replace
    // a plain minimum height when the row is polished, cutting off the attention line.
    button->setStyleSheet(
        QStringLiteral("QPushButton { text-align: left; border-radius: 16px; min-height: %2px; }"
                       "QPushButton:checked { background: %1; }")
            .arg(s.secondaryContainer.name())
            .arg(subtitle.contains(QLatin1Char('\n')) ? 84 : 64));
    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(12, 8, 8, 8);
    row->setSpacing(14);
    // The avatar arrives without a parent; the button takes it over and so frees it with the row.
    // Mouse events pass through it, and through the labels below, to the button.
    avatar->setParent(button);
    avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(avatar);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* t = plainTextLabel(QString(), button);
    t->setAttribute(Qt::WA_TransparentForMouseEvents);
    t->setStyleSheet(QStringLiteral("font-weight: 600; font-size: 15px;"));
    t->setText(t->fontMetrics().elidedText(title, Qt::ElideRight, 380));
    t->setObjectName(QStringLiteral("rowTitle"));
    texts->addWidget(t);
    // The subtitle may hold two lines, which is why the sheet above picks 84 px instead of 64 when
    // it finds a line break.
    auto* sub = plainTextLabel(subtitle, button);
    sub->setAttribute(Qt::WA_TransparentForMouseEvents);
    sub->setProperty("role", QStringLiteral("secondary"));
    sub->setObjectName(QStringLiteral("rowSubtitle"));
    texts->addWidget(sub);
    // Title and subtitle stay together in the middle of a taller row.
    texts->insertStretch(0, 1);
    texts->addStretch(1);
    row->addLayout(texts, 1);
    if (trailing) {
        // Unlike the avatar and the labels, the trailing widget keeps its mouse events: pressing
        // the three dots opens the menu without clicking the row.
        trailing->setParent(button);
        row->addWidget(trailing);
    }
    return button;
}

// The panel's content; the desktop puts it in a dialog, the compact form in a bottom sheet. `close`
// ends whichever holds it.
class AccountsContent : public QWidget {
public:
    AccountsContent(MailHome& home, std::function<void()> close, QWidget* parent)
        : QWidget(parent), _home(&home), _close(std::move(close)), _content(this) {
        setObjectName(QStringLiteral("accountsContent"));
        new QVBoxLayout(_content);
        connect(&home.controller(), &state::MailController::changed, this, &AccountsContent::rebuild);
        rebuild();
    }

    // Rebuilt on every controller change so the list follows additions, removals and problems.
    void rebuild() {
        // The home screen may be destroyed before the panel; there is then no controller to read.
        if (!_home)
            return;
        auto* column = static_cast<QVBoxLayout*>(_content->layout());
        while (QLayoutItem* item = column->takeAt(0)) {
            if (QWidget* w = item->widget()) {
                // A row may be in the middle of its own click handler: hide it now, free it later.
                w->hide();
                // Hidden rows remain children of the panel until the event loop deletes them.
                // Clearing the names of the row and of everything inside it keeps a lookup by
                // name, such as accountRow or rowTitle, from finding an old row instead of its
                // replacement.
                for (QObject* named : w->findChildren<QObject*>())
                    named->setObjectName(QString());
                w->setObjectName(QString());
                w->deleteLater();
            }
            delete item;
        }
        // In a sheet the drag handle already leaves room above the heading.
        column->setContentsMargins(desktopPresentation() ? 24 : 16, desktopPresentation() ? 24 : 0,
                                   desktopPresentation() ? 24 : 16, 24);
        column->setSpacing(8);
        state::MailController& controller = _home->controller();
        const ColorScheme& s = currentScheme();
        column->addWidget(heading(QStringLiteral("Your mail accounts"), 800, _content));

        const QList<MailAccount> accounts = controller.accounts();
        if (accounts.size() > 1) {
            // A missing active account id stands for all inboxes, so this row is checked exactly
            // when no single account is chosen, and clicking it chooses nullopt.
            auto* all =
                accountRow(_content, new AccountAvatar(std::nullopt, 40), QStringLiteral("All inboxes"),
                           QStringLiteral("Keep accounts separate, read them together"),
                           !controller.activeAccountId(), nullptr);
            all->setObjectName(QStringLiteral("allInboxesRow"));
            connect(all, &QPushButton::clicked, this, [this]() { choose(std::nullopt); });
            column->addWidget(all);
        }
        for (const MailAccount& account : accounts) {
            QString subtitle = account.email();
            // The problem goes on a second line of the subtitle. That line break is what
            // accountRow looks for to make the row taller.
            if (controller.accountErrors().contains(account.id()))
                subtitle += QStringLiteral("\nSign-in needs attention");
            // Created without a parent; accountRow hands it to the row button, and the menu
            // belongs to it in turn, so the row frees all three together.
            auto* manage = new QToolButton;
            manage->setIcon(themedIcon(QStringLiteral("more_vert"), s.onSurfaceVariant));
            manage->setToolTip(plainToolTip(QStringLiteral("Manage ") + account.email()));
            manage->setAccessibleName(QStringLiteral("Manage ") + account.email());
            manage->setPopupMode(QToolButton::InstantPopup);
            // The three dots already say "menu"; Qt's extra arrow under them only adds noise.
            manage->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
            auto* menu = new QMenu(manage);
            QAction* again = menu->addAction(QStringLiteral("Sign in again"));
            QAction* remove = menu->addAction(QStringLiteral("Remove from device"));
            manage->setMenu(menu);
            connect(again, &QAction::triggered, this, [this, account]() {
                // The inner function holds its own copies of the home pointer and the account and
                // nothing of the panel, as closing may destroy the panel before it runs.
                closeThen([home = _home, account]() { async::launch(home->signIn(account)); });
            });
            connect(remove, &QAction::triggered, this, [this, account]() {
                closeThen([home = _home, account]() { async::launch(home->removeAccount(account)); });
            });
            // An account without a label shows its address as the title, and then again as the
            // subtitle.
            const QString title = account.label().isEmpty() ? account.email() : account.label();
            auto* row = accountRow(_content, new AccountAvatar(account, 40), title, subtitle,
                                   controller.activeAccountId() == account.id(), manage);
            // Each account's row has the same object name; the accountId property tells them
            // apart.
            row->setObjectName(QStringLiteral("accountRow"));
            row->setProperty("accountId", account.id());
            connect(row, &QPushButton::clicked, this, [this, id = account.id()]() { choose(id); });
            column->addWidget(row);
        }

        auto* add = new QPushButton(QStringLiteral("Add account"), _content);
        add->setIcon(themedIcon(QStringLiteral("add"), s.primary));
        add->setObjectName(QStringLiteral("addAccount"));
        connect(add, &QPushButton::clicked, this,
                [this]() { closeThen([home = _home]() { async::launch(home->signIn()); }); });
        column->addWidget(add, 0, Qt::AlignLeft);

        column->addSpacing(12);
        column->addWidget(heading(QStringLiteral("Appearance"), 700, _content));
        auto* modes = new QHBoxLayout;
        modes->setSpacing(0);
        // A button group is exclusive by default: pressing one mode unchecks the other two.
        auto* group = new QButtonGroup(_content);
        const std::pair<ThemeMode, std::pair<const char*, const char*>> parts[] = {
            {ThemeMode::system, {"System", "brightness_auto"}},
            {ThemeMode::light, {"Light", "light_mode"}},
            {ThemeMode::dark, {"Dark", "dark_mode"}},
        };
        for (const auto& [mode, texts] : parts) {
            auto* part = new QPushButton(QString::fromLatin1(texts.first), _content);
            part->setCheckable(true);
            part->setChecked(_home->themeMode() == mode);
            exposeButtonAs(part, QAccessible::RadioButton); // one of three choices
            part->setIcon(themedIcon(QString::fromLatin1(texts.second), s.onSurface));
            part->setObjectName(QStringLiteral("theme") + QString::fromLatin1(texts.first));
            // The same segmented row as in Settings: round outer corners, one shared outline.
            part->setProperty("segment", mode == ThemeMode::system ? QStringLiteral("first")
                                         : mode == ThemeMode::dark ? QStringLiteral("last")
                                                                   : QStringLiteral("middle"));
            part->setStyleSheet(segmentedButtonsSheet(s));
            group->addButton(part);
            modes->addWidget(part);
            connect(part, &QPushButton::clicked, this, [this, m = mode]() {
                // The callback may be empty, in which case the press only closes the panel.
                if (_home && _home->onThemeMode())
                    _home->onThemeMode()(m);
                _close();
            });
        }
        column->addLayout(modes);

        column->addSpacing(8);
        // The switch listens to the home screen's alertStateChanged itself, so an alert change
        // reaches it without a rebuild of the panel.
        auto* alerts = new MailAlertsSwitch(
            *_home, QStringLiteral("Background mail alerts"),
            desktopPresentation()
                ? QStringLiteral(
                      "Checks while Vostel Mail is open. Message contents stay out of notifications.")
                : QStringLiteral(
                      "Optional checks about every 15 minutes. Android may delay them. Message contents stay "
                      "out of notifications."),
            _content);
        column->addWidget(alerts);

        auto* infoIcon = new QLabel;
        infoIcon->setPixmap(iconPixmap(QStringLiteral("info"), s.onSurfaceVariant, 24, devicePixelRatioF()));
        auto* about = accountRow(_content, infoIcon, QStringLiteral("About & licenses"),
                                 QStringLiteral("Vostel Mail 1.1.0"), false, nullptr);
        // This row borrows the look of an account row but opens a page, so it must not toggle or
        // stay highlighted when pressed.
        about->setCheckable(false);
        about->setObjectName(QStringLiteral("aboutRow"));
        connect(about, &QPushButton::clicked, this,
                [this]() { closeThen([home = _home]() { showLicensePage(home); }); });
        column->addWidget(about);

        auto* note = new QLabel(
            desktopPresentation()
                ? QStringLiteral(
                      "Saved mailbox sign-ins stay separate. Remote images are blocked. Mail refreshes when "
                      "you request it or return to the app.")
                : QStringLiteral(
                      "Passwords and sign-in sessions are encrypted on this device. Remote images are "
                      "blocked. Mail refreshes when you return or pull to refresh. Optional periodic alerts "
                      "are not instant push."),
            _content);
        note->setWordWrap(true);
        note->setProperty("role", QStringLiteral("secondary"));
        note->setStyleSheet(QStringLiteral("font-size: 12px;"));
        column->addWidget(note);
        column->addStretch(1);
    }

private:
    // An empty id means all inboxes. The controller is reached through the home pointer inside the
    // action, after closeThen has found the screen still there.
    void choose(std::optional<QString> id) {
        closeThen([home = _home, id]() { async::launch(home->controller().chooseAccount(id)); });
    }
    // Every action that leads elsewhere closes the panel before acting.
    void closeThen(std::function<void()> action) {
        // The home pointer is copied first, and the action came by value, because _close may
        // destroy this panel and its members. After that call only these two may be used. The
        // action is dropped if the home screen is gone, so actions use their home pointer without
        // checking it.
        QPointer<MailHome> home = _home;
        _close();
        if (home)
            action();
    }

    QPointer<MailHome> _home;
    std::function<void()> _close;
    // The panel itself, used by rebuild as parent and layout holder; it is not a separate widget.
    QWidget* _content;
};

} // namespace

QCoro::Task<void> showAccountsPanel(MailHome& home) {
    const QString title = QStringLiteral("Your mail accounts");
    if (!desktopPresentation()) {
        // Held weakly, since the close function below can be called after the sheet has gone.
        QPointer<BottomSheet> sheet = new BottomSheet(&home, title, 1.0);
        sheet->setObjectName(QStringLiteral("accountsSheet"));
        sheet->content()->addWidget(new AccountsContent(
            home,
            [sheet]() {
                if (sheet)
                    sheet->done(QDialog::Accepted);
            },
            sheet));
        co_await awaitSheet(sheet);
        co_return;
    }
    auto* dialog = new QDialog(home.window());
    dialog->setObjectName(QStringLiteral("page"));
    dialog->setWindowTitle(title);
    dialog->setModal(true);
    dialog->setFixedWidth(600);
    // Leaves 64 px of the window free but does not go below 300. A window 700 high gives a limit
    // of 636 and opens at 636; one 1000 high gives 936 but opens at 760; one 200 high still gets
    // 300.
    const int maxHeight = home.window()->height() - 64;
    dialog->setMaximumHeight(qMax(300, maxHeight));
    dialog->resize(600, qMin(qMax(300, maxHeight), 760));
    auto* outer = new QVBoxLayout(dialog);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(dialog);
    scroll->setFocusPolicy(Qt::NoFocus); // Tab goes to the controls, not the area around them
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    // No parent is given because setWidget takes ownership of the content.
    scroll->setWidget(new AccountsContent(
        home, [dialog]() { dialog->accept(); }, nullptr));
    co_await openDialog(dialog);
}

// Adds a text from outside the fixed table, listed ahead of the built-in components. Register it
// before the page opens, as an open page does not update.
void registerLicense(const QString& name, std::function<QString()> loader) {
    licenses().push_back({name, std::move(loader)});
}

// Shows the page and returns at once. The page deletes itself when closed, so no caller has to
// hold on to it. The context may be null, which gives a window without a parent.
void showLicensePage(QWidget* context) {
    auto* page = new QDialog(context ? context->window() : nullptr);
    page->setAttribute(Qt::WA_DeleteOnClose);
    page->setObjectName(QStringLiteral("page"));
    page->setWindowTitle(QStringLiteral("Vostel Mail licenses"));
    page->resize(640, 640);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 24, 24, 24);
    auto* top = new QHBoxLayout;
    auto* mark = new QLabel(page);
    QPixmap pm(QStringLiteral(":/vostel/vostel-mark.png"));
    const qreal dpr = page->devicePixelRatioF();
    // Scaled to physical pixels and then tagged with the ratio, so it still lays out at 48 px: at
    // a ratio of 2 a square picture is 96 pixels wide and drawn at 48.
    pm = pm.scaled(QSize(48, 48) * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    pm.setDevicePixelRatio(dpr);
    mark->setPixmap(pm);
    top->addWidget(mark);
    auto* name = new QLabel(QStringLiteral("Vostel Mail\n1.1.0"), page);
    name->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 700;"));
    top->addWidget(name, 1);
    layout->addLayout(top);
    auto* text = new QTextBrowser(page);
    text->setOpenLinks(false);
    QString body;
    // The texts are read only now, when somebody asks for them.
    for (const License& l : licenses())
        body += QStringLiteral("== %1 ==\n\n%2\n\n").arg(l.name, l.loader ? l.loader() : QString());
    for (const Component& c : components) {
        body += QStringLiteral("== %1 ==\n\n").arg(QString::fromUtf8(c.name));
        if (c.notice)
            body += QString::fromUtf8(c.notice) + QStringLiteral("\n\n");
        for (const char* path : c.texts)
            body += resourceText(path) + QStringLiteral("\n\n");
    }
    // Set as plain text so that angle brackets in the licence texts are shown and not read as
    // markup.
    text->setPlainText(body);
    text->setObjectName(QStringLiteral("licenseText"));
    layout->addWidget(text, 1);
    auto* close = new QPushButton(QStringLiteral("Close"), page);
    QObject::connect(close, &QPushButton::clicked, page, &QDialog::accept);
    layout->addWidget(close, 0, Qt::AlignRight);
    page->open();
}

} // namespace vostel::ui
