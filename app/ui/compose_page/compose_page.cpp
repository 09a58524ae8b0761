/*
 * Implements the message composer: a page of address, subject and body fields plus attachments,
 * and the two holders that show it, a dialog on the desktop and a full-window overlay otherwise.
 * Edits flow from the fields through _sync into a draft shared with the caller, while _refresh
 * turns the state flags into what is enabled and visible. Send, save, attach and close run as
 * coroutines that raise a flag, await, check that the page still exists and lower the flag. A
 * finished page emits closed, its holder goes away, and showComposePage returns once that holder
 * is destroyed.
 */
#include "compose_page.h"

#include "app/async/shared_future.h"
#include "app/async/tasks.h"
#include "app/net/mime/safe_file_name.h"
#include "app/services/desktop_host/desktop_host.h"
#include "app/state/mail_controller.h"
#include "app/ui/mail_widgets/accessibility.h"
#include "app/ui/mail_widgets/mail_widgets.h"
#include "app/ui/theme/theme.h"

#include <QAbstractTextDocumentLayout>
#include <QCloseEvent>
#include <QCoroTimer>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtMath>

#include <chrono>

namespace vostel::ui {

// Every attachment is sent under this one type; attach() does not look at the file's content or
// extension.
const QString ComposePage::attachmentMimeType = QStringLiteral("application/octet-stream");
const QString ComposePage::tooManyFilesText = QStringLiteral("Attach up to ten files.");
const QString ComposePage::totalTooLargeText =
    QStringLiteral("Keep attachments together under6MB so the encoded message fits the8MB sending limit.");
// Used when a file outgrows the limit while it is being read. A file that is too big before
// reading starts gets totalTooLargeText instead.
const QString ComposePage::fileTooLargeText = QStringLiteral("This attachment is too large.");
const QString ComposePage::unconfirmedText = QStringLiteral(
    "Sending was not confirmed. Your text remains here. Check Sent before sending again; this composer "
    "will not resend automatically.");
const QString ComposePage::sizeNoteText =
    QStringLiteral("Messages up to8MB, including encoding. Files are sent only when you tap Send.");
const QString ComposePage::leaveTitle = QStringLiteral("Leave this message?");
const QString ComposePage::leaveText =
    QStringLiteral("Save a copy to Drafts first, or discard the text on this device.");
// Takes the place of leaveText after an unconfirmed send, because save() refuses to run in that
// state and offering Drafts would lead nowhere.
const QString ComposePage::leaveUnconfirmedText =
    QStringLiteral("Sending was not confirmed. Check Sent before trying again. Closing will discard this "
                   "composer\u2019s unsaved text.");
const QString ComposePage::sentText = QStringLiteral("Message sent.");
// Used in two places: at once when the receipt says nothing was saved, and later from _reportCopy
// when filing the copy fails.
const QString ComposePage::sentUnfiledText =
    QStringLiteral("Message sent. A copy could not be saved to Sent. Do not send it again.");
const QString ComposePage::savedText = QStringLiteral("Saved a copy to Drafts.");
// The counterpart of sentUnfiledText for an unconfirmed send: the user was told to check Sent, and
// without a copy there that check proves nothing.
const QString ComposePage::uncertainUnfiledText =
    QStringLiteral("No copy of this message could be saved to Sent. Ask a recipient whether it arrived "
                   "before sending it again.");

namespace detail {

// The small spinning circle that stands in for the Send button while a send runs.
class ProgressCircle : public QWidget {
public:
    explicit ProgressCircle(QWidget* parent) : QWidget(parent), _timer(new QTimer(this)) {
        setFixedSize(48, 48);
        setAccessibleName(QStringLiteral("Sending"));
        _timer->setInterval(16);
        // Five degrees per 16 ms tick makes a full turn in 72 ticks, about 1.15 seconds. The
        // modulo keeps the angle within 0 to 355.
        connect(_timer, &QTimer::timeout, this, [this]() {
            _angle = (_angle + 5) % 360;
            update();
        });
    }

protected:
    // The timer runs only while the circle is shown, so a hidden circle causes no wakeups or
    // repaints.
    void showEvent(QShowEvent*) override { _timer->start(); }
    void hideEvent(QHideEvent*) override { _timer->stop(); }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPen pen(currentScheme().primary, 3);
        pen.setCapStyle(Qt::RoundCap);
        p.setPen(pen);
        // Centres a 22 px square in the widget: at 48 px the corner lies at 24 - 11 = 13. The room
        // around it keeps the 3 px pen from being clipped.
        const QRectF r(width() / 2.0 - 11, height() / 2.0 - 11, 22, 22);
        // QPainter counts angles in sixteenths of a degree and anticlockwise, hence the factor 16
        // and the minus sign that makes the circle turn clockwise. The span is three quarters of a
        // circle, 270 * 16 = 4320.
        p.drawArc(r, -_angle * 16, 270 * 16);
    }

private:
    QTimer* _timer;
    int _angle = 0;
};

} // namespace detail

