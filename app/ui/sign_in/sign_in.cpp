#include "sign_in.h"

#include "app/async/tasks.h"
#include "app/state/mail_controller.h"
#include "app/ui/mail_widgets/accessibility.h"
#include "app/ui/mail_widgets/bottom_sheet.h"
#include "app/ui/mail_widgets/mail_widgets.h"
#include "app/ui/theme/theme.h"

#include <QAccessible>
#include <QAction>
#include <QCloseEvent>
#include <QCoroSignal>
#include <QHBoxLayout>
#include <QIconEngine>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>

namespace vostel::ui {

namespace {
QLabel* fieldMessage(QWidget* parent) {
    auto* label = plainTextLabel(QString(), parent); // may carry a server's reply
    label->setProperty("role", QStringLiteral("error"));
    label->setWordWrap(true);
    label->hide();
    return label;
}
void setMessage(QLabel* label, const QString& text) {
    label->setText(text);
    label->setVisible(!text.isEmpty());
}

// The small turning circle the submit button shows in place of its icon while signing in. As an
// icon it keeps the button's text where the style puts it; the angle follows the clock, so each
// repaint of the button draws the next turn.
class SpinnerIcon : public QIconEngine {
public:
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        const ColorScheme& s = currentScheme();
        QColor colour = mode == QIcon::Disabled ? s.onSurface : s.onPrimary;
        if (mode == QIcon::Disabled)
            colour.setAlphaF(0.38);
        const qint64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
        const int angle = int(ms % 1000 * 360 / 1000);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        QPen pen(colour, 2);
        pen.setCapStyle(Qt::RoundCap);
        painter->setPen(pen);
        const qreal side = qMin(rect.width(), rect.height()) * 0.75;
        QRectF circle(0, 0, side, side);
        circle.moveCenter(QRectF(rect).center());
        painter->drawArc(circle, -angle * 16, 270 * 16);
        painter->restore();
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        QPixmap image(size * scale);
        image.setDevicePixelRatio(scale);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        paint(&painter, QRect(QPoint(), size), mode, state);
        return image;
    }
    QIconEngine* clone() const override { return new SpinnerIcon; }
};
} // namespace

