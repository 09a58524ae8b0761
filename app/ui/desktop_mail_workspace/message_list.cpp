// The message list: conversations as a model, painted rows, the view that routes clicks and keys
// to the workspace, and the pane around it (header, filter chips, status line, banners, empty state).
#include "desktop_mail_workspace.h"
#include "workspace_parts.h"

#include "app/async/tasks.h"
#include "app/state/mail_controller.h"
#include "app/ui/mail_widgets/mail_widgets.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QTextLayout>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace vostel::ui::detail {

using model::MailAccount;
using model::MailFilter;
using model::MessageKey;
using model::MessageSummary;
using model::ThreadPreview;

// ---- MessageListModel ---------------------------------------------------------------------------

QVariant MessageListModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const int row = index.row();
    if (isLoadMore(row)) {
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
            return state().loadingMore ? QStringLiteral("Loading headers\u2026")
                                       : QStringLiteral("Load more");
        return ConversationListModel::data(index, role);
    }
    if (row >= conversationCount())
        return ConversationListModel::data(index, role);
    switch (role) {
    case Qt::DisplayRole:
        return thread(row).latest().subject();
    default:
        return ConversationListModel::data(index, role);
    }
}

// ---- RowGeometry --------------------------------------------------------------------------------

namespace {
constexpr int lineHeight = 18;
constexpr int emailHeight = 15;
constexpr int dateBox = 76;
constexpr int starBox = 40;
constexpr int avatarSize = 30;
constexpr int dividerIndent = 64;

int padding(bool compact) {
    return compact ? 8 : 13;
}
int subjectLines(bool compact) {
    return compact ? 1 : 2;
}
} // namespace

int RowGeometry::height(bool compact, bool combined) {
    return 2 * padding(compact) + lineHeight + 3 + subjectLines(compact) * lineHeight +
           (combined ? 2 + emailHeight : 0);
}

RowGeometry RowGeometry::of(const QRect& row, bool compact, bool combined, int extrasWidth) {
    RowGeometry g;
    const int pad = padding(compact);
    const int left = row.left() + 13;
    g.avatar = QRect(left, row.top() + pad, avatarSize, avatarSize);
    g.star = QRect(row.right() - 8 - starBox + 1, row.top() + (row.height() - starBox) / 2, starBox, starBox);
    const int textLeft = left + avatarSize + 12;
    const int textRight = g.star.left() - 4;
    int y = row.top() + pad;
    g.date = QRect(textRight - dateBox, y, dateBox, lineHeight);
    g.sender = QRect(textLeft, y, qMax(0, g.date.left() - 8 - textLeft), lineHeight);
    y += lineHeight + 3;
    g.extras = QRect(textRight - extrasWidth, y, extrasWidth, lineHeight);
    const int subjectRight = extrasWidth > 0 ? g.extras.left() - 6 : textRight;
    g.subject = QRect(textLeft, y, qMax(0, subjectRight - textLeft), subjectLines(compact) * lineHeight);
    y += subjectLines(compact) * lineHeight;
    if (combined)
        g.email = QRect(textLeft, y + 2, qMax(0, textRight - textLeft), emailHeight);
    return g;
}

// ---- MessageRowDelegate -------------------------------------------------------------------------

namespace {

QString fullDate(const QDateTime& date) {
    if (!date.isValid())
        return QStringLiteral("No message date");
    return QLocale(QLocale::English, QLocale::UnitedStates)
        .toString(date.toLocalTime(), QStringLiteral("dddd, MMMM d, yyyy, HH:mm"));
}

// Up to `lines` lines of wrapped text, the last one cut with an ellipsis when text is left over.
// Returns the number of lines drawn.
int drawWrapped(QPainter* p, const QRect& box, const QString& text, const QFont& font, int lines) {
    const QFontMetrics fm(font);
    p->setFont(font);
    if (lines <= 1 || fm.horizontalAdvance(text) <= box.width()) {
        p->drawText(QRect(box.left(), box.top(), box.width(), lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                    fm.elidedText(text, Qt::ElideRight, box.width()));
        return 1;
    }
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int y = box.top();
    int drawn = 0;
    for (int i = 0; i < lines; ++i) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(box.width());
        const QRect lineBox(box.left(), y, box.width(), lineHeight);
        const bool last = i == lines - 1;
        const QString piece =
            last ? text.mid(line.textStart()) : text.mid(line.textStart(), line.textLength());
        p->drawText(lineBox, Qt::AlignLeft | Qt::AlignVCenter,
                    fm.elidedText(piece.trimmed(), Qt::ElideRight, box.width()));
        y += lineHeight;
        ++drawn;
    }
    layout.endLayout();
    return qMax(1, drawn);
}

} // namespace

