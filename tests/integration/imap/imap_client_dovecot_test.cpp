// The IMAP client against the sandbox Dovecot: every command the application sends, escaping of
// awkward passwords and search text, modified UTF-7 folder names in both directions.
#include "sandbox_helpers.h"

#include "app/net/imap/imap_client.h"
#include "support/async_test.h"

#include <gtest/gtest.h>

using namespace vostel;
using imap::ImapClient;
using imap::ImapError;
using namespace std::chrono_literals;

namespace {

const QString host = QStringLiteral("mail.vostel.test");
// BODY.PEEK reads the headers without setting \Seen, so fetching leaves the shared sandbox
// mailboxes as they were. The text inside the brackets is also the name under which section()
// finds the data.
const QByteArray items = "(UID FLAGS RFC822.SIZE ENVELOPE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID "
                         "REFERENCES IN-REPLY-TO)])";

// Each call gives a client with a connection of its own on the implicit TLS port, not yet logged
// in, so tests can't disturb each other's session state.
std::unique_ptr<ImapClient> connected() {
    auto c = std::make_unique<ImapClient>(20s, 30s);
    test::run(c->connectToHost(host, 993, 20s));
    return c;
}

std::unique_ptr<ImapClient> loggedIn(const test::SandboxUser& user) {
    auto c = connected();
    test::run(c->login(user.email, user.password));
    return c;
}

// A missing UID becomes 0, which IMAP never assigns, so the comparison fails visibly instead of
// reading an empty optional.
QList<qint64> uidsOf(const QList<imap::FetchedMessage>& messages) {
    QList<qint64> out;
    for (const auto& m : messages)
        out << m.uid.value_or(0);
    return out;
}

} // namespace

TEST(ImapClientDovecot, LoginListSelectFetchSearch) {
    auto c = connected();
    EXPECT_TRUE(c->isConnected());
    EXPECT_FALSE(c->isLoggedIn());
    const auto alice = test::sandboxUser("alice@vostel.test");
    test::run(c->login(alice.email, alice.password));
    EXPECT_TRUE(c->isLoggedIn());

    const auto boxes = test::run(c->list());
    // Path and name are joined by a slash; for a top-level folder they are equal, which gives
    // "Sent/Sent".
    QStringList described;
    for (const auto& b : boxes)
        if (b.hasFlag("\\Sent") || b.path == "INBOX")
            described << b.path + '/' + b.name;
    EXPECT_TRUE(described.contains("INBOX/INBOX"));
    EXPECT_TRUE(described.contains("Sent/Sent"));

    const auto inbox = test::run(c->select("INBOX"));
    ASSERT_TRUE(inbox.uidValidity);
    EXPECT_GT(*inbox.uidValidity, 0);
    // More than three messages are needed: the range 2 to 3 and the index all[2] below depend on
    // it.
    ASSERT_GT(inbox.exists, 3);
    EXPECT_FALSE(inbox.readOnly);
    EXPECT_TRUE(inbox.permanentFlags.contains("\\Seen"));

    // With no upper end the range runs to the last message, so the count has to equal what SELECT
    // reported.
    const auto all = test::run(c->fetch(1, std::nullopt, items));
    ASSERT_EQ(all.size(), inbox.exists);
    for (const auto& m : all) {
        EXPECT_TRUE(m.uid && m.envelope && m.body && m.size && m.flags);
        EXPECT_TRUE(m.section("HEADER.FIELDS (MESSAGE-ID REFERENCES IN-REPLY-TO)"));
    }
    // Both ends are included, so 2 to 3 gives two messages, the first with sequence number 2.
    const auto window = test::run(c->fetch(2, 3, "(UID FLAGS)"));
    ASSERT_EQ(window.size(), 2);
    EXPECT_EQ(window[0].sequence, 2);

    // The UIDs are asked for back to front, yet the result is expected in mailbox order.
    const auto byUid = test::run(c->uidFetch({*all[2].uid, *all[0].uid}, "(UID RFC822.SIZE)"));
    EXPECT_EQ(uidsOf(byUid), (QList<qint64>{*all[0].uid, *all[2].uid}));

    // Non-ASCII search text goes as a UTF-8 literal; Dovecot decodes encoded-word subjects.
    const auto found = test::run(c->uidSearch(imap::SearchKey::text(QString::fromUtf8("Grüße"))));
    ASSERT_FALSE(found.isEmpty());
    const auto hit = test::run(c->uidFetch(found, "(UID ENVELOPE)"));
    ASSERT_EQ(hit.size(), found.size());
    // The subject may arrive as raw UTF-8 or as an encoded word. In the latter ü is the bytes C3
    // BC and ß is C3 9F, hence the first spelling.
    EXPECT_TRUE(hit[0].envelope->subject.contains("Gr=C3=BC=C3=9Fe") ||
                hit[0].envelope->subject.contains("Grüße"));
    // No hits is an empty list, not an error.
    EXPECT_TRUE(test::run(c->uidSearch(imap::SearchKey::text("no such words anywhere 4711"))).isEmpty());

    test::run(c->logout());
    EXPECT_FALSE(c->isConnected());
}

