// The gateway as the application runs it, against the sandbox provider: webmail admission over
// HTTPS, IMAP to Dovecot. Folders and their roles, listing with filters and non-ASCII search,
// paging while the folder changes, and two accounts at once.
#include "integration/imap/sandbox_helpers.h"

#include "app/net/imap/imap_client.h"
#include "app/services/account_vault/account_vault.h"
#include "app/services/admission/native_admission.h"
#include "app/services/mail_gateway/provider_mail_gateway.h"
#include "support/async_test.h"
#include "support/memory_secret_store.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace vostel;
using services::ProviderMailGateway;
using namespace std::chrono_literals;

namespace {

// Each test builds its own App, so sessions are not shared between tests. Members are constructed
// in the order written and destroyed in reverse: the vault is built over the store, the admission
// service over the vault, and the gateway over both. Keep this order when adding a service.
struct App {
    test::MemorySecretStore store;
    services::SecureAccountVault vault{store};
    services::NativeAdmissionService admission{vault};
    ProviderMailGateway gateway{admission, vault};

    // The services close while all members are still alive: first the gateway's sessions, run to
    // completion, then admission. The final drain comes last so that work left over from both can
    // finish before the members go.
    ~App() {
        test::run(gateway.closeAll());
        admission.close();
        test::drain();
    }

    // A new provider user with its own mailbox, added to the vault and verified.
    model::MailAccount freshAccount(const QString& email) {
        // The control interface makes up the password and returns it; a status other than 200
        // throws, which ends the test here. Each test uses an address of its own, so the exact
        // counts and subject lists below don't see another test's mail.
        const auto made = test::sandboxControl("POST", "/users", {{"email", email.toStdString()}});
        const QString password = QString::fromStdString(made.at("password").get<std::string>());
        auto account = test::run(vault.add(email, QString(), password));
        test::run(gateway.verifyAccount(account));
        return account;
    }

    // Pages count from 1. The call blocks until the gateway's answer is in, and a failure comes
    // out as an exception, which the deleted-folder test relies on.
    model::MailPage list(const model::MailAccount& a, int page = 1,
                         model::MailFilter filter = model::MailFilter::all, const QString& query = {},
                         const QString& path = "INBOX") {
        return test::run(gateway.list(a, path, filter, query, page));
    }
};

// Fixed dates make the expected order independent of when the test runs: dated(5) is 08:05 UTC on
// 1 March 2025 and dated(65) is 09:05. A higher minute is a newer message.
QByteArray dated(int minute) {
    return QDateTime(QDate(2025, 3, 1), QTime(8, 0), Qt::UTC)
        .addSecs(minute * 60LL)
        .toString(Qt::RFC2822Date)
        .toLatin1();
}

// Sends numbers from up to from + count - 1, so (email, 5, 66) gives 66 to 70. Subject, Message-ID
// and date all come from the number, hence newest first means highest number first, in whatever
// order the messages were delivered.
void putNumbered(const QString& email, int count, int from = 1, const QString& flags = {}) {
    for (int i = from; i < from + count; ++i)
        test::putMail(email, "INBOX",
                      test::simpleMessage("Number " + QByteArray::number(i),
                                          "<n" + QByteArray::number(i) + "@t>", dated(i)),
                      flags);
}

// Keeps the page's order, so comparing the result with a list checks the sorting as well as the
// content.
QStringList subjectsOf(const model::MailPage& page) {
    QStringList out;
    for (const auto& m : page.messages())
        out << m.subject();
    return out;
}

// A direct IMAP session for changing a mailbox under the gateway.
std::unique_ptr<imap::ImapClient> direct(const test::SandboxUser& user) {
    // The session comes back logged in but with no folder selected: callers must select one before
    // UID commands. The caller owns it, and it is a connection apart from the gateway's, so its
    // changes reach the gateway as another client's would.
    auto c = std::make_unique<imap::ImapClient>(20s, 30s);
    test::run(c->connectToHost("mail.vostel.test", 993, 20s));
    test::run(c->login(user.email, user.password));
    return c;
}

} // namespace

