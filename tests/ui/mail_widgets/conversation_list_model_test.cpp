// The shared conversation rows: every change of the list reaches views as the narrowest row signals
// (never a reset for a flag, a new message or more rows), checked by the item model tester.
#include "app/ui/mail_widgets/conversation_list_model.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>

#include <algorithm>

using namespace vostel;
using namespace vostel::ui;
using model::MessageKey;
using model::MessageSummary;
using model::ThreadPreview;

namespace {

// Used both in the message keys and as the id of the MailAccount in RowsAnswerTheirRoles; the two
// must be equal for a row to find its account.
const QString work = QStringLiteral("0123456789abcdef0123456789abcdef");

// Message `uid` of a mailbox; messages with the same `thread` text form one conversation. Newer uids
// are newer messages.
MessageSummary mail(int uid, QString thread = {}, bool seen = true, bool starred = false) {
    MessageSummary::Fields f;
    f.key = MessageKey(work, QStringLiteral("INBOX"), 7, uid);
    f.subject = QStringLiteral("Subject %1").arg(uid);
    f.senderName = QStringLiteral("Sender %1").arg(uid);
    f.senderEmail = QStringLiteral("sender%1@vostel.test").arg(uid);
    // One minute per uid after 08:00 UTC, so uid 9 is dated 08:09 and a higher uid is always the
    // later message.
    f.date = QDateTime(QDate(2026, 3, 1), QTime(8, 0), Qt::UTC).addSecs(60LL * uid);
    f.seen = seen;
    f.starred = starred;
    f.messageId = QStringLiteral("<%1@vostel.test>").arg(uid);
    // Messages are joined by a shared reference, not by subject. Without a thread text there is no
    // reference, and the message stays a conversation of its own.
    if (!thread.isEmpty())
        f.references = QStringList{QStringLiteral("<%1@thread.test>").arg(thread)};
    return MessageSummary(std::move(f));
}

// Works on a copy, so callers may pass their rows in any order and keep them unchanged. The sort
// puts newer messages first, and the conversations come out in that order: uids 1..10 become rows
// 10..1.
QList<ThreadPreview> grouped(QList<MessageSummary> rows) {
    std::sort(rows.begin(), rows.end(), [](const MessageSummary& a, const MessageSummary& b) {
        return model::compareMessages(a, b) < 0;
    });
    return model::groupThreads(rows);
}

// uids 1..n, one message each.
QList<MessageSummary> singles(int n) {
    QList<MessageSummary> rows;
    for (int uid = 1; uid <= n; ++uid)
        rows << mail(uid);
    return rows;
}

// Returns a changed copy. Flags left unset in changes keep their value, and a uid that is not in
// the list gives back the same rows.
QList<MessageSummary> with(QList<MessageSummary> rows, int uid, MessageSummary::FlagChanges changes) {
    for (MessageSummary& m : rows)
        if (m.key().uid() == uid)
            m = m.withFlags(changes);
    return rows;
}

QList<MessageSummary> without(QList<MessageSummary> rows, int uid) {
    rows.removeIf([uid](const MessageSummary& m) { return m.key().uid() == uid; });
    return rows;
}

// What the views were told, in order: "reset", "insert 0-1", "remove 3-3", "move 4->0",
// "change 2 [roles]" (an empty role list means every role).
struct Log {
    QStringList events;
    // The lambdas capture this, and the connections last until the model is destroyed. A Log must
    // therefore stay where it was built and receive no signals after its end; a copy would record
    // nothing. The tests build it after the model has its first rows, so that the first reset is
    // not in the events.
    explicit Log(QAbstractItemModel& m) {
        QObject::connect(&m, &QAbstractItemModel::modelReset, [this] { events << QStringLiteral("reset"); });
        QObject::connect(&m, &QAbstractItemModel::rowsInserted, [this](const QModelIndex&, int a, int b) {
            events << QStringLiteral("insert %1-%2").arg(a).arg(b);
        });
        QObject::connect(&m, &QAbstractItemModel::rowsRemoved, [this](const QModelIndex&, int a, int b) {
            events << QStringLiteral("remove %1-%2").arg(a).arg(b);
        });
        // The destination follows Qt's convention: the row before which the moved one is placed,
        // counted before the move. The end of the moved range is dropped, so a move of several
        // rows would log only its first.
        QObject::connect(&m, &QAbstractItemModel::rowsMoved,
                         [this](const QModelIndex&, int a, int, const QModelIndex&, int to) {
                             events << QStringLiteral("move %1->%2").arg(a).arg(to);
                         });
        QObject::connect(
            &m, &QAbstractItemModel::dataChanged,
            [this](const QModelIndex& a, const QModelIndex& b, const QList<int>& roles) {
                QStringList names;
                // Roles are kept in the order they were sent, so the expected lists must name them
                // in the model's order as well.
                for (int role : roles)
                    names << QString::number(role);
                const QString rows = a.row() == b.row() ? QString::number(a.row())
                                                        : QStringLiteral("%1-%2").arg(a.row()).arg(b.row());
                // The two-argument form of arg() fills both places in one pass, so a percent sign
                // in the first text cannot be taken for a placeholder.
                events << QStringLiteral("change %1 [%2]").arg(rows, names.join(QLatin1Char(',')));
            });
    }
};

// Builds the bracketed part of a "change" event exactly as Log writes it, which lets the
// expectations use role names instead of numbers.
QString roles(std::initializer_list<int> list) {
    QStringList names;
    for (int role : list)
        names << QString::number(role);
    return QLatin1Char('[') + names.join(QLatin1Char(',')) + QLatin1Char(']');
}

QList<MessageKey> latestKeys(const ConversationListModel& m) {
    QList<MessageKey> keys;
    for (const ThreadPreview& t : m.threads())
        keys << t.latest().key();
    return keys;
}

} // namespace