namespace {

using namespace std::chrono_literals;

// A one-line label that cuts its text with an ellipsis to the width it gets.
class ElidedLabel : public QLabel {
public:
    ElidedLabel(QString text, QWidget* parent) : QLabel(parent), _full(std::move(text)) {
        setTextFormat(Qt::PlainText); // file names are outside text
        // Ignoring the width hint lets the row shrink the label below its text. Otherwise a long
        // file name would widen the whole page, and each shortened text would ask for a new
        // layout.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        // The accessible name stays complete even when the visible text is cut.
        setAccessibleName(_full);
        setText(_full);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        // Cuts from _full, not from the current text, so the name grows back when the label gets
        // wider.
        setText(fontMetrics().elidedText(_full, Qt::ElideRight, width()));
    }

private:
    QString _full;
};

// Opens the dialog with open() (no nested loop) and waits for its result, or Rejected when it goes
// away unanswered.
QCoro::Task<int> dialogResult(QDialog* dialog) {
    // The completer is shared by both lambdas below, so it lives as long as either connection
    // does, whatever happens to this coroutine.
    auto done = std::make_shared<async::Completer<int>>();
    auto future = done->future();
    QObject::connect(dialog, &QDialog::finished, dialog, [done](int result) { done->complete(result); });
    // Covers a dialog deleted without an answer, for example along with its parent window; without
    // it the waiting coroutine would never resume. A dialog that deletes itself on close also gets
    // here after an answer, but finished is emitted first.
    QObject::connect(dialog, &QObject::destroyed, [done]() { done->complete(int(QDialog::Rejected)); });
    dialog->open();
    co_return co_await future;
}

// Waits for the destroyed signal of the object. One that is already gone returns at once, since
// its signal can no longer come.
QCoro::Task<void> untilDestroyed(QPointer<QObject> object) {
    if (!object)
        co_return;
    auto gone = std::make_shared<async::Completer<void>>();
    auto future = gone->future();
    QObject::connect(object.data(), &QObject::destroyed, [gone]() { gone->complete(); });
    co_await future;
}

QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setProperty("role", QStringLiteral("secondary"));
    // The fixed width lines up the left edges of the To, Cc, Bcc and Subject fields.
    label->setFixedWidth(64);
    return label;
}

// Creates a field already holding the draft's text. With addresses set, on-screen keyboards are
// asked for an e-mail layout without capitals or word prediction, which would alter addresses.
QLineEdit* textField(const QString& name, const QString& text, bool addresses, QWidget* parent) {
    auto* field = new QLineEdit(text, parent);
    field->setAccessibleName(name);
    if (addresses)
        field->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase |
                                   Qt::ImhNoPredictiveText);
    return field;
}

// One field row: its caption on the left, the field filling the rest.
QHBoxLayout* fieldRow(const QString& name, QLineEdit* field) {
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    // The caption takes the field's own parent, so the row has to be added to a layout of that
    // same parent.
    row->addWidget(caption(name, field->parentWidget()));
    row->addWidget(field, 1);
    return row;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setProperty("role", QStringLiteral("divider"));
    return line;
}

QToolButton* iconButton(const QString& tip, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setToolTip(plainToolTip(tip)); // may name an attached file
    button->setAccessibleName(tip);
    button->setIconSize(QSize(24, 24));
    setRoundButtonSize(button, 48);
    return button;
}

// The question before closing a composer with something in it: "Discard" accepts, "Keep editing"
// and dismissing reject.
QDialog* leaveDialog(QWidget* parent, bool unconfirmed) {
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("leaveDialog"));
    // The selector names this dialog so that the background does not spread to the labels and
    // buttons inside it.
    dialog->setStyleSheet(QStringLiteral("QDialog#leaveDialog { background: %1; }")
                              .arg(currentScheme().surfaceContainerHigh.name()));
    dialog->setWindowTitle(ComposePage::leaveTitle);
    // The dialog frees itself once answered; the caller gets only the result through dialogResult
    // and must not keep the pointer.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModal(true);
    dialog->setFixedWidth(440);
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(24, 24, 24, 20);
    column->setSpacing(16);
    auto* title = new QLabel(ComposePage::leaveTitle, dialog);
    title->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 800;"));
    column->addWidget(title);
    auto* text = new QLabel(unconfirmed ? ComposePage::leaveUnconfirmedText : ComposePage::leaveText, dialog);
    text->setObjectName(QStringLiteral("leaveText"));
    text->setWordWrap(true);
    text->setProperty("role", QStringLiteral("secondary"));
    column->addWidget(text);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* keep = new QPushButton(QStringLiteral("Keep editing"), dialog);
    keep->setProperty("variant", QStringLiteral("text"));
    QObject::connect(keep, &QPushButton::clicked, dialog, &QDialog::reject);
    buttons->addWidget(keep);
    auto* discard = new QPushButton(QStringLiteral("Discard"), dialog);
    discard->setProperty("variant", QStringLiteral("filled"));
    QObject::connect(discard, &QPushButton::clicked, dialog, &QDialog::accept);
    buttons->addWidget(discard);
    column->addLayout(buttons);
    // The safe answer is the one Enter gives.
    keep->setDefault(true);
    keep->setFocus();
    return dialog;
}

} // namespace

// ---- Construction -------------------------------------------------------------------------------

ComposePage::ComposePage(state::MailController& controller, std::shared_ptr<model::ComposeDraft> draft,
                         QWidget* parent)
    : QWidget(parent), _controller(controller), _draft(std::move(draft)), _picker(&ComposePage::pickFiles),
      _desktop(desktopPresentation()) {
    // The draft is shared with the caller and is edited in place. _picker starts as the file
    // dialog in pickFiles, and _desktop is read once, so a composer keeps its form for life.
    setObjectName(QStringLiteral("page"));
    setAttribute(Qt::WA_StyledBackground);
    // Cc and Bcc start visible when either holds something, so that no recipient of a prepared
    // draft is hidden from the user.
    _showCopies = !_draft->cc.isEmpty() || !_draft->bcc.isEmpty();

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    _buildAppBar(outer);

    _scroll = new QScrollArea(this);
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setFocusPolicy(Qt::NoFocus); // Tab goes to the fields; the area follows the focus
    auto* holder = new QWidget;
    holder->setObjectName(QStringLiteral("page"));
    auto* center = new QHBoxLayout(holder);
    center->setContentsMargins(24, 16, 24, 24);
    auto* content = new QWidget(holder);
    // Limits the line length on wide windows. In a 1000 px holder the margins leave 952, so the
    // content takes 900 and the layout centres it with 26 px on each side.
    content->setMaximumWidth(900);
    center->addWidget(content);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    _buildContent(column);
    _scroll->setWidget(holder);
    outer->addWidget(_scroll, 1);

    if (_desktop) {
        // Inside the composer only; they obey the same flags as the buttons because the
        // operations check them themselves.
        for (const QKeySequence& keys :
             {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
            auto* shortcut = new QShortcut(keys, this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
            connect(shortcut, &QShortcut::activated, this, [this]() { async::launch(send()); });
        }
        auto* saving = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_S), this, nullptr, nullptr,
                                     Qt::WidgetWithChildrenShortcut);
        connect(saving, &QShortcut::activated, this, [this]() { async::launch(save()); });
    }

    // The account can change or vanish while the composer is open. The sender line follows it, but
    // the draft keeps its account id.
    connect(&_controller, &state::MailController::changed, this, [this]() {
        const auto account = _controller.accountFor(_draft->accountId);
        _avatar->setAccount(account);
        _avatar->setVisible(account.has_value());
        _senderAddress->setText(account ? account->email() : QStringLiteral("Account unavailable"));
    });

    // These three need the finished widgets: _applyIcons reads the banner, the attachment block
    // and the rows, and _refresh sets the state of the remove buttons that _rebuildAttachments has
    // just made.
    _applyIcons();
    _rebuildAttachments();
    _refresh();
}

