// The gateway against scripted IMAP servers: the exact commands of paging and search, and the
// connection faults a real server will not produce on demand (stalls, missing UIDVALIDITY,
// refused logins), with a double for the admission service.
#include "unit/mail_gateway/gateway_doubles.h"

#include "app/net/imap/imap_command.h"
#include "app/services/mail_gateway/provider_mail_gateway.h"
#include "support/async_test.h"
#include "support/scripted_peer.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace vostel;
using services::ProviderMailGateway;
using test::failureOf;
using test::ScriptedPeer;
using namespace std::chrono_literals;

namespace {

// The same address appears in the scripted LOGIN line and the account id in every expected message
// key, so a change to either has to be carried through the scripts below.
const model::MailAccount alice("0123456789abcdef0123456789abcdef", "alice@vostel.test", "", 0);
// The fetch items of a listing, as the command carries them.
QString items() {
    return QString::fromLatin1(ProviderMailGateway::listFetchItems);
}

// The login's answer names what the server offers, as real servers do.
QString login(int tag = 1, const QString& capabilities = QStringLiteral("IMAP4rev1")) {
    // Lines marked S are what the peer sends and lines marked C are what it expects from the
    // client. The tag placeholder stands twice and one arg call fills both places. Scripts for a
    // second connection call this again with tag 1, because the client counts its tags anew on
    // each line.
    return QStringLiteral("S: * OK ready\nC: V%1 LOGIN \"alice@vostel.test\" \"secret\"\n"
                          "S: V%1 OK [CAPABILITY %2] in\n")
        .arg(tag)
        .arg(capabilities);
}

// A null uidValidity leaves the UIDVALIDITY line out, while 0 still sends the line with the value
// 0; the two are different cases for the client. The arg calls run one after another on the
// growing text, so a path must not hold a percent sign followed by a digit, or the count would
// land inside it.
QString selected(int tag, int exists, std::optional<int> uidValidity = 5, const QString& path = "INBOX") {
    QString s = QStringLiteral("C: V%1 SELECT \"%2\"\nS: * %3 EXISTS\n").arg(tag).arg(path).arg(exists);
    if (uidValidity)
        s += QStringLiteral("S: * OK [UIDVALIDITY %1] UIDs valid\n").arg(*uidValidity);
    return s + QStringLiteral("S: V%1 OK [READ-WRITE] Select completed.\n").arg(tag);
}

// One FETCH answer line; later sequence numbers carry later dates.
QByteArray fetchLine(qint64 seq, qint64 uid, const QByteArray& flags = {}) {
    // The minute comes from the UID, not from seq: UID 101 is dated 01:41 and UID 110 is dated
    // 01:50 on the same day. Tests that give later messages higher UIDs therefore get date order
    // and UID order that agree.
    const QByteArray date = QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC)
                                .addSecs(uid * 60)
                                .toString(Qt::RFC2822Date)
                                .toLatin1();
    // The header block is a literal of exactly two bytes, the blank line of an empty header, and
    // the closing parenthesis follows it. The announced {2} has to match those bytes, or the
    // client would read the rest of the answer from the wrong place. The line end is included, so
    // callers pass the result to send and not to sendLine.
    return "* " + QByteArray::number(seq) + " FETCH (UID " + QByteArray::number(uid) + " FLAGS (" + flags +
           ") RFC822.SIZE 100 ENVELOPE (\"" + date + "\" \"Message " + QByteArray::number(uid) +
           "\" ((NIL NIL \"sender\" \"example.com\")) NIL NIL ((NIL NIL \"alice\" \"vostel.test\")) NIL NIL "
           "NIL \"<" +
           QByteArray::number(uid) +
           "@x>\") BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 5 1 NIL NIL NIL NIL) "
           "BODY[HEADER.FIELDS (MESSAGE-ID REFERENCES IN-REPLY-TO)] {2}\r\n\r\n)\r\n";
}

// "first first+1 ... last"
QString numbers(qint64 first, qint64 last) {
    // Both ends are included, so numbers(1, 35) gives 35 entries; a first above last gives an
    // empty string.
    QStringList out;
    for (qint64 i = first; i <= last; ++i)
        out << QString::number(i);
    return out.join(u' ');
}

// Each call adds to the script the peer already holds, so play, expect and send calls in a test
// build one conversation in the order they are written. A script that does not load is a fatal
// failure, but that ends just this helper and marks the test as failed; the test body itself runs
// on. The void return is what ASSERT_TRUE needs.
void play(ScriptedPeer& peer, const QString& script) {
    ASSERT_TRUE(peer.load(script)) << peer.failure().toStdString();
}

// Joins the account, the peer's address and the gateway under test. The port is read once, during
// construction, so every test calls listen() on the peer first. The default action limit of ten
// seconds is far above the scripted delays; tests about stalls pass a shorter one, and adjust
// changes single settings.
struct Gateway : test::ScriptedGatewayFixture {
    Gateway(const ScriptedPeer& peer, std::chrono::milliseconds actionLimit = 10s,
            const std::function<void(services::GatewaySettings&)>& adjust = {})
        : ScriptedGatewayFixture(alice.id(), ScriptedPeer::host(), peer.port(), actionLimit, adjust) {}
    // Waits for the page and returns it, for listings that should succeed. Tests that expect a
    // refusal call gateway->list through failureOf instead, to compare the text of the failure.
    model::MailPage list(int page, model::MailFilter filter = model::MailFilter::all,
                         const QString& query = {}, const QString& path = "INBOX") {
        return test::run(gateway->list(alice, path, filter, query, page));
    }
};

