// A plain stand-in for the reader pane in the workspace's reader slot: the opened message's subject,
// sender and text, and the back button of the single-pane layouts.
#pragma once

#include <QWidget>

class QLabel;
class QStackedWidget;
class QTextBrowser;
class QToolButton;

namespace vostel::ui {

class MailHome;
class MailEmptyState;

namespace detail {

class ReaderPlaceholder : public QWidget {
    Q_OBJECT
public:
    ReaderPlaceholder(MailHome& home, QWidget* parent);
    void setShowBack(bool show);

Q_SIGNALS:
    void backRequested();

private:
    void refresh();
    MailHome& _home;
    bool _showBack = false;
    QStackedWidget* _stack;
    MailEmptyState* _empty;
    QWidget* _message;
    QToolButton* _back;
    QLabel* _subject;
    QLabel* _from;
    QTextBrowser* _text;
};

} // namespace detail
} // namespace vostel::ui
