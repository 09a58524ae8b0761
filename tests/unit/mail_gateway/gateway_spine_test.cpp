// The gateway's checks that end an action before any traffic to the mail host, its search
// criteria and the per-account queue. Nothing here reaches a network: every action fails before
// connecting. (Connected behaviour is tested against scripted and real servers.)
#include "gateway_doubles.h"

#include "app/services/mail_gateway/provider_mail_gateway.h"
#include "support/async_test.h"

#include <gtest/gtest.h>

namespace vostel::services {
// Drives a real gateway over a fake vault and a fake admission service, with an empty host so that
// an action cannot get as far as a mail server. An action that passes the argument checks reads
// the password, asks for a grant and checks that grant, and the tests stop it at each of these
// stages. The doubles count or log calls on entry, so a zero count shows that the stage was not
// reached. The last two tests hold password reads open to observe the queue, then release them.
// The search criteria are checked separately, without a gateway object.
class ProviderMailGatewayProbe {
public:
    // The criteria as a SEARCH command carries them, literals with their counts.
    static QByteArray searchCriteria(const QString& query, model::MailFilter filter) {
        // The result is cut out of a finished command. For ALL the joined bytes are "T SEARCH ALL"
        // plus CRLF; chopped(2) drops the CRLF, and sizeof("T SEARCH") is 9 because it counts the
        // terminating NUL, which here stands for the space after SEARCH, so mid(9) leaves "ALL".
        imap::CommandBuilder command("SEARCH");
        command.searchWithCharset(ProviderMailGateway::_searchCriteria(query, filter));
        return command.finish("T").join().chopped(2).mid(int(sizeof("T SEARCH")));
    }
};
} // namespace vostel::services

using namespace vostel;
using services::ProviderMailGateway;
using services::ProviderMailGatewayProbe;
using test::failureOf;

namespace {

const model::MailAccount alice("0123456789abcdef0123456789abcdef", "alice@vostel.test", "", 0);
const model::MailAccount bob("fedcba9876543210fedcba9876543210", "bob@vostel.test", "", 1);

// An address no test may ever reach; every test here fails before connecting.
services::GatewaySettings unreachable() {
    services::GatewaySettings s;
    s.host = QString(); // an empty host fails at once, without a lookup
    return s;
}

// Another exception type comes back with a prefix, so comparing with the bare message checks the
// type of the failure as well as its text.
template <typename T> QString reauthOf(QCoro::Task<T> task) {
    try {
        test::run(std::move(task));
    } catch (const model::MailboxReauthenticationRequired& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QStringLiteral("other failure: ") + e.what();
    }
    return QStringLiteral("no failure");
}

struct Fixture : ::testing::Test {
    test::FakeVault vault;
    test::FakeAdmission admission;
    // Declared after the doubles it is built from: members are constructed in this order and
    // destroyed in reverse, so both doubles outlive the gateway.
    ProviderMailGateway gateway{admission, vault, unreachable()};

    void SetUp() override {
        vault.passwords.insert(alice.id(), QStringLiteral("secret"));
        vault.passwords.insert(bob.id(), QStringLiteral("secret"));
    }
    // Closing happens here rather than in a destructor because the gateway and both doubles still
    // exist while the remaining work runs out.
    void TearDown() override {
        test::run(gateway.closeAll());
        test::drain();
    }
};

using GatewaySpine = Fixture;

} // namespace