// Builds the top bar. Each button just launches the matching operation, which makes its own
// checks, so the shortcuts can call the same operations without repeating the rules.
void ComposePage::_buildAppBar(QVBoxLayout* outer) {
    auto* bar = new QWidget(this);
    auto* row = new QHBoxLayout(bar);
    // A phone-wide page keeps the whole title by giving up outer space first.
    row->setContentsMargins(_desktop ? 12 : 4, 8, _desktop ? 20 : 8, 8);
    row->setSpacing(_desktop ? 4 : 0);
    _close = iconButton(QStringLiteral("Close composer"), bar);
    connect(_close, &QToolButton::clicked, this, [this]() { async::launch(leave()); });
    row->addWidget(_close);
    auto* title = new QLabel(QStringLiteral("New message"), bar);
    title->setStyleSheet(
        QStringLiteral("font-size: %1px; font-weight: 800; padding-left: 8px;").arg(_desktop ? 20 : 18));
    // Measured after the style sheet is set, so the larger bold font counts. The title then takes
    // spare width but is never squeezed below its full text.
    title->setMinimumWidth(title->sizeHint().width());
    row->addWidget(title, 1);
    _save = iconButton(QStringLiteral("Save a copy to Drafts"), bar);
    connect(_save, &QToolButton::clicked, this, [this]() { async::launch(save()); });
    row->addWidget(_save);
    _attach = iconButton(QStringLiteral("Attach files"), bar);
    connect(_attach, &QToolButton::clicked, this, [this]() { async::launch(attach()); });
    row->addWidget(_attach);
    row->addSpacing(_desktop ? 8 : 4);
    // The circle takes the button's place without moving the other actions.
    auto* slot = new QWidget(bar);
    auto* slotRow = new QHBoxLayout(slot);
    slotRow->setContentsMargins(0, 0, 0, 0);
    _send = new QPushButton(QStringLiteral("Send"), slot);
    _send->setProperty("variant", QStringLiteral("filled"));
    _send->setIconSize(QSize(20, 20));
    connect(_send, &QPushButton::clicked, this, [this]() { async::launch(send()); });
    slotRow->addWidget(_send);
    _circle = new detail::ProgressCircle(slot);
    _circle->hide();
    slotRow->addWidget(_circle, 0, Qt::AlignCenter);
    // The slot keeps this width whichever of the two is showing. With a button hint of 90 px it is
    // 110 on the desktop and 94 in the compact form.
    slot->setFixedWidth(_send->sizeHint().width() + (_desktop ? 20 : 4));
    row->addWidget(slot);
    outer->addWidget(bar);
    outer->addWidget(divider(this));
}

