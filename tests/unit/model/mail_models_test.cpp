/*
 * Checks the mail data types: validation of addresses, keys and saved accounts, the failure
 * classes, message summaries and drafts, and above all the grouping of messages into
 * conversations. Small helpers build summaries with fixed dates and reduce grouped results to
 * lists of uids, so that expected conversations can be written as plain numbers. Grouping is
 * tested twice, on small cases worked out by hand and on 3,000 generated rows against a simple
 * second implementation. The random generator has a fixed seed, so each run sees the same rows.
 */
#include "app/model/mail_models.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <QSet>
#include <QTimeZone>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

using namespace vostel::model;
using nlohmann::ordered_json;

namespace {

// An address of exactly `length` characters: "a...a@example.com".
QString addressOfLength(int length) {
    // The domain part takes 12 characters, so a length of 254 gives 242 letters before it. Lengths
    // under 12 cannot be met.
    const QString domain = QStringLiteral("@example.com");
    return QString(length - domain.size(), u'a') + domain;
}

// Builds a summary from just what grouping and ordering look at. By default it has no Message-ID
// and no references and is already read.
MessageSummary row(QString account, QString folder, std::int64_t uidValidity, std::int64_t uid,
                   std::optional<QDateTime> date, QString messageId = {}, QStringList references = {},
                   bool seen = true) {
    MessageSummary::Fields f;
    f.key = MessageKey(std::move(account), std::move(folder), uidValidity, uid);
    f.date = std::move(date);
    f.messageId = std::move(messageId);
    f.references = std::move(references);
    f.seen = seen;
    return MessageSummary(std::move(f));
}

// Noon UTC on a day of March 2024, so a higher day number means a newer message.
QDateTime at(int day) {
    return QDateTime(QDate(2024, 3, day), QTime(12, 0), Qt::UTC);
}

// The uids of each conversation, in result order.
QList<QList<std::int64_t>> uidsOf(const QList<ThreadPreview>& threads) {
    QList<QList<std::int64_t>> out;
    for (const auto& t : threads) {
        QList<std::int64_t> uids;
        for (const auto& m : t.messages())
            uids.push_back(m.key().uid());
        out.push_back(uids);
    }
    return out;
}

} // namespace