AccountSignIn::AccountSignIn(state::MailController& controller, std::optional<model::MailAccount> account,
                             QWidget* parent)
    : QDialog(parent), _controller(controller), _account(std::move(account)) {
    const ColorScheme& s = currentScheme();
    const bool adding = !_account;
    setWindowTitle(adding ? QStringLiteral("Add your mailbox") : QStringLiteral("Sign in again"));
    setModal(true);
    setObjectName(QStringLiteral("page"));
    // Desktop: a dialog of its own. Compact: the form sits in a bottom sheet, which scrolls it and
    // draws the drag handle.
    const bool desktop = desktopPresentation();
    if (desktop) {
        _maxHeight = qMax(320, parent && parent->window() ? parent->window()->height() - 64 : 720);
        setMaximumSize(560, _maxHeight);
        resize(560, _maxHeight);
    } else {
        setAttribute(Qt::WA_StyledBackground, false);
        setStyleSheet(QStringLiteral("QDialog#page { background: transparent; }"));
    }

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* holder = new QWidget;
    auto* center = new QHBoxLayout(holder);
    center->setContentsMargins(24, desktop ? 16 : 0, 24, 24);
    auto* form = new QWidget(holder);
    form->setMaximumWidth(440);
    center->addWidget(form);
    if (desktop) {
        auto* scroll = new QScrollArea(this);
        scroll->setFocusPolicy(Qt::NoFocus); // Tab goes to the fields, not the area around them
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        outer->addWidget(scroll);
        scroll->setWidget(holder);
        // The dialog is as tall as the form (error lines make it grow) up to its limit, then scrolls.
        _content = holder;
        holder->installEventFilter(this);
        QMetaObject::invokeMethod(this, &AccountSignIn::_fitToContent, Qt::QueuedConnection);
    } else {
        outer->addWidget(holder);
    }
    auto* column = new QVBoxLayout(form);
    column->setSpacing(12);

    auto* top = new QHBoxLayout;
    top->addStretch(1);
    _close = new QToolButton(form);
    _close->setIcon(themedIcon(QStringLiteral("close"), s.onSurfaceVariant));
    _close->setToolTip(QStringLiteral("Close sign-in"));
    _close->setAccessibleName(QStringLiteral("Close sign-in"));
    connect(_close, &QToolButton::clicked, this, &AccountSignIn::reject);
    top->addWidget(_close);
    column->addLayout(top);
    // The sheet's drag handle stands in for the close button.
    _close->setVisible(desktop);

    auto* title =
        new QLabel(adding ? QStringLiteral("Add your mailbox") : QStringLiteral("Sign in again"), form);
    title->setStyleSheet(QStringLiteral("font-size: 24px; font-weight: 800;"));
    column->addWidget(title);
    auto* intro = new QLabel(
        QStringLiteral(
            "Use your full email address and mailbox password. Your Vostel account sign-in is separate."),
        form);
    intro->setWordWrap(true);
    intro->setProperty("role", QStringLiteral("secondary"));
    column->addWidget(intro);

    _address = new QLineEdit(form);
    floatLabel(_address, QStringLiteral("Email address"));
    _address->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase |
                                  Qt::ImhNoPredictiveText);
    if (_account) {
        _address->setText(_account->email());
        _address->setReadOnly(true);
    }
    column->addWidget(_address);
    _addressMessage = fieldMessage(form);
    column->addWidget(_addressMessage);

    _password = new QLineEdit(form);
    floatLabel(_password, QStringLiteral("Mailbox password"));
    _password->setEchoMode(QLineEdit::Password);
    _password->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    // Side icons inside a styled line edit are placed off-centre by Qt, so the field row carries them.
    auto* addressRow = new QHBoxLayout;
    addressRow->setSpacing(10);
    auto* at = new QLabel(form);
    at->setPixmap(iconPixmap(QStringLiteral("alternate_email"), s.onSurfaceVariant, 22, devicePixelRatioF()));
    addressRow->addWidget(at);
    column->removeWidget(_address);
    addressRow->addWidget(_address, 1);
    column->insertLayout(column->indexOf(_addressMessage), addressRow);
    auto* passwordRow = new QHBoxLayout;
    passwordRow->setSpacing(10);
    auto* lock = new QLabel(form);
    lock->setPixmap(iconPixmap(QStringLiteral("lock"), s.onSurfaceVariant, 22, devicePixelRatioF()));
    passwordRow->addWidget(lock);
    passwordRow->addWidget(_password, 1);
    auto* reveal = new QToolButton(form);
    _reveal = new QAction(this);
    reveal->setDefaultAction(_reveal);
    passwordRow->addWidget(reveal);
    auto updateReveal = [this, &s]() {
        const QString text =
            _hidePassword ? QStringLiteral("Show password") : QStringLiteral("Hide password");
        _reveal->setToolTip(text);
        _reveal->setText(text);
        _reveal->setIcon(
            themedIcon(_hidePassword ? QStringLiteral("visibility") : QStringLiteral("visibility_off"),
                       s.onSurfaceVariant));
        _password->setEchoMode(_hidePassword ? QLineEdit::Password : QLineEdit::Normal);
    };
    updateReveal();
    connect(_reveal, &QAction::triggered, this, [this, updateReveal]() {
        _hidePassword = !_hidePassword;
        updateReveal();
    });
    column->addLayout(passwordRow);
    _passwordMessage = fieldMessage(form);
    column->addWidget(_passwordMessage);

    if (adding) {
        _name = new QLineEdit(form);
        floatLabel(_name, QStringLiteral("Account name (optional)"), QStringLiteral("Work, personal\u2026"));
        // Capitals are only the keyboard's suggestion (Qt has no hint for each word); the name
        // reaches the controller as typed.
        _name->setInputMethodHints(Qt::ImhPreferUppercase);
        _name->setMaxLength(80);
        column->addWidget(_name);
        auto* counter = new QLabel(QStringLiteral("0/80"), form);
        counter->setProperty("role", QStringLiteral("secondary"));
        counter->setAlignment(Qt::AlignRight);
        connect(_name, &QLineEdit::textChanged, counter, [counter](const QString& text) {
            counter->setText(QStringLiteral("%1/80").arg(text.size()));
        });
        column->addWidget(counter);
    }

    _errorLabel = fieldMessage(form);
    _errorLabel->setAccessibleName(QStringLiteral("Sign-in problem"));
    column->addWidget(_errorLabel);

    _submit = new QPushButton(QStringLiteral("Sign in"), form);
    _submit->setProperty("variant", QStringLiteral("filled"));
    _submit->setIcon(themedIcon(QStringLiteral("login"), s.onPrimary));
    _signInIcon = _submit->icon();
    _spinner = new QTimer(this);
    _spinner->setInterval(16);
    connect(_spinner, &QTimer::timeout, _submit, qOverload<>(&QWidget::update));
    connect(_submit, &QPushButton::clicked, this, [this]() { async::launch(submit()); });
    column->addWidget(_submit);

    auto* privacy =
        new QLabel(QStringLiteral("Your passwords and sign-in sessions are encrypted on this device. "
                                  "Message bodies are kept only in memory."),
                   form);
    privacy->setWordWrap(true);
    privacy->setProperty("role", QStringLiteral("secondary"));
    privacy->setStyleSheet(QStringLiteral("font-size: 12px;"));
    column->addWidget(privacy);
    column->addStretch(1);

    // Enter in any field submits once address and password are filled in, and otherwise moves on
    // to the first of them still empty (see keyPressEvent for the dialog's own Enter).
    connect(_address, &QLineEdit::returnPressed, this, &AccountSignIn::_enterPressed);
    connect(_password, &QLineEdit::returnPressed, this, &AccountSignIn::_enterPressed);
    if (_name)
        connect(_name, &QLineEdit::returnPressed, this, &AccountSignIn::_enterPressed);
    // On the desktop the form opens ready to type (on the password when signing in again: the
    // address is fixed); on a touch screen a focused field would raise the keyboard over the form.
    if (desktop)
        (_account ? _password : _address)->setFocus();
}

