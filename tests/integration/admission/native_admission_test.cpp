// The admission service against the local provider's webmail: the whole sign-in cycle, grant
// changes made on the provider's side, and every fault its control interface can inject.
#include "unit/admission/admission_fixtures.h"

#include "sandbox_control.h"

#include <QDateTime>

#include <gtest/gtest.h>

using namespace vostel;
using namespace vostel::test;
using json = nlohmann::ordered_json;
using services::AdmissionTestAccess;
using services::MailboxAdmission;
using services::NativeAdmissionService;

namespace {

// The json type here is ordered_json, which keeps keys as they stand in the text. Plain
// nlohmann::json sorts them, and the check of the saved key order would then prove nothing.
json parsed(const QString& text) {
    return json::parse(text.toStdString());
}

// Each test gets a new vault and a new service, but the provider stands outside the fixture and
// can carry sessions, generations and its request log from one test to the next. Tests therefore
// compare with a mark from lastSeq() or with state read just before, not with fixed totals.
class Admission : public ::testing::Test {
protected:
    void SetUp() override {
        // A fault left waiting would strike the first matching request of the next test, so faults
        // are cleared both before and after each one.
        sandbox::clearFaults();
        const auto all = sandbox::users();
        // The first two users of the provider become alice and bob. A fatal failure in SetUp()
        // makes gtest skip the test body, so no test runs with half-filled accounts.
        ASSERT_GE(all.size(), 2);
        alice = accountFor(all[0].email);
        alicePassword = all[0].password;
        bob = accountFor(all[1].email);
        bobPassword = all[1].password;
        // ExpiryMustBeStrictlyAfterNow gives alice a fixed expires_at at the provider. Posting
        // null replaces it, so no other test works with a time left over from there.
        sandbox::post("/users/expiry", {{"email", alice.email().toStdString()}, {"expires_at", nullptr}});
    }
    void TearDown() override { sandbox::clearFaults(); }

    // outcome() turns a call into a value that compares with succeeded(), failed(text) or
    // reauth(text), so a check covers both the text and whether a new sign-in is asked for.
    void signInAlice() { ASSERT_EQ(outcome(service->signIn(alice, alicePassword)), succeeded()); }
    // Empty when nothing is saved, since value() gives a default for a key it does not find.
    QString aliceSaved() const { return vault.sessions.value(alice.id()); }

    // Declared before the service, which is built on it: members are destroyed in reverse order,
    // so the vault outlives the service that uses it.
    MemoryVault vault;
    // Held by pointer so that a test can put a new service over the same vault, as a restart
    // would, or one with other limits.
    std::unique_ptr<NativeAdmissionService> service = std::make_unique<NativeAdmissionService>(vault);
    model::MailAccount alice, bob;
    QString alicePassword, bobPassword;
};

} // namespace

