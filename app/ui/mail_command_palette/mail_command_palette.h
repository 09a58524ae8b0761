// The command palette: a modal list of commands the user filters by typing and runs with the
// keyboard or the mouse. It knows nothing about mail; the caller hands it the commands.
#pragma once

#include <QCoroTask>
#include <QDialog>
#include <QList>
#include <QRgb>
#include <QString>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QListView;
class QStackedWidget;
class QToolButton;
class QVariantAnimation;

namespace vostel::ui {

struct MailCommand {
    QString id{}; // stable; names the command's row ("command-" + id)
    QString title{};
    QString subtitle{}; // may be empty; searched together with the title
    QString shortcut{}; // key hint shown at the row's end, never searched
    QString icon{};     // bundled icon name
    bool enabled = true;
    std::function<QCoro::Task<void>()> run{};
};

// Shows the palette over `context` and waits until it closes; then runs the chosen command (if it is
// enabled) and waits for it. A failing command is reported with showMailError while `context` is
// still shown; the failure goes no further.
QCoro::Task<void> showMailCommandPalette(QWidget* context, QList<MailCommand> commands);

namespace detail {

class CommandListModel;

class CommandPalette : public QDialog {
    Q_OBJECT
public:
    static constexpr int boxWidth = 580;
    static constexpr int boxHeight = 480;
    static constexpr int rowHeight = 64;
    static constexpr int scrollMs = 100;

    CommandPalette(QList<MailCommand> commands, QWidget* parent);

    // The enabled commands whose "title subtitle" holds the trimmed query (case ignored), in order.
    QList<MailCommand> visible() const;
    int selected() const { return _selected; }
    bool chosen() const { return _chosen; }
    // Closes the dialog with the command at `index` (or the highlighted one); at most once.
    void choose(std::optional<int> index = std::nullopt);
    const std::optional<MailCommand>& choice() const { return _choice; }

    QLineEdit* queryField() const { return _query; }
    QListView* list() const { return _list; }
    QLabel* emptyText() const { return _empty; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    bool key(QKeyEvent* event);
    void queryEdited();
    void moveSelection(int step);
    void applyColors();

    QList<MailCommand> _commands;
    QList<MailCommand> _visible;
    int _selected = 0;
    bool _chosen = false;
    std::optional<MailCommand> _choice;
    QLabel* _magnifier;
    QLineEdit* _query;
    QToolButton* _close;
    QListView* _list;
    CommandListModel* _model;
    QLabel* _empty;
    QStackedWidget* _body;
    QLabel* _footer;
    QVariantAnimation* _scroll;
    QRgb _colorsFor = 0; // surface colour the box was last styled for
};

} // namespace detail

} // namespace vostel::ui
