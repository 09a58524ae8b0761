// Pane dividers, navigation rows, the navigation pane and its drawer.
#include "desktop_mail_workspace.h"
#include "workspace_parts.h"

#include "app/async/tasks.h"
#include "app/state/mail_controller.h"
#include "app/ui/mail_widgets/accessibility.h"
#include "app/ui/mail_widgets/mail_widgets.h"

#include <QApplication>
#include <QFrame>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace vostel::ui::detail {

using model::FolderKind;
using model::MailAccount;
using model::MailFolder;

// The size is in pixels, not points, so text keeps its proportion to the fixed row heights and
// offsets used when painting. The weight is on Qt's numeric scale, where 400 is normal and 700 is
// bold.
QFont textFont(int pixels, int weight) {
    QFont f(QString::fromLatin1(fontFamily));
    f.setPixelSize(pixels);
    f.setWeight(QFont::Weight(weight));
    return f;
}

// findChildren looks at the descendants of w, not at w itself, so pass the widget that contains
// the scroll areas. Call it after QScrollArea::setWidget, which turns the content's background
// fill back on.
void seeThrough(QWidget* w) {
    for (QScrollArea* area : w->findChildren<QScrollArea*>()) {
        area->viewport()->setAutoFillBackground(false);
        if (QWidget* content = area->widget())
            content->setAutoFillBackground(false);
    }
}

// The key joins everything that changes the pixels, for example "inbox/#ff000000/24/2" for a black
// 24 pixel icon at scale 2. A new colour scheme or a move to another screen therefore misses the
// cache instead of finding a stale icon. The cache is static and unlocked and holds pixmaps, so
// call this on the GUI thread.
QPixmap cachedIcon(const QString& name, const QColor& color, int size, qreal dpr) {
    static QHash<QString, QPixmap> cache;
    const QString key =
        QStringLiteral("%1/%2/%3/%4").arg(name, color.name(QColor::HexArgb)).arg(size).arg(dpr);
    auto it = cache.constFind(key);
    if (it != cache.constEnd())
        return *it;
    // The whole cache is dropped rather than its oldest entry, so it holds at most 513 icons.
    // Pixmaps already handed out stay valid because QPixmap shares its data by reference count.
    if (cache.size() > 512)
        cache.clear();
    return *cache.insert(key, iconPixmap(name, color, size, dpr));
}

// ---- PaneDivider --------------------------------------------------------------------------------

const char* const PaneDivider::hint = "Drag horizontally or use Left and Right arrow keys";

// The divider resizes nothing itself. It reports horizontal steps to onDrag, negative to the left
// and positive to the right, and the receiver decides on the widths and their limits. onDrag is
// called without a check, so it must hold a callable.
PaneDivider::PaneDivider(const QString& label, std::function<void(double)> onDrag, QWidget* parent)
    : QWidget(parent), _onDrag(std::move(onDrag)) {
    setAccessibleName(label);
    setAccessibleDescription(QString::fromLatin1(hint));
    setToolTip(label);
    setCursor(Qt::SplitHCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFixedWidth(8);
}

void PaneDivider::paintEvent(QPaintEvent*) {
    const ColorScheme& s = currentScheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The grip is 2 by 32 and centred. In a divider 8 wide and 600 high it starts at x 3 and y
    // 284.
    const QRectF grip(width() / 2.0 - 1.0, height() / 2.0 - 16.0, 2.0, 32.0);
    p.setPen(Qt::NoPen);
    p.setBrush(_focused ? s.primary : s.outlineVariant);
    p.drawRoundedRect(grip, 1, 1);
}

void PaneDivider::keyPressEvent(QKeyEvent* event) {
    // One press moves one keyStep. Repeats from a held key are left out and, like all other keys,
    // are ignored below so that the parent widget can have them.
    if (!event->isAutoRepeat() && (event->key() == Qt::Key_Left || event->key() == Qt::Key_Right)) {
        _onDrag(event->key() == Qt::Key_Left ? -keyStep : keyStep);
        event->accept();
        return;
    }
    event->ignore();
}

void PaneDivider::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    // A set _dragX is what marks a drag in progress. The position is global because the divider
    // itself shifts as the panes resize, and coordinates relative to it would shift too.
    _dragX = event->globalPosition().x();
    event->accept();
}

