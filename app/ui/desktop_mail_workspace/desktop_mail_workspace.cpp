/*
 * Builds the desktop mail window out of a top bar, a navigation pane, a message list and a reader,
 * and keeps them in step with the mail controller. User input goes one way: clicks, shortcuts,
 * list keys and palette commands end in controller calls or in flows of MailHome, which are
 * launched without waiting for their result. News comes back through the controller's changed
 * signal, whose handler refreshes the panes and runs relayout. Layout follows from the current
 * width, the two dragged pane widths and whether a message is open. The focused conversation is
 * remembered by message key, not by row, so actions look the message up again before they touch
 * it.
 */
#include "desktop_mail_workspace.h"

#include "workspace_parts.h"

#include "app/async/shared_future.h"
#include "app/async/tasks.h"
#include "app/state/mail_controller.h"
#include "app/ui/mail_home/mail_home.h"
#include "app/ui/mail_widgets/mail_widgets.h"

#include <QAction>
#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QShortcut>
#include <QStyle>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

namespace vostel::ui {

using model::MailFilter;
using model::MessageKey;
using model::MessageSummary;
using model::ThreadPreview;

namespace {

// An already finished task, so that a command's run function can return the same type when there
// is nothing to do, for example after the workspace has gone.
QCoro::Task<void> nothing() {
    co_return;
}

// These words are used as keys, in listContext and in the palette's "filter-" ids, not as labels.
// A value outside the switch also reads as "all".
QString filterName(MailFilter filter) {
    switch (filter) {
    case MailFilter::unread:
        return QStringLiteral("unread");
    case MailFilter::starred:
        return QStringLiteral("starred");
    case MailFilter::all:
        break;
    }
    return QStringLiteral("all");
}

// The search field leaves the workspace's Control shortcuts to the workspace (some platforms bind
// Ctrl+K and Ctrl+F to line editing).
class SearchField : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    // Qt offers a shortcut key to the focused widget first as ShortcutOverride. Accepting it would
    // turn the key into plain text editing, so it is ignored, and returning true keeps QLineEdit
    // from accepting it after all. The modifiers must be exactly Control: Ctrl+Shift+K still goes
    // to the line edit.
    bool event(QEvent* event) override {
        if (event->type() == QEvent::ShortcutOverride) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (key->modifiers() == Qt::ControlModifier &&
                (key->key() == Qt::Key_N || key->key() == Qt::Key_F || key->key() == Qt::Key_K)) {
                event->ignore();
                return true;
            }
        }
        return QLineEdit::event(event);
    }
};

// The content area lifts off the page: the lowest container in light, a low one in dark.
QColor contentSurface() {
    const ColorScheme& s = currentScheme();
    return s.brightness == Brightness::light ? s.surfaceContainerLowest : s.surfaceContainerLow;
}

// These buttons show an icon without text, so the tooltip doubles as the name a screen reader
// speaks.
QToolButton* barButton(const QString& tip, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    button->setIconSize(QSize(22, 22));
    button->setFixedSize(40, 40);
    return button;
}

// The list is held in a local so that begin and end belong to the same container.
bool listed(const state::MailController& controller, const MessageKey& key) {
    const QList<MessageSummary> messages = controller.messages();
    return std::any_of(messages.begin(), messages.end(),
                       [&](const MessageSummary& m) { return m.key() == key; });
}

// Returns the message as the controller has it now, or nothing once it has left the list. Code
// that waited for the user, or was handed an older thread, acts on this copy instead of its own.
std::optional<MessageSummary> listedSummary(const state::MailController& controller, const MessageKey& key) {
    for (const MessageSummary& m : controller.messages())
        if (m.key() == key)
            return m;
    return std::nullopt;
}

} // namespace

// A pure function of its arguments, so the same window and pane widths give the same layout
// wherever it is asked for.
WorkspaceLayout DesktopMailWorkspace::layoutFor(int width, double navigationWidth, double listWidth) {
    WorkspaceLayout layout;
    layout.wideNavigation = width >= wideNavigationFrom;
    layout.sideBySideReader = width >= sideBySideFrom;
    // Navigation takes room from the list only while it stands beside it; as a drawer it lies on
    // top and costs nothing.
    const double reserved = layout.wideNavigation ? navigationWidth + dividerWidth : 0.0;
    // The inner clamp keeps bound at minList or more even when a small window makes the difference
    // tiny or negative. Without it the next clamp could get an upper limit below its lower one,
    // which std::clamp does not allow.
    const double bound = std::clamp(width - reserved - 2 * contentMargin - smallestReader, minList, maxList);
    layout.listWidth = int(std::clamp(listWidth, minList, bound));
    return layout;
}

