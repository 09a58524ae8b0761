/*
 * Shows the opened message with its toolbar, and builds the drafts that answer or forward it.
 * State comes from the mail controller: its changed signal runs refresh(), which picks one page
 * (empty, loading, error, blank or content) and redraws the content only when a signature of what
 * is drawn differs. Buttons and menu entries act on whatever message is open when they are used,
 * through the controller or the home screen. Downloads and dialogs are coroutines, so their code
 * checks after a wait that the pane still exists. Theme changes drop the drawn parts and go
 * through refresh() again.
 */
#include "reader_pane.h"

#include "reader_parts.h"

#include "app/async/tasks.h"
#include "app/net/mime/safe_file_name.h"
#include "app/state/mail_controller.h"
#include "app/ui/compose_page/compose_page.h"
#include "app/ui/mail_home/mail_home.h"
#include "app/ui/mail_widgets/accessibility.h"
#include "app/ui/mail_widgets/mail_widgets.h"
#include "app/ui/safe_html_view/safe_html_view.h"
#include "app/ui/theme/theme.h"

#include <QDialog>
#include <QEvent>
#include <QFontMetricsF>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <stdexcept>

namespace vostel::ui {

using model::ComposeDraft;
using model::MessageBody;
using model::MessageSummary;
using model::RemoteAttachment;

// ---- Drafts -------------------------------------------------------------------------------------

namespace {

// Ignores case in the whole address, the part before the @ included.
bool sameAddress(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

// Builds the quoted text of a reply. Text lines get "> ", while empty or already quoted lines get
// a bare ">", so levels stack without spaces: "Hi\r\n> old\n" becomes "> Hi" and ">> old". An
// empty text still yields one ">" line.
QString quotedReply(const MessageSummary& s, const QString& text) {
    QString sender = s.senderEmail();
    if (!s.senderName().isEmpty() && s.senderName() != s.senderEmail())
        sender = s.senderName() + QStringLiteral(" <") + s.senderEmail() + u'>';
    QString intro;
    if (s.date()) {
        // The locale is fixed so that day and month names match the English words around them on
        // any system. The time is the reader's local time, not the sender's.
        const QLocale english(QLocale::English, QLocale::UnitedStates);
        intro = QStringLiteral("On ") +
                english.toString(s.date()->toLocalTime(), QStringLiteral("ddd, MMM d, yyyy 'at' h:mm AP")) +
                QStringLiteral(", ") + sender + QStringLiteral(" wrote:");
    } else {
        intro = sender + QStringLiteral(" wrote:");
    }
    QString quoted = text;
    quoted.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // Trailing line breaks would each become a lone ">" at the end of the quote.
    while (quoted.endsWith(u'\n'))
        quoted.chop(1);
    QStringList lines;
    for (const QString& line : quoted.split(u'\n'))
        lines << (line.isEmpty() || line.startsWith(u'>') ? QStringLiteral(">") + line
                                                          : QStringLiteral("> ") + line);
    // Two empty lines first: the cursor starts above the quote.
    return QStringLiteral("\n\n") + intro + u'\n' + lines.join(u'\n') + u'\n';
}

// Builds a reply without sending or showing it. The addressees are the Reply-To addresses if there
// are any, else the original recipients when the user wrote the message, else the sender. With
// `all`, the recipients are added too. If B wrote to A and C and the user is A, replying to all
// collects B, A, C and leaves "B, C". A null `body` gives a reply without a quote.
ComposeDraft replyDraft(const MessageSummary& s, const std::optional<model::MailAccount>& account, bool all,
                        const MessageBody* body) {
    QStringList to;
    // Everything that reaches the To line passes here. Invalid addresses are dropped and repeats
    // are skipped regardless of case, so the callers may add the same person twice.
    const auto add = [&to](const QString& address) {
        if (model::validEmail(address) && !to.contains(address, Qt::CaseInsensitive))
            to << address;
    };
    // The recipients are one text, cut at every comma. Pieces that do not pass as an address are
    // dropped by add().
    const auto recipients = [&]() {
        for (const QString& piece : s.recipients().split(u','))
            add(piece.trimmed());
    };
    const bool own = account && sameAddress(s.senderEmail(), account->email());
    if (!s.replyTo().isEmpty()) {
        for (const QString& a : s.replyTo())
            add(a);
    } else if (own) {
        // A reply to a message the user sent goes on to the people it went to.
        recipients();
    } else {
        add(s.senderEmail());
    }
    // For a message the user sent, this can be the second pass over the same recipients; add()
    // keeps the result free of repeats.
    if (all)
        recipients();
    // Done last, because the user's own address can come in by any of the routes above. The list
    // may end up empty, for example for a message the user sent only to themselves.
    if (account)
        to.removeIf([&](const QString& a) { return sameAddress(a, account->email()); });

    ComposeDraft::Options options;
    options.to = to.join(QStringLiteral(", "));
    // A prefix already there is kept in whatever case it has, so "RE: Lunch" stays as it is and
    // "Lunch" becomes "Re: Lunch".
    options.subject = s.subject().startsWith(QLatin1String("re:"), Qt::CaseInsensitive)
                          ? s.subject()
                          : QStringLiteral("Re: ") + s.subject();
    options.references = s.references();
    if (!s.messageId().isEmpty()) {
        // The answered message's id goes after the references it carried itself, which keeps the
        // chain in order from oldest to newest. A message without an id adds nothing.
        options.replyToMessageId = s.messageId();
        options.references << s.messageId();
    }
    if (body)
        options.body = quotedReply(s, body->text());
    ComposeDraft draft(s.key().accountId(), std::move(options));
    draft.answers = s.key();
    return draft;
}

// Text only: attachments are not part of this draft, and forwardWithAttachments() appends them
// itself. The original text goes in unquoted under a short header. Replies and forwards both set
// `answers`; `forwarding` is what tells them apart.
ComposeDraft forwardDraft(const MessageSummary& s, const MessageBody& body) {
    ComposeDraft::Options options;
    options.subject = QStringLiteral("Fwd: ") + s.subject();
    options.body = QStringLiteral("\n\n---------- Forwarded message ----------\nFrom: ") + s.senderEmail() +
                   QStringLiteral("\nSubject: ") + s.subject() + QStringLiteral("\n\n") + body.text();
    ComposeDraft draft(s.key().accountId(), std::move(options));
    draft.answers = s.key();
    draft.forwarding = true;
    return draft;
}

// ---- Helpers ------------------------------------------------------------------------------------

namespace {

QFont textFont(int pixels, int weight) {
    QFont f(QString::fromLatin1(fontFamily));
    f.setPixelSize(pixels);
    f.setWeight(QFont::Weight(weight));
    return f;
}

// A label for outside text: never interpreted as markup, selectable like the body.
QLabel* plainLabel(const QString& text, int pixels, int weight, bool muted, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(textFont(pixels, weight));
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    if (muted)
        label->setProperty("role", QStringLiteral("secondary"));
    return label;
}

QToolButton* iconButton(const QString& label, QWidget* parent) {
    auto* button = new QToolButton(parent);
    // The label can hold outside text, such as the file name in "Save ...", so it must not reach
    // the tool tip as markup.
    button->setToolTip(plainToolTip(label));
    button->setAccessibleName(label);
    button->setIconSize(QSize(22, 22));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setProperty("role", QStringLiteral("divider"));
    line->setFixedHeight(1);
    return line;
}

void writeFile(const QString& path, const QByteArray& bytes) {
    // All or nothing: a failed write leaves any earlier file of that name as it was.
    QSaveFile file(path);
    // Only commit() puts the new file in place of the old one. When opening or writing fails or
    // comes up short, it is not reached, and the temporary file is discarded with `file`. The
    // caller must be ready for the exception.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw std::runtime_error("the attachment could not be written");
}

} // namespace

// ---- ReaderPane ---------------------------------------------------------------------------------

ReaderPane::ReaderPane(MailHome& home, QWidget* parent)
    : QWidget(parent), _home(&home), _controller(home.controller()), _stack(new QStackedWidget(this)) {
    setObjectName(QStringLiteral("readerPane"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(_stack);

    _empty = new MailEmptyState(QStringLiteral("A little room to focus"),
                                QStringLiteral("Select a conversation to read it here."),
                                QStringLiteral("mail"), this);
    _stack->addWidget(_empty);

    _message = new QWidget(this);
    auto* column = new QVBoxLayout(_message);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* toolbar = new QWidget(_message);
    auto* tools = new QHBoxLayout(toolbar);
    tools->setContentsMargins(12, 8, 12, 8);
    tools->setSpacing(4);
    _back = iconButton(QStringLiteral("Back to messages"), toolbar);
    _star = iconButton(QStringLiteral("Star message"), toolbar);
    _move = iconButton(QStringLiteral("Move message"), toolbar);
    _trash = iconButton(QStringLiteral("Move to Trash"), toolbar);
    _menu = iconButton(QStringLiteral("Message actions"), toolbar);
    tools->addWidget(_back);
    tools->addStretch(1);
    for (QToolButton* b : {_star, _move, _trash, _menu})
        tools->addWidget(b);
    // Hidden until setShowBack() asks for it.
    _back->setVisible(false);
    column->addWidget(toolbar);
    column->addWidget(divider(_message));

    // The second of two nested stacks. The outer one chooses between "nothing selected" and a
    // message; this one chooses what stands under the toolbar, so the toolbar stays put while a
    // message loads or fails.
    _body = new QStackedWidget(_message);
    column->addWidget(_body, 1);
    _loading = new QWidget(_body);
    _loading->setAccessibleName(QStringLiteral("Loading this message"));
    auto* centre = new QVBoxLayout(_loading);
    centre->addStretch(1);
    auto* ring = new detail::ProgressRing(40, _loading);
    ring->setAccessibleName(QStringLiteral("Loading this message"));
    centre->addWidget(ring, 0, Qt::AlignCenter);
    centre->addStretch(1);
    _blank = new QWidget(_body);
    // Stays empty until showError() puts a block into its layout.
    _errorHolder = new QWidget(_body);
    auto* errorColumn = new QVBoxLayout(_errorHolder);
    errorColumn->setContentsMargins(0, 0, 0, 0);
    _scroll = new QScrollArea(_body);
    // The content takes the width of the viewport, so long labels wrap to it. That matters because
    // the horizontal scroll bar is switched off below.
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The body itself takes the focus and scrolls; the area around it is no Tab stop of its own.
    _scroll->setFocusPolicy(Qt::NoFocus);
    for (QWidget* page : {_loading, _blank, _errorHolder, static_cast<QWidget*>(_scroll)})
        _body->addWidget(page);
    _stack->addWidget(_message);

    connect(_back, &QToolButton::clicked, this, [this]() {
        _controller.backToList();
        Q_EMIT backRequested();
    });
    // The toolbar outlives the messages shown, so its handlers ask for the opened message at the
    // click instead of capturing one here.
    connect(_star, &QToolButton::clicked, this, [this]() {
        if (const auto& s = _controller.openedSummary())
            async::launch(_controller.setStarred(*s, !s->starred()));
    });
    connect(_move, &QToolButton::clicked, this, [this]() {
        if (const auto& s = _controller.openedSummary(); s && _home)
            async::launch(_home->move(*s));
    });
    connect(_trash, &QToolButton::clicked, this, [this]() {
        if (const auto& s = _controller.openedSummary(); s && _home)
            async::launch(_home->trash(*s));
    });
    connect(_menu, &QToolButton::clicked, this, [this]() { showMenu(); });
    connect(&_controller, &state::MailController::changed, this, &ReaderPane::refresh);

    applyColors();
    // The first applyColors() sets the toolbar icons and returns before its own refresh, so the
    // first page has to be chosen here.
    refresh();
}

ReaderPane::~ReaderPane() = default;

void ReaderPane::setShowBack(bool show) {
    _showBack = show;
    _back->setVisible(show);
}

// Reads the two stacks, not the controller, so it names what is really on display. "blank" is the
// remaining case: a message is selected, but there is no body, no loading and no error.
QString ReaderPane::shownState() const {
    if (_stack->currentWidget() == _empty)
        return QStringLiteral("empty");
    QWidget* page = _body->currentWidget();
    if (page == _loading)
        return QStringLiteral("loading");
    if (page == _errorHolder)
        return QStringLiteral("error");
    if (page == _scroll)
        return QStringLiteral("content");
    return QStringLiteral("blank");
}

// The one place that decides which page is shown, run on every change of the controller. The order
// of the tests is the priority: loading hides an error or a body, and an error hides a body. It
// may run often and must stay cheap when nothing visible has changed.
void ReaderPane::refresh() {
    const auto& summary = _controller.openedSummary();
    if (!summary) {
        _stack->setCurrentWidget(_empty);
        // With no message open, a mark still waiting for its drawing must not go out, and the old
        // content is released.
        _markAfterPaint.reset();
        clearContent();
        return;
    }
    _stack->setCurrentWidget(_message);
    // Runs on every refresh, even when the content below is kept, because the star is not part of
    // the content signature.
    updateToolbar(*summary);
    const auto& body = _controller.openedBody();
    if (_controller.opening()) {
        _body->setCurrentWidget(_loading);
    } else if (const auto& error = _controller.openError()) {
        showError(*error);
    } else if (!body) {
        _body->setCurrentWidget(_blank);
    } else {
        // An unchanged signature keeps the existing widgets, and with them the scroll position and
        // any text selection, when only something like the star has changed.
        if (contentSignature() != _drawnSignature)
            buildContent(*summary, *body);
        _body->setCurrentWidget(_scroll);
    }
    if (body && !summary->seen()) {
        // Marked read once this drawing has reached the screen, for the opening that was drawn. (A
        // message already read needs no mark, so its drawings schedule none and repaint nothing.)
        _markAfterPaint = Drawn{summary->key(), _controller.openGeneration()};
        // Asks for a paint event even if no widget changed, since paintEvent() is what carries the
        // mark further.
        update();
    } else {
        // Also withdraws a mark that was set by an earlier refresh and has not been painted yet.
        _markAfterPaint.reset();
    }
}

void ReaderPane::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    if (!_markAfterPaint)
        return;
    // Copied and cleared before anything is scheduled, so one request leads to one mark however
    // many paint events follow.
    const Drawn drawn = *_markAfterPaint;
    _markAfterPaint.reset();
    // Put off until painting is over: a change signal from the controller would run refresh(),
    // which may replace child widgets, and that must not happen inside a paint event. The timer is
    // tied to the pane and does not fire once the pane is gone.
    QTimer::singleShot(0, this, [this, drawn]() { _controller.markOpenedRead(drawn.key, drawn.generation); });
}

// Draws the star only; the other toolbar icons depend on nothing but the theme and are set in
// applyColors(). The filled star keeps its own colour in every scheme, the empty one follows the
// scheme.
void ReaderPane::updateToolbar(const MessageSummary& s) {
    const ColorScheme& scheme = currentScheme();
    const QString starText = s.starred() ? QStringLiteral("Remove star") : QStringLiteral("Star message");
    _star->setToolTip(starText);
    _star->setAccessibleName(starText);
    _star->setIcon(s.starred() ? themedIcon(QStringLiteral("star-fill"), QColor::fromRgba(starColor), 22)
                               : themedIcon(QStringLiteral("star"), scheme.onSurfaceVariant, 22));
    // No second click while the controller still lists this message as pending. The button comes
    // back with the refresh after the key has left that list.
    _star->setEnabled(!_controller.pendingKeys().contains(s.key()));
}

void ReaderPane::showError(const QString& text) {
    _body->setCurrentWidget(_errorHolder);
    // The same text keeps the existing block, so repeated refreshes do not pull the button away
    // from under the pointer or the keyboard focus.
    if (_error && _errorShown == text)
        return;
    delete _error;
    _errorShown = text;
    _error = new MailEmptyState(QStringLiteral("Message could not load"), text, QStringLiteral("cloud_off"),
                                _errorHolder);
    _retry = _error->setAction(QStringLiteral("Try again"));
    _retry->setIcon(themedIcon(QStringLiteral("refresh"), currentScheme().onPrimary, 20));
    // The block may be reused for another message that failed with the same text, so the message
    // to retry is looked up at the click.
    connect(_retry, &QPushButton::clicked, this, [this]() {
        if (const auto& s = _controller.openedSummary())
            async::launch(_controller.openMessage(*s));
    });
    _errorHolder->layout()->addWidget(_error);
    // Makes the next successful refresh build the content anew instead of trusting an earlier
    // drawing.
    _drawnSignature.clear();
}

// A text that changes whenever the content has to be drawn again: the opening, the message's key,
// the account details the header shows, and the messages behind the chips. Opening 7 of message 42
// in INBOX, validity 3, account a1 starts "7|a1|INBOX|3|42". Anything newly drawn that can change
// within one opening belongs in here too, or it will go stale on screen. Star and read state are
// left out on purpose of that rule, as the content does not show them.
QString ReaderPane::contentSignature() const {
    const auto& s = _controller.openedSummary();
    if (!s)
        return {};
    const auto account = _controller.accountFor(s->key().accountId());
    QString sig = QString::number(_controller.openGeneration()) + u'|' + s->key().accountId() + u'|' +
                  s->key().folderPath() + u'|' + QString::number(s->key().uidValidity()) + u'|' +
                  QString::number(s->key().uid());
    if (account)
        sig += u'|' + account->email() + u'|' + account->label() + u'|' + QString::number(account->color());
    for (const MessageSummary& m : _controller.openedThread())
        sig += u'|' + m.key().folderPath() + u'/' + QString::number(m.key().uid());
    return sig;
}

void ReaderPane::clearContent() {
    // takeWidget() hands the page over to this code. It is deleted later, not at once, because the
    // call may come from a signal of one of its own widgets, such as a click on a chip.
    if (QWidget* old = _scroll->takeWidget())
        old->deleteLater();
    // These all point into the page just given up, so each must be reset with it. Other code
    // relies on the nulls: _setForwarding() touches the forward button only if there is one.
    _subject = nullptr;
    _header.clear();
    _chips.clear();
    _blocked = nullptr;
    _html = nullptr;
    _text = nullptr;
    _fallback = nullptr;
    _quotes.clear();
    _attachmentRows.clear();
    _saves.clear();
    _reply = _replyAll = _forward = _editDraft = nullptr;
    _drawnSignature.clear();
}

void ReaderPane::buildContent(const MessageSummary& s, const MessageBody& body) {
    // Must come before the signature is stored, because clearContent() empties it.
    clearContent();
    _drawnSignature = contentSignature();
    const auto account = _controller.accountFor(s.key().accountId());
    const ColorScheme& scheme = currentScheme();

    // Has no parent while it is being filled; the scroll area becomes its owner at the end.
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("readerContent"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);

    _subject = new QLabel(page);
    _subject->setObjectName(QStringLiteral("readerSubject"));
    _subject->setTextFormat(Qt::RichText);
    // The percentage is relative to the font's natural line height. For 26 px text the aim is 33.8
    // px per line; if the font's own height is 32 px, that is 130 * 26 / 32 = 105.6, so 106%.
    const QFont heading = textFont(26, 800);
    // Lines 1.3 times the text size apart; the renderer scales the font's own line height instead.
    const int spacing = qRound(130.0 * heading.pixelSize() / QFontMetricsF(heading).height());
    // This label is rich text for the sake of the line height, so the subject must be escaped or
    // its markup would take effect. It is also filled in last: a "%1" or "%2" inside a subject is
    // then never taken for a placeholder.
    _subject->setText(QStringLiteral("<div style=\"line-height: %1%\">%2</div>")
                          .arg(spacing)
                          .arg(s.subject().toHtmlEscaped()));
    _subject->setAccessibleName(s.subject());
    _subject->setFont(heading);
    _subject->setWordWrap(true);
    _subject->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column->addWidget(_subject);

    column->addWidget(buildHeader(s, account));
    // With a single message there is nothing to switch to.
    if (_controller.openedThread().size() >= 2)
        column->addWidget(buildChips(s, _controller.openedThread()));
    column->addWidget(divider(page));

    if (body.hasHtml()) {
        _blocked = noticeLine(QStringLiteral("privacy_tip"),
                              QStringLiteral("Remote images and active content are blocked"), page);
        _blocked->setObjectName(QStringLiteral("blockedNotice"));
        column->addWidget(_blocked);
    }

    if (body.plainFallback()) {
        _fallback = noticeLine(QStringLiteral("info"), plainFallbackText, page);
        _fallback->setObjectName(QStringLiteral("plainFallbackNotice"));
        column->addWidget(_fallback);
    }

    // One view for the message's own text: HTML if there is any, else plain text. The plain view
    // is left out only when the text is empty and attached messages follow; a message with nothing
    // at all still gets an empty view.
    if (body.html()) {
        _html = new SafeHtmlView(*body.html(), page);
        _html->setAccessibleName(QStringLiteral("Message text"));
        scrollWithKeys(_html, _scroll);
        column->addWidget(_html);
    } else if (!body.text().isEmpty() || body.quoted().isEmpty()) {
        _text = new DocumentView(page);
        _text->setObjectName(QStringLiteral("plainBody"));
        _text->setAccessibleName(QStringLiteral("Message text"));
        scrollWithKeys(_text, _scroll);
        _text->showPlainText(body.text(), bodyPixels, bodyLineHeightPercent);
        column->addWidget(_text);
    }

    for (const model::QuotedMessage& quote : body.quoted())
        column->addWidget(buildQuote(quote));

    if (!body.attachments().isEmpty())
        column->addWidget(buildAttachments(body.attachments()));

    auto* replies = new QHBoxLayout;
    replies->setSpacing(12);
    // Either the edit button or the three answer buttons exist, never both. The pointers of the
    // other kind stay null from clearContent().
    if (_controller.isDraft(s)) {
        // A saved draft is continued, not answered.
        _editDraft = new QPushButton(QStringLiteral("Edit draft"), page);
        _editDraft->setProperty("variant", QStringLiteral("filled"));
        _editDraft->setIcon(themedIcon(QStringLiteral("edit"), scheme.onPrimary, 20));
        replies->addWidget(_editDraft);
        connect(_editDraft, &QPushButton::clicked, this, [this]() { editDraft(); });
    } else {
        _reply = new QPushButton(QStringLiteral("Reply"), page);
        _reply->setProperty("variant", QStringLiteral("filled"));
        _reply->setIcon(themedIcon(QStringLiteral("reply"), scheme.onPrimary, 20));
        _replyAll = new QPushButton(QStringLiteral("Reply all"), page);
        _replyAll->setIcon(themedIcon(QStringLiteral("reply_all"), scheme.primary, 20));
        _forward = new QPushButton(QStringLiteral("Forward"), page);
        _forward->setIcon(themedIcon(QStringLiteral("forward"), scheme.primary, 20));
        replies->addWidget(_reply);
        replies->addWidget(_replyAll);
        replies->addWidget(_forward);
        connect(_reply, &QPushButton::clicked, this, [this]() { reply(false); });
        connect(_replyAll, &QPushButton::clicked, this, [this]() { reply(true); });
        // This button takes the attachments along, unlike the menu's "Forward text", which calls
        // forward().
        connect(_forward, &QPushButton::clicked, this, [this]() { async::launch(forwardWithAttachments()); });
    }
    replies->addStretch(1);
    column->addSpacing(8);
    column->addLayout(replies);
    column->addStretch(1);

    // Set only after the layout is complete, as QScrollArea expects. From here on the scroll area
    // owns the page.
    _scroll->setWidget(page);
    // New content starts at the top. applyColors() puts the old position back afterwards when only
    // the theme has changed.
    _scroll->verticalScrollBar()->setValue(0);
}

QWidget* ReaderPane::buildHeader(const MessageSummary& s, const std::optional<model::MailAccount>& account) {
    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    auto* avatar = new AccountAvatar(account, 40, header);
    row->addWidget(avatar, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    const QString dateLine =
        messageDate(s.date()) + QStringLiteral(" \u00B7 ") + (account ? account->email() : QString());
    // Name, address, recipients, date: headerTexts() returns the texts in this order.
    _header = {plainLabel(s.senderName(), 15, 700, false, header),
               plainLabel(s.senderEmail(), 13, 400, true, header),
               plainLabel(QStringLiteral("To ") + s.recipients(), 12, 400, true, header),
               plainLabel(dateLine, 12, 400, true, header)};
    for (QLabel* label : _header)
        texts->addWidget(label);
    row->addLayout(texts, 1);
    return header;
}

QWidget* ReaderPane::buildChips(const MessageSummary& s, const QList<MessageSummary>& thread) {
    auto* holder = new QWidget;
    holder->setObjectName(QStringLiteral("conversationChips"));
    auto* flow = new detail::FlowLayout(holder, 8);
    const ColorScheme& scheme = currentScheme();
    for (const MessageSummary& m : thread) {
        auto* chip = new QPushButton(messageDate(m.date()), holder);
        chip->setObjectName(QStringLiteral("conversationChip"));
        chip->setCheckable(true);
        // Compares the whole key, not the uid alone, as messages of one conversation can lie in
        // different folders.
        const bool selected = m.key() == s.key();
        chip->setChecked(selected);
        chip->setAccessibleName(QStringLiteral("Message of ") + messageDate(m.date()));
        if (selected)
            chip->setIcon(themedIcon(QStringLiteral("check"), scheme.onSecondaryContainer, 18));
        chip->setStyleSheet(
            QStringLiteral("QPushButton { min-height: 32px; max-height: 32px; min-width: 0; padding: 0 14px; "
                           "border-radius: 16px;"
                           " border: 1px solid %1; color: %2; background: transparent; font-weight: 600; }"
                           "QPushButton:checked { background: %3; color: %4; border-color: %3; }"
                           "QPushButton:focus { border: 2px solid %5; }")
                .arg(scheme.outlineVariant.name(), scheme.onSurfaceVariant.name(),
                     scheme.secondaryContainer.name(), scheme.onSecondaryContainer.name(),
                     scheme.primary.name()));
        // A copy, because `thread` is the controller's own list and may be replaced before the
        // chip is clicked.
        const MessageSummary target = m;
        connect(chip, &QPushButton::clicked, this, [this, target, chip, selected]() {
            // The selection follows the opened message, not the click.
            chip->setChecked(selected);
            async::launch(_controller.openMessage(target));
        });
        flow->addWidget(chip);
        _chips << chip;
    }
    return holder;
}

QWidget* ReaderPane::noticeLine(const QString& iconName, const QString& text, QWidget* parent) {
    auto* line = new QWidget(parent);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* icon = new QLabel(line);
    // The picture is fixed in today's colour and screen scale. It follows a theme change only
    // because applyColors() has the content built again.
    icon->setPixmap(iconPixmap(iconName, currentScheme().onSurfaceVariant, 18, devicePixelRatioF()));
    row->addWidget(icon);
    row->addWidget(plainLabel(text, 13, 500, true, line), 1);
    return line;
}

// An attached message's text under a bar, like a quote, with the lines that say whose it is.
QWidget* ReaderPane::buildQuote(const model::QuotedMessage& quote) {
    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("quotedMessage"));
    box->setAccessibleName(QStringLiteral("Attached message"));
    // The selector names this one frame. Without the name the border would also reach the labels
    // inside, since QLabel is a QFrame too.
    box->setStyleSheet(QStringLiteral("QFrame#quotedMessage { border: none; border-left: 3px solid %1; }")
                           .arg(currentScheme().outlineVariant.name()));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(16, 4, 0, 4);
    column->setSpacing(2);
    column->addWidget(plainLabel(QStringLiteral("Attached message"), 13, 700, true, box));
    // Each of these lines appears only if the attached message has the detail.
    if (!quote.from().isEmpty())
        column->addWidget(plainLabel(QStringLiteral("From: ") + quote.from(), 12, 400, true, box));
    if (!quote.subject().isEmpty())
        column->addWidget(plainLabel(QStringLiteral("Subject: ") + quote.subject(), 12, 400, true, box));
    if (quote.date())
        column->addWidget(
            plainLabel(QStringLiteral("Date: ") + messageDate(quote.date()), 12, 400, true, box));
    column->addSpacing(8);
    auto* text = new DocumentView(box);
    text->setObjectName(QStringLiteral("quotedBody"));
    text->showPlainText(quote.text(), bodyPixels, bodyLineHeightPercent);
    column->addWidget(text);
    _quotes << text;
    return box;
}

QWidget* ReaderPane::buildAttachments(const QList<RemoteAttachment>& attachments) {
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("attachments"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 8, 0, 0);
    column->setSpacing(8);
    column->addWidget(plainLabel(QStringLiteral("Attachments"), 16, 700, false, box));
    const ColorScheme& scheme = currentScheme();
    for (const RemoteAttachment& a : attachments) {
        auto* card = new QFrame(box);
        card->setObjectName(QStringLiteral("attachmentCard"));
        card->setStyleSheet(
            QStringLiteral("QFrame#attachmentCard { border: 1px solid %1; border-radius: 12px; }")
                .arg(scheme.outlineVariant.name()));
        auto* row = new QHBoxLayout(card);
        row->setContentsMargins(14, 8, 8, 8);
        row->setSpacing(12);
        auto* icon = new QLabel(card);
        icon->setPixmap(
            // A saved message gets the envelope, any other file the page.
            iconPixmap(a.fileName().endsWith(QLatin1String(".eml"), Qt::CaseInsensitive)
                           ? QStringLiteral("mail")
                           : QStringLiteral("draft"),
                       scheme.onSurfaceVariant, 22, devicePixelRatioF()));
        row->addWidget(icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(0);
        // A negative size means unknown. An estimated 1536 bytes reads "about 1.5 KB", an exact
        // one "1.5 KB".
        const QString size = a.size() < 0        ? QStringLiteral("Size unavailable")
                             : a.sizeEstimated() ? QStringLiteral("about ") + byteSize(a.size())
                                                 : byteSize(a.size());
        texts->addWidget(plainLabel(a.fileName(), 14, 600, false, card));
        texts->addWidget(plainLabel(size, 12, 400, true, card));
        row->addLayout(texts, 1);
        QToolButton* save = iconButton(QStringLiteral("Save ") + a.fileName(), card);
        save->setIcon(themedIcon(QStringLiteral("download"), scheme.onSurfaceVariant, 22));
        row->addWidget(save);
        // Captured by value, since the body that holds the list can be replaced while the card is
        // still there. saveAttachment() takes its own copy as well, which lasts across its waits.
        connect(save, &QToolButton::clicked, this, [this, a]() { async::launch(saveAttachment(a)); });
        column->addWidget(card);
        // Keeps the very texts shown on the card, for attachmentRows().
        _attachmentRows.append({a.fileName(), size});
        _saves << save;
    }
    return box;
}

QStringList ReaderPane::headerTexts() const {
    QStringList out;
    for (const QLabel* label : _header)
        out << label->text();
    return out;
}

QList<std::pair<QString, QString>> ReaderPane::attachmentRows() const {
    return _attachmentRows;
}

// ---- Actions ------------------------------------------------------------------------------------

void ReaderPane::reply(bool all) {
    const auto& s = _controller.openedSummary();
    if (!s || !_home)
        return;
    const auto& body = _controller.openedBody();
    // The body is quoted only if it belongs to the message being answered. Otherwise, or while it
    // has not loaded, the reply opens without a quote.
    const MessageBody* quoted = body && body->summary().key() == s->key() ? &*body : nullptr;
    async::launch(_home->compose(replyDraft(*s, _controller.accountFor(s->key().accountId()), all, quoted)));
}

void ReaderPane::editDraft() {
    const auto& s = _controller.openedSummary();
    if (!s || !_home)
        return;
    async::launch(_home->editDraft(*s));
}

// Text only and without waiting; it does nothing until the body is there.
void ReaderPane::forward() {
    const auto& s = _controller.openedSummary();
    const auto& body = _controller.openedBody();
    if (!s || !body || !_home)
        return;
    async::launch(_home->compose(forwardDraft(*s, *body)));
}

const QString ReaderPane::forwardWithoutTitle = QStringLiteral("Forward without attachments?");

// Forwards with the files: checks the announced sizes, downloads one file after another, and opens
// the composer with the result. If the files exceed a limit, the user may forward without them. A
// failed download shows the error and opens nothing.
QCoro::Task<void> ReaderPane::forwardWithAttachments() {
    const auto& opened = _controller.openedSummary();
    const auto& openedBody = _controller.openedBody();
    // `_forwarding` stops a second run while the first is still downloading. The body must belong
    // to the opened message, or one message's text would go out under another's subject.
    if (!opened || !openedBody || !_home || _forwarding || openedBody->summary().key() != opened->key())
        co_return;
    // Copies, because the references above lead into the controller, whose opened message can
    // change during the waits below.
    const MessageSummary summary = *opened;
    const MessageBody body = *openedBody;
    ComposeDraft draft = forwardDraft(summary, body);
    const QList<RemoteAttachment> attachments = body.attachments();
    // The pane can be destroyed during any wait. Every resumption therefore tests `self` before it
    // touches a member.
    QPointer<ReaderPane> self(this);
    QPointer<MailHome> home = _home;
    // The composer's own limits: what it could not take, the user is asked to leave out.
    std::optional<QString> tooMuch;
    // Unknown sizes are negative and count as zero here, so files of 5 MB and -1 announce 5 MB.
    // This check only spares needless downloads; the bytes that really arrive are counted again in
    // the loop.
    qint64 announced = 0;
    for (const RemoteAttachment& a : attachments)
        announced += std::max<qint64>(a.size(), 0);
    if (attachments.size() > ComposePage::maxAttachments)
        tooMuch = ComposePage::tooManyFilesText;
    else if (announced > ComposePage::maxAttachmentBytes)
        tooMuch = ComposePage::totalTooLargeText;
    const auto account = _controller.accountFor(summary.key().accountId());
    if (!tooMuch && !attachments.isEmpty() && account) {
        _setForwarding(true);
        std::exception_ptr failure;
        try {
            qint64 total = 0;
            for (const RemoteAttachment& a : attachments) {
                auto downloading = _controller.gateway.download(*account, a);
                const QByteArray bytes = co_await std::move(downloading);
                if (!self)
                    co_return;
                // Counts real bytes, because announced sizes can be missing or estimated. The file
                // that crosses the limit is not attached, and the remaining ones are not fetched.
                total += bytes.size();
                if (total > ComposePage::maxAttachmentBytes) {
                    tooMuch = ComposePage::totalTooLargeText;
                    break;
                }
                draft.attachments.append(model::MailAttachment(mime::safeFileName(a.fileName()),
                                                               ComposePage::attachmentMimeType, bytes));
            }
        } catch (...) {
            // Held back until the button has been restored, so success and failure share the same
            // way out.
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        _setForwarding(false);
        if (failure) {
            showMailError(this, failure);
            co_return;
        }
    }
    if (tooMuch) {
        // All files go, not just the excess, including those already downloaded. Declining the
        // question ends the forward without opening a composer.
        draft.attachments.clear();
        auto asking =
            askToConfirm(this, forwardWithoutTitle, *tooMuch, QStringLiteral("Forward without attachments"));
        const bool without = co_await std::move(asking);
        if (!self || !without)
            co_return;
    }
    if (home)
        async::launch(home->compose(std::move(draft)));
}

// The flag, not the disabled button, is what keeps a second run out: the content may be rebuilt
// during a download, with a new button or none.
void ReaderPane::_setForwarding(bool on) {
    _forwarding = on;
    if (_forward) {
        _forward->setEnabled(!on);
        _forward->setText(on ? QStringLiteral("Preparing\u2026") : QStringLiteral("Forward"));
    }
}

// Pairs of the text shown and an internal value. The value also picks the icon in showMenu() and
// the action in menuChosen(), so a new entry needs all three places.
QList<std::pair<QString, QString>> ReaderPane::menuItems() const {
    QList<std::pair<QString, QString>> items{{QStringLiteral("Mark unread"), QStringLiteral("unread")},
                                             {QStringLiteral("Reload message"), QStringLiteral("reload")}};
    if (_controller.openedBody())
        items.append({QStringLiteral("Forward text"), QStringLiteral("forward")});
    if (_controller.openedSummary() && _controller.isDraft(*_controller.openedSummary()))
        items.append({QStringLiteral("Edit draft"), QStringLiteral("edit")});
    return items;
}

QMenu* ReaderPane::showMenu() {
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("messageActions"));
    // The menu deletes itself when it closes, so the returned pointer is good only while it is
    // open.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const ColorScheme& scheme = currentScheme();
    const QHash<QString, QString> icons{{QStringLiteral("unread"), QStringLiteral("mark_email_unread")},
                                        {QStringLiteral("reload"), QStringLiteral("refresh")},
                                        {QStringLiteral("forward"), QStringLiteral("forward")},
                                        {QStringLiteral("edit"), QStringLiteral("edit")}};
    for (const auto& [text, value] : menuItems()) {
        QAction* action = menu->addAction(themedIcon(icons.value(value), scheme.onSurfaceVariant, 20), text);
        action->setData(value);
        connect(action, &QAction::triggered, this, [this, value]() { menuChosen(value); });
    }
    // Not exec(): the menu must not run an event loop of its own under waiting work.
    menu->popup(_menu->mapToGlobal(QPoint(0, _menu->height())));
    return menu;
}

void ReaderPane::menuChosen(const QString& value) {
    // popup() does not block, so the opened message may have changed or gone since the menu was
    // built. The choice applies to the one open now; an unknown value does nothing.
    const auto& s = _controller.openedSummary();
    if (!s)
        return;
    if (value == QLatin1String("unread"))
        async::launch(_controller.setSeen(*s, false));
    else if (value == QLatin1String("reload"))
        async::launch(_controller.openMessage(*s));
    else if (value == QLatin1String("forward"))
        forward();
    else if (value == QLatin1String("edit"))
        editDraft();
}

// Downloads first, asks for the place second, writes last. The attachment is taken by value
// because a reference could dangle once the coroutine has been suspended.
QCoro::Task<void> ReaderPane::saveAttachment(RemoteAttachment attachment) {
    QPointer<ReaderPane> self(this);
    state::MailController& controller = _controller;
    const auto account = controller.accountFor(attachment.key().accountId());
    if (!account)
        co_return;
    try {
        auto downloading = controller.gateway.download(*account, attachment);
        const QByteArray bytes = co_await std::move(downloading);
        // The user may have moved on to another message meanwhile: then nothing more happens.
        if (!self || !controller.openedSummary() || controller.openedSummary()->key() != attachment.key())
            co_return;
        // The dialog belongs to the window, not to the pane, so it can outlast the pane. It is
        // deleted after finishing, hence the guarded pointer: if it is already gone, the path is
        // empty and nothing is written.
        QPointer<detail::SaveAttachmentDialog> dialog =
            new detail::SaveAttachmentDialog(attachment.fileName(), window());
        const int answer = co_await openDialog(dialog.data());
        const QString path = dialog ? dialog->chosenFile() : QString();
        // Cancelling is no error and ends without a message.
        if (answer != QDialog::Accepted || path.isEmpty())
            co_return;
        writeFile(path, bytes);
        // The file is written even if the pane has gone in the meantime; only the confirmation
        // needs it.
        if (self)
            MessageBar::show(self, QStringLiteral("Attachment saved."), MessageBar::infoMs);
    } catch (...) {
        // Covers a failed download as well as a failed write. Unlike the success path, it does not
        // ask whether the same message is still open.
        if (self)
            showMailError(self, std::current_exception());
    }
}

// ---- Theme --------------------------------------------------------------------------------------

void ReaderPane::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    recolorAfterThemeChange(this, event, _colorsPending, [this]() { applyColors(); });
}

// Remembers the surface colour of the scheme last applied, so a change event that leaves the
// scheme alone costs nothing. Zero stands for "never applied"; an opaque colour cannot be zero, as
// its alpha is set. Two schemes with the same surface colour would count as one.
void ReaderPane::applyColors() {
    const ColorScheme& scheme = currentScheme();
    if (_colorsFor == scheme.surface.rgba())
        return;
    const bool first = _colorsFor == 0;
    _colorsFor = scheme.surface.rgba();
    const QColor tone = scheme.onSurfaceVariant;
    _back->setIcon(themedIcon(QStringLiteral("arrow_back"), tone, 22));
    _move->setIcon(themedIcon(QStringLiteral("drive_file_move"), tone, 22));
    _trash->setIcon(themedIcon(QStringLiteral("delete"), tone, 22));
    _menu->setIcon(themedIcon(QStringLiteral("more_vert"), tone, 22));
    if (first)
        return;
    // The drawn parts carry colours of the old scheme: draw them again, keeping the reading place.
    const int scrolled = _scroll->verticalScrollBar()->value();
    // Without emptying the signature and the error text, refresh() would find everything up to
    // date and keep the old colours.
    _drawnSignature.clear();
    _errorShown.clear();
    if (_error) {
        delete _error;
        _error = nullptr;
        _retry = nullptr;
    }
    refresh();
    // Rebuilding has scrolled to the top, so the position is restored after refresh(), not before.
    _scroll->verticalScrollBar()->setValue(scrolled);
}

} // namespace vostel::ui