TEST_F(Admission, SignInAuthorizeRestartAndSignOut) {
    // Requests are numbered by the provider; requestsSince(mark) later gives just those that came
    // after this point.
    const int mark = sandbox::lastSeq();
    signInAlice();

    // What was saved: keys in order, the recorded generation, a fresh revision, both cookies.
    const json saved = parsed(aliceSaved());
    std::vector<std::string> keys;
    for (const auto& [k, v] : saved.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "email", "generation", "login_revision", "csrf",
                                              "cookies"}));
    EXPECT_EQ(saved["schema"], 1);
    EXPECT_EQ(saved["email"], alice.email().toStdString());
    const json server = sandbox::userState(alice.email());
    EXPECT_EQ(saved["generation"], server["generation"]);
    const std::string revision = saved["login_revision"].get<std::string>();
    EXPECT_EQ(revision.size(), 32u);
    // npos means that no character outside the lower-case hex digits was found.
    EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_EQ(saved["cookies"].size(), 2u);
    // The "=" belongs to the check because one cookie name begins with the other:
    // "__Secure-vostel_mail" alone would also match "__Secure-vostel_mail_auth".
    EXPECT_TRUE(
        QString::fromStdString(saved["cookies"][0]).startsWith(NativeAdmissionService::sessionCookie + "="));
    EXPECT_TRUE(
        QString::fromStdString(saved["cookies"][1]).startsWith(NativeAdmissionService::authCookie + "="));
    // The session is what gets saved; the password must not appear anywhere in that text.
    EXPECT_FALSE(aliceSaved().contains(alicePassword));

    // The exchanges: bootstrap, login form (302, not followed), grant; our headers on each.
    const json log = sandbox::requestsSince(mark);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["endpoint"], "bootstrap");
    EXPECT_EQ(log[1]["endpoint"], "login");
    EXPECT_EQ(log[1]["status"], 302);
    EXPECT_EQ(log[1]["form"], json::array({"_task", "_action", "_user", "_pass", "_token", "_url"}));
    // Login sends the one cookie that bootstrap set, and the grant request sends two. The second
    // therefore came with the 302 answer, so cookies have to be taken from a redirect even though
    // it is not followed.
    EXPECT_EQ(log[1]["cookies"], json::array({"__Secure-vostel_mail"}));
    EXPECT_EQ(log[2]["endpoint"], "grant");
    EXPECT_EQ(log[2]["cookies"], json::array({"__Secure-vostel_mail", "__Secure-vostel_mail_auth"}));
    for (const auto& entry : log) {
        // HTTP ignores the case of header names, so they are compared in lower case.
        QStringList names;
        for (const auto& h : entry["headers"])
            names << QString::fromStdString(h.get<std::string>()).toLower();
        for (const char* ours : {"accept", "cache-control", "user-agent"})
            EXPECT_TRUE(names.contains(ours)) << ours;
    }

    // Authorize: a fresh grant every time, and the session written back each time.
    const int savesBefore = vault.saves;
    MailboxAdmission grant = run(service->authorize(alice));
    EXPECT_EQ(grant.mailbox(), alice.email());
    EXPECT_EQ(grant.generation().toStdString(), server["generation"].get<std::string>());
    EXPECT_GT(grant.expiresAt(), QDateTime::currentDateTimeUtc());
    EXPECT_NO_THROW(grant.requireCurrent(alice));
    EXPECT_EQ(vault.saves, savesBefore + 1);

    // A restart: a new service over the same vault loads the saved session and keeps its revision.
    service = std::make_unique<NativeAdmissionService>(vault);
    const int readsBefore = vault.reads;
    MailboxAdmission again = run(service->authorize(alice));
    EXPECT_EQ(again.generation(), grant.generation());
    // The count was taken after the service was built, so this one read belongs to authorize():
    // the saved session is loaded on first use.
    EXPECT_EQ(vault.reads, readsBefore + 1);
    // The revision marks the sign-in, not the service object. authorize() writes the session back
    // and must keep the revision it loaded.
    EXPECT_EQ(parsed(aliceSaved())["login_revision"], revision);

    // Sign-out: the logout form goes out with the token, the server ends the session, all is forgotten.
    const int beforeLogout = sandbox::lastSeq();
    // Earlier sign-ins may have left sessions at the provider, so the check below is for one fewer
    // and not for zero.
    const int serverSessions = sandbox::userState(alice.email())["sessions"].get<int>();
    ASSERT_EQ(outcome(service->signOut(alice)), succeeded());
    const json logout = sandbox::requestsSince(beforeLogout);
    ASSERT_EQ(logout.size(), 1u);
    EXPECT_EQ(logout[0]["endpoint"], "logout");
    EXPECT_EQ(logout[0]["form"], json::array({"_task", "_token"}));
    EXPECT_EQ(logout[0]["status"], 302); // accepted: right token and cookies
    EXPECT_EQ(sandbox::userState(alice.email())["sessions"], serverSessions - 1);
    EXPECT_FALSE(vault.sessions.contains(alice.id()));
    // The session has to go from memory as well as from the vault. If either kept it, the
    // authorize() below could go on with it instead of asking for a sign-in.
    EXPECT_EQ(AdmissionTestAccess::session(*service, alice.id()), nullptr);
    EXPECT_EQ(outcome(service->authorize(alice)), reauth(Texts::signInAgain));
}