TEST(ConversationListModel, ListChangesBecomeTheNarrowestRowSignals) {
    const QList<MessageSummary> ten = singles(10); // rows 0..9 are uids 10..1
    QList<MessageSummary> reply = ten;
    // Index 3 holds uid 4, as singles() counts up from 1. Grouping reverses the order, so among
    // ten conversations uid 4 is on row 10 - 4 = 6.
    reply[3] = mail(4, QStringLiteral("t")); // uid 4 (row 6) starts a conversation ...
    QList<MessageSummary> replied = reply;
    replied << mail(20, QStringLiteral("t")); // ... which a new reply brings to the top
    struct Case {
        const char* name;
        QList<MessageSummary> before, after;
        QStringList expected;
    };
    // In a list of ten, uid u is on row 10 - u: a star on uid 7 changes row 3. Events are listed
    // in the order sent, and each row number counts in the list as it stands at that moment.
    // Removing uids 9 and 2 thus reports row 8 before row 1, since taking the lower row first
    // leaves the upper number valid. With uid 11 added, uid 3 moves from row 7 to row 8 before its
    // change is reported.
    const Case cases[] = {
        {"a star changes its row only",
         ten,
         with(ten, 7, {.starred = true}),
         {QStringLiteral("change 3 ") +
          roles({latestRole, messagesRole, Qt::AccessibleTextRole, starredRole})}},
        {"a read mark changes its row only",
         ten,
         with(ten, 1, {.seen = false}),
         {QStringLiteral("change 9 ") +
          roles({latestRole, messagesRole, Qt::AccessibleTextRole, unreadRole})}},
        {"a new message is one insert at the top",
         ten,
         QList<MessageSummary>(ten) << mail(11),
         {QStringLiteral("insert 0-0")}},
        {"more rows are one insert at the end",
         without(without(ten, 1), 2),
         ten,
         {QStringLiteral("insert 8-9")}},
        {"a removed message is one remove", ten, without(ten, 5), {QStringLiteral("remove 5-5")}},
        {"two far apart removed rows are two removes",
         ten,
         without(without(ten, 9), 2),
         {QStringLiteral("remove 8-8"), QStringLiteral("remove 1-1")}},
        {"a reply takes its conversation to the top",
         reply,
         replied,
         {QStringLiteral("remove 6-6"), QStringLiteral("insert 0-0")}},
        {"a flag and a new message at once",
         ten,
         with(QList<MessageSummary>(ten) << mail(11), 3, {.seen = false}),
         {QStringLiteral("insert 0-0"),
          QStringLiteral("change 8 ") +
              roles({latestRole, messagesRole, Qt::AccessibleTextRole, unreadRole})}},
        {"the same rows grouped again say nothing", ten, ten, {}},
    };
    for (const Case& c : cases) {
        // A fresh model for each case, so no rows or signals carry over. With false there is no
        // extra row after the conversations.
        ConversationListModel m(false, nullptr);
        // Watches each signal and aborts the run when the model's signals and its contents
        // disagree, even if the logged events look right.
        QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::Fatal);
        // Filled before the Log exists, so only the signals of setThreads() are compared.
        m.resetThreads(grouped(c.before));
        Log log(m);
        const QList<ThreadPreview> after = grouped(c.after);
        m.setThreads(after);
        EXPECT_EQ(log.events, c.expected) << c.name;
        QList<MessageKey> want;
        for (const ThreadPreview& t : after)
            want << t.latest().key();
        // The right signals alone do not prove the right contents, so the final order is compared
        // with the new list too.
        EXPECT_EQ(latestKeys(m), want) << c.name << ": the rows end as the new list";
    }
}

