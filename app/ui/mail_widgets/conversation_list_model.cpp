// The conversation rows shared by the desktop list and the compact rows, and how a new list of
// conversations becomes the narrowest set of row changes.
#include "conversation_list_model.h"

#include "app/ui/mail_widgets/mail_widgets.h"

namespace vostel::ui {

using model::MailAccount;
using model::MessageKey;
using model::MessageSummary;
using model::ThreadPreview;

namespace {

// Above this many rows that have to change places, a new list is shown by a reset: moving rows one by
// one would cost more than laying the list out again (a new sort order, not a flag or a message).
constexpr int mostMoves = 256;

// A pair that differs in uid or validity is settled before the full comparison is reached; the
// last test still decides for keys that agree in both.
bool sameKey(const MessageKey& a, const MessageKey& b) {
    return a.uid() == b.uid() && a.uidValidity() == b.uidValidity() && a == b;
}

// The same conversation: its latest message is the same one.
bool sameRow(const ThreadPreview& a, const ThreadPreview& b) {
    // Only the latest message identifies a row. A conversation that gains a newer message is
    // therefore another row to setThreads, which removes the old one and inserts the new one
    // instead of announcing a change in place.
    return sameKey(a.latest().key(), b.latest().key());
}

// The roles whose answers differ between two versions of a row; empty for "any role".
QList<int> changedRoles(const ThreadPreview& before, const ThreadPreview& after) {
    // Another number of messages can touch almost any answer. The empty list also tells changeRow
    // that the keys may have changed and the lookups have to go.
    if (before.count() != after.count())
        return {};
    bool seen = false, starred = false;
    for (qsizetype i = 0; i < before.count(); ++i) {
        const MessageSummary::Fields& a = before.message(i).fields();
        const MessageSummary::Fields& b = after.message(i).fields();
        // Both versions share one fields object, so nothing in it can differ and the field
        // comparisons are skipped.
        if (&a == &b)
            continue;
        // These fields feed roles that are not told apart below, and the key feeds the lookups
        // too, so a difference in one of them ends in "any role".
        if (a.key != b.key || a.subject != b.subject || a.senderName != b.senderName ||
            a.senderEmail != b.senderEmail || a.date != b.date || a.hasAttachments != b.hasAttachments)
            return {};
        // unreadRole answers for the whole conversation, so a seen flag counts on whichever
        // message it changed. starredRole answers for the latest message alone, hence the test for
        // index 0; a star on an older message still goes out through messagesRole.
        seen = seen || a.seen != b.seen;
        starred = starred || (i == 0 && a.starred != b.starred);
    }
    // These three carry whole messages or the spoken summary, so they go out with every flag
    // change. When the only unread message is read, the answer is these three plus unreadRole.
    QList<int> roles{latestRole, messagesRole, Qt::AccessibleTextRole};
    if (seen)
        roles << unreadRole;
    if (starred)
        roles << starredRole;
    return roles;
}

} // namespace

// The tail row counts from the start: with `tailRow` set, a model without conversations still has
// at least one row.
ConversationListModel::ConversationListModel(bool tailRow, QObject* parent)
    : QAbstractListModel(parent), _tailRow(tailRow) {}

// ---- Changing the rows --------------------------------------------------------------------------

void ConversationListModel::resetThreads(QList<ThreadPreview> threads) {
    // Only what depends on the rows is dropped. The opened, pending and focused marks are held by
    // message key, not by row number, so they find their rows again in the new list.
    beginResetModel();
    _threads = std::move(threads);
    _dates.clear();
    _indexed = false;
    endResetModel();
}

void ConversationListModel::setThreads(QList<ThreadPreview> next) {
    // Storage still shared with the caller means nothing changed since the last call. A write to
    // either list detaches it, and the comparison below then runs.
    if (next.isSharedWith(_threads))
        return;
    const int oldCount = conversationCount();
    const int newCount = int(next.size());
    // Rows kept at the top and at the bottom; what lies between changed.
    int head = 0;
    while (head < oldCount && head < newCount && sameRow(_threads[head], next[head]))
        ++head;
    int tail = 0;
    // The bounds keep a row from counting at both ends: two equal lists of 2 rows give head 2 and
    // tail 0. For A B C becoming A X B C, head is 1 and tail 2, so oldEnd is 1, newEnd is 2 and a
    // single row is inserted at 1.
    while (tail < oldCount - head && tail < newCount - head &&
           sameRow(_threads[oldCount - 1 - tail], next[newCount - 1 - tail]))
        ++tail;
    const int oldEnd = oldCount - tail;
    const int newEnd = newCount - tail;
    if (head < oldEnd || head < newEnd) {
        if (head == oldEnd) {
            beginInsertRows({}, head, newEnd - 1);
            // Opening the whole gap at once shifts the rows behind it a single time, however many
            // rows arrive.
            _threads.insert(head, newEnd - head, next[head]); // placeholders, set below
            for (int i = head; i < newEnd; ++i)
                _threads[i] = next[i];
            // Dropped before the end call, because its signal can make a view ask for a row by key
            // at once, and the old lookups would answer with the old places. The other row changes
            // keep the same order.
            _indexed = false;
            endInsertRows();
        } else if (head == newEnd) {
            beginRemoveRows({}, head, oldEnd - 1);
            _threads.remove(head, oldEnd - head);
            _indexed = false;
            endRemoveRows();
        } else {
            // On a false answer `next` has been moved from and the reset is already announced, so
            // nothing below may read it.
            if (!patchMiddle(next, head, oldEnd, newEnd))
                return; // shown afresh instead
        }
    }
    // Same rows in the same places: announce the ones whose contents changed.
    for (int row = 0; row < newCount; ++row)
        if (!_threads[row].sameRows(next[row]))
            changeRow(row, next[row]);
    // Rows that sameRows tells apart were announced above, so this exchange of storage emits
    // nothing itself.
    _threads = std::move(next); // shares the caller's storage, so an unchanged list costs nothing next time
}

// Turns rows `from` to `oldEnd` into the order of `next` up to `newEnd`: removals first, then one
// walk that inserts and moves. For B C D becoming D X B, C is removed, D moves up before B, and X
// is inserted between them. Rows that stay keep their old contents, which setThreads compares
// afterwards. False means that `next` was used up by a reset.
bool ConversationListModel::patchMiddle(QList<ThreadPreview>& next, int from, int oldEnd, int newEnd) {
    QHash<MessageKey, int> wanted; // key -> place in the new list
    wanted.reserve(newEnd - from);
    for (int i = from; i < newEnd; ++i)
        wanted.insert(next[i].latest().key(), i);
    // A reordered list (rows that stay but whose order changed beyond a few moves) is shown afresh.
    int moves = 0;
    int last = -1;
    for (int i = from; i < oldEnd; ++i) {
        const int place = wanted.value(_threads[i].latest().key(), -1);
        if (place < 0)
            continue;
        // Counts the rows whose new place lies before one already passed. A last row going to the
        // top of A B C D gives places 1, 2, 3, 0 and one move; a first row going to the bottom
        // gives 3, 0, 1, 2 and three moves, as the walk below lifts B, C and D one by one.
        if (place < last)
            ++moves;
        last = std::max(last, place);
    }
    // The hash keeps one entry per key, so a size below the range means a repeated key, which the
    // walk could not place. 256 moves are still patched, 257 lead to a reset.
    if (moves > mostMoves || wanted.size() != newEnd - from) { // (two rows with one key: never from grouping)
        resetThreads(std::move(next));
        return false;
    }
    // Rows that went, bottom up in runs.
    for (int i = oldEnd - 1; i >= from;) {
        // Going upwards, a removal shifts only rows already visited, so `i` stays right. With B
        // and C staying in B X Y C, the run X Y goes in one removal of rows 1 to 2, and the loop
        // resumes at row 0.
        if (wanted.contains(_threads[i].latest().key())) {
            --i;
            continue;
        }
        int first = i;
        while (first - 1 >= from && !wanted.contains(_threads[first - 1].latest().key()))
            --first;
        beginRemoveRows({}, first, i);
        _threads.remove(first, i - first + 1);
        _indexed = false;
        endRemoveRows();
        oldEnd -= i - first + 1;
        i = first - 1;
    }
    // The rows that survived the removals. Insertions need not be added: the keys in the new range
    // are unique, so the walk meets each new one once.
    QSet<MessageKey> present;
    present.reserve(oldEnd - from);
    for (int i = from; i < oldEnd; ++i)
        present.insert(_threads[i].latest().key());
    // Walk the new order: new rows are inserted in runs, rows from further down moved up.
    for (int i = from; i < newEnd; ++i) {
        if (i < oldEnd && sameRow(_threads[i], next[i]))
            continue;
        if (!present.contains(next[i].latest().key())) {
            int lastNew = i;
            while (lastNew + 1 < newEnd && !present.contains(next[lastNew + 1].latest().key()))
                ++lastNew;
            beginInsertRows({}, i, lastNew);
            for (int k = i; k <= lastNew; ++k)
                _threads.insert(k, next[k]);
            _indexed = false;
            endInsertRows();
            // The new rows push the survivors still to be placed further down; without this the
            // search below would stop before reaching the last of them.
            oldEnd += lastNew - i + 1;
            i = lastNew;
            continue;
        }
        // Rows up to `i` already stand in their final order, so the wanted one can only be further
        // down.
        int at = i + 1;
        while (at < oldEnd && !sameRow(_threads[at], next[i]))
            ++at;
        if (at >= oldEnd) {
            resetThreads(std::move(next));
            return false;
        }
        // Qt takes the destination as the row to land in front of, counted before the move. Moving
        // up, that equals the final index, so `i` fits both this call and the list's move; moving
        // down would need one more here.
        beginMoveRows({}, at, at, {}, i);
        _threads.move(at, i);
        _indexed = false;
        endMoveRows();
    }
    Q_ASSERT(oldEnd == newEnd);
    return true;
}

void ConversationListModel::changeRow(int row, ThreadPreview thread) {
    // Has to be worked out before the old version is overwritten below.
    const QList<int> roles = changedRoles(_threads[row], thread);
    // The lookups hold on while the row keeps its messages (a flag).
    if (roles.isEmpty())
        _indexed = false;
    _threads[row] = std::move(thread);
    const QModelIndex at = index(row);
    Q_EMIT dataChanged(at, at, roles);
}

void ConversationListModel::insertThreads(int row, QList<ThreadPreview> threads) {
    if (threads.isEmpty())
        return;
    // A row past the end appends after the last conversation, ahead of the trailing rows: with 5
    // conversations, 9 becomes 5. A negative row becomes 0.
    row = std::clamp(row, 0, conversationCount());
    beginInsertRows({}, row, row + int(threads.size()) - 1);
    for (qsizetype i = 0; i < threads.size(); ++i)
        _threads.insert(row + i, std::move(threads[i]));
    _indexed = false;
    endInsertRows();
}

void ConversationListModel::removeThreads(int row, int count) {
    // A range that does not fit is ignored as a whole, not trimmed: with 5 conversations, row 4
    // and count 2 remove nothing.
    if (row < 0 || count <= 0 || row + count > conversationCount())
        return;
    beginRemoveRows({}, row, row + count - 1);
    _threads.remove(row, count);
    _indexed = false;
    endRemoveRows();
}

void ConversationListModel::replaceThread(int row, ThreadPreview thread) {
    // `thread` may have another latest message than the row it replaces; that is still announced
    // as a change in place, with any role.
    if (row < 0 || row >= conversationCount() || _threads[row].sameRows(thread))
        return;
    changeRow(row, std::move(thread));
}

void ConversationListModel::setState(State state) {
    const State before = _state;
    // The place of the "load more" row, right behind the conversations. With 20 conversations it
    // is row 20, and its coming pushes a tail row from 20 to 21.
    const int more = conversationCount();
    if (before.hasMore != state.hasMore) {
        // The row comes or goes; the new state takes effect between the two announcements.
        if (state.hasMore)
            beginInsertRows({}, more, more);
        else
            beginRemoveRows({}, more, more);
        _state = std::move(state);
        // `state` has been moved from, so the branch asks the member.
        if (_state.hasMore)
            endInsertRows();
        else
            endRemoveRows();
    } else {
        _state = std::move(state);
        // Needed only when the row was there before and stays; a row that has just come is read in
        // full by the view anyway.
        if (_state.hasMore && before.loadingMore != _state.loadingMore) {
            const QModelIndex at = index(more);
            Q_EMIT dataChanged(at, at, {Qt::DisplayRole, Qt::AccessibleTextRole, loadingMoreRole});
        }
    }
    // Includes the trailing rows, since they answer combinedRole as well.
    if (before.combined != _state.combined && rowCount() > 0)
        Q_EMIT dataChanged(index(0), index(rowCount() - 1),
                           {combinedRole, accountLineRole, Qt::AccessibleTextRole});
    if (before.opened != _state.opened) {
        QSet<MessageKey> keys;
        for (const auto& key : {before.opened, _state.opened})
            if (key)
                keys.insert(*key);
        announceRows(keys, {openedRole, Qt::AccessibleDescriptionRole});
    }
    if (before.pending != _state.pending) {
        // Keys that came or went.
        QSet<MessageKey> keys = before.pending;
        keys.unite(_state.pending);
        // What is left is the difference both ways: {1, 2} becoming {2, 3} gives {1, 2, 3} less
        // {2}, so 1 and 3 are announced. The copy is there because intersect changes the set it is
        // called on.
        keys.subtract(QSet<MessageKey>(before.pending).intersect(_state.pending));
        announceRows(keys, {pendingRole});
    }
}

void ConversationListModel::announceRows(const QSet<MessageKey>& keys, const QList<int>& roles) {
    // Collected as a set, so two keys in one conversation cause one signal. Keys that no row holds
    // are passed over.
    QSet<int> rows;
    for (const MessageKey& key : keys)
        if (const int row = rowHolding(key); row >= 0)
            rows.insert(row);
    for (int row : rows)
        Q_EMIT dataChanged(index(row), index(row), roles);
}

void ConversationListModel::setAccounts(const QList<MailAccount>& accounts) {
    // The order of the accounts does not count; id, email, label and colour decide. Equal lists
    // return early and spare the view a refresh of every conversation.
    bool same = accounts.size() == _accounts.size();
    for (qsizetype i = 0; same && i < accounts.size(); ++i) {
        const auto it = _accounts.constFind(accounts[i].id());
        same = it != _accounts.constEnd() && it->email() == accounts[i].email() &&
               it->label() == accounts[i].label() && it->color() == accounts[i].color();
    }
    if (same)
        return;
    _accounts.clear();
    for (const MailAccount& a : accounts)
        _accounts.insert(a.id(), a);
    if (conversationCount() > 0)
        Q_EMIT dataChanged(index(0), index(conversationCount() - 1),
                           {accountRole, accountColorRole, accountLineRole, Qt::AccessibleTextRole});
}

void ConversationListModel::setFocused(std::optional<MessageKey> key) {
    if (key == _focused)
        return;
    // Looked up by latest message, as focusedRole compares. A key without a row gives -1 and
    // announces nothing, yet it is kept, so its row answers as focused once it arrives.
    const int before = _focused ? rowOf(*_focused) : -1;
    _focused = std::move(key);
    const int after = _focused ? rowOf(*_focused) : -1;
    for (int row : {before, after})
        if (row >= 0)
            Q_EMIT dataChanged(index(row), index(row), {focusedRole});
}

// ---- Reading ------------------------------------------------------------------------------------

void ConversationListModel::buildLookups() const {
    // Built on the first question after a change, so a run of inserts and removals costs one
    // rebuild at most, not one for each step.
    if (_indexed)
        return;
    _latestRow.clear();
    _messageRow.clear();
    _latestRow.reserve(_threads.size());
    // A row 2 with messages m7 (latest) and m6 enters m7 in the first table, and both m7 and m6 in
    // the second, each pointing to 2.
    for (qsizetype row = 0; row < _threads.size(); ++row) {
        _latestRow.insert(_threads[row].latest().key(), int(row));
        for (qsizetype i = 0; i < _threads[row].count(); ++i)
            _messageRow.insert(_threads[row].message(i).key(), int(row));
    }
    _indexed = true;
}

// Finds a row by its latest message only; an older message of the same conversation gives -1 here
// and is found by rowHolding.
int ConversationListModel::rowOf(const MessageKey& latestKey) const {
    buildLookups();
    return _latestRow.value(latestKey, -1);
}

int ConversationListModel::rowHolding(const MessageKey& anyKey) const {
    buildLookups();
    return _messageRow.value(anyKey, -1);
}

const MailAccount* ConversationListModel::account(const QString& id) const {
    auto it = _accounts.constFind(id);
    // The pointer leads into the hash and holds only until setAccounts fills it again, so callers
    // use it at once.
    return it == _accounts.constEnd() ? nullptr : &*it;
}

// The reference leads into the cache, where the next insertion or clearing can invalidate it; both
// callers copy the text straight away.
const QString& ConversationListModel::dateText(int row) const {
    // The day can change while the list is shown; look at the clock at most once a second.
    if (!_datesChecked.isValid() || _datesChecked.elapsed() > 1000) {
        // Restarted only when a check is due, so frequent calls in between cannot put it off.
        _datesChecked.start();
        const QDate today = QDate::currentDate();
        if (today != _datesOf) {
            _datesOf = today;
            _dates.clear();
        }
    }
    const MessageSummary& latest = _threads[row].latest();
    // Keyed by message, not by row, so the texts outlast insertions, removals and moves.
    auto it = _dates.constFind(latest.key());
    if (it == _dates.constEnd())
        it = _dates.insert(latest.key(), messageDate(latest.date()));
    return *it;
}

int ConversationListModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid())
        return 0;
    // The order is fixed: conversations, then "load more", then the tail. With 20 conversations
    // and both extras there are 22 rows, 20 being "load more" and 21 the tail.
    return conversationCount() + (_state.hasMore ? 1 : 0) + (_tailRow ? 1 : 0);
}