QSize MessageRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    return {option.rect.width(), RowGeometry::height(_compact, index.data(combinedRole).toBool())};
}

RowGeometry MessageRowDelegate::geometry(const QRect& rect, const QModelIndex& index) const {
    int extras = 0;
    if (index.isValid() && rowKind(index) == RowKind::conversation) {
        if (index.data(attachmentsRole).toBool())
            extras += 16;
        if (const int count = index.data(messageCountRole).toInt(); count >= 2) {
            const QFontMetrics fm(textFont(12, 600));
            extras += (extras ? 4 : 0) + fm.horizontalAdvance(QString::number(count)) + 2;
        }
    }
    return RowGeometry::of(rect, _compact, index.data(combinedRole).toBool(), extras);
}

void MessageRowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
    // The "Load more" row is drawn by its button.
    if (rowKind(index) != RowKind::conversation)
        return;
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    paintConversation(p, option, index);
    p->restore();
}

void MessageRowDelegate::paintConversation(QPainter* p, const QStyleOptionViewItem& option,
                                           const QModelIndex& index) const {
    const ColorScheme& s = currentScheme();
    const bool unread = index.data(unreadRole).toBool();
    const bool opened = index.data(openedRole).toBool();
    const bool focused = index.data(focusedRole).toBool();
    const bool starred = index.data(starredRole).toBool();
    const int count = index.data(messageCountRole).toInt();
    const QRect r = option.rect;

    if (opened)
        p->fillRect(r, s.secondaryContainer);
    else if (focused)
        p->fillRect(r, s.surfaceContainerHigh);
    if (option.state & QStyle::State_MouseOver) {
        QColor layer = s.onSurface;
        layer.setAlphaF(0.04);
        p->fillRect(r, layer);
    }
    if (unread)
        p->fillRect(QRect(r.left(), r.top(), 3, r.height()), s.primary);
    if (focused && (option.state & QStyle::State_HasFocus || option.state & QStyle::State_Active) &&
        option.widget && option.widget->hasFocus()) {
        p->setPen(QPen(s.primary, 2));
        p->setBrush(Qt::NoBrush);
        p->drawRoundedRect(QRectF(r).adjusted(4, 2, -3, -2), 8, 8);
    }

    const RowGeometry g = geometry(r, index);
    const QVariant account = index.data(accountRole);
    AccountAvatar::paint(p, g.avatar,
                         account.isValid() ? std::optional(account.value<MailAccount>()) : std::nullopt);

    const QColor ink = opened ? s.onSecondaryContainer : s.onSurface;
    const QColor muted = opened ? s.onSecondaryContainer : s.onSurfaceVariant;
    const QFont senderFont = textFont(13, unread ? 700 : 600); // 700: the heaviest weight bundled
    QString sender = index.data(senderNameRole).toString();
    if (sender.isEmpty())
        sender = index.data(senderEmailRole).toString();
    p->setFont(senderFont);
    p->setPen(ink);
    p->drawText(g.sender, Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetrics(senderFont).elidedText(sender, Qt::ElideRight, g.sender.width()));
    p->setFont(textFont(11, unread ? 600 : 400));
    p->setPen(unread && !opened ? s.primary : muted);
    p->drawText(g.date, Qt::AlignRight | Qt::AlignVCenter, index.data(dateTextRole).toString());

    p->setPen(ink);
    const int subjectLines = drawWrapped(p, g.subject, index.data(subjectRole).toString(),
                                         textFont(13, unread ? 600 : 400), _compact ? 1 : 2);

    const qreal dpr = p->device()->devicePixelRatioF();
    int x = g.extras.left();
    if (index.data(attachmentsRole).toBool()) {
        p->drawPixmap(x, g.extras.top() + 1, cachedIcon(QStringLiteral("attach_file"), muted, 16, dpr));
        x += 20;
    }
    if (count >= 2) {
        p->setFont(textFont(12, 600));
        p->setPen(muted);
        p->drawText(QRect(x, g.extras.top(), g.extras.right() - x + 1, lineHeight),
                    Qt::AlignRight | Qt::AlignVCenter, QString::number(count));
    }
    const QString email = index.data(accountLineRole).toString();
    if (!g.email.isNull() && !email.isEmpty()) {
        // Right under the subject, however many lines it took.
        const QRect line =
            g.email.translated(0, g.subject.top() + subjectLines * lineHeight + 2 - g.email.top());
        const QFont emailFont = textFont(11, 400);
        p->setFont(emailFont);
        p->setPen(muted);
        p->drawText(line, Qt::AlignLeft | Qt::AlignVCenter,
                    QFontMetrics(emailFont).elidedText(email, Qt::ElideRight, g.email.width()));
    }

    const bool pending = index.data(pendingRole).toBool();
    if (_hoverStar == index.row() && !pending) {
        QColor layer = s.onSurface;
        layer.setAlphaF(0.08);
        p->setPen(Qt::NoPen);
        p->setBrush(layer);
        p->drawEllipse(g.star);
    }
    QColor starInk = starred ? QColor::fromRgba(starColor) : muted;
    if (pending)
        starInk.setAlphaF(0.38);
    const int icon = 20;
    p->drawPixmap(
        g.star.center().x() - icon / 2 + 1, g.star.center().y() - icon / 2 + 1,
        cachedIcon(starred ? QStringLiteral("star-fill") : QStringLiteral("star"), starInk, icon, dpr));

    if (index.row() + 1 < index.model()->rowCount()) {
        QColor line = s.outlineVariant;
        line.setAlphaF(0.6);
        p->fillRect(QRect(r.left() + dividerIndent, r.bottom(), r.width() - dividerIndent, 1), line);
    }
}