// Keeps the order of the page, so a comparison with a list checks the sorting as well as the
// content.
QList<qint64> uidsOf(const model::MailPage& page) {
    QList<qint64> out;
    for (const auto& m : page.messages())
        out << m.key().uid();
    return out;
}

// Expected where the line broke during a write, where the server refused a FETCH, and for an
// action that was running when its account was closed. The text mentions the password, unlike the
// one for a time-out.
const QString connectionText =
    QStringLiteral("Mail could not be loaded. Check your connection and mailbox password, then try again.");
// Expected both for a folder without a usable UIDVALIDITY and for a path that is refused before it
// is selected.
const QString staleText = QStringLiteral("This folder changed. Refresh it before trying again.");

} // namespace

// A folder smaller than one page. All of it arrives with page 1, so the answer to page 2 is
// already known.
TEST(GatewayScripted, PagingTenMessages) {
    ScriptedPeer peer;
    play(peer, login() + selected(2, 10));
    // A page holds 30 messages and the folder has 10, so the range starts at message 1 and not at
    // a number below it.
    peer.expect(QStringLiteral("V3 FETCH 1:* ") + items());
    // UIDs run from 101 to 110 against sequence numbers 1 to 10, so mixing up the two kinds of
    // number would show in the keys checked below.
    for (int i = 1; i <= 10; ++i)
        peer.send(fetchLine(i, 100 + i));
    peer.sendLine("V3 OK Fetch completed.");
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    Gateway g(peer);
    const auto first = g.list(1);
    EXPECT_FALSE(first.hasMore());
    EXPECT_EQ(first.uidValidity(), 5);
    ASSERT_EQ(first.messages().size(), 10);
    EXPECT_EQ(first.messages().first().key(), model::MessageKey(alice.id(), "INBOX", 5, 110)); // newest first
    EXPECT_EQ(first.messages().last().key().uid(), 101);

    const auto second = g.list(2);
    EXPECT_TRUE(second.messages().isEmpty());
    EXPECT_FALSE(second.hasMore());
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
    // Page 1 reached the first message: page 2 sends nothing at all.
    EXPECT_TRUE(peer.received().last().startsWith("V3 FETCH"));
    EXPECT_EQ(peer.connectionCount(), 1);
}

// Three pages cut from the top of the folder: 36 to 65, then 6 to 35, then the remaining five.
// Sequence numbers equal UIDs here, which keeps the arithmetic easy to follow.
TEST(GatewayScripted, PagingSixtyFiveMessages) {
    ScriptedPeer peer;
    play(peer, login() + selected(2, 65));
    // With 65 messages and 30 to a page, the first page starts at 65 - 30 + 1 = 36.
    peer.expect(QStringLiteral("V3 FETCH 36:* ") + items());
    for (int i = 36; i <= 65; ++i)
        peer.send(fetchLine(i, i));
    peer.sendLine("V3 OK done");
    // Later pages keep the selection and end below the lowest UID listed: its sequence number is
    // the count of the messages under it.
    play(peer,
         QStringLiteral("C: V4 NOOP\nS: V4 OK done\nC: V5 SEARCH UID 1:35\nS: * SEARCH %1\nS: V5 OK done\n")
             .arg(numbers(1, 35)));
    // The search found 35 messages below UID 36, so this page ends at sequence number 35 and
    // starts at 35 - 30 + 1 = 6. Messages 1 to 5 are left, which is why hasMore is still true for
    // it.
    peer.expect(QStringLiteral("V6 FETCH 6:35 ") + items());
    for (int i = 6; i <= 35; ++i)
        peer.send(fetchLine(i, i));
    peer.sendLine("V6 OK done");
    play(peer,
         QStringLiteral(
             "C: V7 NOOP\nS: V7 OK done\nC: V8 SEARCH UID 1:5\nS: * SEARCH 1 2 3 4 5\nS: V8 OK done\n"));
    // Five messages are left, fewer than a page, so the start stays at 1 and there is nothing more
    // afterwards.
    peer.expect(QStringLiteral("V9 FETCH 1:5 ") + items());
    for (int i = 1; i <= 5; ++i)
        peer.send(fetchLine(i, i, i == 3 ? "\\Deleted \\Seen" : ""));
    peer.sendLine("V9 OK done");
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    Gateway g(peer);

    const auto p1 = g.list(1);
    EXPECT_TRUE(p1.hasMore());
    EXPECT_EQ(p1.messages().size(), 30);
    EXPECT_EQ(p1.messages().first().key().uid(), 65);
    const auto p2 = g.list(2);
    EXPECT_TRUE(p2.hasMore());
    EXPECT_EQ(p2.messages().first().key().uid(), 35);
    EXPECT_EQ(p2.messages().last().key().uid(), 6);
    const auto p3 = g.list(3);
    EXPECT_FALSE(p3.hasMore());
    EXPECT_EQ(uidsOf(p3), (QList<qint64>{5, 4, 2, 1})); // the \Deleted one is not listed
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
}