void AccountSignIn::_enterPressed() {
    if (_busy)
        return;
    if (_address->text().trimmed().isEmpty())
        _address->setFocus(Qt::OtherFocusReason);
    else if (_password->text().isEmpty())
        _password->setFocus(Qt::OtherFocusReason);
    else
        async::launch(submit());
}

bool AccountSignIn::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _content && event->type() == QEvent::LayoutRequest)
        QMetaObject::invokeMethod(this, &AccountSignIn::_fitToContent, Qt::QueuedConnection);
    return QDialog::eventFilter(watched, event);
}

void AccountSignIn::_fitToContent() {
    const int wanted =
        _content->hasHeightForWidth() ? _content->heightForWidth(width()) : _content->sizeHint().height();
    resize(width(), qBound(minimumSizeHint().height(), wanted, _maxHeight));
}

AccountSignIn::~AccountSignIn() {
    // The password text is emptied before the widgets go.
    _password->clear();
}

QString AccountSignIn::addressMessage() const {
    return _addressMessage->text();
}
QString AccountSignIn::passwordMessage() const {
    return _passwordMessage->text();
}

void AccountSignIn::_setBusy(bool busy) {
    _busy = busy;
    _close->setEnabled(!busy);
    _submit->setEnabled(!busy);
    _submit->setText(busy ? QStringLiteral("Signing in\u2026") : QStringLiteral("Sign in"));
    _submit->setIcon(busy ? QIcon(new SpinnerIcon) : _signInIcon);
    if (busy)
        _spinner->start();
    else
        _spinner->stop();
    _password->setReadOnly(busy);
    if (!_account)
        _address->setReadOnly(busy);
    if (_name)
        _name->setReadOnly(busy);
}

void AccountSignIn::_showError(const std::optional<QString>& error) {
    _error = error;
    setMessage(_errorLabel, error.value_or(QString()));
    if (error) {
        QAccessibleEvent event(_errorLabel, QAccessible::Alert);
        QAccessible::updateAccessibility(&event);
    }
}

QCoro::Task<void> AccountSignIn::submit() {
    if (_busy)
        co_return;
    const QString address = _address->text();
    const QString password = _password->text();
    const bool addressOk = model::validEmail(address.trimmed().toLower());
    const bool passwordOk = !password.isEmpty();
    setMessage(_addressMessage, addressOk ? QString() : QStringLiteral("Enter a full email address."));
    setMessage(_passwordMessage, passwordOk ? QString() : QStringLiteral("Enter your mailbox password."));
    if (!addressOk || !passwordOk)
        co_return;

    _setBusy(true);
    _showError(std::nullopt);
    QPointer<AccountSignIn> self(this);
    std::exception_ptr failure;
    try {
        if (_account) {
            auto call = _controller.reconnect(*_account, password);
            co_await std::move(call);
        } else {
            auto call = _controller.addAccount(address, _name ? _name->text() : QString(), password);
            co_await std::move(call);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    _password->clear();
    _setBusy(false);
    if (!failure) {
        accept();
        co_return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const model::MailFailure& f) {
        _showError(f.message());
    } catch (...) {
        _showError(QStringLiteral("Sign-in could not be completed. Try again."));
    }
}

void AccountSignIn::reject() {
    if (_busy)
        return;
    QDialog::reject();
}

void AccountSignIn::closeEvent(QCloseEvent* event) {
    if (_busy) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void AccountSignIn::keyPressEvent(QKeyEvent* event) {
    // QDialog would press its default push button, which Qt picks by itself when none is set, so
    // Enter in the address would submit before the password is typed. A focused button still
    // answers Enter on its own.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Escape && _busy) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

QCoro::Task<void> showAccountSignIn(QWidget* context, state::MailController& controller,
                                    std::optional<model::MailAccount> account) {
    if (desktopPresentation()) {
        auto* dialog =
            new AccountSignIn(controller, std::move(account), context ? context->window() : nullptr);
        co_await openDialog(dialog);
        co_return;
    }
    const QString title = account ? QStringLiteral("Sign in again") : QStringLiteral("Add your mailbox");
    QPointer<BottomSheet> sheet = new BottomSheet(context, title, 1.0);
    sheet->setObjectName(QStringLiteral("signInSheet"));
    auto* form = new AccountSignIn(controller, std::move(account), sheet);
    form->setWindowFlags(Qt::Widget);
    // Inside the sheet (the dialog screen readers hear) the form is a form, not a second dialog.
    exposeAs(form, QAccessible::Form, title);
    sheet->content()->addWidget(form);
    // Scrim, Escape and the back gesture ask the form, which refuses while a sign-in runs.
    QPointer<AccountSignIn> guarded(form);
    sheet->setDismissGuard([guarded]() {
        if (guarded)
            guarded->reject();
    });
    QObject::connect(form, &QDialog::finished, sheet.data(), [sheet](int result) {
        if (sheet)
            sheet->done(result);
    });
    form->show();
    co_await awaitSheet(sheet);
}

} // namespace vostel::ui
