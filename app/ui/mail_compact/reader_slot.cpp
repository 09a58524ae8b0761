// The reader the compact layout embeds. Until the reader pane module is available this is a plain
// view of the opened message (subject, sender, text) with the "Back to messages" button; the layout
// only goes through makeCompactReader, so swapping it is a change here alone.
#include "mail_compact.h"

#include "app/state/mail_controller.h"
#include "app/ui/mail_home/mail_home.h"
#include "app/ui/mail_widgets/mail_widgets.h"
#include "app/ui/theme/theme.h"

#include <QLabel>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QToolButton>
#include <QVBoxLayout>

namespace vostel::ui {

namespace {

class CompactReaderView : public QWidget {
public:
    CompactReaderView(MailHome& home, QWidget* parent, std::function<void()> onBack)
        : QWidget(parent), _home(home), _stack(new QStackedWidget(this)) {
        setObjectName(QStringLiteral("compactReader"));
        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, 0, 0);
        outer->addWidget(_stack);
        _empty = new MailEmptyState(QStringLiteral("Select a message"),
                                    QStringLiteral("Choose a conversation to read it here."),
                                    QStringLiteral("mail"), _stack);
        _stack->addWidget(_empty);
        auto* page = new QWidget(_stack);
        auto* column = new QVBoxLayout(page);
        column->setContentsMargins(24, 12, 24, 16);
        column->setSpacing(8);
        _back = new QToolButton(page);
        _back->setToolTip(QStringLiteral("Back to messages"));
        _back->setAccessibleName(QStringLiteral("Back to messages"));
        _back->setIcon(themedIcon(QStringLiteral("arrow_back"), currentScheme().onSurface));
        connect(_back, &QToolButton::clicked, this, [onBack]() { onBack(); });
        column->addWidget(_back, 0, Qt::AlignLeft);
        _subject = new QLabel(page);
        _subject->setWordWrap(true);
        _subject->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 800;"));
        column->addWidget(_subject);
        _from = new QLabel(page);
        _from->setProperty("role", QStringLiteral("secondary"));
        column->addWidget(_from);
        _text = new QTextBrowser(page);
        _text->setFrameShape(QFrame::NoFrame);
        _text->setStyleSheet(QStringLiteral("background: transparent; border: none; padding: 0;"));
        column->addWidget(_text, 1);
        _stack->addWidget(page);
        connect(&home.controller(), &state::MailController::changed, this, [this]() { refresh(); });
        refresh();
    }
    void setShowBack(bool show) { _back->setVisible(show); }

private:
    void refresh() {
        const state::MailController& c = _home.controller();
        const auto& opened = c.openedSummary();
        if (!opened) {
            _stack->setCurrentIndex(0);
            return;
        }
        _stack->setCurrentIndex(1);
        _subject->setText(opened->subject());
        _from->setText(opened->senderName() + QStringLiteral(" \u00b7 ") + opened->senderEmail() +
                       QStringLiteral(" \u00b7 ") + messageDate(opened->date()));
        if (c.openedBody() && c.openedBody()->summary().key() == opened->key())
            _text->setPlainText(c.openedBody()->text());
        else if (c.openError())
            _text->setPlainText(*c.openError());
        else
            _text->setPlainText(QString());
    }

    MailHome& _home;
    QStackedWidget* _stack;
    MailEmptyState* _empty;
    QToolButton* _back;
    QLabel* _subject;
    QLabel* _from;
    QTextBrowser* _text;
};

} // namespace

CompactReader makeCompactReader(MailHome& home, QWidget* parent, std::function<void()> onBack) {
    auto* view = new CompactReaderView(home, parent, std::move(onBack));
    return {view, [view](bool show) { view->setShowBack(show); }};
}

} // namespace vostel::ui