QVariant ConversationListModel::data(const QModelIndex& index, int role) const {
    // Also rejects rows beyond rowCount, so a row at or past the conversations is certain to be
    // one of the trailing ones.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const int row = index.row();
    if (row >= conversationCount()) {
        const bool more = isLoadMore(row);
        switch (role) {
        case rowKindRole:
            return int(more ? RowKind::loadMore : RowKind::tail);
        case combinedRole:
            return _state.combined;
        case loadingMoreRole:
            return more ? QVariant(_state.loadingMore) : QVariant();
        case Qt::AccessibleTextRole:
            // The free space under the rows is a row of the view too; it says where the list ends.
            return more ? QVariant() : QVariant(QStringLiteral("End of list"));
        default:
            return {};
        }
    }
    const ThreadPreview& t = _threads[row];
    const MessageSummary& m = t.latest();
    switch (role) {
    case rowKindRole:
        return int(RowKind::conversation);
    case keyRole:
        return QVariant::fromValue(m.key());
    case latestRole:
        return QVariant::fromValue(m);
    case messagesRole:
        return QVariant::fromValue(t.messages());
    case senderNameRole:
        return m.senderName();
    case senderEmailRole:
        return m.senderEmail();
    case subjectRole:
        return m.subject();
    case dateRole:
        // A message without a date answers with an invalid QDateTime, not with an empty variant.
        return m.date().value_or(QDateTime());
    case dateTextRole:
        return dateText(row);
    case unreadRole:
        return t.unread();
    case starredRole:
        return m.starred();
    case attachmentsRole:
        return m.hasAttachments();
    case messageCountRole:
        return int(t.count());
    case countLineRole:
        return t.count() >= 2 ? QString::number(t.count()) + QStringLiteral(" messages in this view")
                              : QString();
    // An account id that setAccounts has not supplied gives an empty variant here, 0 as the colour
    // and an empty account line.
    case accountRole:
        if (const MailAccount* a = account(m.key().accountId()))
            return QVariant::fromValue(*a);
        return {};
    case accountColorRole: {
        const MailAccount* a = account(m.key().accountId());
        return a ? a->color() : 0;
    }
    case accountLineRole: {
        const MailAccount* a = _state.combined ? account(m.key().accountId()) : nullptr;
        return a ? a->email() : QString();
    }
    case combinedRole:
        return _state.combined;
    case openedRole:
        return _state.opened && openedRow() == row;
    case focusedRole:
        return _focused && sameKey(*_focused, m.key());
    case pendingRole:
        return _state.pending.contains(m.key());
    case Qt::AccessibleTextRole:
        return announcement(row);
    case Qt::AccessibleDescriptionRole:
        return openedRow() == row ? QStringLiteral("Open in the reader") : QString();
    default:
        return {};
    }
}