// The order matters: relayout, reached through changed() at the end, uses the top bar, both panes,
// the dividers and the reader's back switch, so these must exist by then.
DesktopMailWorkspace::DesktopMailWorkspace(MailHome& home, QWidget* parent)
    : QWidget(parent), _controller(home.controller()), _home(&home) {
    setObjectName(QStringLiteral("desktopMailWorkspace"));
    // Without this attribute a QWidget subclass does not paint the background that its style sheet
    // gives it.
    setAttribute(Qt::WA_StyledBackground);
    // It takes the focus for its shortcuts, never as a Tab stop of its own.
    setFocusPolicy(Qt::ClickFocus);
    buildTopBar();

    _navigation = new detail::NavigationPane(*this, false, this);
    _navigationDivider = new detail::PaneDivider(
        QStringLiteral("Resize mailbox navigation"), [this](double delta) { dragNavigation(delta); }, this);
    auto* content = new QFrame(this);
    content->setObjectName(QStringLiteral("workspaceContent"));
    content->setAttribute(Qt::WA_StyledBackground);
    _content = content;
    _list = new detail::MessageListPane(*this, _content);
    connectList(_list->view());
    // Mouse events of a scroll area arrive at its viewport, not at the view, so the filter for
    // double clicks has to sit there.
    _listViewport = _list->view()->viewport();
    _listViewport->installEventFilter(this);
    _listDivider = new detail::PaneDivider(
        QStringLiteral("Resize message list"), [this](double delta) { dragList(delta); }, _content);
    // The reader gets a way to hand the keyboard back. It does nothing while the list is hidden,
    // as it is in a narrow window with a message open.
    detail::Reader reader = detail::makeReader(home, _content, [this]() {
        if (_list->isVisible())
            _list->view()->setFocus(Qt::OtherFocusReason);
    });
    _reader = reader.widget;
    // Kept because relayout calls it on each pass to show or hide the reader's back button.
    _readerShowBack = std::move(reader.setShowBack);
    // Where the keyboard goes when an overlay closes with nothing to go back to.
    _list->view()->setProperty("mainContent", true);

    // Global shortcuts: Control alone (a sequence with Shift or Alt does not match), repeats allowed.
    const std::pair<QKeySequence, void (DesktopMailWorkspace::*)()> shortcuts[] = {
        {QKeySequence(Qt::CTRL | Qt::Key_N), &DesktopMailWorkspace::compose},
        {QKeySequence(Qt::CTRL | Qt::Key_F), &DesktopMailWorkspace::focusSearch},
        {QKeySequence(Qt::CTRL | Qt::Key_K), nullptr},
        {QKeySequence(Qt::Key_F5), &DesktopMailWorkspace::refresh},
    };
    // The null action stands for the command palette: showCommands returns a task, so it does not
    // fit the table's void member pointers and is launched from a lambda.
    for (const auto& [keys, action] : shortcuts) {
        auto* shortcut = new QShortcut(keys, this);
        // The shortcuts work only while the focus is inside the workspace, so a dialog in its own
        // window keeps its keys. It also means they go dead when nothing here has the focus, which
        // is why focusContent brings it back.
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        shortcut->setAutoRepeat(true);
        // Remembered so that openDrawer and closeDrawer can switch them off and on together.
        _shortcuts << shortcut;
        if (action)
            connect(shortcut, &QShortcut::activated, this, action);
        else
            connect(shortcut, &QShortcut::activated, this, [this]() { async::launch(showCommands()); });
    }

    // The context is recorded and the field filled first, so the changed() call below sees no
    // change of context and only fills the panes.
    _lastContext = listContext();
    _search->setText(_controller.query());
    connect(&_controller, &state::MailController::changed, this, &DesktopMailWorkspace::changed);
    applyColors();
    changed();
}

DesktopMailWorkspace::~DesktopMailWorkspace() = default;

// Creates the widgets and their connections only. Icons and colours come from applyColors, and the
// placeholder, the enabled state and the avatar's account from updateTopBar.
void DesktopMailWorkspace::buildTopBar() {
    _topBar = new QWidget(this);
    _topBar->setObjectName(QStringLiteral("workspaceTopBar"));
    auto* row = new QHBoxLayout(_topBar);
    row->setContentsMargins(14, 10, 14, 8);
    row->setSpacing(6);

    _menu = barButton(QStringLiteral("Mailboxes and folders"), _topBar);
    connect(_menu, &QToolButton::clicked, this, &DesktopMailWorkspace::openDrawer);
    row->addWidget(_menu);

    _mark = new QLabel(_topBar);
    _mark->setFixedSize(30, 30);
    _mark->setAccessibleName(QStringLiteral("Vostel Mail"));
    row->addWidget(_mark);
    row->addSpacing(4);

    _title = new QLabel(QStringLiteral("Vostel Mail"), _topBar);
    _title->setFont(detail::textFont(19, 800));
    row->addWidget(_title);
    row->addSpacing(16);

    // The search box: magnifier, the field, and a clear button while it holds text.
    _searchBox = new QFrame(_topBar);
    _searchBox->setObjectName(QStringLiteral("searchBox"));
    _searchBox->setFixedHeight(44);
    auto* box = new QHBoxLayout(_searchBox);
    box->setContentsMargins(14, 0, 4, 0);
    box->setSpacing(6);
    _searchIcon = new QLabel(_searchBox);
    _searchIcon->setFixedSize(20, 20);
    box->addWidget(_searchIcon);
    _search = new SearchField(_searchBox);
    _search->setObjectName(QStringLiteral("desktop-mail-search"));
    _search->setMinimumWidth(120);
    box->addWidget(_search, 1);
    _clearSearch = new QToolButton(_searchBox);
    _clearSearch->setToolTip(QStringLiteral("Clear search"));
    _clearSearch->setAccessibleName(QStringLiteral("Clear search"));
    _clearSearch->setObjectName(QStringLiteral("clearSearch"));
    _clearSearch->setIconSize(QSize(18, 18));
    _clearSearch->setFixedSize(36, 36);
    // Starts hidden because an empty field has not sent textChanged yet; the handler below takes
    // over from there.
    _clearSearch->setVisible(false);
    box->addWidget(_clearSearch);
    // Clearing a line edit does not emit returnPressed, so the empty search has to be submitted
    // here, or the old results would stay behind an empty field.
    connect(_clearSearch, &QToolButton::clicked, this, [this]() {
        _search->clear();
        _search->setFocus(Qt::OtherFocusReason);
        async::launch(_controller.submitSearch(QString()));
    });
    // textChanged also fires for setText, so the button is right too when changed() puts the
    // controller's query into the field.
    connect(_search, &QLineEdit::textChanged, this,
            [this](const QString& text) { _clearSearch->setVisible(!text.isEmpty()); });
    connect(_search, &QLineEdit::returnPressed, this,
            [this]() { async::launch(_controller.submitSearch(_search->text())); });
    // The field itself draws no border; eventFilter turns its focus events into the ring of the
    // surrounding box.
    _search->installEventFilter(this);
    row->addWidget(_searchBox, 1);
    row->addSpacing(8);

    _refresh = barButton(QStringLiteral("Refresh mail (F5)"), _topBar);
    connect(_refresh, &QToolButton::clicked, this, &DesktopMailWorkspace::refresh);
    row->addWidget(_refresh);
    _commands = barButton(QStringLiteral("Commands (Ctrl K)"), _topBar);
    connect(_commands, &QToolButton::clicked, this, [this]() { async::launch(showCommands()); });
    row->addWidget(_commands);
    _account = barButton(QStringLiteral("Manage mail accounts"), _topBar);
    _avatar = new AccountAvatar(std::nullopt, 32, _account);
    // The avatar lies over the button as its child, so clicks have to pass through it to reach the
    // button.
    _avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Centres the avatar: a 32 pixel picture in a 40 pixel button leaves (40 - 32) / 2 = 4 on each
    // side.
    _avatar->move(4, 4);
    connect(_account, &QToolButton::clicked, this, &DesktopMailWorkspace::accounts);
    row->addWidget(_account);
}