void PaneDivider::mouseMoveEvent(QMouseEvent* event) {
    if (!_dragX)
        return QWidget::mouseMoveEvent(event);
    const double x = event->globalPosition().x();
    const double delta = x - *_dragX;
    // The stored position advances with each move, so onDrag gets increments and not the distance
    // from the press. A press at 500 followed by moves to 506 and 503 reports 6 and then -3.
    _dragX = x;
    if (delta != 0)
        _onDrag(delta);
}

void PaneDivider::mouseReleaseEvent(QMouseEvent* event) {
    // The release of any button ends the drag, so later moves go to the base class until the next
    // left press.
    _dragX.reset();
    QWidget::mouseReleaseEvent(event);
}

void PaneDivider::focusInEvent(QFocusEvent* event) {
    _focused = true;
    update();
    QWidget::focusInEvent(event);
}

void PaneDivider::focusOutEvent(QFocusEvent* event) {
    _focused = false;
    update();
    QWidget::focusOutEvent(event);
}

// ---- NavItem ------------------------------------------------------------------------------------

NavItem::NavItem(const QString& title, const QString& subtitle, QWidget* parent)
    : QAbstractButton(parent), _title(title), _subtitle(subtitle) {
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    // A row with a subtitle shows that in the tooltip, since it may be cut off when painted.
    // Otherwise the title is used.
    setToolTip(plainToolTip(subtitle.isEmpty() ? title : subtitle));
    setAccessibleName(title);
    setAccessibleDescription(subtitle);
    setText(title);
    setAttribute(Qt::WA_Hover);
    // The width follows the pane while the height stays at what sizeHint() gives.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Icon and account exclude each other. paintEvent looks at the account first, so it has to be
// cleared here or the icon would not appear.
void NavItem::setLeadingIcon(const QString& iconName) {
    _icon = iconName;
    _account.reset();
    update();
}

void NavItem::setLeadingAccount(const MailAccount& account) {
    _account = account;
    _icon.clear();
    update();
}

void NavItem::setSelected(bool selected) {
    setChecked(selected);
}

// The description is built from the stored subtitle each time, so repeated calls do not pile up
// text. A subtitle "Work" gives "Work, needs attention", an empty one gives just "needs
// attention", and clearing the warning restores the plain subtitle.
void NavItem::setWarning(bool warning) {
    _warning = warning;
    setAccessibleDescription(warning ? (_subtitle.isEmpty() ? QString() : _subtitle + QStringLiteral(", ")) +
                                           QStringLiteral("needs attention")
                                     : _subtitle);
    update();
}

void NavItem::keyPressEvent(QKeyEvent* event) {
    // The base class handles Space; Return and Enter are added here. The click may rebuild the
    // pane and drop this very row, which is harmless because rebuild() frees rows later, through
    // deleteLater().
    if (!event->isAutoRepeat() && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

// Two heights: 40 for a title alone and 52 for a title with a subtitle. The width is just a hint,
// as the layout stretches the row.
QSize NavItem::sizeHint() const {
    return {200, _subtitle.isEmpty() ? 40 : 52};
}

void NavItem::paintEvent(QPaintEvent*) {
    const ColorScheme& s = currentScheme();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, 10, 10);
    if (isChecked())
        p.fillPath(shape, s.secondaryContainer);
    // The hover or press tint is laid over the selection fill, so a selected row still reacts to
    // the pointer. A press wins over hover and is the stronger of the two.
    if (underMouse() || isDown()) {
        QColor layer = s.onSurface;
        layer.setAlphaF(isDown() ? 0.12 : 0.08);
        p.fillPath(shape, layer);
    }
    if (hasFocus()) {
        p.setPen(QPen(s.primary, 2));
        // The pen is 2 wide and centred on a line inset by 1, so the focus ring stays inside the
        // widget and is not clipped.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
    }
    const QColor ink = isChecked() ? s.onSecondaryContainer : s.onSurface;
    const QColor muted = isChecked() ? s.onSecondaryContainer : s.onSurfaceVariant;
    const qreal dpr = devicePixelRatioF();
    int x = 10;
    if (_account) {
        AccountAvatar::paint(&p, QRect(x, (height() - 30) / 2, 30, 30), _account);
        x += 30 + 12;
    } else {
        // The 24 pixel icon sits in the same 30 pixel slot as an avatar, hence the offset of 3. In
        // both cases the text starts at 10 + 30 + 12 = 52, which keeps titles aligned between
        // rows.
        p.drawPixmap(x + 3, (height() - 24) / 2, cachedIcon(_icon, muted, 24, dpr));
        x += 30 + 12;
    }
    int right = width() - 10;
    if (_warning) {
        p.drawPixmap(right - 18, (height() - 18) / 2, cachedIcon(QStringLiteral("error"), s.error, 18, dpr));
        right -= 18 + 8;
    }
    // The warning icon takes its room from the text. In a row 260 wide the text gets 250 - 52 =
    // 198, or 224 - 52 = 172 with the warning. The lower bound of 0 covers a row narrower than its
    // icons.
    const int textWidth = qMax(0, right - x);
    const QFont titleFont = textFont(13, 600);
    const QFontMetrics tm(titleFont);
    p.setFont(titleFont);
    p.setPen(ink);
    if (_subtitle.isEmpty()) {
        p.drawText(QRect(x, 0, textWidth, height()), Qt::AlignLeft | Qt::AlignVCenter,
                   tm.elidedText(_title, Qt::ElideRight, textWidth));
        return;
    }
    const QFont subFont = textFont(11, 400);
    const QFontMetrics sm(subFont);
    // Title and subtitle are centred as one block with a 1 pixel gap. With line heights of 16 and
    // 13 in a row of 52, the block is 30 high, the title starts at 11 and the subtitle at 28.
    const int block = tm.height() + 1 + sm.height();
    const int top = (height() - block) / 2;
    p.drawText(QRect(x, top, textWidth, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               tm.elidedText(_title, Qt::ElideRight, textWidth));
    p.setFont(subFont);
    p.setPen(muted);
    p.drawText(QRect(x, top + tm.height() + 1, textWidth, sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               sm.elidedText(_subtitle, Qt::ElideRight, textWidth));
}

// ---- SectionLabel -------------------------------------------------------------------------------

SectionLabel::SectionLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setText(text);
    QFont f = textFont(10, 700);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    setFont(f);
    setContentsMargins(12, 10, 12, 4);
    applyColors();
}

void SectionLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // Calls the recolouring again when the style changes, so the label follows a new scheme
    // without being rebuilt.
    if (event->type() == QEvent::StyleChange)
        applyColors();
}

void SectionLabel::applyColors() {
    const QString sheet = QStringLiteral("color: %1;").arg(currentScheme().onSurfaceVariant.name());
    // Setting a style sheet raises another StyleChange, which comes back here through
    // changeEvent(). The comparison ends that loop on the second pass.
    if (styleSheet() != sheet)
        setStyleSheet(sheet);
}

// ---- NavigationPane -----------------------------------------------------------------------------

namespace {

// Custom folders, and any value outside the listed kinds, fall through to the plain folder icon.
// There is no default branch, so a compiler can warn when a new kind is not handled.
QString folderIcon(FolderKind kind) {
    switch (kind) {
    case FolderKind::inbox:
        return QStringLiteral("inbox");
    case FolderKind::drafts:
        return QStringLiteral("drafts");
    case FolderKind::sent:
        return QStringLiteral("send");
    case FolderKind::archive:
        return QStringLiteral("archive");
    case FolderKind::junk:
        return QStringLiteral("shield");
    case FolderKind::trash:
        return QStringLiteral("delete");
    case FolderKind::custom:
        break;
    }
    return QStringLiteral("folder");
}

// An account without a label is titled by its email, which then appears as both title and subtitle
// of its row.
QString displayName(const MailAccount& a) {
    return a.label().isEmpty() ? a.email() : a.label();
}

} // namespace

// The pane reads accounts, folders and the selection from the controller whenever refresh() runs,
// and builds its rows from them. Clicks go the other way: through act() to the workspace or the
// controller. A row does not change the selection state in the controller by itself, so the list
// follows a change there at the next refresh(). The same class serves as the fixed pane and, with
// drawer set, as the content of the drawer.
NavigationPane::NavigationPane(DesktopMailWorkspace& workspace, bool drawer, QWidget* parent)
    : QWidget(parent), _workspace(workspace), _drawer(drawer) {
    setObjectName(drawer ? QStringLiteral("drawerNavigation") : QStringLiteral("navigation"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 4, 4, 12);
    outer->setSpacing(0);

    _newMessage = new QPushButton(QStringLiteral("New message"), this);
    _newMessage->setProperty("variant", QStringLiteral("filled"));
    _newMessage->setObjectName(QStringLiteral("newMessage"));
    connect(_newMessage, &QPushButton::clicked, this,
            [this]() { act([w = &_workspace]() { w->compose(); }); });
    outer->addWidget(_newMessage);
    outer->addSpacing(8);

    auto* scroll = new QScrollArea(this);
    _scroll = scroll;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    // Tab goes from "New message" straight to the rows, not to the scroll area around them.
    scroll->setFocusPolicy(Qt::NoFocus);
    // Created without a parent because setWidget() below hands it to the scroll area, which then
    // owns it. rebuild() casts its layout to QVBoxLayout, so the layout type set here must stay
    // the same.
    _rows = new QWidget;
    exposeAs(_rows, QAccessible::List, QStringLiteral("Mailboxes and folders"));
    _rows->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(_rows);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    scroll->setWidget(_rows);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    outer->addWidget(scroll, 1);
    // Has to follow setWidget(), which switches the background fill of _rows on again.
    seeThrough(this);

    auto* divider = new QFrame(this);
    divider->setProperty("role", QStringLiteral("divider"));
    outer->addWidget(divider);
    outer->addSpacing(6);
    _settings = new NavItem(QStringLiteral("Settings"), QString(), this);
    _settings->setLeadingIcon(QStringLiteral("settings"));
    _settings->setObjectName(QStringLiteral("navSettings"));
    _settings->setCheckable(false); // it opens a dialog, it is never the selection
    connect(_settings, &NavItem::clicked, this, [this]() { act([w = &_workspace]() { w->settings(); }); });
    outer->addWidget(_settings);
    applyColors();
    // Comes last because rebuild() needs _rows, and passes _newMessage and _settings on for the
    // keyboard order.
    refresh();
}

// A text fingerprint of what the rows show or act on. Anything new that a row displays must be
// added here, or refresh() will not notice when it changes.
QString NavigationPane::signature() const {
    const state::MailController& c = _workspace.controller();
    QStringList parts;
    // The control character stands for "no active account", so that state differs from an account
    // whose id is empty.
    parts << c.activeAccountId().value_or(QStringLiteral("\x01")) << c.folderPath();
    for (const MailAccount& a : c.accounts())
        parts << a.id() << a.email() << a.label() << QString::number(a.color())
              << (c.accountErrors().contains(a.id()) ? QStringLiteral("!") : QString());
    parts << QStringLiteral("|");
    for (const MailFolder& f : c.currentFolders())
        parts << f.path() << f.name() << QString::number(int(f.kind()));
    // The NUL between the parts keeps neighbouring fields apart: "ab", "c" and "a", "bc" would
    // otherwise give the same text.
    return parts.join(QChar(0));
}

void NavigationPane::refresh() {
    const QString now = signature();
    // With nothing changed the rows stay as they are, so repeated calls are cheap and do not
    // disturb focus or hover. The signature contains its separators even with no accounts, so an
    // empty _signature never matches and leads to a rebuild.
    if (now == _signature)
        return;
    _signature = now;
    rebuild();
}

NavItem* NavigationPane::addItem(QVBoxLayout* column, const QString& title, const QString& subtitle) {
    auto* item = new NavItem(title, subtitle, _rows);
    // A row of the list whose check is its selection, not a check box.
    exposeButtonAs(item, QAccessible::ListItem);
    column->addWidget(item);
    return item;
}

void NavigationPane::rebuild() {
    auto* column = static_cast<QVBoxLayout*>(_rows->layout());
    // The keyboard stays on the list when its rows are made again (a click on a folder rebuilds
    // them): on the row of the same name, else on the selected one; never on Settings.
    QString focused;
    // Must be read before the rows are hidden, because hiding the focused widget moves the focus
    // away. The accessible name equals the row's title, which lets the new row be found by it.
    if (auto* row = qobject_cast<NavItem*>(QApplication::focusWidget()); row && _rows->isAncestorOf(row))
        focused = row->accessibleName();
    // A row may be running its own click handler right now: hide it, free it later.
    while (QLayoutItem* entry = column->takeAt(0)) {
        if (QWidget* w = entry->widget()) {
            w->hide();
            w->deleteLater();
        }
        // takeAt() gives up ownership of the layout item, so it is deleted here. That does not
        // delete the widget, and spacings and stretches have none.
        delete entry;
    }
    // The label was among the widgets just scheduled for deletion, so the pointer must not outlive
    // them.
    _noFolders = nullptr;
    const state::MailController& c = _workspace.controller();
    const QList<MailAccount> accounts = c.accounts();
    column->addWidget(new SectionLabel(QStringLiteral("MAILBOXES"), _rows));
    // With a single account a combined inbox would repeat that account's own, so the row appears
    // from two accounts on. It is selected when the controller has no active account.
    if (accounts.size() >= 2) {
        NavItem* all = addItem(column, QStringLiteral("All inboxes"), QString());
        all->setLeadingIcon(QStringLiteral("all_inbox"));
        all->setSelected(!c.activeAccountId());
        connect(all, &NavItem::clicked, this, [this]() {
            act([c = &_workspace.controller()]() { async::launch(c->chooseAccount(std::nullopt)); });
        });
    }
    for (const MailAccount& a : accounts) {
        NavItem* item = addItem(column, displayName(a), a.email());
        item->setLeadingAccount(a);
        item->setSelected(c.activeAccountId() == a.id());
        item->setWarning(c.accountErrors().contains(a.id()));
        // The id is copied into the handler, since the account in the loop is gone by the time of
        // a click.
        connect(item, &NavItem::clicked, this, [this, id = a.id()]() {
            act([c = &_workspace.controller(), id]() { async::launch(c->chooseAccount(id)); });
        });
    }
    column->addSpacing(12);
    column->addWidget(new SectionLabel(QStringLiteral("FOLDERS"), _rows));
    const auto active = c.activeAccount();
    if (!active) {
        _noFolders = new QLabel(QStringLiteral("Choose a mailbox to browse its folders."), _rows);
        _noFolders->setWordWrap(true);
        _noFolders->setProperty("role", QStringLiteral("secondary"));
        _noFolders->setContentsMargins(12, 4, 12, 4);
        column->addWidget(_noFolders);
    } else {
        const QList<MailFolder> folders = c.currentFolders();
        // While the active account has no folder list, a single Inbox row stands in. It has no
        // MailFolder to pass on, so its click chooses the account again. The path is compared
        // without regard to case, so "Inbox" also counts as selected.
        if (folders.isEmpty()) {
            NavItem* inbox = addItem(column, QStringLiteral("Inbox"), QString());
            inbox->setLeadingIcon(QStringLiteral("inbox"));
            inbox->setSelected(c.folderPath().toUpper() == QLatin1String("INBOX"));
            connect(inbox, &NavItem::clicked, this, [this, id = active->id()]() {
                act([c = &_workspace.controller(), id]() { async::launch(c->chooseAccount(id)); });
            });
        }
        for (const MailFolder& f : folders) {
            NavItem* item = addItem(column, f.name(), QString());
            item->setLeadingIcon(folderIcon(f.kind()));
            item->setSelected(c.folderPath() == f.path());
            connect(item, &NavItem::clicked, this, [this, f]() {
                act([c = &_workspace.controller(), f]() { async::launch(c->chooseFolder(f)); });
            });
            // Trash and junk are the folder kinds that get the menu for emptying them.
            if (f.kind() == model::FolderKind::trash || f.kind() == model::FolderKind::junk)
                addEmptyMenu(item, f);
        }
    }
    // Takes up the spare height so that the rows stay packed at the top.
    column->addStretch(1);
    // Collected from the layout and not with findChildren(), because the old rows remain children
    // of _rows until the event loop deletes them.
    QList<QAbstractButton*> rows;
    for (int i = 0; i < column->count(); ++i)
        if (auto* row = qobject_cast<NavItem*>(column->itemAt(i)->widget()))
            rows << row;
    orderRows(_newMessage, rows, _settings, focused);
}

void NavigationPane::addEmptyMenu(NavItem* item, const MailFolder& folder) {
    // The folder's menu (right click, the menu key or Shift+F10) holds its one folder action.
    item->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(item, &QWidget::customContextMenuRequested, this, [this, item, folder](const QPoint& at) {
        // popup() returns at once, so the menu frees itself on closing. As a child of the row it
        // also goes away if the row is rebuilt while the menu is open. The folder is held by value
        // for the same reason.
        auto* menu = new QMenu(item);
        menu->setObjectName(QStringLiteral("folderMenu"));
        menu->setAttribute(Qt::WA_DeleteOnClose);
        QAction* empty = menu->addAction(MailHome::emptyTitle(folder));
        connect(empty, &QAction::triggered, this,
                [this, folder]() { act([w = &_workspace, folder]() { w->emptyFolder(folder); }); });
        menu->popup(item->mapToGlobal(at));
    });
}

// The drawer closes first, so whatever the action opens does not come up behind it. Actions
// capture the workspace or the controller rather than the pane, and so do not depend on the pane
// after the drawer has closed.
void NavigationPane::act(std::function<void()> action) {
    if (_drawer)
        _workspace.closeDrawer();
    action();
}

QList<NavItem*> NavigationPane::items() const {
    QList<NavItem*> out;
    for (NavItem* item : findChildren<NavItem*>())
        if (!item->isHidden())
            out << item;
    // Layout order: the rows, then Settings.
    std::sort(out.begin(), out.end(), [this](NavItem* a, NavItem* b) {
        return a->mapTo(this, QPoint()).y() < b->mapTo(this, QPoint()).y();
    });
    return out;
}

// Titles need not be unique: an account and a folder may share one, and then the first match found
// is returned. The result is null when no row has the title, and it should not be kept across a
// rebuild.
NavItem* NavigationPane::item(const QString& title) const {
    for (NavItem* i : findChildren<NavItem*>())
        if (!i->isHidden() && i->title() == title)
            return i;
    return nullptr;
}

void NavigationPane::applyColors() {
    // The icon is made in a given colour and does not follow the scheme by itself, so it is made
    // again here. Rows pick up their colours each time they paint.
    _newMessage->setIcon(themedIcon(QStringLiteral("edit"), currentScheme().onPrimary, 20));
    for (SectionLabel* l : findChildren<SectionLabel*>())
        l->update();
}

// ---- NavigationDrawer ---------------------------------------------------------------------------

NavigationDrawer::NavigationDrawer(DesktopMailWorkspace& workspace)
    : QWidget(&workspace), _workspace(workspace), _panel(new QWidget(this)) {
    setObjectName(QStringLiteral("navigationDrawer"));
    setFocusPolicy(Qt::ClickFocus);
    _panel->setObjectName(QStringLiteral("navigationDrawerPanel"));
    // Lets the panel, a plain QWidget, paint the style sheet background that present() gives it.
    _panel->setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QVBoxLayout(_panel);
    layout->setContentsMargins(0, 20, 0, 4);
    _pane = new NavigationPane(workspace, true, _panel);
    layout->addWidget(_pane);
    // A child widget does not follow its parent's size by itself, so the drawer listens for the
    // workspace's resize events.
    workspace.installEventFilter(this);
    hide();
    makeModalOverlay(this, QStringLiteral("Mailboxes and folders"));
}

void NavigationDrawer::present() {
    const ColorScheme& s = currentScheme();
    // Set on each opening because the scheme may have changed while the drawer was closed. The
    // selector names the panel, so the rounded background does not spread to the widgets inside.
    _panel->setStyleSheet(
        QStringLiteral("QWidget#navigationDrawerPanel { background: %1; border-top-right-radius: 16px;"
                       " border-bottom-right-radius: 16px; }")
            .arg(s.surfaceContainerLow.name()));
    _pane->applyColors();
    _pane->refresh();
    // The drawer covers the whole workspace, while the panel takes a fixed width at its left edge.
    // The panel's height is read from the drawer, so the drawer must be sized first.
    setGeometry(_workspace.rect());
    _panel->setGeometry(0, 0, DesktopMailWorkspace::drawerWidth, height());
    show();
    raise();
    // Keyboard focus moves into the drawer.
    if (QWidget* first = _pane->newMessageButton())
        first->setFocus(Qt::PopupFocusReason);
}

void NavigationDrawer::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QColor scrim(Qt::black);
    scrim.setAlphaF(0.32);
    // Darkens the workspace by 32 percent. The panel is a child and is painted after this, so it
    // keeps its full brightness.
    p.fillRect(rect(), scrim);
}

void NavigationDrawer::mousePressEvent(QMouseEvent* event) {
    if (!_panel->geometry().contains(event->position().toPoint()))
        _workspace.closeDrawer();
    // Presses are accepted even inside the panel, where they do not close the drawer, so none of
    // them passes through to the workspace behind.
    event->accept();
}

void NavigationDrawer::keyPressEvent(QKeyEvent* event) {
    // Key events that a focused child ignores travel up to its parents, so Escape works from the
    // rows as well.
    if (event->key() == Qt::Key_Escape) {
        _workspace.closeDrawer();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool NavigationDrawer::focusNextPrevChild(bool next) {
    // The drawer is modal: Tab and Shift+Tab go round the stops inside the panel and never reach
    // the widgets behind the scrim.
    return focusWithin(this, next);
}

bool NavigationDrawer::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &_workspace && event->type() == QEvent::Resize) {
        // The resize event arrives after the workspace has its new geometry, so rect() is already
        // current. Returning false lets the workspace handle the event as well.
        setGeometry(_workspace.rect());
        _panel->setGeometry(0, 0, DesktopMailWorkspace::drawerWidth, height());
    }
    return false;
}

} // namespace vostel::ui::detail
