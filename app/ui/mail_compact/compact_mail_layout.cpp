// The compact page frame: app bar, floating "New message" button, wide and narrow bodies, the
// folder drawer, back navigation and the message actions sheet.
#include "mail_compact.h"

#include "app/async/tasks.h"
#include "app/state/mail_controller.h"
#include "app/ui/mail_home/mail_home.h"
#include "app/ui/mail_widgets/accessibility.h"
#include "app/ui/mail_widgets/bottom_sheet.h"
#include "app/ui/mail_widgets/mail_widgets.h"
#include "app/ui/theme/theme.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace vostel::ui {

namespace {

// The ids given to the sheet's rows in showMessageActions and matched again in its switch. They
// count from 0, so a result of 0 is a real choice (toggleSeen) and must not be read as "nothing
// chosen".
enum ActionResult { toggleSeen, moveToFolder, moveToTrash };

// Its icon comes with the theme's colours (`applyColors`).
QToolButton* barButton(QWidget* parent, const QString& tip) {
    auto* button = new QToolButton(parent);
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    button->setIconSize(QSize(24, 24));
    setRoundButtonSize(button, 48);
    return button;
}

// The drawer's scrim: a press outside the panel closes it.
class DrawerScrim : public QWidget {
public:
    // The scrim starts hidden and is shown by openDrawer(). `onClose` must hold a callable: the
    // handlers below call it unchecked, and an empty std::function would throw.
    DrawerScrim(QWidget* parent, std::function<void()> onClose)
        : QWidget(parent), _onClose(std::move(onClose)) {
        setObjectName(QStringLiteral("folderDrawer"));
        setFocusPolicy(Qt::ClickFocus);
        hide();
        makeModalOverlay(this, QStringLiteral("Folders"));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QColor scrim(0, 0, 0);
        scrim.setAlphaF(0.32);
        p.fillRect(rect(), scrim);
    }
    void mousePressEvent(QMouseEvent*) override { _onClose(); }
    // Escape and the platform's Back key close the drawer here. Other keys go to QWidget, which
    // leaves them unaccepted, so they travel on to the page.
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back)
            _onClose();
        else
            QWidget::keyPressEvent(event);
    }
    // Tab and Shift+Tab go round the drawer's own controls, never to the page under the scrim.
    bool focusNextPrevChild(bool next) override { return focusWithin(this, next); }

private:
    std::function<void()> _onClose;
};

// The line has no colour of its own until colorDivider() styles it, which happens again at each
// change of scheme.
QFrame* verticalDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFixedWidth(1);
    line->setAttribute(Qt::WA_StyledBackground);
    return line;
}

// The theme's divider colour: outline-variant at 60 %.
void colorDivider(QFrame* line) {
    // The channels are written out one by one because QColor::name() gives #rrggbb and has no
    // place for the 60 % alpha.
    const QColor c = currentScheme().outlineVariant;
    line->setStyleSheet(QStringLiteral("background: rgba(%1, %2, %3, 0.6); border: none;")
                            .arg(c.red())
                            .arg(c.green())
                            .arg(c.blue()));
}

QPixmap avatarPixmap(const std::optional<model::MailAccount>& account, int size, qreal dpr) {
    // The pixmap is allocated in device pixels and then told its ratio, so painting goes on in
    // logical units: size 36 at a ratio of 2 gives 72 x 72 pixels, drawn through a 36 x 36
    // rectangle.
    QPixmap pixmap(QSize(size, size) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    // A new pixmap has undefined contents; without this fill, whatever the avatar leaves unpainted
    // would show garbage.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    AccountAvatar::paint(&p, QRect(0, 0, size, size), account);
    return pixmap;
}

} // namespace

// ---- Eliding label ------------------------------------------------------------------------------

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    // Folder names and addresses are shown as they are; QLabel's default would render text that
    // looks like HTML as markup.
    setTextFormat(Qt::PlainText);
}