TEST(ConversationListModel, ReorderedRowsMoveAndALongReorderResets) {
    // A row whose place changed with the same latest message moves (the list's order is the caller's).
    ConversationListModel m(false, nullptr);
    QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QList<ThreadPreview> rows = grouped(singles(5));
    m.resetThreads(rows);
    Log log(m);
    QList<ThreadPreview> moved = rows;
    // The rows are uids 5, 4, 3, 2, 1, so uid 2 goes to the top and the others keep their order.
    // One move must describe that, because a remove and an insert would make views lose the row's
    // selection.
    moved.move(3, 0);
    m.setThreads(moved);
    EXPECT_EQ(log.events, QStringList{QStringLiteral("move 3->0")});
    EXPECT_EQ(m.thread(0).latest().key(), rows[3].latest().key());

    // Reversing a long list would take hundreds of moves: it is shown afresh.
    QList<ThreadPreview> many = grouped(singles(600));
    m.resetThreads(many);
    // Drops both the earlier move and the reset just caused by filling the list, so that the next
    // check sees setThreads() alone.
    log.events.clear();
    std::reverse(many.begin(), many.end());
    m.setThreads(many);
    EXPECT_EQ(log.events, QStringList{QStringLiteral("reset")});
    EXPECT_EQ(m.thread(0).latest().key(), many[0].latest().key());
}

TEST(ConversationListModel, CallersThatKnowTheChangeSendItDirectly) {
    ConversationListModel m(false, nullptr);
    QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QList<MessageSummary> rows = singles(4);
    m.resetThreads(grouped(rows));
    Log log(m);
    // The rows start as uids 4, 3, 2, 1. After the insert they are 9, 8, 4, 3, 2, 1, so the remove
    // at row 5 takes uid 1 and the replacement at row 2 meets uid 4.
    m.insertThreads(0, grouped({mail(9), mail(8)}));
    m.removeThreads(5, 1);
    m.replaceThread(2, ThreadPreview({mail(4).withFlags({.starred = true})}));
    m.replaceThread(2, m.thread(2)); // the same row again: nothing
    // Five rows are left, 0..4, and the request covers 4..6. It is refused as a whole: row 4 is
    // not removed either, which the count of 5 below confirms.
    m.removeThreads(4, 3);           // past the end: nothing
    EXPECT_EQ(log.events,
              (QStringList{QStringLiteral("insert 0-1"), QStringLiteral("remove 5-5"),
                           QStringLiteral("change 2 ") +
                               roles({latestRole, messagesRole, Qt::AccessibleTextRole, starredRole})}));
    EXPECT_EQ(m.conversationCount(), 5);
    EXPECT_TRUE(m.index(2).data(starredRole).toBool());
}

TEST(ConversationListModel, StateChangesReachOnlyTheirRows) {
    // With true the model adds one more row after the conversations, so rowCount() is one above
    // conversationCount().
    ConversationListModel m(true, nullptr);
    QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QList<MessageSummary> rows = singles(4);
    // Uids 2 and 5 now share a conversation, dated by uid 5. The rows are therefore 5 with 2, then
    // 4, 3 and 1, with the tail on row 4.
    rows[1] = mail(2, QStringLiteral("pair"));
    rows << mail(5, QStringLiteral("pair")); // row 0: uids 5 and 2
    m.resetThreads(grouped(rows));
    ASSERT_EQ(m.conversationCount(), 4);
    EXPECT_EQ(m.rowCount(), 5) << "the tail row";
    EXPECT_EQ(rowKind(m.index(4)), RowKind::tail);
    Log log(m);

    // One state object is built up step by step and passed whole each time. The model has to
    // compare it with the last one and signal only the difference.
    ConversationListModel::State state;
    state.hasMore = true;
    // The load-more row is inserted at 4, before the tail, which moves to row 5.
    m.setState(state);
    EXPECT_EQ(rowKind(m.index(4)), RowKind::loadMore);
    state.loadingMore = true;
    m.setState(state);
    EXPECT_TRUE(m.index(4).data(loadingMoreRole).toBool());
    // The reader opened the older message of row 0: that conversation is the opened one.
    state.opened = rows[1].key();
    m.setState(state);
    EXPECT_TRUE(m.index(0).data(openedRole).toBool());
    EXPECT_FALSE(m.index(1).data(openedRole).toBool());
    state.pending = {MessageKey(work, QStringLiteral("INBOX"), 7, 3)};
    m.setState(state);
    EXPECT_TRUE(m.index(2).data(pendingRole).toBool());
    // A state equal to the current one must send nothing; the log below has no entry for this
    // call.
    m.setState(state); // nothing changed
    // Both fields are cleared in one call, and only the removal of row 4 is expected: a change
    // signal for a row about to go would be wasted.
    state.hasMore = false;
    state.loadingMore = false;
    m.setState(state);
    // The focused message is set apart from State, so moving the focus does not need the rest of
    // the state. Uid 1 is on row 3.
    m.setFocused(MessageKey(work, QStringLiteral("INBOX"), 7, 1));
    EXPECT_TRUE(m.index(3).data(focusedRole).toBool());
    // Seven calls and six events, in call order. Each change names only the roles it touches, so a
    // view need not repaint or reread the other parts of a row.
    EXPECT_EQ(log.events,
              (QStringList{QStringLiteral("insert 4-4"),
                           QStringLiteral("change 4 ") +
                               roles({Qt::DisplayRole, Qt::AccessibleTextRole, loadingMoreRole}),
                           QStringLiteral("change 0 ") + roles({openedRole, Qt::AccessibleDescriptionRole}),
                           QStringLiteral("change 2 ") + roles({pendingRole}), QStringLiteral("remove 4-4"),
                           QStringLiteral("change 3 ") + roles({focusedRole})}));
}