TEST(Checks, ValidEmail) {
    struct Case {
        QString text;
        bool valid;
    };
    // The whole address may have 254 characters; the first case shows that a part before the "@"
    // of 242 is accepted. The last label needs 2 to 63 characters, and no label may start or end
    // with a hyphen. Surrounding white space is an error and is not trimmed. The final line feed
    // has its own case because "$" in a regular expression can also match just before one.
    const Case cases[] = {
        {addressOfLength(254), true},
        {addressOfLength(255), false},
        {"ann@example.com", true},
        {"A.B-c+tag`{|}~!#$%&'*/=?^_@Sub.Example-Host.COM", true},
        {"ann@example.com ", false},
        {" ann@example.com", false},
        {"ann@example.com\t", false},
        {"ann@example.com\n", false},
        {"ann@-example.com", false},
        {"ann@.example.com", false},
        {"ann@example.c", false},
        {"ann@example." + QString(63, u'c'), true},
        {"ann@example." + QString(64, u'c'), false},
        {"ann@localhost", false},
        {"ann@exa_mple.com", false},
        {"annexample.com", false},
        {"@example.com", false},
        {"ann@@example.com", false},
        {"ann@example-.com", false},
        {QString::fromUtf8("änn@example.com"), false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validEmail(c.text), c.valid) << c.text.toStdString();
}

TEST(Checks, HasControls) {
    struct Case {
        QString text;
        bool controls;
    };
    // Controls here are the characters up to U+001F and U+007F. U+0080 is not counted, and "~",
    // just below U+007F, marks the other edge.
    const Case cases[] = {
        {"line\nfeed", true},
        {QString("nul") + QChar(u'\0'), true},
        {QString("del") + QChar(u'\x7f'), true},
        {QString("x") + QChar(u'\x1f'), true},
        {QString("c1 ") + QChar(u'\x80'), false},
        {QString::fromUtf8("Привет, 世界"), false},
        {"", false},
        {"plain text ~", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hasControls(c.text), c.controls) << c.text.toStdString();
}

TEST(Failures, CarryTheirTextAndKind) {
    // Catching the base class by reference shows that callers can handle each specific failure as
    // a MailFailure and still get its text, both as a QString and through what().
    try {
        throw StaleMailbox();
    } catch (const MailFailure& f) {
        EXPECT_EQ(f.message(), "This folder changed. Refresh it before trying again.");
        EXPECT_STREQ(f.what(), "This folder changed. Refresh it before trying again.");
    }
    try {
        throw SendUncertain();
    } catch (const MailFailure& f) {
        EXPECT_EQ(f.message(),
                  "The connection ended before sending was confirmed. The message may have been sent. "
                  "Check Sent before sending it again.");
    }
    // The curly apostrophe is outside ASCII, so this shows that what() holds the text as UTF-8.
    const MailboxReauthenticationRequired r(QString::fromUtf8("Sign in to this mailbox again. ’"));
    EXPECT_EQ(r.message(), QString::fromUtf8("Sign in to this mailbox again. ’"));
    EXPECT_EQ(QByteArray(r.what()), QString::fromUtf8("Sign in to this mailbox again. ’").toUtf8());
    EXPECT_EQ(toString(FolderKind::inbox), "FolderKind.inbox");
    EXPECT_EQ(toString(FolderKind::custom), "FolderKind.custom");
    EXPECT_EQ(toString(MailFilter::starred), "MailFilter.starred");
    // The order of the enumerators matters, since kinds are compared with "<": inbox comes before
    // drafts, and custom comes after trash.
    EXPECT_LT(FolderKind::inbox, FolderKind::drafts);
    EXPECT_LT(FolderKind::trash, FolderKind::custom);
}

TEST(MessageKeys, EqualityHashAndContainers) {
    // All four parts take part in equality. The same uid under another uidValidity is a different
    // message, because a server that changes that value may hand out its uids afresh.
    const MessageKey a("acc", "INBOX", 7, 42);
    const MessageKey same("acc", "INBOX", 7, 42);
    const MessageKey otherGeneration("acc", "INBOX", 8, 42);
    EXPECT_EQ(a, same);
    EXPECT_NE(a, otherGeneration);
    EXPECT_NE(a, MessageKey("acc", "INBOX", 7, 43));
    EXPECT_NE(a, MessageKey("acc", "Sent", 7, 42));
    EXPECT_NE(a, MessageKey("acd", "INBOX", 7, 42));
    // Equal keys must have equal hashes, or the containers below would miss them. Unequal keys are
    // not required to differ in hash, so that is not tested.
    EXPECT_EQ(qHash(a), qHash(same));
    EXPECT_EQ(std::hash<MessageKey>()(a), std::hash<MessageKey>()(same));

    // The two equal keys collapse into one, leaving two entries. In the map below, the second
    // assignment reaches the same entry and replaces 1 with 2.
    QSet<MessageKey> set{a, same, otherGeneration};
    EXPECT_EQ(set.size(), 2);
    QHash<MessageKey, int> hash;
    hash[a] = 1;
    hash[same] = 2;
    EXPECT_EQ(hash.size(), 1);
    EXPECT_EQ(hash.value(a), 2);
    std::unordered_map<MessageKey, int> map{{a, 1}};
    EXPECT_EQ(map.count(same), 1u);
    EXPECT_EQ(map.count(otherGeneration), 0u);
    std::unordered_set<MessageKey> uset{a, same};
    EXPECT_EQ(uset.size(), 1u);
}

TEST(MessageKeys, Validity) {
    struct Case {
        MessageKey key;
        bool valid;
    };
    // A usable key needs an account, a folder path without control characters, and a uidValidity
    // and uid that are both above zero.
    const Case cases[] = {
        {{"acc", "INBOX", 1, 1}, true},    {{"", "INBOX", 1, 1}, false},    {{"acc", "", 1, 1}, false},
        {{"acc", "IN\nBOX", 1, 1}, false}, {{"acc", "INBOX", 0, 1}, false}, {{"acc", "INBOX", 1, 0}, false},
        {{"acc", "INBOX", -1, 1}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.key.isValid(), c.valid) << c.key.folderPath().toStdString() << c.key.uidValidity();
}

TEST(Summaries, WithFlagsChangesOnlyTheGivenFlags) {
    MessageSummary::Fields f;
    f.key = MessageKey("acc", "INBOX", 1, 5);
    f.subject = "Hello";
    f.seen = false;
    f.starred = true;
    f.references = {"<a@x>"};
    const MessageSummary s(f);

    // With no flag given nothing changes, but the result still has fields of its own, as the
    // address comparison below shows.
    const MessageSummary same = s.withFlags();
    EXPECT_EQ(same.key(), s.key());
    EXPECT_EQ(same.subject(), "Hello");
    EXPECT_FALSE(same.seen());
    EXPECT_TRUE(same.starred());
    EXPECT_NE(&same.fields(), &s.fields()) << "withFlags() must give a separate summary";

    const MessageSummary read = s.withFlags({.seen = true});
    EXPECT_TRUE(read.seen());
    EXPECT_TRUE(read.starred());
    EXPECT_FALSE(s.seen()) << "the original is unchanged";
    // Passing false has to differ from passing nothing: here starred is cleared, while seen, which
    // is not given, keeps its old value.
    const MessageSummary unstarred = s.withFlags({.starred = false});
    EXPECT_FALSE(unstarred.seen());
    EXPECT_FALSE(unstarred.starred());
    EXPECT_EQ(unstarred.references(), QStringList{"<a@x>"});
}

TEST(Drafts, HasContent) {
    // Fields holding nothing but spaces, tabs or line breaks count as empty. One attachment is
    // enough to give the draft content, even with all the text blank.
    ComposeDraft blank("acc", {.to = "  ", .cc = "\n", .bcc = "\t", .subject = " \r\n", .body = "\n\n  "});
    EXPECT_FALSE(blank.hasContent());
    blank.attachments.push_back(MailAttachment("a.txt", "application/octet-stream", "x"));
    EXPECT_TRUE(blank.hasContent());

    // A draft made from plain fields answers nothing, so its reply id is absent and its references
    // are empty.
    ComposeDraft withBody("acc", {.body = " hi "});
    EXPECT_TRUE(withBody.hasContent());
    EXPECT_FALSE(withBody.replyToMessageId.has_value());
    EXPECT_TRUE(withBody.references.isEmpty());
    // Each address field counts, including one that the other recipients do not see.
    EXPECT_TRUE(ComposeDraft("acc", {.bcc = "b@example.com"}).hasContent());
}

TEST(AccountJson, RoundTripAndKeyOrder) {
    // The exact text is compared, so the order of the keys is part of the check. ordered_json
    // keeps the order of insertion; the default json type would sort the keys and put color first.
    const MailAccount acc("0123456789abcdef0123456789abcdef", "ann@example.com", "Work", 5);
    EXPECT_EQ(
        acc.toJson().dump(),
        R"({"id":"0123456789abcdef0123456789abcdef","email":"ann@example.com","label":"Work","color":5})");
    const MailAccount back = MailAccount::fromJson(acc.toJson());
    EXPECT_EQ(back.id(), acc.id());
    EXPECT_EQ(back.email(), acc.email());
    EXPECT_EQ(back.label(), acc.label());
    EXPECT_EQ(back.color(), 5);
}

TEST(AccountJson, FromJsonChecks) {
    const std::string id = "\"0123456789abcdef0123456789abcdef\"";
    // The arguments are raw JSON, quotes included, so that a case can put a number or null where a
    // string belongs.
    auto object = [&](const std::string& idText, const std::string& email, const std::string& label,
                      const std::string& color, const std::string& extra = "") {
        return "{\"id\":" + idText + ",\"email\":" + email + ",\"label\":" + label + ",\"color\":" + color +
               extra + "}";
    };
    struct Case {
        std::string json;
        bool accepted;
    };
    const std::string ok = "\"ann@example.com\"";
    // The id must be exactly 32 lower-case hex digits, and the label may have up to 80 characters,
    // none of them a control. The color must be an integer from 0 to 5: "5.0" and "1e0" parse as
    // floating point and are refused despite their whole values. The 20-digit number is the
    // largest unsigned 64-bit value, which would turn into -1 if narrowed to a signed type before
    // the range check. Unknown keys are ignored and the key order is free, but a missing key is an
    // error.
    const Case cases[] = {
        {object(id, ok, "\"\"", "0"), true},
        {object(id, ok, "\"" + std::string(80, 'L') + "\"", "5"), true},
        {object(id, "\"Ann@Example.com\"", "\"x\"", "3"), true},
        {object(id, ok, "\"x\"", "1", ",\"unknown\":[1,2]"), true},
        {"{\"color\":2,\"label\":\"x\",\"email\":" + ok + ",\"id\":" + id + "}", true},
        {object(id, ok, "\"x\"", "6"), false},
        {object(id, ok, "\"x\"", "-1"), false},
        {object(id, ok, "\"x\"", "\"5\""), false},
        {object(id, ok, "\"x\"", "5.0"), false},
        {object(id, ok, "\"x\"", "1e0"), false},
        {object(id, ok, "\"x\"", "18446744073709551615"), false},
        {object(id, ok, "\"x\"", "null"), false},
        {object("\"0123456789ABCDEF0123456789abcdef\"", ok, "\"x\"", "1"), false},
        {object("\"0123456789abcdef0123456789abcde\"", ok, "\"x\"", "1"), false},
        {object("\"0123456789abcdef0123456789abcdef\\n\"", ok, "\"x\"", "1"), false},
        {object("7", ok, "\"x\"", "1"), false},
        {object(id, "\"ann@example\"", "\"x\"", "1"), false},
        {object(id, "\" ann@example.com\"", "\"x\"", "1"), false},
        {object(id, ok, "\"" + std::string(81, 'L') + "\"", "1"), false},
        {object(id, ok, "\"tab\\there\"", "1"), false},
        {object(id, ok, "null", "1"), false},
        {"{\"id\":" + id + ",\"email\":" + ok + ",\"color\":1}", false},
        {"[]", false},
    };
    for (const auto& c : cases) {
        // Parsing happens outside the expectations, so a mistyped case fails the test instead of
        // passing as a rejected account.
        const auto json = ordered_json::parse(c.json);
        // Rejection must arrive as InvalidSavedAccount. A type error from the JSON library
        // escaping from fromJson would fail the check.
        if (c.accepted)
            EXPECT_NO_THROW(MailAccount::fromJson(json)) << c.json;
        else
            EXPECT_THROW(MailAccount::fromJson(json), InvalidSavedAccount) << c.json;
    }
    // 80 UTF-16 units of a non-Latin label are fine; the check counts units, not bytes.
    const auto cyrillic =
        ordered_json::parse(object(id, ok, "\"" + QString(80, QChar(0x0416)).toStdString() + "\"", "0"));
    // The letter U+0416 takes two bytes in UTF-8, so this label has 160 bytes but 80 units.
    EXPECT_EQ(MailAccount::fromJson(cyrillic).label().size(), 80);
    try {
        MailAccount::fromJson(ordered_json::parse("{}"));
        // Reached only if nothing was thrown; without it, a missing exception would go unnoticed.
        FAIL();
    } catch (const InvalidSavedAccount& e) {
        EXPECT_STREQ(e.what(), "Invalid saved account.");
    }
}

TEST(Ordering, CompareMessagesNewestFirst) {
    // A negative result puts the first message ahead, so newer messages compare as smaller. A
    // message without a date is treated as dated at the epoch: it ties with time 0, follows
    // anything later and still precedes a message from a minute before 1970.
    const auto newer = row("a", "INBOX", 1, 1, at(2));
    const auto older = row("a", "INBOX", 1, 2, at(1));
    const auto undated = row("a", "INBOX", 1, 3, std::nullopt);
    const auto epoch = row("a", "INBOX", 1, 4, QDateTime::fromSecsSinceEpoch(0, Qt::UTC));
    const auto beforeEpoch = row("a", "INBOX", 1, 5, QDateTime::fromSecsSinceEpoch(-60, Qt::UTC));
    EXPECT_LT(compareMessages(newer, older), 0);
    EXPECT_GT(compareMessages(older, newer), 0);
    EXPECT_EQ(compareMessages(newer, newer), 0);
    EXPECT_GT(compareMessages(undated, older), 0);
    EXPECT_EQ(compareMessages(undated, epoch), 0);
    EXPECT_LT(compareMessages(undated, beforeEpoch), 0);
    // Same instant written with another offset.
    const auto sameInstant = row("a", "INBOX", 1, 6, at(2).toOffsetFromUtc(3600));
    // 12:00 UTC and 13:00 at an offset of one hour are the same moment, so the comparison must use
    // the instant and not the clock reading.
    EXPECT_EQ(compareMessages(newer, sameInstant), 0);
}

TEST(Threads, Grouping) {
    struct Case {
        const char* name;
        QList<MessageSummary> input;
        QList<QList<std::int64_t>> expected;
    };
    const QString root = "<root@x>";
    // Members are listed newest first, and conversations are ordered by their newest member. In
    // the undated case, message 4 has no date but refers to message 2 and so follows it into the
    // first conversation. Message 3, dated one second after the epoch, then comes before message
    // 1, which has no date and counts as time 0.
    const Case cases[] = {
        {"empty", {}, {}},
        {"a message and two replies, in any input order",
         {row("a", "INBOX", 1, 2, at(3), "<r1@x>", {root}), row("a", "INBOX", 1, 1, at(1), root),
          row("a", "INBOX", 1, 3, at(5), "<r2@x>", {root, "<r1@x>"})},
         {{3, 2, 1}}},
        {"no references and no message id stay apart",
         {row("a", "INBOX", 1, 1, at(1)), row("a", "INBOX", 1, 2, at(2))},
         {{2}, {1}}},
        {"same root in another folder or another uidvalidity or account",
         {row("a", "INBOX", 1, 1, at(1), "", {root}), row("a", "Archive", 1, 2, at(2), "", {root}),
          row("a", "INBOX", 2, 3, at(3), "", {root}), row("b", "INBOX", 1, 4, at(4), "", {root})},
         {{4}, {3}, {2}, {1}}},
        {"reply joins only a root parent",
         // 1 is a root; 2 answers it (In-Reply-To turned into its first reference); 3 has its own
         // references, so 4 answering 3 lands under 4's first reference, 3's id, not 3's root.
         {row("a", "INBOX", 1, 1, at(1), "<p@x>"), row("a", "INBOX", 1, 2, at(2), "<c@x>", {"<p@x>"}),
          row("a", "INBOX", 1, 3, at(3), "<q@x>", {"<z@x>"}),
          row("a", "INBOX", 1, 4, at(4), "<d@x>", {"<q@x>"})},
         {{4}, {3}, {2, 1}}},
        {"undated messages sort after 1970 and last",
         {row("a", "INBOX", 1, 1, std::nullopt, "<u@x>"), row("a", "INBOX", 1, 2, at(1), "<v@x>"),
          row("a", "INBOX", 1, 3, QDateTime::fromSecsSinceEpoch(1, Qt::UTC), "<w@x>"),
          row("a", "INBOX", 1, 4, std::nullopt, "", {"<v@x>"})},
         {{2, 4}, {3}, {1}}},
        {"a Message-ID spelled like a UID root shares that root",
         {row("a", "INBOX", 1, 7, at(1)), row("a", "INBOX", 1, 8, at(2), "uid:7")},
         {{8, 7}}},
    };
    for (const auto& c : cases) {
        const QList<MessageSummary> before = c.input;
        // groupThreads must leave the caller's list in its own order; the loop below compares it
        // key by key.
        const auto threads = groupThreads(c.input);
        EXPECT_EQ(uidsOf(threads), c.expected) << c.name;
        ASSERT_EQ(c.input.size(), before.size());
        for (qsizetype i = 0; i < before.size(); ++i)
            EXPECT_EQ(c.input[i].key(), before[i].key()) << c.name << ": input changed";
    }
}

// The grouping written the plain way (joined text keys), to check the real one against on many
// rows: shared and unshared strings, more folders than any shortcut remembers, all three roots.
QList<QList<std::int64_t>> groupedTheSlowWay(const QList<MessageSummary>& input) {
    QHash<QString, qsizetype> index;
    QList<QList<MessageSummary>> groups;
    for (const auto& m : input) {
        // The root that ties a conversation together is the first reference, else the message's
        // own Message-ID, else a text made from its uid. A first message and its replies meet
        // because its Message-ID is their first reference.
        QString root = !m.references().isEmpty()  ? m.references().first()
                       : !m.messageId().isEmpty() ? m.messageId()
                                                  : "uid:" + QString::number(m.key().uid());
        // The zero characters keep neighbouring parts apart: without them, "a" with "bc" and "ab"
        // with "c" would give the same key.
        const QString key = m.key().accountId() + QChar(u'\0') + m.key().folderPath() + QChar(u'\0') +
                            QString::number(m.key().uidValidity()) + QChar(u'\0') + root;
        // The map stores positions in groups. A new group receives its first message right away,
        // so no group is empty when first() is called on it later.
        if (!index.contains(key)) {
            index.insert(key, groups.size());
            groups.push_back({});
        }
        groups[index[key]].push_back(m);
    }
    auto newer = [](const MessageSummary& a, const MessageSummary& b) { return compareMessages(a, b) < 0; };
    // The groups have to be sorted inside before they are sorted among themselves, because the
    // outer comparison takes the first member to be the newest.
    for (auto& g : groups)
        std::sort(g.begin(), g.end(), newer);
    std::sort(groups.begin(), groups.end(),
              [&](const auto& a, const auto& b) { return newer(a.first(), b.first()); });
    QList<QList<std::int64_t>> out;
    for (const auto& g : groups) {
        QList<std::int64_t> uids;
        for (const auto& m : g)
            uids.push_back(m.key().uid());
        out.push_back(uids);
    }
    return out;
}

TEST(Threads, AgreesWithThePlainAlgorithmOnManyRows) {
    // The fixed seed makes a failure repeatable.
    QRandomGenerator rng(7);
    const QStringList sharedAccounts{"acc-a", "acc-b", "acc-c"};
    QList<MessageSummary> rows;
    for (int i = 0; i < 3000; ++i) {
        // Half the rows share their account and folder strings, half carry equal but separate copies.
        const int a = static_cast<int>(rng.bounded(3));
        const QString account = rng.bounded(2) ? sharedAccounts[a] : QString("acc-") + QChar(u'a' + a);
        // 3 accounts, 20 folders and 2 uidValidity values give 120 combinations, so the same root
        // text often turns up in mailboxes that must stay apart.
        const QString folder = QString("F%1").arg(rng.bounded(20));
        const std::int64_t uidValidity = 1 + rng.bounded(2);
        const int kind = static_cast<int>(rng.bounded(4));
        const QString root = QString("<r%1@x>").arg(rng.bounded(300));
        QStringList refs;
        QString messageId;
        // Kinds 0 and 1 draw from the same 300 roots, so replies meet first messages. The second
        // reference is the same in each reply, so using it by mistake would merge unrelated
        // conversations. Kind 2 writes Message-IDs that can equal the uid roots of kind 3, as in
        // the "uid:7" case above.
        if (kind == 0)
            refs = {root, "<other@x>"};
        else if (kind == 1)
            messageId = root;
        else if (kind == 2)
            messageId = QString("uid:%1").arg(rng.bounded(50));
        // kind 3: no references, no Message-ID
        const std::optional<QDateTime> date =
            i % 97 == 0 ? std::nullopt
                        : std::optional<QDateTime>(
                              QDateTime::fromSecsSinceEpoch(1000000 + i * 7 % 3001 * 60, Qt::UTC));
        // The remainder is taken before multiplying by 60. Since 7 and 3001 have no common factor,
        // dated rows get distinct times, and ties arise only among the undated ones, where i is a
        // multiple of 97. Uids run from 1 to 60, so they can repeat.
        rows.push_back(row(account, folder, uidValidity, 1 + rng.bounded(60), date, messageId, refs));
    }
    // Order among equal dates is undefined, so compare the conversations as sets of members.
    const auto expected = groupedTheSlowWay(rows);
    const auto actual = uidsOf(groupThreads(rows));
    // Stops here on a different count, which is easier to read than a mismatch between two long
    // lists.
    ASSERT_EQ(actual.size(), expected.size());
    // Sorts the members first and the groups second, since the groups are compared by their
    // members. Repeated uids are kept, so a lost or doubled row still shows.
    auto asSets = [](QList<QList<std::int64_t>> groups) {
        for (auto& g : groups)
            std::sort(g.begin(), g.end());
        std::sort(groups.begin(), groups.end());
        return groups;
    };
    EXPECT_EQ(asSets(actual), asSets(expected));
}

TEST(Threads, LatestAndUnread) {
    // Messages 1 to 3 share the root <p@x>, and the newest of them, from day 5, puts that
    // conversation ahead of message 4 from day 2. A single unseen member makes the whole
    // conversation unread.
    const auto threads = groupThreads({row("a", "INBOX", 1, 1, at(1), "<p@x>", {}, false),
                                       row("a", "INBOX", 1, 2, at(5), "<c@x>", {"<p@x>"}, true),
                                       row("a", "INBOX", 1, 3, at(3), "<d@x>", {"<p@x>"}, true),
                                       row("a", "INBOX", 1, 4, at(2), "<e@x>", {}, true)});
    ASSERT_EQ(threads.size(), 2);
    EXPECT_EQ(threads[0].latest().key().uid(), 2);
    EXPECT_TRUE(threads[0].unread()) << "only the oldest member is unseen";
    EXPECT_FALSE(threads[1].unread());
    // A preview needs at least one message, as latest() would otherwise have nothing to return.
    EXPECT_THROW(ThreadPreview({}), std::invalid_argument);
}
