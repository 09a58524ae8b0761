#include "mail_widgets.h"

#include "app/ui/theme/theme.h"

#include "app/async/shared_future.h"

#include <algorithm>

#include <QDialog>

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QVBoxLayout>

namespace vostel::ui {

QString byteSize(std::int64_t n) {
    if (n < 1024)
        return QStringLiteral("%1 B").arg(n);
    if (n <= 1048575)
        return QStringLiteral("%1 KB").arg(QString::number(double(n) / 1024.0, 'f', 1));
    return QStringLiteral("%1 MB").arg(QString::number(double(n) / 1048576.0, 'f', 1));
}

QString messageDate(const std::optional<QDateTime>& date, const QDateTime& now) {
    if (!date || !date->isValid())
        return {};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDateTime local = date->toLocalTime();
    const QDateTime here = now.toLocalTime();
    const QDate d = local.date(), today = here.date();
    if (d == today)
        return QStringLiteral("%1:%2")
            .arg(local.time().hour(), 2, 10, QLatin1Char('0'))
            .arg(local.time().minute(), 2, 10, QLatin1Char('0'));
    QString text = QStringLiteral("%1 %2").arg(QLatin1String(months[d.month() - 1])).arg(d.day());
    if (d.year() != today.year())
        text += QStringLiteral(", %1").arg(d.year(), 4, 10, QLatin1Char('0'));
    return text;
}

QString folderKindIcon(model::FolderKind kind) {
    switch (kind) {
    case model::FolderKind::trash:
        return QStringLiteral("delete");
    case model::FolderKind::custom:
        return QStringLiteral("folder");
    default:
        return QStringLiteral("shield");
    }
}

QString firstGrapheme(const QString& text) {
    if (text.isEmpty())
        return {};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    const qsizetype end = finder.toNextBoundary();
    return text.left(end > 0 ? end : 1).toUpper();
}

// ---- AccountAvatar ------------------------------------------------------------------------------

AccountAvatar::AccountAvatar(std::optional<model::MailAccount> account, int size, QWidget* parent)
    : QWidget(parent), _account(std::move(account)), _size(size) {
    setFixedSize(size, size);
    setAccessibleName(displayLabel());
}

void AccountAvatar::setAccount(std::optional<model::MailAccount> account) {
    _account = std::move(account);
    setAccessibleName(displayLabel());
    update();
}

namespace {
QString labelOf(const std::optional<model::MailAccount>& account) {
    if (!account)
        return QStringLiteral("All inboxes");
    return account->label().isEmpty() ? account->email() : account->label();
}
} // namespace

QString AccountAvatar::displayLabel() const {
    return labelOf(_account);
}
QString AccountAvatar::glyph() const {
    return _account ? firstGrapheme(displayLabel()) : QString();
}

void AccountAvatar::paint(QPainter* p, const QRect& rect, const std::optional<model::MailAccount>& account) {
    const int size = qMin(rect.width(), rect.height());
    const QRectF box(rect.x() + (rect.width() - size) / 2.0, rect.y() + (rect.height() - size) / 2.0, size,
                     size);
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(box, 0.36 * size, 0.36 * size);
    p->fillPath(path, account ? accountColor(account->color()) : currentScheme().primary);
    if (account) {
        QFont f(QString::fromLatin1(fontFamily));
        f.setPixelSize(qMax(1, qRound(0.42 * size)));
        f.setWeight(QFont::ExtraBold);
        p->setFont(f);
        p->setPen(Qt::white);
        p->drawText(box, Qt::AlignCenter, firstGrapheme(labelOf(account)));
    } else {
        const int icon = qMax(1, qRound(0.5 * size));
        const QPixmap pm =
            iconPixmap(QStringLiteral("all_inbox"), Qt::white, icon, p->device()->devicePixelRatioF());
        p->drawPixmap(QPointF(box.center().x() - icon / 2.0, box.center().y() - icon / 2.0), pm);
    }
    p->restore();
}

void AccountAvatar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paint(&p, rect(), _account);
}

