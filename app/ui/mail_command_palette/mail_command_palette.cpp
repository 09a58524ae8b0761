/*
 * Shows a popup list of commands, narrows it as the user types and runs the chosen command once
 * the popup is gone. Each edit of the query rebuilds the visible list and passes it to the model,
 * whose rows a delegate paints; arrow keys move the highlight, and Enter or a click settles on one
 * command and accepts the dialog. The coroutine at the end opens the dialog, waits for it to
 * close, copies the choice and only then runs it. The highlighted row is stored in both the dialog
 * and the model, so the two must change together.
 */
#include "mail_command_palette.h"

#include "app/async/shared_future.h"
#include "app/ui/mail_widgets/mail_widgets.h"
#include "app/ui/theme/theme.h"

#include <QAbstractListModel>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace vostel::ui {

namespace detail {

// The rows as the view sees them: a copy of the filtered commands plus the highlighted row, which
// is separate from the view's own selection.
class CommandListModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    // Commands and highlight change inside one reset, so the view cannot pair the new list with
    // the old highlighted row.
    void setCommands(QList<MailCommand> commands, int selected) {
        beginResetModel();
        _commands = std::move(commands);
        _selected = selected;
        endResetModel();
    }
    // Repaints just the row that loses the highlight and the one that gains it. Both are
    // range-checked because an empty list still carries 0 as its highlight, which names no row.
    void setSelected(int selected) {
        const int before = _selected;
        _selected = selected;
        if (before >= 0 && before < _commands.size())
            Q_EMIT dataChanged(index(before), index(before));
        if (selected >= 0 && selected < _commands.size())
            Q_EMIT dataChanged(index(selected), index(selected));
    }
    int selected() const { return _selected; }
    const MailCommand& command(int row) const { return _commands[row]; }

    // The list is flat: a valid parent is itself a row, and rows have no children.
    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : int(_commands.size());
    }
    // The delegate paints straight from the command, so these roles serve accessibility and row
    // lookup. Title "Reply" with subtitle "Inbox" is read as "Reply, Inbox"; without a subtitle
    // the comma is dropped too.
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= _commands.size())
            return {};
        const MailCommand& c = _commands[index.row()];
        switch (role) {
        case Qt::DisplayRole:
            return c.title;
        case Qt::AccessibleTextRole:
            return c.subtitle.isEmpty() ? c.title : c.title + QStringLiteral(", ") + c.subtitle;
        case Qt::AccessibleDescriptionRole:
            return c.shortcut;
        case Qt::UserRole:
            return QStringLiteral("command-") + c.id;
        default:
            return {};
        }
    }

private:
    QList<MailCommand> _commands;
    int _selected = 0;
};

namespace {

QFont sized(int pixels, QFont::Weight weight) {
    QFont f(QString::fromLatin1(fontFamily));
    f.setPixelSize(pixels);
    f.setWeight(weight);
    return f;
}

// Draws one command: icon, title, subtitle and the key hint; the highlighted row in the
// selected-row colour.
class CommandDelegate : public QStyledItemDelegate {
public:
    explicit CommandDelegate(CommandListModel* model, QObject* parent)
        : QStyledItemDelegate(parent), _model(model) {}

    // The height must stay equal to rowHeight, because moveSelection multiplies by it to find a
    // row's scroll position.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        return {option.rect.width(), CommandPalette::rowHeight};
    }

    // The base class is not called, so whatever a row shows is drawn here. The highlight comes
    // from the model and takes precedence over hovering.
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const ColorScheme& s = currentScheme();
        const MailCommand& c = _model->command(index.row());
        const bool highlighted = index.row() == _model->selected();
        // A 64-pixel row leaves a box 60 high, so neighbouring boxes are 4 pixels apart.
        const QRect box = option.rect.adjusted(8, 2, -8, -2);
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        if (highlighted || (option.state & QStyle::State_MouseOver)) {
            QPainterPath path;
            path.addRoundedRect(box, 12, 12);
            QColor fill = highlighted ? s.secondaryContainer : s.onSurface;
            // Hovering lays only a 6 percent tint of the text colour over the surface, which keeps
            // it weaker than the highlight.
            if (!highlighted)
                fill.setAlphaF(0.06);
            p->fillPath(path, fill);
        }
        const QColor ink = highlighted ? s.onSecondaryContainer : s.onSurface;
        const QColor muted = highlighted ? s.onSecondaryContainer : s.onSurfaceVariant;
        const qreal dpr = p->device()->devicePixelRatioF();
        const int iconSize = 22;
        p->drawPixmap(box.left() + 14, box.center().y() - iconSize / 2 + 1,
                      icon(c.icon, muted, iconSize, dpr));