TEST(GatewaySearchCriteria, Table) {
    using model::MailFilter;
    // Queries are trimmed, and a blank one leaves only the filter's keyword, with no CHARSET.
    // Quotes and backslashes are escaped in a quoted string but go unescaped in a literal, whose
    // count is in UTF-8 bytes: "Grüße" has 5 characters but 7 bytes. The last row is the longest
    // accepted query, 256 characters.
    const struct {
        QString query;
        MailFilter filter;
        QByteArray criteria;
    } table[] = {
        {"", MailFilter::all, "ALL"},
        {"   ", MailFilter::all, "ALL"},
        {"", MailFilter::unread, "UNSEEN"},
        {" ", MailFilter::starred, "FLAGGED"},
        {"  lunch ", MailFilter::all, "CHARSET UTF-8 ALL TEXT \"lunch\""},
        {"say \"hi\" \\ there", MailFilter::starred,
         "CHARSET UTF-8 FLAGGED TEXT \"say \\\"hi\\\" \\\\ there\""},
        {"\\\"", MailFilter::unread, "CHARSET UTF-8 UNSEEN TEXT \"\\\\\\\"\""},
        // 8-bit bytes cannot go in a quoted string: a literal carries them.
        {QString::fromUtf8("Grüße"), MailFilter::all,
         "CHARSET UTF-8 ALL TEXT {7}\r\nGr\xc3\xbc\xc3\x9f"
         "e"},
        {QString::fromUtf8("caf\u00e9 \"x\""), MailFilter::unread,
         "CHARSET UTF-8 UNSEEN TEXT {9}\r\ncaf\xc3\xa9 \"x\""},
        {QString(256, u'x'), MailFilter::all, "CHARSET UTF-8 ALL TEXT \"" + QByteArray(256, 'x') + '"'},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.query.toStdString());
        EXPECT_EQ(ProviderMailGatewayProbe::searchCriteria(row.query, row.filter), row.criteria);
    }
    // The first query is one character over the limit; the others are short but hold a newline, a
    // tab, DEL or NUL. Both kinds get the same message.
    for (const QString& bad : {QString(257, u'x'), QStringLiteral("a\nb"), QStringLiteral("tab\there"),
                               QStringLiteral("del\x7f"), QStringLiteral("nul") + QChar(0)}) {
        try {
            ProviderMailGatewayProbe::searchCriteria(bad, model::MailFilter::all);
            // Reached only when nothing was thrown; without it an accepted query would pass
            // unnoticed.
            ADD_FAILURE() << "accepted " << bad.toStdString();
        } catch (const model::MailFailure& e) {
            EXPECT_EQ(e.message(), "Use a shorter search without line breaks.");
        }
    }
}

// The last argument is refused at 0 and at 1001, and a bad query is refused while that argument is
// a valid 1, so each call has a single reason to fail.
TEST_F(GatewaySpine, RefusedRequestsSendNothing) {
    EXPECT_EQ(failureOf(gateway.list(alice, "INBOX", model::MailFilter::all, "", 0)),
              "Refresh the folder to continue.");
    EXPECT_EQ(failureOf(gateway.list(alice, "INBOX", model::MailFilter::all, "", 1001)),
              "Refresh the folder to continue.");
    EXPECT_EQ(failureOf(gateway.list(alice, "INBOX", model::MailFilter::all, "two\nlines", 1)),
              "Use a shorter search without line breaks.");
    EXPECT_EQ(failureOf(gateway.list(alice, "INBOX", model::MailFilter::unread, QString(257, u'q'), 1)),
              "Use a shorter search without line breaks.");
    // The fake vault logs an id before it waits or throws, so an empty list means that no password
    // was even asked for.
    EXPECT_TRUE(vault.reads.isEmpty());
    EXPECT_EQ(admission.authorizations, 0);
    EXPECT_FALSE(gateway.hasSession(alice.id()));
}

TEST_F(GatewaySpine, MissingOrEmptyPasswordAsksForSignInBeforeTheGrant) {
    // Two different states: alice has an entry holding an empty string, while bob has no entry,
    // for which the fake vault returns nullopt. Both must lead to the same request to sign in.
    vault.passwords.insert(alice.id(), QString());
    vault.passwords.remove(bob.id());
    EXPECT_EQ(reauthOf(gateway.folders(alice)), "Sign in to this mailbox again.");
    EXPECT_EQ(reauthOf(gateway.list(bob, "INBOX", model::MailFilter::all, "", 1)),
              "Sign in to this mailbox again.");
    EXPECT_EQ(admission.authorizations, 0);
}

TEST_F(GatewaySpine, AdmissionFailuresPassThroughUnchanged) {
    admission.authorizeFails = [] {
        throw model::MailboxReauthenticationRequired(
            QStringLiteral("Mailbox access changed. Sign in again to continue."));
    };
    EXPECT_EQ(reauthOf(gateway.folders(alice)), "Mailbox access changed. Sign in again to continue.");

    // The hook has to be cleared first, or authorize() would throw again and never return the
    // expired grant.
    admission.authorizeFails = {};
    admission.expiresAt = QDateTime::currentDateTimeUtc().addSecs(-1);
    EXPECT_EQ(failureOf(gateway.folders(alice)), "Mailbox access could not be verified. Sign in again.");

    // The expiry is made valid again so that the foreign mailbox is the only thing wrong with this
    // grant.
    admission.expiresAt = QDateTime::currentDateTimeUtc().addSecs(3600);
    admission.mailbox = QStringLiteral("mallory@vostel.test");
    EXPECT_EQ(failureOf(gateway.folders(alice)), "Mailbox access could not be verified. Sign in again.");
}