// When the server offers SORT, page 1 asks once for the whole order and later pages take slices of
// that answer. The test checks that the order survives between pages and that a message deleted
// meanwhile simply drops out.
TEST(GatewayScripted, SortedPagingGoesThroughTheOrderKeptFromPageOne) {
    ScriptedPeer peer;
    // 40 messages; the server's date order is not the UID order.
    QList<qint64> order;
    // 17 and 40 share no divisor, so this visits each UID from 1 to 40 exactly once, in a
    // scattered order that begins 1, 18, 35, 12.
    for (qint64 i = 0; i < 40; ++i)
        order << (i * 17) % 40 + 1;
    QStringList sorted;
    for (qint64 uid : order)
        sorted << QString::number(uid);
    play(peer, login(1, "IMAP4rev1 SORT") + selected(2, 40) +
                   QStringLiteral("C: V3 UID SORT (REVERSE DATE) UTF-8 ALL\nS: * SORT %1\nS: V3 OK done\n")
                       .arg(sorted.join(u' ')));
    // The command names the UIDs of a page as a set in ascending order, whatever order the page
    // shows. The list is taken by value, so sorting it here leaves the caller's order alone.
    auto uidSet = [](QList<qint64> uids) {
        std::sort(uids.begin(), uids.end());
        return QString::fromLatin1(imap::formatUidSet(uids));
    };
    peer.expect(QStringLiteral("V4 UID FETCH %1 ").arg(uidSet(order.mid(0, 30))) + items());
    for (qint64 uid : order.mid(0, 30))
        peer.send(fetchLine(uid, uid));
    peer.sendLine("V4 OK done");
    // Page 2: no SELECT and no SORT again; NOOP takes what changed meanwhile.
    play(peer, QStringLiteral("C: V5 NOOP\nS: * 39 EXISTS\nS: V5 OK done\n"));
    // All ten remaining UIDs are requested, since the untagged 39 EXISTS tells that the count fell
    // but not which message went.
    peer.expect(QStringLiteral("V6 UID FETCH %1 ").arg(uidSet(order.mid(30))) + items());
    for (qint64 uid : order.mid(30))
        if (uid != order[35]) // expunged elsewhere: the server no longer has it
            peer.send(fetchLine(uid, uid));
    peer.sendLine("V6 OK done");
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    Gateway g(peer);

    const auto p1 = g.list(1);
    EXPECT_TRUE(p1.hasMore());
    EXPECT_EQ(uidsOf(p1), order.mid(0, 30)); // in the server's order
    const auto p2 = g.list(2);
    EXPECT_FALSE(p2.hasMore());
    // order[35], which is UID 36, gets no answer. It stands at index 35 - 30 = 5 of the second
    // page, and the other nine must keep their order.
    QList<qint64> rest = order.mid(30);
    rest.removeAt(5);
    EXPECT_EQ(uidsOf(p2), rest);
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
    EXPECT_EQ(peer.connectionCount(), 1);
}

// Sequence numbers move down when messages below them are removed, so a second page computed from
// the old count would skip some. The gateway counts the messages under the lowest UID it has
// listed instead. With ESEARCH offered it asks for the bare count, where the plain search of the
// previous paging test returns every number.
TEST(GatewayScripted, SequencePagesEndBelowTheLowestUidListedSoExpungesSkipNothing) {
    ScriptedPeer peer;
    play(peer, login(1, "IMAP4rev1 ESEARCH") + selected(2, 65));
    peer.expect(QStringLiteral("V3 FETCH 36:* ") + items());
    for (int i = 36; i <= 65; ++i)
        peer.send(fetchLine(i, i + 100));
    peer.sendLine("V3 OK done");
    // Three messages below the page were expunged elsewhere: UID 136 now has sequence number 33,
    // so page 2 ends at 32, not 35.
    play(peer, QStringLiteral("C: V4 NOOP\nS: * 3 EXPUNGE\nS: * 3 EXPUNGE\nS: * 3 EXPUNGE\nS: V4 OK done\n"
                              "C: V5 SEARCH RETURN (COUNT) UID 1:135\nS: * ESEARCH (TAG \"V5\") COUNT 32\n"
                              "S: V5 OK done\n"));
    // Each EXPUNGE renumbers what follows, so three times number 3 removes the former messages 3,
    // 4 and 5, with UIDs 103 to 105. Number 3 is now UID 106 and number 32 is UID 135, hence the
    // offset of 103 in the answers. The page is 32 - 30 + 1 = 3 up to 32, and two older messages
    // remain.
    peer.expect(QStringLiteral("V6 FETCH 3:32 ") + items());
    for (int i = 3; i <= 32; ++i)
        peer.send(fetchLine(i, i + 103));
    peer.sendLine("V6 OK done");
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    Gateway g(peer);
    EXPECT_EQ(g.list(1).messages().last().key().uid(), 136);
    const auto p2 = g.list(2);
    EXPECT_TRUE(p2.hasMore());
    EXPECT_EQ(p2.messages().first().key().uid(), 135);
    EXPECT_EQ(p2.messages().last().key().uid(), 106);
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
}