// Account and password are the same both times, yet revision and cookies must differ: a second
// sign-in takes nothing over from the first.
TEST_F(Admission, EverySignInMakesANewRevisionAndReplacesTheSession) {
    signInAlice();
    const json first = parsed(aliceSaved());
    signInAlice();
    const json second = parsed(aliceSaved());
    EXPECT_NE(first["login_revision"], second["login_revision"]);
    EXPECT_NE(first["cookies"], second["cookies"]);
    EXPECT_EQ(vault.clears, 2); // each sign-in starts by clearing the saved one
}

TEST_F(Admission, ProviderSideChangesEndTheGrant) {
    signInAlice();
    // Rotating changes the generation at the provider while the saved session still has the one
    // from the sign-in; authorize() compares the two.
    sandbox::post("/users/rotate", {{"email", alice.email().toStdString()}});
    const QString before = aliceSaved();
    EXPECT_EQ(outcome(service->authorize(alice)), reauth(Texts::changed));
    // The refusal must leave the saved text as it was, old generation included. Saving the new
    // generation here would let the next authorize() pass without a sign-in.
    EXPECT_EQ(aliceSaved(), before);

    signInAlice(); // adopts the new generation
    EXPECT_EQ(outcome(service->authorize(alice)), succeeded());
    sandbox::post("/users/revoke", {{"email", alice.email().toStdString()}});
    // A revoked grant and a changed generation both ask for a new sign-in but give different
    // texts, so the two causes stay apart.
    EXPECT_EQ(outcome(service->authorize(alice)), reauth(Texts::withdrawn));
}

TEST_F(Admission, ExpiryMustBeStrictlyAfterNow) {
    signInAlice();
    // Taken once, so the expiries are fixed points while the clock runs on. That makes the middle
    // case certain: when the grant is checked, the clock shows this second or a later one. The
    // last case has an hour to spare.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    struct Case {
        qint64 expiresAt;
        Outcome expected;
    } cases[] = {
        {now - 3600, failed(MailboxAdmission::notCurrentText)},
        {now, failed(MailboxAdmission::notCurrentText)}, // the current second is not after now
        {now + 3600, succeeded()},
    };
    for (const auto& c : cases) {
        sandbox::post("/users/expiry", {{"email", alice.email().toStdString()}, {"expires_at", c.expiresAt}});
        // A grant that is not current is a plain failure, not a call for a new sign-in: the same
        // session gets through as soon as the provider gives a later expiry.
        EXPECT_EQ(outcome(service->authorize(alice)), c.expected) << c.expiresAt - now;
    }
    // The last row left now + 3600 at the provider, so the grant must carry exactly that second,
    // in UTC.
    MailboxAdmission grant = run(service->authorize(alice));
    EXPECT_EQ(grant.expiresAt(), QDateTime::fromSecsSinceEpoch(now + 3600, Qt::UTC));
}

TEST_F(Admission, WrongPasswordAndSignInStateAfterAFailure) {
    // One added letter makes the password wrong while the address stays that of a real user.
    EXPECT_EQ(outcome(service->signIn(alice, alicePassword + "x")), reauth(Texts::signInFailed));
    // The incomplete session stays registered without a generation; nothing is saved.
    auto* session = AdmissionTestAccess::session(*service, alice.id());
    ASSERT_NE(session, nullptr);
    EXPECT_FALSE(session->generation);
    EXPECT_FALSE(vault.sessions.contains(alice.id()));
    // A session without a generation counts as not signed in, although it is registered and has
    // been through part of the exchange.
    EXPECT_EQ(outcome(service->authorize(alice)), reauth(Texts::signInAgain));
}

TEST_F(Admission, AuthorizeWithoutSignInAsksForOne) {
    const int mark = sandbox::lastSeq();
    // Neither memory nor the vault has a session for alice, so the answer is known without asking
    // the provider.
    EXPECT_EQ(outcome(service->authorize(alice)), reauth(Texts::signInAgain));
    EXPECT_TRUE(sandbox::requestsSince(mark).empty());
}

