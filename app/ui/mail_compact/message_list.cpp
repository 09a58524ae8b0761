// The compact message list: search field, filter chips, banners, and the pullable conversation
// list or empty state.
#include "mail_compact.h"

#include "app/async/tasks.h"
#include "app/state/mail_controller.h"
#include "app/ui/mail_home/mail_home.h"
#include "app/ui/mail_widgets/accessibility.h"
#include "app/ui/mail_widgets/mail_widgets.h"
#include "app/ui/theme/theme.h"

#include <QAction>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace vostel::ui {

using model::MailFilter;

namespace {

constexpr int longPressMs = 500;
// Distances are Manhattan lengths and must exceed this: a finger that ends 5 across and 5 down
// (10) still taps, while 6 across and 5 down (11) counts as a move, which stops the long press and
// cancels the tap.
constexpr int moveSlop = 10;

// The object name is what the `QFrame#...` selectors in `applyColors` match, so a renamed banner
// needs its style sheet changed with it.
QWidget* banner(QWidget* parent, const QString& objectName) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(objectName);
    frame->setAttribute(Qt::WA_StyledBackground);
    return frame;
}

} // namespace

// Builds the widgets top to bottom, then colours and fills them. `applyColors` and `refresh` use
// the chips, banners, model, view and empty page without null checks, so both calls have to stay
// at the end. `refresh` also reads the controller through `layout`, which must therefore be able
// to answer `controller()` before this list is constructed.
CompactMessageList::CompactMessageList(CompactMailLayout& layout, QWidget* parent)
    : QWidget(parent), _layout(layout), _longPress(new QTimer(this)) {
    setObjectName(QStringLiteral("messageList"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Search field.
    _searchRow = new QWidget(this);
    auto* searchLine = new QHBoxLayout(_searchRow);
    searchLine->setContentsMargins(16, 8, 8, 4);
    searchLine->setSpacing(4);
    _search = new QLineEdit(_searchRow);
    _search->setObjectName(QStringLiteral("searchField"));
    _searchIcon = _search->addAction(QIcon(), QLineEdit::LeadingPosition);
    // The magnifier runs the search, and says so.
    _searchIcon->setText(QStringLiteral("Search"));
    _searchIcon->setToolTip(QStringLiteral("Search"));
    connect(_searchIcon, &QAction::triggered, this,
            [this]() { async::launch(_layout.controller().submitSearch(_search->text())); });
    _search->setClearButtonEnabled(false);
    searchLine->addWidget(_search, 1);
    _closeSearch = new QToolButton(_searchRow);
    _closeSearch->setToolTip(QStringLiteral("Close search"));
    _closeSearch->setAccessibleName(QStringLiteral("Close search"));
    searchLine->addWidget(_closeSearch);
    _searchRow->hide();
    column->addWidget(_searchRow);
    connect(_search, &QLineEdit::returnPressed, this,
            [this]() { async::launch(_layout.controller().submitSearch(_search->text())); });
    // Clearing the field does not emit `returnPressed`, so the empty search is submitted
    // explicitly; without that the list would keep showing the results of the old query behind a
    // hidden field.
    connect(_closeSearch, &QToolButton::clicked, this, [this]() {
        setSearching(false);
        _search->clear();
        async::launch(_layout.controller().submitSearch(QString()));
    });

    // Filter chips.
    auto* chipRow = new QHBoxLayout;
    chipRow->setContentsMargins(16, 8, 16, 8);
    chipRow->setSpacing(8);
    // The order matters: `refresh` finds the filter of a chip by its position in `_chips`, using
    // an array of its own in the same order. A new chip has to be added to both.
    const std::pair<QString, MailFilter> chips[] = {{QStringLiteral("All"), MailFilter::all},
                                                    {QStringLiteral("Unread"), MailFilter::unread},
                                                    {QStringLiteral("Starred"), MailFilter::starred}};
    for (const auto& [text, filter] : chips) {
        auto* chip = new QPushButton(text, this);
        chip->setObjectName(QStringLiteral("filterChip"));
        chip->setCheckable(true);
        chip->setAccessibleName(text);
        exposeButtonAs(chip, QAccessible::RadioButton); // one filter of three
        // A checkable button toggles itself before `clicked` arrives. With All active, a click on
        // Unread would leave two chips checked, so `refresh` first restores what the controller
        // holds; the new selection appears with a refresh after the filter has changed. The filter
        // is captured by value because the array it comes from ends with the constructor.
        connect(chip, &QPushButton::clicked, this, [this, f = filter]() {
            refresh(); // the selection follows the controller
            async::launch(_layout.controller().setFilter(f));
        });
        chipRow->addWidget(chip);
        _chips << chip;
    }
    chipRow->addStretch(1);
    column->addLayout(chipRow);

    buildBanners(column);

    auto* divider = new QFrame(this);
    divider->setProperty("role", QStringLiteral("divider"));
    column->addWidget(divider);

    // Sits in the column above the stack, so the height that `setPull` gives it pushes the list or
    // empty state down.
    _pullIndicator = new QLabel(this);
    _pullIndicator->setObjectName(QStringLiteral("pullIndicator"));
    _pullIndicator->setAlignment(Qt::AlignCenter);
    _pullIndicator->setFixedHeight(0);
    _pullIndicator->hide();
    column->addWidget(_pullIndicator);

    _stack = new QStackedWidget(this);
    column->addWidget(_stack, 1);

    _progressPage = new QWidget(_stack);
    auto* progressColumn = new QVBoxLayout(_progressPage);
    progressColumn->addStretch(1);
    _progress = new QProgressBar(_progressPage);
    // An empty range makes the bar a busy indicator without a percentage.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setFixedWidth(160);
    _progress->setAccessibleName(QStringLiteral("Refreshing mail"));
    progressColumn->addWidget(_progress, 0, Qt::AlignCenter);
    progressColumn->addStretch(1);
    _stack->addWidget(_progressPage);

    _model = new ConversationModel(this);
    _delegate = new ConversationDelegate(this);
    _view = new QListView(_stack);
    _view->setObjectName(QStringLiteral("conversationList"));
    _view->setAccessibleName(QStringLiteral("Messages"));
    _view->setModel(_model);
    _view->setItemDelegate(_delegate);
    _view->setFrameShape(QFrame::NoFrame);
    // Without a selection, the current index marks the row that the keys act on; the event filter
    // sets it on each left press that hits a row.
    _view->setSelectionMode(QAbstractItemView::NoSelection);
    _view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _view->setMouseTracking(true);
    _view->viewport()->setAttribute(Qt::WA_Hover);
    // Rows are painted on the surface colour; the space below them (the tail, a short list) matches.
    _view->viewport()->setBackgroundRole(QPalette::Window);
    // Two filters for two kinds of input: pointer events go to the viewport, key presses to the
    // view that has the focus. `eventFilter` tells them apart by the watched object.
    _view->viewport()->installEventFilter(this);
    _view->installEventFilter(this);
    _stack->addWidget(_view);
    // The event filter consumes left taps before the view sees them, so this connection is what
    // lets keyboard activation open a row.
    connect(_view, &QListView::activated, this, [this](const QModelIndex& index) { pressRow(index, false); });

    _emptyPage = new QScrollArea(_stack);
    _emptyPage->setFocusPolicy(Qt::NoFocus); // no stop of its own around the empty state
    _emptyPage->setObjectName(QStringLiteral("emptyPage"));
    _emptyPage->setWidgetResizable(true);
    _emptyPage->setFrameShape(QFrame::NoFrame);
    // `QScrollArea::setWidget` turns on background filling for its content; the second selector
    // reaches that content widget and keeps it transparent.
    _emptyPage->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    // The layout is in place before `setWidget`, as QScrollArea requires, and the scroll area then
    // owns the holder. The stretch stays last: `updateEmpty` inserts the empty state at index 0,
    // above it.
    auto* emptyHolder = new QWidget;
    auto* emptyColumn = new QVBoxLayout(emptyHolder);
    emptyColumn->setContentsMargins(0, 0, 0, 0);
    emptyColumn->addStretch(1);
    _emptyPage->setWidget(emptyHolder);
    // The empty page gets the same filter so that pulling down refreshes even when there are no
    // rows.
    _emptyPage->viewport()->installEventFilter(this);
    _stack->addWidget(_emptyPage);

    _longPress->setSingleShot(true);
    _longPress->setInterval(longPressMs);
    // The persistent index turns invalid if the pressed row is removed while the finger is down,
    // and then nothing opens. `_longPressed` is set before the signal goes out, so the release
    // that follows does not also open the conversation, even if it arrives while the menu request
    // is being handled.
    connect(_longPress, &QTimer::timeout, this, [this]() {
        if (!_pressed.isValid() || _pull > 0)
            return;
        _longPressed = true;
        pressRow(_pressed, true);
    });
    applyColors();
    refresh();
}

// Needs the widgets of `buildBanners` and the chips. The check mark on the selected chip is not
// tinted here but in `refresh`, so a theme change needs both calls.
void CompactMessageList::applyColors() {
    const ColorScheme& s = currentScheme();
    _searchIcon->setIcon(themedIcon(QStringLiteral("search"), s.onSurfaceVariant));
    _closeSearch->setIcon(themedIcon(QStringLiteral("close"), s.onSurfaceVariant));
    for (QPushButton* chip : _chips)
        chip->setStyleSheet(
            QStringLiteral(
                "QPushButton { min-height: 32px; max-height: 32px; padding: 0 14px; border-radius: 8px; "
                "color: %1; border: 1px solid %2; }"
                "QPushButton:checked { background: %3; color: %4; border: none; }")
                .arg(s.onSurfaceVariant.name(), s.outline.name(), s.secondaryContainer.name(),
                     s.onSecondaryContainer.name()));
    // QLabel derives from QFrame, so the background rule names the banner; a plain `QFrame` rule
    // would also paint the labels inside it.
    _attention->setStyleSheet(QStringLiteral("QFrame#attentionBanner { background: %1; border-radius: 12px; }"
                                             "QFrame#attentionBanner QLabel { color: %2; }")
                                  .arg(s.errorContainer.name(), s.onErrorContainer.name()));
    _attentionIcon->setPixmap(
        iconPixmap(QStringLiteral("info"), s.onErrorContainer, 20, devicePixelRatioF()));
    _attentionAccounts->setStyleSheet(QStringLiteral("color: %1;").arg(s.onErrorContainer.name()));
    _status->setStyleSheet(QStringLiteral("QFrame#statusBanner { background: %1; border-radius: 12px; }"
                                          "QFrame#statusBanner QLabel { color: %2; }")
                               .arg(s.secondaryContainer.name(), s.onSecondaryContainer.name()));
    _dismiss->setIcon(themedIcon(QStringLiteral("close"), s.onSecondaryContainer));
}

// Creates the attention, notice and status banners and adds them to `column` in that order. Texts
// and visibility come later from `refresh`, which shows or hides the holder around each banner and
// never the banner itself.
void CompactMessageList::buildBanners(QVBoxLayout* column) {
    _attention = banner(this, QStringLiteral("attentionBanner"));
    auto* attention = new QHBoxLayout(_attention);
    attention->setContentsMargins(14, 4, 4, 4);
    attention->setSpacing(10);
    _attentionIcon = new QLabel(_attention);
    attention->addWidget(_attentionIcon);
    attention->addWidget(new QLabel(QStringLiteral("Some accounts need attention"), _attention), 1);
    _attentionAccounts = new QPushButton(QStringLiteral("Accounts"), _attention);
    _attentionAccounts->setProperty("variant", QStringLiteral("text"));
    connect(_attentionAccounts, &QPushButton::clicked, this,
            [this]() { async::launch(_layout.home().accounts()); });
    attention->addWidget(_attentionAccounts);

    _notice = plainTextLabel(QString(), this);
    _notice->setObjectName(QStringLiteral("noticeText"));
    _notice->setProperty("role", QStringLiteral("error"));
    _notice->setWordWrap(true);
    _notice->setContentsMargins(16, 4, 16, 4);

    _status = banner(this, QStringLiteral("statusBanner"));
    auto* status = new QHBoxLayout(_status);
    status->setContentsMargins(14, 4, 4, 4);
    status->setSpacing(10);
    _statusText = plainTextLabel(QString(), _status);
    _statusText->setWordWrap(true);
    status->addWidget(_statusText, 1);
    _dismiss = new QToolButton(_status);
    _dismiss->setToolTip(QStringLiteral("Dismiss notice"));
    _dismiss->setAccessibleName(QStringLiteral("Dismiss notice"));
    connect(_dismiss, &QToolButton::clicked, this, [this]() { _layout.controller().clearNotice(); });
    status->addWidget(_dismiss);

    // Each banner sits in a holder that carries its spacing, so hidden banners leave no gap.
    for (QWidget* w : {_attention, static_cast<QWidget*>(_notice), _status}) {
        // Adding the banner to this layout makes the holder its parent, which is why `refresh` can
        // reach the holder with `parentWidget()`. An extra widget placed between the two would
        // break that.
        auto* holder = new QWidget(this);
        auto* line = new QHBoxLayout(holder);
        // The notice has side margins of 16 of its own, so its holder adds none; the two framed
        // banners are inset by 12. The 8 below disappears together with the holder.
        line->setContentsMargins(w == _notice ? 0 : 12, 0, w == _notice ? 0 : 12, 8);
        line->addWidget(w);
        column->addWidget(holder);
        holder->hide();
    }
}

// Only shows or hides the field; it neither runs nor ends a search, and hiding keeps the text. The
// close button therefore clears and submits by itself. The row is made visible before the focus is
// set because a hidden field cannot take it, and the text is selected so that typing replaces the
// previous search.
void CompactMessageList::setSearching(bool searching) {
    _searching = searching;
    _searchRow->setVisible(searching);
    if (searching) {
        _search->setFocus(Qt::OtherFocusReason);
        _search->selectAll();
    }
}

// Read from the current stack page, so it reports the choice `refresh` made last rather than the
// controller's present state.
QString CompactMessageList::body() const {
    QWidget* w = _stack->currentWidget();
    if (w == _progressPage)
        return QStringLiteral("progress");
    if (w == _view)
        return QStringLiteral("list");
    return QStringLiteral("empty");
}

// The first match wins: notice, then search, then filter, then the plain folder. With the Unread
// filter on and a search that finds nothing, the title is "No matching messages". Only the notice
// case asks for a retry button; the others vary their message by whether any account has errors.
CompactMessageList::EmptyText CompactMessageList::emptyText() const {
    const state::MailController& c = _layout.controller();
    const QString message =
        c.accountErrors().isEmpty()
            ? QStringLiteral("Pull down to refresh your mail.")
            : QStringLiteral("Some accounts could not be refreshed. Open Accounts to reconnect them.");
    const QString read = QStringLiteral("mark_email_read");
    if (c.notice())
        return {QStringLiteral("Your mail needs a moment"), *c.notice(), QStringLiteral("cloud_off"), true};
    if (!c.query().isEmpty())
        return {QStringLiteral("No matching messages"), message, read};
    if (c.filter() == MailFilter::unread)
        return {QStringLiteral("No unread messages"), message, read};
    if (c.filter() == MailFilter::starred)
        return {QStringLiteral("No starred messages"), message, read};
    return {QStringLiteral("This folder is empty"), message, read};
}

// Rebuilds the empty state only when its signature changes, so repeated refreshes keep the same
// widget and any focus on its button. Brightness is part of the signature because a theme switch
// needs new tints. `retry` can be left out, since the `cloud_off` icon occurs exactly when it is
// true.
void CompactMessageList::updateEmpty() {
    const EmptyText text = emptyText();
    const QString signature =
        QStringList{text.title, text.message, text.icon, QString::number(int(currentScheme().brightness))}
            .join(QChar(0));
    if (signature == _emptySignature)
        return;
    _emptySignature = signature;
    auto* column = static_cast<QVBoxLayout*>(_emptyPage->widget()->layout());
    // Deletion is deferred because this call may stem from a click on the old state's own "Try
    // again" button.
    if (_empty) {
        column->removeWidget(_empty);
        _empty->deleteLater();
    }
    _empty = new MailEmptyState(text.title, text.message, text.icon, _emptyPage->widget());
    _empty->setObjectName(QStringLiteral("emptyState"));
    _empty->setFixedHeight(390);
    if (text.retry) {
        QPushButton* retry = _empty->setAction(QStringLiteral("Try again"));
        // Style sheet rules that depend on a property are evaluated when the widget is polished,
        // so changing `variant` takes the unpolish and polish below to show.
        retry->setProperty("variant", QString()); // outlined
        retry->setIcon(themedIcon(QStringLiteral("refresh"), currentScheme().primary));
        retry->style()->unpolish(retry);
        retry->style()->polish(retry);
        connect(retry, &QPushButton::clicked, this,
                [this]() { async::launch(_layout.controller().refresh()); });
    }
    column->insertWidget(0, _empty);
}

// Gives the model's "Load more" row a real widget: a button, or a busy bar while a page loads.
// Runs after the model has been updated, since both the row number and the loading flag come from
// it. A negative row means there is nothing more to load.
void CompactMessageList::updateMoreRow() {
    const int row = _model->moreRow();
    if (row < 0) {
        _loadMore = nullptr;
        _moreRowWidget = nullptr;
        return;
    }
    // The row keeps its widget while its state stays (a reset or a removed row takes it away).
    const QModelIndex index = _model->index(row);
    const bool loading = _model->state().loadingMore;
    // The pointer alone is not enough: the widget must still belong to the row's present index and
    // show the right state. When loading starts, the first two checks hold but the flag differs,
    // so the button is replaced by the bar.
    if (_moreRowWidget && _view->indexWidget(index) == _moreRowWidget && loading == _moreRowLoading)
        return;
    auto* holder = new QWidget;
    auto* line = new QHBoxLayout(holder);
    line->setContentsMargins(16, 12, 16, 12);
    if (loading) {
        auto* ring = new QProgressBar(holder);
        ring->setRange(0, 0);
        ring->setTextVisible(false);
        ring->setFixedWidth(48);
        ring->setAccessibleName(QStringLiteral("Loading more messages"));
        line->addWidget(ring, 0, Qt::AlignCenter);
        // `loadMoreButton()` answers null while the bar is shown.
        _loadMore = nullptr;
    } else {
        _loadMore = new QPushButton(QStringLiteral("Load more"), holder);
        _loadMore->setObjectName(QStringLiteral("loadMore"));
        connect(_loadMore, &QPushButton::clicked, this, [this]() { Q_EMIT loadMoreRequested(); });
        line->addWidget(_loadMore, 0, Qt::AlignCenter);
    }
    // The view takes ownership of the holder and deletes the one it replaces; the QPointer members
    // then clear themselves instead of dangling.
    _view->setIndexWidget(index, holder);
    _moreRowWidget = holder;
    _moreRowLoading = loading;
}

// Brings everything shown in line with the controller, and can be called at any time after
// construction. It sets chips, banners and rows first and picks the stack page last, because that
// choice depends on the rows the model then holds.
void CompactMessageList::refresh() {
    const state::MailController& c = _layout.controller();
    // No active account together with two or more accounts means the combined inboxes; with a
    // single account the hint stays "Search this folder" even if none is active.
    _search->setPlaceholderText(!c.activeAccountId() && c.accounts().size() > 1
                                    ? QStringLiteral("Search all inboxes")
                                    : QStringLiteral("Search this folder"));
    // A placeholder is no name: screen readers say what the field searches.
    if (_search->accessibleName() != _search->placeholderText())
        _search->setAccessibleName(_search->placeholderText());
    const ColorScheme& s = currentScheme();
    // Same order as the chips created in the constructor.
    const MailFilter filters[] = {MailFilter::all, MailFilter::unread, MailFilter::starred};
    for (int i = 0; i < _chips.size(); ++i) {
        const bool selected = filters[i] == c.filter();
        // `setChecked` does not emit `clicked`, so following the controller here does not set the
        // filter again.
        _chips[i]->setChecked(selected);
        _chips[i]->setIcon(selected ? themedIcon(QStringLiteral("check"), s.onSecondaryContainer, 18)
                                    : QIcon());
    }
    _attention->parentWidget()->setVisible(!c.accountErrors().isEmpty());
    _notice->setText(c.notice().value_or(QString()));
    // The banner needs messages beneath it. Without any, `emptyText` uses the notice as the
    // message of the empty page, and the same text does not appear twice.
    _notice->parentWidget()->setVisible(c.notice().has_value() && !c.messages().isEmpty());
    _statusText->setText(c.status().value_or(QString()));
    _status->parentWidget()->setVisible(c.status().has_value());

    // The rows follow the controller's: a change within the same list touches only the rows it
    // changed; another list (account, folder, filter, search) replaces them.
    const int scroll = _view->verticalScrollBar()->value();
    _delegate->setWidth(_view->viewport()->width());
    followController(*_model, c, _listContext);
    // Has to follow the model update, which can move, add or remove the "Load more" row.
    updateMoreRow();
    // Keep the scroll position when rows come or go (new pages append rows).
    if (_view->verticalScrollBar()->value() != scroll)
        _view->verticalScrollBar()->setValue(scroll);

    // Rows on screen win over progress: a reload with 20 conversations keeps the list visible, a
    // load with none shows the busy bar, and none without a load shows the empty page. The empty
    // state is only built when that page is about to appear.
    if (c.loading() && _model->threads().isEmpty()) {
        _stack->setCurrentWidget(_progressPage);
    } else if (!_model->threads().isEmpty()) {
        _stack->setCurrentWidget(_view);
    } else {
        updateEmpty();
        _stack->setCurrentWidget(_emptyPage);
    }
}

// Keeps the full distance in `_pull` but caps the indicator at `pullThreshold`. A pull of 40 shows
// 40 pixels in the outline colour; a pull of 90 shows 72 in the primary colour, the sign that
// letting go will refresh. Zero or a negative distance hides the indicator.
void CompactMessageList::setPull(int distance) {
    _pull = std::max(0, distance);
    if (_pull == 0) {
        _pullIndicator->hide();
        _pullIndicator->setFixedHeight(0);
        return;
    }
    const int shown = std::min(_pull, pullThreshold);
    const ColorScheme& s = currentScheme();
    _pullIndicator->setPixmap(iconPixmap(
        QStringLiteral("refresh"), _pull >= pullThreshold ? s.primary : s.outline, 24, devicePixelRatioF()));
    _pullIndicator->setFixedHeight(shown);
    _pullIndicator->show();
}

// The shared end of taps, keyboard activation, long presses and context menus. An index for which
// `threadAt` finds no conversation emits nothing, so callers need not check the row first.
void CompactMessageList::pressRow(const QModelIndex& index, bool longPress) {
    const auto thread = threadAt(index);
    if (!thread)
        return;
    if (longPress)
        Q_EMIT menuRequested(thread->latest());
    else
        Q_EMIT openRequested(*thread);
}

// Turns raw input into the list's signals. Returning true keeps an event from the view, so
// whatever the view would have done with a press, such as taking the focus and moving the current
// index, is done here. `_pressAt` holds a value only between a left press and its release, and the
// move and release cases depend on it.
bool CompactMessageList::eventFilter(QObject* watched, QEvent* event) {
    const bool listViewport = watched == _view->viewport();
    const bool emptyViewport = _emptyPage && watched == _emptyPage->viewport();
    if (watched == _view && event->type() == QEvent::KeyPress) {
        // Row keys act on the focused row: S, U, Shift+U, Delete, and the menu key or Shift+F10
        // for its actions.
        auto* key = static_cast<QKeyEvent*>(event);
        const RowKeyAction action = rowKeyAction(key->key(), key->modifiers());
        const QModelIndex current = _view->currentIndex();
        // A held key acts once. Its repeats, keys without a row action and keys on a row without a
        // conversation fall through to the view, which keeps its own navigation.
        if (action != RowKeyAction::none && !key->isAutoRepeat() && threadAt(current)) {
            const auto latest = current.data(latestRole).value<model::MessageSummary>();
            // Holds back only star and read changes; the menu and Trash work meanwhile. Read state
            // is also compared with the wish: U on an unread message asks for seen, while U on one
            // already read emits nothing.
            const bool pending = current.data(pendingRole).toBool();
            // A change already on its way is not asked for again.
            if (action == RowKeyAction::menu)
                pressRow(current, true);
            else if (action == RowKeyAction::trash)
                Q_EMIT trashRequested(latest);
            else if (action == RowKeyAction::toggleStar && !pending)
                Q_EMIT starToggled(latest, !latest.starred());
            else if ((action == RowKeyAction::markRead || action == RowKeyAction::markUnread) && !pending &&
                     latest.seen() != (action == RowKeyAction::markRead))
                Q_EMIT seenRequested(latest, action == RowKeyAction::markRead);
            // Consumed even when nothing was emitted; otherwise letters such as S would reach the
            // view's type-to-find search.
            return true;
        }
    }
    if (!listViewport && !emptyViewport)
        return QWidget::eventFilter(watched, event);
    QScrollBar* bar = listViewport ? _view->verticalScrollBar() : _emptyPage->verticalScrollBar();
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton)
            break;
        _pressAt = mouse->position().toPoint();
        _longPressed = false;
        // Invalid over free space and on the empty page, where a press can still begin a pull.
        // Being persistent, the index follows its row if others are inserted or removed before the
        // release.
        _pressed = listViewport ? QPersistentModelIndex(_view->indexAt(*_pressAt)) : QPersistentModelIndex();
        if (listViewport) {
            // The view never sees this press, so focus and current row are set by hand; the row
            // keys then act on the row last pressed.
            _view->setFocus(Qt::MouseFocusReason);
            if (_pressed.isValid())
                _view->setCurrentIndex(_pressed);
            if (_pressed.isValid() &&
                !ConversationDelegate::starRect(_view->visualRect(_pressed)).contains(*_pressAt))
                _longPress->start();
        }
        return true;
    }
    case QEvent::MouseMove: {
        // Mouse tracking also delivers moves without a button held. Those go on to the view.
        if (!_pressAt)
            break;
        auto* mouse = static_cast<QMouseEvent*>(event);
        const QPoint delta = mouse->position().toPoint() - *_pressAt;
        if (delta.manhattanLength() > moveSlop)
            _longPress->stop();
        // Pulling down at the top of the list (also when it does not fill the height).
        if (bar->value() == bar->minimum() && delta.y() > 0)
            setPull(delta.y());
        else if (_pull > 0)
            setPull(0);
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // Other buttons, and a left release without a recorded press, are left to the view.
        if (mouse->button() != Qt::LeftButton || !_pressAt)
            break;
        _longPress->stop();
        const QPoint at = mouse->position().toPoint();
        const bool moved = (at - *_pressAt).manhattanLength() > moveSlop;
        // Copied first because `setPull(0)` clears it. Press and pull are both reset before any
        // signal goes out, so handlers find the list at rest.
        const int pulled = _pull;
        _pressAt.reset();
        setPull(0);
        // A completed pull takes precedence over a tap: a distance of 72 refreshes, 71 does not.
        if (pulled >= pullThreshold) {
            Q_EMIT refreshRequested();
            return true;
        }
        if (_longPressed || moved || !listViewport)
            return true;
        // A tap counts only if it ends on the conversation row where it began.
        const QModelIndex index = _view->indexAt(at);
        if (!index.isValid() || index != _pressed || rowKind(index) != RowKind::conversation)
            return true;
        if (ConversationDelegate::starRect(_view->visualRect(index)).contains(at)) {
            // While a star change is pending the tap is still consumed, so that it does not open
            // the conversation instead.
            if (index.data(pendingRole).toBool())
                return true;
            const auto latest = index.data(latestRole).value<model::MessageSummary>();
            Q_EMIT starToggled(latest, !latest.starred());
            return true;
        }
        pressRow(index, false);
        return true;
    }
    // Qt sends the second press of a double click as this event. Swallowing it leaves `_pressAt`
    // empty, so the second release is no tap and the conversation opens once.
    case QEvent::MouseButtonDblClick:
        return true;
    case QEvent::ContextMenu:
        if (listViewport) {
            // The event position is in viewport coordinates, as `indexAt` expects.
            pressRow(_view->indexAt(static_cast<QContextMenuEvent*>(event)->pos()), true);
            return true;
        }
        break;
    case QEvent::Resize:
        if (listViewport) {
            // Row sizes are cached by the view's layout, so the new width needs a fresh layout to
            // take effect.
            _delegate->setWidth(_view->viewport()->width());
            _view->doItemsLayout();
        }
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace vostel::ui