// Text outside ASCII cannot go in a quoted string, so the client announces a byte count and waits
// for the server's plus sign before it sends the text.
TEST(GatewayScripted, NonAsciiSearchGoesAsALiteral) {
    ScriptedPeer peer;
    play(peer, login() + selected(2, 3) +
                   QStringLiteral("C: V3 UID SEARCH CHARSET UTF-8 ALL TEXT {7}\nS: + go ahead\n"));
    // The count {7} is in UTF-8 bytes: the word has five characters, two of which take two bytes
    // each. The spaces around the query passed in below are trimmed before counting; with them it
    // would be 9.
    peer.expect(QString::fromUtf8("Grüße")).sendLine("* SEARCH 2").sendLine("V3 OK done");
    peer.expect(QStringLiteral("V4 UID FETCH 2 ") + items()).send(fetchLine(2, 2)).sendLine("V4 OK done");
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    Gateway g(peer);
    EXPECT_EQ(uidsOf(g.list(1, model::MailFilter::all, QString::fromUtf8(" Grüße "))), QList<qint64>{2});
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
}

// Covers the search path, which a query or a filter selects: the criteria sent, the order of the
// hits, and requests that need no FETCH. Each search selects the folder again, so tags 5 and 7 are
// SELECT commands on the same line.
TEST(GatewayScripted, SearchSendsEscapedCriteriaAndFetchesByUid) {
    ScriptedPeer peer;
    play(peer, login() + selected(2, 12));
    // Inside a quoted string a double quote and a backslash each need a backslash before them. The
    // starred filter becomes FLAGGED and stands ahead of the text.
    peer.expect(QStringLiteral("V3 UID SEARCH CHARSET UTF-8 FLAGGED TEXT \"say \\\"hi\\\" \\\\ now\""));
    // The hits come unsorted on purpose. The FETCH must carry them as 4,7,9, while the page lists
    // them from the highest UID down as 9, 7, 4.
    peer.sendLine("* SEARCH 4 9 7");
    peer.sendLine("V3 OK Search completed.");
    peer.expect(QStringLiteral("V4 UID FETCH 4,7,9 ") + items());
    peer.send(fetchLine(3, 4));
    peer.send(fetchLine(5, 7, "\\Flagged"));
    peer.send(fetchLine(6, 9));
    peer.sendLine("V4 OK done");
    // A query of spaces still takes the search path, with the filter alone.
    play(peer, selected(5, 12) + QStringLiteral("C: V6 UID SEARCH ALL\nS: * SEARCH\nS: V6 OK done\n"));
    // Page 2 of three hits: nothing to fetch.
    play(peer,
         selected(7, 12) + QStringLiteral("C: V8 UID SEARCH UNSEEN\nS: * SEARCH 1 2 3\nS: V8 OK done\n"));
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    Gateway g(peer);

    const auto hits = g.list(1, model::MailFilter::starred, QStringLiteral("  say \"hi\" \\ now "));
    EXPECT_EQ(uidsOf(hits), (QList<qint64>{9, 7, 4}));
    EXPECT_FALSE(hits.hasMore());
    // Index 1 is UID 7, the one answer sent with the \Flagged flag.
    EXPECT_TRUE(hits.messages()[1].starred());
    EXPECT_TRUE(g.list(1, model::MailFilter::all, QStringLiteral("   ")).messages().isEmpty());
    // With an empty query the unread filter alone is enough to search, and it is sent as UNSEEN
    // without a TEXT part.
    const auto beyond = g.list(2, model::MailFilter::unread);
    EXPECT_TRUE(beyond.messages().isEmpty());
    EXPECT_FALSE(beyond.hasMore());
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
    EXPECT_FALSE(peer.receivedLineStartingWith("V9"));

    // A line break in the query is refused before any traffic.
    const int connections = peer.connectionCount();
    // The query carries what would be a complete second command under the next tag. Sent as it
    // stands, the line break would end the SEARCH and start that command.
    EXPECT_EQ(failureOf(g.gateway->list(alice, "INBOX", model::MailFilter::all, "a\r\nV9 LOGOUT", 1)),
              "Use a shorter search without line breaks.");
    EXPECT_EQ(peer.connectionCount(), connections);
}

// Message keys hold the UIDVALIDITY, so a folder that does not give a usable one cannot be listed.
// The fault belongs to the folder and not to the line, so the session stays open for the next
// action.
TEST(GatewayScripted, NoUidValidityIsStaleAndKeepsTheConnection) {
    ScriptedPeer peer;
    // Three SELECT answers on one connection: no UIDVALIDITY at all, the value 0, and the valid
    // value 9. The first two fail alike. The third folder is empty, so no FETCH follows.
    play(peer, login() + selected(2, 3, std::nullopt) + selected(3, 0, 0) + selected(4, 0, 9));
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    Gateway g(peer);
    EXPECT_EQ(failureOf(g.gateway->list(alice, "INBOX", model::MailFilter::all, "", 1)), staleText);
    EXPECT_EQ(failureOf(g.gateway->list(alice, "INBOX", model::MailFilter::all, "", 1)), staleText);
    const auto empty = g.list(1);
    EXPECT_TRUE(empty.messages().isEmpty());
    EXPECT_FALSE(empty.hasMore());
    EXPECT_EQ(empty.uidValidity(), 9);
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
    EXPECT_EQ(peer.connectionCount(), 1);
}