TEST_F(Admission, SavedSessionOfAnotherAddressIsRefused) {
    signInAlice();
    // The vault finds its entry by id, so this account gets alice's saved session, whose email
    // field then contradicts bob's address.
    model::MailAccount other(alice.id(), bob.email(), {}, 0); // same id, another address
    // A second service has nothing in memory and must load from the vault, which is where the
    // address is compared.
    NativeAdmissionService restarted(vault);
    EXPECT_EQ(outcome(restarted.authorize(other)), failed(Texts::savedUnsafe));
}

// Faults during sign-in, each on a fresh sign-in.
TEST_F(Admission, SignInFaults) {
    // Needed for the cookie domain rows: the host itself is accepted with or without a leading
    // dot, while a name below it and plain vostel.test are refused.
    const QString host = QStringLiteral(VOSTEL_WEBMAIL_HOST);
    // Each row puts one fault on one step of a sign-in: bootstrap, login or grant. The text tells
    // which step failed: status 500 gives cannotStart at bootstrap, signInUnavailable at login and
    // accessUnavailable at the grant. At login, 401 and 403 mean wrong credentials and ask for a
    // new sign-in, while 404 and 500 are plain failures.
    struct Case {
        const char* endpoint;
        const char* kind;
        // Passed to the sandbox as they are. An empty object leaves the fault at its own default,
        // such as the path /other/ for cookie_path.
        json params;
        // The csrf rows mark out what a token may be: a text of 15 characters, one of 513, one
        // with a control character, a number and null all give tokenInvalid. Cookie paths are
        // matched as plain text prefixes, so /vo/inboxes passes and the shorter /vo does not.
        Outcome expected;
    } cases[] = {
        {"bootstrap", "status", {{"status", 500}}, failed(Texts::cannotStart)},
        {"bootstrap", "status", {{"status", 302}}, failed(Texts::cannotStart)},
        {"bootstrap", "non_json", json::object(), failed(Texts::cannotStart)},
        {"bootstrap", "json_patch", {{"patch", {{"schema", 2}}}}, failed(Texts::cannotStart)},
        {"bootstrap", "json_patch", {{"patch", {{"schema", "1"}}}}, failed(Texts::cannotStart)},
        {"bootstrap", "json_patch", {{"patch", {{"csrf", nullptr}}}}, failed(Texts::tokenInvalid)},
        {"bootstrap", "json_patch", {{"patch", {{"csrf", "fifteen-chars.."}}}}, failed(Texts::tokenInvalid)},
        {"bootstrap",
         "json_patch",
         {{"patch", {{"csrf", std::string(513, 'a')}}}},
         failed(Texts::tokenInvalid)},
        {"bootstrap",
         "json_patch",
         {{"patch", {{"csrf", "abcdefghijklmnop\x07"}}}},
         failed(Texts::tokenInvalid)},
        {"bootstrap",
         "json_patch",
         {{"patch", {{"csrf", 1234567890123456789}}}},
         failed(Texts::tokenInvalid)},
        {"bootstrap", "big_json", json::object(), failed(Texts::tooLarge)},
        {"bootstrap",
         "drop",
         {{"count", 5}},
         failed(Texts::unavailable)}, // Qt resends up to 3 times by itself
        {"login", "status", {{"status", 403}}, reauth(Texts::signInFailed)},
        {"login", "status", {{"status", 401}}, reauth(Texts::signInFailed)},
        {"login", "status", {{"status", 500}}, failed(Texts::signInUnavailable)},
        {"login", "status", {{"status", 404}}, failed(Texts::signInUnavailable)},
        {"login", "status", {{"status", 301}}, failed(Texts::signInUnavailable)},
        // Accepted statuses that did not sign in: the grant request then finds no session.
        {"login",
         "status",
         {{"status", 302}, {"location", "/vo/inbox/?_task=mail"}},
         reauth(Texts::withdrawn)},
        {"login", "status", {{"status", 303}}, reauth(Texts::withdrawn)},
        {"login", "status", {{"status", 200}}, reauth(Texts::withdrawn)},
        {"login", "cookie_insecure", {{"cookie", "__Secure-vostel_mail"}}, failed(Texts::invalidCookie)},
        {"login", "cookie_insecure", {{"cookie", "__Secure-vostel_mail_auth"}}, failed(Texts::invalidCookie)},
        {"login", "cookie_domain", json::object(), failed(Texts::invalidCookie)}, // sub.<webmail host>
        {"login", "cookie_domain", {{"domain", "vostel.test"}}, failed(Texts::invalidCookie)},
        {"login", "cookie_domain", {{"domain", "." + host.toStdString()}}, succeeded()},
        {"login", "cookie_domain", {{"domain", host.toStdString()}}, succeeded()},
        {"login", "cookie_path", json::object(), failed(Texts::invalidCookie)}, // /other/
        {"login", "cookie_path", {{"path", "/vo"}}, failed(Texts::invalidCookie)},
        {"login", "cookie_path", {{"path", "/vo/inboxes"}}, succeeded()}, // prefix rule
        {"login", "cookie_path", {{"path", "/"}}, succeeded()},
        {"login", "drop", {{"count", 5}}, failed(Texts::unavailable)},
        {"grant", "status", {{"status", 500}}, failed(Texts::accessUnavailable)},
        {"grant", "status", {{"status", 302}}, reauth(Texts::withdrawn)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.endpoint) + " " + c.kind + " " + c.params.dump());
        // A row can leave part of its fault unused: drop is set for 5 requests, more than the
        // tries one sign-in makes. What is left must not hit the next row.
        sandbox::clearFaults();
        sandbox::fault(c.endpoint, c.kind, c.params);
        const int mark = sandbox::lastSeq();
        EXPECT_EQ(outcome(service->signIn(alice, alicePassword)), c.expected);
        // Some failing rows follow one that succeeded and left a saved session, such as
        // cookie_path with /other/ after the two good domains. The vault being empty then also
        // shows that the new sign-in cleared the old entry.
        if (!c.expected.ok) {
            // A failed sign-in saves nothing and leaves a session without generation.
            EXPECT_FALSE(vault.sessions.contains(alice.id()));
            auto* session = AdmissionTestAccess::session(*service, alice.id());
            ASSERT_NE(session, nullptr);
            EXPECT_FALSE(session->generation);
        }
        for (const auto& entry : sandbox::requestsSince(mark)) // redirects are never followed
            EXPECT_NE(entry["path"], "/vo/inbox/?_task=mail");
    }
}

