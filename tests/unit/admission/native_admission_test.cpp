// Admission without a network: grant checks, saved-session loading, sign-out without a token,
// per-account ordering and close. Every case here ends before any request would go out; a proxy
// on a dead loopback port makes sure a mistake cannot reach anything else.
#include "admission_fixtures.h"

#include <QNetworkProxy>
#include <QTcpServer>

#include <gtest/gtest.h>

using namespace vostel;
using namespace vostel::test;
using json = nlohmann::ordered_json;
using services::AdmissionTestAccess;
using services::MailboxAdmission;
using services::NativeAdmissionService;

namespace {

// Registered below as a googletest global environment, so SetUp runs once, before the first test,
// and the proxy it sets stays for the whole run.
class NoWayOut : public ::testing::Environment {
public:
    void SetUp() override {
        // Without a port argument, listen() lets the system pick a free port, so no fixed number
        // can clash with a real local server.
        QTcpServer probe; // a port that nobody listens on once the probe closes
        probe.listen(QHostAddress::LocalHost);
        // The port has to be read while the probe still listens, because serverPort() returns 0
        // once it is closed.
        const quint16 port = probe.serverPort();
        probe.close();
        // The application proxy applies to Qt sockets that have no proxy of their own, so a
        // connection attempt is sent to the dead port and fails there.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, "127.0.0.1", port));
    }
};
// The variable exists only so that the call runs during static initialization, before the tests
// start. Googletest takes ownership of the environment and deletes it, so nothing here may do so.
const auto* const noWayOut = ::testing::AddGlobalTestEnvironment(new NoWayOut);

// Deriving from AdmissionService gives access to makeAdmission, so a test can build a grant with
// any field values, including ones that requireCurrent must refuse.
struct Grants : services::AdmissionService {
    static MailboxAdmission make(QString mailbox, QString generation, QDateTime expiresAt) {
        return makeAdmission(std::move(mailbox), std::move(generation), std::move(expiresAt));
    }
};

const QString alice = QStringLiteral("alice@vostel.test");
// 64 lower-case hex digits, the only shape requireCurrent accepts. The parentheses matter: they
// select the count-and-character constructor.
const QString generation = QString(64, u'a');

} // namespace

// Each row after the first changes one field of a valid grant, so a wrong result points at one
// rule. The mailbox must match the address exactly, including case, and the generation must be
// exactly 64 lower-case hex digits.
TEST(MailboxAdmission, RequireCurrent) {
    const model::MailAccount account(randomId(), alice, {}, 0);
    // Read once for the whole table. The clock has reached this moment or passed it when
    // requireCurrent runs, so the "ends now" row shows that a grant is no longer valid at its
    // expiry time itself.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QString mixed = generation;
    // B is a hex digit and the length stays 64, so only its case can make this row fail.
    mixed[10] = u'B';
    struct Case {
        const char* what;
        QString mailbox;
        QString generation;
        QDateTime expiresAt;
        bool current;
    } cases[] = {
        {"current", alice, generation, now.addSecs(60), true},
        {"hex digits", alice, QString("0123456789abcdef").repeated(4), now.addSecs(60), true},
        {"other mailbox", "bob@vostel.test", generation, now.addSecs(60), false},
        {"mailbox in other case", "Alice@vostel.test", generation, now.addSecs(60), false},
        {"upper-case hex", alice, mixed, now.addSecs(60), false},
        {"63 characters", alice, generation.left(63), now.addSecs(60), false},
        {"65 characters", alice, generation + u'a', now.addSecs(60), false},
        {"not hex", alice, QString(64, u'g'), now.addSecs(60), false},
        {"expired", alice, generation, now.addSecs(-1), false},
        {"ends now", alice, generation, now, false},
        {"no expiry", alice, generation, QDateTime(), false},
    };
    for (const auto& c : cases) {
        MailboxAdmission grant = Grants::make(c.mailbox, c.generation, c.expiresAt);
        if (c.current) {
            EXPECT_NO_THROW(grant.requireCurrent(account)) << c.what;
        } else {
            try {
                grant.requireCurrent(account);
                // ADD_FAILURE records the failure without throwing, so the handlers below do not
                // catch it and the loop goes on to the next row.
                ADD_FAILURE() << c.what << " passed";
            } catch (const model::MailboxReauthenticationRequired&) {
                // The reauthentication type is also a MailFailure, so it must be caught first. In
                // the other order the wrong type would pass as the expected one.
                ADD_FAILURE() << c.what << ": wrong failure type";
            } catch (const model::MailFailure& e) {
                EXPECT_EQ(e.message(), "Mailbox access could not be verified. Sign in again.") << c.what;
            }
        }
    }
}