TEST(GatewayDovecot, FoldersWithRoles) {
    App app;
    const auto account = app.freshAccount(QStringLiteral("roles@vostel.test"));
    // Only the nested folder is made: its parent exists just as a \Noselect name on the server.
    ASSERT_TRUE(test::rawImap(test::sandboxUser(account.email()), {"CREATE \"Projects/Sent\""}));
    // Storing the message also makes the folder, which gives the listing a top-level custom folder
    // beside the nested one.
    test::putMail(account.email(), "Reports", test::simpleMessage("report", "<r@t>", dated(3)));

    // The temporary client lives until the end of this full expression, and run() waits for the
    // answer within it, so the list is complete before the connection goes.
    const auto listed = test::run(direct(test::sandboxUser(account.email()))->list());
    // Starts false so that a server which leaves the parent out of its list fails the check too.
    // The later absence of "Projects" from the gateway's folders means something only if the
    // server did name it.
    bool parentIsNoselect = false;
    for (const auto& m : listed)
        if (m.path == "Projects")
            parentIsNoselect = m.hasFlag("\\Noselect");
    ASSERT_TRUE(parentIsNoselect);

    QStringList shown;
    for (const auto& f : test::run(app.gateway.folders(account))) {
        EXPECT_EQ(f.accountId(), account.id());
        shown << f.path() + '|' + f.name() + '|' + model::toString(f.kind());
    }
    // The order counts: folders with a role come first, then the custom ones. "Projects" is
    // missing because it can't be opened, and "Projects/Sent" stays custom although its last part
    // is the name of a role folder.
    EXPECT_EQ(shown,
              (QStringList{"INBOX|Inbox|FolderKind.inbox", "Drafts|Drafts|FolderKind.drafts",
                           "Sent|Sent|FolderKind.sent", "Archive|Archive|FolderKind.archive",
                           "Junk|Junk|FolderKind.junk", "Trash|Trash|FolderKind.trash",
                           "Reports|Reports|FolderKind.custom", "Projects/Sent|Sent|FolderKind.custom"}));
}

TEST(GatewayDovecot, ListingWithFiltersAndSearch) {
    App app;
    const auto account = app.freshAccount(QStringLiteral("listing@vostel.test"));
    const QString email = account.email();
    // "S" marks a message read and "F" starred. The five messages cover neither flag, each alone
    // and both together, with rising dates that fix their order.
    test::putMail(email, "INBOX", test::simpleMessage("Plain read one", "<a@t>", dated(1)), "S");
    // The subject travels as a UTF-8 encoded word, so both the listing and the search for "Köln"
    // below must work on the decoded text, not on the raw header.
    test::putMail(email, "INBOX",
                  test::simpleMessage("=?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=", "<b@t>", dated(2)));
    test::putMail(email, "INBOX", test::simpleMessage("Starred unread", "<c@t>", dated(3)), "F");
    test::putMail(email, "INBOX",
                  test::simpleMessage("Starred read", "<d@t>", dated(4),
                                      "Body with a \"quoted\" word and a back\\slash.\r\n"),
                  "S,F");
    // Written by hand to carry what simpleMessage can't: a Latin-1 sender name, an address in both
    // To and Cc, a parent named in both In-Reply-To and References, and a Reply-To with a part
    // that is no address. The expectations below show each repeat kept once and the non-address
    // dropped.
    test::putMail(
        email, "INBOX",
        "From: =?ISO-8859-1?Q?Ren=E9e?= <renee@example.com>\r\nTo: a@x.org, b@x.org\r\nCc: a@x.org\r\n"
        "Subject: Reply\r\nDate: " +
            dated(5) +
            "\r\nMessage-ID: <e@t>\r\nIn-Reply-To: <d@t>\r\n"
            "References: <a@t> <d@t>\r\nReply-To: renee@example.com, not an address\r\n\r\nText\r\n");

    const auto all = app.list(account);
    EXPECT_EQ(subjectsOf(all), (QStringList{"Reply", "Starred read", "Starred unread",
                                            QString::fromUtf8("Grüße aus Köln"), "Plain read one"}));
    EXPECT_FALSE(all.hasMore());
    const auto& reply = all.messages().first();
    EXPECT_EQ(reply.senderName(), QString::fromUtf8("Renée"));
    EXPECT_EQ(reply.senderEmail(), "renee@example.com");
    EXPECT_EQ(reply.recipients(), "a@x.org, b@x.org");
    EXPECT_EQ(reply.messageId(), "<e@t>");
    EXPECT_EQ(reply.references(), (QStringList{"<a@t>", "<d@t>"}));
    EXPECT_EQ(reply.replyTo(), QStringList{"renee@example.com"});
    EXPECT_EQ(reply.date(), QDateTime(QDate(2025, 3, 1), QTime(8, 5), Qt::UTC));
    EXPECT_GT(reply.size(), 0);
    // A UID identifies a message only together with the folder's UID validity, so the key must
    // carry the same value as the page it came from.
    EXPECT_EQ(reply.key().uidValidity(), all.uidValidity());

    EXPECT_EQ(subjectsOf(app.list(account, 1, model::MailFilter::unread)),
              (QStringList{"Reply", "Starred unread", QString::fromUtf8("Grüße aus Köln")}));
    EXPECT_EQ(subjectsOf(app.list(account, 1, model::MailFilter::starred)),
              (QStringList{"Starred read", "Starred unread"}));
    // The spaces around the word must not take part in the match.
    EXPECT_EQ(subjectsOf(app.list(account, 1, model::MailFilter::all, QString::fromUtf8("  Köln "))),
              QStringList{QString::fromUtf8("Grüße aus Köln")});
    // Filter and query both apply: "starred" matches two subjects, ignoring case, and the unread
    // filter leaves one of them.
    EXPECT_EQ(subjectsOf(app.list(account, 1, model::MailFilter::unread, QStringLiteral("starred"))),
              QStringList{"Starred unread"});
    // The words stand in the body alone, so this also shows that the search reaches beyond the
    // headers.
    EXPECT_EQ(subjectsOf(app.list(account, 1, model::MailFilter::all, QStringLiteral("\"quoted\" word"))),
              QStringList{"Starred read"});
    // A backslash and a lone quote are special inside an IMAP quoted string. They must arrive as
    // plain text: the search then matches nothing, and gives an empty page rather than an error.
    EXPECT_TRUE(app.list(account, 1, model::MailFilter::all, QStringLiteral("back\\slash \" unmatched"))
                    .messages()
                    .isEmpty());
}