TEST(GatewayScripted, BadPathsAreStaleWithoutTraffic) {
    ScriptedPeer peer;
    play(peer, login());
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    Gateway g(peer);
    // An empty path, one of 1025 characters and one with a tab. All three calls share the single
    // scripted login.
    for (const QString& path : {QString(), QString(1025, u'x'), QStringLiteral("In\tbox")})
        EXPECT_EQ(failureOf(g.gateway->list(alice, path, model::MailFilter::all, "", 1)), staleText);
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
    EXPECT_EQ(peer.received().size(), 1); // LOGIN only: nothing was selected
}

// A read changes nothing on the server, so it may be repeated once on a fresh connection. The
// script covers a repeat that works and a repeat that stalls as well.
TEST(GatewayScripted, AReadStalledPastTheActionLimitIsRetriedOnceOnANewLine) {
    ScriptedPeer peer;
    play(peer, login() + selected(2, 1));
    peer.expect(QStringLiteral("V3 FETCH 1:* ") + items()).stall();
    // The second connection starts again at tag 1 and has to select the folder anew, since the
    // selection was lost with the first line.
    play(peer, login() + selected(2, 1));
    peer.expect(QStringLiteral("V3 FETCH 1:* ") + items()).send(fetchLine(1, 1)).sendLine("V3 OK done");
    // Next a read whose retry stalls too: it fails, and is not tried a third time.
    play(peer, QStringLiteral("C: V4 LIST \"\" \"*\"\nSTALL\n"));
    // The folder listing first goes out as V4 on the line that answered the retry. Its own retry
    // opens a third connection, where it follows the login directly as V2 because LIST needs no
    // selected folder.
    play(peer, login() + QStringLiteral("C: V2 LIST \"\" \"*\"\nSTALL\n"));
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    Gateway g(peer, 700ms);
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(uidsOf(g.list(1)), QList<qint64>{1});
    // The wait has to come from the 700 ms action limit; the bound is 50 ms lower to allow for
    // coarse timers.
    EXPECT_GE(t.elapsed(), 650);
    EXPECT_EQ(peer.connectionCount(), 2);
    EXPECT_EQ(g.admission.authorizations, 2) << "the retry asks for a current grant too";

    // A time-out names the connection, not the password.
    EXPECT_EQ(failureOf(g.gateway->folders(alice)), services::ProviderMailGateway::stalledText);
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
    EXPECT_EQ(peer.connectionCount(), 3);
}

// Once the line breaks after a STORE was sent, the client cannot know whether the server carried
// it out, so the action fails and no second connection is opened. The scripted UIDVALIDITY 5
// matches the key passed in; the command would not be sent on the right message otherwise.
TEST(GatewayScripted, AWriteOnABrokenLineIsNeverRetried) {
    ScriptedPeer peer;
    play(peer, login() + selected(2, 1, 5) +
                   QStringLiteral("C: V3 UID STORE 7 +FLAGS.SILENT (\\Flagged)\nCLOSE\n"));
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    Gateway g(peer);
    EXPECT_EQ(failureOf(g.gateway->setStarred(alice, model::MessageKey(alice.id(), "INBOX", 5, 7), true)),
              connectionText);
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
    EXPECT_EQ(peer.connectionCount(), 1);
}

// A server can vanish without closing the connection. A line that has been idle is therefore
// tested with a NOOP under its own short limit before it is used again, and a new one is opened if
// no answer comes.
TEST(GatewayScripted, AHalfOpenLineIsFoundBeforeTheNextReadAndReplaced) {
    ScriptedPeer peer;
    // The first line answers one listing, then the server is gone without closing it.
    play(peer, login() + selected(2, 0) + QStringLiteral("C: V3 NOOP\nSTALL\n"));
    // The second connection answers with UIDVALIDITY 6 instead of 5, so the value returned shows
    // which line served the listing.
    play(peer, login() + selected(2, 0, 6));
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    Gateway g(peer, 10s, [](services::GatewaySettings& settings) {
        settings.lineCheckAfter = 0ms; // every reuse counts as after a long pause
        settings.lineCheckLimit = 300ms;
    });
    EXPECT_EQ(g.list(1).uidValidity(), 5);
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(g.list(1).uidValidity(), 6);
    // Far below the 30 s the response limit would have waited.
    EXPECT_LT(t.elapsed(), 10000);
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
    EXPECT_EQ(peer.connectionCount(), 2);
}

