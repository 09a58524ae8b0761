// The desktop workspace: navigation pane, message list and reader side by side, folding away as the
// window narrows; the top bar, the global shortcuts, the command palette's list and the settings
// dialog. All mail data comes from the home screen's controller; the workspace keeps only view
// state: pane widths, row density, search text and the list's keyboard focus.
#pragma once

#include "app/model/mail_models.h"
#include "app/ui/mail_command_palette/mail_command_palette.h"
#include "app/ui/mail_home/mail_home.h"
#include "app/ui/mail_widgets/conversation_roles.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QFrame;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QListView;
class QShortcut;
class QToolButton;

namespace vostel::state {
class MailController;
}

namespace vostel::ui {

class AccountAvatar;

namespace detail {
class PaneDivider;
class NavigationPane;
class MessageListPane;
class MessageListView;
class NavigationDrawer;
class SettingsDialog;
} // namespace detail

// Which panes the workspace shows at a width (logical pixels) and how wide the list is.
struct WorkspaceLayout {
    bool wideNavigation = false;   // navigation inline (else in the drawer)
    bool sideBySideReader = false; // reader beside the list (else one of the two)
    int listWidth = 0;             // effective list width when side by side
};

class DesktopMailWorkspace : public QWidget {
    Q_OBJECT
public:
    static constexpr int wideNavigationFrom = 1180;
    static constexpr int sideBySideFrom = 900;
    static constexpr int titleFrom = 1000;
    static constexpr int drawerWidth = 280;
    static constexpr int dividerWidth = 8;
    static constexpr int contentMargin = 12;
    static constexpr int smallestReader = 340;
    static constexpr double minNavigation = 208, maxNavigation = 300;
    static constexpr double minList = 300, maxList = 520;

    static WorkspaceLayout layoutFor(int width, double navigationWidth, double listWidth);

    explicit DesktopMailWorkspace(MailHome& home, QWidget* parent = nullptr);
    ~DesktopMailWorkspace() override;

    state::MailController& controller() const { return _controller; }
    MailHome* home() const { return _home; }

    // ---- View state ----
    double navigationWidth() const { return _navigationWidth; }
    double listWidth() const { return _listWidth; }
    void dragNavigation(double delta);
    void dragList(double delta);
    bool compactRows() const { return _compactRows; }
    void setCompactRows(bool compact);
    const std::optional<model::MessageKey>& focusedKey() const { return _focusedKey; }
    // Account (or "*"), folder, filter name and query joined by NUL.
    QString listContext() const;
    WorkspaceLayout currentLayout() const;

    // ---- Actions ----
    void focusSearch();
    void refresh();
    // The commands handed to the palette, in display order.
    QList<MailCommand> commands();
    QCoro::Task<void> showCommands();
    void settings();
    void openDrawer();
    void closeDrawer();
    bool drawerOpen() const;
    void compose();
    void accounts();
    void signIn();
    void move(const model::MessageSummary& summary);
    void trash(const model::MessageSummary& summary);
    void emptyFolder(const model::MailFolder& folder);

    // ---- Message list ----
    void open(const model::ThreadPreview& thread);
    QCoro::Task<void> rowMenu(model::ThreadPreview thread, QPoint globalPosition);
    bool listKey(QKeyEvent* event);
    // What a row key (S, U, Shift+U, Delete, the menu key, Shift+F10) asks of a conversation.
    void rowAction(const model::ThreadPreview& thread, RowKeyAction action);
    void setFocusedKey(std::optional<model::MessageKey> key);
    // Runs on every change of the controller.
    void changed();

    // ---- Parts (tests look at them) ----
    QLineEdit* searchField() const { return _search; }
    QToolButton* menuButton() const { return _menu; }
    QToolButton* refreshButton() const { return _refresh; }
    QToolButton* commandsButton() const { return _commands; }
    QToolButton* accountButton() const { return _account; }
    QToolButton* clearSearchButton() const { return _clearSearch; }
    QLabel* titleLabel() const { return _title; }
    detail::PaneDivider* navigationDivider() const { return _navigationDivider; }
    detail::PaneDivider* listDivider() const { return _listDivider; }
    detail::NavigationPane* navigationPane() const { return _navigation; }
    detail::NavigationPane* drawerPane() const;
    detail::MessageListPane* listPane() const { return _list; }
    QListView* messageList() const;
    QWidget* readerPane() const { return _reader; }
    QWidget* contentArea() const { return _content; }
    detail::SettingsDialog* settingsDialog() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Gives the keyboard to the list (or the reader when only it is shown) when nothing in the
    // window holds it, so the shortcuts work again once a dialog or flow has ended.
    void focusContent();
    void buildTopBar();
    void relayout();
    void updateTopBar();
    void applyColors();
    void scrollRowIntoView(model::MessageKey key);
    // The list asks; the workspace and its controller act.
    void connectList(detail::MessageListView* view);

    state::MailController& _controller;
    QPointer<MailHome> _home;
    double _navigationWidth = 232.0;
    double _listWidth = 390.0;
    bool _compactRows = false;
    std::optional<model::MessageKey> _focusedKey;
    QString _lastContext;
    bool _paletteOpen = false;
    bool _focusedOnce = false;
    QRgb _colorsFor = 0;

    QWidget* _topBar = nullptr;
    QToolButton* _menu = nullptr;
    QLabel* _mark = nullptr;
    QLabel* _title = nullptr;
    QLineEdit* _search = nullptr;
    QFrame* _searchBox = nullptr;
    QLabel* _searchIcon = nullptr;
    QToolButton* _clearSearch = nullptr;
    QToolButton* _refresh = nullptr;
    QToolButton* _commands = nullptr;
    QToolButton* _account = nullptr;
    AccountAvatar* _avatar = nullptr;
    detail::NavigationPane* _navigation = nullptr;
    detail::PaneDivider* _navigationDivider = nullptr;
    QWidget* _content = nullptr;
    detail::MessageListPane* _list = nullptr;
    QPointer<QWidget> _listViewport; // watched for double clicks on saved drafts
    detail::PaneDivider* _listDivider = nullptr;
    QWidget* _reader = nullptr;
    std::function<void(bool)> _readerShowBack;
    detail::NavigationDrawer* _drawer = nullptr;
    QList<QShortcut*> _shortcuts; // off while the drawer is open
    QPointer<detail::SettingsDialog> _settings;
};

} // namespace vostel::ui