QString ConversationListModel::announcement(int row) const {
    // What the row shows, in the order it shows it.
    const ThreadPreview& t = _threads[row];
    const MessageSummary& m = t.latest();
    // Parts that do not apply are left out, not spoken as empty. An unread, starred conversation
    // of three messages without date or attachments reads "Unread, sender, subject, 3 messages,
    // starred" outside the combined view.
    QStringList parts;
    if (t.unread())
        parts << QStringLiteral("Unread");
    parts << m.senderName() << m.subject();
    if (m.date())
        parts << dateText(row);
    if (t.count() >= 2)
        parts << QStringLiteral("%1 messages").arg(t.count());
    if (m.hasAttachments())
        parts << QStringLiteral("has attachments");
    if (m.starred())
        parts << QStringLiteral("starred");
    if (_state.combined)
        if (const MailAccount* a = account(m.key().accountId()))
            parts << a->email();
    return parts.join(QStringLiteral(", "));
}

QHash<int, QByteArray> ConversationListModel::roleNames() const {
    // Starts from Qt's own names so the standard roles keep theirs. A new role needs its entry
    // here, its case in data and, if a flag drives it, its place in changedRoles.
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    const std::pair<int, const char*> ours[] = {
        {rowKindRole, "rowKind"},
        {keyRole, "key"},
        {latestRole, "latest"},
        {messagesRole, "messages"},
        {senderNameRole, "senderName"},
        {senderEmailRole, "senderEmail"},
        {subjectRole, "subject"},
        {dateRole, "date"},
        {dateTextRole, "dateText"},
        {unreadRole, "unread"},
        {starredRole, "starred"},
        {attachmentsRole, "attachments"},
        {messageCountRole, "messageCount"},
        {countLineRole, "countLine"},
        {accountRole, "account"},
        {accountColorRole, "accountColor"},
        {accountLineRole, "accountLine"},
        {combinedRole, "combined"},
        {openedRole, "opened"},
        {focusedRole, "focused"},
        {pendingRole, "pending"},
        {loadingMoreRole, "loadingMore"},
    };
    for (const auto& [role, name] : ours)
        names.insert(role, name);
    return names;
}

} // namespace vostel::ui
