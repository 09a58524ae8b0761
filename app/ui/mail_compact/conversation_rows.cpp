// The conversation rows of the compact message list: the compact texts over the shared rows, and the
// delegate that paints a row from its roles.
#include "mail_compact.h"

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
// Kept free of text at the right edge for the star and the paper clip.
constexpr int rightColumn = 48;
constexpr int firstLineHeight = 22;
constexpr int smallLineHeight = 17;
// 19.6 pixels, a fraction: sizeHint() rounds the sum of the lines up and paint() rounds each line
// down.
constexpr double subjectLineHeight = 14 * 1.4;
// In QRgb order the leading FF is the alpha, so the star is opaque until paint() dims it.
constexpr QRgb starColor = 0xFFA76700;

QFont font(int pixels, int weight) {
    QFont f{QString::fromLatin1(fontFamily)};
    // Sized in pixels, not points, because the line heights above are fixed pixel values.
    f.setPixelSize(pixels);
    f.setWeight(QFont::Weight(weight));
    return f;
}

// The subject laid out in at most two lines, the second cut with an ellipsis.
QStringList subjectLines(const QString& subject, const QFont& f, int width) {
    QStringList lines;
    // With no room there are no lines; sizeHint() still counts at least one, so the row keeps its
    // height.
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
    // The break leaves the space between the words at the end of the first line; trimming removes
    // it.
    lines << subject.mid(first.textStart(), first.textLength()).trimmed();
    QTextLine second = layout.createLine();
    if (second.isValid()) {
        second.setLineWidth(width);
        // Takes everything from the second line's start to the end of the subject, not just what
        // fits on that line. A subject that needs five lines thus reaches elidedText() too long
        // and gets its ellipsis; one that fits in two comes back without one.
        const QString rest = subject.mid(second.textStart());
        lines << QFontMetrics(f).elidedText(rest.simplified(), Qt::ElideRight, width);
    }
    layout.endLayout();
    return lines;
}

} // namespace

// ---- Model --------------------------------------------------------------------------------------

QVariant ConversationModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const int row = index.row();
    // Rows from conversationCount() on hold no conversation, so thread(row) must not be asked for
    // them.
    if (row >= conversationCount()) {
        if (role == Qt::AccessibleTextRole && isLoadMore(row))
            return state().loadingMore ? QStringLiteral("Loading more messages")
                                       : QStringLiteral("Load more");
        return ConversationListModel::data(index, role);
    }
    switch (role) {
    case Qt::DisplayRole:
        // The sender stands for the row, which is also the text that Qt's item views match by
        // default when the user types letters.
        return thread(row).latest().senderName();
    default:
        return ConversationListModel::data(index, role);
    }
}

// ---- Delegate -----------------------------------------------------------------------------------

QRect ConversationDelegate::starRect(const QRect& rowRect) {
    return {rowRect.right() - rightColumn + 5, rowRect.top() + 8, 40, 40};
}

// Adds up the same blocks that paint() draws. A line added there, or a condition changed, must be
// repeated here or the row will be cut off or left with a gap.
QSize ConversationDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const RowKind kind = rowKind(index);
    if (kind == RowKind::tail)
        return {_width, tailHeight};
    if (kind == RowKind::loadMore)
        return {_width, 72};
    // Before the view has given the row a rectangle, `_width` is used, and 200 is the least width
    // reckoned with. At 400 the text gets 400 - 76 - 48 = 276 pixels.
    const int textWidth =
        std::max(option.rect.width() > 0 ? option.rect.width() : _width, 200) - textLeft - rightColumn;
    // The weight has to be the one paint() uses: an unread subject is bolder, runs wider and may
    // need a second line where a read one does not.
    const int lines =
        std::max<qsizetype>(1, subjectLines(index.data(subjectRole).toString(),
                                            font(14, index.data(unreadRole).toBool() ? 600 : 400), textWidth)
                                   .size());
    // One subject line gives 12 + 22 + 20 + 2 = 56, and 68 with the bottom padding below. Two
    // lines give 88, and both small lines raise that to 122.
    int height = padTop + firstLineHeight + int(std::ceil(lines * subjectLineHeight)) + 2;
    if (index.data(combinedRole).toBool())
        height += smallLineHeight;
    if (!index.data(countLineRole).toString().isEmpty())
        height += smallLineHeight;
    height += 12;
    // The floor is the tile with its padding, 12 + 44 + 12 = 68, just what a row with one subject
    // line needs.
    return {_width, std::max(height, padTop + tileSize + 12)};
}