// Keeps the whole text in `_full` and shows a cut copy of it. An unchanged text returns at once,
// so the frequent page refreshes cost no new layout pass.
void ElidedLabel::setFullText(const QString& text) {
    if (text == _full)
        return;
    _full = text;
    updateGeometry();
    elide();
}

// Measured from `_full`, not from the text on show. Were the cut text measured, a label that had
// once shrunk would ask for its shortened width and not grow back when room returns.
QSize ElidedLabel::sizeHint() const {
    const QMargins m = contentsMargins();
    return {fontMetrics().horizontalAdvance(_full) + m.left() + m.right() + 2 * margin(),
            fontMetrics().height() + m.top() + m.bottom() + 2 * margin()};
}

// The width leaves the text out, so a long folder name or address can be squeezed by the layout
// instead of forcing the window to stay wide.
QSize ElidedLabel::minimumSizeHint() const {
    const QMargins m = contentsMargins();
    return {m.left() + m.right() + 2 * margin(), sizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    // Setting the cut text does not alter sizeHint(), which depends on `_full`, so this does not
    // set off a round of resizing.
    elide();
}

void ElidedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // Another font or style changes the width of the same text, so both the wanted size and the
    // cut are worked out again.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        updateGeometry();
        elide();
    }
}

void ElidedLabel::elide() {
    // The label's margin is taken off both sides, and the result is held at 0 for a label narrower
    // than its margins.
    const int room = std::max(0, contentsRect().width() - 2 * margin());
    setText(fontMetrics().elidedText(_full, Qt::ElideRight, room));
}

// ---- Page ---------------------------------------------------------------------------------------