        // The right limit for the texts. A key hint moves it left by its frame and a gap: a hint
        // 30 pixels wide gets a 44-pixel frame, and the limit moves by 56.
        int right = box.right() - 14;
        if (!c.shortcut.isEmpty()) {
            const QFont keyFont = sized(11, QFont::DemiBold);
            const QFontMetrics fm(keyFont);
            const int w = fm.horizontalAdvance(c.shortcut) + 14;
            const QRectF key(right - w, box.center().y() - 11, w, 22);
            QColor frame = muted;
            frame.setAlphaF(0.45);
            p->setPen(QPen(frame, 1));
            p->setBrush(Qt::NoBrush);
            // The half-pixel inset centres the 1-pixel pen on whole pixels; on the edge itself
            // antialiasing would smear it over two.
            p->drawRoundedRect(key.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
            p->setFont(keyFont);
            p->setPen(muted);
            p->drawText(key, Qt::AlignCenter, c.shortcut);
            right -= w + 12;
        }
        const int left = box.left() + 14 + iconSize + 16;
        // A long key hint could push the limit past the left edge, so the width stops at zero.
        const int width = qMax(0, right - left);
        const QFont titleFont = sized(14, QFont::DemiBold);
        const QFont subFont = sized(12, QFont::Normal);
        const QFontMetrics tm(titleFont), sm(subFont);
        p->setPen(ink);
        p->setFont(titleFont);
        if (c.subtitle.isEmpty()) {
            p->drawText(QRect(left, box.top(), width, box.height()), Qt::AlignVCenter | Qt::AlignLeft,
                        tm.elidedText(c.title, Qt::ElideRight, width));
        } else {
            // Both lines and their 2-pixel gap are centred as one block: heights of 19 and 16 make
            // 37, which starts 11 pixels down in a 60-pixel box.
            const int block = tm.height() + 2 + sm.height();
            const int top = box.top() + (box.height() - block) / 2;
            p->drawText(QRect(left, top, width, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                        tm.elidedText(c.title, Qt::ElideRight, width));
            p->setFont(subFont);
            p->setPen(muted);
            p->drawText(QRect(left, top + tm.height() + 2, width, sm.height()),
                        Qt::AlignLeft | Qt::AlignVCenter, sm.elidedText(c.subtitle, Qt::ElideRight, width));
        }
        p->restore();
    }

private:
    // The handful of icons a palette shows, drawn once per colour.
    QPixmap icon(const QString& name, const QColor& color, int size, qreal dpr) const {
        // The size is not part of the key because paint asks for a single size; a second one would
        // have to be added here. The pixel ratio is included so that a move to another screen gets
        // a sharp pixmap.
        const QString key =
            name + QLatin1Char('/') + color.name(QColor::HexArgb) + QLatin1Char('/') + QString::number(dpr);
        auto it = _icons.find(key);
        if (it == _icons.end())
            it = _icons.insert(key, iconPixmap(name, color, size, dpr));
        return *it;
    }

    CommandListModel* _model;
    // Mutable because paint is const and still has to fill the cache.
    mutable QHash<QString, QPixmap> _icons;
};

} // namespace