// ---- View state ---------------------------------------------------------------------------------

void DesktopMailWorkspace::dragNavigation(double delta) {
    // The clamped width is what gets stored, so movement past a limit is dropped, and the test
    // below saves a relayout for each such step.
    const double width = std::clamp(_navigationWidth + delta, minNavigation, maxNavigation);
    if (width == _navigationWidth)
        return;
    _navigationWidth = width;
    relayout();
}

void DesktopMailWorkspace::dragList(double delta) {
    // Only the fixed limits apply here. layoutFor narrows the result further for the current
    // window without changing the stored width, so a list squeezed by a small window regains its
    // width when the window grows.
    const double width = std::clamp(_listWidth + delta, minList, maxList);
    if (width == _listWidth)
        return;
    _listWidth = width;
    relayout();
}

void DesktopMailWorkspace::setCompactRows(bool compact) {
    if (_compactRows == compact)
        return;
    _compactRows = compact;
    // The row height depends on this setting, so the list has to be refreshed at once; listKey
    // uses the same flag to work out scroll positions.
    _list->refresh();
}

// A single string that tells whether the list still shows the same thing: account, folder, filter
// and query. The NUL between the parts keeps them apart, as "ab" + "c" and "a" + "bc" would
// otherwise look equal. An asterisk stands for no active account.
QString DesktopMailWorkspace::listContext() const {
    const QChar nul(0);
    return _controller.activeAccountId().value_or(QStringLiteral("*")) + nul + _controller.folderPath() +
           nul + filterName(_controller.filter()) + nul + _controller.query();
}

// Computed afresh on each call instead of cached, so key handling and the drawer go by the same
// width that relayout would use.
WorkspaceLayout DesktopMailWorkspace::currentLayout() const {
    return layoutFor(width(), _navigationWidth, _listWidth);
}

void DesktopMailWorkspace::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    relayout();
}

// The top-level window is looked up here, since the workspace may be put into it after
// construction. The property marks the window, so showing the page again does not install the
// filter anew. A workspace that is its own window is left out.
void DesktopMailWorkspace::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    relayout();
    if (QWidget* w = window(); w && w != this && !w->property("workspaceFocusWatch").toBool()) {
        w->setProperty("workspaceFocusWatch", true);
        w->installEventFilter(this);
    }
    if (!_focusedOnce) {
        // Later shows leave the focus alone, so coming back to the page does not pull the keyboard
        // away from where the user left it.
        _focusedOnce = true;
        // The page takes keyboard focus; the list is where its keys do something.
        QTimer::singleShot(0, this, [this]() {
            if (_list->isVisible())
                _list->view()->setFocus(Qt::OtherFocusReason);
            else
                setFocus(Qt::OtherFocusReason);
        });
    }
}

// Places everything by hand from the current size, without a layout manager. It is safe to call
// repeatedly with nothing changed, and it runs on resize, show, pane drags and each controller
// change.
void DesktopMailWorkspace::relayout() {
    const int w = width(), h = height();
    const WorkspaceLayout layout = currentLayout();
    const int barHeight = _topBar->sizeHint().height();
    _topBar->setGeometry(0, 0, w, barHeight);
    // This comes before the drawer is closed below: closeDrawer gives the focus to the menu button
    // only if that is visible, and in the wide layout it must not be.
    _menu->setVisible(!layout.wideNavigation);
    _title->setVisible(w >= titleFrom);

    int x = 0;
    // Sizes are held at zero or more, here and below, because a very small window can be lower
    // than the bar or narrower than the margins.
    const int bodyTop = barHeight, bodyHeight = qMax(0, h - barHeight);
    if (layout.wideNavigation) {
        const int nav = int(_navigationWidth);
        _navigation->setGeometry(0, bodyTop, nav, bodyHeight);
        _navigationDivider->setGeometry(nav, bodyTop, dividerWidth, bodyHeight);
        x = nav + dividerWidth;
        // The fixed pane now shows what the drawer showed. Closing it here also turns the
        // shortcuts back on, which would otherwise stay off with no drawer in sight.
        if (drawerOpen())
            closeDrawer();
    }
    _navigation->setVisible(layout.wideNavigation);
    _navigationDivider->setVisible(layout.wideNavigation);

    const int m = contentMargin;
    _content->setGeometry(x + m, bodyTop + m, qMax(0, w - x - 2 * m), qMax(0, bodyHeight - 2 * m));
    const int cw = _content->width(), ch = _content->height();
    // With one pane, this alone decides whether the list or the reader is shown; side by side both
    // stay visible and it has no effect.
    const bool opened = _controller.openedSummary().has_value();
    if (layout.sideBySideReader) {
        _list->setGeometry(0, 0, layout.listWidth, ch);
        _listDivider->setGeometry(layout.listWidth, 0, dividerWidth, ch);
        _reader->setGeometry(layout.listWidth + dividerWidth, 0,
                             qMax(0, cw - layout.listWidth - dividerWidth), ch);
        _list->show();
        _listDivider->show();
        _reader->show();
    } else {
        _listDivider->hide();
        _list->setGeometry(0, 0, cw, ch);
        _reader->setGeometry(0, 0, cw, ch);
        // The focus is read before anything is hidden. Qt moves it away from a widget that gets
        // hidden, and then it could no longer be told which of the two had it.
        QWidget* focus = QApplication::focusWidget();
        const bool inList = focus && _list->isAncestorOf(focus);
        const bool inReader = focus && _reader->isAncestorOf(focus);
        // The one that goes is hidden first, so the two never hold the window's minimum together.
        (opened ? _list : _reader)->setVisible(false);
        (opened ? _reader : _list)->setVisible(true);
        // The keyboard follows the page that took the place of the other.
        if (opened && inList)
            focusWithin(_reader, true);
        else if (!opened && inReader)
            _list->view()->setFocus(Qt::OtherFocusReason);
    }
    // Side by side there is no list to go back to, as it stands next to the reader.
    _readerShowBack(!layout.sideBySideReader);
    if (_drawer)
        _drawer->setGeometry(rect());
}

