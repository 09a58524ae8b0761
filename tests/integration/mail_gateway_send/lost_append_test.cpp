// Copies in Drafts and Sent whose APPEND answer never came: a scripted IMAP server drops the line
// right after taking the whole message, and the gateway must look for the copy by its Message-ID
// before it reports anything, so that neither it nor the user's retry stores a second copy.
#include "unit/mail_gateway/gateway_doubles.h"

#include "app/services/mail_gateway/provider_mail_gateway.h"
#include "support/async_test.h"
#include "support/scripted_peer.h"

#include <gtest/gtest.h>

using namespace vostel;
using services::ProviderMailGateway;
using test::failureOf;
using test::ScriptedPeer;
using namespace std::chrono_literals;

namespace {

const model::MailAccount alice("0123456789abcdef0123456789abcdef", "alice@vostel.test", "", 0);

const QString greetAndList = QStringLiteral(R"(S: * OK ready
C: V1 LOGIN "alice@vostel.test" "secret"
S: V1 OK in
C: V2 LIST "" "*"
S: * LIST (\HasNoChildren \Drafts) "/" Drafts
S: * LIST (\HasNoChildren \Sent) "/" Sent
S: V2 OK done
)");

// The APPEND and its whole literal; the answer is left to the caller's script.
const QString appendTaken = QStringLiteral(R"(C-MATCH: V3 APPEND "Drafts" \(\\Draft\) \{\d+\}
S: + go
C-UNTIL: --\r\n\r\n
)");

// A new line, then the search for the copy by its Message-ID, finding `uids`.
QString searchFinds(const QString& uids) {
    return QStringLiteral(R"(S: * OK ready
C: V1 LOGIN "alice@vostel.test" "secret"
S: V1 OK in
C: V2 EXAMINE "Drafts"
S: * 1 EXISTS
S: * OK [UIDVALIDITY 9] ok
S: V2 OK [READ-ONLY] done
C-MATCH: V3 UID SEARCH HEADER "Message-ID" "<[0-9A-Za-z_-]{18}@vostel\.test>"
S: * SEARCH %1
S: V3 OK done
)")
        .arg(uids);
}

struct Gateway : test::ScriptedGatewayFixture {
    explicit Gateway(const ScriptedPeer& peer, std::chrono::milliseconds actionLimit = 5s)
        : ScriptedGatewayFixture(alice.id(), ScriptedPeer::host(), peer.port(), actionLimit) {}
};

model::ComposeDraft draft() {
    return model::ComposeDraft(alice.id(), {.to = "bob@vostel.test", .subject = "Plan", .body = "Not yet"});
}

} // namespace

TEST(LostAppendAnswer, ACopyThatArrivedCountsAsSavedAndIsNotStoredAgain) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.load(greetAndList + appendTaken + "CLOSE\n" + searchFinds("7")))
        << peer.failure().toStdString();
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    Gateway g(peer);
    EXPECT_EQ(failureOf(g.gateway->saveDraft(alice, draft())), QStringLiteral("no failure"));
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
    EXPECT_EQ(peer.received().filter(QStringLiteral("APPEND")).size(), 1);
    // The search looked for exactly the Message-ID that was appended.
    const QByteArray appended = peer.rawReceived().value(0);
    const QString searched = peer.received().filter(QStringLiteral("UID SEARCH")).value(0);
    const QString id = searched.section(u'"', 3, 3);
    EXPECT_TRUE(appended.contains(("Message-Id: " + id).toUtf8())) << searched.toStdString();
}

TEST(LostAppendAnswer, ACopyThatIsNotThereIsReportedAsNotSaved) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.load(greetAndList + appendTaken + "CLOSE\n" + searchFinds("")))
        << peer.failure().toStdString();
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    Gateway g(peer);
    EXPECT_EQ(failureOf(g.gateway->saveDraft(alice, draft())), ProviderMailGateway::draftNotSavedText);
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
    EXPECT_EQ(peer.received().filter(QStringLiteral("APPEND")).size(), 1) << "never appended twice";
}

// A stalled APPEND is a lost answer too: the line is closed at the limit and the copy looked for.
TEST(LostAppendAnswer, AStalledAppendIsLookedForAndNamesTheDraft) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.load(greetAndList + appendTaken + "STALL\n" + searchFinds("")))
        << peer.failure().toStdString();
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    Gateway g(peer, 700ms);
    EXPECT_EQ(failureOf(g.gateway->saveDraft(alice, draft())), ProviderMailGateway::draftNotSavedText);
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
}

// A refusal is an answer: nothing to look for.
TEST(LostAppendAnswer, ARefusedAppendIsNotLookedFor) {
    ScriptedPeer peer;
    ASSERT_TRUE(peer.load(greetAndList + appendTaken + "S: V3 NO [OVERQUOTA] Quota exceeded\n"))
        << peer.failure().toStdString();
    ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
    Gateway g(peer);
    EXPECT_EQ(failureOf(g.gateway->saveDraft(alice, draft())), ProviderMailGateway::draftNotSavedText);
    ASSERT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
    test::pump(200);
    EXPECT_TRUE(peer.received().filter(QStringLiteral("SEARCH")).isEmpty());
    EXPECT_EQ(peer.connectionCount(), 1);
}