CompactMailLayout::CompactMailLayout(MailHome& home, QWidget* parent) : QWidget(parent), _home(home) {
    setObjectName(QStringLiteral("page"));
    setAttribute(Qt::WA_StyledBackground);
    // It takes the focus for its keys (Escape goes back), never as a Tab stop of its own.
    setFocusPolicy(Qt::ClickFocus);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(buildAppBar());

    _body = new QHBoxLayout;
    _body->setContentsMargins(0, 0, 0, 0);
    _body->setSpacing(0);
    // The navigation's constructor already calls refresh(), which reaches the controller through
    // this half-built page. That works because controller() needs nothing but `_home`, set in the
    // initialiser list.
    _navigation = new FolderNavigation(*this, false, this);
    _navigation->setFixedWidth(folderWidth);
    _leftDivider = verticalDivider(this);
    _list = new CompactMessageList(*this, this);
    // The list asks; the layout and its controller act.
    connect(_list, &CompactMessageList::openRequested, this, [this](const model::ThreadPreview& thread) {
        // A saved draft opens where it can be continued.
        if (controller().isDraft(thread.latest()))
            async::launch(_home.editDraft(thread.latest()));
        else
            async::launch(controller().openThread(thread));
    });
    connect(_list, &CompactMessageList::menuRequested, this,
            [this](const model::MessageSummary& latest) { async::launch(showMessageActions(latest)); });
    connect(_list, &CompactMessageList::starToggled, this,
            [this](const model::MessageSummary& latest, bool starred) {
                async::launch(controller().setStarred(latest, starred));
            });
    connect(_list, &CompactMessageList::seenRequested, this,
            [this](const model::MessageSummary& latest, bool seen) {
                async::launch(controller().setSeen(latest, seen));
            });
    connect(_list, &CompactMessageList::trashRequested, this,
            [this](const model::MessageSummary& latest) { async::launch(_home.trash(latest)); });
    connect(_list, &CompactMessageList::loadMoreRequested, this,
            [this]() { async::launch(controller().loadMore()); });
    connect(_list, &CompactMessageList::refreshRequested, this,
            [this]() { async::launch(controller().refresh()); });
    _rightDivider = verticalDivider(this);
    // The reader's back callback ends in the same backToList() as back(), so both ways out of a
    // message leave the controller in the same state.
    _reader = makeCompactReader(home, this, [this]() { controller().backToList(); });
    _body->addWidget(_navigation);
    _body->addWidget(_leftDivider);
    // The stretches 4 and 6 share what the navigation and the dividers leave over: of 1000 spare
    // pixels the list gets 400 and the reader 600, as far as their size limits allow. In narrow
    // mode one of the two is hidden and the other takes the full width.
    _body->addWidget(_list, 4);
    _body->addWidget(_rightDivider);
    _body->addWidget(_reader.widget, 6);
    column->addLayout(_body, 1);

    // The button belongs to no layout; placeOverlays() gives it its place and keeps it above the
    // body.
    _fab = new QPushButton(QStringLiteral("New message"), this);
    _fab->setObjectName(QStringLiteral("newMessageFab"));
    connect(_fab, &QPushButton::clicked, this, [this]() { async::launch(_home.compose()); });

    auto* drawer = new DrawerScrim(this, [this]() { closeDrawer(); });
    _drawer = drawer;
    _drawerPanel = new QWidget(_drawer);
    // The name is what the `QWidget#page` rule in applyColors() selects. That style sheet is set
    // on the panel itself, so the outer page, which has the same name, is not touched by it.
    _drawerPanel->setObjectName(QStringLiteral("page"));
    _drawerPanel->setAttribute(Qt::WA_StyledBackground);
    auto* drawerColumn = new QVBoxLayout(_drawerPanel);
    drawerColumn->setContentsMargins(0, 0, 0, 0);
    // A second navigation with its own rows. The `true` makes it close the drawer before it
    // carries out a click.
    _drawerNavigation = new FolderNavigation(*this, true, _drawerPanel);
    drawerColumn->addWidget(_drawerNavigation);
    _drawer->hide();

    // Where the keyboard goes when an overlay closes with nothing to go back to.
    _list->listView()->setProperty("mainContent", true);

    // Each change in the controller refreshes the whole page. Parts such as the titles and the
    // folder rows compare with what they show and skip work that would change nothing.
    connect(&controller(), &state::MailController::changed, this, &CompactMailLayout::refresh);
    // Set before refresh(), because applyMode() picks the visible parts by it; from here on
    // resizeEvent() keeps it up to date.
    _wide = width() >= wideWidth;
    applyColors();
    refresh();
}

void CompactMailLayout::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    recolorAfterThemeChange(this, event, _colorsPending, [this]() {
        // The refresh follows a real recolouring. The folder rows get their colours when they are
        // built, and refresh() builds them again when the brightness has changed.
        if (applyColors())
            refresh();
    });
}

// Recolours what is not painted from the current scheme at each paint. Returns whether it did
// anything, which changeEvent() uses to decide on a refresh.
bool CompactMailLayout::applyColors() {
    const ColorScheme& s = currentScheme();
    // The surface colour stands for the whole scheme: two schemes that share it count as the same,
    // and nothing is recoloured between them.
    if (_colorsFor == s.surface.rgba())
        return false;
    // Recorded before the style sheets are set, so a call that comes back in during the work below
    // finds nothing left to do.
    _colorsFor = s.surface.rgba();
    _foldersButton->setIcon(themedIcon(QStringLiteral("menu"), s.onSurfaceVariant));
    _searchButton->setIcon(themedIcon(QStringLiteral("search"), s.onSurfaceVariant));
    _refreshButton->setIcon(themedIcon(QStringLiteral("refresh"), s.onSurfaceVariant));
    _fab->setIcon(themedIcon(QStringLiteral("edit"), s.onPrimaryContainer));
    _fab->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 16px; "
                       "min-height: 56px; padding: 0 20px; font-weight: 700; }")
            .arg(s.primaryContainer.name(), s.onPrimaryContainer.name()));
    _drawerPanel->setStyleSheet(
        QStringLiteral("QWidget#page { background: %1; border-top-right-radius: 16px; "
                       "border-bottom-right-radius: 16px; }")
            .arg(s.surfaceContainerLow.name()));
    colorDivider(_leftDivider);
    colorDivider(_rightDivider);
    _navigation->applyColors();
    _drawerNavigation->applyColors();
    _list->applyColors();
    return true;
}