// The wording speaks of all inboxes only with two or more accounts and none chosen; with a single
// account it stays at this folder even if none is active.
void DesktopMailWorkspace::updateTopBar() {
    const bool combined = !_controller.activeAccountId() && _controller.accounts().size() >= 2;
    _search->setPlaceholderText(combined ? QStringLiteral("Search all inboxes")
                                         : QStringLiteral("Search this folder"));
    _search->setAccessibleName(_search->placeholderText());
    // Mirrors the check in refresh(), so the button is grey whenever F5 would do nothing.
    _refresh->setEnabled(!_controller.loading());
    _avatar->setAccount(_controller.activeAccount());
}

// Gives the keyboard back to the list, or to the reader where the list is hidden. It steps aside
// for an overlay and for a visible widget that already has the focus, so it does not take the
// caret out of a field.
void DesktopMailWorkspace::focusContent() {
    if (!isVisible() || coveringOverlay(this))
        return;
    // Asks the window for its own focus widget, which Qt remembers even while the window is
    // inactive. The window itself counts as no focus.
    QWidget* focus = window()->focusWidget();
    if (focus && focus->isVisible() && focus != window())
        return;
    if (_list->isVisible())
        _list->view()->setFocus(Qt::OtherFocusReason);
    else
        focusWithin(_reader, true);
}

// Key events reach this after the focused child has left them unhandled, so a child that uses
// Escape itself comes first.
void DesktopMailWorkspace::keyPressEvent(QKeyEvent* event) {
    // Escape closes the reader where it stands in place of the list.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier &&
        !currentLayout().sideBySideReader && _controller.openedSummary()) {
        event->accept();
        _controller.backToList();
        return;
    }
    QWidget::keyPressEvent(event);
}

// One filter serves three objects: the list's viewport, the top-level window and the search field.
// Except for a double click on a draft, events go on to their receiver.
bool DesktopMailWorkspace::eventFilter(QObject* watched, QEvent* event) {
    // Back from a dialog or a flow that left no focus behind (a mail link composed before the
    // window had any): the keyboard returns to the main content, the shortcuts work again.
    if (_listViewport && watched == _listViewport.data() && event->type() == QEvent::MouseButtonDblClick &&
        _home) {
        // A double click on a saved draft continues it in the composer.
        const auto* click = static_cast<QMouseEvent*>(event);
        // Both the click position and indexAt use the viewport's coordinates, so nothing has to be
        // mapped.
        const QModelIndex index = _list->view()->indexAt(click->position().toPoint());
        // A row at or after conversationCount has no conversation behind it, so it must not be
        // passed to thread().
        if (index.isValid() && index.row() < _list->model()->conversationCount()) {
            const ThreadPreview thread = _list->model()->thread(index.row());
            if (_controller.isDraft(thread.latest())) {
                async::launch(_home->editDraft(thread.latest()));
                // Swallows the event, so the view does not act on the same double click as well.
                return true;
            }
        }
    }
    // The zero timer lets Qt finish the activation and restore the former focus first;
    // focusContent then acts only if none came back.
    if (watched == window() && event->type() == QEvent::WindowActivate)
        QTimer::singleShot(0, this, &DesktopMailWorkspace::focusContent);
    if (watched == _search && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        // The box shows the field's focus ring.
        _searchBox->setProperty("focused", event->type() == QEvent::FocusIn);
        // Qt does not evaluate style sheet selectors again when a dynamic property changes.
        // Without unpolish and polish the [focused="true"] rule would not take effect.
        _searchBox->style()->unpolish(_searchBox);
        _searchBox->style()->polish(_searchBox);
    }
    return QWidget::eventFilter(watched, event);
}

void DesktopMailWorkspace::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        applyColors();
}

