// Presentation pieces every screen shares: the account badge, the empty-state block, size and date
// texts, the floating message bar and the error reporter. No state of their own, no services.
#pragma once

#include "app/model/mail_models.h"

#include <QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QWidget>

#include <exception>
#include <optional>

class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace vostel::ui {

// "512 B", "1.5 KB", "6.0 MB".
QString byteSize(std::int64_t bytes);
// "09:05" today, "Mar 5" this year, "Dec 31, 2024" otherwise; empty for none. `now` is for tests.
QString messageDate(const std::optional<QDateTime>& date,
                    const QDateTime& now = QDateTime::currentDateTime());
// The first user-perceived character (grapheme cluster) of `text`, upper-cased.
QString firstGrapheme(const QString& text);
// The icon of a folder row in the compact screens and the move sheet: the system folders share the
// shield, trash has the bin, the user's own folders a plain folder.
QString folderKindIcon(model::FolderKind kind);

// Gives a text field a label that sits inside it as the placeholder while the field is empty and
// unfocused, and floats small at the top of the field once it has focus or content (then `hint`,
// when given, is the placeholder). Owned by the field.
void floatLabel(QLineEdit* field, const QString& label, const QString& hint = QString());

// A label whose text is never read as markup: for anything that may hold outside text (subjects,
// names, addresses, folder and file names, server replies). The format is set before the text, so
// markup is never parsed even once.
QLabel* plainTextLabel(const QString& text, QWidget* parent = nullptr);
// A tool tip text that shows `text` literally: tool tips take anything that looks like markup as
// markup.
QString plainToolTip(const QString& text);

// A square badge for an account, or for "All inboxes" when given none.
class AccountAvatar : public QWidget {
    Q_OBJECT
public:
    AccountAvatar(std::optional<model::MailAccount> account, int size, QWidget* parent = nullptr);
    void setAccount(std::optional<model::MailAccount> account);
    QString displayLabel() const;
    QString glyph() const; // the character shown, empty for "All inboxes" (icon)
    QSize sizeHint() const override { return {_size, _size}; }
    // Draws the same badge anywhere (delegates of the lists use this).
    static void paint(QPainter* painter, const QRect& rect, const std::optional<model::MailAccount>& account);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::optional<model::MailAccount> _account;
    int _size;
};

// A centred block: icon tile (or image), title, message and an optional action button.
class MailEmptyState : public QWidget {
    Q_OBJECT
public:
    MailEmptyState(const QString& title, const QString& message, const QString& iconName,
                   QWidget* parent = nullptr, const QPixmap& image = QPixmap());
    // Places a button under the message; returns it so the caller can connect it.
    QPushButton* setAction(const QString& text);
    void setImage(const QPixmap& image);
    QString title() const;
    QString message() const;
    void setMessage(const QString& message);

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void _fitColumn();
    void _applyColors();
    QString _iconName; // empty once a picture stands in the tile
    bool _colorsPending = false;
    QLabel* _tile;
    QLabel* _title;
    QLabel* _message;
    QWidget* _column;
};

// A floating message bar over the bottom of a page: 4 s for information, 6 s for errors.
class MessageBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int infoMs = 4000;
    static constexpr int errorMs = 6000;
    // Shows `text` on the page that holds `context` (replacing the bar shown there before).
    static MessageBar* show(QWidget* context, const QString& text, int durationMs = infoMs);
    // The bar currently shown on the page of `context`, if any (tests read its text).
    static MessageBar* current(QWidget* context);
    QString text() const;
    int durationMs() const { return _durationMs; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    MessageBar(QWidget* page, const QString& text, int durationMs);
    void place();
    QLabel* _label;
    QTimer* _timer;
    int _durationMs;
};

// Opens a dialog (non-modal in code, modal to the user) and completes with its result code once it
// has finished; the dialog is deleted afterwards. Waits on a direct connection: QCoro's queued signal
// awaiting can lose the wake-up when a dialog deletes itself on close.
QCoro::Task<int> openDialog(QDialog* dialog);

// A question with a heading, a text (its label named "confirmText"), "Cancel" (focused) and a
// filled button with `confirm`: true when that button was pressed. Outside text stays plain.
QCoro::Task<bool> askToConfirm(QWidget* parent, QString heading, QString text, QString confirm);

// Shows a failure for 6 seconds: a MailFailure's own text, anything else one generic sentence.
inline constexpr const char* genericActionError = "This action could not be completed. Please try again.";
QString mailErrorText(std::exception_ptr error);
void showMailError(QWidget* context, std::exception_ptr error);

} // namespace vostel::ui