bool MessageRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                   const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event->type() != QEvent::ToolTip || !index.isValid() || rowKind(index) != RowKind::conversation)
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    const RowGeometry g = geometry(option.rect, index);
    QString tip;
    if (g.star.contains(event->pos()))
        tip =
            index.data(starredRole).toBool() ? QStringLiteral("Remove star") : QStringLiteral("Star message");
    else if (g.date.contains(event->pos()))
        tip = fullDate(index.data(dateRole).toDateTime());
    if (tip.isEmpty()) {
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    QToolTip::showText(event->globalPos(), tip, view);
    return true;
}

// ---- MessageListView ----------------------------------------------------------------------------

MessageListView::MessageListView(MessageListModel* model, QWidget* parent)
    : QListView(parent), _model(model), _delegate(new MessageRowDelegate(this)),
      _loadMore(new QPushButton(viewport())) {
    setObjectName(QStringLiteral("desktop-message-list"));
    setAccessibleName(QStringLiteral("Messages"));
    setModel(model);
    setItemDelegate(_delegate);
    setUniformItemSizes(true);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setFrameShape(QFrame::NoFrame);
    setAutoScroll(false);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setAttribute(Qt::WA_Hover);
    verticalScrollBar()->setSingleStep(24);

    _loadMore->setObjectName(QStringLiteral("loadMore"));
    _loadMore->setAutoDefault(true); // Enter presses it, as Space does
    _loadMore->hide();
    connect(_loadMore, &QPushButton::clicked, this, [this]() {
        if (!_model->state().loadingMore)
            Q_EMIT loadMoreRequested();
    });
    // Tab goes from the rows to the button, which then scrolls into view.
    setTabOrder(this, _loadMore);
    _loadMore->installEventFilter(this);
    // The button follows its row's state and place.
    connect(model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& first, const QModelIndex& last) {
                const int row = _model->loadMoreRow();
                if (row >= first.row() && row <= last.row())
                    updateLoadMore();
            });
}

bool MessageListView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _loadMore && event->type() == QEvent::FocusIn && _model->loadMoreRow() >= 0)
        scrollTo(_model->index(_model->loadMoreRow()), QAbstractItemView::EnsureVisible);
    return QListView::eventFilter(watched, event);
}