TEST(GatewayDovecot, PagingAcrossAChangingFolderAndDeletedMessages) {
    App app;
    const auto account = app.freshAccount(QStringLiteral("paging@vostel.test"));
    // With 30 rows to a page, 65 messages make pages of 30, 30 and 5, so page 2 still has one
    // after it.
    putNumbered(account.email(), 65);

    const auto p1 = app.list(account, 1);
    ASSERT_EQ(p1.messages().size(), 30);
    EXPECT_TRUE(p1.hasMore());
    EXPECT_EQ(p1.messages().first().subject(), "Number 65");
    EXPECT_EQ(p1.messages().last().subject(), "Number 36");

    // Five arrive before page 2: page 2 goes on where page 1 ended (the newcomers come with the
    // next refresh).
    putNumbered(account.email(), 5, 66);
    // Page 2 follows the order fixed when page 1 was listed. Sorting all 70 afresh would give 40
    // to 11 here and repeat 40 to 36, which page 1 already showed.
    const auto p2 = app.list(account, 2);
    ASSERT_EQ(p2.messages().size(), 30);
    EXPECT_TRUE(p2.hasMore());
    EXPECT_EQ(p2.messages().first().subject(), "Number 35");
    EXPECT_EQ(p2.messages().last().subject(), "Number 6");
    EXPECT_EQ(p2.uidValidity(), p1.uidValidity());

    // Asked again, page 2 is sorted afresh (70 messages now). A message flagged \Deleted but not
    // expunged is left out; the page is short, hasMore holds.
    auto imap = direct(test::sandboxUser(account.email()));
    test::run(imap->select("INBOX"));
    // Row 8 counts down from 35 to 27. The number must lie in both views of page 2, the 35 to 6
    // seen above and the 40 to 11 of the fresh sort, or the short page below would not show its
    // absence.
    const auto target = p2.messages()[8].key().uid(); // "Number 27"
    test::run(imap->uidStore({target}, imap::ImapClient::FlagChange::Add, {"\\Deleted"}));
    // The fresh page covers 40 to 11, which is 30 places less the flagged message. Ten older
    // messages remain, so a page short of 30 must not be taken for the last one.
    const auto p2again = app.list(account, 2);
    EXPECT_EQ(p2again.messages().size(), 29);
    EXPECT_TRUE(p2again.hasMore());
    for (const auto& m : p2again.messages())
        EXPECT_NE(m.key().uid(), target);

    // The folder shrinks to 20: page 3 lies beyond its end.
    auto uids = test::run(imap->uidSearch("ALL"));
    // Cuts the last 20 UIDs off the list, so the first 50 of 70 are moved and 20 stay. The message
    // flagged above was among the early deliveries and goes with them; left behind, it would be
    // hidden and page 1 would show 19.
    uids.resize(uids.size() - 20);
    test::run(imap->uidMove(uids, "Trash"));
    // Page 3 would begin at the 61st message of a folder that now holds 20. That is an empty page
    // with nothing after it, not an error.
    const auto p3 = app.list(account, 3);
    EXPECT_TRUE(p3.messages().isEmpty());
    EXPECT_FALSE(p3.hasMore());
    EXPECT_EQ(app.list(account, 1).messages().size(), 20);
}

