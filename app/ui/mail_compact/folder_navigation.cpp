// The folder navigation of the compact layout: inline in wide mode, in the drawer in narrow mode.
#include "mail_compact.h"

#include "app/async/tasks.h"
#include "app/state/mail_controller.h"
#include "app/ui/mail_home/mail_home.h"
#include "app/ui/mail_widgets/accessibility.h"
#include "app/ui/mail_widgets/mail_widgets.h"
#include "app/ui/theme/theme.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace vostel::ui {

QPixmap brandMarkPixmap(int size, qreal dpr) {
    QPixmap mark(QStringLiteral(":/vostel/vostel-mark.png"));
    // Scaled to device pixels and then given the ratio: 32 at a ratio of 2 is 64 pixels wide,
    // shown at 32, and so stays sharp. The scaling keeps the proportions, so an image that is not
    // square ends up smaller on one side.
    mark = mark.scaled(QSize(size, size) * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    mark.setDevicePixelRatio(dpr);
    return mark;
}

// `drawer` decides the object name, the width that texts are cut to and whether a click first
// closes the drawer. The page makes one instance of each kind, and they share nothing but the
// layout and its controller.
FolderNavigation::FolderNavigation(CompactMailLayout& layout, bool drawer, QWidget* parent)
    : QWidget(parent), _layout(layout), _drawer(drawer) {
    setObjectName(drawer ? QStringLiteral("drawerNavigation") : QStringLiteral("folderNavigation"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 16, 12, 12);
    outer->setSpacing(8);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(8, 0, 0, 4);
    header->setSpacing(10);
    auto* mark = new QLabel(this);
    mark->setPixmap(brandMarkPixmap(32, devicePixelRatioF()));
    mark->setFixedSize(32, 32);
    header->addWidget(mark);
    auto* name = new QLabel(QStringLiteral("Vostel Mail"), this);
    name->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 800;"));
    header->addWidget(name, 1);
    outer->addLayout(header);

    _compose = new QPushButton(QStringLiteral("New message"), this);
    _compose->setObjectName(QStringLiteral("navNewMessage"));
    _compose->setProperty("variant", QStringLiteral("filled"));
    connect(_compose, &QPushButton::clicked, this,
            [this]() { act([this]() { async::launch(_layout.home().compose()); }); });
    outer->addWidget(_compose);

    auto* scroll = new QScrollArea(this);
    // Makes the rows as wide as the visible area, which is needed with the horizontal scroll bar
    // switched off.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    // Tab goes from "New message" straight to the rows, not to the scroll area around them.
    scroll->setFocusPolicy(Qt::NoFocus);
    // Made without a parent because setWidget() below takes it over. Its layout is installed
    // before that call, as QScrollArea requires for the contents to be sized.
    _rows = new QWidget;
    exposeAs(_rows, QAccessible::List, QStringLiteral("Folders"));
    _rowLayout = new QVBoxLayout(_rows);
    _rowLayout->setContentsMargins(0, 4, 0, 4);
    _rowLayout->setSpacing(2);
    scroll->setWidget(_rows);
    outer->addWidget(scroll, 1);

    auto* divider = new QFrame(this);
    divider->setProperty("role", QStringLiteral("divider"));
    outer->addWidget(divider);
    _settings = new QPushButton(QStringLiteral("Accounts && appearance"), this); // "&&": no mnemonic
    _settings->setObjectName(QStringLiteral("navAccounts"));
    _settings->setAccessibleName(QStringLiteral("Accounts & appearance"));
    _settings->setProperty("variant", QStringLiteral("text"));
    connect(_settings, &QPushButton::clicked, this,
            [this]() { act([this]() { async::launch(_layout.home().accounts()); }); });
    outer->addWidget(_settings);
    // These two come last, since applyColors() uses both fixed buttons and refresh() passes them
    // to orderRows().
    applyColors();
    refresh();
}

// Colours the two fixed buttons. The folder rows are left out because addItem() colours them;
// refresh() makes them again when the brightness changes.
void FolderNavigation::applyColors() {
    const ColorScheme& s = currentScheme();
    _compose->setIcon(themedIcon(QStringLiteral("edit"), s.onPrimary));
    _settings->setIcon(themedIcon(QStringLiteral("manage_accounts"), s.onSurfaceVariant));
    _settings->setStyleSheet(
        QStringLiteral("text-align: left; padding-left: 16px; color: %1;").arg(s.onSurface.name()));
}

// The drawer is closed before the action runs, so that whatever the action opens does not appear
// while the scrim still covers the page.
void FolderNavigation::act(std::function<void()> action) {
    if (_drawer)
        _layout.closeDrawer();
    action();
}

// Appends one row at the end of the layout, so the order of the calls is the order on screen. The
// full title is kept as the accessible name, which item() and the focus handling in refresh() look
// up; the visible text may be cut.
QPushButton* FolderNavigation::addItem(const QString& iconName, const QString& title, bool selected,
                                       std::function<void()> action) {
    const ColorScheme& s = currentScheme();
    auto* item = new QPushButton(_rows);
    item->setObjectName(QStringLiteral("navItem"));
    item->setProperty("variant", QStringLiteral("text"));
    item->setCheckable(true);
    item->setChecked(selected);
    item->setAccessibleName(title);
    // A row of the folder list whose check is its selection, not a check box.
    exposeButtonAs(item, QAccessible::ListItem);
    item->setToolTip(plainToolTip(title));
    item->setIcon(themedIcon(iconName, selected ? s.onSecondaryContainer : s.onSurfaceVariant));
    // Folder names are outside text: an "&" is shown, never taken as a mnemonic.
    item->setText(item->fontMetrics()
                      .elidedText(title, Qt::ElideRight, (_drawer ? 300 : 230) - 90)
                      .replace(QLatin1Char('&'), QStringLiteral("&&")));
    item->setStyleSheet(
        QStringLiteral("QPushButton { text-align: left; padding-left: 16px; border-radius: 24px; "
                       "color: %1; }"
                       "QPushButton:checked { background: %2; color: %3; font-weight: 700; }")
            .arg(s.onSurface.name(), s.secondaryContainer.name(), s.onSecondaryContainer.name()));
    // The selection follows the controller, not the click.
    connect(item, &QPushButton::clicked, this, [this, item, selected, action = std::move(action)]() {
        // A checkable button flips itself on a click. This puts the check back, and the new
        // selection appears when the controller's change rebuilds the rows.
        item->setChecked(selected);
        act(action);
    });
    _rowLayout->addWidget(item);
    return item;
}

// Rebuilds the rows from the controller. It is called on each change the controller reports and
// whenever the drawer opens, so the signature below has to catch everything the rows depend on; a
// new piece of visible state must be added to it.
void FolderNavigation::refresh() {
    state::MailController& c = _layout.controller();
    const auto accounts = c.accounts();
    const auto active = c.activeAccount();
    // With no single account chosen there is no folder list to show, and the note takes its place.
    const auto folders = active ? c.currentFolders() : QList<model::MailFolder>();
    // Rebuild only when what the rows show has changed.
    QStringList parts{QString::number(accounts.size()),
                      active ? active->id() + active->email() : QStringLiteral("*"), c.folderPath(),
                      QString::number(int(currentScheme().brightness))};
    for (const auto& f : folders)
        parts << f.path() + QLatin1Char('\t') + f.name() + QString::number(int(f.kind()));
    // The NUL between the parts keeps neighbours from running together, as "ab" + "c" and "a" +
    // "bc" otherwise would.
    const QString signature = parts.join(QChar(0));
    if (signature == _signature)
        return;
    _signature = signature;

    // The keyboard stays on the list when its rows are made again (a click on a folder rebuilds
    // them): on the row of the same name, else on the selected one.
    QString focused;
    if (auto* row = qobject_cast<QPushButton*>(QApplication::focusWidget()); row && _rows->isAncestorOf(row))
        focused = row->accessibleName();
    // Empties the layout from the front. takeAt() hands over the layout item, which is deleted
    // here, but not the widget in it, and the stretch has none.
    while (QLayoutItem* item = _rowLayout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Hidden at once so that old and new rows are not seen together. The deletion waits
            // for the event loop because this can run inside the click handler of one of these
            // very buttons.
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    // The note was among the rows just dropped; a pointer left behind would have note() read a
    // deleted label.
    _note = nullptr;
    // With a single account the combined view would add nothing, so the row appears from two
    // accounts on.
    if (accounts.size() > 1)
        addItem(QStringLiteral("all_inbox"), QStringLiteral("All inboxes"), !c.activeAccountId().has_value(),
                [this]() { async::launch(_layout.controller().chooseAccount(std::nullopt)); });
    if (!active) {
        _note = new QLabel(QStringLiteral("Select an account to browse its folders."), _rows);
        _note->setObjectName(QStringLiteral("navNote"));
        _note->setWordWrap(true);
        _note->setProperty("role", QStringLiteral("secondary"));
        _note->setContentsMargins(16, 12, 16, 12);
        _rowLayout->addWidget(_note);
    } else {
        auto* address = plainTextLabel(QString(), _rows);
        address->setObjectName(QStringLiteral("navAccount"));
        address->setProperty("role", QStringLiteral("secondary"));
        address->setStyleSheet(QStringLiteral("font-size: 12px;"));
        address->setContentsMargins(16, 12, 16, 4);
        // The cut leaves 244 pixels in the drawer and 174 inline; the tooltip has the full
        // address.
        address->setText(
            address->fontMetrics().elidedText(active->email(), Qt::ElideRight, (_drawer ? 300 : 230) - 56));
        address->setToolTip(plainToolTip(active->email()));
        _rowLayout->addWidget(address);
        // Copied so that the click handler owns its id; `active` ends with this call. The folder
        // rows capture `f` by value for the same reason.
        const QString id = active->id();
        // Until folders are known a single selected Inbox row stands in for them, and a click on
        // it chooses the account again.
        if (folders.isEmpty())
            addItem(QStringLiteral("inbox"), QStringLiteral("Inbox"), true,
                    [this, id]() { async::launch(_layout.controller().chooseAccount(id)); });
        for (const model::MailFolder& f : folders)
            addItem(folderKindIcon(f.kind()), f.name(), f.path() == c.folderPath(),
                    [this, f]() { async::launch(_layout.controller().chooseFolder(f)); });
    }
    // The stretch comes after the last row and holds the rows at the top when there are few.
    _rowLayout->addStretch(1);
    QList<QAbstractButton*> rows;
    for (QPushButton* row : items())
        rows << row;
    // Called once the rows are in the layout, since items() collects them from there.
    orderRows(_compose, rows, _settings, focused);
}

// Reads the rows back from the layout in screen order. The note, the address label and the stretch
// are passed over because the cast gives null for them.
QList<QPushButton*> FolderNavigation::items() const {
    QList<QPushButton*> list;
    for (int i = 0; i < _rowLayout->count(); ++i)
        if (auto* b = qobject_cast<QPushButton*>(_rowLayout->itemAt(i)->widget()))
            list << b;
    return list;
}

// Compares with the full title, not the cut text on the button. Of two folders with the same name
// the first is returned, and null if there is none.
QPushButton* FolderNavigation::item(const QString& title) const {
    for (QPushButton* b : items())
        if (b->accessibleName() == title)
            return b;
    return nullptr;
}

// The text exists while no account is active; otherwise the result is empty.
QString FolderNavigation::note() const {
    return _note ? _note->text() : QString();
}

} // namespace vostel::ui
