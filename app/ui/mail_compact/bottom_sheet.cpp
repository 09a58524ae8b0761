/*
 * Lays a dimming cover over the caller's window with a panel at its bottom edge, and reports a
 * single integer when it ends. The caller fills the column first and then opens the sheet; a row
 * click, a press on the cover, Escape or Back all lead to done, which hides the sheet and emits
 * finished once. The panel's place is worked out from its content and the window, on opening and
 * again whenever the window is resized. The coroutine at the end joins opening, waiting and
 * deletion.
 */
#include "bottom_sheet.h"

#include "app/ui/theme/theme.h"

#include <QCoroSignal>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace vostel::ui {

namespace {

constexpr int maxSheetWidth = 640;
constexpr int cornerRadius = 28;

// The sheet's rounded panel: only its top corners are round, it sits on the window's bottom edge.
class SheetPanel : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const ColorScheme& s = currentScheme();
        QPainterPath path;
        const QRectF r = rect();
        // The shape reaches 28 pixels below the widget, so its lower round corners are clipped
        // away and the bottom edge looks square.
        path.addRoundedRect(r.adjusted(0, 0, 0, cornerRadius), cornerRadius, cornerRadius);
        p.fillPath(path, s.surfaceContainerLow);
        // The drag handle.
        const QRectF handle(r.center().x() - 16, 16, 32, 4);
        p.setPen(Qt::NoPen);
        // A factor of 100 leaves the colour as it is in the dark scheme; 160 lightens it in the
        // light one.
        p.setBrush(s.onSurfaceVariant.lighter(s.brightness == Brightness::dark ? 100 : 160));
        p.drawRoundedRect(handle, 2, 2);
    }
    void mousePressEvent(QMouseEvent* event) override { event->accept(); } // not the scrim
};

} // namespace

// The parent is the whole window around the context, so the cover spans all of it. Without a
// context there is no parent, and place does nothing.
BottomSheet::BottomSheet(QWidget* context, const QString& title, double heightShare)
    : QWidget(context ? context->window() : nullptr), _title(title), _heightShare(heightShare),
      _panel(new SheetPanel(this)), _scroll(new QScrollArea(_panel)) {
    setObjectName(QStringLiteral("bottomSheet"));
    setAccessibleName(title);
    setFocusPolicy(Qt::StrongFocus);
    hide();
    auto* outer = new QVBoxLayout(_panel);
    // The top margin leaves room for the drag handle. place adds the same 36 and 16 to the content
    // height, so they must change together.
    outer->setContentsMargins(0, 36, 0, 16);
    outer->setSpacing(0);
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Without this the scroll area would cover the panel's painted surface with its own
    // background.
    _scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto* column = new QWidget;
    _content = new QVBoxLayout(column);
    _content->setContentsMargins(8, 0, 8, 0);
    _content->setSpacing(0);
    _scroll->setWidget(column);
    outer->addWidget(_scroll);
    if (parentWidget())
        parentWidget()->installEventFilter(this);
}

// Rows belong before open, which ends the column with a stretch. A result of -1 could not be told
// from a dismissal.
QPushButton* BottomSheet::addRow(const QString& iconName, const QString& text, int result, const QString& subtitle) {
    const ColorScheme& s = currentScheme();
    auto* row = new QPushButton(_scroll->widget());
    row->setProperty("variant", QStringLiteral("text"));
    row->setObjectName(QStringLiteral("sheetRow"));
    row->setAccessibleName(subtitle.isEmpty() ? text : text + QStringLiteral(", ") + subtitle);
    row->setMinimumHeight(subtitle.isEmpty() ? 56 : 64);
    row->setStyleSheet(QStringLiteral("QPushButton { text-align: left; border-radius: 16px; color: %1; }")
                           .arg(s.onSurface.name()));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(16, 6, 16, 6);
    line->setSpacing(16);
    if (!iconName.isEmpty()) {
        auto* icon = new QLabel(row);
        // The labels lie on top of the button, so they let the mouse through for it to see
        // hovering and clicks.
        icon->setAttribute(Qt::WA_TransparentForMouseEvents);
        icon->setPixmap(iconPixmap(iconName, s.onSurfaceVariant, 24, devicePixelRatioF()));
        line->addWidget(icon);
    }
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* t = new QLabel(text, row);
    t->setAttribute(Qt::WA_TransparentForMouseEvents);
    t->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 600;"));
    texts->addWidget(t);
    if (!subtitle.isEmpty()) {
        auto* sub = new QLabel(subtitle, row);
        sub->setAttribute(Qt::WA_TransparentForMouseEvents);
        sub->setProperty("role", QStringLiteral("secondary"));
        texts->addWidget(sub);
    }
    line->addLayout(texts, 1);
    _content->addWidget(row);
    connect(row, &QPushButton::clicked, this, [this, result]() { done(result); });
    return row;
}

// Meant for one use: _done is never reset, so a sheet opened again could not report another end.
void BottomSheet::open() {
    _content->addStretch(1);
    // Placed before showing, because resizes of the window are ignored while the sheet is hidden.
    place();
    show();
    raise();
    setFocus(Qt::PopupFocusReason);
}

void BottomSheet::done(int result) {
    if (_done)
        return;
    _done = true;
    // Hidden before the signal, so a listener that calls openSheets no longer finds this one.
    hide();
    Q_EMIT finished(result);
}

QList<BottomSheet*> BottomSheet::openSheets(QWidget* context) {
    QList<BottomSheet*> open;
    if (QWidget* w = context ? context->window() : nullptr)
        for (BottomSheet* sheet : w->findChildren<BottomSheet*>())
            if (sheet->isVisible())
                open << sheet;
    return open;
}

// In a window 800 by 1000 with a share of 0.5, content 300 high wants 352 and gets it, at x 80 and
// y 648, 640 wide. Content 700 high wants 752, is held to 500 and scrolls.
void BottomSheet::place() {
    QWidget* host = parentWidget();
    if (!host)
        return;
    setGeometry(host->rect());
    const int width = std::min(host->width(), maxSheetWidth);
    _scroll->widget()->adjustSize();
    const int wanted = _scroll->widget()->sizeHint().height() + 36 + 16;
    const int height = std::min(wanted, int(host->height() * _heightShare));
    _panel->setGeometry((host->width() - width) / 2, host->height() - height, width, height);
}

void BottomSheet::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QColor scrim(0, 0, 0);
    scrim.setAlphaF(0.32);
    p.fillRect(rect(), scrim);
}

void BottomSheet::mousePressEvent(QMouseEvent* event) {
    // A press on the scrim dismisses the sheet.
    event->accept();
    done(dismissed);
}

void BottomSheet::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) {
        done(dismissed);
        return;
    }
    QWidget::keyPressEvent(event);
}

bool BottomSheet::eventFilter(QObject* watched, QEvent* event) {
    // Only the size matters, as the geometry is relative to the window. The event is passed on, so
    // the window still handles its own resize.
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible())
        place();
    return QWidget::eventFilter(watched, event);
}

// The sheet must not be null at the start. open returns at once, so the wait begins before any
// later input can end the sheet.
QCoro::Task<int> awaitSheet(QPointer<BottomSheet> sheet) {
    sheet->open();
    const int result = co_await qCoro(sheet.data(), &BottomSheet::finished);
    // The sheet may have been deleted during the wait, hence the second check. Deletion is
    // deferred because this may resume while finished is still being emitted by the sheet.
    if (sheet)
        sheet->deleteLater();
    co_return result;
}

} // namespace vostel::ui