// ---- Plain text ---------------------------------------------------------------------------------

QLabel* plainTextLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QString plainToolTip(const QString& text) {
    if (!Qt::mightBeRichText(text))
        return text;
    return QStringLiteral("<p style=\"white-space: pre\">%1</p>").arg(text.toHtmlEscaped());
}

// ---- Floating field labels ----------------------------------------------------------------------

namespace {

class FloatingLabel : public QObject {
public:
    FloatingLabel(QLineEdit* field, const QString& label, const QString& hint)
        : QObject(field), _field(field), _text(label), _hint(hint), _label(new QLabel(label, field)) {
        _label->setObjectName(QStringLiteral("floatingLabel"));
        _label->setAttribute(Qt::WA_TransparentForMouseEvents);
        field->installEventFilter(this);
        connect(field, &QLineEdit::textChanged, this, &FloatingLabel::update);
        recolor();
        update();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == _field) {
            switch (event->type()) {
            case QEvent::FocusIn:
            case QEvent::FocusOut:
                recolor();
                update();
                break;
            case QEvent::Resize:
                update();
                break;
            default:
                recolorAfterThemeChange(_field, event, _colorsPending, [this]() { recolor(); });
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void update() {
        const bool floating = _field->hasFocus() || !_field->text().isEmpty();
        _label->setVisible(floating);
        _field->setPlaceholderText(floating ? _hint : _text);
        // The typed text moves down under the floated label.
        _field->setTextMargins(0, floating ? 14 : 0, 0, 0);
        _label->adjustSize();
        _label->move(20, 5); // over the text: 16 inset, frame and Qt's own 2-pixel margin
    }
    void recolor() {
        const ColorScheme& s = currentScheme();
        _label->setStyleSheet(
            QStringLiteral("font-size: 11px; font-weight: 600; color: %1; background: transparent;")
                .arg((_field->hasFocus() ? s.primary : s.onSurfaceVariant).name()));
    }

    QLineEdit* _field;
    QString _text;
    QString _hint;
    QLabel* _label;
    bool _colorsPending = false;
};

} // namespace

void floatLabel(QLineEdit* field, const QString& label, const QString& hint) {
    if (field->accessibleName().isEmpty())
        field->setAccessibleName(label);
    new FloatingLabel(field, label, hint);
}

// ---- MailEmptyState -----------------------------------------------------------------------------

namespace {
constexpr int maxColumnWidth = 350;
constexpr int columnMargin = 28;
} // namespace

MailEmptyState::MailEmptyState(const QString& title, const QString& message, const QString& iconName,
                               QWidget* parent, const QPixmap& image)
    : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFocusPolicy(Qt::NoFocus); // the first Tab reaches the action, not the area around it
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto* holder = new QWidget;
    holder->setAutoFillBackground(false);
    auto* center = new QVBoxLayout(holder);
    center->setContentsMargins(columnMargin, columnMargin, columnMargin, columnMargin);
    center->addStretch(1);
    _column = new QWidget(holder);
    // A fixed width (350, or less in a narrower pane; see resizeEvent): the scroll area asks wrapped
    // texts for their height at the column's real width.
    _column->setFixedWidth(maxColumnWidth);
    auto* column = new QVBoxLayout(_column);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    _tile = new QLabel(_column);
    _tile->setAlignment(Qt::AlignCenter);
    if (image.isNull()) {
        _iconName = iconName;
        _tile->setFixedSize(80, 80);
    } else {
        const qreal dpr = image.devicePixelRatio() > 0 ? image.devicePixelRatio() : 1.0;
        _tile->setFixedSize(qRound(image.width() / dpr), qRound(image.height() / dpr));
        _tile->setPixmap(image);
    }
    column->addWidget(_tile, 0, Qt::AlignHCenter);
    _title = plainTextLabel(title, _column);
    _title->setAlignment(Qt::AlignCenter);
    _title->setWordWrap(true);
    _title->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 800;"));
    column->addWidget(_title);
    _message = plainTextLabel(message, _column);
    _message->setAlignment(Qt::AlignCenter);
    _message->setWordWrap(true);
    column->addWidget(_message);
    center->addWidget(_column, 0, Qt::AlignHCenter);
    center->addStretch(1);
    scroll->setWidget(holder);
    setAccessibleName(title);
    setAccessibleDescription(message);
    _applyColors();
}

void MailEmptyState::_applyColors() {
    const ColorScheme& s = currentScheme();
    if (!_iconName.isEmpty()) {
        _tile->setStyleSheet(
            QStringLiteral("background: %1; border-radius: 28px;").arg(s.primaryContainer.name()));
        _tile->setPixmap(iconPixmap(_iconName, s.onPrimaryContainer, 36, devicePixelRatioF()));
    }
    _message->setStyleSheet(QStringLiteral("color: %1; line-height: 150%;").arg(s.onSurfaceVariant.name()));
}

void MailEmptyState::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    recolorAfterThemeChange(this, event, _colorsPending, [this]() { _applyColors(); });
}