state::MailController& CompactMailLayout::controller() const {
    return _home.controller();
}

// Runs at the start of the constructor, before the list exists. The handlers may name `_list`
// because they read it at the click, but nothing here may use it directly.
QWidget* CompactMailLayout::buildAppBar() {
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("appBar"));
    auto* line = new QHBoxLayout(bar);
    line->setContentsMargins(8, 8, 12, 8);
    line->setSpacing(6);
    _brand = new QLabel(bar);
    _brand->setPixmap(brandMarkPixmap(32, devicePixelRatioF()));
    _brand->setFixedSize(48, 48);
    _brand->setAlignment(Qt::AlignCenter);
    _brand->setAccessibleName(QStringLiteral("Vostel Mail"));
    // The brand mark and the Folders button share the first place in the bar; applyMode() shows
    // the mark in wide mode and the button in narrow mode.
    line->addWidget(_brand);
    _foldersButton = barButton(bar, QStringLiteral("Folders"));
    connect(_foldersButton, &QToolButton::clicked, this, &CompactMailLayout::openDrawer);
    line->addWidget(_foldersButton);

    auto* titles = new QVBoxLayout;
    titles->setSpacing(0);
    titles->setContentsMargins(6, 0, 0, 0);
    _title = new ElidedLabel(bar);
    _title->setObjectName(QStringLiteral("pageTitle"));
    _title->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 800;"));
    titles->addWidget(_title);
    _accountLine = new ElidedLabel(bar);
    _accountLine->setObjectName(QStringLiteral("pageAccount"));
    _accountLine->setProperty("role", QStringLiteral("secondary"));
    _accountLine->setStyleSheet(QStringLiteral("font-size: 12px;"));
    titles->addWidget(_accountLine);
    // The stretch gives the titles the room between the buttons, and their small minimum width
    // lets them be cut before a button is pushed out.
    line->addLayout(titles, 1);

    _searchButton = barButton(bar, QStringLiteral("Search mail"));
    connect(_searchButton, &QToolButton::clicked, this,
            [this]() { _list->setSearching(!_list->searching()); });
    line->addWidget(_searchButton);
    _refreshButton = barButton(bar, QStringLiteral("Refresh mail"));
    connect(_refreshButton, &QToolButton::clicked, this, [this]() { async::launch(controller().refresh()); });
    line->addWidget(_refreshButton);
    _switchButton = barButton(bar, QStringLiteral("Switch account"));
    // Larger than the 24 of the other bar buttons, to match the 36 pixel avatar that refresh()
    // draws; at 24 the avatar would be scaled down.
    _switchButton->setIconSize(QSize(36, 36));
    connect(_switchButton, &QToolButton::clicked, this, [this]() { async::launch(_home.accounts()); });
    line->addWidget(_switchButton);
    return bar;
}

// Names the state of the body. Wide mode is one state whether or not a message is open, so opening
// one there does not count as a change in applyMode().
QString CompactMailLayout::bodyMode() const {
    if (_wide)
        return QStringLiteral("wide");
    return controller().openedSummary() ? QStringLiteral("reader") : QStringLiteral("list");
}