void ComposePage::_buildContent(QVBoxLayout* column) {
    QWidget* content = column->parentWidget();

    _banner = new QFrame(content);
    _banner->setObjectName(QStringLiteral("unconfirmedBanner"));
    auto* bannerRow = new QHBoxLayout(_banner);
    bannerRow->setContentsMargins(16, 12, 16, 12);
    bannerRow->setSpacing(12);
    _bannerIcon = new QLabel(_banner);
    bannerRow->addWidget(_bannerIcon, 0, Qt::AlignTop);
    auto* bannerText = new QLabel(unconfirmedText, _banner);
    bannerText->setObjectName(QStringLiteral("bannerText"));
    bannerText->setWordWrap(true);
    bannerRow->addWidget(bannerText, 1);
    _banner->setAccessibleName(unconfirmedText);
    column->addWidget(_banner);

    auto* sender = new QHBoxLayout;
    sender->setSpacing(12);
    const auto account = _controller.accountFor(_draft->accountId);
    // Built even without an account and then hidden, so the handler for MailController::changed
    // can rely on the pointer.
    _avatar = new AccountAvatar(account, 32, content);
    _avatar->setVisible(account.has_value());
    sender->addWidget(_avatar);
    auto* senderTexts = new QVBoxLayout;
    senderTexts->setSpacing(0);
    auto* from = new QLabel(QStringLiteral("From"), content);
    from->setProperty("role", QStringLiteral("secondary"));
    from->setStyleSheet(QStringLiteral("font-size: 12px;"));
    senderTexts->addWidget(from);
    _senderAddress = new QLabel(account ? account->email() : QStringLiteral("Account unavailable"), content);
    _senderAddress->setObjectName(QStringLiteral("senderAddress"));
    _senderAddress->setStyleSheet(QStringLiteral("font-weight: 600;"));
    senderTexts->addWidget(_senderAddress);
    sender->addLayout(senderTexts, 1);
    column->addLayout(sender);

    _to = textField(QStringLiteral("To"), _draft->to, true, content);
    _to->setPlaceholderText(QStringLiteral("Email addresses, separated with commas"));
    // "Cc / Bcc" sits at the end of the To field until the two fields are shown.
    _copies = new QPushButton(QStringLiteral("Cc / Bcc"), _to);
    _copies->setProperty("variant", QStringLiteral("text"));
    _copies->setStyleSheet(QStringLiteral("min-height: 36px; max-height: 36px; border-radius: 18px;"));
    _copies->setCursor(Qt::PointingHandCursor);
    // A layout set on the line edit itself keeps the button at its right end at any width.
    // _refresh reserves matching text margin so that typed addresses do not run under it.
    auto* toInside = new QHBoxLayout(_to);
    toInside->setContentsMargins(0, 0, 5, 0);
    toInside->addStretch(1);
    toInside->addWidget(_copies);
    // The fields have to be shown before Cc takes the focus, so _refresh runs first. Nothing here
    // hides them again once they are open.
    connect(_copies, &QPushButton::clicked, this, [this]() {
        _showCopies = true;
        _refresh();
        _cc->setFocus();
    });
    column->addLayout(fieldRow(QStringLiteral("To"), _to));

    _copyRows = new QWidget(content);
    auto* copies = new QVBoxLayout(_copyRows);
    copies->setContentsMargins(0, 0, 0, 0);
    copies->setSpacing(12);
    _cc = textField(QStringLiteral("Cc"), _draft->cc, true, _copyRows);
    copies->addLayout(fieldRow(QStringLiteral("Cc"), _cc));
    _bcc = textField(QStringLiteral("Bcc"), _draft->bcc, true, _copyRows);
    copies->addLayout(fieldRow(QStringLiteral("Bcc"), _bcc));
    column->addWidget(_copyRows);

    _subject = textField(QStringLiteral("Subject"), _draft->subject, false, content);
    column->addLayout(fieldRow(QStringLiteral("Subject"), _subject));

    _body = new QTextEdit(content);
    _body->setObjectName(QStringLiteral("composeBody"));
    _body->setAccessibleName(QStringLiteral("Message"));
    // Pasted formatting is dropped on entry, so what the user sees matches the plain text that
    // _sync stores.
    _body->setAcceptRichText(false);
    _body->setPlaceholderText(QStringLiteral("Write your message\u2026"));
    _body->setPlainText(_draft->body);
    _body->setFrameShape(QFrame::NoFrame);
    _body->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _body->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab moves on to the next control instead of typing a tab character, which keeps the page
    // usable from the keyboard.
    _body->setTabChangesFocus(true);
    _body->setStyleSheet(QStringLiteral("QTextEdit, QTextEdit:focus { border: none; background: transparent; "
                                        "padding: 8px 0; font-size: 15px; }"));
    // Connected after the text is set, so the first height comes from the direct _fitBody call at
    // the end of this method.
    connect(_body->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            &ComposePage::_fitBody);
    // The body grows instead of scrolling itself, so the page keeps the cursor in view.
    connect(_body, &QTextEdit::cursorPositionChanged, this, [this]() {
        // The cursor rectangle is in viewport coordinates, so it is mapped to the scrolled widget
        // before the page is asked to show it. The vertical margin of one cursor height keeps the
        // whole line visible.
        const QRect r = _body->cursorRect();
        const QPoint p = _body->viewport()->mapTo(_scroll->widget(), r.center());
        _scroll->ensureVisible(p.x(), p.y(), 0, r.height());
    });
    column->addWidget(_body);

    _attachmentBlock = new QWidget(content);
    auto* block = new QVBoxLayout(_attachmentBlock);
    block->setContentsMargins(0, 0, 0, 0);
    block->setSpacing(4);
    block->addWidget(divider(_attachmentBlock));
    _attachmentRows = new QVBoxLayout;
    _attachmentRows->setSpacing(0);
    block->addLayout(_attachmentRows);
    column->addWidget(_attachmentBlock);

    _progress = new QProgressBar(content);
    // An empty range makes the bar show endless activity; the operations report no percentage.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setAccessibleName(QStringLiteral("Working"));
    column->addWidget(_progress);

    auto* note = new QLabel(sizeNoteText, content);
    note->setObjectName(QStringLiteral("sizeNote"));
    note->setWordWrap(true);
    note->setProperty("role", QStringLiteral("secondary"));
    note->setStyleSheet(QStringLiteral("font-size: 12px;"));
    column->addWidget(note);
    column->addStretch(1);

    // Connected only now that all fields exist and hold the draft's text. _sync reads the five of
    // them on each change, so an earlier signal would reach a field that is not yet created.
    for (QLineEdit* field : {_to, _cc, _bcc, _subject})
        connect(field, &QLineEdit::textChanged, this, &ComposePage::_sync);
    connect(_body, &QTextEdit::textChanged, this, &ComposePage::_sync);
    _fitBody();
}

ComposePage::~ComposePage() {
    // The guard is registered on first show and only on the desktop, so there may be none to
    // remove.
    if (_unregisterGuard)
        _unregisterGuard();
    // No typed text stays behind in the widgets; the caller's draft is left as it was.
    _ending = true;
    _emptyFields();
}

// ---- Look ---------------------------------------------------------------------------------------