// Builds and wires the children, then styles the box and fills the list. As a popup it also closes
// on a press outside, which leaves no choice behind.
CommandPalette::CommandPalette(QList<MailCommand> commands, QWidget* parent)
    : QDialog(parent, Qt::Popup | Qt::FramelessWindowHint), _commands(std::move(commands)),
      _magnifier(new QLabel(this)), _query(new QLineEdit(this)), _close(new QToolButton(this)),
      _list(new QListView(this)), _model(new CommandListModel(this)),
      _empty(new QLabel(QStringLiteral("No matching commands"), this)), _body(new QStackedWidget(this)),
      _footer(new QLabel(QStringLiteral("\u2191 \u2193 to choose   Enter to run   Esc to close"), this)),
      _scroll(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("mail-command-palette"));
    setWindowTitle(QStringLiteral("Commands"));
    setModal(true);
    setAttribute(Qt::WA_StyledBackground);
    setFixedSize(boxWidth, boxHeight);

    auto* outer = new QVBoxLayout(this);
    // One pixel on each side keeps the children off the border that the style sheet draws.
    outer->setContentsMargins(1, 1, 1, 1);
    outer->setSpacing(0);

    auto* top = new QHBoxLayout;
    top->setContentsMargins(20, 10, 12, 10);
    top->setSpacing(10);
    _magnifier->setFixedSize(22, 22);
    top->addWidget(_magnifier);
    _query->setObjectName(QStringLiteral("mail-command-query"));
    _query->setPlaceholderText(QStringLiteral("Type a command or account"));
    _query->setAccessibleName(QStringLiteral("Type a command or account"));
    _query->setClearButtonEnabled(false);
    top->addWidget(_query, 1);
    _close->setObjectName(QStringLiteral("closeCommands"));
    _close->setToolTip(QStringLiteral("Close commands"));
    _close->setAccessibleName(QStringLiteral("Close commands"));
    _close->setIconSize(QSize(20, 20));
    top->addWidget(_close);
    outer->addLayout(top);

    auto* divider = new QFrame(this);
    divider->setProperty("role", QStringLiteral("divider"));
    outer->addWidget(divider);

    _list->setObjectName(QStringLiteral("mail-command-list"));
    _list->setModel(_model);
    // The view does not take ownership of a delegate, so the list is also made its parent.
    _list->setItemDelegate(new CommandDelegate(_model, _list));
    _list->setFrameShape(QFrame::NoFrame);
    // Focus stays in the query field when a row is clicked or the list is scrolled, so typing
    // keeps filtering.
    _list->setFocusPolicy(Qt::NoFocus);
    // Lets the view measure one row for the whole list, which holds because the delegate returns
    // the same height for each.
    _list->setUniformItemSizes(true);
    // Makes the scroll bar count in pixels; moveSelection depends on this when it turns a row into
    // a bar value.
    _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The highlight is the model's, so the view must not paint or track a selection of its own.
    _list->setSelectionMode(QAbstractItemView::NoSelection);
    _list->setMouseTracking(true);
    _list->viewport()->setAutoFillBackground(false);
    _list->setAutoFillBackground(false);
    _list->setAccessibleName(QStringLiteral("Commands"));
    // The clicked row is passed along, so it need not be highlighted first.
    connect(_list, &QListView::clicked, this, [this](const QModelIndex& index) { choose(index.row()); });
    _empty->setAlignment(Qt::AlignCenter);
    _empty->setProperty("role", QStringLiteral("secondary"));
    _body->addWidget(_list);
    _body->addWidget(_empty);
    outer->addWidget(_body, 1);

    auto* divider2 = new QFrame(this);
    divider2->setProperty("role", QStringLiteral("divider"));
    outer->addWidget(divider2);
    _footer->setTextFormat(Qt::PlainText);
    _footer->setProperty("role", QStringLiteral("secondary"));
    _footer->setContentsMargins(20, 10, 20, 12);
    QFont small = _footer->font();
    small.setPixelSize(12);
    _footer->setFont(small);
    outer->addWidget(_footer);

    _scroll->setDuration(scrollMs);
    _scroll->setEasingCurve(QEasingCurve::OutCubic);
    connect(_scroll, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& v) { _list->verticalScrollBar()->setValue(v.toInt()); });

    connect(_query, &QLineEdit::textChanged, this, &CommandPalette::queryEdited);
    connect(_close, &QToolButton::clicked, this, &QDialog::reject);
    // Watching the dialog and its children lets the arrow keys and Enter work whichever of them
    // has the focus.
    for (QObject* o :
         {static_cast<QObject*>(this), static_cast<QObject*>(_query), static_cast<QObject*>(_list),
          static_cast<QObject*>(_list->viewport()), static_cast<QObject*>(_close)})
        o->installEventFilter(this);
    applyColors();
    // No text change has happened yet, so the first fill of the list is called by hand.
    queryEdited();
}

QList<MailCommand> CommandPalette::visible() const {
    return _visible;
}

// Rebuilds the matches in their original order. A blank query becomes an empty needle, which every
// text contains, so all enabled commands show. Title and subtitle are searched as one text, so
// "reply all" finds the title "Reply" with the subtitle "All messages".
void CommandPalette::queryEdited() {
    const QString needle = _query->text().trimmed().toLower();
    _visible.clear();
    for (const MailCommand& c : _commands) {
        if (!c.enabled)
            continue;
        const QString haystack = (c.title + QLatin1Char(' ') + c.subtitle).toLower();
        if (haystack.contains(needle))
            _visible << c;
    }
    // The old row number may now mean another command, so the highlight returns to the first
    // match. The animation is stopped as well, or it would go on moving the bar after the reset to
    // the top.
    _selected = 0;
    _scroll->stop();
    // The model gets the same list in the same order, which is why a row number from the view can
    // index _visible in choose.
    _model->setCommands(_visible, _selected);
    _list->verticalScrollBar()->setValue(0);
    _body->setCurrentWidget(_visible.isEmpty() ? static_cast<QWidget*>(_empty) : _list);
}

// The first valid choice wins and later calls do nothing. With no matches the highlight is 0 and
// the size is 0, so Enter leaves the palette open.
void CommandPalette::choose(std::optional<int> index) {
    const int i = index.value_or(_selected);
    if (_chosen || i < 0 || i >= _visible.size())
        return;
    _chosen = true;
    // Stored before accept, which emits finished; whoever waits for that signal reads the choice
    // afterwards.
    _choice = _visible[i];
    accept();
}