// A NO to SELECT says something about the folder alone. The session is still in order, so the next
// listing goes on with tag 3 on the same connection.
TEST(GatewayScripted, RefusedSelectIsAFolderProblemAndKeepsTheLine) {
    ScriptedPeer peer;
    play(peer, login() +
                   QStringLiteral("C: V2 SELECT \"Gone\"\nS: V2 NO [NONEXISTENT] Mailbox doesn't exist\n") +
                   selected(3, 0));
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    Gateway g(peer);
    EXPECT_EQ(failureOf(g.gateway->list(alice, "Gone", model::MailFilter::all, "", 1)),
              "This folder is no longer available. Choose another folder.");
    EXPECT_TRUE(g.list(1).messages().isEmpty());
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
    EXPECT_EQ(peer.connectionCount(), 1);
}

// Unlike a refused SELECT, a refused FETCH ends the connection: the peer waits for the client to
// close it. The refusal is not retried within the action either; the second connection belongs to
// the second listing.
TEST(GatewayScripted, RefusedCommandDropsTheLine) {
    ScriptedPeer peer;
    play(peer, login() + selected(2, 1) +
                   QStringLiteral("C-PREFIX: V3 FETCH 1:*\nS: V3 NO Server trouble\nC-CLOSE\n") + login() +
                   selected(2, 0));
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    Gateway g(peer);
    EXPECT_EQ(failureOf(g.gateway->list(alice, "INBOX", model::MailFilter::all, "", 1)), connectionText);
    EXPECT_TRUE(g.list(1).messages().isEmpty());
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
    EXPECT_EQ(peer.connectionCount(), 2);
}

// One action is running and two wait behind it when the account is closed. The running one loses
// its line and reports a connection failure; the waiting ones end without having started.
TEST(GatewayScripted, ClosingAnAccountWithThreeQueuedActions) {
    ScriptedPeer peer;
    play(peer, login() + selected(2, 1));
    peer.expect(QStringLiteral("V3 FETCH 1:* ") + items()).stall();
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    Gateway g(peer);
    auto running = async::share(g.gateway->list(alice, "INBOX", model::MailFilter::all, "", 1));
    auto queued1 = async::share(g.gateway->folders(alice));
    auto queued2 = async::share(g.gateway->list(alice, "Sent", model::MailFilter::all, "", 1));
    // Closing has to wait until the FETCH has reached the peer. Before that the first action might
    // not be running yet, and the different failure texts expected below would not hold.
    ASSERT_TRUE(test::spinUntil([&] { return peer.receivedLineStartingWith("V3 FETCH"); }));
    test::run(g.gateway->closeAccount(alice.id()));
    ASSERT_TRUE(test::spinUntil([&] { return running.isReady() && queued1.isReady() && queued2.isReady(); }));
    EXPECT_EQ(failureOf(running), connectionText);
    EXPECT_EQ(failureOf(queued1), "This account is no longer active.");
    EXPECT_EQ(failureOf(queued2), "This account is no longer active.");
    // One authorization for three calls shows that the queued actions ended before asking for a
    // grant.
    EXPECT_EQ(g.admission.authorizations, 1);
    EXPECT_FALSE(g.gateway->hasSession(alice.id()));
}

// Actions of one account share a connection and must not mix their commands. The FETCH answer is
// held back for 200 ms so that the second call is already waiting; a LIST sent during that time
// would break the scripted order.
TEST(GatewayScripted, TwoCallsOfOneAccountRunOneAfterTheOther) {
    ScriptedPeer peer;
    play(peer, login() + selected(2, 1));
    peer.expect(QStringLiteral("V3 FETCH 1:* ") + items())
        .wait(200)
        .send(fetchLine(1, 1))
        .sendLine("V3 OK done");
    play(peer, QStringLiteral("C: V4 LIST \"\" \"*\"\n"
                              "S: * LIST (\\HasNoChildren) \"/\" INBOX\n"
                              "S: * LIST (\\Noselect \\HasChildren) \"/\" Projects\n"
                              "S: * LIST (\\HasNoChildren) \"/\" Projects/Sent\n"
                              "S: * LIST (\\HasNoChildren \\Sent) \"/\" Sent\n"
                              "S: V4 OK done\n"));
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    Gateway g(peer);
    auto page = async::share(g.gateway->list(alice, "INBOX", model::MailFilter::all, "", 1));
    auto folders = async::share(g.gateway->folders(alice));
    ASSERT_TRUE(test::spinUntil([&] { return page.isReady() && folders.isReady(); }));
    EXPECT_EQ(uidsOf(page.get()), QList<qint64>{1});
    QStringList names;
    for (const auto& f : folders.get())
        names << f.path();
    // Projects is left out because \Noselect means it cannot be opened, though its child stays.
    // The folder marked \Sent comes ahead of Projects/Sent, which the server named first.
    EXPECT_EQ(names, (QStringList{"INBOX", "Sent", "Projects/Sent"}));
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
}