void ComposePage::_applyIcons() {
    const ColorScheme& s = currentScheme();
    _close->setIcon(themedIcon(QStringLiteral("close"), s.onSurfaceVariant));
    _save->setIcon(themedIcon(QStringLiteral("save"), s.onSurfaceVariant));
    _attach->setIcon(themedIcon(QStringLiteral("attach_file"), s.onSurfaceVariant));
    // A disabled filled button is grey, so its icon takes the disabled text colour, not on-primary's.
    QIcon send = themedIcon(QStringLiteral("send"), s.onPrimary, 20);
    QColor disabled = s.onSurface;
    disabled.setAlphaF(0.38);
    // The disabled pixmap is added at two densities, 1.0 and 2.0, so that the icon stays sharp on
    // ordinary and high-density screens.
    send.addPixmap(iconPixmap(QStringLiteral("send"), disabled, 20, 1.0), QIcon::Disabled);
    send.addPixmap(iconPixmap(QStringLiteral("send"), disabled, 20, 2.0), QIcon::Disabled);
    _send->setIcon(send);
    _bannerIcon->setPixmap(
        iconPixmap(QStringLiteral("warning"), s.onErrorContainer, 20, devicePixelRatioF()));
    // Rows that already exist are tinted again here; rows made later take their colours in
    // _rebuildAttachments. Both look the widgets up by object name, so the names have to match.
    for (auto* icon : _attachmentBlock->findChildren<QLabel*>(QStringLiteral("attachmentIcon")))
        icon->setPixmap(iconPixmap(QStringLiteral("draft"), s.onSurfaceVariant, 20, devicePixelRatioF()));
    for (QToolButton* remove : removeButtons())
        remove->setIcon(themedIcon(QStringLiteral("close"), s.onSurfaceVariant, 20));
    // The scheme colours are written into the style sheet as fixed values, so this string has to
    // be built again after each theme change.
    _banner->setStyleSheet(QStringLiteral("QFrame#unconfirmedBanner { background: %1; border-radius: 12px; } "
                                          "QFrame#unconfirmedBanner QLabel { color: %2; }")
                               .arg(s.errorContainer.name(), s.onErrorContainer.name()));
}

void ComposePage::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // A theme change reaches every widget while the application walks all of them: tint the icons
    // afterwards, once.
    if (event->type() == QEvent::PaletteChange && _close && !_lookPending) {
        // Several palette events before the queued call runs lead to one _applyIcons. The flag is
        // cleared first inside the call, so changes caused by the tinting can queue another pass.
        // The test of _close skips events that arrive before the app bar is built.
        _lookPending = true;
        QMetaObject::invokeMethod(
            this,
            [this]() {
                _lookPending = false;
                _applyIcons();
            },
            Qt::QueuedConnection);
    }
}

void ComposePage::_fitBody() {
    // At least twelve lines, otherwise as high as the text.
    const int lines = _body->fontMetrics().lineSpacing() * 12;
    // The document height is fractional and is rounded up so the last line is not cut. With a line
    // spacing of 20 the minimum is 240: a text of 130.5 gives 240, one of 300.4 gives 301, and
    // margins and frame are added to either.
    const int text = qCeil(_body->document()->size().height());
    const QMargins m = _body->contentsMargins();
    _body->setFixedHeight(qMax(lines, text) + m.top() + m.bottom() + 2 * _body->frameWidth());
}

QWidget* ComposePage::sendProgress() const {
    return _circle;
}

// Collects the remove buttons in the order of the draft's attachments by walking the row layout,
// so there is no second list to keep in step.
QList<QToolButton*> ComposePage::removeButtons() const {
    QList<QToolButton*> out;
    for (int i = 0; i < _attachmentRows->count(); ++i)
        if (QWidget* row = _attachmentRows->itemAt(i)->widget())
            out.append(row->findChild<QToolButton*>(QStringLiteral("removeAttachment")));
    return out;
}