void MessageListView::updateLoadMore() {
    const int row = _model->loadMoreRow();
    const QModelIndex index = _model->index(row);
    const bool shown = row >= 0;
    const bool busy = shown && index.data(loadingMoreRole).toBool();
    // A button that hides or turns disabled while focused hands the focus back to the rows (rather
    // than to whatever widget comes next).
    if (_loadMore->hasFocus() && (!shown || busy))
        setFocus(Qt::OtherFocusReason);
    const QString text = busy ? QStringLiteral("Loading headers\u2026") : QStringLiteral("Load more");
    if (_loadMore->text() != text) {
        _loadMore->setText(text);
        _loadMore->setAccessibleName(text);
    }
    _loadMore->setEnabled(!busy);
    if (!shown) {
        _loadMore->hide();
        return;
    }
    const QRect cell = visualRect(index);
    const QSize hint = _loadMore->sizeHint();
    const int w = qMax(160, hint.width()), h = qMin(hint.height(), cell.height());
    _loadMore->setGeometry(cell.center().x() - w / 2, cell.center().y() - h / 2 + 1, w, h);
    _loadMore->show();
}

QRect MessageListView::loadMoreRect() const {
    return _loadMore->isVisible() ? _loadMore->geometry() : QRect();
}

void MessageListView::updateGeometries() {
    QListView::updateGeometries();
    updateLoadMore();
}

void MessageListView::scrollContentsBy(int dx, int dy) {
    QListView::scrollContentsBy(dx, dy);
    updateLoadMore();
}

QRect MessageListView::starRect(int row) const {
    const QModelIndex index = _model->index(row);
    return _delegate->geometry(visualRect(index), index).star;
}

void MessageListView::keyPressEvent(QKeyEvent* event) {
    event->ignore();
    Q_EMIT keyPressed(event);
}

void MessageListView::mousePressEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    _pressed = QPersistentModelIndex();
    if (!index.isValid())
        return;
    const bool conversation = rowKind(index) == RowKind::conversation;
    if (event->button() == Qt::RightButton) {
        if (const auto thread = threadAt(index))
            Q_EMIT menuRequested(*thread, event->globalPosition().toPoint());
        return;
    }
    if (event->button() != Qt::LeftButton)
        return;
    _pressed = index;
    _pressedStar = conversation && starRect(index.row()).contains(event->position().toPoint());
}

void MessageListView::mouseReleaseEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    const bool same = event->button() == Qt::LeftButton && index.isValid() && index == QModelIndex(_pressed);
    _pressed = QPersistentModelIndex();
    if (!same)
        return;
    if (rowKind(index) == RowKind::loadMore) {
        // The button takes its own clicks; one delivered to the list under it still presses it.
        if (loadMoreRect().contains(event->position().toPoint()) && _loadMore->isEnabled())
            _loadMore->click();
        return;
    }
    const auto thread = threadAt(index);
    if (!thread)
        return;
    if (_pressedStar && starRect(index.row()).contains(event->position().toPoint())) {
        if (!index.data(pendingRole).toBool())
            Q_EMIT starToggled(thread->latest(), !thread->latest().starred());
        return;
    }
    Q_EMIT openRequested(*thread);
}

void MessageListView::mouseDoubleClickEvent(QMouseEvent* event) {
    // A double click is two clicks; the second opens the same conversation again at most.
    mousePressEvent(event);
}

void MessageListView::mouseMoveEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    int hover = -1;
    if (index.isValid() && rowKind(index) == RowKind::conversation &&
        starRect(index.row()).contains(event->position().toPoint()))
        hover = index.row();
    setHoverStar(hover);
    QListView::mouseMoveEvent(event);
}

void MessageListView::leaveEvent(QEvent* event) {
    setHoverStar(-1);
    QListView::leaveEvent(event);
}

void MessageListView::setHoverStar(int row) {
    const int before = _delegate->hoverStar();
    if (before == row)
        return;
    _delegate->setHoverStar(row);
    // Only the rows whose star changed are painted again.
    for (int r : {before, row})
        if (r >= 0)
            viewport()->update(visualRect(_model->index(r)));
}

void MessageListView::focusInEvent(QFocusEvent* event) {
    // Unlike a plain item view, gaining focus does not pick a row: the first arrow key does.
    QAbstractScrollArea::focusInEvent(event);
    viewport()->update();
}

void MessageListView::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    QListView::currentChanged(current, previous);
    if (current.isValid() && rowKind(current) == RowKind::conversation)
        Q_EMIT currentConversationChanged(current.data(keyRole).value<MessageKey>());
}