// Moves the highlight and stops at either end without wrapping. There must be at least one visible
// row: with none, the upper limit of the clamp would be -1, below its lower limit.
void CommandPalette::moveSelection(int step) {
    _selected = std::clamp(_selected + step, 0, int(_visible.size()) - 1);
    _model->setSelected(_selected);
    QScrollBar* bar = _list->verticalScrollBar();
    // Aims to bring the highlighted row to the top of the list: row 3 gives 3 * 64 = 192, or the
    // bar's maximum if that is smaller.
    const int target = std::clamp(_selected * rowHeight, 0, bar->maximum());
    // A quick second press interrupts the running scroll and continues from where the bar is now,
    // without a jump.
    _scroll->stop();
    _scroll->setStartValue(bar->value());
    _scroll->setEndValue(target);
    _scroll->start();
}

// Returns true when the key is used up. Auto-repeat is not handled here, so a held arrow moves one
// row and a held Enter chooses once. Escape also falls through, to QDialog, which rejects.
bool CommandPalette::key(QKeyEvent* event) {
    if (event->type() != QEvent::KeyPress || event->isAutoRepeat())
        return false;
    switch (event->key()) {
    case Qt::Key_Down:
    case Qt::Key_Up:
        // Arrows are consumed even with no matches, but moveSelection needs a row.
        if (!_visible.isEmpty())
            moveSelection(event->key() == Qt::Key_Down ? 1 : -1);
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        choose();
        return true;
    default:
        return false;
    }
}

// Returning true keeps the key from the watched widget, so the query field does not act on it as
// well.
bool CommandPalette::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && key(static_cast<QKeyEvent*>(event))) {
        event->accept();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void CommandPalette::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (QWidget* p = parentWidget()) {
        const QRect area = p->window()->geometry();
        // Centred across the parent window, and down it too unless that leaves less than 16 pixels
        // above: a window 600 high gives 60, one 500 high would give 10 and gets 16.
        move(area.center().x() - width() / 2, area.top() + qMax(16, (area.height() - height()) / 2));
    }
    _query->setFocus(Qt::PopupFocusReason);
}

void CommandPalette::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        applyColors();
}

void CommandPalette::applyColors() {
    const ColorScheme& s = currentScheme();
    // Setting a style sheet can itself bring a palette change and lead back here. Noting the
    // surface colour before styling ends that loop and skips needless work.
    if (_colorsFor == s.surface.rgba())
        return;
    _colorsFor = s.surface.rgba();
    _close->setIcon(themedIcon(QStringLiteral("close"), s.onSurfaceVariant, 20));
    _magnifier->setPixmap(iconPixmap(QStringLiteral("search"), s.onSurfaceVariant, 22, devicePixelRatioF()));
    // Style of the box itself; the rest comes from the application's sheet.
    setStyleSheet(
        QStringLiteral(
            "QDialog#mail-command-palette { background: %1; border: 1px solid %2; border-radius: 0; }"
            "QLineEdit#mail-command-query, QLineEdit#mail-command-query:focus { border: none;"
            " background: transparent; font-size: 16px; padding: 10px 0; }")
            .arg(s.surfaceContainerLow.name(), s.outlineVariant.name()));
}

} // namespace detail

QCoro::Task<void> showMailCommandPalette(QWidget* context, QList<MailCommand> commands) {
    // Both the context and the dialog can be deleted while this coroutine is suspended, so they
    // are held by pointers that turn null.
    QPointer<QWidget> screen(context);
    QPointer<detail::CommandPalette> dialog =
        new detail::CommandPalette(std::move(commands), context ? context->window() : nullptr);
    // Shared with the two handlers, so it outlives whichever side ends first.
    auto closed = std::make_shared<async::Completer<void>>();
    QObject::connect(dialog.data(), &QDialog::finished, dialog.data(), [closed](int) { closed->complete(); });
    // Covers a dialog deleted with its parent window before it finished. After a normal close both
    // handlers run, finished first and this one when the dialog is deleted.
    QObject::connect(dialog.data(), &QObject::destroyed, [closed]() { closed->complete(); });
    dialog->open();
    auto waiting = closed->future();
    co_await waiting;
    std::optional<MailCommand> choice;
    if (dialog) {
        // Copied out because the dialog is about to be deleted.
        choice = dialog->choice();
        dialog->deleteLater();
    }
    if (!choice || !choice->enabled || !choice->run)
        co_return;
    try {
        // The choice is a local of this coroutine, so the function object and its captures live
        // until the command ends; a coroutine lambda reads its captures from that object while it
        // runs.
        auto running = choice->run();
        co_await std::move(running);
    } catch (...) {
        // If the context has gone or is hidden by now, the failure is dropped silently.
        if (screen && screen->isVisible())
            showMailError(screen, std::current_exception());
    }
}

} // namespace vostel::ui