// Host and path are the same in each row; task and action appear only as query values. In the last
// row the space becomes "+" and "x&y=z" becomes "x%26y%3Dz", so a value cannot add a parameter of
// its own. An empty action still leaves "_action=" in place.
TEST(AdmissionUri, FixedDestinationWithEncodedQuery) {
    struct Case {
        const char* task;
        const char* action;
        const char* url;
    } cases[] = {
        {"login", "plugin.vostel-mobile-bootstrap",
         "https://" VOSTEL_WEBMAIL_HOST "/vo/inbox/?_task=login&_action=plugin.vostel-mobile-bootstrap"},
        {"login", "login", "https://" VOSTEL_WEBMAIL_HOST "/vo/inbox/?_task=login&_action=login"},
        {"utils", "plugin.vostel-mobile-session",
         "https://" VOSTEL_WEBMAIL_HOST "/vo/inbox/?_task=utils&_action=plugin.vostel-mobile-session"},
        {"logout", "", "https://" VOSTEL_WEBMAIL_HOST "/vo/inbox/?_task=logout&_action="},
        {"a b", "x&y=z", "https://" VOSTEL_WEBMAIL_HOST "/vo/inbox/?_task=a+b&_action=x%26y%3Dz"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AdmissionTestAccess::uri(c.task, c.action).toEncoded(), QByteArray(c.url)) << c.task;
}

namespace {

// The smallest record that loads. Its null generation makes authorize stop with signInAgain after
// loading, which lets the load rules be tested without a request. Tests add or replace single keys
// on top of it.
json savedBase() {
    return {{"schema", 1},           {"email", alice.toStdString()},
            {"generation", nullptr}, {"login_revision", nullptr},
            {"csrf", nullptr},       {"cookies", json::array()}};
}

// The default attributes pass the load checks. Callers replace the whole attribute string, not
// just one part, so a row that passes only a Path also loses Secure.
std::string signInCookie(const char* attrs = "; Path=/vo/inbox/; Secure; HttpOnly") {
    return std::string("__Secure-vostel_mail=v") + attrs;
}

} // namespace

// A record that loads ends in signInAgain and leaves a session in memory; one that is refused ends
// in savedUnsafe and leaves none. Generation and csrf are checked only for being text or null,
// while a login_revision must be null, absent or exactly 32 lower-case hex digits.
TEST(SavedSession, LoadRules) {
    // Returns the base record as text with one key changed. A discarded value means "remove the
    // key"; null could not serve as that marker, since it is a value the record itself may hold.
    auto with = [](const char* key, json value) {
        json j = savedBase();
        if (value.is_discarded())
            j.erase(key);
        else
            j[key] = std::move(value);
        return j.dump();
    };
    const json gone = json(json::value_t::discarded);
    json twelve = json::array(), thirteen = json::array();
    for (int i = 0; i < 12; ++i)
        twelve.push_back("other" + std::to_string(i) + "=x");
    // The limit of 12 counts the entries as stored. These names are not sign-in cookies and would
    // be skipped, yet the thirteenth still makes the record fail.
    thirteen = twelve;
    thirteen.push_back("other=x");
    struct Case {
        const char* what;
        std::string text;
        bool loads;
    } cases[] = {
        {"base", savedBase().dump(), true},
        {"not JSON", "{\"schema\":1,", false},
        {"array", "[]", false},
        {"null", "null", false},
        {"other address", with("email", "bob@vostel.test"), false},
        {"address in other case", with("email", "Alice@vostel.test"), false},
        {"no address", with("email", gone), false},
        {"schema 2", with("schema", 2), false},
        {"schema as text", with("schema", "1"), false},
        {"no schema", with("schema", gone), false},
        {"generation a number", with("generation", 5), false},
        {"generation any text", with("generation", "g"), true},
        {"token a number", with("csrf", 5), false},
        {"token not checked on load", with("csrf", "x"), true},
        {"revision valid", with("login_revision", std::string(32, 'f')), true},
        {"revision upper case", with("login_revision", std::string(32, 'F')), false},
        {"revision 31", with("login_revision", std::string(31, 'f')), false},
        {"revision 33", with("login_revision", std::string(33, 'f')), false},
        {"revision not hex", with("login_revision", std::string(32, 'g')), false},
        {"missing optional keys read as null",
         [] {
             // Three keys go at once, which the helper above cannot do, so the text is built in a
             // lambda called on the spot. Schema, email and cookies have no such default: their
             // rows fail when the key is gone.
             json j = savedBase();
             j.erase("generation");
             j.erase("csrf");
             j.erase("login_revision");
             return j.dump();
         }(),
         true},
        {"no cookies", with("cookies", gone), false},
        {"cookies not an array", with("cookies", "a=b"), false},
        {"cookie not a string", with("cookies", json::array({5})), false},
        {"12 cookies", with("cookies", twelve), true},
        {"13 cookies", with("cookies", thirteen), false},
        {"sign-in cookie without Secure", with("cookies", json::array({signInCookie("; Path=/vo/inbox/")})),
         false},
        {"sign-in cookie for a subdomain",
         with("cookies", json::array({signInCookie("; Secure; Domain=sub." VOSTEL_WEBMAIL_HOST)})), false},
        {"sign-in cookie path outside", with("cookies", json::array({signInCookie("; Secure; Path=/other")})),
         false},
        {"sign-in cookie fine", with("cookies", json::array({signInCookie()})), true},
        {"other names are skipped even if insecure", with("cookies", json::array({"x=1; Path=/nope"})), true},
        {"unparsable strings are skipped", with("cookies", json::array({"garbage", ""})), true},
    };
    for (const auto& c : cases) {
        // A new vault and service for each row, so a session loaded by an earlier row cannot
        // answer for this one.
        MemoryVault vault;
        NativeAdmissionService service(vault);
        const auto account = accountFor(alice);
        // The vault finds the record by account id, but the address inside it must still equal the
        // account's, as the "other address" rows show.
        vault.sessions.insert(account.id(), QString::fromStdString(c.text));
        // With no generation saved, a loaded session asks for a sign-in before any request.
        EXPECT_EQ(outcome(service.authorize(account)),
                  c.loads ? reauth(Texts::signInAgain) : failed(Texts::savedUnsafe))
            << c.what;
        EXPECT_EQ(AdmissionTestAccess::session(service, account.id()) != nullptr, c.loads) << c.what;
    }
}

// Of the four entries, "other" is dropped, the 1970 cookie takes the first place, the auth cookie
// the second, and the last entry replaces the first, which leaves two. Had the expired cookie been
// dropped on load, the auth cookie would come first.
TEST(SavedSession, LoadKeepsSignInCookiesOnlyAndExpiredOnesToo) {
    json saved = savedBase();
    saved["cookies"] = json::array(
        {"other=1; Secure", signInCookie("; Secure; Expires=Thu, 01 Jan 1970 00:00:00 GMT"),
         "__Secure-vostel_mail_auth=a; Secure; Max-Age=-1", signInCookie("; Secure; Path=/vo/inbox/")});
    MemoryVault vault;
    NativeAdmissionService service(vault);
    const auto account = accountFor(alice);
    vault.sessions.insert(account.id(), QString::fromStdString(saved.dump()));
    EXPECT_EQ(outcome(service.authorize(account)), reauth(Texts::signInAgain));
    auto* session = AdmissionTestAccess::session(service, account.id());
    // ASSERT rather than EXPECT here and on the size, because the lines after them dereference the
    // pointer and index the list.
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(session->cookies.size(), 2);
    // Same name later in the list replaces the earlier one in its place.
    EXPECT_EQ(session->cookies[0].name, NativeAdmissionService::sessionCookie);
    EXPECT_EQ(session->cookies[0].path, QString("/vo/inbox/"));
    EXPECT_EQ(session->cookies[1].name, NativeAdmissionService::authCookie);
    // A negative Max-Age means already expired, yet the cookie is kept with its value unchanged.
    EXPECT_EQ(session->cookies[1].maxAge, -1);
}

// "{}" parses as JSON but lacks the required keys. Two reads show that the failure is not
// remembered: each call goes back to the vault, so a record repaired in between would be picked
// up.
TEST(SavedSession, FailedLoadRegistersNothingAndIsReadAgain) {
    MemoryVault vault;
    NativeAdmissionService service(vault);
    const auto account = accountFor(alice);
    vault.sessions.insert(account.id(), "{}");
    EXPECT_EQ(outcome(service.authorize(account)), failed(Texts::savedUnsafe));
    EXPECT_EQ(outcome(service.authorize(account)), failed(Texts::savedUnsafe));
    EXPECT_EQ(vault.reads, 2);
}

TEST(SignOut, WithoutTokenSendsNothingButClearsTheSavedSession) {
    MemoryVault vault;
    NativeAdmissionService service(vault);
    const auto account = accountFor(alice);
    json saved = savedBase();
    // Generation and sign-in cookie are both present and csrf stays null, so the missing token is
    // what keeps signOut from sending a request.
    saved["generation"] = generation.toStdString();
    saved["cookies"] = json::array({signInCookie()});
    vault.sessions.insert(account.id(), QString::fromStdString(saved.dump()));
    // A request would fail here (no way out), so success means none was tried.
    EXPECT_EQ(outcome(service.signOut(account)), succeeded());
    EXPECT_FALSE(vault.sessions.contains(account.id()));
    EXPECT_EQ(vault.clears, 1);
    EXPECT_EQ(AdmissionTestAccess::session(service, account.id()), nullptr);
}

// The caller still hears that the record was unreadable, but the record is removed all the same.
// Otherwise a damaged one would make each later call fail with savedUnsafe.
TEST(SignOut, ClearsEvenWhenTheSavedSessionIsDamaged) {
    MemoryVault vault;
    NativeAdmissionService service(vault);
    const auto account = accountFor(alice);
    vault.sessions.insert(account.id(), "not json");
    EXPECT_EQ(outcome(service.signOut(account)), failed(Texts::savedUnsafe));
    EXPECT_FALSE(vault.sessions.contains(account.id()));
    // With the record gone, the account is back to a plain sign-in request.
    EXPECT_EQ(outcome(service.authorize(account)), reauth(Texts::signInAgain));
}

namespace {

// Adds one line when the call ends, so the list shows the order of completion. Task and name are
// taken by value because the coroutine outlives the calling expression; the list is only pointed
// to and must outlive the coroutine.
QCoro::Task<void> record(QCoro::Task<MailboxAdmission> task, QString name, QStringList* out) {
    try {
        co_await std::move(task);
        out->append(name + ": ok");
    } catch (const model::MailFailure& e) {
        out->append(name + ": " + e.message());
    }
}

} // namespace

TEST(Serial, OneAccountInOrderOthersInterleaveFailuresDoNotBlock) {
    MemoryVault vault;
    // The fake vault counts a read before it waits here, so the counter shows how many calls have
    // got as far as the vault.
    vault.hold = std::make_shared<async::Completer<void>>();
    NativeAdmissionService service(vault);
    const auto a = accountFor(alice), b = accountFor("bob@vostel.test");
    QStringList done;
    auto a1 = async::share(record(service.authorize(a), "a1", &done));
    auto a2 = async::share(record(service.authorize(a), "a2", &done));
    auto b1 = async::share(record(service.authorize(b), "b1", &done));
    drain();
    EXPECT_EQ(vault.reads, 2); // a1 and b1 are reading; a2 waits for a1
    // Both held reads wait on this one completer, so a single completion releases them. The vault
    // is empty, so the calls all end in signInAgain.
    vault.hold->complete();
    ASSERT_TRUE(spinUntil([&] { return a1.isReady() && a2.isReady() && b1.isReady(); }));
    EXPECT_EQ(vault.reads, 2); // a2 found a1's session in memory
    // a2 gets its own answer after a1 has failed, so a failure does not block the queue. Where b1
    // falls in the order is left open, since accounts do not wait for each other.
    EXPECT_LT(done.indexOf("a1: " + Texts::signInAgain), done.indexOf("a2: " + Texts::signInAgain));
    EXPECT_TRUE(done.contains("b1: " + Texts::signInAgain));
}

TEST(Serial, CloseFailsQueuedCallsBeforeTheyStart) {
    MemoryVault vault;
    vault.hold = std::make_shared<async::Completer<void>>();
    NativeAdmissionService service(vault);
    const auto a = accountFor(alice);
    QStringList done;
    auto running = async::share(record(service.authorize(a), "running", &done));
    auto queued = async::share(record(service.authorize(a), "queued", &done));
    drain();
    // Close has to come while the first call is still held at the vault; once that is released,
    // the queued call could start.
    service.close();
    vault.hold->complete();
    ASSERT_TRUE(spinUntil([&] { return running.isReady() && queued.isReady(); }));
    EXPECT_TRUE(done.contains("queued: " + Texts::closed));
    EXPECT_EQ(vault.reads, 1); // the queued call never touched the vault
    // New calls are refused as well. A signOut after close does not clear the saved session,
    // unlike one that fails on a damaged record, hence the zero clears below.
    EXPECT_EQ(outcome(service.signIn(a, "pw")), failed(Texts::closed));
    EXPECT_EQ(outcome(service.signOut(a)), failed(Texts::closed));
    EXPECT_EQ(vault.clears, 0);
    // The call that was running when the service closed leaves no session behind either.
    EXPECT_EQ(AdmissionTestAccess::session(service, a.id()), nullptr);
}