// The surface colour stands for the whole scheme: as long as it is the same, nothing is rebuilt.
void DesktopMailWorkspace::applyColors() {
    const ColorScheme& s = currentScheme();
    if (_colorsFor == s.surface.rgba())
        return;
    // Has to be stored before setStyleSheet below. That call sends a StyleChange event, which
    // leads back here through changeEvent, and the test above then ends the second call at once.
    _colorsFor = s.surface.rgba();
    const QColor icon = s.onSurfaceVariant;
    _menu->setIcon(themedIcon(QStringLiteral("menu"), icon, 22));
    _refresh->setIcon(themedIcon(QStringLiteral("refresh"), icon, 22));
    _commands->setIcon(themedIcon(QStringLiteral("keyboard_command_key"), icon, 22));
    _searchIcon->setPixmap(iconPixmap(QStringLiteral("search"), icon, 20, devicePixelRatioF()));
    _clearSearch->setIcon(themedIcon(QStringLiteral("close"), icon, 18));
    QPixmap mark(QStringLiteral(":/vostel/vostel-mark.png"));
    const qreal dpr = devicePixelRatioF();
    // The picture is scaled in device pixels and then told its ratio. At a ratio of 2 it becomes
    // 60 by 60 pixels and still fills the 30 by 30 label, sharp instead of stretched.
    mark = mark.scaled(QSize(30, 30) * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    mark.setDevicePixelRatio(dpr);
    _mark->setPixmap(mark);
    // The search box has a transparent 2 pixel border from the start, so the focus ring changes
    // only its colour and the contents do not move.
    setStyleSheet(
        QStringLiteral(
            "QWidget#desktopMailWorkspace { background: %1; }"
            "QFrame#workspaceContent { background: %2; border: 1px solid %3; border-radius: 16px; }"
            "QFrame#searchBox { background: %4; border: 2px solid transparent; border-radius: 22px; }"
            "QFrame#searchBox[focused=\"true\"] { border-color: %5; }"
            "QLineEdit#desktop-mail-search, QLineEdit#desktop-mail-search:focus { background: transparent;"
            " border: none; padding: 0; font-size: 15px; }"
            "QToolButton#clearSearch { min-width: 36px; min-height: 36px; border-radius: 18px; }"
            // Scroll areas fill their content's background by default; the content area shows through.
            "QFrame#workspaceContent QScrollArea > QWidget > QWidget { background: transparent; }")
            .arg(s.surface.name(), contentSurface().name(), s.outlineVariant.name(),
                 s.surfaceContainerHigh.name(), s.primary.name()));
    // The panes take their colours by themselves. The drawer has a second navigation pane, which
    // exists only after it was first opened.
    _navigation->applyColors();
    if (_drawer)
        _drawer->pane()->applyColors();
    _list->applyColors();
}

// ---- Actions ------------------------------------------------------------------------------------

void DesktopMailWorkspace::focusSearch() {
    // The old query is selected after focusing, so typing replaces it.
    _search->setFocus(Qt::ShortcutFocusReason);
    _search->selectAll();
}

// The shortcut repeats while F5 is held down, so the test keeps one key press from asking for
// several refreshes.
void DesktopMailWorkspace::refresh() {
    if (!_controller.loading())
        async::launch(_controller.refresh());
}

// This and the next actions down to emptyFolder leave the whole flow, dialogs included, to
// MailHome. They do nothing when _home is null and do not wait for the flow to end.
void DesktopMailWorkspace::compose() {
    if (_home)
        async::launch(_home->compose(std::nullopt));
}

void DesktopMailWorkspace::accounts() {
    if (_home)
        async::launch(_home->accounts());
}

void DesktopMailWorkspace::signIn() {
    if (_home)
        async::launch(_home->signIn());
}

void DesktopMailWorkspace::move(const MessageSummary& summary) {
    if (_home)
        async::launch(_home->move(summary));
}

void DesktopMailWorkspace::trash(const MessageSummary& summary) {
    if (_home)
        async::launch(_home->trash(summary));
}

void DesktopMailWorkspace::emptyFolder(const model::MailFolder& folder) {
    if (_home)
        async::launch(_home->emptyFolder(folder));
}

// Builds a snapshot: titles, enabled states and the focused conversation are those of this moment.
// The run functions are called later, so those that need the workspace hold it through a QPointer
// and do nothing once it is gone. Those that need only the controller hold a plain pointer, so it
// must outlive the list.
QList<MailCommand> DesktopMailWorkspace::commands() {
    QPointer<DesktopMailWorkspace> self(this);
    state::MailController* c = &_controller;
    QList<MailCommand> list;
    list << MailCommand{
        .id = QStringLiteral("compose"),
        .title = QStringLiteral("New message"),
        .subtitle = QStringLiteral("Choose the sending mailbox"),
        .shortcut = QStringLiteral("Ctrl N"),
        .icon = QStringLiteral("edit"),
        .enabled = true,
        .run = [self]() { return self && self->_home ? self->_home->compose(std::nullopt) : nothing(); }};
    list << MailCommand{.id = QStringLiteral("search"),
                        .title = QStringLiteral("Search mail"),
                        .subtitle = QStringLiteral("Search the current folder or all inboxes"),
                        .shortcut = QStringLiteral("Ctrl F"),
                        .icon = QStringLiteral("search"),
                        .enabled = true,
                        .run = [self]() {
                            if (self)
                                self->focusSearch();
                            return nothing();
                        }};
    list << MailCommand{.id = QStringLiteral("refresh"),
                        .title = QStringLiteral("Refresh mail"),
                        .subtitle = QString(),
                        .shortcut = QStringLiteral("F5"),
                        .icon = QStringLiteral("refresh"),
                        .enabled = !_controller.loading(),
                        // Listed while idle, but a refresh may have started by the time it runs.
                        .run = [c]() { return c->loading() ? nothing() : c->refresh(); }};
    // The combined inbox is offered from two accounts on, the same limit that updateTopBar uses.
    // With one account it would show nothing different.
    const QList<model::MailAccount> accounts = _controller.accounts();
    if (accounts.size() >= 2)
        list << MailCommand{.id = QStringLiteral("unified"),
                            .title = QStringLiteral("All inboxes"),
                            .subtitle = QStringLiteral("Keep each mailbox identity separate"),
                            .shortcut = QString(),
                            .icon = QStringLiteral("all_inbox"),
                            .enabled = true,
                            .run = [c]() { return c->chooseAccount(std::nullopt); }};
    // An account without a label is listed by its address. The id is copied into the lambda
    // because the loop variable refers to a local list that is gone when the command runs.
    for (const model::MailAccount& a : accounts)
        list << MailCommand{.id = QStringLiteral("account-") + a.id(),
                            .title = a.label().isEmpty() ? a.email() : a.label(),
                            .subtitle = a.email(),
                            .shortcut = QString(),
                            .icon = QStringLiteral("account_circle"),
                            .enabled = true,
                            .run = [c, id = a.id()]() { return c->chooseAccount(id); }};
    const std::pair<MailFilter, const char*> filters[] = {
        {MailFilter::all, "All"}, {MailFilter::unread, "Unread"}, {MailFilter::starred, "Starred"}};
    // Gives, for instance, the id "filter-unread" with the title "Unread messages". The filter is
    // copied under a name of its own, for the lambda to keep.
    for (const auto& [filter, word] : filters)
        list << MailCommand{.id = QStringLiteral("filter-") + filterName(filter),
                            .title = QString::fromLatin1(word) + QStringLiteral(" messages"),
                            .subtitle = QString(),
                            .shortcut = QString(),
                            .icon = filter == MailFilter::starred ? QStringLiteral("star")
                                                                  : QStringLiteral("filter_list"),
                            .enabled = true,
                            .run = [c, f = filter]() { return c->setFilter(f); }};
    // The focused conversation's row keys, named for what they would do now.
    const int focusedRow = _focusedKey ? _list->model()->rowOf(*_focusedKey) : -1;
    // The row is -1 both when nothing is focused and when the focused message is no longer in the
    // model; the row commands are then left out.
    if (focusedRow >= 0) {
        const ThreadPreview thread = _list->model()->thread(focusedRow);
        const MessageSummary& latest = thread.latest();
        // While a change to this message is under way, the star and read entries are greyed. Trash
        // and the menu stay available.
        const bool pending = _controller.pendingKeys().contains(latest.key());
        // The lambda keeps a copy of the thread, but rowAction uses it just to find the message
        // and reads its current state again.
        const auto rowCommand = [&](const char* id, const QString& title, const char* keys, const char* icon,
                                    bool enabled, RowKeyAction action) {
            list << MailCommand{.id = QString::fromLatin1(id),
                                .title = title,
                                .subtitle = latest.subject(),
                                .shortcut = QString::fromLatin1(keys),
                                .icon = QString::fromLatin1(icon),
                                .enabled = enabled,
                                .run = [self, thread, action]() {
                                    if (self)
                                        self->rowAction(thread, action);
                                    return nothing();
                                }};
        };
        rowCommand("row-star", latest.starred() ? QStringLiteral("Remove star") : QStringLiteral("Add star"),
                   "S", "star", !pending, RowKeyAction::toggleStar);
        // One of the two entries is offered, depending on the message's state, although both keys
        // exist in the list.
        if (latest.seen())
            rowCommand("row-unread", QStringLiteral("Mark unread"), "Shift U", "mark_email_unread", !pending,
                       RowKeyAction::markUnread);
        else
            rowCommand("row-read", QStringLiteral("Mark read"), "U", "mark_email_read", !pending,
                       RowKeyAction::markRead);
        rowCommand("row-trash",
                   _controller.deletesForGood(latest) ? QStringLiteral("Delete for good")
                                                      : QStringLiteral("Move to Trash"),
                   "Delete", "delete", true, RowKeyAction::trash);
        rowCommand("row-menu", QStringLiteral("Message actions"), "Shift F10", "more_vert", true,
                   RowKeyAction::menu);
    }
    // Adds an entry for a trash or junk folder among the current ones, so without such a folder
    // there is none. The folder is captured by value, as the loop variable does not last until the
    // command runs.
    for (const model::MailFolder& f : _controller.currentFolders())
        if (f.kind() == model::FolderKind::trash || f.kind() == model::FolderKind::junk)
            list << MailCommand{
                .id = f.kind() == model::FolderKind::trash ? QStringLiteral("empty-trash")
                                                           : QStringLiteral("empty-junk"),
                .title = MailHome::emptyTitle(f),
                .subtitle = QStringLiteral("Delete every message in %1 for good").arg(f.name()),
                .shortcut = QString(),
                .icon = QStringLiteral("delete"),
                .enabled = true,
                .run = [self, f]() { return self && self->_home ? self->_home->emptyFolder(f) : nothing(); }};
    list << MailCommand{
        .id = QStringLiteral("accounts"),
        .title = QStringLiteral("Manage accounts"),
        .subtitle = QStringLiteral("Add, reconnect or remove a mailbox from this device"),
        .shortcut = QString(),
        .icon = QStringLiteral("manage_accounts"),
        .enabled = true,
        .run = [self]() { return self && self->_home ? self->_home->accounts() : nothing(); }};
    list << MailCommand{.id = QStringLiteral("settings"),
                        .title = QStringLiteral("Settings"),
                        .subtitle = QStringLiteral("Appearance, density and keyboard shortcuts"),
                        .shortcut = QString(),
                        .icon = QStringLiteral("settings"),
                        .enabled = true,
                        .run = [self]() {
                            if (self)
                                self->settings();
                            return nothing();
                        }};
    return list;
}

QCoro::Task<void> DesktopMailWorkspace::showCommands() {
    // Ctrl+K repeats while held down and the button leads here too, so a palette that is already
    // showing ends the call. Otherwise several would pile up.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<detail::CommandPalette*>(w) && w->isVisible())
            co_return;
    auto shown = showMailCommandPalette(this, commands());
    // Nothing after this wait touches the workspace, so it may be closed while the palette is
    // open.
    co_await std::move(shown);
}

// Keeps a single settings dialog: asking again brings the open one to the front.
void DesktopMailWorkspace::settings() {
    if (_settings) {
        _settings->raise();
        return;
    }
    _settings = new detail::SettingsDialog(*this);
    // The dialog deletes itself on closing, so _settings must read as null again after that, or
    // the test above would raise a dead dialog.
    _settings->setAttribute(Qt::WA_DeleteOnClose);
    _settings->open();
}

void DesktopMailWorkspace::openDrawer() {
    // In the wide layout the navigation is already in view, and relayout would close the drawer
    // again on its next pass.
    if (currentLayout().wideNavigation)
        return;
    // Created on first use and kept afterwards, since closing only hides it. That is why other
    // methods test the pointer as well as its visibility.
    if (!_drawer)
        _drawer = new detail::NavigationDrawer(*this);
    _drawer->present();
    // The drawer is modal: the workspace's shortcuts do not act behind it.
    for (QShortcut* shortcut : _shortcuts)
        shortcut->setEnabled(false);
}

// Does nothing unless the drawer is showing, so it can be called at any time. Hiding the drawer by
// another route would leave the shortcuts disabled.
void DesktopMailWorkspace::closeDrawer() {
    if (_drawer && _drawer->isVisible()) {
        _drawer->hide();
        for (QShortcut* shortcut : _shortcuts)
            shortcut->setEnabled(true);
        // The focus returns to the button that opened the drawer, except when relayout has just
        // hidden it for the wide layout.
        if (_menu->isVisible())
            _menu->setFocus(Qt::OtherFocusReason);
    }
}

bool DesktopMailWorkspace::drawerOpen() const {
    return _drawer && _drawer->isVisible();
}

// Null until the drawer has been opened for the first time.
detail::NavigationPane* DesktopMailWorkspace::drawerPane() const {
    return _drawer ? _drawer->pane() : nullptr;
}

QListView* DesktopMailWorkspace::messageList() const {
    return _list->view();
}

detail::SettingsDialog* DesktopMailWorkspace::settingsDialog() const {
    return _settings;
}

// ---- Message list -------------------------------------------------------------------------------

void DesktopMailWorkspace::connectList(detail::MessageListView* view) {
    connect(view, &detail::MessageListView::openRequested, this, &DesktopMailWorkspace::open);
    connect(view, &detail::MessageListView::menuRequested, this,
            [this](const ThreadPreview& thread, QPoint at) { async::launch(rowMenu(thread, at)); });
    connect(view, &detail::MessageListView::starToggled, this,
            [this](const MessageSummary& latest, bool starred) {
                // A star change that is still under way is not sent a second time; the click is
                // dropped, not queued.
                if (!_controller.pendingKeys().contains(latest.key()))
                    async::launch(_controller.setStarred(latest, starred));
            });
    connect(view, &detail::MessageListView::loadMoreRequested, this,
            [this]() { async::launch(_controller.loadMore()); });
    // The event belongs to the view and is valid only during the signal, so this connection must
    // stay direct. Accepting it tells the view that the key was used.
    connect(view, &detail::MessageListView::keyPressed, this, [this](QKeyEvent* event) {
        if (listKey(event))
            event->accept();
    });
    // Follows the view when its current row changes. Since setFocusedKey may itself change the
    // current row, the comparison keeps the two from calling each other in circles.
    connect(view, &detail::MessageListView::currentConversationChanged, this, [this](const MessageKey& key) {
        if (_focusedKey != key)
            setFocusedKey(key);
    });
}

// The key is stored before the view is touched, so a signal sent back from the view finds the new
// value. Clearing the key also clears the view's current row; setting one leaves moving the view
// to the caller.
void DesktopMailWorkspace::setFocusedKey(std::optional<MessageKey> key) {
    if (_focusedKey == key)
        return;
    _focusedKey = std::move(key);
    _list->model()->setFocused(_focusedKey);
    if (!_focusedKey && _list->view()->currentIndex().isValid())
        _list->view()->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
}

void DesktopMailWorkspace::open(const ThreadPreview& thread) {
    const MessageSummary& latest = thread.latest();
    // The thread may come from a list that has changed since, so a message that is no longer
    // listed, or whose account is gone, is not opened.
    if (!listed(_controller, latest.key()) || !_controller.accountFor(latest.key().accountId()))
        return;
    setFocusedKey(latest.key());
    const int row = _list->model()->rowOf(latest.key());
    if (row >= 0 && _list->isVisible()) {
        // The list takes the focus before the thread opens. In a narrow window relayout later
        // swaps it for the reader, and it moves the keyboard on only if it finds it in the list.
        _list->view()->setFocus(Qt::OtherFocusReason);
        _list->view()->selectionModel()->setCurrentIndex(_list->model()->index(row),
                                                         QItemSelectionModel::NoUpdate);
    }
    async::launch(_controller.openThread(thread));
}

// Takes its arguments by value because the coroutine waits for the menu: references into the
// caller would be dead by the time it goes on.
QCoro::Task<void> DesktopMailWorkspace::rowMenu(ThreadPreview thread, QPoint globalPosition) {
    const MessageSummary latest = thread.latest();
    const auto account = _controller.accountFor(latest.key().accountId());
    if (!account)
        co_return;
    // The menu is a child of the workspace and can be destroyed with it during the wait, hence the
    // guarded pointer.
    QPointer<QMenu> menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("messageRowMenu"));
    const ColorScheme& colors = currentScheme();
    menu->setStyleSheet(
        QStringLiteral("QMenu { background: %1; color: %2; border-radius: 8px; padding: 6px 0; }"
                       "QMenu::item { min-height: 48px; max-height: 48px; padding: 0 28px 0 20px; }"
                       "QMenu::item:selected { background: %3; }"
                       "QMenu::item:disabled { color: %4; }")
            .arg(colors.surfaceContainer.name(), colors.onSurface.name(),
                 colors.surfaceContainerHighest.name(), colors.onSurfaceVariant.name()));
    // The first line is a disabled entry that names the mailbox, which matters where several
    // accounts share one list. It cannot be chosen.
    QAction* email = menu->addAction(account->email());
    email->setEnabled(false);
    if (_controller.isDraft(latest))
        menu->addAction(QStringLiteral("Edit draft"))->setData(QStringLiteral("edit"));
    const std::pair<QString, QString> entries[] = {
        {latest.seen() ? QStringLiteral("Mark unread") : QStringLiteral("Mark read"), QStringLiteral("seen")},
        {latest.starred() ? QStringLiteral("Remove star") : QStringLiteral("Add star"),
         QStringLiteral("star")},
        {QStringLiteral("Move to folder\u2026"), QStringLiteral("move")},
        {_controller.deletesForGood(latest) ? QStringLiteral("Delete for good")
                                            : QStringLiteral("Move to Trash"),
         QStringLiteral("trash")},
    };
    for (const auto& [text, value] : entries)
        menu->addAction(text)->setData(value);

    // The menu's answer: the chosen entry, or nothing once it has closed without one.
    auto answer = std::make_shared<async::Completer<QString>>();
    // The entry's data string is the answer, so the visible text can change with the message's
    // state without touching the code below.
    connect(menu.data(), &QMenu::triggered, menu.data(),
            [answer](QAction* action) { answer->complete(action->data().toString()); });
    // Qt hides the menu before it reports the chosen action. Answering right here would make each
    // choice look like a cancel, so the empty answer waits for the next turn of the event loop,
    // and the first answer has to stand.
    connect(menu.data(), &QMenu::aboutToHide, menu.data(),
            [answer]() { QTimer::singleShot(0, [answer]() { answer->complete(QString()); }); });
    // If the menu is destroyed without hiding first, this still completes the answer; otherwise
    // the coroutine would wait forever.
    connect(menu.data(), &QObject::destroyed, [answer]() { answer->complete(QString()); });
    QPointer<DesktopMailWorkspace> self(this);
    menu->popup(globalPosition);
    auto waiting = answer->future();
    const QString choice = co_await waiting;
    if (menu)
        menu->deleteLater();
    // self is tested first because isVisible() already needs a living workspace. An empty choice
    // means the menu was closed without one.
    if (!self || choice.isEmpty() || !isVisible())
        co_return;
    // The list may have changed while the menu was open.
    const std::optional<MessageSummary> current = listedSummary(_controller, latest.key());
    if (!current || !_controller.accountFor(latest.key().accountId()))
        co_return;
    // The new value is the opposite of what the menu showed, not of the current state. If the
    // message was read elsewhere while "Mark read" was on offer, the choice still marks it read
    // instead of flipping it back.
    if (choice == QLatin1String("seen"))
        async::launch(_controller.setSeen(*current, !latest.seen()));
    else if (choice == QLatin1String("star"))
        async::launch(_controller.setStarred(*current, !latest.starred()));
    else if (choice == QLatin1String("move"))
        move(*current);
    else if (choice == QLatin1String("trash"))
        trash(*current);
    else if (choice == QLatin1String("edit") && _home)
        async::launch(_home->editDraft(*current));
}