TEST(GatewayDovecot, NewestFirstAcrossTheFolderWhateverTheDeliveryOrder) {
    App app;
    const auto account = app.freshAccount(QStringLiteral("sorted@vostel.test"));
    const QString email = account.email();
    // Delivered first, these get the lowest UIDs though their dates, 09:40 to 09:49, are later
    // than the 08:01 to 08:45 of numbers 1 to 45. Sorting by UID would therefore fail the checks
    // below.
    putNumbered(email, 10, 100); // Numbers 100..109: the newest dates
    putNumbered(email, 45, 1);   // delivered later, dated a week before
    // No Date header: it sorts and shows by its arrival (now), above everything from 2025.
    test::putMail(email, "INBOX",
                  "From: a@example.com\r\nSubject: Undated\r\nMessage-ID: <u@t>\r\n\r\nNo date.\r\n");

    // The folder holds 56 messages: the undated one, ten from 109 to 100, and 45 to 1. Page 1
    // takes 1 + 10 + 19, so it ends at 27 and leaves 26.
    const auto p1 = app.list(account, 1);
    ASSERT_EQ(p1.messages().size(), 30);
    EXPECT_TRUE(p1.hasMore());
    EXPECT_EQ(p1.messages()[0].subject(), "Undated");
    // The date is optional, so it must be checked before it is dereferenced. The ten minutes
    // allowed below cover the time between delivery and this check.
    ASSERT_TRUE(p1.messages()[0].date());
    EXPECT_LT(std::abs(p1.messages()[0].date()->secsTo(QDateTime::currentDateTimeUtc())), 600);
    EXPECT_EQ(p1.messages()[1].subject(), "Number 109");
    EXPECT_EQ(p1.messages()[10].subject(), "Number 100");
    EXPECT_EQ(p1.messages()[11].subject(), "Number 45");
    EXPECT_EQ(p1.messages()[29].subject(), "Number 27");

    // Another client expunges rows of page 1 before page 2 is loaded: no row is skipped.
    auto imap = direct(test::sandboxUser(email));
    test::run(imap->select("INBOX"));
    QList<qint64> gone;
    // These rows are numbers 108, 105 and 36.
    for (int i : {2, 5, 20})
        gone << p1.messages()[i].key().uid();
    test::run(imap->uidStore(gone, imap::ImapClient::FlagChange::Add, {"\\Deleted"}));
    ASSERT_TRUE(test::rawImap(test::sandboxUser(email), {"SELECT INBOX", "EXPUNGE"}));
    const auto p2 = app.list(account, 2);
    // Counting 30 places into the remaining 53 messages would start page 2 at number 23 and lose
    // 26, 25 and 24. All 26 rows must come, starting right after the last row of page 1.
    ASSERT_EQ(p2.messages().size(), 26);
    EXPECT_FALSE(p2.hasMore());
    EXPECT_EQ(p2.messages().first().subject(), "Number 26");
    EXPECT_EQ(p2.messages().last().subject(), "Number 1");
}

TEST(GatewayDovecot, AFolderDeletedElsewhereIsAFolderProblem) {
    App app;
    const auto account = app.freshAccount(QStringLiteral("gone@vostel.test"));
    test::putMail(account.email(), "Projects", test::simpleMessage("plan", "<p@t>", dated(1)));
    // Listing the folder once first proves that the gateway could open it, so the failure below
    // comes from the deletion.
    EXPECT_EQ(subjectsOf(app.list(account, 1, model::MailFilter::all, {}, "Projects")), QStringList{"plan"});
    ASSERT_TRUE(test::rawImap(test::sandboxUser(account.email()), {"DELETE Projects"}));
    try {
        app.list(account, 1, model::MailFilter::all, {}, "Projects");
        FAIL() << "listed a deleted folder";
    } catch (const model::FolderUnavailable& e) {
        EXPECT_EQ(e.message(), "This folder is no longer available. Choose another folder.");
    }
    // The error belongs to the folder, not the account: the session must survive it, and the
    // inbox, empty for a new user, must still list.
    EXPECT_TRUE(app.gateway.hasSession(account.id()));
    EXPECT_TRUE(app.list(account).messages().isEmpty());
}

