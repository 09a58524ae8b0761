// The pieces the workspace is built from: pane dividers, navigation rows, the navigation pane and
// its drawer, the message list (model, painted rows, view, pane) and the settings dialog.
#pragma once

#include "app/model/mail_models.h"
#include "app/ui/mail_widgets/accessibility.h" // Switch
#include "app/ui/reader_pane/reader_parts.h"   // ProgressRing
#include "app/ui/theme/theme.h"

#include <QAbstractButton>
#include <QAbstractListModel>
#include <QDate>
#include <QDialog>
#include <QElapsedTimer>
#include <QHash>
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QSet>
#include <QStyledItemDelegate>

#include <functional>
#include <optional>

class QButtonGroup;
class QFrame;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;
class QVariantAnimation;

namespace vostel::state {
class MailController;
}

namespace vostel::ui {

class DesktopMailWorkspace;
class MailEmptyState;
class MailHome;

namespace detail {

// A text font of the given pixel size and weight.
QFont textFont(int pixels, int weight);
// Lets the surface behind show through the scroll areas inside `w` (a scroll area fills its
// content widget's background by default).
void seeThrough(QWidget* w);
// A tinted icon drawn once per name, colour, size and pixel ratio (painted rows use many).
QPixmap cachedIcon(const QString& name, const QColor& color, int size, qreal devicePixelRatio);

// ---- Pane divider -------------------------------------------------------------------------------

// An 8-pixel strip between two panes: drag it, or focus it and press Left or Right.
class PaneDivider : public QWidget {
    Q_OBJECT
public:
    static constexpr double keyStep = 20.0;
    static const char* const hint;

    PaneDivider(const QString& label, std::function<void(double)> onDrag, QWidget* parent);
    QString label() const { return accessibleName(); }
    bool focused() const { return _focused; }
    QSize sizeHint() const override { return {8, 64}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    std::function<void(double)> _onDrag;
    bool _focused = false;
    std::optional<double> _dragX;
};

// ---- Navigation ---------------------------------------------------------------------------------

// One dense navigation row: icon or avatar, title, optional subtitle, warning mark, selection.
class NavItem : public QAbstractButton {
    Q_OBJECT
public:
    NavItem(const QString& title, const QString& subtitle, QWidget* parent);
    void setLeadingIcon(const QString& iconName);
    void setLeadingAccount(const model::MailAccount& account);
    void setSelected(bool selected);
    bool selected() const { return isChecked(); }
    void setWarning(bool warning);
    bool warning() const { return _warning; }
    QString title() const { return _title; }
    QString subtitle() const { return _subtitle; }
    QString leadingIcon() const { return _icon; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent* event) override;
    void nextCheckState() override {} // selection follows the controller, not clicks

private:
    QString _title;
    QString _subtitle;
    QString _icon;
    std::optional<model::MailAccount> _account;
    bool _warning = false;
};

// A small spaced-out heading of the navigation pane.
class SectionLabel : public QLabel {
    Q_OBJECT
public:
    SectionLabel(const QString& text, QWidget* parent);

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyColors();
};

class NavigationPane : public QWidget {
    Q_OBJECT
public:
    NavigationPane(DesktopMailWorkspace& workspace, bool drawer, QWidget* parent);
    // Rebuilds the rows when what they show has changed.
    void refresh();
    QList<NavItem*> items() const;
    NavItem* item(const QString& title) const;
    QPushButton* newMessageButton() const { return _newMessage; }
    QLabel* noFolderText() const { return _noFolders; }
    bool inDrawer() const { return _drawer; }
    void applyColors();

private:
    QString signature() const;
    void rebuild();
    // Every action first closes the drawer when the pane lives in it.
    void act(std::function<void()> action);
    NavItem* addItem(QVBoxLayout* column, const QString& title, const QString& subtitle);

    DesktopMailWorkspace& _workspace;
    bool _drawer;
    QString _signature;
    QScrollArea* _scroll = nullptr;
    QWidget* _rows;
    QPushButton* _newMessage;
    QLabel* _noFolders = nullptr;
    NavItem* _settings;
};

// The navigation pane over the workspace, 280 pixels wide, behind a scrim.
class NavigationDrawer : public QWidget {
    Q_OBJECT
public:
    explicit NavigationDrawer(DesktopMailWorkspace& workspace);
    NavigationPane* pane() const { return _pane; }
    void present();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    DesktopMailWorkspace& _workspace;
    QWidget* _panel;
    NavigationPane* _pane;
};

// ---- Message list -------------------------------------------------------------------------------

// The conversations of the controller's messages, plus a "Load more" row while more can load.
class MessageListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { keyRole = Qt::UserRole + 1, loadMoreRole };

    struct View {
        bool compact = false;
        bool combined = false; // all inboxes with two or more accounts: rows name their account
        bool hasMore = false;
        bool loadingMore = false;
        std::optional<model::MessageKey> opened;
        QSet<model::MessageKey> pending;
    };

    explicit MessageListModel(QObject* parent);
    // Takes the controller's rows; keeps the rows' identity when only their contents changed.
    void update(const state::MailController& controller, bool compact);
    void setFocused(std::optional<model::MessageKey> key);

