// The conversation rows of the compact message list: the model over the controller's conversations
// and the delegate that paints them.
#include "mail_compact.h"

#include "app/state/mail_controller.h"
#include "app/ui/mail_widgets/mail_widgets.h"
#include "app/ui/theme/theme.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QToolTip>

namespace vostel::ui {

using model::MessageSummary;
using model::ThreadPreview;

namespace {

constexpr int padTop = 12;
constexpr int padLeft = 16;
constexpr int tileSize = 44;
constexpr int textLeft = padLeft + tileSize + 16; // 76: where the text and the dividers start
constexpr int rightColumn = 48;
constexpr int firstLineHeight = 22;
constexpr int smallLineHeight = 17;
constexpr double subjectLineHeight = 14 * 1.4;
constexpr QRgb starColor = 0xFFA76700;

QFont font(int pixels, int weight) {
    QFont f{QString::fromLatin1(fontFamily)};
    f.setPixelSize(pixels);
    f.setWeight(QFont::Weight(weight));
    return f;
}

// The subject laid out in at most two lines, the second cut with an ellipsis.
QStringList subjectLines(const QString& subject, const QFont& f, int width) {
    QStringList lines;
    if (width <= 0)
        return lines;
    QTextLayout layout(subject, f);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine first = layout.createLine();
    if (!first.isValid()) {
        layout.endLayout();
        return lines;
    }
    first.setLineWidth(width);
    lines << subject.mid(first.textStart(), first.textLength()).trimmed();
    QTextLine second = layout.createLine();
    if (second.isValid()) {
        second.setLineWidth(width);
        const QString rest = subject.mid(second.textStart());
        lines << QFontMetrics(f).elidedText(rest.simplified(), Qt::ElideRight, width);
    }
    layout.endLayout();
    return lines;
}

} // namespace

// ---- Model --------------------------------------------------------------------------------------

ConversationModel::ConversationModel(state::MailController& controller, QObject* parent)
    : QAbstractListModel(parent), _controller(controller) {}

void ConversationModel::reload() {
    beginResetModel();
    _threads = _controller.threads();
    _view.combined = !_controller.activeAccountId() && _controller.accounts().size() > 1;
    _view.hasMore = _controller.hasMore();
    _view.loadingMore = _controller.loadingMore();
    _view.opened =
        _controller.openedSummary() ? std::optional(_controller.openedSummary()->key()) : std::nullopt;
    _view.pending = _controller.pendingKeys();
    endResetModel();
}

int ConversationModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid())
        return 0;
    return int(_threads.size()) + (_view.hasMore ? 1 : 0) + 1;
}

QVariant ConversationModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return {};
    const int row = index.row();
    if (row >= _threads.size()) {
        const bool more = row == moreRow();
        if (role == kindRole)
            return more ? QStringLiteral("more") : QStringLiteral("tail");
        if (role == Qt::AccessibleTextRole && more)
            return _view.loadingMore ? QStringLiteral("Loading more messages") : QStringLiteral("Load more");
        return {};
    }
    const ThreadPreview& thread = _threads[row];
    const MessageSummary& latest = thread.latest();
    const auto account = _controller.accountFor(latest.key().accountId());
    const QString address = account ? account->email() : QString();
    switch (role) {
    case kindRole:
        return QStringLiteral("thread");
    case Qt::DisplayRole:
        return latest.senderName();
    case Qt::AccessibleTextRole:
        return (thread.unread() ? QStringLiteral("Unread") : QStringLiteral("Read")) + QStringLiteral(", ") +
               latest.senderName() + QStringLiteral(", ") + latest.subject() + QStringLiteral(", ") + address;
    case Qt::AccessibleDescriptionRole:
        return QStringLiteral("button");
    case threadRole:
        return row;
    case openedRole:
        return _view.opened && *_view.opened == latest.key();
    case starEnabledRole:
        return !_view.pending.contains(latest.key());
    case accountLineRole:
        return _view.combined ? address : QString();
    case countLineRole:
        return thread.messages().size() >= 2
                   ? QString::number(thread.messages().size()) + QStringLiteral(" messages in this view")
                   : QString();
    case accountColorRole:
        return account ? account->color() : 0;
    default:
        return {};
    }
}

// ---- Delegate -----------------------------------------------------------------------------------

QRect ConversationDelegate::starRect(const QRect& rowRect) {
    return {rowRect.right() - rightColumn + 5, rowRect.top() + 8, 40, 40};
}

QSize ConversationDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const QString kind = index.data(ConversationModel::kindRole).toString();
    if (kind == QLatin1String("tail"))
        return {_width, tailHeight};
    if (kind == QLatin1String("more"))
        return {_width, 72};
    const auto* model = static_cast<const ConversationModel*>(index.model());
    const ThreadPreview& thread = model->threads()[index.row()];
    const int textWidth =
        std::max(option.rect.width() > 0 ? option.rect.width() : _width, 200) - textLeft - rightColumn;
    const int lines = std::max<qsizetype>(
        1, subjectLines(thread.latest().subject(), font(14, thread.unread() ? 600 : 400), textWidth).size());
    int height = padTop + firstLineHeight + int(std::ceil(lines * subjectLineHeight)) + 2;
    if (!index.data(ConversationModel::accountLineRole).toString().isEmpty() || (model->view().combined))
        height += smallLineHeight;
    if (!index.data(ConversationModel::countLineRole).toString().isEmpty())
        height += smallLineHeight;
    height += 12;
    return {_width, std::max(height, padTop + tileSize + 12)};
}

