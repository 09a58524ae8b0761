// The sign-in form: adds a mailbox, or signs an existing account in again, through the controller.
// While a sign-in runs the form cannot be closed.
#pragma once

#include "app/model/mail_models.h"

#include <QCoroTask>
#include <QDialog>
#include <QIcon>

#include <optional>

class QAction;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QToolButton;

namespace vostel::state {
class MailController;
}

namespace vostel::ui {

class AccountSignIn : public QDialog {
    Q_OBJECT
public:
    AccountSignIn(state::MailController& controller, std::optional<model::MailAccount> account,
                  QWidget* parent);
    ~AccountSignIn() override;

    bool busy() const { return _busy; }
    std::optional<QString> error() const { return _error; }
    QLineEdit* addressField() const { return _address; }
    QLineEdit* passwordField() const { return _password; }
    QLineEdit* nameField() const { return _name; }
    QPushButton* submitButton() const { return _submit; }
    QToolButton* closeButton() const { return _close; }
    QString addressMessage() const;
    QString passwordMessage() const;

    // Validates and, when valid, runs one controller call; completes when the attempt has ended.
    QCoro::Task<void> submit();

public Q_SLOTS:
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _setBusy(bool busy);
    void _fitToContent();
    void _enterPressed();
    void _showError(const std::optional<QString>& error);

    state::MailController& _controller;
    std::optional<model::MailAccount> _account;
    QLineEdit* _address;
    QLineEdit* _password;
    QLineEdit* _name = nullptr;
    QLabel* _addressMessage;
    QLabel* _passwordMessage;
    QLabel* _errorLabel;
    QPushButton* _submit;
    QToolButton* _close;
    QAction* _reveal;
    QIcon _signInIcon;
    QTimer* _spinner; // repaints the turning circle while busy
    QWidget* _content = nullptr;
    int _maxHeight = 0;
    bool _busy = false;
    bool _hidePassword = true;
    std::optional<QString> _error;
};

// Opens the form over `context` and completes when it has closed.
QCoro::Task<void> showAccountSignIn(QWidget* context, state::MailController& controller,
                                    std::optional<model::MailAccount> account);

} // namespace vostel::ui
