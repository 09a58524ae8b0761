#include "bottom_sheet.h"

#include "accessibility.h"

#include "app/async/shared_future.h"
#include "app/ui/mail_widgets/mail_widgets.h"
#include "app/ui/theme/theme.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace vostel::ui {

namespace {

constexpr int maxSheetWidth = 640;
constexpr int cornerRadius = 28;
constexpr int handleArea = 36; // the strip at the top of the panel that carries the drag handle

// The sheet's rounded panel: only its top corners are round, it sits on the window's bottom edge.
// A press on its handle strip starts a drag when the sheet allows one.
class SheetPanel : public QWidget {
public:
    explicit SheetPanel(QWidget* sheet) : QWidget(sheet) {}
    std::function<void(int)> onDrag;
    std::function<void()> onDragEnd;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const ColorScheme& s = currentScheme();
        QPainterPath path;
        const QRectF r = rect();
        path.addRoundedRect(r.adjusted(0, 0, 0, cornerRadius), cornerRadius, cornerRadius);
        p.fillPath(path, s.surfaceContainerLow);
        // The drag handle.
        const QRectF handle(r.center().x() - 16, 16, 32, 4);
        p.setPen(Qt::NoPen);
        p.setBrush(s.onSurfaceVariant.lighter(s.brightness == Brightness::dark ? 100 : 160));
        p.drawRoundedRect(handle, 2, 2);
    }
    void mousePressEvent(QMouseEvent* event) override {
        event->accept(); // not the scrim
        if (onDrag && event->button() == Qt::LeftButton && event->position().y() < handleArea) {
            _dragging = true;
            _startY = event->globalPosition().y();
            _startHeight = height();
        }
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (_dragging && onDrag)
            onDrag(_startHeight + int(_startY - event->globalPosition().y()));
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (_dragging && onDragEnd) {
            _dragging = false;
            onDrag(_startHeight + int(_startY - event->globalPosition().y()));
            onDragEnd();
        }
    }

private:
    bool _dragging = false;
    qreal _startY = 0;
    int _startHeight = 0;
};

} // namespace

BottomSheet::BottomSheet(QWidget* context, const QString& title, double heightShare)
    : QWidget(context ? context->window() : nullptr), _title(title), _heightShare(heightShare),
      _panel(new SheetPanel(this)), _scroll(new QScrollArea(_panel)) {
    setObjectName(QStringLiteral("bottomSheet"));
    setFocusPolicy(Qt::ClickFocus); // for its keys (Escape), never a Tab stop of its own
    hide();
    // Modal inside the window, announced as a dialog named by its header.
    makeModalOverlay(this, title);
    auto* outer = new QVBoxLayout(_panel);
    outer->setContentsMargins(0, handleArea, 0, 16);
    outer->setSpacing(0);
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto* column = new QWidget;
    _content = new QVBoxLayout(column);
    _content->setContentsMargins(8, 0, 8, 0);
    _content->setSpacing(0);
    _scroll->setWidget(column);
    // Tab goes straight to the sheet's first control, not to the scroll area around it.
    _scroll->setFocusPolicy(Qt::NoFocus);
    outer->addWidget(_scroll);
    // The panel follows its content (a form that shows its error lines grows) and the window.
    column->installEventFilter(this);
    if (parentWidget())
        parentWidget()->installEventFilter(this);
}

QLabel* BottomSheet::addHeader(const QString& heading, const QString& subheading, int maxHeadingLines) {
    auto* title = plainTextLabel(heading, _scroll->widget());
    title->setObjectName(QStringLiteral("sheetHeading"));
    title->setWordWrap(true);
    title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 800;"));
    title->setContentsMargins(16, 0, 16, subheading.isEmpty() ? 10 : 0);
    if (maxHeadingLines > 0)
        title->setMaximumHeight(maxHeadingLines * (QFontMetrics(title->font()).lineSpacing() + 6));
    _content->addWidget(title);
    if (accessibleName().isEmpty())
        setAccessibleName(heading);
    if (subheading.isEmpty())
        return title;
    auto* sub = plainTextLabel(subheading, _scroll->widget());
    sub->setObjectName(QStringLiteral("sheetSubheading"));
    sub->setProperty("role", QStringLiteral("secondary"));
    sub->setContentsMargins(16, 2, 16, 10);
    _content->addWidget(sub);
    return title;
}

QPushButton* BottomSheet::addRow(const QString& iconName, const QString& text, int result,
                                 const QString& subtitle) {
    QLabel* icon = nullptr;
    if (!iconName.isEmpty()) {
        icon = new QLabel;
        icon->setPixmap(iconPixmap(iconName, currentScheme().onSurfaceVariant, 24, devicePixelRatioF()));
    }
    return addRow(icon, text, result, subtitle);
}