void ConversationDelegate::paint(QPainter* p, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
    const QString kind = index.data(ConversationModel::kindRole).toString();
    const ColorScheme& s = currentScheme();
    const QRect r = option.rect;
    if (kind != QLatin1String("thread")) {
        p->fillRect(r, s.surface);
        return;
    }
    const auto* model = static_cast<const ConversationModel*>(index.model());
    const ThreadPreview& thread = model->threads()[index.row()];
    const MessageSummary& latest = thread.latest();
    const bool unread = thread.unread();
    const bool opened = index.data(ConversationModel::openedRole).toBool();
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    p->fillRect(r, opened ? s.secondaryContainer : s.surface);
    if (option.state & QStyle::State_MouseOver && !opened) {
        QColor hover = s.onSurface;
        hover.setAlphaF(0.05);
        p->fillRect(r, hover);
    }
    if (option.state & QStyle::State_HasFocus) {
        p->setPen(QPen(s.primary, 2));
        p->setBrush(Qt::NoBrush);
        p->drawRect(QRectF(r).adjusted(1, 1, -1, -1));
    }

    // Tile with the sender's first character, and the unread dot with its ring.
    const QRectF tile(r.left() + padLeft, r.top() + padTop, tileSize, tileSize);
    p->setPen(Qt::NoPen);
    p->setBrush(s.primaryContainer);
    p->drawRoundedRect(tile, 16, 16);
    p->setPen(s.onPrimaryContainer);
    p->setFont(font(18, 800));
    p->drawText(tile, Qt::AlignCenter, firstGrapheme(latest.senderName()));
    if (unread) {
        const QRectF dot(tile.right() - 11 + 2, tile.bottom() - 11 + 2, 11, 11);
        p->setPen(QPen(s.surface, 2));
        p->setBrush(s.primary);
        p->drawEllipse(dot);
    }

    const int x = r.left() + textLeft;
    const int right = r.right() - rightColumn;
    const int width = right - x;
    int y = r.top() + padTop;

    // First line: sender and date.
    const QString date = messageDate(latest.date());
    const QFont dateFont = font(11, 500);
    const int dateWidth = date.isEmpty() ? 0 : QFontMetrics(dateFont).horizontalAdvance(date) + 8;
    const QFont senderFont = font(15, unread ? 800 : 600);
    p->setFont(senderFont);
    p->setPen(s.onSurface);
    p->drawText(QRect(x, y, width - dateWidth, firstLineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetrics(senderFont).elidedText(latest.senderName(), Qt::ElideRight, width - dateWidth));
    if (!date.isEmpty()) {
        p->setFont(dateFont);
        p->setPen(unread ? s.primary : s.onSurfaceVariant);
        p->drawText(QRect(right - dateWidth, y, dateWidth, firstLineHeight),
                    Qt::AlignRight | Qt::AlignVCenter, date);
    }
    y += firstLineHeight;

    // Subject, at most two lines.
    const QFont subjectFont = font(14, unread ? 600 : 400);
    p->setFont(subjectFont);
    p->setPen(unread ? s.onSurface : s.onSurfaceVariant);
    for (const QString& line : subjectLines(latest.subject(), subjectFont, width)) {
        p->drawText(QRectF(x, y, width, subjectLineHeight), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += int(subjectLineHeight);
    }
    y += 2;

    const QFont smallFont = font(11, 500);
    p->setFont(smallFont);
    if (model->view().combined) {
        p->setPen(Qt::NoPen);
        p->setBrush(accountColor(index.data(ConversationModel::accountColorRole).toInt()));
        p->drawEllipse(QRectF(x, y + (smallLineHeight - 6) / 2.0, 6, 6));
        p->setPen(s.onSurfaceVariant);
        const QString address = index.data(ConversationModel::accountLineRole).toString();
        p->drawText(QRect(x + 12, y, width - 12, smallLineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                    QFontMetrics(smallFont).elidedText(address, Qt::ElideRight, width - 12));
        y += smallLineHeight;
    }
    const QString count = index.data(ConversationModel::countLineRole).toString();
    if (!count.isEmpty()) {
        p->setPen(s.onSurfaceVariant);
        p->drawText(QRect(x, y, width, smallLineHeight), Qt::AlignLeft | Qt::AlignVCenter, count);
    }

    // Right column: star button and the paper clip.
    const QRect star = starRect(r);
    const bool enabled = index.data(ConversationModel::starEnabledRole).toBool();
    QColor starTint = latest.starred() ? QColor::fromRgba(starColor) : s.onSurfaceVariant;
    if (!enabled)
        starTint.setAlphaF(0.38);
    const qreal dpr = p->device() ? p->device()->devicePixelRatioF() : 1.0;
    p->drawPixmap(star.adjusted(8, 8, -8, -8),
                  iconPixmap(latest.starred() ? QStringLiteral("star-fill") : QStringLiteral("star"),
                             starTint, 24, dpr));
    if (latest.hasAttachments())
        p->drawPixmap(QRect(star.center().x() - 7, star.bottom() + 2, 16, 16),
                      iconPixmap(QStringLiteral("attach_file"), s.onSurfaceVariant, 16, dpr));

    // Divider, indented to the text.
    QColor divider = s.outlineVariant;
    divider.setAlphaF(0.6);
    p->fillRect(QRect(r.left() + dividerIndent, r.bottom(), r.width() - dividerIndent, 1), divider);
    p->restore();
}

bool ConversationDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                     const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event->type() == QEvent::ToolTip &&
        index.data(ConversationModel::kindRole).toString() == QLatin1String("thread") &&
        starRect(option.rect).contains(event->pos())) {
        const auto* model = static_cast<const ConversationModel*>(index.model());
        const bool starred = model->threads()[index.row()].latest().starred();
        QToolTip::showText(event->globalPos(),
                           starred ? QStringLiteral("Remove star") : QStringLiteral("Star message"), view);
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

} // namespace vostel::ui