// A refused login must surface as its own exception type, which is why the test catches it by type
// where others compare just the text. The refusal does not block the account: the next action
// opens a new connection and logs in.
TEST(GatewayScripted, RejectedLoginAsksForSignInAndTheNextActionConnectsAgain) {
    ScriptedPeer peer;
    play(peer, QStringLiteral("S: * OK ready\nC: V1 LOGIN \"alice@vostel.test\" \"secret\"\n"
                              "S: V1 NO [AUTHENTICATIONFAILED] Authentication failed.\nC-CLOSE\n") +
                   login() + selected(2, 0));
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    Gateway g(peer);
    try {
        test::run(g.gateway->folders(alice));
        FAIL() << "no failure";
    } catch (const model::MailboxReauthenticationRequired& e) {
        EXPECT_EQ(e.message(), "Mailbox sign-in was not accepted. Sign in again.");
    }
    EXPECT_TRUE(g.list(1).messages().isEmpty());
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
    EXPECT_EQ(peer.connectionCount(), 2);
}

// The gateway remembers the generation under which a session was opened. When the admission
// service reports another one, the session is closed and actions fail until the account is
// verified again. UIDVALIDITY 6 on the second connection shows that the later listing did not use
// the old line.
TEST(GatewayScripted, ChangedGenerationEndsTheSessionUntilVerified) {
    ScriptedPeer peer;
    play(peer, login() + selected(2, 0));
    peer.expectClose();
    play(peer, login() + selected(2, 0, 6));
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    Gateway g(peer);
    EXPECT_TRUE(g.list(1).messages().isEmpty());

    g.admission.generation = QString(64, u'b');
    try {
        test::run(g.gateway->folders(alice));
        FAIL() << "no failure";
    } catch (const model::MailboxReauthenticationRequired& e) {
        EXPECT_EQ(e.message(), "Mailbox access changed. Remove this account and sign in again.");
    }
    EXPECT_FALSE(g.gateway->hasSession(alice.id()));

    // A fresh sign-in accepts whatever generation it brings.
    test::run(g.gateway->verifyAccount(alice));
    EXPECT_EQ(g.admission.signIns, 1);
    EXPECT_EQ(g.list(1).uidValidity(), 6);
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
    EXPECT_EQ(peer.connectionCount(), 2);
}

// Local sign-out has to be complete even if the remote part throws: the caller sees the failure,
// but the session is gone.
TEST(GatewayScripted, SignOutForgetsTheGenerationEvenWhenWebmailLogoutFails) {
    ScriptedPeer peer;
    play(peer, login() + selected(2, 0));
    peer.expectClose();
    play(peer, login() + selected(2, 0));
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    Gateway g(peer);
    EXPECT_TRUE(g.list(1).messages().isEmpty());
    g.admission.signOutFails = [] { throw model::MailFailure(QStringLiteral("Mailbox connection closed.")); };
    EXPECT_EQ(failureOf(g.gateway->signOut(alice)), "Mailbox connection closed.");
    EXPECT_FALSE(g.gateway->hasSession(alice.id()));
    // The previous test fails on a changed generation. Here the listing succeeds with a new one
    // and without verifyAccount, which shows that the remembered value was dropped at sign-out.
    g.admission.generation = QString(64, u'c');
    EXPECT_TRUE(g.list(1).messages().isEmpty());
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
}

// A grant is checked again after connecting, since the login can outlast it. The login answer
// takes 700 ms and the grant ends after 350 ms, so it is valid at the start and expired when the
// line is ready. The action stops before its SELECT, and the next one uses the finished login with
// tag 2.
TEST(GatewayScripted, GrantThatRunsOutWhileConnectingStopsTheActionAndKeepsTheLine) {
    ScriptedPeer peer;
    play(peer, QStringLiteral("S: * OK ready\nC: V1 LOGIN \"alice@vostel.test\" \"secret\"\nWAIT: 700\n"
                              "S: V1 OK [CAPABILITY IMAP4rev1] in\n") +
                   selected(2, 0, 8));
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    Gateway g(peer);
    g.admission.expiresAt = QDateTime::currentDateTimeUtc().addMSecs(350);
    EXPECT_EQ(failureOf(g.gateway->list(alice, "INBOX", model::MailFilter::all, "", 1)),
              "Mailbox access could not be verified. Sign in again.");
    g.admission.expiresAt = QDateTime::currentDateTimeUtc().addSecs(3600);
    EXPECT_EQ(g.list(1).uidValidity(), 8);
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
    EXPECT_EQ(peer.connectionCount(), 1);
}