QPushButton* listRow(QWidget* parent, QWidget* leading, const QString& text, const QString& subtitle) {
    const ColorScheme& s = currentScheme();
    auto* row = new QPushButton(parent);
    row->setProperty("variant", QStringLiteral("text"));
    row->setObjectName(QStringLiteral("sheetRow"));
    row->setAccessibleName(subtitle.isEmpty() ? text : text + QStringLiteral(", ") + subtitle);
    // In the row's own sheet, which polishing keeps (a plain minimum height would be replaced).
    row->setStyleSheet(
        QStringLiteral("QPushButton { text-align: left; border-radius: 16px; color: %1; min-height: %2px; }")
            .arg(s.onSurface.name())
            .arg(subtitle.isEmpty() ? 56 : 64));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(16, 6, 16, 6);
    line->setSpacing(16);
    if (leading) {
        leading->setParent(row);
        leading->setAttribute(Qt::WA_TransparentForMouseEvents);
        line->addWidget(leading);
    }
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* t = plainTextLabel(text, row);
    t->setAttribute(Qt::WA_TransparentForMouseEvents);
    t->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 600;"));
    texts->addWidget(t);
    if (!subtitle.isEmpty()) {
        auto* sub = plainTextLabel(subtitle, row);
        sub->setAttribute(Qt::WA_TransparentForMouseEvents);
        sub->setProperty("role", QStringLiteral("secondary"));
        texts->addWidget(sub);
    }
    // Title and subtitle stay together in the middle of a taller row.
    texts->insertStretch(0, 1);
    texts->addStretch(1);
    line->addLayout(texts, 1);
    return row;
}

QPushButton* BottomSheet::addRow(QWidget* leading, const QString& text, int result, const QString& subtitle) {
    auto* row = listRow(_scroll->widget(), leading, text, subtitle);
    _content->addWidget(row);
    connect(row, &QPushButton::clicked, this, [this, result]() { done(result); });
    return row;
}

void BottomSheet::setDraggable(double initialShare, double minimumShare) {
    _initialShare = initialShare;
    _minimumShare = minimumShare;
    auto* panel = static_cast<SheetPanel*>(_panel);
    panel->onDrag = [this](int height) { dragTo(height); };
    panel->onDragEnd = [this]() { dragEnded(); };
}

int BottomSheet::panelHeight() const {
    return _panel->height();
}

void BottomSheet::dragTo(int height) {
    const int full = parentWidget() ? parentWidget()->height() : height;
    _dragHeight = std::clamp(height, int(full * _minimumShare), full);
    place();
}

void BottomSheet::dragEnded() {
    const int full = parentWidget() ? parentWidget()->height() : 0;
    // Dragged down to its minimum (a few pixels of slack for an imprecise hand) closes the sheet.
    if (_dragHeight >= 0 && _dragHeight <= int(full * _minimumShare) + 8)
        requestDismiss();
}

void BottomSheet::open() {
    _content->addStretch(1);
    place();
    show();
    raise();
    setFocus(Qt::PopupFocusReason);
}

void BottomSheet::done(int result) {
    if (_done)
        return;
    _done = true;
    // Hiding gives the keyboard back where it was before the sheet opened (the button that opened it).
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

void BottomSheet::place() {
    QWidget* host = parentWidget();
    if (!host)
        return;
    setGeometry(host->rect());
    const int width = std::min(host->width(), maxSheetWidth);
    _scroll->widget()->adjustSize();
    int height = 0;
    if (_dragHeight >= 0)
        height = _dragHeight;
    else if (_initialShare > 0)
        height = int(host->height() * _initialShare);
    else
        height = std::min(_scroll->widget()->sizeHint().height() + handleArea + 16,
                          int(host->height() * _heightShare));
    _panel->setGeometry((host->width() - width) / 2, host->height() - height, width, height);
}

void BottomSheet::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QColor scrim(0, 0, 0);
    // Over dark surfaces the usual 32 % hardly separates the sheet from the page under it.
    scrim.setAlphaF(currentScheme().brightness == Brightness::dark ? 0.55 : 0.32);
    p.fillRect(rect(), scrim);
}

void BottomSheet::mousePressEvent(QMouseEvent* event) {
    // A press on the scrim dismisses the sheet.
    event->accept();
    requestDismiss();
}

void BottomSheet::requestDismiss() {
    if (_guard)
        _guard();
    else
        done(dismissed);
}

void BottomSheet::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) {
        event->accept();
        requestDismiss();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool BottomSheet::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible())
        place();
    else if (watched == _scroll->widget() && event->type() == QEvent::LayoutRequest && isVisible())
        QMetaObject::invokeMethod(this, &BottomSheet::place,
                                  Qt::QueuedConnection); // after the layout has settled
    return QWidget::eventFilter(watched, event);
}

bool BottomSheet::focusNextPrevChild(bool next) {
    return focusWithin(this, next);
}

QCoro::Task<int> awaitSheet(QPointer<BottomSheet> sheet) {
    if (!sheet)
        co_return BottomSheet::dismissed;
    auto ended = std::make_shared<async::Completer<int>>();
    auto result = ended->future();
    // Direct connections: the wake-up must not depend on the sheet still existing a turn later.
    QObject::connect(
        sheet.data(), &BottomSheet::finished, sheet.data(), [ended](int r) { ended->complete(r); },
        Qt::DirectConnection);
    QObject::connect(sheet.data(), &QObject::destroyed,
                     [ended]() { ended->complete(BottomSheet::dismissed); });
    sheet->open();
    const int code = co_await result;
    if (sheet)
        sheet->deleteLater();
    co_return code;
}

} // namespace vostel::ui
