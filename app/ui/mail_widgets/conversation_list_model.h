// The conversations of a message list as a Qt list model: one row per conversation (newest first),
// then a "Load more" row while more can load, then, where the layout asks for one, a free tail row.
// Rows answer the roles of conversation_roles.h; the layouts derive to add their own texts.
//
// How rows change. Views keep their scroll position, current row and selection across every change,
// and each change costs only the rows it touches:
// - resetThreads: a different list (another account, folder, filter or search): a model reset.
// - setThreads: the same list after any change. Rows are matched by the key of their latest message:
//   a matched row whose contents changed gets dataChanged(row, row, {roles that changed}); rows that
//   came or went are inserted or removed; a row whose place changed (a reply brought it to the top)
//   is moved. Nothing is compared when `threads` shares its storage with the rows held.
// - insertThreads, removeThreads, replaceThread: the same signals for a caller that knows what changed
//   (live updates arriving one by one), without comparing the whole list.
// - setState and setAccounts: the reader's conversation, writes in flight, the load-more row, the
//   accounts rows name: dataChanged for the rows whose state changed, an insert or a remove for the
//   load-more row.
// The model never resets for a flag, a new message or more loaded rows.
#pragma once

#include "app/model/mail_models.h"
#include "app/ui/mail_widgets/conversation_roles.h"

#include <QAbstractListModel>
#include <QDate>
#include <QElapsedTimer>
#include <QHash>
#include <QSet>

#include <optional>

namespace vostel::ui {

class ConversationListModel : public QAbstractListModel {
    Q_OBJECT
public:
    // What the list shows besides its rows.
    struct State {
        bool combined = false; // several accounts' rows together: rows name their account
        bool hasMore = false;
        bool loadingMore = false;
        std::optional<model::MessageKey> opened; // the message in the reader
        QSet<model::MessageKey> pending;         // messages with a change on its way
    };

    // `tailRow`: a free row after the last one (it stays when the list is empty).
    explicit ConversationListModel(bool tailRow, QObject* parent);

    // ---- Changing the rows (see the notes at the top) ----
    void resetThreads(QList<model::ThreadPreview> threads);
    void setThreads(QList<model::ThreadPreview> threads);
    void insertThreads(int row, QList<model::ThreadPreview> threads);
    void removeThreads(int row, int count);
    void replaceThread(int row, model::ThreadPreview thread);
    void setState(State state);
    void setAccounts(const QList<model::MailAccount>& accounts);
    void setFocused(std::optional<model::MessageKey> key);

    // ---- Reading ----
    int conversationCount() const { return int(_threads.size()); }
    const QList<model::ThreadPreview>& threads() const { return _threads; }
    const model::ThreadPreview& thread(int row) const { return _threads[row]; }
    const State& state() const { return _state; }
    const std::optional<model::MessageKey>& focused() const { return _focused; }
    // The "Load more" row, -1 while there is none.
    int loadMoreRow() const { return _state.hasMore ? conversationCount() : -1; }
    bool isLoadMore(int row) const { return row >= 0 && row == loadMoreRow(); }
    // The row whose latest message has this key, -1 when none.
    int rowOf(const model::MessageKey& latestKey) const;
    // The row holding a message with this key (latest or older), -1 when none.
    int rowHolding(const model::MessageKey& anyKey) const;
    bool holds(const model::MessageKey& anyKey) const { return rowHolding(anyKey) >= 0; }
    // The row of the conversation in the reader, -1 when none.
    int openedRow() const { return _state.opened ? rowHolding(*_state.opened) : -1; }
    const model::MailAccount* account(const QString& id) const;
    // The short date of the row's latest message, worked out once per row and day (local time
    // conversions read the time zone files).
    const QString& dateText(int row) const;
    // What a screen reader says of a conversation row (its Qt::AccessibleTextRole): unread, sender,
    // subject, date, count, attachment, star and, in the combined view, the account.
    QString announcement(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    // Turns rows [from, oldEnd) into next's [from, newEnd) by removes, inserts and moves; false when it
    // showed `next` by a reset instead.
    bool patchMiddle(QList<model::ThreadPreview>& next, int from, int oldEnd, int newEnd);
    void changeRow(int row, model::ThreadPreview thread);
    void announceRows(const QSet<model::MessageKey>& keys, const QList<int>& roles);
    void buildLookups() const;

    bool _tailRow;
    QList<model::ThreadPreview> _threads;
    State _state;
    std::optional<model::MessageKey> _focused;
    QHash<QString, model::MailAccount> _accounts;
    // Lookups, built again on first use after the rows moved.
    mutable bool _indexed = false;
    mutable QHash<model::MessageKey, int> _latestRow;
    mutable QHash<model::MessageKey, int> _messageRow;
    mutable QHash<model::MessageKey, QString> _dates;
    mutable QDate _datesOf;
    mutable QElapsedTimer _datesChecked;
};

} // namespace vostel::ui