// The common path for the list's keys and the palette's row commands. The given thread may be old,
// so only its key is used to fetch the current message, and nothing happens if that is gone.
void DesktopMailWorkspace::rowAction(const ThreadPreview& thread, RowKeyAction action) {
    const std::optional<MessageSummary> latest = listedSummary(_controller, thread.latest().key());
    if (!latest || !_controller.accountFor(latest->key().accountId()))
        return;
    // A change already on its way is not asked for again (the menu greys its entries the same way).
    const bool pending = _controller.pendingKeys().contains(latest->key());
    switch (action) {
    case RowKeyAction::toggleStar:
        if (!pending)
            async::launch(_controller.setStarred(*latest, !latest->starred()));
        break;
    case RowKeyAction::markRead:
    case RowKeyAction::markUnread:
        // Asks for a change only if there is one: on a read message markRead compares true with
        // true and stops, while markUnread compares true with false and goes on.
        if (!pending && latest->seen() != (action == RowKeyAction::markRead))
            async::launch(_controller.setSeen(*latest, action == RowKeyAction::markRead));
        break;
    case RowKeyAction::trash:
        trash(*latest);
        break;
    case RowKeyAction::menu: {
        // The menu opens at the row, as a right click on it would.
        QListView* view = _list->view();
        const int row = _list->model()->rowOf(latest->key());
        // An empty rectangle means that the row is not in the model; the menu then opens in the
        // middle of the list.
        const QRect rect = row >= 0 ? view->visualRect(_list->model()->index(row)) : QRect();
        // A third across and half way down the row. A row 300 wide and 60 high at (0, 120) gives
        // (100, 150), in viewport coordinates until mapToGlobal below.
        const QPoint at = rect.isValid() ? rect.topLeft() + QPoint(rect.width() / 3, rect.height() / 2)
                                         : view->viewport()->rect().center();
        async::launch(rowMenu(thread, view->viewport()->mapToGlobal(at)));
        break;
    }
    case RowKeyAction::none:
        break;
    }
}

