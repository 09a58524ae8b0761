// The reader: the message the controller has opened, with a toolbar of message actions, the header,
// the other messages of its conversation, the body (plain text or safe HTML), the attachments with a
// save button each, and the reply buttons. It keeps no mail state of its own and follows the
// controller on every change; the composer, the folder picker and Trash go through the home screen.
#pragma once

#include "app/model/mail_models.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <optional>

class QFrame;
class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace vostel::state {
class MailController;
}

namespace vostel::ui {

class DocumentView;
class MailEmptyState;
class MailHome;
class SafeHtmlView;

// The draft of a reply to `message` (to all its recipients with `all`): Reply-To addresses (else the
// sender), plus with `all` every valid address of its recipients, without the account's own
// address in any letter case; "Re: " in front unless the subject already begins with "re:";
// threaded under its Message-ID when it has one. `account` is the account of the message's key.
// With `body`, the draft quotes its text under "On <date>, <sender> wrote:", each line behind
// "> ", with room above for the answer. A reply to the user's own message goes to its recipients.
// The draft names the message it answers, which is marked answered once the send is confirmed.
model::ComposeDraft replyDraft(const model::MessageSummary& message,
                               const std::optional<model::MailAccount>& account, bool all = false,
                               const model::MessageBody* body = nullptr);
// The quoted text of a reply: two empty lines, the "On …, … wrote:" line and the "> " lines.
QString quotedReply(const model::MessageSummary& message, const QString& text);
// The draft forwarding the text of `body`: "Fwd: " + subject, the forwarded text under a header.
model::ComposeDraft forwardDraft(const model::MessageSummary& message, const model::MessageBody& body);

class ReaderPane : public QWidget {
    Q_OBJECT
public:
    static constexpr QRgb starColor = 0xFFA76700;
    static constexpr int bodyPixels = 16;
    static constexpr int bodyLineHeightPercent = 165;
    // Shown above a plain-text alternative that stands in for HTML too large or complex to show.
    static inline const QString plainFallbackText = QStringLiteral(
        "The formatted version of this message could not be shown safely. Showing its plain text.");

    ReaderPane(MailHome& home, QWidget* parent = nullptr);
    ~ReaderPane() override;

    // The "Back to messages" button, for single-pane layouts. It returns the controller to the list
    // and then emits backRequested.
    void setShowBack(bool show);
    bool showBack() const { return _showBack; }

    // What is shown: "empty" (nothing opened), or under the toolbar "loading", "error", "content",
    // or "blank" (opened, no body and nothing under way).
    QString shownState() const;

    // ---- Actions (the buttons and menu items run these) ----
    void reply(bool all = false);
    // Forwards the text only (the menu's "Forward text").
    void forward();
    // Forward with the original's attachments, downloaded first; when they are over the sending
    // limits the user is asked whether to forward without them.
    QCoro::Task<void> forwardWithAttachments();
    // Opens a message of a Drafts folder in the composer.
    void editDraft();
    static const QString forwardWithoutTitle; // "Forward without attachments?"
    // Menu items offered now, as (text, value): "unread", "reload", and "forward" only with a body.
    QList<std::pair<QString, QString>> menuItems() const;
    // Opens the message menu under its button (it does not block) and returns it.
    QMenu* showMenu();
    void menuChosen(const QString& value);
    // Downloads the attachment and offers to save it; see the checks in the definition.
    QCoro::Task<void> saveAttachment(model::RemoteAttachment attachment);

    // ---- Parts (tests look at them) ----
    QToolButton* backButton() const { return _back; }
    QToolButton* starButton() const { return _star; }
    QToolButton* moveButton() const { return _move; }
    QToolButton* trashButton() const { return _trash; }
    QToolButton* menuButton() const { return _menu; }
    MailEmptyState* emptyState() const { return _empty; }
    MailEmptyState* errorState() const { return _error; }
    QPushButton* retryButton() const { return _retry; }
    QWidget* loadingIndicator() const { return _loading; }
    QScrollArea* contentArea() const { return _scroll; }
    QLabel* subjectLabel() const { return _subject; }
    // The header texts in order: sender name, sender address, "To …", date and account line.
    QStringList headerTexts() const;
    QList<QPushButton*> conversationChips() const { return _chips; }
    QWidget* blockedNotice() const { return _blocked; }
    SafeHtmlView* htmlView() const { return _html; }
    DocumentView* textView() const { return _text; }
    // The line saying the plain text stands in for HTML that could not be shown safely.
    QWidget* plainFallbackNotice() const { return _fallback; }
    // The texts of attached messages, in order.
    QList<DocumentView*> quotedViews() const { return _quotes; }
    // One (file name, size text) per attachment card, in order.
    QList<std::pair<QString, QString>> attachmentRows() const;
    QList<QToolButton*> saveButtons() const { return _saves; }
    QPushButton* replyButton() const { return _reply; }
    QPushButton* replyAllButton() const { return _replyAll; }
    QPushButton* forwardButton() const { return _forward; }
    QPushButton* editDraftButton() const { return _editDraft; }

Q_SIGNALS:
    void backRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Drawn {
        model::MessageKey key;
        std::uint64_t generation = 0;
    };

    void refresh();
    void updateToolbar(const model::MessageSummary& summary);
    void showError(const QString& text);
    void buildContent(const model::MessageSummary& summary, const model::MessageBody& body);
    QWidget* buildHeader(const model::MessageSummary& summary,
                         const std::optional<model::MailAccount>& account);
    QWidget* buildChips(const model::MessageSummary& summary, const QList<model::MessageSummary>& thread);
    QWidget* buildAttachments(const QList<model::RemoteAttachment>& attachments);
    QWidget* buildQuote(const model::QuotedMessage& quote);
    QWidget* noticeLine(const QString& iconName, const QString& text, QWidget* parent);
    QString contentSignature() const;
    void applyColors();
    void clearContent();
    void _setForwarding(bool on);

    QPointer<MailHome> _home;
    state::MailController& _controller;
    bool _showBack = false;
    std::optional<Drawn> _markAfterPaint;
    QString _drawnSignature;
    QString _errorShown;
    QRgb _colorsFor = 0;
    bool _colorsPending = false;

    QStackedWidget* _stack;
    MailEmptyState* _empty;
    QWidget* _message;
    QToolButton* _back;
    QToolButton* _star;
    QToolButton* _move;
    QToolButton* _trash;
    QToolButton* _menu;
    QStackedWidget* _body;
    QWidget* _loading;
    QWidget* _blank;
    QWidget* _errorHolder;
    MailEmptyState* _error = nullptr;
    QPushButton* _retry = nullptr;
    QScrollArea* _scroll;

    // The drawn content (rebuilt only when what it shows changed).
    QLabel* _subject = nullptr;
    QList<QLabel*> _header;
    QList<QPushButton*> _chips;
    QWidget* _blocked = nullptr;
    SafeHtmlView* _html = nullptr;
    DocumentView* _text = nullptr;
    QWidget* _fallback = nullptr;
    QList<DocumentView*> _quotes;
    QList<std::pair<QString, QString>> _attachmentRows;
    QList<QToolButton*> _saves;
    QPushButton* _reply = nullptr;
    QPushButton* _replyAll = nullptr;
    QPushButton* _forward = nullptr;
    QPushButton* _editDraft = nullptr;
    bool _forwarding = false;
};

} // namespace vostel::ui