QPushButton* MailEmptyState::setAction(const QString& text) {
    auto* button = new QPushButton(text, _column);
    button->setProperty("variant", QStringLiteral("filled"));
    static_cast<QVBoxLayout*>(_column->layout())->addSpacing(8);
    _column->layout()->addWidget(button);
    _column->layout()->setAlignment(button, Qt::AlignHCenter);
    _fitColumn();
    return button;
}

void MailEmptyState::setImage(const QPixmap& image) {
    // The picture takes the tile's place in the column.
    auto* picture = new QLabel(_column);
    const qreal dpr = image.devicePixelRatio() > 0 ? image.devicePixelRatio() : 1.0;
    picture->setFixedSize(qRound(image.width() / dpr), qRound(image.height() / dpr));
    picture->setPixmap(image);
    auto* column = static_cast<QVBoxLayout*>(_column->layout());
    const int index = column->indexOf(_tile);
    column->removeWidget(_tile);
    _tile->deleteLater();
    _tile = picture;
    _iconName.clear();
    column->insertWidget(index, picture, 0, Qt::AlignHCenter);
}

QString MailEmptyState::title() const {
    return _title->text();
}
QString MailEmptyState::message() const {
    return _message->text();
}
void MailEmptyState::setMessage(const QString& message) {
    _message->setText(message);
    setAccessibleDescription(message);
    _fitColumn();
}

void MailEmptyState::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const int wanted = std::clamp(width() - 2 * columnMargin, 0, maxColumnWidth);
    if (wanted != _column->width()) {
        _column->setFixedWidth(wanted);
        _fitColumn();
    }
}

void MailEmptyState::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    _fitColumn();
}

// Wrapped texts measured before their style (font size) applied report too little height; measure
// again once styled so the column never squeezes its picture into the title.
void MailEmptyState::_fitColumn() {
    for (QWidget* w : _column->findChildren<QWidget*>())
        w->ensurePolished();
    _column->layout()->invalidate();
    int height = 0;
    const int spacing = _column->layout()->spacing();
    for (int i = 0; i < _column->layout()->count(); ++i) {
        QLayoutItem* item = _column->layout()->itemAt(i);
        if (QWidget* w = item->widget(); w && !w->isHidden())
            height +=
                (w->hasHeightForWidth() ? w->heightForWidth(_column->width()) : w->sizeHint().height()) +
                spacing;
        else if (!item->widget())
            height += item->sizeHint().height();
    }
    _column->setMinimumHeight(height);
}

// ---- MessageBar ---------------------------------------------------------------------------------

namespace {
QWidget* pageOf(QWidget* context) {
    return context ? context->window() : nullptr;
}
} // namespace