// ---- MessageListPane ----------------------------------------------------------------------------

namespace {

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setProperty("role", QStringLiteral("divider"));
    return line;
}

} // namespace

MessageListPane::MessageListPane(DesktopMailWorkspace& workspace, QWidget* parent)
    : QWidget(parent), _workspace(workspace), _model(new MessageListModel(this)),
      _view(new MessageListView(_model, this)), _title(new QLabel(this)), _subtitle(new QLabel(this)),
      _ring(new ProgressRing(16, this)), _statusText(new QLabel(this)), _signInBanner(new QFrame(this)),
      _signInIcon(new QLabel(_signInBanner)), _notice(new QLabel(this)), _statusBanner(new QFrame(this)),
      _statusBannerText(new QLabel(_statusBanner)), _dismiss(new QToolButton(_statusBanner)),
      _stack(new QStackedWidget(this)), _scroll(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("messageListPane"));
    // Folder names, addresses and server replies.
    for (QLabel* label : {_title, _subtitle, _statusText, _notice, _statusBannerText})
        label->setTextFormat(Qt::PlainText);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* head = new QVBoxLayout;
    head->setContentsMargins(20, 18, 16, 8);
    head->setSpacing(2);
    _title->setObjectName(QStringLiteral("listTitle"));
    _title->setFont(textFont(22, 800));
    _subtitle->setObjectName(QStringLiteral("listSubtitle"));
    _subtitle->setProperty("role", QStringLiteral("secondary"));
    _subtitle->setFont(textFont(13, 400));
    head->addWidget(_title);
    head->addWidget(_subtitle);
    column->addLayout(head);

    auto* chips = new QHBoxLayout;
    chips->setContentsMargins(18, 6, 16, 6);
    chips->setSpacing(8);
    const std::pair<MailFilter, const char*> filters[] = {
        {MailFilter::all, "All"}, {MailFilter::unread, "Unread"}, {MailFilter::starred, "Starred"}};
    for (const auto& [filter, word] : filters) {
        auto* chip = new QPushButton(QString::fromLatin1(word), this);
        chip->setCheckable(true);
        chip->setProperty("chip", true);
        chip->setObjectName(QStringLiteral("chip-") + QString::fromLatin1(word).toLower());
        chip->setAccessibleName(QString::fromLatin1(word));
        connect(chip, &QPushButton::clicked, this, [this, f = filter]() {
            state::MailController& c = _workspace.controller();
            if (c.filter() != f)
                async::launch(c.setFilter(f));
            refresh(); // a click on the current chip leaves it selected
        });
        chips->addWidget(chip);
        _chips << chip;
    }
    chips->addStretch(1);
    column->addLayout(chips);

    auto* status = new QHBoxLayout;
    status->setContentsMargins(20, 4, 16, 8);
    status->setSpacing(8);
    status->addWidget(_ring);
    _statusText->setObjectName(QStringLiteral("listStatus"));
    _statusText->setProperty("role", QStringLiteral("secondary"));
    _statusText->setFont(textFont(12, 500));
    status->addWidget(_statusText, 1);
    column->addLayout(status);

    _signInBanner->setObjectName(QStringLiteral("signInBanner"));
    auto* banner = new QHBoxLayout(_signInBanner);
    banner->setContentsMargins(14, 4, 6, 4);
    banner->setSpacing(10);
    banner->addWidget(_signInIcon);
    auto* bannerText = new QLabel(QStringLiteral("A mailbox needs sign-in"), _signInBanner);
    bannerText->setObjectName(QStringLiteral("signInBannerText"));
    banner->addWidget(bannerText, 1);
    auto* accounts = new QPushButton(QStringLiteral("Accounts"), _signInBanner);
    accounts->setProperty("variant", QStringLiteral("text"));
    accounts->setObjectName(QStringLiteral("signInBannerAccounts"));
    connect(accounts, &QPushButton::clicked, this, [this]() { _workspace.accounts(); });
    banner->addWidget(accounts);
    auto* bannerRow = new QHBoxLayout;
    bannerRow->setContentsMargins(12, 0, 12, 8);
    bannerRow->addWidget(_signInBanner);
    column->addLayout(bannerRow);

    _notice->setObjectName(QStringLiteral("listNotice"));
    _notice->setProperty("role", QStringLiteral("error"));
    _notice->setWordWrap(true);
    _notice->setContentsMargins(20, 0, 16, 8);
    column->addWidget(_notice);

    _statusBanner->setObjectName(QStringLiteral("statusBanner"));
    auto* statusRow = new QHBoxLayout(_statusBanner);
    statusRow->setContentsMargins(14, 2, 4, 2);
    _statusBannerText->setWordWrap(true);
    statusRow->addWidget(_statusBannerText, 1);
    _dismiss->setToolTip(QStringLiteral("Dismiss notice"));
    _dismiss->setAccessibleName(QStringLiteral("Dismiss notice"));
    _dismiss->setIconSize(QSize(18, 18));
    connect(_dismiss, &QToolButton::clicked, this, [this]() { _workspace.controller().clearNotice(); });
    statusRow->addWidget(_dismiss);
    auto* statusBannerRow = new QHBoxLayout;
    statusBannerRow->setContentsMargins(12, 0, 12, 8);
    statusBannerRow->addWidget(_statusBanner);
    column->addLayout(statusBannerRow);

    column->addWidget(divider(this));
    _stack->addWidget(_view);
    column->addWidget(_stack, 1);

    _scroll->setEasingCurve(QEasingCurve::OutCubic);
    connect(_scroll, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& v) { _view->verticalScrollBar()->setValue(v.toInt()); });
}

