// The compact presentation of the mailbox (platforms other than the desktop): an app bar, the
// folder navigation, the message list and the reader, side by side at 1100 logical pixels and more,
// one at a time below that with the folders in a drawer. Everything it shows comes from the
// controller; it keeps only the search field's visibility and text.
#pragma once

#include "app/model/mail_models.h"
#include "app/ui/mail_widgets/conversation_list_model.h"

#include <QCoroTask>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>
#include <optional>

class QAction;
class QButtonGroup;
class QFrame;
class QHBoxLayout;
class QLineEdit;
class QListView;
class QProgressBar;
class QScrollArea;
class QStackedWidget;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace vostel::state {
class MailController;
}

namespace vostel::ui {

class MailHome;
class MailEmptyState;
class CompactMailLayout;

// The reader in the compact layout: the widget and its back-button switch. The back button asks
// `onBack`.
struct CompactReader {
    QWidget* widget = nullptr;
    std::function<void(bool)> setShowBack;
};
CompactReader makeCompactReader(MailHome& home, QWidget* parent, std::function<void()> onBack);

// The brand mark at `size` logical pixels, sharp at the given pixel ratio.
QPixmap brandMarkPixmap(int size, qreal devicePixelRatio);

// A one-line label that shows as much of its text as fits its width, cut with an ellipsis. It asks
// for room for the whole text but never holds its layout wider than the space it is given.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent);
    void setFullText(const QString& text);
    QString fullText() const { return _full; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void elide();
    QString _full;
};

// ---- Folder navigation --------------------------------------------------------------------------

class FolderNavigation : public QWidget {
    Q_OBJECT
public:
    // `drawer`: the navigation sits in the drawer, and every action closes it first.
    FolderNavigation(CompactMailLayout& layout, bool drawer, QWidget* parent);
    void refresh();
    // Re-tints what keeps its colours between rebuilds (the rows follow the theme on `refresh`).
    void applyColors();
    bool inDrawer() const { return _drawer; }
    // The item buttons in order (tests read titles, selection and click them).
    QList<QPushButton*> items() const;
    QPushButton* item(const QString& title) const;
    QString note() const;

private:
    QPushButton* addItem(const QString& iconName, const QString& title, bool selected,
                         std::function<void()> action);
    void act(std::function<void()> action);

    CompactMailLayout& _layout;
    bool _drawer;
    QString _signature;
    QPushButton* _compose;
    QPushButton* _settings;
    QWidget* _rows;
    QVBoxLayout* _rowLayout;
    QLabel* _note = nullptr;
};

// ---- Conversation list --------------------------------------------------------------------------

// One row per conversation, then a "Load more" row while more can load, then the free tail; the
// compact layout's texts over the shared conversation rows.
class ConversationModel : public ConversationListModel {
    Q_OBJECT
public:
    explicit ConversationModel(QObject* parent) : ConversationListModel(true, parent) {}
    QVariant data(const QModelIndex& index, int role) const override;
    int moreRow() const { return loadMoreRow(); }
};

class ConversationDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int tailHeight = 100;
    static constexpr int dividerIndent = 76;

    explicit ConversationDelegate(QObject* parent) : QStyledItemDelegate(parent) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
    // The star button of a row drawn in `rowRect`.
    static QRect starRect(const QRect& rowRect);
    void setWidth(int width) { _width = width; }

private:
    int _width = 400;
};

// ---- Message list -------------------------------------------------------------------------------

class CompactMessageList : public QWidget {
    Q_OBJECT
public:
    static constexpr int pullThreshold = 72;

    explicit CompactMessageList(CompactMailLayout& layout, QWidget* parent);
    void refresh();
    // Colours and icon tints of the current theme (the empty state follows it on `refresh`).
    void applyColors();

    // Search field (shown while searching).
    bool searching() const { return _searching; }
    void setSearching(bool searching);
    QLineEdit* searchField() const { return _search; }
    QToolButton* closeSearchButton() const { return _closeSearch; }
    QList<QPushButton*> chips() const { return _chips; }
    QWidget* attentionBanner() const { return _attention; }
    QLabel* noticeLabel() const { return _notice; }
    QWidget* statusBanner() const { return _status; }
    QLabel* statusLabel() const { return _statusText; }
    QToolButton* dismissButton() const { return _dismiss; }
    QProgressBar* progress() const { return _progress; }
    QListView* listView() const { return _view; }
    ConversationModel* model() const { return _model; }
    MailEmptyState* emptyState() const { return _empty; }
    QPushButton* loadMoreButton() const { return _loadMore; }
    // "progress", "list" or "empty".
    QString body() const;
    // The empty state's rows: title, message, icon.
    struct EmptyText {
        QString title, message, icon;
        bool retry = false;
    };
    EmptyText emptyText() const;

Q_SIGNALS:
    // A conversation was tapped or activated.
    void openRequested(const model::ThreadPreview& thread);
    // The message actions of a conversation's latest message (long press, context menu, menu key).
    void menuRequested(const model::MessageSummary& latest);
    // The star of a conversation's latest message was tapped (never while a change of it is on its way).
    void starToggled(const model::MessageSummary& latest, bool starred);
    // U or Shift+U on a row: mark its latest message read or unread.
    void seenRequested(const model::MessageSummary& latest, bool seen);
    // Delete on a row: move its latest message to Trash (with the confirmation and undo the sheet's
    // "Move to Trash" has).
    void trashRequested(const model::MessageSummary& latest);
    // "Load more" was pressed.
    void loadMoreRequested();
    // The list was pulled down far enough.
    void refreshRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildBanners(QVBoxLayout* column);
    void updateEmpty();
    void updateMoreRow();
    void pressRow(const QModelIndex& index, bool longPress);
    void setPull(int distance);

