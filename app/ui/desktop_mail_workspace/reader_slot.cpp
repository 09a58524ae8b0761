// What sits in the workspace's reader slot.
#include "reader_placeholder.h"
#include "workspace_parts.h"

#include "app/state/mail_controller.h"
#include "app/ui/mail_home/mail_home.h"
#include "app/ui/mail_widgets/mail_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QToolButton>
#include <QVBoxLayout>

namespace vostel::ui::detail {

using ReaderWidget = ReaderPlaceholder;

Reader makeReader(MailHome& home, QWidget* parent, std::function<void()> onBack) {
    auto* reader = new ReaderWidget(home, parent);
    QObject::connect(reader, &ReaderWidget::backRequested, reader, std::move(onBack));
    return Reader{reader, [reader](bool show) { reader->setShowBack(show); }};
}

ReaderPlaceholder::ReaderPlaceholder(MailHome& home, QWidget* parent)
    : QWidget(parent), _home(home), _stack(new QStackedWidget(this)),
      _empty(new MailEmptyState(QStringLiteral("A little room to focus"),
                                QStringLiteral("Select a conversation to read it here."), QStringLiteral("mail"), this)),
      _message(new QWidget(this)), _back(new QToolButton(_message)), _subject(new QLabel(_message)),
      _from(new QLabel(_message)), _text(new QTextBrowser(_message)) {
    setObjectName(QStringLiteral("readerPane"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_stack);
    _stack->addWidget(_empty);
    _stack->addWidget(_message);
    auto* column = new QVBoxLayout(_message);
    column->setContentsMargins(24, 12, 24, 12);
    column->setSpacing(8);
    _back->setToolTip(QStringLiteral("Back to messages"));
    _back->setAccessibleName(QStringLiteral("Back to messages"));
    _back->setIconSize(QSize(22, 22));
    _back->setIcon(themedIcon(QStringLiteral("arrow_back"), currentScheme().onSurfaceVariant, 22));
    connect(_back, &QToolButton::clicked, this, [this]() {
        _home.controller().backToList();
        Q_EMIT backRequested();
    });
    column->addWidget(_back, 0, Qt::AlignLeft);
    _subject->setFont(textFont(22, 800));
    _subject->setWordWrap(true);
    _subject->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(_subject);
    _from->setProperty("role", QStringLiteral("secondary"));
    _from->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(_from);
    _text->setFrameShape(QFrame::NoFrame);
    _text->setOpenLinks(false);
    column->addWidget(_text, 1);
    connect(&home.controller(), &state::MailController::changed, this, &ReaderPlaceholder::refresh);
    refresh();
}

void ReaderPlaceholder::setShowBack(bool show) {
    _showBack = show;
    _back->setVisible(show);
}

void ReaderPlaceholder::refresh() {
    const state::MailController& c = _home.controller();
    const auto& summary = c.openedSummary();
    if (!summary) {
        _stack->setCurrentWidget(_empty);
        return;
    }
    _stack->setCurrentWidget(_message);
    _back->setVisible(_showBack);
    _subject->setText(summary->subject());
    _from->setText(summary->senderName() + QStringLiteral(" <") + summary->senderEmail() + QStringLiteral(">  ") +
                   messageDate(summary->date()));
    if (c.opening())
        _text->setPlainText(QStringLiteral("Loading this message\u2026"));
    else if (c.openError())
        _text->setPlainText(*c.openError());
    else if (c.openedBody())
        _text->setPlainText(c.openedBody()->text());
    else
        _text->clear();
}

} // namespace vostel::ui::detail