// Throws away all rows and makes them anew from the draft. Each row's button remembers its index,
// so any change to the list needs a full rebuild: after removing file 0 of three, the old button
// for file 1 would point at what used to be file 2.
void ComposePage::_rebuildAttachments() {
    while (QLayoutItem* item = _attachmentRows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const ColorScheme& s = currentScheme();
    // The same rule as in _refresh, applied here because new buttons start enabled and attach()
    // rebuilds the rows while its flag is still set.
    const bool locked = busy() || _unconfirmed;
    for (int i = 0; i < _draft->attachments.size(); ++i) {
        const model::MailAttachment& a = _draft->attachments[i];
        auto* row = new QWidget(_attachmentBlock);
        row->setMinimumHeight(48);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(4, 0, 0, 0);
        line->setSpacing(12);
        auto* icon = new QLabel(row);
        icon->setObjectName(QStringLiteral("attachmentIcon"));
        icon->setPixmap(iconPixmap(QStringLiteral("draft"), s.onSurfaceVariant, 20, devicePixelRatioF()));
        line->addWidget(icon);
        line->addWidget(new ElidedLabel(a.name(), row), 1);
        auto* size = new QLabel(byteSize(a.bytes().size()), row);
        size->setProperty("role", QStringLiteral("secondary"));
        line->addWidget(size);
        auto* remove = iconButton(QStringLiteral("Remove ") + a.name(), row);
        remove->setObjectName(QStringLiteral("removeAttachment"));
        remove->setIcon(themedIcon(QStringLiteral("close"), s.onSurfaceVariant, 20));
        remove->setEnabled(!locked);
        connect(remove, &QToolButton::clicked, this, [this, i]() { _removeAttachment(i); });
        line->addWidget(remove);
        _attachmentRows->addWidget(row);
    }
    _attachmentBlock->setVisible(!_draft->attachments.isEmpty());
}

void ComposePage::_removeAttachment(int index) {
    // Checks the state again although the button is disabled when locked, and ignores an index
    // outside the current list.
    if (busy() || _unconfirmed || index < 0 || index >= _draft->attachments.size())
        return;
    _draft->attachments.removeAt(index);
    _rebuildAttachments();
    Q_EMIT stateChanged();
}

// ---- State --------------------------------------------------------------------------------------

void ComposePage::_sync() {
    // While the page is being destroyed the fields are emptied on purpose. Copying them then would
    // wipe the draft that the caller still holds.
    if (_ending)
        return;
    _draft->to = _to->text();
    _draft->cc = _cc->text();
    _draft->bcc = _bcc->text();
    _draft->subject = _subject->text();
    _draft->body = _body->toPlainText();
}

// Takes one of the page's own flags by reference and refreshes only on a real change, so a
// repeated value emits no extra stateChanged.
void ComposePage::_setFlag(bool& flag, bool value) {
    if (flag == value)
        return;
    flag = value;
    _refresh();
}

void ComposePage::_refresh() {
    // An unconfirmed send locks editing, saving and attaching for good, but not closing, which
    // depends on busy() alone. The user can always get out of a composer that will not send again.
    const bool locked = busy() || _unconfirmed;
    _close->setEnabled(!busy());
    _save->setEnabled(!locked);
    _attach->setEnabled(!locked);
    _send->setEnabled(!locked);
    _send->setVisible(!_sending);
    _circle->setVisible(_sending);
    _banner->setVisible(_unconfirmed);
    _copies->setVisible(!_showCopies);
    // Reserves the width of the "Cc / Bcc" button plus 4 px: an 80 px button gives a right margin
    // of 84, which drops to 0 once the button is gone.
    _to->setTextMargins(0, 0, _showCopies ? 0 : _copies->sizeHint().width() + 4, 0);
    _copyRows->setVisible(_showCopies);
    for (QLineEdit* field : {_to, _cc, _bcc, _subject})
        field->setReadOnly(locked);
    // Read-only rather than disabled, so the text can still be selected and copied after an
    // unconfirmed send.
    _body->setReadOnly(locked);
    for (QToolButton* remove : removeButtons())
        remove->setEnabled(!locked);
    // Sending has its own circle in the app bar, so the bar stays hidden then.
    _progress->setVisible(_attaching || _saving);
    Q_EMIT stateChanged();
}

void ComposePage::_emptyFields() {
    for (QLineEdit* field : {_to, _cc, _bcc, _subject})
        field->setText(QString()); // also drops the field's undo history
    // Switching undo off drops the recorded steps and keeps clear() from being recorded as one
    // that could bring the text back.
    _body->setUndoRedoEnabled(false);
    _body->clear();
    _body->setUndoRedoEnabled(true);
}

// Picks the widget that message bars attach to. The context given by the holder outlives the
// composer in the normal case, so "Message sent." can still be seen after the page closes; the
// page itself is only the fallback.
QWidget* ComposePage::_barContext() const {
    if (_messageContext)
        return _messageContext;
    return const_cast<ComposePage*>(this);
}

void ComposePage::_finish() {
    // Set before the signal, so a holder that checks mayCloseDirectly in response is let through
    // without a question.
    _leaving = true;
    Q_EMIT closed();
}

void ComposePage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Later shows, such as after hiding and showing again, must not register a second guard or
    // move the user's cursor.
    if (_shownOnce)
        return;
    _shownOnce = true;
    if (_desktop) {
        // Closing the main window asks this composer first, for as long as it lives.
        QPointer<ComposePage> self(this);
        _unregisterGuard = services::DesktopCloseGuard::registerGuard([self]() { return _guard(self); });
    }
    if (_to->text().trimmed().isEmpty())
        _to->setFocus();
    else
        _body->setFocus();
    // A reply's quote sits below: writing starts above it.
    _body->moveCursor(QTextCursor::Start);
}

// Static and given a guarded pointer, because the window may call it when the page is already
// gone; a missing page has no objection to closing.
QCoro::Task<bool> ComposePage::_guard(QPointer<ComposePage> page) {
    if (!page)
        co_return true;
    auto asking = page->confirmClose();
    co_return co_await std::move(asking);
}

// ---- Operations ---------------------------------------------------------------------------------

QCoro::Task<void> ComposePage::send() {
    // Sends the draft once. A definite failure leaves the page open with its text for another try,
    // an uncertain one locks it, and success closes it. The test turns away the shortcut too,
    // which does not depend on the disabled button.
    if (busy() || _unconfirmed)
        co_return;
    _sync();
    _setFlag(_sending, true);
    QPointer<ComposePage> self(this);
    // The copy lives in the coroutine, so the request has a stable draft even if the page is
    // destroyed while it runs.
    const model::ComposeDraft draft = *_draft;
    std::exception_ptr failure;
    bool uncertain = false;
    std::optional<model::SendReceipt> receipt;
    std::shared_ptr<model::SentCopy> copy;
    try {
        auto sending = _controller.send(draft);
        receipt = co_await std::move(sending);
        copy = receipt->sentCopy();
    } catch (const model::SendUncertain& f) {
        // Caught apart from other errors because the message may have gone out. Such an error can
        // still carry a copy to file in Sent, just as a receipt can.
        uncertain = true;
        copy = f.sentCopy();
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    // The page may have been destroyed during the await. No member may be touched before this
    // test; the same holds after each await in the operations below.
    if (!self)
        co_return;
    if (copy) {
        // Filing in Sent goes on after the composer is done; only a failure is worth a word.
        async::launch(_reportCopy(copy, QPointer<QWidget>(_barContext()),
                                  uncertain ? uncertainUnfiledText : sentUnfiledText));
    }
    if (receipt) {
        // Set before the flag is lowered: _setFlag emits stateChanged, and a listener should
        // already find the page free to close.
        _leaving = true;
        // A pending copy counts as good news for now; if filing fails, _reportCopy says so later.
        // Only a receipt with neither a copy nor savedToSent gives the unfiled text at once.
        MessageBar::show(_barContext(), copy || receipt->savedToSent() ? sentText : sentUnfiledText,
                         MessageBar::infoMs);
        _setFlag(_sending, false);
        _finish();
        co_return;
    }
    // Must come before _setFlag, whose single _refresh then shows the banner and keeps the fields
    // locked. In the other order they would be unlocked and the banner would stay hidden.
    if (uncertain)
        _unconfirmed = true; // for good: this composer never sends this text again
    _setFlag(_sending, false);
    showMailError(this, failure);
}

// Runs on its own after the composer closes, so it is handed all it needs: the shared copy, a
// guarded context and the text. Success is silent, and a failure is dropped if the context is
// gone.
QCoro::Task<void> ComposePage::_reportCopy(std::shared_ptr<model::SentCopy> copy, QPointer<QWidget> context,
                                           QString text) {
    auto filing = copy->filed();
    const bool filed = co_await std::move(filing);
    if (!filed && context)
        MessageBar::show(context, text, MessageBar::errorMs);
}

// Saves a snapshot to Drafts and, on success, closes the composer as a send does. On failure the
// page unlocks and stays open with its text.
QCoro::Task<void> ComposePage::save() {
    if (busy() || _unconfirmed)
        co_return;
    _sync();
    _setFlag(_saving, true);
    QPointer<ComposePage> self(this);
    const model::ComposeDraft draft = *_draft;
    std::exception_ptr failure;
    try {
        auto saving = _controller.saveDraft(draft);
        co_await std::move(saving);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    _setFlag(_saving, false);
    if (!failure) {
        _leaving = true;
        MessageBar::show(_barContext(), savedText, MessageBar::infoMs);
        _finish();
        co_return;
    }
    showMailError(this, failure);
}

// Shows the file dialog without a nested event loop and gives the chosen paths, or an empty list
// when it is cancelled or destroyed unanswered.
QCoro::Task<QStringList> ComposePage::pickFiles(QWidget* parent) {
    auto* dialog = new QFileDialog(parent ? parent->window() : nullptr, QStringLiteral("Attach files"));
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto chosen = std::make_shared<async::Completer<QStringList>>();
    auto future = chosen->future();
    // The selection is read while the dialog still exists, since it deletes itself on close.
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, chosen](int result) {
        chosen->complete(result == QDialog::Accepted ? dialog->selectedFiles() : QStringList());
    });
    QObject::connect(dialog, &QObject::destroyed, [chosen]() { chosen->complete(QStringList()); });
    dialog->open();
    co_return co_await future;
}