void ConversationDelegate::paint(QPainter* p, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
    const ColorScheme& s = currentScheme();
    const QRect r = option.rect;
    // Rows that are no conversation get a plain background and none of the roles below are read
    // for them.
    if (rowKind(index) != RowKind::conversation) {
        p->fillRect(r, s.surface);
        return;
    }
    const QString sender = index.data(senderNameRole).toString();
    const bool unread = index.data(unreadRole).toBool();
    const bool opened = index.data(openedRole).toBool();
    const bool starred = index.data(starredRole).toBool();
    // The view uses one painter for many rows, so pens, fonts and hints set here are undone by
    // restore() at the end.
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    p->fillRect(r, opened ? s.secondaryContainer : s.surface);
    // An opened row keeps its own background; the hover tint would blur the difference.
    if (option.state & QStyle::State_MouseOver && !opened) {
        QColor hover = s.onSurface;
        hover.setAlphaF(0.05);
        p->fillRect(r, hover);
    }
    // Unread rows carry a bar along their leading edge: the bundled font stops at weight 700, so the
    // weight alone hardly tells an unread sender from a read one.
    if (unread)
        p->fillRect(QRect(r.left(), r.top(), 3, r.height()), s.primary);
    if (option.state & QStyle::State_HasFocus) {
        p->setPen(QPen(s.primary, 2));
        p->setBrush(Qt::NoBrush);
        // A pen 2 pixels wide is centred on its outline, so the rectangle is drawn 1 pixel inside;
        // otherwise half the ring would fall outside the row.
        p->drawRect(QRectF(r).adjusted(1, 1, -1, -1));
    }

    // Tile with the sender's first character, and the unread dot with its ring.
    const QRectF tile(r.left() + padLeft, r.top() + padTop, tileSize, tileSize);
    p->setPen(Qt::NoPen);
    p->setBrush(s.primaryContainer);
    p->drawRoundedRect(tile, 16, 16);
    p->setPen(s.onPrimaryContainer);
    p->setFont(font(18, 800));
    p->drawText(tile, Qt::AlignCenter, firstGrapheme(sender));
    if (unread) {
        // The dot reaches 2 pixels past the tile's lower right corner: with the tile ending at 60
        // it runs from 51 to 62. The ring in the surface colour sets it off from the tile.
        const QRectF dot(tile.right() - 11 + 2, tile.bottom() - 11 + 2, 11, 11);
        p->setPen(QPen(s.surface, 2));
        p->setBrush(s.primary);
        p->drawEllipse(dot);
    }

    const int x = r.left() + textLeft;
    const int right = r.right() - rightColumn;
    // For a row 400 wide, x is 76 and right is 351, which leaves 275 pixels of text.
    const int width = right - x;
    int y = r.top() + padTop;

    // First line: sender and date.
    const QString date = index.data(dateTextRole).toString();
    const QFont dateFont = font(11, 500);
    // The 8 is the gap to the sender. A date 40 wide takes 48 and leaves the sender 227 of 275
    // pixels; without a date the sender has the whole line.
    const int dateWidth = date.isEmpty() ? 0 : QFontMetrics(dateFont).horizontalAdvance(date) + 8;
    const QFont senderFont = font(15, unread ? 700 : 600); // 700: the heaviest weight bundled
    p->setFont(senderFont);
    p->setPen(s.onSurface);
    p->drawText(QRect(x, y, width - dateWidth, firstLineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetrics(senderFont).elidedText(sender, Qt::ElideRight, width - dateWidth));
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
    for (const QString& line : subjectLines(index.data(subjectRole).toString(), subjectFont, width)) {
        p->drawText(QRectF(x, y, width, subjectLineHeight), Qt::AlignLeft | Qt::AlignVCenter, line);
        // Rounded down to 19 a line, so two lines take 38 of the 40 pixels that sizeHint() sets
        // aside for them.
        y += int(subjectLineHeight);
    }
    y += 2;

    const QFont smallFont = font(11, 500);
    p->setFont(smallFont);
    // The account line, under the same condition as in sizeHint(). The dot is 6 wide and the text
    // starts 12 in, which leaves a gap of 6.
    if (index.data(combinedRole).toBool()) {
        p->setPen(Qt::NoPen);
        p->setBrush(accountColor(index.data(accountColorRole).toInt()));
        p->drawEllipse(QRectF(x, y + (smallLineHeight - 6) / 2.0, 6, 6));
        p->setPen(s.onSurfaceVariant);
        const QString address = index.data(accountLineRole).toString();
        p->drawText(QRect(x + 12, y, width - 12, smallLineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                    QFontMetrics(smallFont).elidedText(address, Qt::ElideRight, width - 12));
        y += smallLineHeight;
    }
    const QString count = index.data(countLineRole).toString();
    if (!count.isEmpty()) {
        p->setPen(s.onSurfaceVariant);
        p->drawText(QRect(x, y, width, smallLineHeight), Qt::AlignLeft | Qt::AlignVCenter, count);
    }

    // Right column: star button and the paper clip.
    const QRect star = starRect(r);
    QColor starTint = starred ? QColor::fromRgba(starColor) : s.onSurfaceVariant;
    // While the row is marked pending the star is drawn faint, in whichever state it is shown.
    if (index.data(pendingRole).toBool())
        starTint.setAlphaF(0.38);
    // A painter without a device falls back to a ratio of 1.
    const qreal dpr = p->device() ? p->device()->devicePixelRatioF() : 1.0;
    p->drawPixmap(
        star.adjusted(8, 8, -8, -8),
        iconPixmap(starred ? QStringLiteral("star-fill") : QStringLiteral("star"), starTint, 24, dpr));
    if (index.data(attachmentsRole).toBool())
        p->drawPixmap(QRect(star.center().x() - 7, star.bottom() + 2, 16, 16),
                      iconPixmap(QStringLiteral("attach_file"), s.onSurfaceVariant, 16, dpr));

    // Divider, indented to the text.
    QColor divider = s.outlineVariant;
    divider.setAlphaF(0.6);
    // bottom() is the last pixel line inside the row, so the next row does not paint over the
    // divider.
    p->fillRect(QRect(r.left() + dividerIndent, r.bottom(), r.width() - dividerIndent, 1), divider);
    p->restore();
}

// Gives the star its own tooltip, naming what a click would do now. Returning true ends the event;
// elsewhere in the row the base class handles it.
bool ConversationDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                     const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event->type() == QEvent::ToolTip && rowKind(index) == RowKind::conversation &&
        starRect(option.rect).contains(event->pos())) {
        QToolTip::showText(event->globalPos(),
                           index.data(starredRole).toBool() ? QStringLiteral("Remove star")
                                                            : QStringLiteral("Star message"),
                           view);
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

} // namespace vostel::ui