MessageBar::MessageBar(QWidget* page, const QString& text, int durationMs)
    : QWidget(page), _label(new QLabel(text, this)), _timer(new QTimer(this)), _durationMs(durationMs) {
    setObjectName(QStringLiteral("messageBar"));
    setAttribute(Qt::WA_StyledBackground);
    setAccessibleName(text);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 16, 12);
    // Failure texts may carry outside text; it is never markup.
    _label->setTextFormat(Qt::PlainText);
    _label->setWordWrap(true);
    row->addWidget(_label, 1);
    _timer->setSingleShot(true);
    connect(_timer, &QTimer::timeout, this, &QObject::deleteLater);
    _timer->start(durationMs);
    page->installEventFilter(this);
    place();
}

MessageBar* MessageBar::show(QWidget* context, const QString& text, int durationMs) {
    QWidget* page = pageOf(context);
    if (!page)
        return nullptr;
    if (MessageBar* old = current(context)) {
        old->hide();
        old->deleteLater();
        old->setObjectName(QString());
    }
    auto* bar = new MessageBar(page, text, durationMs);
    bar->QWidget::show();
    bar->raise();
    return bar;
}

MessageBar* MessageBar::current(QWidget* context) {
    QWidget* page = pageOf(context);
    if (!page)
        return nullptr;
    for (auto* bar :
         page->findChildren<MessageBar*>(QStringLiteral("messageBar"), Qt::FindDirectChildrenOnly))
        if (!bar->isHidden())
            return bar;
    return nullptr;
}

QString MessageBar::text() const {
    return _label->text();
}

bool MessageBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parent() && event->type() == QEvent::Resize)
        place();
    return false;
}

void MessageBar::place() {
    auto* page = parentWidget();
    const int width = qMin(560, page->width() - 32);
    const int height = heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height();
    setGeometry((page->width() - width) / 2, page->height() - height - 24, width, qMax(48, height));
}

QCoro::Task<int> openDialog(QDialog* dialog) {
    auto done = std::make_shared<async::Completer<int>>();
    auto result = done->future();
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    QObject::connect(
        dialog, &QDialog::finished, dialog, [done](int code) { done->complete(code); }, Qt::DirectConnection);
    // A dialog destroyed without finishing counts as dismissed.
    QObject::connect(dialog, &QObject::destroyed, [done]() { done->complete(QDialog::Rejected); });
    QPointer<QDialog> guard(dialog);
    dialog->open();
    const int code = co_await result;
    if (guard)
        guard->deleteLater();
    co_return code;
}

QCoro::Task<bool> askToConfirm(QWidget* parent, QString heading, QString text, QString confirm) {
    QPointer<QDialog> dialog = new QDialog(parent ? parent->window() : nullptr);
    dialog->setObjectName(QStringLiteral("page"));
    dialog->setWindowTitle(heading);
    dialog->setModal(true);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 24, 24, 20);
    auto* title = plainTextLabel(heading, dialog);
    title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 800;"));
    layout->addWidget(title);
    auto* body = plainTextLabel(text, dialog);
    body->setObjectName(QStringLiteral("confirmText"));
    body->setWordWrap(true);
    layout->addWidget(body);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), dialog);
    cancel->setProperty("variant", QStringLiteral("text"));
    auto* accept = new QPushButton(confirm, dialog);
    accept->setProperty("variant", QStringLiteral("filled"));
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(accept, &QPushButton::clicked, dialog, &QDialog::accept);
    buttons->addWidget(cancel);
    buttons->addWidget(accept);
    layout->addLayout(buttons);
    dialog->setFixedWidth(440);
    cancel->setFocus();
    auto answering = openDialog(dialog.data());
    const int answer = co_await std::move(answering);
    co_return answer == QDialog::Accepted;
}

QString mailErrorText(std::exception_ptr error) {
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const model::MailFailure& failure) {
        return failure.message();
    } catch (...) {
    }
    return QString::fromUtf8(genericActionError);
}

void showMailError(QWidget* context, std::exception_ptr error) {
    MessageBar::show(context, mailErrorText(error), MessageBar::errorMs);
}

} // namespace vostel::ui