// Returns whether the key was used; false leaves the event unaccepted. Held keys are refused, so
// one long press cannot trash or toggle several messages in a row.
bool DesktopMailWorkspace::listKey(QKeyEvent* event) {
    if (event->type() != QEvent::KeyPress || event->isAutoRepeat())
        return false;
    detail::MessageListModel* model = _list->model();
    const int count = model->conversationCount();
    if (count == 0)
        return false;
    // Found again from the key on each press, as rows may have shifted since. With -1, Enter and
    // the action keys are left unused, while the movement keys start at the top.
    const int index = _focusedKey ? model->rowOf(*_focusedKey) : -1;
    const int key = event->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        if (index == -1)
            return false;
        const ThreadPreview thread = model->thread(index);
        // Enter on a draft continues it in the composer, just as a double click does, instead of
        // showing it in the reader.
        if (_controller.isDraft(thread.latest()) && _home)
            async::launch(_home->editDraft(thread.latest()));
        else
            open(thread);
        return true;
    }
    // Row actions are looked up together with the modifiers and before the movement keys, so a key
    // that has an action does not also move the focus.
    if (const RowKeyAction action = rowKeyAction(key, event->modifiers()); action != RowKeyAction::none) {
        if (index == -1)
            return false;
        rowAction(model->thread(index), action);
        return true;
    }
    int next;
    switch (key) {
    case Qt::Key_Home:
        next = 0;
        break;
    case Qt::Key_End:
        next = count - 1;
        break;
    case Qt::Key_Down:
        // Stops at the ends instead of wrapping: with five conversations, Down on row 4 gives 5,
        // cut back to 4. With no focus it starts at row 0.
        next = index == -1 ? 0 : std::clamp(index + 1, 0, count - 1);
        break;
    case Qt::Key_Up:
        next = index == -1 ? 0 : std::clamp(index - 1, 0, count - 1);
        break;
    default:
        return false;
    }
    const MessageKey target = model->thread(next).latest().key();
    setFocusedKey(target);
    // Jump near the row at once (rows share one height), then centre it once it is laid out.
    QScrollBar* bar = _list->view()->verticalScrollBar();
    // The height depends on the density and on whether the list mixes accounts, so both are passed
    // on. At a height of 70, row 10 would give a scroll position of 700, limited to the bar's
    // maximum.
    const int rowHeight = detail::RowGeometry::height(_compactRows, model->state().combined);
    bar->setValue(std::clamp(next * rowHeight, 0, bar->maximum()));
    QPointer<DesktopMailWorkspace> self(this);
    // The key is captured instead of the row number, so the step still finds the right message if
    // rows are added or removed before it runs.
    QTimer::singleShot(0, this, [self, target]() {
        // Not when the list moved on meanwhile (another key, or a new folder, filter or search).
        if (self && self->isVisible() && self->_focusedKey == target)
            self->scrollRowIntoView(target);
    });
    return true;
}