// Brings the page in line with the controller. The contents are updated first and applyMode()
// comes last, so parts are shown and focus is moved once the rows are up to date.
void CompactMailLayout::refresh() {
    const state::MailController& c = controller();
    const auto accounts = c.accounts();
    const auto active = c.activeAccount();
    // "All inboxes" needs both no chosen account and more than one account: with two accounts and
    // none chosen it appears, with a single account the folder's name stands instead.
    _title->setFullText(!c.activeAccountId() && accounts.size() > 1 ? QStringLiteral("All inboxes")
                                                                    : c.folderName());
    // Without an active account the line is hidden and keeps its old text, which is replaced
    // before it is next shown.
    _accountLine->setVisible(active.has_value());
    if (active) {
        _accountLine->setFullText(active->email());
        _accountLine->setToolTip(plainToolTip(active->email()));
    }
    _refreshButton->setEnabled(!c.loading());
    _switchButton->setIcon(QIcon(avatarPixmap(active, 36, devicePixelRatioF())));
    _navigation->refresh();
    _drawerNavigation->refresh();
    _list->refresh();
    applyMode();
}

// Shows the parts that belong to the current mode. It runs on every refresh as well as when the
// width crosses the limit, so it must be harmless to repeat with nothing changed.
void CompactMailLayout::applyMode() {
    const bool opened = controller().openedSummary().has_value();
    const QString before = _shownMode;
    _shownMode = bodyMode();
    // Read before anything is hidden: Qt takes the focus away from a widget that disappears, and
    // it could no longer be told where the keyboard was.
    QWidget* focus = QApplication::focusWidget();
    const bool focusInList = focus && _list->isAncestorOf(focus);
    const bool focusInReader = focus && _reader.widget->isAncestorOf(focus);
    // What goes away is hidden before what comes is shown: for a moment both would set the window's
    // minimum width, and a narrow window would widen itself.
    const std::pair<QWidget*, bool> parts[] = {
        {_brand, _wide},
        {_foldersButton, !_wide},
        {_navigation, _wide},
        {_leftDivider, _wide},
        {_rightDivider, _wide},
        {_list, _wide || !opened},
        {_reader.widget, _wide || opened},
        {_fab, _wide || !opened},
    };
    for (const auto& [w, visible] : parts)
        if (!visible)
            w->setVisible(false);
    for (const auto& [w, visible] : parts)
        if (visible)
            w->setVisible(true);
    _reader.setShowBack(!_wide);
    // Wide mode has the navigation inline and openDrawer() refuses to run there, so a drawer left
    // open while the window grows is closed here.
    if (_wide && drawerOpen())
        closeDrawer();
    placeOverlays();
    // In narrow mode the keyboard follows the page: into the reader when a message opens from the
    // list, back to the list when the reader closes.
    if (!_wide && before != _shownMode && isVisible() && !coveringOverlay(this)) {
        if (_shownMode == QLatin1String("reader") && (focusInList || !focus || !focus->isVisible()))
            focusWithin(_reader.widget, true);
        else if (_shownMode == QLatin1String("list") && (focusInReader || !focus || !focus->isVisible()))
            _list->listView()->setFocus(Qt::OtherFocusReason);
    }
}

void CompactMailLayout::placeOverlays() {
    _fab->adjustSize();
    const QSize fab = _fab->sizeHint();
    // In wide mode the button sits over the list column, clear of the reader.
    const int right = _wide ? _list->geometry().right() : width();
    // Keeps 16 pixels from the right and bottom edges: a 160 x 56 button on a narrow 400 x 800
    // page is put at x 224, y 728.
    _fab->setGeometry(right - fab.width() - 16, height() - fab.height() - 16, fab.width(), fab.height());
    _fab->raise();
    _drawer->setGeometry(rect());
    // On a page narrower than the drawer the panel takes the whole width, and no scrim is left
    // beside it to press.
    _drawerPanel->setGeometry(0, 0, std::min(drawerWidth, width()), height());
    // The floating button has just been raised, so an open drawer has to be raised after it to
    // stay on top.
    if (_drawer->isVisible())
        _drawer->raise();
}