QCoro::Task<void> ComposePage::attach() {
    // Reads the picked files one at a time and adds each as soon as it is complete. An error stops
    // the loop, but files added before it stay attached.
    if (busy() || _unconfirmed)
        co_return;
    _setFlag(_attaching, true);
    QPointer<ComposePage> self(this);
    std::exception_ptr failure;
    try {
        auto picking = _picker(this);
        const QStringList files = co_await std::move(picking);
        if (!self)
            co_return;
        for (const QString& path : files) {
            // Checked for each file, not once for the selection. With the limit of ten that the
            // text names, nine attached and three picked, the first is added, the second raises
            // this error and the third is not read.
            if (_draft->attachments.size() >= maxAttachments)
                throw model::MailFailure(tooManyFilesText);
            // Counted again for each file, so that files added earlier in this same run are
            // included.
            qint64 total = 0;
            for (const model::MailAttachment& a : _draft->attachments)
                total += a.bytes().size();
            // Only regular files have a length to check; devices and pipes could also block the read.
            const QFileInfo info(path);
            // Takes the 6 MB named in the text as the limit: with 4 MB attached, a 1 MB file
            // passes at 5 and a 3 MB file fails at 7. The file's own size is tested first, so an
            // oversized one is refused before the sum is made.
            if (!info.isFile() || info.size() < 0 || info.size() > maxAttachmentBytes ||
                info.size() + total > maxAttachmentBytes)
                throw model::MailFailure(totalTooLargeText);
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                throw std::runtime_error("attachment could not be opened");
            // The file may have grown since its length was read: every chunk is checked again.
            QByteArray bytes;
            for (;;) {
                const QByteArray chunk = file.read(readChunkBytes);
                // An empty chunk means either the end of the file or a read error, and only
                // error() tells them apart. Without the test a file that broke off halfway would
                // be attached as if complete.
                if (chunk.isEmpty()) {
                    if (file.error() != QFileDevice::NoError)
                        throw std::runtime_error("attachment could not be read");
                    break;
                }
                // Checked before the chunk is added, so the buffer does not grow past the limit
                // however long the file becomes.
                if (bytes.size() + chunk.size() + total > maxAttachmentBytes)
                    throw model::MailFailure(fileTooLargeText);
                bytes += chunk;
                co_await QCoro::sleepFor(0ms); // lets the window draw between chunks
                if (!self)
                    co_return;
            }
            // Reached only after a full read, so the draft does not get half a file. The name is
            // passed through safeFileName and leaves out the folder it came from.
            _draft->attachments.append(model::MailAttachment(mime::safeFileName(info.fileName()),
                                                             attachmentMimeType, std::move(bytes)));
            _rebuildAttachments();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // An empty selection also ends here: the loop does nothing and the flag is simply lowered.
    if (!self)
        co_return;
    _setFlag(_attaching, false);
    if (failure)
        showMailError(this, failure);
}

// Decides whether the page may close, asking only if there is something to lose. It does not close
// anything itself: leave() does that after a yes, while the window's guard uses the bare answer.
QCoro::Task<bool> ComposePage::confirmClose() {
    _sync();
    // Answers no while an operation runs or the question is already open, so a second request,
    // such as closing the main window, does not put up another dialog.
    if (busy() || _confirming)
        co_return false;
    if (_leaving)
        co_return true;
    if (!_draft->hasContent())
        co_return true;
    _setFlag(_confirming, true);
    QPointer<ComposePage> self(this);
    // With _unconfirmed set the dialog shows the text that points to Sent instead of the one that
    // offers Drafts.
    auto asking = dialogResult(leaveDialog(window(), _unconfirmed));
    const int answer = co_await std::move(asking);
    if (!self)
        co_return false;
    _setFlag(_confirming, false);
    if (answer != QDialog::Accepted)
        co_return false;
    // Discarding empties the caller's draft too, not only the screen.
    _draft->to.clear();
    _draft->cc.clear();
    _draft->bcc.clear();
    _draft->subject.clear();
    _draft->body.clear();
    _draft->attachments.clear();
    // Each field that changes here calls _sync, which briefly copies the fields not yet emptied
    // back into the draft. The last change copies only blanks, so the draft ends empty.
    _emptyFields();
    _rebuildAttachments();
    // A later request to close passes without a question.
    _leaving = true;
    Q_EMIT stateChanged();
    co_return true;
}

// Closes the page only after a yes. A page destroyed during the question is left alone, as there
// is nobody to emit closed.
QCoro::Task<void> ComposePage::leave() {
    QPointer<ComposePage> self(this);
    auto asking = confirmClose();
    const bool agreed = co_await std::move(asking);
    if (agreed && self)
        _finish();
}

// The test without a question, for callers that need an answer at once, such as a close event. It
// relies on _sync having kept the draft up to date with each edit.
bool ComposePage::mayCloseDirectly() const {
    return _leaving || (!busy() && !_draft->hasContent());
}

void ComposePage::requestClose() {
    if (mayCloseDirectly())
        _finish();
    else
        async::launch(leave());
}

void ComposePage::keyPressEvent(QKeyEvent* event) {
    // Plain Escape asks to close in both forms. It is accepted here so that the holder does not
    // handle the same key again.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        requestClose();
        return;
    }
    QWidget::keyPressEvent(event);
}

// ---- Holders ------------------------------------------------------------------------------------

namespace {

// Desktop form: a fixed-size dialog; a click outside never closes it.
class ComposeDialog : public QDialog {
public:
    ComposeDialog(state::MailController& controller, std::shared_ptr<model::ComposeDraft> draft,
                  QWidget* context)
        : QDialog(context ? context->window() : nullptr) {
        setObjectName(QStringLiteral("page"));
        setWindowTitle(QStringLiteral("New message"));
        setModal(true);
        const int windowHeight = parentWidget() ? parentWidget()->height() : 872;
        // Leaves 72 px of the window free, but not below 360: a 900 px window gives 828, a 400 px
        // one gives 360, and without a parent 872 gives 800.
        setFixedSize(1000, qMax(360, windowHeight - 72));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        _page = new ComposePage(controller, std::move(draft), this);
        _page->setMessageContext(context);
        layout->addWidget(_page);
        // Ends the dialog through done() and not reject(), which is overridden below to send the
        // request back to the page.
        connect(_page, &ComposePage::closed, this, [this]() { done(QDialog::Accepted); });
    }

    // Turns QDialog's own way out into a request to the page. The base method is not called, so
    // the dialog stays until the page emits closed.
    void reject() override {
        if (_page)
            _page->requestClose();
    }

protected:
    // QDialog presses its default push button on Enter, and Qt picks one by itself (Send in a
    // reply, "Cc / Bcc" in a new message): Enter in Subject would send. Sending takes the Send
    // button or Ctrl+Enter; a focused button still answers Enter on its own.
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            event->accept();
            return;
        }
        QDialog::keyPressEvent(event);
    }
    // Not QDialog's own handler: it would reject(), which asks the page again.
    void closeEvent(QCloseEvent* event) override {
        // A close event needs its answer now, but the question is answered later. The event is
        // refused, and the page closes the dialog itself after a yes.
        if (_page && !_page->mayCloseDirectly()) {
            event->ignore();
            _page->requestClose();
            return;
        }
        event->accept();
    }

private:
    QPointer<ComposePage> _page;
};