TEST(GatewayDovecot, TwoAccountsAtOnceEachInCallOrder) {
    App app;
    const auto first = app.freshAccount(QStringLiteral("first@vostel.test"));
    const auto second = app.freshAccount(QStringLiteral("second@vostel.test"));
    putNumbered(first.email(), 3);
    putNumbered(second.email(), 4);
    // The next grant answer (the first account's) is slow, so the second account overtakes it.
    test::sandboxControl("POST", "/faults", {{"endpoint", "grant"}, {"kind", "slow_head"}, {"delay", 1}});

    QStringList finished;
    // The arguments are copied into the coroutine's frame, but the captured reference lives in the
    // closure itself, so `note` must outlive the coroutines it started. The wait for three names
    // below keeps it in scope until they are done.
    auto note = [&finished](QString name, auto future) -> QCoro::Task<void> {
        co_await future;
        finished << name;
    };
    // Shared, because each result is awaited by a note and the test reads it again with get() at
    // the end.
    auto a1 = async::share(app.gateway.list(first, "INBOX", model::MailFilter::all, {}, 1));
    auto a2 = async::share(app.gateway.folders(first));
    // Lets the first account's calls get under way before the second account starts, so that the
    // slow grant answer falls to the first and not to the second.
    test::pump(50);
    auto b1 = async::share(app.gateway.list(second, "INBOX", model::MailFilter::all, {}, 1));
    async::launch(note("a1", a1));
    async::launch(note("a2", a2));
    async::launch(note("b1", b1));
    ASSERT_TRUE(test::spinUntil([&] { return finished.size() == 3; }, 30000));
    // The notes start in the order a1, a2, b1, so b1 in front shows that the other account didn't
    // wait for the slow one. a2 behind a1 shows that calls for one account keep their order.
    EXPECT_EQ(finished, (QStringList{"b1", "a1", "a2"}));
    EXPECT_EQ(a1.get().messages().size(), 3);
    EXPECT_EQ(b1.get().messages().size(), 4);
    EXPECT_FALSE(a2.get().isEmpty());
}

TEST(GatewayDovecot, AWatchedFolderReportsNewMailFlagsAndExpungesAsTheyHappen) {
    App app;
    const auto account = app.freshAccount(QStringLiteral("watch@vostel.test"));
    putNumbered(account.email(), 3);
    // Declared before the watch, whose callback writes to it by reference, so it is destroyed
    // after the watch.
    std::vector<services::FolderChanges> reports;
    auto watch = app.gateway.watch(
        account, "INBOX", [&](services::FolderChanges c) { reports.push_back(std::move(c)); },
        [] { return true; });
    ASSERT_TRUE(watch);
    // The mail must be sent after the watch has gone live, so that it counts as a change and the
    // time measured below covers the report, not the setup.
    ASSERT_TRUE(test::spinUntil([&] { return watch->live(); }, 10000));

    QElapsedTimer t;
    t.start();
    test::putMail(account.email(), "INBOX", test::simpleMessage("Fresh", "<fresh@t>", dated(100)));
    ASSERT_TRUE(test::spinUntil([&] { return !reports.empty(); }, 10000));
    ::testing::Test::RecordProperty("delivery_to_report_ms", int(t.elapsed()));
    ASSERT_EQ(reports.back().arrived.size(), 1);
    const auto fresh = reports.back().arrived.first();
    EXPECT_EQ(fresh.subject(), "Fresh");
    EXPECT_EQ(fresh.key().accountId(), account.id());

    // Another client stars it, then expunges it.
    auto imap = direct(test::sandboxUser(account.email()));
    test::run(imap->select("INBOX"));
    // Emptied before each change, so that the next wait can't be satisfied by an earlier report.
    reports.clear();
    test::run(imap->uidStore({fresh.key().uid()}, imap::ImapClient::FlagChange::Add, {"\\Flagged"}));
    ASSERT_TRUE(test::spinUntil([&] { return !reports.empty(); }, 10000));
    ASSERT_EQ(reports.back().flagged.size(), 1);
    EXPECT_EQ(reports.back().flagged.first().first, fresh.key());
    EXPECT_EQ(reports.back().flagged.first().second.starred, std::optional<bool>(true));

    reports.clear();
    test::run(imap->uidStore({fresh.key().uid()}, imap::ImapClient::FlagChange::Add, {"\\Deleted"}));
    ASSERT_TRUE(test::rawImap(test::sandboxUser(account.email()), {"SELECT INBOX", "EXPUNGE"}));
    // Looks through all the reports since the clear, not just the last: setting \Deleted may bring
    // a flag report of its own before the expunge is reported.
    ASSERT_TRUE(test::spinUntil(
        [&] {
            for (const auto& r : reports)
                if (r.expunged.contains(fresh.key()))
                    return true;
            return false;
        },
        10000));

    watch->stop();
    EXPECT_FALSE(watch->active());
}