QPushButton* MessageListPane::chip(MailFilter filter) const {
    return _chips.value(int(filter));
}

void MessageListPane::scrollTo(int value, int durationMs) {
    _scroll->stop();
    _scroll->setDuration(durationMs);
    _scroll->setStartValue(_view->verticalScrollBar()->value());
    _scroll->setEndValue(value);
    _scroll->start();
}

void MessageListPane::refresh() {
    const state::MailController& c = _workspace.controller();
    const QList<MailAccount> accounts = c.accounts();
    const auto active = c.activeAccount();
    const bool combined = !c.activeAccountId() && accounts.size() >= 2;
    _title->setText(combined ? QStringLiteral("All inboxes") : c.folderName());
    if (c.activeAccountId() || accounts.size() < 2)
        _subtitle->setText(active ? active->email() : QString());
    else
        _subtitle->setText(QStringLiteral("%1 separate mailboxes").arg(accounts.size()));
    for (int i = 0; i < _chips.size(); ++i)
        _chips[i]->setChecked(int(c.filter()) == i);

    _ring->setVisible(c.loading());
    if (c.loading())
        _statusText->setText(QStringLiteral("Refreshing headers\u2026"));
    else
        _statusText->setText(QStringLiteral("%1 messages loaded").arg(c.messages().size()) +
                             (c.hasMore() ? QStringLiteral(" \u00b7 more available") : QString()));
    _signInBanner->setVisible(!c.accountErrors().isEmpty());
    _notice->setVisible(c.notice().has_value());
    _notice->setText(c.notice().value_or(QString()));
    _statusBanner->setVisible(c.status().has_value());
    _statusBannerText->setText(c.status().value_or(QString()));

    // The rows follow the controller's: a change within the same list touches only the rows it
    // changed; another list (account, folder, filter, search) replaces them.
    QScrollBar* bar = _view->verticalScrollBar();
    const int scroll = bar->value();
    const bool combinedBefore = _model->state().combined;
    followController(*_model, c, _listContext);
    if (_view->rowDelegate()->compact() != _workspace.compactRows() || combinedBefore != combined) {
        // Every row's height changed.
        _view->rowDelegate()->setCompact(_workspace.compactRows());
        _view->doItemsLayout();
    }
    // Keep the scroll position when rows come or go (e.g. after more were loaded).
    if (scroll != bar->value())
        bar->setValue(scroll);
    // The opened conversation is the list's selection (screen readers announce it).
    const int openedRow = _model->openedRow();
    if (openedRow >= 0) {
        const QModelIndex opened = _model->index(openedRow);
        if (!_view->selectionModel()->isSelected(opened) ||
            _view->selectionModel()->selectedIndexes().size() != 1)
            _view->selectionModel()->select(opened, QItemSelectionModel::ClearAndSelect);
    } else if (_view->selectionModel()->hasSelection()) {
        _view->selectionModel()->clearSelection();
    }
    // Put the view's current row on the focused conversation.
    const auto& focused = _workspace.focusedKey();
    const int focusedRow = focused ? _model->rowOf(*focused) : -1;
    if (focusedRow >= 0 && _view->currentIndex().row() != focusedRow)
        _view->selectionModel()->setCurrentIndex(_model->index(focusedRow), QItemSelectionModel::NoUpdate);
    _model->setFocused(focused);
    _view->updateLoadMore();
    updateEmptyState();
}