// Faults of the grant answer, each after a good sign-in. A failed check changes nothing.
TEST_F(Admission, GrantFaults) {
    const std::string mail = VOSTEL_MAIL_HOST;
    // Hex letters in the wrong case; the row with 63 letters has the right case but is shorter.
    // Both are strings, so they get past the check that gives notVerified for null or 7 and fail
    // as notCurrentText.
    const std::string upper(64, 'A');
    // The texts follow the part of the answer at fault. A bad status, a body that is not JSON, or
    // a wrong schema or mailbox counts as withdrawn; wrong server details give
    // transportUnsupported; a generation or expiry of the wrong type gives notVerified. The expiry
    // must be a JSON integer, so 4102444800.0 is refused although its value is whole.
    struct Case {
        const char* kind;
        json params;
        Outcome expected;
        // Whether the session must have a new client afterwards. That holds for drop and
        // drop_body, where the connection itself broke; an answer that is wrong or too large keeps
        // the client.
        bool reset;
    } cases[] = {
        {"status", {{"status", 500}}, failed(Texts::accessUnavailable), false},
        {"status", {{"status", 503}}, failed(Texts::accessUnavailable), false},
        {"status", {{"status", 302}}, reauth(Texts::withdrawn), false},
        {"status", {{"status", 401}}, reauth(Texts::withdrawn), false},
        {"status", {{"status", 404}}, reauth(Texts::withdrawn), false},
        {"non_json", json::object(), reauth(Texts::withdrawn), false},
        {"json_patch", {{"patch", {{"schema", 2}}}}, reauth(Texts::withdrawn), false},
        {"json_patch", {{"patch", {{"mailbox", "bob@vostel.test"}}}}, reauth(Texts::withdrawn), false},
        {"json_patch", {{"patch", {{"mailbox", nullptr}}}}, reauth(Texts::withdrawn), false},
        {"imap_port_string", json::object(), failed(Texts::transportUnsupported), false},
        {"json_patch", {{"patch", {{"imap", nullptr}}}}, failed(Texts::transportUnsupported), false},
        {"json_patch",
         {{"patch", {{"imap", "imaps://" + mail}}}},
         failed(Texts::transportUnsupported),
         false},
        {"json_patch",
         {{"patch", {{"imap", {{"host", "evil.test"}, {"port", 993}, {"security", "tls"}}}}}},
         failed(Texts::transportUnsupported),
         false},
        {"json_patch",
         {{"patch", {{"smtp", {{"host", mail}, {"port", 587}, {"security", "tls"}}}}}},
         failed(Texts::transportUnsupported),
         false},
        {"json_patch",
         {{"patch", {{"smtp", {{"host", mail}, {"port", 465}, {"security", "starttls"}}}}}},
         failed(Texts::transportUnsupported),
         false},
        {"json_patch", {{"patch", {{"generation", nullptr}}}}, failed(Texts::notVerified), false},
        {"json_patch", {{"patch", {{"generation", 7}}}}, failed(Texts::notVerified), false},
        {"json_patch", {{"patch", {{"expires_at", nullptr}}}}, failed(Texts::notVerified), false},
        {"json_patch", {{"patch", {{"expires_at", "4102444800"}}}}, failed(Texts::notVerified), false},
        {"json_patch", {{"patch", {{"expires_at", 4102444800.0}}}}, failed(Texts::notVerified), false},
        {"json_patch", {{"patch", {{"expires_at", 1e300}}}}, failed(Texts::notVerified), false},
        {"json_patch", {{"patch", {{"generation", upper}}}}, failed(MailboxAdmission::notCurrentText), false},
        {"json_patch",
         {{"patch", {{"generation", std::string(63, 'a')}}}},
         failed(MailboxAdmission::notCurrentText),
         false},
        {"json_patch", {{"patch", {{"csrf", "short"}}}}, failed(Texts::tokenInvalid), false},
        {"cookie_insecure", json::object(), failed(Texts::invalidCookie), false},
        {"cookie_domain", json::object(), failed(Texts::invalidCookie), false},
        {"big_json", json::object(), failed(Texts::tooLarge), false},
        {"drop", {{"count", 5}}, failed(Texts::unavailable), true},
        {"drop_body", json::object(), failed(Texts::unavailable), true},
    };
    // One sign-in serves all rows, which works only because a failed check leaves the session
    // usable.
    signInAlice();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.params.dump());
        sandbox::clearFaults();
        const QString saved = aliceSaved();
        auto* session = AdmissionTestAccess::session(*service, alice.id());
        ASSERT_NE(session, nullptr);
        const auto generation = session->generation;
        const auto csrf = session->csrf;
        // Holding the old client keeps its address from being given to a new one, so the
        // comparison below cannot take two clients for the same.
        const auto client = session->client;
        sandbox::fault("grant", c.kind, c.params);
        EXPECT_EQ(outcome(service->authorize(alice)), c.expected);
        EXPECT_EQ(aliceSaved(), saved);
        // The pointer from before the call is read again: a failed check has to leave this very
        // session object registered, not put another in its place.
        EXPECT_EQ(session->generation, generation);
        EXPECT_EQ(session->csrf, csrf);
        EXPECT_EQ(session->client != client, c.reset);
        // The session still works once the fault is gone.
        sandbox::clearFaults();
        EXPECT_EQ(outcome(service->authorize(alice)), succeeded());
    }
}