// Compact form: a page over the whole window, following its size.
class ComposeFullPage : public QWidget {
public:
    // Places, raises and shows itself, so the caller has only to create it. The page emptying and
    // deletion are likewise set off from inside, by the closed signal.
    ComposeFullPage(state::MailController& controller, std::shared_ptr<model::ComposeDraft> draft,
                    QWidget* context)
        : QWidget(context ? context->window() : nullptr) {
        setObjectName(QStringLiteral("page"));
        setAttribute(Qt::WA_StyledBackground);
        setWindowTitle(QStringLiteral("New message"));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* page = new ComposePage(controller, std::move(draft), this);
        page->setMessageContext(context);
        layout->addWidget(page);
        connect(page, &ComposePage::closed, this, [this]() {
            hide(); // gives the keyboard back to the page under it
            // Deferred because the signal comes from a child page whose method is still running;
            // deleting at once would pull it from under that call.
            deleteLater();
        });
        // Modal over the window: Tab stays on the page, the page under it leaves the keyboard and
        // the accessibility tree.
        makeModalOverlay(this, QStringLiteral("New message"));
        // Without a window there is nothing to cover or follow, so the page becomes a window of
        // its own with a fixed starting size.
        if (QWidget* window = parentWidget()) {
            window->installEventFilter(this);
            setGeometry(window->rect());
        } else {
            resize(480, 800);
        }
        raise();
        show();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Returns the base result instead of swallowing the event, so the window still handles its
        // own resize.
        if (watched == parentWidget() && event->type() == QEvent::Resize)
            setGeometry(parentWidget()->rect());
        return QWidget::eventFilter(watched, event);
    }
    bool focusNextPrevChild(bool next) override { return focusWithin(this, next); }
};

} // namespace

// Opens a composer in the form that suits the platform and finishes when it is gone. The caller
// can keep its own pointer to the draft and look at it afterwards: a discard has emptied it, while
// a send or save leaves the text in place.
QCoro::Task<void> showComposePage(QWidget* context, state::MailController& controller,
                                  std::shared_ptr<model::ComposeDraft> draft) {
    QPointer<QObject> holder;
    if (desktopPresentation()) {
        auto* dialog = new ComposeDialog(controller, std::move(draft), context);
        // Needed for more than memory: the wait below ends on the destroyed signal, so a dialog
        // that was merely hidden would keep this coroutine waiting.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        holder = dialog;
        dialog->open();
    } else {
        holder = new ComposeFullPage(controller, std::move(draft), context);
    }
    // Done once the holder is gone, so the page has emptied its fields by then.
    co_await untilDestroyed(holder);
}

} // namespace vostel::ui