TEST(GatewayDovecot, DeleteForGoodTakesOnlyItsMessagesThenTheFolderEmpties) {
    App app;
    const auto account = app.freshAccount(QStringLiteral("erase@vostel.test"));
    for (int i = 1; i <= 3; ++i)
        test::putMail(account.email(), "Trash",
                      test::simpleMessage("Binned " + QByteArray::number(i),
                                          "<b" + QByteArray::number(i) + "@t>", dated(i)));
    const auto page = app.list(account, 1, model::MailFilter::all, {}, "Trash");
    ASSERT_EQ(page.messages().size(), 3);
    // Rows come newest first, so this is "Binned 3" and the next one, flagged by the other client,
    // is "Binned 2".
    const model::MessageKey erased = page.messages()[0].key();
    const qint64 flaggedElsewhere = page.messages()[1].key().uid();

    // A second client flags another message \Deleted without expunging it: that one must stay.
    auto other = direct(test::sandboxUser(account.email()));
    test::run(other->select("Trash"));
    test::run(other->uidStore({flaggedElsewhere}, imap::ImapClient::FlagChange::Add, {"\\Deleted"}));

    test::run(app.gateway.deleteForGood(account, {erased}));
    // Selecting again makes this session see the folder as it is after the gateway's deletion.
    test::run(other->select("Trash"));
    const QList<qint64> left = test::run(other->uidSearch("ALL"));
    EXPECT_EQ(left.size(), 2);
    EXPECT_FALSE(left.contains(erased.uid()));
    // The other client's \Deleted mark must survive along with its message. An expunge of the
    // whole folder would have removed both messages.
    EXPECT_EQ(test::run(other->uidSearch("DELETED")), (QList<qint64>{flaggedElsewhere}));

    // A key the folder no longer matches (another UID validity) changes nothing.
    const model::MessageKey stale(account.id(), "Trash", erased.uidValidity() + 1, left.first());
    EXPECT_THROW(test::run(app.gateway.deleteForGood(account, {stale})), model::StaleMailbox);
    // Keys of two folders at once are refused before anything is flagged.
    const model::MessageKey inbox(account.id(), "INBOX", erased.uidValidity(), 1);
    // The first key is valid by itself. If the keys were handled one by one, its message would be
    // gone before the second was refused, and the count below would be 1 instead of 2.
    EXPECT_THROW(
        test::run(app.gateway.deleteForGood(
            account, {model::MessageKey(account.id(), "Trash", erased.uidValidity(), left.first()), inbox})),
        model::StaleMailbox);
    test::run(other->select("Trash"));
    EXPECT_EQ(test::run(other->uidSearch("ALL")).size(), 2);

    // Emptying: the keys counted are the ones removed.
    const QList<model::MessageKey> keys = test::run(app.gateway.folderKeys(account, "Trash"));
    ASSERT_EQ(keys.size(), 2);
    for (const auto& k : keys)
        EXPECT_TRUE(left.contains(k.uid()));
    // Arrives between the counting and the deletion, the moment at which emptying by "everything
    // in the folder" would take a message nobody had counted.
    test::putMail(account.email(), "Trash", test::simpleMessage("Arrived later", "<late@t>", dated(9)));
    test::run(app.gateway.deleteForGood(account, keys));
    const QList<model::MessageKey> after = test::run(app.gateway.folderKeys(account, "Trash"));
    ASSERT_EQ(after.size(), 1) << "a message that arrived after the count stays";
    EXPECT_EQ(app.list(account, 1, model::MailFilter::all, {}, "Trash").messages().first().subject(),
              "Arrived later");
    // An empty folder gives an empty list of keys, not an error.
    EXPECT_TRUE(test::run(app.gateway.folderKeys(account, "Junk")).isEmpty());
}