TEST(ImapClientDovecot, ExamineIsReadOnly) {
    auto c = loggedIn(test::sandboxUser("bob@vostel.test"));
    const auto inbox = test::run(c->examine("INBOX"));
    EXPECT_TRUE(inbox.readOnly);
    EXPECT_TRUE(inbox.uidValidity.has_value());
}

TEST(ImapClientDovecot, RejectedLoginIsItsOwnKindAndTheLineStaysUsable) {
    auto c = connected();
    const auto bob = test::sandboxUser("bob@vostel.test");
    try {
        // One extra letter makes the password wrong. The second login below uses the same
        // connection, so the refusal must not have closed it.
        test::run(c->login(bob.email, bob.password + "x"));
        FAIL() << "login accepted";
    } catch (const ImapError& e) {
        EXPECT_EQ(e.kind(), ImapError::Kind::LoginRejected);
    }
    EXPECT_TRUE(c->isConnected());
    EXPECT_FALSE(c->isLoggedIn());
    test::run(c->login(bob.email, bob.password));
    EXPECT_TRUE(c->isLoggedIn());
}

TEST(ImapClientDovecot, AwkwardPasswordsGoQuotedOrAsLiterals) {
    // The first password is plain ASCII with a quote, a backslash and something that looks like a
    // literal's length; it fits a quoted string. The second has non-ASCII letters and needs a
    // literal.
    for (const QString& password : {QStringLiteral("pa\"ss\\word {5}"), QString::fromUtf8("pässwörd\\\"€")}) {
        SCOPED_TRACE(password.toStdString());
        // The lengths, 14 and 11, keep the two addresses apart.
        const QString email = QStringLiteral("awkward%1@vostel.test").arg(password.size());
        test::sandboxControl("POST", "/users",
                             {{"email", email.toStdString()}, {"password", password.toStdString()}});
        auto c = connected();
        test::run(c->login(email, password));
        EXPECT_TRUE(c->isLoggedIn());
    }
}

TEST(ImapClientDovecot, FolderNamesRoundTripThroughModifiedUtf7) {
    const auto carol = test::sandboxUser("carol@vostel.test");
    // Covers the hierarchy separator, letters outside ASCII and the ampersand, which is the escape
    // character of modified UTF-7.
    const QString path = QString::fromUtf8("Entwürfe/Ärger & Co");
    test::putMail(carol.email, path, test::simpleMessage("x", "<utf7@x>", "Mon, 1 Jan 2024 10:00:00 +0000"));
    auto c = loggedIn(carol);
    const auto boxes = test::run(c->list());
    const imap::ListedMailbox* found = nullptr;
    for (const auto& b : boxes)
        if (b.path == path)
            found = &b;
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, QString::fromUtf8("Ärger & Co"));
    // ü is U+00FC and becomes &APw-, Ä is U+00C4 and becomes &AMQ-, and a plain & becomes &-. The
    // slash stays as it is.
    EXPECT_EQ(found->encodedPath, "Entw&APw-rfe/&AMQ-rger &- Co");
    const auto folder = test::run(c->select(path));
    EXPECT_EQ(folder.exists, 1);
}