void DesktopMailWorkspace::scrollRowIntoView(MessageKey key) {
    detail::MessageListModel* model = _list->model();
    const int row = model->rowOf(key);
    // The model and the controller are both asked, since the controller's list can change before
    // the model has been refreshed.
    if (row < 0 || !listed(_controller, key))
        return;
    QListView* view = _list->view();
    const QModelIndex index = model->index(row);
    if (view->isVisible())
        view->setFocus(Qt::OtherFocusReason);
    // NoUpdate moves the current row without selecting it. The signal this may send back changes
    // nothing when the key is already the focused one.
    view->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    const QRect rect = view->visualRect(index);
    QScrollBar* bar = view->verticalScrollBar();
    // visualRect is relative to the viewport, so the bar's value is added to get a position in the
    // whole list. With the bar at 500, a row centred at 90 and a viewport 400 high, the target is
    // 500 + 90 - 200 = 390.
    const int target =
        std::clamp(bar->value() + rect.center().y() - view->viewport()->height() / 2, 0, bar->maximum());
    _list->scrollTo(target, 100);
}

// Handles each change signal in full, without asking what changed. It also runs once from the
// constructor to fill the panes.
void DesktopMailWorkspace::changed() {
    const QString context = listContext();
    // A new account, folder, filter or query drops the focused conversation and puts the
    // controller's query into the field. In the same context the field is left alone, so a mere
    // refresh does not wipe out a search that is still being typed.
    if (context != _lastContext) {
        _lastContext = context;
        setFocusedKey(std::nullopt);
        _search->setText(_controller.query());
    }
    _list->refresh();
    _navigation->refresh();
    if (_drawer)
        _drawer->pane()->refresh();
    updateTopBar();
    // Needed even though the size is unchanged: a message may have been opened or closed, and in a
    // narrow window that decides between list and reader.
    relayout();
}

} // namespace vostel::ui
