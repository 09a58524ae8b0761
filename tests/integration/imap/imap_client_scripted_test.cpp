// The IMAP client against scripted servers: the exact bytes it writes, its time limits per command
// kind, continuations for literals, and the faults real servers do not produce.
#include "app/net/imap/imap_client.h"
#include "support/async_test.h"
#include "support/scripted_peer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

using namespace vostel;
using imap::ImapClient;
using imap::ImapError;
using test::ScriptedPeer;
using namespace std::chrono_literals;

namespace {

// Loads the script and starts listening, so port() can be used right after. EXPECT is used because
// ASSERT can't return from a function with a result. Tests declare the peer before the client, so
// the client goes away first.
std::unique_ptr<ScriptedPeer> started(const QString& script) {
    auto peer = std::make_unique<ScriptedPeer>();
    EXPECT_TRUE(peer->load(script)) << peer->failure().toStdString();
    EXPECT_TRUE(peer->listen()) << peer->failure().toStdString();
    return peer;
}

// In a script S: lines are sent by the peer and C: lines are what it expects to read. The client
// tags its commands V1, V2 and so on; login uses up V1, which is why every script added to this
// one starts at V2.
const QString loginScript = QStringLiteral("S: * OK ready\n"
                                           "C: V1 LOGIN \"alice@vostel.test\" \"secret\"\n"
                                           "S: V1 OK logged in\n");

// Connects and reads the greeting but doesn't log in. The connect limit of 5 s is separate from
// the write and response limits the tests vary.
std::unique_ptr<ImapClient> client(const ScriptedPeer& peer, std::chrono::milliseconds write = 2s,
                                   std::chrono::milliseconds response = 2s) {
    auto c = std::make_unique<ImapClient>(write, response);
    test::run(c->connectToHost(ScriptedPeer::host(), peer.port(), 5s));
    return c;
}

std::unique_ptr<ImapClient> loggedIn(const ScriptedPeer& peer, std::chrono::milliseconds write = 2s,
                                     std::chrono::milliseconds response = 2s) {
    auto c = client(peer, write, response);
    test::run(c->login("alice@vostel.test", "secret"));
    return c;
}

// Runs the task and gives back the kind of the ImapError it threw. If none came, the recorded
// failure is what counts: the returned Argument only satisfies the signature and can't make a test
// that expects Argument pass.
template <typename T> ImapError::Kind kindOf(QCoro::Task<T> task) {
    try {
        test::run(std::move(task));
    } catch (const ImapError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no ImapError";
    return ImapError::Kind::Argument;
}

} // namespace

TEST(ImapClientScripted, ArgumentsAreQuotedOrSentAsLiterals) {
    // The user name is ASCII and goes quoted, with a backslash before its backslash and before its
    // quote. The password isn't ASCII, so {8} announces its size and the bytes follow only after
    // the peer's "+" line. The empty C: line is the line end that closes the command.
    auto peer = started(QStringLiteral("S: * OK ready\n"
                                       "C: V1 LOGIN \"a\\\\b\\\"c\" {8}\n"
                                       "S: + go on\n"
                                       "C-BYTES: 8\n"
                                       "C:\n"
                                       "S: V1 OK in\n"
                                       "C: V2 SELECT \"Entw&APw-rfe/\\\"Q\\\" &- A\"\n"
                                       "S: * 0 EXISTS\n"
                                       "S: * OK [UIDVALIDITY 3] ok\n"
                                       "S: V2 OK [READ-WRITE] done\n"
                                       "C: V3 LIST \"\" \"*\"\n"
                                       "S: V3 OK done\n"));
    auto c = client(*peer);
    test::run(c->login(QStringLiteral("a\\b\"c"), QString::fromUtf8("pässwö"))); // 8 bytes of UTF-8
    // Two encodings apply in turn: ü and & are first written in modified UTF-7, then the inner
    // quotes are escaped for the quoted string.
    const auto folder = test::run(c->select(QString::fromUtf8("Entwürfe/\"Q\" & A")));
    EXPECT_EQ(folder.uidValidity, 3);
    EXPECT_EQ(folder.exists, 0);
    // A LIST that is answered without data lines is a valid, empty result.
    EXPECT_TRUE(test::run(c->list()).isEmpty());
    // The script runs to its end only if every expected line arrived, so this checks the written
    // commands as a whole.
    ASSERT_TRUE(peer->waitFinished()) << peer->failure().toStdString();
    // Literal bytes are kept apart from the lines, here as the first and only entry.
    EXPECT_EQ(peer->rawReceived().value(0), QString::fromUtf8("pässwö").toUtf8());
}

TEST(ImapClientScripted, NothingIsSentForArgumentsThatCannotTravel) {
    // LOGOUT is expected as V2, right after the login. A refused call that wrote anything or used
    // up a tag would break the script.
    auto peer = started(loginScript + QStringLiteral("C: V2 LOGOUT\nS: * BYE\nS: V2 OK bye\n"));
    auto c = loggedIn(*peer);
    // 0 is no valid UID in IMAP.
    EXPECT_EQ(kindOf(c->uidMove({0}, "Archive")), ImapError::Kind::Argument);
    // A space inside a flag would turn it into two.
    EXPECT_EQ(kindOf(c->append("Drafts", {"two words"}, "x")), ImapError::Kind::Argument);
    // The line end would close this command and let the rest run as a command of its own.
    EXPECT_EQ(kindOf(c->uidSearch("ALL\r\nV9 DELETE INBOX")), ImapError::Kind::Argument);
    // The closing parenthesis would end the flag list early.
    EXPECT_EQ(kindOf(c->uidStore({1}, ImapClient::FlagChange::Add, {"\\Seen) (x"})),
              ImapError::Kind::Argument);
    // An empty set of UIDs can't be written as a sequence set.
    EXPECT_EQ(kindOf(c->uidFetch({}, "(UID)")), ImapError::Kind::Argument);
    EXPECT_EQ(kindOf(c->fetch(1, 1, "(UID)\r\nV9 LOGOUT")), ImapError::Kind::Argument);
    test::run(c->logout());
    ASSERT_TRUE(peer->waitFinished()) << peer->failure().toStdString();
}

TEST(ImapClientScripted, ResponseLimitAppliesToSelectButNotToFetch) {
    auto peer = started(loginScript + QStringLiteral("C: V2 FETCH 1:* (UID FLAGS)\n"
                                                     "WAIT: 700\n"
                                                     "S: * 1 FETCH (UID 5 FLAGS (\\Seen))\n"
                                                     "S: V2 OK done\n"
                                                     "C: V3 SELECT \"INBOX\"\n"
                                                     "STALL\n"));
    // The write limit is far longer than anything here, so only the response limit can end the
    // stalled SELECT, and the bounds hold on a loaded machine.
    auto c = loggedIn(*peer, 60s, 300ms);
    // The answer takes 700 ms against a response limit of 300 ms and still has to succeed.
    const auto fetched = test::run(c->fetch(1, std::nullopt, "(UID FLAGS)"));
    ASSERT_EQ(fetched.size(), 1);
    EXPECT_EQ(fetched[0].uid, 5);
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(kindOf(c->select("INBOX")), ImapError::Kind::Timeout);
    EXPECT_GE(t.elapsed(), 280); // a coarse timer may fire up to 5 % early
    // Far below the write limit of 60 s, so passing shows that the response limit ended the
    // command.
    EXPECT_LT(t.elapsed(), 30000);
    EXPECT_FALSE(c->isConnected());
    // A later command reports the failure that closed the line, Timeout, instead of a general
    // transport error.
    EXPECT_EQ(kindOf(c->list()), ImapError::Kind::Timeout); // the line stays closed
}

namespace {

// Sends UID SEARCH UNSEEN or UID FETCH 4 (UID FLAGS); the UIDs that came back.
QCoro::Task<QList<qint64>> searchOrFetch(ImapClient& c, bool search,
                                         std::optional<std::chrono::milliseconds> limit) {
    // Both branches hand the limit on as given, with std::nullopt meaning none, and reduce the
    // answer to UIDs so that one table can check both commands.
    if (search) {
        auto searching = c.uidSearch(QByteArrayLiteral("UNSEEN"), limit);
        co_return co_await std::move(searching);
    }
    auto fetching = c.uidFetch(QList<qint64>{4}, QByteArrayLiteral("(UID FLAGS)"), limit);
    const auto fetched = co_await std::move(fetching);
    QList<qint64> uids;
    for (const auto& m : fetched)
        uids.append(m.uid.value_or(0));
    co_return uids;
}

} // namespace

// UID SEARCH and UID FETCH wait as long as it takes unless the caller gives a response limit of
// its own; the client's own (long here) limit plays no part.
TEST(ImapClientScripted, UidSearchAndUidFetchTakeACallersResponseLimit) {
    // Either answer carries the single UID 4, so the expected result is the same for both rows.
    const struct {
        bool search;
        QString command;
        QString answer;
    } table[] = {
        {true, QStringLiteral("UID SEARCH UNSEEN"), QStringLiteral("S: * SEARCH 4\n")},
        {false, QStringLiteral("UID FETCH 4 (UID FLAGS)"), QStringLiteral("S: * 1 FETCH (UID 4 FLAGS ())\n")},
    };
    // A timeout closes the connection, so each row gets a peer and a client of its own.
    for (const auto& row : table) {
        SCOPED_TRACE(row.command.toStdString());
        // The same command is sent twice: as V2 it is answered after 500 ms, as V3 never.
        auto peer = started(loginScript + "C: V2 " + row.command + "\nWAIT: 500\n" + row.answer +
                            "S: V2 OK done\nC: V3 " + row.command + "\nSTALL\n");
        // The client's own response limit is 30 s, so it can't be what ends the stalled command
        // within the test's time.
        auto c = loggedIn(*peer, 2s, 30s);
        // Slow, but no limit was asked for.
        EXPECT_EQ(test::run(searchOrFetch(*c, row.search, std::nullopt)), QList<qint64>{4});
        try {
            // Only the 200 ms given with the call can end this one in time.
            test::run(searchOrFetch(*c, row.search, 200ms), 5000);
            ADD_FAILURE() << "the stalled answer did not end the command";
        } catch (const ImapError& e) {
            EXPECT_EQ(e.kind(), ImapError::Kind::Timeout);
        }
        EXPECT_FALSE(c->isConnected());
        ASSERT_TRUE(peer->waitFinished(1000)) << peer->failure().toStdString();
    }
}

TEST(ImapClientScripted, AppendWaitsForTheGoAheadAndCarriesNoTimeLimit) {
    // Both pauses of 500 ms are longer than the response limit of 200 ms: one before the go-ahead,
    // one after the data. "Subject: x" is 10 bytes, which is the size announced in braces.
    auto peer = started(loginScript + QStringLiteral("C: V2 APPEND \"Drafts\" (\\Draft \\Seen) {10}\n"
                                                     "WAIT: 500\n"
                                                     "S: + Ready for literal data\n"
                                                     "C-BYTES: 10\n"
                                                     "C:\n"
                                                     "WAIT: 500\n"
                                                     "S: V2 OK [APPENDUID 4 12] Append completed.\n"
                                                     "C: V3 APPEND \"Gone\" () {3}\n"
                                                     "S: V3 NO [TRYCREATE] Mailbox doesn't exist\n"
                                                     "C: V4 LOGOUT\n"
                                                     "S: * BYE\n"
                                                     "S: V4 OK\n"));
    auto c = loggedIn(*peer, 2s, 200ms);
    test::run(c->append("Drafts", {"\\Draft", "\\Seen"}, "Subject: x"));
    // The peer answers NO where the go-ahead was due. The three bytes must then stay unsent, or
    // the peer would read them in place of the V4 line.
    EXPECT_EQ(kindOf(c->append("Gone", {}, "abc")), ImapError::Kind::Rejected);
    EXPECT_TRUE(c->isLoggedIn()); // the literal was never sent, the line is in step
    test::run(c->logout());
    ASSERT_TRUE(peer->waitFinished()) << peer->failure().toStdString();
    // Only the first literal ever travelled.
    EXPECT_EQ(peer->rawReceived().value(0), "Subject: x");
}

TEST(ImapClientScripted, UnsolicitedFetchDataIsMergedOrLeftOut) {
    // Message 9 is outside the asked range and is dropped. Message 2 comes in two parts, flags
    // first, then UID and size, with message 3 in between. The EXISTS line belongs to neither.
    auto peer = started(loginScript + QStringLiteral("C: V2 FETCH 2:3 (UID FLAGS RFC822.SIZE)\n"
                                                     "S: * 9 FETCH (FLAGS (\\Seen))\n"
                                                     "S: * 2 FETCH (FLAGS (\\Flagged))\n"
                                                     "S: * 3 FETCH (UID 30 FLAGS () RFC822.SIZE 7)\n"
                                                     "S: * 2 FETCH (UID 20 RFC822.SIZE 5)\n"
                                                     "S: * 4 EXISTS\n"
                                                     "S: V2 OK done\n"
                                                     "C: V3 UID FETCH 20,30 (UID FLAGS)\n"
                                                     "S: * 1 FETCH (FLAGS (\\Seen))\n"
                                                     "S: * 3 FETCH (UID 30 FLAGS ())\n"
                                                     "S: V3 OK done\n"));
    auto c = loggedIn(*peer);
    const auto range = test::run(c->fetch(2, 3, "(UID FLAGS RFC822.SIZE)"));
    // The two parts of message 2 have to become one entry, so there are two results and not three.
    ASSERT_EQ(range.size(), 2);
    EXPECT_EQ(range[0].uid, 20);
    // The flag came in the first part and has to survive the second, which has no flags.
    EXPECT_TRUE(range[0].hasFlag("\\Flagged"));
    EXPECT_EQ(range[0].size, 5);
    EXPECT_EQ(range[1].uid, 30);
    const auto byUid = test::run(c->uidFetch({20, 30}, "(UID FLAGS)"));
    // The answer for message 1 has no UID, so it can't be matched to 20 or 30 and is left out; UID
    // 20 itself was never answered.
    ASSERT_EQ(byUid.size(), 1);
    EXPECT_EQ(byUid[0].uid, 30);
}

TEST(ImapClientScripted, GreetingFaults) {
    // PREAUTH is a valid greeting in IMAP, but this client refuses it like a BYE. Silence is the
    // only row that ends in a timeout.
    const struct {
        const char* name;
        QString script;
        ImapError::Kind kind;
    } table[] = {
        {"BYE greeting", QStringLiteral("S: * BYE Too many connections\n"), ImapError::Kind::Transport},
        {"PREAUTH greeting", QStringLiteral("S: * PREAUTH welcome back\n"), ImapError::Kind::Transport},
        {"no greeting in time", QStringLiteral("STALL\n"), ImapError::Kind::Timeout},
        {"line closed at once", QStringLiteral("CLOSE\n"), ImapError::Kind::Transport},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        auto peer = started(row.script);
        // Built directly, because the helper client() would let the expected exception escape from
        // the connect.
        ImapClient c(2s, 2s);
        // The 500 ms given here must end the wait for the greeting, not the client's limits of 2
        // s.
        EXPECT_EQ(kindOf(c.connectToHost(ScriptedPeer::host(), peer->port(), 500ms)), row.kind);
        EXPECT_FALSE(c.isConnected());
    }
}

TEST(ImapClientScripted, LineFaultsDuringCommands) {
    // Three groups: the line goes away (Transport), the peer breaks the protocol (Protocol), or it
    // refuses with a proper NO or BAD (Rejected). The malformed row opens a quoted string that its
    // line never closes.
    const struct {
        const char* name;
        QString after; // script after login, answering "V2 SELECT"
        ImapError::Kind kind;
    } table[] = {
        {"closed mid-answer", QStringLiteral("S: * 3 EXISTS\nCLOSE\n"), ImapError::Kind::Transport},
        {"BYE then closed", QStringLiteral("S: * BYE shutting down\nCLOSE\n"), ImapError::Kind::Transport},
        {"malformed data", QStringLiteral("S: * 1 FETCH (UID \"open\n"), ImapError::Kind::Protocol},
        {"answer to another tag", QStringLiteral("S: V9 OK what\n"), ImapError::Kind::Protocol},
        {"continuation nobody asked for", QStringLiteral("S: + more?\n"), ImapError::Kind::Protocol},
        {"refused", QStringLiteral("S: V2 NO [NONEXISTENT] Mailbox doesn't exist: INBOX\n"),
         ImapError::Kind::Rejected},
        {"bad", QStringLiteral("S: V2 BAD Error in IMAP command\n"), ImapError::Kind::Rejected},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // Only the answer differs between rows; the SELECT before it is the same.
        auto peer = started(loginScript + QStringLiteral("C: V2 SELECT \"INBOX\"\n") + row.after);
        auto c = loggedIn(*peer);
        EXPECT_EQ(kindOf(c->select("INBOX")), row.kind);
        // A tagged NO or BAD completes the command, so the connection can go on. After any other
        // fault the two sides may no longer agree on where an answer ends, and the line is closed.
        EXPECT_EQ(c->isConnected(), row.kind == ImapError::Kind::Rejected);
    }
}

TEST(ImapClientScripted, DisconnectFailsTheWaitingCommand) {
    auto peer = started(loginScript + QStringLiteral("C: V2 UID SEARCH ALL\nSTALL\n"));
    auto c = loggedIn(*peer);
    // Shared, so that the command can run while the test does other things and its outcome can be
    // read afterwards.
    auto waiting = async::share(c->uidSearch("ALL"));
    // Time for the command to go out and start waiting; the peer never answers, so it can't be
    // ready yet.
    test::pump(100);
    EXPECT_FALSE(waiting.isReady());
    // The disconnect itself has to succeed; the failure belongs to the waiting command.
    test::run(c->disconnect());
    ASSERT_TRUE(test::spinUntil([&] { return waiting.isReady(); }, 2000));
    try {
        // get() throws the stored exception, so the kind is checked in the handler.
        waiting.get();
        FAIL() << "no failure";
    } catch (const ImapError& e) {
        EXPECT_EQ(e.kind(), ImapError::Kind::Transport);
    }
    EXPECT_FALSE(c->isConnected());
}

TEST(ImapClientScripted, RejectedLoginIsItsOwnKind) {
    auto peer = started(QStringLiteral("S: * OK ready\n"
                                       "C: V1 LOGIN \"alice@vostel.test\" \"secret\"\n"
                                       "S: V1 NO [AUTHENTICATIONFAILED] Authentication failed.\n"));
    auto c = client(*peer);
    // A NO to LOGIN has a kind of its own, while the same answer to SELECT or APPEND is Rejected.
    EXPECT_EQ(kindOf(c->login("alice@vostel.test", "secret")), ImapError::Kind::LoginRejected);
    // The refusal ends the login, not the connection, so another attempt is possible.
    EXPECT_TRUE(c->isConnected());
    EXPECT_FALSE(c->isLoggedIn());
}

TEST(ImapClientScripted, UntrustedCertificateIsRefused) {
    // The key and the certificate live here and are removed with the directory when the test ends.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString key = dir.filePath("key.pem");
    const QString cert = dir.filePath("cert.pem");
    const int rc = QProcess::execute("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                                 "ec_paramgen_curve:P-256", "-nodes", "-subj",
                                                 "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                                 "-days", "1", "-keyout", key, "-out", cert});
    ASSERT_EQ(rc, 0);
    // Set up by hand instead of through started(), because the identity has to be in place before
    // the peer listens.
    auto peer = std::make_unique<ScriptedPeer>();
    ASSERT_TRUE(peer->load(QStringLiteral("S: * OK ready\n")));
    QFile k(key), c(cert);
    ASSERT_TRUE(k.open(QIODevice::ReadOnly) && c.open(QIODevice::ReadOnly));
    // The algorithm has to be given to QSslKey and match the generated key, here elliptic curve.
    peer->setIdentity(QSslCertificate(c.readAll()), QSslKey(k.readAll(), QSsl::Ec));
    ASSERT_TRUE(peer->listen());
    ImapClient client(2s, 2s);
    // A failed certificate check is reported as a transport error, the same kind as a lost line.
    EXPECT_EQ(kindOf(client.connectToHost(ScriptedPeer::host(), peer->port(), 3s)),
              ImapError::Kind::Transport);
    EXPECT_FALSE(client.isConnected());
}

TEST(ImapClientScripted, ACertificateNamingTheHostOnlyInItsCommonNameIsRefused) {
    auto peer = std::make_unique<ScriptedPeer>();
    ASSERT_TRUE(peer->load(QStringLiteral("S: * OK ready\nC: A1 LOGIN \"user\" \"secret\"\nS: A1 OK\n")));
    // Set before listening, as the peer needs it from the first connection on.
    ASSERT_TRUE(peer->useCommonNameOnlyIdentity()) << peer->failure().toStdString();
    ASSERT_TRUE(peer->listen());
    ImapClient client(2s, 2s);
    EXPECT_EQ(kindOf(client.connectToHost(ScriptedPeer::host(), peer->port(), 3s)),
              ImapError::Kind::Transport);
    EXPECT_FALSE(client.isConnected());
    // The refusal has to come during the handshake: no line and no raw byte of a command may have
    // reached the peer, so no password was sent either.
    EXPECT_TRUE(peer->received().isEmpty());
    EXPECT_TRUE(peer->rawReceived().isEmpty());
}
