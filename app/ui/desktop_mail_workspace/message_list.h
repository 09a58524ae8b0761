// The desktop message list: the conversation rows with the desktop's texts, the delegate that paints
// a row from its roles, the view that turns clicks and keys into requests, and the pane around it.
// The view asks nothing of its owner: the workspace connects its signals.
#pragma once

#include "app/model/mail_models.h"
#include "app/ui/mail_widgets/conversation_list_model.h"
#include "app/ui/reader_pane/reader_parts.h" // ProgressRing

#include <QListView>
#include <QPointer>
#include <QStyledItemDelegate>

class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVariantAnimation;

namespace vostel::ui {

class DesktopMailWorkspace;
class MailEmptyState;

namespace detail {

// The conversations of the controller's messages, plus a "Load more" row while more can load.
class MessageListModel : public ConversationListModel {
    Q_OBJECT
public:
    explicit MessageListModel(QObject* parent) : ConversationListModel(false, parent) {}
    // The desktop's texts: the subject (or "Load more") and what screen readers announce.
    QVariant data(const QModelIndex& index, int role) const override;
};

// Where the parts of one painted row sit.
struct RowGeometry {
    QRect avatar, sender, date, subject, extras, email, star;
    static int height(bool compact, bool combined);
    static RowGeometry of(const QRect& row, bool compact, bool combined, int extrasWidth);
};

// Paints a row from what its index answers (conversation_roles.h).
class MessageRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr QRgb starColor = 0xFFA76700;
    explicit MessageRowDelegate(QObject* parent) : QStyledItemDelegate(parent) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
    // Parts of the row of `index` drawn at `rect` (for clicks and tooltips).
    RowGeometry geometry(const QRect& rect, const QModelIndex& index) const;
    // Dense rows (one subject line, less padding).
    void setCompact(bool compact) { _compact = compact; }
    bool compact() const { return _compact; }
    void setHoverStar(int row) { _hoverStar = row; }
    int hoverStar() const { return _hoverStar; }

private:
    void paintConversation(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const;
    bool _compact = false;
    int _hoverStar = -1;
};

// The list of conversations. Clicks, the context menu, the star and the keys become signals; the
// list keeps only its press and hover state.
class MessageListView : public QListView {
    Q_OBJECT
public:
    MessageListView(MessageListModel* model, QWidget* parent);
    MessageRowDelegate* rowDelegate() const { return _delegate; }
    QRect starRect(int row) const;
    // The "Load more" button in the last row: a real button, so Tab reaches it and screen readers
    // announce it. Shown while more can be loaded.
    QPushButton* loadMoreButton() const { return _loadMore; }
    // Where the button sits in the list's viewport (empty while hidden).
    QRect loadMoreRect() const;
    // Follows the model's "more" and "loading more" state and the row's place.
    void updateLoadMore();

Q_SIGNALS:
    // A conversation was clicked.
    void openRequested(const model::ThreadPreview& thread);
    // The context menu of a conversation, at a global position.
    void menuRequested(const model::ThreadPreview& thread, QPoint globalPosition);
    // The star of a conversation's latest message was clicked (never while a change of it is on its way).
    void starToggled(const model::MessageSummary& latest, bool starred);
    // "Load more" was pressed (never while more are loading).
    void loadMoreRequested();
    // A key reached the list; a receiver that handles it accepts the event (it arrives ignored).
    void keyPressed(QKeyEvent* event);
    // The view's current row moved to a conversation (arrow keys, a click).
    void currentConversationChanged(const model::MessageKey& latestKey);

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
    void setHoverStar(int row);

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
    QString _listContext; // the list the rows belong to; another one resets the model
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

} // namespace detail

} // namespace vostel::ui