void MessageListPane::updateEmptyState() {
    const state::MailController& c = _workspace.controller();
    if (_model->conversationCount() > 0) {
        _stack->setCurrentWidget(_view);
        return;
    }
    QString title, message;
    const QString refreshMessage = QStringLiteral("Try another folder or refresh your mail.");
    if (c.loading()) {
        title = QStringLiteral("Opening your inbox");
        message = QStringLiteral("Real message headers will appear as soon as the server responds.");
    } else if (c.notice()) {
        title = QStringLiteral("Your mail needs a moment");
        message = QStringLiteral("Refresh or open Accounts to reconnect the mailbox.");
    } else if (!c.query().isEmpty()) {
        title = QStringLiteral("No matching conversations");
        message = refreshMessage;
    } else {
        title = QStringLiteral("No messages here");
        message = refreshMessage;
    }
    const QString icon = c.notice() ? QStringLiteral("cloud_off") : QStringLiteral("inbox");
    const QString key = title + QChar(0) + icon + QChar(0) + (c.loading() ? QStringLiteral("1") : QString()) +
                        QChar(0) + currentScheme().surface.name();
    if (key != _emptyFor || !_empty) {
        _emptyFor = key;
        if (_empty) {
            _stack->removeWidget(_empty);
            _empty->hide();
            _empty->deleteLater();
        }
        _empty = new MailEmptyState(title, message, icon, _stack);
        _empty->setObjectName(QStringLiteral("listEmptyState"));
        seeThrough(_empty);
        _emptyRefresh = nullptr;
        if (!c.loading()) {
            _emptyRefresh = _empty->setAction(QStringLiteral("Refresh"));
            _emptyRefresh->setProperty("variant", QStringLiteral("text"));
            _emptyRefresh->style()->unpolish(_emptyRefresh);
            _emptyRefresh->style()->polish(_emptyRefresh);
            _emptyRefresh->setIcon(themedIcon(QStringLiteral("refresh"), currentScheme().primary, 20));
            connect(_emptyRefresh, &QPushButton::clicked, this, [this]() { _workspace.refresh(); });
        }
        _stack->addWidget(_empty);
    }
    _stack->setCurrentWidget(_empty);
}

void MessageListPane::applyColors() {
    const ColorScheme& s = currentScheme();
    _signInIcon->setPixmap(iconPixmap(QStringLiteral("info"), s.onErrorContainer, 20, devicePixelRatioF()));
    _dismiss->setIcon(themedIcon(QStringLiteral("close"), s.onSurfaceVariant, 18));
    setStyleSheet(
        QStringLiteral(
            "QPushButton[chip=\"true\"] { min-height: 32px; max-height: 32px; min-width: 0; padding: 0 14px;"
            " border-radius: 8px; border: 1px solid %1; color: %2; font-weight: 600; }"
            "QPushButton[chip=\"true\"]:checked { background: %3; color: %4; border-color: %3; }"
            "QPushButton[chip=\"true\"]:focus { border: 2px solid %5; }"
            "QFrame#signInBanner { background: %6; border-radius: 12px; }"
            "QFrame#signInBanner QLabel { color: %7; font-weight: 600; }"
            "QFrame#signInBanner QPushButton { color: %7; min-height: 36px; }"
            "QFrame#statusBanner { background: %8; border-radius: 12px; }"
            "QFrame#statusBanner QLabel { color: %9; }"
            "QListView#desktop-message-list { background: transparent; border: none; }")
            .arg(s.outlineVariant.name(), s.onSurfaceVariant.name(), s.secondaryContainer.name(),
                 s.onSecondaryContainer.name(), s.primary.name(), s.errorContainer.name(),
                 s.onErrorContainer.name(), s.surfaceContainerHigh.name(), s.onSurface.name()));
    _view->viewport()->update();
    if (_model)
        updateEmptyState();
}

} // namespace vostel::ui::detail
