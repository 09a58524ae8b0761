// The composer: edits one draft that belongs to its caller, attaches files, saves a copy to Drafts
// or sends through the controller, and closes itself afterwards or when the user leaves. Every
// edit is copied into the caller's draft at once. A send whose outcome was not confirmed turns the
// composer read-only: it never sends, saves or attaches again, so nothing can go out twice.
#pragma once

#include "app/model/mail_models.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTextEdit;
class QToolButton;
class QVBoxLayout;

namespace vostel::state {
class MailController;
}

namespace vostel::ui {

class AccountAvatar;

namespace detail {
class ProgressCircle;
}

class ComposePage : public QWidget {
    Q_OBJECT
public:
    static constexpr int maxAttachments = 10;
    static constexpr qint64 maxAttachmentBytes = 6291456; // all attachments together, before encoding
    static constexpr qint64 readChunkBytes = 256 * 1024;

    static const QString attachmentMimeType;   // "application/octet-stream"
    static const QString tooManyFilesText;     // "Attach up to ten files."
    static const QString totalTooLargeText;    // "Keep attachments together under6MB ..."
    static const QString fileTooLargeText;     // "This attachment is too large."
    static const QString unconfirmedText;      // the banner after an unconfirmed send
    static const QString sizeNoteText;         // the note under the attachments
    static const QString leaveTitle;           // "Leave this message?"
    static const QString leaveText;            // asks to save or discard
    static const QString leaveUnconfirmedText; // the same after an unconfirmed send
    static const QString sentText;             // "Message sent."
    static const QString sentUnfiledText;      // sent, but no copy in Sent
    static const QString savedText;            // "Saved a copy to Drafts."
    static const QString uncertainUnfiledText; // an unconfirmed send whose Sent copy failed too

    // Picks files to attach; an empty list when the user cancels. Tests hand in their own.
    using FilePicker = std::function<QCoro::Task<QStringList>(QWidget* parent)>;
    static QCoro::Task<QStringList> pickFiles(QWidget* parent);

    ComposePage(state::MailController& controller, std::shared_ptr<model::ComposeDraft> draft,
                QWidget* parent = nullptr);
    ~ComposePage() override;

    // Where the messages after a successful send or save appear (the composer itself is gone by
    // then); the page's own window when not set.
    void setMessageContext(QWidget* context) { _messageContext = context; }
    void setFilePicker(FilePicker picker) { _picker = std::move(picker); }

    bool sending() const { return _sending; }
    bool saving() const { return _saving; }
    bool attaching() const { return _attaching; }
    bool unconfirmed() const { return _unconfirmed; }
    bool leaving() const { return _leaving; }
    bool showCopies() const { return _showCopies; }
    bool confirming() const { return _confirming; }
    bool busy() const { return _sending || _saving || _attaching; }
    const model::ComposeDraft& draft() const { return *_draft; }

    QLineEdit* toField() const { return _to; }
    QLineEdit* ccField() const { return _cc; }
    QLineEdit* bccField() const { return _bcc; }
    QLineEdit* subjectField() const { return _subject; }
    QTextEdit* bodyField() const { return _body; }
    QToolButton* closeButton() const { return _close; }
    QToolButton* saveButton() const { return _save; }
    QToolButton* attachButton() const { return _attach; }
    QPushButton* sendButton() const { return _send; }
    QPushButton* copiesButton() const { return _copies; }
    QWidget* sendProgress() const;
    QWidget* unconfirmedBanner() const { return _banner; }
    QProgressBar* progressBar() const { return _progress; }
    QLabel* senderLabel() const { return _senderAddress; }
    // The remove buttons of the attachment rows, in draft order.
    QList<QToolButton*> removeButtons() const;

    QCoro::Task<void> send();
    QCoro::Task<void> save();
    QCoro::Task<void> attach();
    // Whether the composer may close now; asks the user when there is something to lose.
    QCoro::Task<bool> confirmClose();
    // confirmClose, then closes the composer when allowed.
    QCoro::Task<void> leave();
    // Escape, the back gesture or the window's close button: closes at once when nothing would be
    // lost, otherwise runs leave.
    bool mayCloseDirectly() const;
    void requestClose();

Q_SIGNALS:
    // The composer is done; whoever holds it closes the dialog or page.
    void closed();
    // After every change of the flags or the attachment list.
    void stateChanged();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void _buildAppBar(QVBoxLayout* outer);
    void _buildContent(QVBoxLayout* column);
    void _sync();
    void _setFlag(bool& flag, bool value);
    void _refresh();
    void _applyIcons();
    void _rebuildAttachments();
    void _removeAttachment(int index);
    void _fitBody();
    void _finish();
    void _emptyFields();
    QWidget* _barContext() const;
    static QCoro::Task<bool> _guard(QPointer<ComposePage> page);
    // Waits for the Sent copy (the composer may be gone by then) and says so when it failed.
    static QCoro::Task<void> _reportCopy(std::shared_ptr<model::SentCopy> copy, QPointer<QWidget> context,
                                         QString text);

    state::MailController& _controller;
    std::shared_ptr<model::ComposeDraft> _draft;
    FilePicker _picker;
    QPointer<QWidget> _messageContext;
    std::function<void()> _unregisterGuard;
    bool _desktop;
    bool _shownOnce = false;
    bool _ending = false;
    bool _lookPending = false;

    bool _sending = false;
    bool _saving = false;
    bool _attaching = false;
    bool _unconfirmed = false;
    bool _leaving = false;
    bool _showCopies = false;
    bool _confirming = false;

    QToolButton* _close = nullptr;
    QToolButton* _save = nullptr;
    QToolButton* _attach = nullptr;
    QPushButton* _send = nullptr;
    detail::ProgressCircle* _circle = nullptr;
    QWidget* _banner = nullptr;
    QLabel* _bannerIcon = nullptr;
    AccountAvatar* _avatar = nullptr;
    QLabel* _senderAddress = nullptr;
    QLineEdit* _to = nullptr;
    QPushButton* _copies = nullptr;
    QWidget* _copyRows = nullptr;
    QLineEdit* _cc = nullptr;
    QLineEdit* _bcc = nullptr;
    QLineEdit* _subject = nullptr;
    QTextEdit* _body = nullptr;
    QWidget* _attachmentBlock = nullptr;
    QVBoxLayout* _attachmentRows = nullptr;
    QProgressBar* _progress = nullptr;
    QScrollArea* _scroll = nullptr;
};

// Opens the composer over `context` for the caller's draft and completes when it has closed: on
// desktop platforms a dialog 1000 pixels wide and as high as the window less 72, elsewhere a page
// over the whole window.
QCoro::Task<void> showComposePage(QWidget* context, state::MailController& controller,
                                  std::shared_ptr<model::ComposeDraft> draft);

} // namespace vostel::ui