TEST_F(Admission, SlowAnswersEndAtTheShortenedLimits) {
    // Both faults exceed the 300 ms: slow_head holds the answer back for 2 s, slow_body pauses 1 s
    // with pieces of 16 bytes. The limits not set here keep their defaults.
    https::Limits limits;
    limits.head = std::chrono::milliseconds(300);
    limits.bodyGap = std::chrono::milliseconds(300);
    service = std::make_unique<NativeAdmissionService>(vault, limits);
    signInAlice();
    struct Case {
        const char* kind;
        json params;
    } cases[] = {
        {"slow_head", {{"delay", 2.0}}},
        {"slow_body", {{"delay", 1.0}, {"chunk", 16}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const auto client = AdmissionTestAccess::client(*service, alice.id());
        sandbox::fault("grant", c.kind, c.params);
        EXPECT_EQ(outcome(service->authorize(alice)), failed(Texts::unavailable));
        // A timeout is treated like a broken connection: whatever still arrives late belongs to
        // the old client and cannot be read as the answer to the next request.
        EXPECT_NE(AdmissionTestAccess::client(*service, alice.id()), client); // a fresh client
        // No sign-in in between: the generation, token and cookies belong to the session and
        // outlast the exchange of its client.
        EXPECT_EQ(outcome(service->authorize(alice)), succeeded());
    }
}

TEST_F(Admission, DestinationCheckSendsNothingForAWrongUrl) {
    const QString host = QStringLiteral(VOSTEL_WEBMAIL_HOST);
    // Each address departs from the right one in one respect: scheme, host, port, missing last
    // slash, extra path, dot segments, user name, password, or a host that merely begins with the
    // right one.
    const char* bad[] = {
        "http://%1/vo/inbox/?_task=login&_action=plugin.vostel-mobile-bootstrap",
        "https://other.test/vo/inbox/?_task=login&_action=plugin.vostel-mobile-bootstrap",
        "https://%1:8443/vo/inbox/?_task=login&_action=plugin.vostel-mobile-bootstrap",
        "https://%1/vo/inbox?_task=login&_action=plugin.vostel-mobile-bootstrap",
        "https://%1/vo/inbox/x?_task=login&_action=plugin.vostel-mobile-bootstrap",
        "https://%1/vo/inbox/../inbox/?_task=login&_action=plugin.vostel-mobile-bootstrap",
        "https://user@%1/vo/inbox/?_task=login&_action=plugin.vostel-mobile-bootstrap",
        "https://user:pw@%1/vo/inbox/?_task=login&_action=plugin.vostel-mobile-bootstrap",
        "https://%1.evil.test/vo/inbox/?_task=login&_action=plugin.vostel-mobile-bootstrap",
    };
    const int mark = sandbox::lastSeq();
    for (const char* pattern : bad) {
        const QUrl url(QString::fromLatin1(pattern).replace("%1", host));
        EXPECT_EQ(outcome(AdmissionTestAccess::request(*service, alice.id(), url)),
                  failed(Texts::invalidDestination))
            << pattern;
    }
    // The outcomes alone do not tell whether something was sent before the refusal; the provider's
    // log does for addresses that lead to it.
    EXPECT_TRUE(sandbox::requestsSince(mark).empty());
    // The same request to the right place goes out (explicit :443 and letter case are the same place).
    for (const char* good : {"https://%1/vo/inbox/?_task=login&_action=plugin.vostel-mobile-bootstrap",
                             "https://%1:443/vo/inbox/?_task=login&_action=plugin.vostel-mobile-bootstrap"}) {
        const QUrl url(QString::fromLatin1(good).replace("%1", host.toUpper()));
        EXPECT_EQ(run(AdmissionTestAccess::request(*service, alice.id(), url)).status, 200) << good;
    }
    // Counted from the same mark as before, so 2 also rules out a late request from the list of
    // wrong addresses.
    EXPECT_EQ(sandbox::requestsSince(mark).size(), 2u);
}

TEST_F(Admission, CallsOfOneAccountRunInOrderAndOthersInterleave) {
    signInAlice();
    ASSERT_EQ(outcome(service->signIn(bob, bobPassword)), succeeded());
    // The tracked calls write here through a pointer, so the list has to outlive them; the wait
    // for all three below sees to that.
    QStringList finished;
    auto track = [&](QString name, QCoro::Task<MailboxAdmission> task) -> async::SharedFuture<void> {
        // The inner lambda captures nothing and gets everything as parameters. A coroutine copies
        // its parameters into its frame, but captures stay in the lambda object, a temporary that
        // is gone while the coroutine is still suspended.
        return async::share(
            [](QString name, QCoro::Task<MailboxAdmission> task, QStringList* out) -> QCoro::Task<void> {
                try {
                    co_await std::move(task);
                    // Added when the call ends, so the list shows the order of finishing, not of
                    // starting.
                    out->append(name + " ok");
                } catch (const model::MailFailure& e) {
                    out->append(name + " " + e.message());
                }
            }(std::move(name), std::move(task), &finished));
    };
    // Alice's first grant answer is slow and then fails; her second call waits for it and then
    // succeeds; Bob's call meanwhile runs on its own.
    sandbox::fault("grant", "slow_head", {{"delay", 0.8}});
    // Waits behind slow_head and goes to the next grant request to arrive. If alice's calls did
    // not wait for each other, alice-2 would take this 500 instead of bob.
    sandbox::fault("grant", "status", {{"status", 500}});
    auto a1 = track("alice-1", service->authorize(alice));
    auto a2 = track("alice-2", service->authorize(alice));
    // Bob may start only after the slow fault has been taken, or his request could arrive first
    // and get it. The log has a last entry to look at because both sign-ins are in it.
    ASSERT_TRUE(spinUntil([&] { return sandbox::requestsSince(0).back()["fault"] == "slow_head"; }, 5000));
    auto b1 = track("bob-1", service->authorize(bob));
    ASSERT_TRUE(spinUntil([&] { return a1.isReady() && a2.isReady() && b1.isReady(); }, 20000));
    // alice-1 took the slow answer; bob got the 500 queued after it; alice-2 came after alice-1.
    EXPECT_EQ(finished, (QStringList{"bob-1 " + Texts::accessUnavailable, "alice-1 ok", "alice-2 ok"}));
}

TEST_F(Admission, CloseFailsQueuedCallsWithoutTraffic) {
    signInAlice();
    // The delay of 1 s is the window in which close() must find the first call waiting for its
    // answer.
    sandbox::fault("grant", "slow_head", {{"delay", 1.0}});
    const int mark = sandbox::lastSeq();
    auto running = async::share(service->authorize(alice));
    // Same account, so this call waits for the first and has sent nothing when the service closes.
    auto queued = async::share(service->authorize(alice));
    ASSERT_TRUE(spinUntil([&] { return !sandbox::requestsSince(mark).empty(); }, 5000));
    // Shared ownership keeps the session readable after close(), whatever the service does with
    // its own reference.
    const auto session = AdmissionTestAccess::sharedSession(*service, alice.id());
    ASSERT_TRUE(session);
    const auto client = session->client;
    service->close();
    ASSERT_TRUE(spinUntil([&] { return running.isReady() && queued.isReady(); }, 10000));
    // get() throws the failure the call ended with. Turning success into a text as well makes an
    // unexpected one show up as a readable mismatch.
    auto textOf = [](const async::SharedFuture<MailboxAdmission>& f) {
        try {
            f.get();
            return QStringLiteral("success");
        } catch (const model::MailFailure& e) {
            return e.message();
        }
    };
    // Its connection was force-closed under it: that is the close, not a connection fault, and
    // no new client is made for a closed service.
    EXPECT_EQ(textOf(running), Texts::closed);
    EXPECT_EQ(session->client, client);
    EXPECT_TRUE(client->isClosed());
    EXPECT_EQ(textOf(queued), Texts::closed);
    // The closed state holds for each kind of call, signIn() included, which could otherwise start
    // over with a new session.
    EXPECT_EQ(outcome(service->authorize(alice)), failed(Texts::closed));
    EXPECT_EQ(outcome(service->signIn(alice, alicePassword)), failed(Texts::closed));
    EXPECT_EQ(outcome(service->signOut(alice)), failed(Texts::closed));
    pump(200);
    // The one request is that of the running call. The queued call and the three made after
    // close() sent none, even with 200 ms allowed for late ones.
    EXPECT_EQ(sandbox::requestsSince(mark).size(), 1u);
}