TEST(ImapClientDovecot, StoreMoveAndAppend) {
    const auto carol = test::sandboxUser("carol@vostel.test");
    test::putMail(carol.email, "INBOX",
                  test::simpleMessage("to be moved", "<move@x>", "Mon, 1 Jan 2024 10:00:00 +0000"));
    auto c = loggedIn(carol);
    auto inbox = test::run(c->select("INBOX"));
    const auto uids = test::run(c->uidSearch("ALL"));
    ASSERT_FALSE(uids.isEmpty());
    // New mail gets the highest UID, so the last hit is taken as the message just delivered.
    const qint64 uid = uids.last();

    test::run(c->uidStore({uid}, ImapClient::FlagChange::Add, {"\\Flagged", "\\Seen"}));
    auto flags = test::run(c->uidFetch({uid}, "(UID FLAGS)"));
    ASSERT_EQ(flags.size(), 1);
    EXPECT_TRUE(flags[0].hasFlag("\\Flagged") && flags[0].hasFlag("\\Seen"));
    // Removing one flag must leave the other: \Seen is still expected afterwards.
    test::run(c->uidStore({uid}, ImapClient::FlagChange::Remove, {"\\Flagged"}));
    flags = test::run(c->uidFetch({uid}, "(UID FLAGS)"));
    EXPECT_FALSE(flags[0].hasFlag("\\Flagged"));
    EXPECT_TRUE(flags[0].hasFlag("\\Seen"));

    test::run(c->uidMove({uid}, "Archive"));
    // A UID that has left the folder gives an empty answer, not a failure.
    EXPECT_TRUE(test::run(c->uidFetch({uid}, "(UID FLAGS)")).isEmpty());
    // At least one, because the folder may hold mail from earlier moves.
    EXPECT_EQ(test::run(c->examine("Archive")).exists >= 1, true);

    // The body has non-ASCII text and a line with a lone dot. A literal is measured in bytes, so
    // neither may be altered on the way.
    const QByteArray draft = test::simpleMessage("=?UTF-8?Q?Entwurf_=C3=BC?=", "<draft@x>",
                                                 "Mon, 1 Jan 2024 10:00:00 +0000", "Grüße\r\n.\r\n");
    // Counting first lets the test run on a Drafts folder that already has mail.
    const qint64 before = test::run(c->examine("Drafts")).exists;
    test::run(c->append("Drafts", {"\\Draft", "\\Seen"}, draft));
    const auto drafts = test::run(c->select("Drafts"));
    EXPECT_EQ(drafts.exists, before + 1);
    // The appended message is the last one, so its sequence number equals the new count.
    const auto stored =
        test::run(c->fetch(drafts.exists, drafts.exists, "(UID FLAGS RFC822.SIZE BODY.PEEK[])"));
    ASSERT_EQ(stored.size(), 1);
    EXPECT_TRUE(stored[0].hasFlag("\\Draft"));
    EXPECT_EQ(stored[0].size, draft.size());
    ASSERT_TRUE(stored[0].section(""));
    // The empty section name stands for the whole message, compared byte for byte.
    EXPECT_EQ(stored[0].section("")->data, draft);
    (void)inbox;
}

TEST(ImapClientDovecot, RefusedCommandKeepsTheConnection) {
    auto c = loggedIn(test::sandboxUser("bob@vostel.test"));
    try {
        test::run(c->select("No such folder"));
        FAIL() << "selected";
    } catch (const ImapError& e) {
        EXPECT_EQ(e.kind(), ImapError::Kind::Rejected);
    }
    EXPECT_TRUE(c->isLoggedIn());
    // A working SELECT shows that the refusal left client and server in step.
    EXPECT_TRUE(test::run(c->select("INBOX")).uidValidity.has_value());
}