// A watch runs on a session of its own. It opens the folder read-only, learns the UIDs behind the
// sequence numbers, then waits in IDLE. News arrives by sequence number and is turned into keys
// with that list.
TEST(GatewayScripted, AWatchReissuesIdleAndReportsWhatTheServerTells) {
    ScriptedPeer peer;
    play(peer, login(1, "IMAP4rev1 IDLE") +
                   QStringLiteral("C: V2 EXAMINE \"INBOX\"\nS: * 2 EXISTS\nS: * OK [UIDVALIDITY 5] ok\n"
                                  "S: V2 OK [READ-ONLY] done\n"
                                  "C: V3 UID SEARCH ALL\nS: * SEARCH 10 11\nS: V3 OK done\n"
                                  // No news within the re-issue time: DONE, and IDLE again.
                                  "C: V4 IDLE\nS: + idling\nC: DONE\nS: V4 OK done\n"
                                  "C: V5 IDLE\nS: + idling\n"
                                  "S: * 1 FETCH (FLAGS (\\Seen \\Flagged))\nS: * 2 EXPUNGE\nS: * 2 EXISTS\n"
                                  "C: DONE\nS: V5 OK done\n"
                                  "C: V6 UID SEARCH UID 12:*\nS: * SEARCH 12\nS: V6 OK done\n") +
                   QStringLiteral("C: V7 UID FETCH 12 ") + items() + "\n");
    // The opening search gave 10 and 11 for positions 1 and 2. The flag change at position 1 is
    // thus UID 10, and the removal at position 2 is UID 11. The count is back at 2, so something
    // arrived, and the search starts at 12, one above the highest UID known, including the one
    // just removed.
    peer.send(fetchLine(2, 12)).sendLine("V7 OK done");
    // Stopped: IDLE ends with DONE and the line with LOGOUT.
    play(peer, QStringLiteral("C: V8 IDLE\nS: + idling\nC: DONE\nS: V8 OK done\n"
                              "C: V9 LOGOUT\nS: * BYE bye\nS: V9 OK done\n"));
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    Gateway g(peer, 10s, [](services::GatewaySettings& s) { s.idleReissue = 300ms; });
    std::vector<services::FolderChanges> reports;
    // The callback writes into reports by reference, so that vector is declared before the watch
    // and outlives it.
    auto watch = g.gateway->watch(
        alice, "INBOX", [&](services::FolderChanges c) { reports.push_back(std::move(c)); },
        [] { return true; });
    ASSERT_TRUE(test::spinUntil([&] { return !reports.empty(); }, 10000)) << peer.failure().toStdString();
    // This reference is not used after the next spinUntil, because a further report would grow the
    // vector and could move its elements.
    const auto& r = reports.front();
    ASSERT_EQ(r.flagged.size(), 1);
    EXPECT_EQ(r.flagged[0].first, model::MessageKey(alice.id(), "INBOX", 5, 10));
    EXPECT_EQ(r.flagged[0].second.seen, std::optional<bool>(true));
    EXPECT_EQ(r.expunged, QList<model::MessageKey>{model::MessageKey(alice.id(), "INBOX", 5, 11)});
    ASSERT_EQ(r.arrived.size(), 1);
    EXPECT_EQ(r.arrived[0].key().uid(), 12);
    // Every step waited for a current grant: opening, and reading the news.
    EXPECT_GE(g.admission.authorizations, 2);
    // Stopping has to find the watch inside IDLE again, since the script expects DONE before the
    // LOGOUT.
    ASSERT_TRUE(test::spinUntil([&] { return peer.receivedLineStartingWith("V8 IDLE"); }, 10000));
    watch->stop();
    EXPECT_FALSE(watch->active());
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
}

// Without IDLE the watch asks with NOOP at an interval, and just while the second callback says it
// is wanted. The folder starts empty, so no UID is known and the search for arrivals begins at 1.
TEST(GatewayScripted, WithoutIdleAWatchChecksOnlyWhileWanted) {
    ScriptedPeer peer;
    play(peer,
         login() +
             QStringLiteral("C: V2 EXAMINE \"INBOX\"\nS: * 0 EXISTS\nS: * OK [UIDVALIDITY 5] ok\n"
                            "S: V2 OK [READ-ONLY] done\nC: V3 UID SEARCH ALL\nS: * SEARCH\nS: V3 OK done\n"
                            "C: V4 NOOP\nS: * 1 EXISTS\nS: V4 OK done\n"
                            "C: V5 UID SEARCH UID 1:*\nS: * SEARCH 3\nS: V5 OK done\n") +
             QStringLiteral("C: V6 UID FETCH 3 ") + items() + "\n");
    peer.send(fetchLine(1, 3)).sendLine("V6 OK done");
    play(peer, QStringLiteral("C: V7 LOGOUT\nS: * BYE bye\nS: V7 OK done\n"));
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    Gateway g(peer, 10s, [](services::GatewaySettings& s) { s.pollInterval = 200ms; });
    bool wanted = false;
    std::vector<services::FolderChanges> reports;
    auto watch = g.gateway->watch(
        alice, "INBOX", [&](services::FolderChanges c) { reports.push_back(std::move(c)); },
        [&] { return wanted; });
    // The opening commands must be over before the pause is measured; otherwise the missing NOOP
    // would prove nothing.
    ASSERT_TRUE(test::spinUntil([&] { return watch->live(); }, 10000));
    // Not wanted (the window is not active): a few intervals pass without a check.
    test::pump(700);
    EXPECT_FALSE(peer.receivedLineStartingWith("V4 NOOP"));
    // The watch reads this variable through the reference it captured, so the change takes effect
    // at the next interval without another call.
    wanted = true;
    ASSERT_TRUE(test::spinUntil([&] { return !reports.empty(); }, 10000)) << peer.failure().toStdString();
    ASSERT_EQ(reports.front().arrived.size(), 1);
    EXPECT_EQ(reports.front().arrived[0].key().uid(), 3);
    watch->stop();
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
}