TEST(ConversationListModel, RowsAnswerTheirRoles) {
    ConversationListModel m(false, nullptr);
    // Uid 1 is read and unstarred, uid 2 unread and starred. They form one conversation, and
    // sender, subject, key and date must come from uid 2, the later one.
    QList<MessageSummary> rows{mail(1, QStringLiteral("t"), true), mail(2, QStringLiteral("t"), false, true)};
    m.resetThreads(grouped(rows));
    m.setAccounts({model::MailAccount(work, QStringLiteral("alex@vostel.test"), QStringLiteral("Work"), 3)});
    // A plain index is valid only while rows stay in place. It can be used again after setState()
    // below because that call changes how the row is shown, not where it is.
    const QModelIndex row = m.index(0);
    EXPECT_EQ(rowKind(row), RowKind::conversation);
    EXPECT_EQ(row.data(keyRole).value<MessageKey>(), rows[1].key());
    EXPECT_EQ(row.data(latestRole).value<MessageSummary>().key(), rows[1].key());
    EXPECT_EQ(row.data(messagesRole).value<QList<MessageSummary>>().size(), 2);
    EXPECT_EQ(row.data(senderNameRole).toString(), QStringLiteral("Sender 2"));
    EXPECT_EQ(row.data(subjectRole).toString(), QStringLiteral("Subject 2"));
    EXPECT_EQ(row.data(dateRole).toDateTime(), *rows[1].date());
    EXPECT_FALSE(row.data(dateTextRole).toString().isEmpty());
    EXPECT_TRUE(row.data(unreadRole).toBool());
    EXPECT_TRUE(row.data(starredRole).toBool());
    EXPECT_EQ(row.data(messageCountRole).toInt(), 2);
    EXPECT_EQ(row.data(countLineRole).toString(), QStringLiteral("2 messages in this view"));
    EXPECT_EQ(row.data(accountRole).value<model::MailAccount>().email(), QStringLiteral("alex@vostel.test"));
    EXPECT_EQ(row.data(accountColorRole).toInt(), 3);
    EXPECT_EQ(row.data(accountLineRole).toString(), QString()) << "one account: no address line";
    const auto thread = threadAt(row);
    ASSERT_TRUE(thread.has_value());
    EXPECT_EQ(thread->messages().size(), 2);
    EXPECT_FALSE(threadAt(QModelIndex()).has_value());

    // All other fields keep their defaults. The address line depends on the combined view: it was
    // empty for the same row and account a few lines above.
    ConversationListModel::State combined;
    combined.combined = true;
    m.setState(combined);
    EXPECT_EQ(row.data(accountLineRole).toString(), QStringLiteral("alex@vostel.test"));
    EXPECT_TRUE(row.data(combinedRole).toBool());
    // rowOf() matches only a row's latest message and gives -1 for an older one, while
    // rowHolding() finds the row through any message in it.
    EXPECT_EQ(m.rowOf(rows[1].key()), 0);
    EXPECT_EQ(m.rowOf(rows[0].key()), -1) << "not the latest of its row";
    EXPECT_EQ(m.rowHolding(rows[0].key()), 0);
}