TEST_F(GatewaySpine, OtherAuthorizationErrorsBecomeTheConnectionText) {
    vault.failWith = [] { throw std::runtime_error("store broke"); };
    EXPECT_EQ(failureOf(gateway.folders(alice)),
              "Mail could not be loaded. Check your connection and mailbox password, then try again.");
    // The password read comes before the grant, so a vault that still threw would hide the
    // admission error.
    vault.failWith = {};
    admission.authorizeFails = [] { throw std::runtime_error("socket"); };
    EXPECT_EQ(failureOf(gateway.folders(alice)),
              "Mail could not be loaded. Check your connection and mailbox password, then try again.");
}

TEST_F(GatewaySpine, VerifyWithoutStoredPasswordAsksForIt) {
    vault.passwords.remove(alice.id());
    EXPECT_EQ(failureOf(gateway.verifyAccount(alice)), "Enter the mailbox password.");
    // The missing password is noticed before signIn() is called.
    EXPECT_EQ(admission.signIns, 0);
}

TEST_F(GatewaySpine, SignOutPassesTheWebmailFailureOn) {
    admission.signOutFails = [] {
        throw model::MailFailure(QStringLiteral("Mailbox sign-in is unavailable."));
    };
    EXPECT_EQ(failureOf(gateway.signOut(alice)), "Mailbox sign-in is unavailable.");
    // The counter goes up before the hook throws, so 1 means one attempt, not one success.
    EXPECT_EQ(admission.signOuts, 1);
}

TEST_F(GatewaySpine, OneAccountRunsInCallOrderTwoAccountsInterleave) {
    vault.hold = true;
    // Ends each action after its password read, so the order of reads shows the order in which
    // actions start.
    admission.authorizeFails = [] { throw model::MailFailure(QStringLiteral("stop before connecting")); };
    auto a1 = async::share(gateway.folders(alice));
    auto a2 = async::share(gateway.list(alice, "INBOX", model::MailFilter::all, "", 1));
    auto b1 = async::share(gateway.folders(bob));
    test::drain();
    // alice's second action waits for her first; bob's runs beside it.
    EXPECT_EQ(vault.reads, (QStringList{alice.id(), bob.id()}));
    // Lets the first action of each account run into the throwing hook. Only when alice's first
    // has ended may her second start, which adds her id to the log again.
    vault.release();
    ASSERT_TRUE(test::spinUntil([&] { return a1.isReady() && b1.isReady(); }));
    test::drain();
    EXPECT_EQ(vault.reads, (QStringList{alice.id(), bob.id(), alice.id()}));
    vault.release();
    ASSERT_TRUE(test::spinUntil([&] { return a2.isReady(); }));
    for (auto* f : {&a1, &b1}) {
        try {
            f->get();
            ADD_FAILURE() << "no failure";
        } catch (const model::MailFailure& e) {
            EXPECT_EQ(e.message(), "stop before connecting");
        }
    }
}

TEST_F(GatewaySpine, ClosingAnAccountFailsItsQueuedActions) {
    vault.hold = true;
    auto first = async::share(gateway.folders(alice));
    auto second = async::share(gateway.folders(alice));
    auto third = async::share(gateway.list(alice, "INBOX", model::MailFilter::all, "", 1));
    test::drain();
    ASSERT_EQ(vault.heldCount(), 1);
    // Runs to its end while the first read is still held, so closing an account must not depend on
    // that read finishing.
    test::run(gateway.closeAccount(alice.id()));
    EXPECT_FALSE(gateway.hasSession(alice.id()));
    vault.release();
    ASSERT_TRUE(test::spinUntil([&] { return first.isReady() && second.isReady() && third.isReady(); }));
    // The first was closed while authorizing; the other two never started.
    for (auto* f : {&first, &second}) {
        try {
            f->get();
            ADD_FAILURE() << "no failure";
        } catch (const model::MailFailure& e) {
            EXPECT_EQ(e.message(), "This account is no longer active.");
        }
    }
    try {
        third.get();
        ADD_FAILURE() << "no failure";
    } catch (const model::MailFailure& e) {
        EXPECT_EQ(e.message(), "This account is no longer active.");
    }
    EXPECT_EQ(vault.reads.size(), 1);
    // The first action still goes on to authorize() after the release and gets a valid grant, yet
    // fails because its account was closed meanwhile. The queued two add neither a read nor an
    // authorization.
    EXPECT_EQ(admission.authorizations, 1);
}