void CompactMailLayout::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const bool wide = width() >= wideWidth;
    // The parts are switched only when the width crosses the limit. Both branches place the
    // overlays, since applyMode() ends with that call.
    if (wide != _wide) {
        _wide = wide;
        applyMode();
    } else {
        placeOverlays();
    }
}

bool CompactMailLayout::event(QEvent* e) {
    const bool handled = QWidget::event(e);
    // The layout can move the list's right edge without the page changing size, and then no
    // resizeEvent() comes to carry the floating button along.
    if (e->type() == QEvent::LayoutRequest)
        placeOverlays();
    return handled;
}

void CompactMailLayout::openDrawer() {
    if (_wide)
        return;
    _drawerNavigation->refresh();
    placeOverlays();
    _drawer->show();
    // placeOverlays() lifted the floating button while the drawer was still hidden, so the drawer
    // must be raised again to cover it.
    _drawer->raise();
    // The keyboard starts on the drawer's first control; closing gives it back to the Folders button.
    _drawer->setFocus(Qt::PopupFocusReason);
    focusWithin(_drawer, true);
}

// The common way to close the drawer: the scrim, back(), the switch to wide mode and a click in
// the drawer's navigation come through here.
void CompactMailLayout::closeDrawer() {
    _drawer->hide();
}

bool CompactMailLayout::drawerOpen() const {
    // Qt counts a widget as visible only if its parents are too, so this is false while the page
    // itself is hidden.
    return _drawer->isVisible();
}

// Undoes one layer for each call. With a message open under the drawer in narrow mode, the first
// call closes the drawer, the second returns to the list and the third returns false, which leaves
// the key to the caller.
bool CompactMailLayout::back() {
    if (drawerOpen()) {
        closeDrawer();
        return true;
    }
    if (!_wide && controller().openedSummary()) {
        controller().backToList();
        return true;
    }
    return false;
}

void CompactMailLayout::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) && back()) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// `latest` is taken by value on purpose: the coroutine waits for the sheet, and a reference from
// the list's signal could be gone by the time it resumes.
QCoro::Task<void> CompactMailLayout::showMessageActions(model::MessageSummary latest) {
    const auto account = controller().accountFor(latest.key().accountId());
    QPointer<BottomSheet> sheet = new BottomSheet(this, latest.subject(), 1.0);
    sheet->setObjectName(QStringLiteral("messageActions"));
    // The subject in at most two lines, the account's address under it (none when it has gone).
    sheet->addHeader(latest.subject(), account ? account->email() : QString(), 2);
    // One id serves both labels. The action below negates seen() on the same copy, so it does what
    // the label said even if the message has changed while the sheet was open.
    if (latest.seen())
        sheet->addRow(QStringLiteral("mark_email_unread"), QStringLiteral("Mark unread"), toggleSeen);
    else
        sheet->addRow(QStringLiteral("mark_email_read"), QStringLiteral("Mark read"), toggleSeen);
    sheet->addRow(QStringLiteral("drive_file_move"), QStringLiteral("Move to folder"), moveToFolder);
    // The label is settled when the sheet opens; either wording leads to the same trash() call.
    sheet->addRow(QStringLiteral("delete"),
                  _home.controller().deletesForGood(latest) ? QStringLiteral("Delete for good")
                                                            : QStringLiteral("Move to Trash"),
                  moveToTrash);

    QPointer<CompactMailLayout> self(this);
    const int result = co_await awaitSheet(sheet);
    // The page may have been destroyed while the sheet was open. Nothing of it, not even
    // controller(), may be touched before this check.
    if (!self)
        co_return;
    switch (result) {
    case toggleSeen:
        co_await controller().setSeen(latest, !latest.seen());
        break;
    case moveToFolder:
        co_await _home.move(latest);
        break;
    case moveToTrash:
        co_await _home.trash(latest);
        break;
    // A result that matches no row, such as a sheet closed without a choice, changes nothing.
    default:
        break;
    }
}

} // namespace vostel::ui