    CompactMailLayout& _layout;
    bool _searching = false;
    QWidget* _searchRow;
    QLineEdit* _search;
    QAction* _searchIcon;
    QToolButton* _closeSearch;
    QList<QPushButton*> _chips;
    QWidget* _attention;
    QLabel* _attentionIcon;
    QPushButton* _attentionAccounts;
    QLabel* _notice;
    QWidget* _status;
    QLabel* _statusText;
    QToolButton* _dismiss;
    QStackedWidget* _stack;
    QProgressBar* _progress;
    QWidget* _progressPage;
    QListView* _view;
    ConversationModel* _model;
    ConversationDelegate* _delegate;
    QScrollArea* _emptyPage = nullptr;
    MailEmptyState* _empty = nullptr;
    QString _emptySignature;
    QPointer<QPushButton> _loadMore;
    QPointer<QWidget> _moreRowWidget;
    bool _moreRowLoading = false;
    QString _listContext; // the list the rows belong to; another one resets the model
    QLabel* _pullIndicator;
    // Pull-to-refresh and long-press tracking.
    std::optional<QPoint> _pressAt;
    QPersistentModelIndex _pressed;
    QTimer* _longPress;
    bool _longPressed = false;
    int _pull = 0;
};

// ---- Page ---------------------------------------------------------------------------------------

class CompactMailLayout : public QWidget {
    Q_OBJECT
public:
    static constexpr int wideWidth = 1100;
    static constexpr int folderWidth = 230;
    static constexpr int drawerWidth = 300;

    CompactMailLayout(MailHome& home, QWidget* parent = nullptr);

    MailHome& home() const { return _home; }
    state::MailController& controller() const;
    bool wide() const { return _wide; }
    // What the body shows in narrow mode: "list" or "reader" (both in wide mode: "wide").
    QString bodyMode() const;

    QToolButton* foldersButton() const { return _foldersButton; }
    QLabel* brandMark() const { return _brand; }
    QLabel* titleLabel() const { return _title; }
    ElidedLabel* accountLine() const { return _accountLine; }
    QToolButton* searchButton() const { return _searchButton; }
    QToolButton* refreshButton() const { return _refreshButton; }
    QToolButton* switchAccountButton() const { return _switchButton; }
    QPushButton* newMessageButton() const { return _fab; }
    QWidget* reader() const { return _reader.widget; }

    // The inline navigation (wide mode) and the drawer's (narrow mode).
    FolderNavigation* folderNavigation() const { return _navigation; }
    FolderNavigation* drawerNavigation() const { return _drawerNavigation; }
    CompactMessageList* messageList() const { return _list; }
    void openDrawer();
    void closeDrawer();
    bool drawerOpen() const;

    // The message actions for L; completes when the sheet has closed.
    QCoro::Task<void> showMessageActions(model::MessageSummary latest);
    // Runs the back navigation; answers whether the page handled it (narrow mode with a message open).
    bool back();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    // Colours, style sheets and icon tints of the current theme; false when they are already set.
    bool applyColors();
    void applyMode();
    void placeOverlays();
    QWidget* buildAppBar();

    MailHome& _home;
    bool _wide = false;
    QLabel* _brand;
    QToolButton* _foldersButton;
    ElidedLabel* _title; // a long folder name is cut, never holds the bar open
    ElidedLabel* _accountLine;
    QToolButton* _searchButton;
    QToolButton* _refreshButton;
    QToolButton* _switchButton;
    QPushButton* _fab;
    QHBoxLayout* _body;
    FolderNavigation* _navigation;
    QFrame* _leftDivider;
    CompactMessageList* _list;
    QFrame* _rightDivider;
    CompactReader _reader;
    QWidget* _drawer;
    QWidget* _drawerPanel;
    FolderNavigation* _drawerNavigation;
    QRgb _colorsFor = 0;
    bool _colorsPending = false;
    QString _shownMode; // the body mode last laid out
};

} // namespace vostel::ui