    int conversationCount() const { return int(_threads.size()); }
    const QList<model::ThreadPreview>& threads() const { return _threads; }
    const model::ThreadPreview& thread(int row) const { return _threads[row]; }
    bool isLoadMore(int row) const { return row == _threads.size() && _view.hasMore; }
    // The row whose latest message has this key, -1 when none.
    int rowOf(const model::MessageKey& key) const { return _rowKeys.value(key, -1); }
    bool holds(const model::MessageKey& anyKey) const { return _messageKeys.contains(anyKey); }
    const model::MailAccount* account(const QString& id) const;
    const View& view() const { return _view; }
    const std::optional<model::MessageKey>& focused() const { return _focused; }
    bool opensRow(int row) const;
    // The short date of the row's latest message, worked out once per row and day (local time
    // conversions read the time zone files).
    const QString& dateText(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    QList<model::ThreadPreview> _threads;
    QHash<model::MessageKey, int> _rowKeys; // latest key of each row -> row
    QSet<model::MessageKey> _messageKeys;
    QHash<QString, model::MailAccount> _accounts;
    View _view;
    std::optional<model::MessageKey> _focused;
    mutable QHash<model::MessageKey, QString> _dates;
    mutable QDate _datesOf;
    mutable QElapsedTimer _datesChecked;
};

// Where the parts of one painted row sit.
struct RowGeometry {
    QRect avatar, sender, date, subject, extras, email, star;
    static int height(bool compact, bool combined);
    static RowGeometry of(const QRect& row, bool compact, bool combined, int extrasWidth);
};

class MessageRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr QRgb starColor = 0xFFA76700;
    MessageRowDelegate(MessageListModel* model, QObject* parent);
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
    // Parts of the row at `rect` (for clicks and tooltips).
    RowGeometry geometry(const QRect& rect, int row) const;
    void setHoverStar(int row) { _hoverStar = row; }

private:
    void paintConversation(QPainter* p, const QStyleOptionViewItem& option, int row) const;
    int extrasWidth(const model::ThreadPreview& thread) const;
    MessageListModel* _model;
    int _hoverStar = -1;
};

class MessageListView : public QListView {
    Q_OBJECT
public:
    MessageListView(DesktopMailWorkspace& workspace, MessageListModel* model, QWidget* parent);
    MessageRowDelegate* rowDelegate() const { return _delegate; }
    QRect starRect(int row) const;
    // The "Load more" button in the last row: a real button, so Tab reaches it and screen readers
    // announce it. Shown while more can be loaded.
    QPushButton* loadMoreButton() const { return _loadMore; }
    // Where the button sits in the list's viewport (empty while hidden).
    QRect loadMoreRect() const;
    // Follows the model's "more" and "loading more" state and the row's place.
    void updateLoadMore();

protected:
    void updateGeometries() override;
    void scrollContentsBy(int dx, int dy) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

private:
    DesktopMailWorkspace& _workspace;
    MessageListModel* _model;
    MessageRowDelegate* _delegate;
    QPushButton* _loadMore;
    QPersistentModelIndex _pressed;
    bool _pressedStar = false;
};

// The middle pane: header, filter chips, status line, banners and the list or its empty state.
class MessageListPane : public QWidget {
    Q_OBJECT
public:
    explicit MessageListPane(DesktopMailWorkspace& workspace, QWidget* parent);
    void refresh();
    void applyColors();
    MessageListModel* model() const { return _model; }
    MessageListView* view() const { return _view; }
    QLabel* title() const { return _title; }
    QLabel* subtitle() const { return _subtitle; }
    QLabel* statusText() const { return _statusText; }
    QWidget* signInBanner() const { return _signInBanner; }
    QLabel* noticeText() const { return _notice; }
    QWidget* statusBanner() const { return _statusBanner; }
    QLabel* statusBannerText() const { return _statusBannerText; }
    QPushButton* chip(model::MailFilter filter) const;
    MailEmptyState* emptyState() const { return _empty; }
    QPushButton* emptyRefresh() const { return _emptyRefresh; }
    // Runs a focus-and-centre animation of the list's scroll position.
    void scrollTo(int value, int durationMs);

private:
    void updateEmptyState();

    DesktopMailWorkspace& _workspace;
    MessageListModel* _model;
    MessageListView* _view;
    QLabel* _title;
    QLabel* _subtitle;
    QList<QPushButton*> _chips;
    ProgressRing* _ring;
    QLabel* _statusText;
    QWidget* _signInBanner;
    QLabel* _signInIcon;
    QLabel* _notice;
    QWidget* _statusBanner;
    QLabel* _statusBannerText;
    QToolButton* _dismiss;
    QStackedWidget* _stack;
    MailEmptyState* _empty = nullptr;
    QPushButton* _emptyRefresh = nullptr;
    QString _emptyFor;
    QVariantAnimation* _scroll;
};

// ---- Settings -----------------------------------------------------------------------------------

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int dialogWidth = 620;
    explicit SettingsDialog(DesktopMailWorkspace& workspace);
    QPushButton* themeChoice(ThemeMode mode) const;
    Switch* compactSwitch() const { return _compact; }
    QLabel* accountsText() const { return _accountsText; }
    QPushButton* manageAccounts() const { return _manage; }
    QPushButton* addMailbox() const { return _add; }
    ThemeMode choice() const { return _mode; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyColors();
    QPointer<DesktopMailWorkspace> _workspace;
    ThemeMode _mode;
    QList<QPushButton*> _themes;
    Switch* _compact;
    QLabel* _accountsText;
    QPushButton* _manage;
    QPushButton* _add;
    QLabel* _gear;
    QToolButton* _close;
    QRgb _colorsFor = 0;
};

// ---- Reader slot --------------------------------------------------------------------------------

// The reader pane placed in the workspace's reader slot, with the switch for its back button.
struct Reader {
    QWidget* widget = nullptr;
    std::function<void(bool)> setShowBack;
};
Reader makeReader(MailHome& home, QWidget* parent, std::function<void()> onBack);

} // namespace detail

} // namespace vostel::ui
