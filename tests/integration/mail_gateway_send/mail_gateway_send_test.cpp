// Sending, drafts and message changes through the gateway against the local provider: Postfix
// delivers to Dovecot, the copies land over IMAP. Scripted SMTP peers stand in where a real server
// will not misbehave on cue (dropped line after the final dot, stalls on either side of the
// hand-over).
#include "app/net/imap/imap_client.h"
#include "app/net/mime/header_decoding.h"
#include "app/services/account_vault/account_vault.h"
#include "app/services/admission/native_admission.h"
#include "app/services/mail_gateway/provider_mail_gateway.h"

#include "integration/admission/sandbox_control.h"
#include "support/async_test.h"
#include "support/memory_secret_store.h"
#include "support/scripted_peer.h"

#include <gtest/gtest.h>

#include <gmime/gmime.h>

#include <QElapsedTimer>
#include <QUuid>

using namespace vostel;
using namespace std::chrono_literals;
using model::ComposeDraft;
using model::MailAccount;
using model::MailAttachment;
using model::MailFailure;
using model::MessageKey;
using services::GatewaySettings;
using services::ProviderMailGateway;
using test::run;
using test::ScriptedPeer;
namespace sandbox = vostel::test::sandbox;

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace {

// Expected when a send ends before the server has accepted the login: a silent or refusing
// greeting, an unanswered or refused AUTH, or a grant that runs out meanwhile. The tests compare
// the whole text, so a change of wording in the gateway has to be made here too.
const QString notStarted = "Sending could not start. Check your connection and mailbox password.";
// Expected when the login succeeded but the line stalled or broke before the final "." had left
// the client, which makes it certain that nothing went out.
const QString stopped = "Sending stopped before the message was handed over. Nothing was sent. Check "
                        "your connection and try again.";
// Expected when the line is lost after the final ".". outcome() puts "SendUncertain: " in front of
// it, so the tests compare against the prefixed form.
const QString uncertain = "The connection ended before sending was confirmed. The message may have been "
                          "sent. Check Sent before sending "
                          "it again.";

// Gives 21 characters, an "m" and 20 hex digits. The mailboxes of alice, bob and carol are shared
// between tests, so a search has to hit this test's own mail and nothing left there earlier.
// Letters and digits also go into an IMAP quoted string or a Message-ID without escaping.
QString marker() {
    return "m" + QUuid::createUuid().toString(QUuid::Id128).left(20);
}

// Whether the Sent copy, filed after the send returned, made it.
bool filed(const std::shared_ptr<model::SentCopy>& copy) {
    // A null copy counts as not filed. Otherwise this blocks until the filing has ended and
    // returns its result.
    return copy && run(copy->filed());
}
// A copy already saved when the send returned needs no waiting; otherwise the answer comes from
// the pending copy.
bool filed(const model::SendReceipt& receipt) {
    return receipt.savedToSent() || filed(receipt.sentCopy());
}

// What a call ended with: the MailFailure text, "(ok)", or a note for anything else. A send's
// Sent copy is waited for, so the folder can be looked at afterwards.
template <typename T> QString outcome(QCoro::Task<T> task) {
    // Relies on run() passing on what the task threw. SendUncertain has a handler of its own ahead
    // of the general one, so its prefix lets a test tell a doubtful send from a certain failure.
    try {
        // The result of filed() is dropped on purpose: a send whose Sent copy could not be stored
        // still ends as "(ok)". The branch is chosen at compile time because filed() has no form
        // for the results of other tasks, such as void.
        if constexpr (std::is_same_v<T, model::SendReceipt>)
            filed(run(std::move(task)));
        else
            run(std::move(task));
        return "(ok)";
    } catch (const model::SendUncertain& f) {
        // An uncertain send can carry a Sent copy as well. Waiting for it here lets the caller
        // search Sent straight afterwards without polling; a null copy returns at once.
        filed(f.sentCopy());
        return "SendUncertain: " + f.message();
    } catch (const MailFailure& f) {
        return f.message();
    } catch (const std::exception& e) {
        // The text in parentheses matches none of the expected texts, so an unexpected exception
        // shows up as a failed comparison that names its cause.
        return QString("(other failure: %1)").arg(e.what());
    }
}

// One message as the server holds it. The defaults stay in place for whatever the server's answer
// left out, so a missing body shows as empty bytes.
struct Stored {
    qint64 uid = 0;
    QList<QByteArray> flags;
    QByteArray raw;
};

// Address and password of a sandbox user, enough to look into the mailbox without going through
// the gateway under test.
struct Login {
    QString email;
    QString password;
};

// The server's view of a folder, over a connection of its own.
QCoro::Task<std::pair<qint64, std::vector<Stored>>> storedIn(Login who, QString folder, QByteArray criteria) {
    // The parameters are taken by value because a coroutine can outlive the call's temporaries:
    // references to them would dangle after the first co_await, while copies live in the
    // coroutine's frame.
    imap::ImapClient client(20s, 30s);
    co_await client.connectToHost(QStringLiteral(VOSTEL_MAIL_HOST), 993, 20s);
    co_await client.login(who.email, who.password);
    // EXAMINE opens the folder read-only, so looking at it cannot change the flags that the tests
    // check.
    const imap::SelectedFolder selected = co_await client.examine(folder);
    std::vector<Stored> out;
    const QList<qint64> uids = co_await client.uidSearch(criteria);
    // UID FETCH needs at least one UID, so with no hits the fetch is left out and the list stays
    // empty.
    if (!uids.isEmpty()) {
        // BODY.PEEK[] returns the whole message without setting \Seen. A plain BODY[] would mark
        // the message as read in a folder open for writing, and the flag tests depend on \Seen
        // being changed by the gateway alone.
        const auto fetched = co_await client.uidFetch(uids, "(UID FLAGS BODY.PEEK[])");
        for (const auto& m : fetched) {
            // The section may be missing or come without data; both end as empty bytes below, so
            // the checks on the content fail instead of reading through a null pointer.
            const auto* body = m.section("");
            out.push_back({m.uid.value_or(0), m.flags.value_or(QList<QByteArray>()),
                           body && body->data ? *body->data : QByteArray()});
        }
    }
    co_await client.disconnect();
    // The UIDVALIDITY goes back with the messages because a UID names a message only together with
    // it; keyOf() needs both. It is 0 if the server did not report one.
    co_return std::make_pair(selected.uidValidity.value_or(0), out);
}

// An IMAP SUBJECT search matches a part of the subject, so a bare token also finds "Re: <token>"
// or "Draft <token>". The token is quoted but not escaped and must hold no quote or backslash,
// which marker() guarantees.
QByteArray bySubject(const QString& token) {
    return "SUBJECT \"" + token.toLatin1() + "\"";
}

// Looks once, over a new connection, and does not wait. Use it where the message must already be
// there or must be absent; for mail still on its way there is awaitIn().
std::vector<Stored> find(const Login& who, const QString& folder, const QString& token) {
    return run(storedIn(who, folder, bySubject(token))).second;
}

// Waits for delivery (Postfix hands over to Dovecot within a fraction of a second).
std::vector<Stored> awaitIn(const Login& who, const QString& folder, const QString& token) {
    // The condition stores its search result in `found`, so what is returned is the last search
    // made, empty if 10 seconds passed without a hit. Polling ends at the first hit: a second copy
    // arriving later is not seen, and tests that rule out duplicates wait and search again.
    std::vector<Stored> found;
    test::spinUntil([&]() { return !(found = find(who, folder, token)).empty(); }, 10000);
    return found;
}

// Encoded words are decoded, so the result compares with the text the user typed. A missing field
// gives an empty string just like an empty field; hasHeader() tells the two apart.
QString header(const QByteArray& raw, const char* name) {
    const auto fields = mime::parseHeaderFields(raw);
    const auto v = mime::headerValue(fields, name);
    return v ? mime::decodeHeaderText(*v) : QString();
}

// Tests for the field itself, whatever its value, so that an empty "Bcc:" line would still count
// as present.
bool hasHeader(const QByteArray& raw, const char* name) {
    return mime::headerValue(mime::parseHeaderFields(raw), name).has_value();
}

// File names of the attachments in a stored message, decoded by GMime.
QStringList attachmentNames(const QByteArray& raw) {
    // GMime allows repeated initialisation, so the helper can be called from any test without a
    // setup step.
    g_mime_init();
    // The memory stream takes a copy of the bytes, and the parser holds its own reference to the
    // stream. Both references created here are therefore released at the end, whether or not a
    // message was parsed.
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.constData(), gsize(raw.size()));
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    QStringList names;
    // If nothing could be parsed the list stays empty, and the comparison with the expected names
    // fails.
    if (message) {
        GMimePartIter* it = g_mime_part_iter_new(GMIME_OBJECT(message));
        // A new iterator already stands on the first part, so the part is looked at before moving
        // on; a plain while loop over next() would skip it.
        do {
            GMimeObject* part = g_mime_part_iter_get_current(it);
            // GMIME_IS_PART leaves out containers and embedded messages, which have no file name
            // of this kind. The attachment test goes by the part's Content-Disposition, so the
            // text body is not listed.
            if (GMIME_IS_PART(part) && g_mime_part_is_attachment(GMIME_PART(part)))
                names << QString::fromUtf8(g_mime_part_get_filename(GMIME_PART(part)));
        } while (g_mime_part_iter_next(it));
        // The iterator walks the message's part tree, so it is released before the message.
        g_mime_part_iter_free(it);
        g_object_unref(message);
    }
    g_object_unref(parser);
    g_object_unref(stream);
    return names;
}

// Runs the gateway against the sandbox servers. signIn() stores a user's password in an in-memory
// vault and has the gateway verify the account; after that a test acts through the gateway and
// checks the result with find(), awaitIn() or keyOf(), which use connections of their own. Tests
// that need other settings call makeGateway() before signing in, or again afterwards to swap the
// gateway while the vault keeps its accounts.
class Gateway : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox::clearFaults();
        const auto users = sandbox::users();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the three lookups below
        // stay within the list and no test runs with empty logins.
        ASSERT_GE(users.size(), 3);
        alice = {users[0].email, users[0].password};
        bob = {users[1].email, users[1].password};
        carol = {users[2].email, users[2].password};
    }

    // May be called more than once: admission service and gateway are replaced, while the vault
    // and the accounts in it remain. The admission service comes first because the gateway is
    // built from it.
    void makeGateway(GatewaySettings settings = {}) {
        admission = std::make_unique<services::NativeAdmissionService>(vault);
        gateway = std::make_unique<ProviderMailGateway>(*admission, vault, settings);
    }

    // A sandbox user of its own, for tests that change server state beyond one message.
    Login newUser(const char* shape = "standard") {
        // Twelve hex digits of a fresh UUID keep the address from clashing with users of earlier
        // runs. The sandbox picks the password and returns it in its answer. `shape` selects the
        // mailbox layout, as in "no-sent" or "two-drafts".
        const QString email =
            QString("t%1@vostel.test").arg(QUuid::createUuid().toString(QUuid::Id128).left(12));
        const auto r = sandbox::post("/users", {{"email", email.toStdString()}, {"shape", shape}});
        return {email, QString::fromStdString(r["password"].get<std::string>())};
    }

    // Builds a gateway with default settings if the test has not made one, so a test with its own
    // settings has to call makeGateway() first. A failed verification throws out of run() and ends
    // the test here.
    MailAccount signIn(const Login& who) {
        if (!gateway)
            makeGateway();
        const MailAccount account = run(vault.add(who.email, "", who.password));
        run(gateway->verifyAccount(account));
        return account;
    }

    // Places the message in the folder through the sandbox's control interface, without a delivery
    // to wait for. The subject also becomes the left side of the Message-ID, so it should be a
    // single word, such as a marker().
    void putMail(const Login& who, const QString& folder, const QString& subject) {
        const std::string raw = "From: x@vostel.test\r\nTo: " + who.email.toStdString() +
                                "\r\nSubject: " + subject.toStdString() + "\r\nMessage-ID: <" +
                                subject.toStdString() + "@vostel.test>\r\n\r\nbody\r\n";
        sandbox::post(
            "/mail",
            {{"email", who.email.toStdString()}, {"folder", folder.toStdString()}, {"message", raw}});
    }

    // Builds the key from what the server reports, independently of the gateway. The token must
    // match exactly one message. A function that returns a value cannot use ASSERT, so a miss is
    // recorded as a failure and the key gets UID 0 instead of reading past an empty list.
    MessageKey keyOf(const MailAccount& account, const Login& who, const QString& folder,
                     const QString& token) {
        const auto [validity, found] = run(storedIn(who, folder, bySubject(token)));
        EXPECT_EQ(found.size(), 1u);
        return MessageKey(account.id(), folder, validity, found.empty() ? 0 : found[0].uid);
    }

    // A new user, signed in, with one message (subject `token`) in INBOX.
    struct WithMessage {
        Login user;
        MailAccount account;
        MessageKey key;
    };
    // The key is read last, because the UID exists only once the message is stored. The login is
    // returned too, so that the test can look at the mailbox itself.
    WithMessage userWithMessage(const QString& token) {
        const Login user = newUser();
        const MailAccount account = signIn(user);
        putMail(user, "INBOX", token);
        return {user, account, keyOf(account, user, "INBOX", token)};
    }

    Login alice, bob, carol;
    // The order of these members matters. They are destroyed from the last to the first, so the
    // gateway goes before the admission service it was built from, and the vault before its store.
    test::MemorySecretStore store;
    services::SecureAccountVault vault{store};
    std::unique_ptr<services::NativeAdmissionService> admission;
    std::unique_ptr<ProviderMailGateway> gateway;
};

} // namespace

TEST_F(Gateway, AReplyTravelsToTheOtherUserWithItsHeadersAndLandsInSent) {
    const MailAccount account = signIn(alice);
    const QString token = marker();
    // The literal is split after \x9F because a hex escape takes in every hex digit that follows:
    // the "e" of "Grüße" would become part of it. The subject mixes two-byte letters with a
    // four-byte emoji, so its encoding has to keep whole characters together.
    const QString subject = QString::fromUtf8("Re: Gr\xC3\xBC\xC3\x9F"
                                              "e aus K\xC3\xB6ln \xF0\x9F\x8E\x89 ") +
                            token;
    QStringList references;
    for (int i = 0; i < 32; ++i)
        references << QString("<ref%1.%2@vostel.test>").arg(i).arg(token);
    // The body holds a line with a lone ".", which would end the SMTP DATA phase early if the
    // client did not double it. Everything after that line would then be missing from the
    // delivered message.
    ComposeDraft draft(account.id(), {.to = bob.email,
                                      .subject = subject,
                                      .body = "Line one\n.\nLine three",
                                      .replyToMessageId = QString("<parent.%1@vostel.test>").arg(token),
                                      .references = references});
    // The name is a full Windows path with letters beyond ASCII. The recipient must see the last
    // component alone, "résumé €.txt", so nothing of the sender's folders travels along.
    draft.attachments = {
        MailAttachment("C:\\tmp\\r\u00E9sum\u00E9 \u20AC.txt", "text/plain", "attached bytes\n")};
    const model::SendReceipt receipt = run(gateway->send(account, draft));
    EXPECT_FALSE(receipt.savedToSent()) << "the send returns before the copy is filed";
    // Waiting here is what allows the single search of Sent below; without it the copy might still
    // be on its way.
    EXPECT_TRUE(filed(receipt));

    const auto inbox = awaitIn(bob, "INBOX", token);
    ASSERT_EQ(inbox.size(), 1u);
    const QByteArray& raw = inbox[0].raw;
    EXPECT_EQ(header(raw, "Subject"), subject);
    EXPECT_EQ(header(raw, "From"), alice.email);
    EXPECT_EQ(header(raw, "In-Reply-To"), QString("<parent.%1@vostel.test>").arg(token));
    // Of the 32 references given, <ref0...> to <ref31...>, the first 30 are expected and the last
    // two are dropped. simplified() undoes the folding of the long header line.
    EXPECT_EQ(header(raw, "References").simplified(), references.mid(0, 30).join(' '));
    EXPECT_EQ(attachmentNames(raw), QStringList({"r\u00E9sum\u00E9 \u20AC.txt"}));
    EXPECT_TRUE(raw.contains("\r\n.\r\n") || raw.contains("Line one"));

    const auto sent = find(alice, "Sent", token);
    ASSERT_EQ(sent.size(), 1u);
    // The user's own mail must not show up as unread in Sent.
    EXPECT_TRUE(sent[0].flags.contains("\\Seen"));
    // The same rendering was sent and filed: the Sent copy starts with the delivered message's
    // own header lines.
    EXPECT_EQ(header(sent[0].raw, "Message-Id"), header(raw, "Message-Id"));
    // Compares from the first blank line to the end, which is the whole body with its attachment.
    // The delivered message has extra header lines added on the way, so the two cannot be compared
    // as a whole.
    EXPECT_TRUE(raw.contains(sent[0].raw.mid(sent[0].raw.indexOf("\r\n\r\n"))));
}

TEST_F(Gateway, BccOnlyMessageArrivesWithoutShowingItsRecipients) {
    const MailAccount account = signIn(alice);
    const QString token = marker();
    // The two addresses are separated by a semicolon, and both recipients must receive the
    // message. With neither To nor Cc given, the recipients are named in the SMTP envelope alone.
    const auto receipt =
        run(gateway->send(account, ComposeDraft(account.id(), {.bcc = carol.email + "; " + bob.email,
                                                               .subject = "Quiet " + token,
                                                               .body = "hidden"})));
    EXPECT_TRUE(filed(receipt));
    for (const auto& who : {carol, bob}) {
        const auto got = awaitIn(who, "INBOX", token);
        ASSERT_EQ(got.size(), 1u) << who.email.toStdString();
        EXPECT_FALSE(hasHeader(got[0].raw, "Bcc"));
        EXPECT_FALSE(hasHeader(got[0].raw, "To"));
        EXPECT_FALSE(hasHeader(got[0].raw, "Cc"));
    }
    const auto sent = find(alice, "Sent", token);
    ASSERT_EQ(sent.size(), 1u);
    // Searches the raw bytes, so the address would be found in any header or in the body, not just
    // in a Bcc field.
    EXPECT_FALSE(sent[0].raw.contains(carol.email.toUtf8()));
}

TEST_F(Gateway, WrongSmtpPasswordMeansSendingCouldNotStart) {
    // A user of its own, since changing the password of a shared user would break the tests that
    // follow. With "revoke" false the admission check still passes and the failure comes from SMTP
    // AUTH; a revoked grant would give the withdrawn text instead.
    const Login dave = newUser();
    const MailAccount account = signIn(dave);
    // The webmail grant stays; the stored password no longer opens SMTP.
    sandbox::post("/users/password", {{"email", dave.email.toStdString()}, {"revoke", false}});
    const QString token = marker();
    EXPECT_EQ(
        outcome(gateway->send(account, ComposeDraft(account.id(), {.to = bob.email, .subject = token}))),
        notStarted);
    // That nothing arrives cannot be polled for, so the test allows a fixed time in which a
    // wrongly sent message would be delivered.
    test::pump(500);
    EXPECT_TRUE(find(bob, "INBOX", token).empty());
}

// A refusal is the server's answer, not a broken line: nothing went out, and the text names what
// was refused so the user can correct it and send again.
TEST_F(Gateway, RefusedRecipientsAreNamedAndNothingIsSentOrFiled) {
    const MailAccount account = signIn(alice);
    const QString token = marker();
    ComposeDraft draft(
        account.id(), {.to = bob.email + ", bobb@vostel.test", .cc = "nobody@vostel.test", .subject = token});
    // One good recipient stands beside two unknown ones, yet nobody may get the message: it goes
    // to all or to none. The text lists the refusals in the order To, Cc, as "The server refused
    // A: reason; B: reason. Nothing was sent."
    const QString text = outcome(gateway->send(account, draft));
    EXPECT_TRUE(text.startsWith("The server refused bobb@vostel.test: 5.1.1 ")) << text.toStdString();
    EXPECT_TRUE(text.contains("User unknown")) << text.toStdString();
    EXPECT_TRUE(text.contains("; nobody@vostel.test: 5.1.1 ")) << text.toStdString();
    EXPECT_TRUE(text.endsWith(". Nothing was sent.")) << text.toStdString();
    EXPECT_FALSE(text.contains("<bobb@vostel.test>")) << "the server's echo of the address is left out";
    test::pump(500);
    EXPECT_TRUE(find(bob, "INBOX", token).empty());
    EXPECT_TRUE(find(alice, "Sent", token).empty()) << "nothing is filed when nothing was sent";

    // Corrected, the same draft goes out exactly once.
    draft.to = bob.email;
    draft.cc.clear();
    EXPECT_EQ(outcome(gateway->send(account, draft)), "(ok)");
    EXPECT_EQ(awaitIn(bob, "INBOX", token).size(), 1u);
    // awaitIn() stopped at the first copy. This pause gives a second one, for instance from the
    // refused attempt, time to arrive before the count is taken again.
    test::pump(500);
    EXPECT_EQ(find(bob, "INBOX", token).size(), 1u);
}

TEST_F(Gateway, WithoutASentFolderTheSendSucceedsUnfiled) {
    // This mailbox has no folder for sent mail. The message is already delivered by the time that
    // matters, so the send must not turn into a failure that invites the user to send again.
    const Login erin = newUser("no-sent");
    const MailAccount account = signIn(erin);
    const QString token = marker();
    const auto receipt =
        run(gateway->send(account, ComposeDraft(account.id(), {.to = bob.email, .subject = token})));
    EXPECT_FALSE(filed(receipt));
    EXPECT_EQ(awaitIn(bob, "INBOX", token).size(), 1u);
}

TEST_F(Gateway, WithdrawnAccessReachesTheCallerUnchanged) {
    const Login frank = newUser();
    const MailAccount account = signIn(frank);
    // The grant is withdrawn after the sign-in, so the gateway has to notice it at the time of the
    // send. The expected text is the admission service's own, not the general one about a send
    // that could not start.
    sandbox::post("/users/revoke", {{"email", frank.email.toStdString()}});
    const QString token = marker();
    EXPECT_EQ(
        outcome(gateway->send(account, ComposeDraft(account.id(), {.to = bob.email, .subject = token}))),
        services::NativeAdmissionService::Texts::withdrawn);
    test::pump(300);
    EXPECT_TRUE(find(bob, "INBOX", token).empty());
}

TEST_F(Gateway, FlagsChangeOnTheServerAndAStaleKeyWritesNothing) {
    const QString token = marker();
    const auto [gina, account, key] = userWithMessage(token);

    // Searches the server anew at each call, so the checks see the stored flags and no cached
    // state. at(0) throws if the message has gone.
    auto flags = [&]() { return find(gina, "INBOX", token).at(0).flags; };
    run(gateway->setSeen(account, key, true));
    EXPECT_TRUE(flags().contains("\\Seen"));
    run(gateway->setStarred(account, key, true));
    EXPECT_TRUE(flags().contains("\\Flagged"));
    run(gateway->setSeen(account, key, false));
    EXPECT_FALSE(flags().contains("\\Seen"));
    // Clearing one flag must leave the other alone; a gateway that replaced the whole flag list
    // would lose \Flagged here.
    EXPECT_TRUE(flags().contains("\\Flagged"));
    run(gateway->setStarred(account, key, false));
    EXPECT_FALSE(flags().contains("\\Flagged"));

    const QString stale = "This folder changed. Refresh it before trying again.";
    // The UID still names a real message, so nothing but the comparison of UIDVALIDITY can stop
    // the change. After a folder has been rebuilt the same UID may belong to a different message.
    const MessageKey oldValidity(account.id(), "INBOX", key.uidValidity() - 1, key.uid());
    EXPECT_EQ(outcome(gateway->setSeen(account, oldValidity, true)), stale);
    EXPECT_EQ(outcome(gateway->setStarred(account, oldValidity, true)), stale);
    EXPECT_EQ(outcome(gateway->move(account, oldValidity, "Archive")), stale);
    // Folder, UIDVALIDITY and UID are right and the account id alone differs, so this checks that
    // a key is not applied to another account's mailbox.
    const MessageKey otherAccount("ffffffffffffffffffffffffffffffff", "INBOX", key.uidValidity(), key.uid());
    EXPECT_EQ(outcome(gateway->setSeen(account, otherAccount, true)), stale);
    // The message text is not enough: both flags were clear before the refused calls and must
    // still be clear on the server.
    EXPECT_FALSE(flags().contains("\\Seen"));
    EXPECT_FALSE(flags().contains("\\Flagged"));
}

TEST_F(Gateway, MoveGivesTheMessageANewHomeAndRefusesBadTargets) {
    const QString token = marker();
    const auto [hank, account, key] = userWithMessage(token);

    // The targets are the folder the message is already in, an empty name, a name of 1025
    // characters and one with a line break, which would cut an IMAP command in two.
    for (const QString& target : {QString("INBOX"), QString(), QString(1025, 'x'), QString("Arch\nive")})
        EXPECT_EQ(outcome(gateway->move(account, key, target)), "Choose another folder.")
            << target.left(10).toStdString();
    EXPECT_EQ(find(hank, "INBOX", token).size(), 1u) << "a refused move leaves the message";

    run(gateway->move(account, key, "Archive"));
    EXPECT_TRUE(find(hank, "INBOX", token).empty());
    // The folder's UIDVALIDITY is needed here as well as the message, because the new key is made
    // of both.
    const auto [archiveValidity, archived] = run(storedIn(hank, "Archive", bySubject(token)));
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_NE(MessageKey(account.id(), "Archive", archiveValidity, archived[0].uid), key);
    // The old key now names nothing: moving it again changes nothing.
    outcome(gateway->move(account, key, "Archive"));
    // outcome() absorbs whatever the second move ended with, since the text is not the point; what
    // counts is that the archived message is neither lost nor doubled.
    EXPECT_EQ(find(hank, "Archive", token).size(), 1u);
}

TEST_F(Gateway, EverySaveAppendsAnotherDraft) {
    const Login ivy = newUser();
    const MailAccount account = signIn(ivy);
    const QString token = marker();
    ComposeDraft draft(account.id(), {.to = bob.email, .subject = "Draft " + token, .body = "not yet"});
    // The draft carries no draftKey, so the gateway has no older copy to replace and both saves
    // add a message.
    run(gateway->saveDraft(account, draft));
    run(gateway->saveDraft(account, draft));
    const auto drafts = find(ivy, "Drafts", token);
    ASSERT_EQ(drafts.size(), 2u);
    for (const auto& d : drafts)
        EXPECT_TRUE(d.flags.contains("\\Draft"));
    // The Message-Id is made anew for each save, even from the same draft object, so two stored
    // copies can be told apart.
    EXPECT_NE(header(drafts[0].raw, "Message-Id"), header(drafts[1].raw, "Message-Id"));

    // A line break in the subject would begin a new header line in the message. The save is
    // refused while the message is being built, and the two stored drafts stay as they are.
    draft.subject = "Broken\n" + token;
    EXPECT_EQ(outcome(gateway->saveDraft(account, draft)), "Check the subject and message size.");
    EXPECT_EQ(find(ivy, "Drafts", token).size(), 2u);
}

// A draft is continued, not copied: reopened it carries everything the user wrote, saved again it
// replaces its older copy, and sent it leaves Drafts empty.
TEST_F(Gateway, ADraftReopenedAndSavedAgainLeavesOneAndSentLeavesNone) {
    const Login ivy = newUser();
    const MailAccount account = signIn(ivy);
    const QString token = marker();
    QByteArray binary;
    // Since 7 and 256 have no common factor, any 256 bytes in a row hold every byte value once,
    // including NUL, CR and LF: i = 1 gives 7, i = 37 gives 259 % 256 = 3. A change of line
    // endings or a cut at a zero byte would show.
    for (int i = 0; i < 70000; ++i)
        binary += char(i * 7 % 256);
    ComposeDraft draft(account.id(), {.to = bob.email,
                                      .cc = carol.email,
                                      .bcc = alice.email,
                                      .subject = "Plan " + token,
                                      .body = "First line\n\n> quoted\nLast \u00E9 line",
                                      .replyToMessageId = QString("<parent.%1@vostel.test>").arg(token),
                                      .references = {QString("<parent.%1@vostel.test>").arg(token)}});
    // The text attachment mixes CRLF and LF endings on purpose. Both kinds have to come back as
    // they were, though mail text is normally brought to CRLF.
    draft.attachments = {MailAttachment("figures.bin", "application/octet-stream", binary),
                         MailAttachment("notes.txt", "text/plain", "two\r\nlines\n")};
    run(gateway->saveDraft(account, draft));
    // Besides building the key, this checks that the save left exactly one draft.
    const MessageKey first = keyOf(account, ivy, "Drafts", token);

    ComposeDraft reopened = run(gateway->openDraft(account, first));
    EXPECT_EQ(reopened.accountId, account.id());
    EXPECT_EQ(reopened.to, bob.email);
    EXPECT_EQ(reopened.cc, carol.email);
    EXPECT_EQ(reopened.bcc, alice.email) << "a draft keeps its Bcc";
    EXPECT_EQ(reopened.subject, draft.subject);
    EXPECT_EQ(reopened.body, draft.body);
    EXPECT_EQ(reopened.replyToMessageId, draft.replyToMessageId);
    EXPECT_EQ(reopened.references, draft.references);
    ASSERT_EQ(reopened.attachments.size(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(reopened.attachments[i].name(), draft.attachments[i].name());
        EXPECT_EQ(reopened.attachments[i].bytes(), draft.attachments[i].bytes()) << "byte for byte";
    }
    // This key is what ties the reopened draft to its stored copy. The next save or send uses it
    // to find the copy to remove; without it a save would add a second draft.
    EXPECT_EQ(reopened.draftKey, first);

    reopened.body += "\nAdded later.";
    run(gateway->saveDraft(account, reopened));
    const auto drafts = find(ivy, "Drafts", token);
    ASSERT_EQ(drafts.size(), 1u) << "saving again replaces the older copy";
    EXPECT_TRUE(drafts[0].raw.contains("Added later."));
    EXPECT_TRUE(drafts[0].flags.contains("\\Draft"));
    EXPECT_TRUE(find(ivy, "Trash", token).empty()) << "with UIDPLUS the old copy is expunged, not moved";

    // The key is looked up again because the replacement is a new message with a new UID; `first`
    // names the removed copy.
    ComposeDraft again = run(gateway->openDraft(account, keyOf(account, ivy, "Drafts", token)));
    again.to = carol.email;
    // Cc and Bcc are emptied so that the message goes to carol alone and leaves nothing in the
    // shared mailboxes of bob and alice.
    again.cc.clear();
    again.bcc.clear();
    EXPECT_EQ(outcome(gateway->send(account, again)), "(ok)");
    EXPECT_EQ(awaitIn(carol, "INBOX", token).size(), 1u);
    // The stored draft may be removed after the send has returned, and outcome() waits for the
    // Sent copy only, so this check has to poll. The check of Sent below does not.
    EXPECT_TRUE(test::spinUntil([&]() { return find(ivy, "Drafts", token).empty(); }, 10000))
        << "a sent draft leaves Drafts";
    EXPECT_EQ(find(ivy, "Sent", token).size(), 1u);
}

// The old copy goes only after the new one is in: a save that fails leaves the old draft.
TEST_F(Gateway, AFailedSaveKeepsTheOlderDraft) {
    const Login kit = newUser();
    const MailAccount account = signIn(kit);
    const QString token = marker();
    run(gateway->saveDraft(account, ComposeDraft(account.id(), {.subject = "Keep " + token})));
    // The reopened draft carries the key of its stored copy, so this save would replace it. A
    // gateway that removed the old copy first would lose the text when the new one is refused.
    ComposeDraft reopened = run(gateway->openDraft(account, keyOf(account, kit, "Drafts", token)));
    reopened.subject = "Broken\n" + token;
    EXPECT_EQ(outcome(gateway->saveDraft(account, reopened)), "Check the subject and message size.");
    EXPECT_EQ(find(kit, "Drafts", token).size(), 1u);
}

// A confirmed reply marks what it answers; a forward marks it $Forwarded where keywords are allowed.
TEST_F(Gateway, AConfirmedReplyMarksTheOriginalAnswered) {
    const QString token = marker();
    const auto [lee, account, key] = userWithMessage(token);
    ComposeDraft reply(account.id(), {.to = bob.email, .subject = "Re: " + token});
    // This key names the message being replied to; draftKey, by contrast, names the draft's own
    // stored copy.
    reply.answers = key;
    EXPECT_EQ(outcome(gateway->send(account, reply)), "(ok)");
    auto flags = [&, who = lee]() { return find(who, "INBOX", token).at(0).flags; };
    // The flag is set on the original after the send, so the test polls for it instead of looking
    // once.
    EXPECT_TRUE(test::spinUntil([&]() { return flags().contains("\\Answered"); }, 10000));
    EXPECT_FALSE(flags().contains("$Forwarded"));

    ComposeDraft forward(account.id(), {.to = bob.email, .subject = "Fwd: " + token});
    forward.answers = key;
    // With the same kind of key in `answers`, this switch decides which mark is set: $Forwarded
    // instead of \Answered.
    forward.forwarding = true;
    EXPECT_EQ(outcome(gateway->send(account, forward)), "(ok)");
    EXPECT_TRUE(test::spinUntil([&]() { return flags().contains("$Forwarded"); }, 10000));

    // A refused reply marks nothing.
    const QString other = marker();
    putMail(lee, "INBOX", other);
    // The recipient does not exist, so the server refuses it and the send is not confirmed. The
    // original is a fresh message, because the first one already carries \Answered.
    ComposeDraft refused(account.id(), {.to = "bobb@vostel.test", .subject = "Re: " + other});
    refused.answers = keyOf(account, lee, "INBOX", other);
    outcome(gateway->send(account, refused));
    // Leaves time for a mark set late, since one look right after the refusal could miss it.
    test::pump(800);
    EXPECT_FALSE(find(lee, "INBOX", other).at(0).flags.contains("\\Answered"));
}

TEST_F(Gateway, TwoDraftsFoldersMeanNoDraftsFolder) {
    // With two folders marked for drafts the choice would be a guess, so the gateway reports the
    // same as for none and stores nothing.
    const Login jack = newUser("two-drafts");
    const MailAccount account = signIn(jack);
    EXPECT_EQ(outcome(gateway->saveDraft(account, ComposeDraft(account.id(), {.subject = marker()}))),
              "No Drafts folder was found.");
}

// Failing checks end send and saveDraft before either server hears of them: both point at a peer
// that would record any connection.
TEST_F(Gateway, BuildFailuresStopBeforeAnyImapOrSmtpCommand) {
    // The peer has no script; it is there to count connections.
    ScriptedPeer peer;
    ASSERT_TRUE(peer.listen());
    // The sign-in comes before the redirect, because verifying the account needs a server that
    // answers. The vault outlives the gateway, so the account is still known to the new one made
    // below.
    const MailAccount account = signIn(alice);
    GatewaySettings settings;
    settings.host = ScriptedPeer::host();
    settings.port = peer.port();
    settings.smtpHost = ScriptedPeer::host();
    settings.smtpPort = peer.port();
    makeGateway(settings);

    QStringList many;
    // Addresses u0 to u100 are all well formed, so their number is the one reason left for a
    // refusal.
    for (int i = 0; i < 101; ++i)
        many << QString("u%1@vostel.test").arg(i);
    // The body and the attachment together come to 1,000,000 + 7,388,609 = 8,388,609 bytes, one
    // more than 8 × 1024 × 1024 = 8,388,608. Neither part is over the limit by itself, so the sum
    // has to be checked.
    ComposeDraft big(account.id(), {.to = bob.email, .body = QString(1'000'000, 'b')});
    big.attachments = {MailAttachment("a.bin", "application/octet-stream", QByteArray(7'388'609, 'a'))};
    struct Case {
        const char* name;
        ComposeDraft draft;
        QString text;
        // False where saving a draft is allowed although sending is not: a draft may still lack
        // its recipients.
        bool alsoForDrafts = true;
    };
    const Case cases[] = {
        {"101 addresses", ComposeDraft(account.id(), {.to = many.join(", ")}),
         "Enter valid email addresses, separated with commas."},
        {"a word among addresses", ComposeDraft(account.id(), {.to = bob.email + ", bob"}),
         "Enter valid email addresses, separated with commas."},
        {"subject with a line break", ComposeDraft(account.id(), {.to = bob.email, .subject = "a\r\nb"}),
         "Check the subject and message size."},
        {"over 8 MB", big, "Keep the message and attachments under8MB."},
        {"no recipient", ComposeDraft(account.id(), {.subject = "x"}), "Add at least one recipient.", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(gateway->send(account, c.draft)), c.text) << c.name;
        if (c.alsoForDrafts) {
            EXPECT_EQ(outcome(gateway->saveDraft(account, c.draft)), c.text) << c.name;
        }
    }
    // Gives a connection opened in the background time to reach the peer before the count is read.
    test::pump(100);
    EXPECT_EQ(peer.connectionCount(), 0);
}

// Scripted SMTP servers; IMAP (for the Sent copy) stays the real one.
class ScriptedSmtp : public Gateway {
protected:
    // The peer's script must be complete before this call. It starts the peer, points SMTP alone
    // at it and signs alice in; the IMAP settings keep their defaults, so sign-in and Sent copy
    // use the real server. `limit` bounds a stalled transaction, `disconnect` the goodbye.
    void useScript(ScriptedPeer& peer, std::chrono::milliseconds limit = 1500ms,
                   std::chrono::milliseconds disconnect = 3000ms) {
        // Listening comes first because the port read below is the one the peer then has. A failed
        // ASSERT leaves this helper but not the test that called it.
        ASSERT_TRUE(peer.listen()) << peer.failure().toStdString();
        GatewaySettings settings;
        settings.smtpHost = ScriptedPeer::host();
        settings.smtpPort = peer.port();
        settings.smtpTransactionLimit = limit;
        settings.smtpDisconnectLimit = disconnect;
        // A new gateway and a new sign-in for every script.
        store.values.clear();
        makeGateway(settings);
        // Tests that loop over scripts come through here repeatedly with the same fixture, which
        // is why the stored values are cleared above before alice is added again.
        account = signIn(alice);
    }
    // "250-" announces another line of the same reply and "250 " ends it, so the client has to
    // read both before it knows that AUTH PLAIN is offered. Returns the peer so that a test can go
    // on adding steps.
    static ScriptedPeer& upToAuth(ScriptedPeer& p) {
        return p.sendLine("220 scripted ESMTP")
            .expectPrefix("EHLO ")
            .sendLine("250-scripted")
            .sendLine("250 AUTH PLAIN");
    }
    // Leads up to the point where the client may send the message; what happens to the message is
    // left to the caller. It accepts a single RCPT TO, so it suits drafts with one recipient.
    static ScriptedPeer& upToData(ScriptedPeer& p) {
        return upToAuth(p)
            .expectPrefix("AUTH PLAIN ")
            .sendLine("235 ok")
            .expectPrefix("MAIL FROM:")
            .sendLine("250 ok")
            .expectPrefix("RCPT TO:")
            .sendLine("250 ok")
            .expect("DATA")
            .sendLine("354 go");
    }
    // One recipient, to match the single RCPT TO in the scripts. useScript() must have run, since
    // it sets `account`.
    QString send(const QString& token) {
        return outcome(
            gateway->send(account, ComposeDraft(account.id(), {.to = bob.email, .subject = token})));
    }
    MailAccount account;
};

TEST_F(ScriptedSmtp, EhloNamesTheWebmailHostAndAuthCarriesTheAddressTwice) {
    ScriptedPeer peer;
    // A complete, well-behaved session up to the answered QUIT, so waitFinished() below also
    // proves that the client said goodbye properly.
    upToData(peer).expectUntil("\r\n.\r\n").sendLine("250 queued").expect("QUIT").sendLine("221 bye");
    useScript(peer);
    const QString token = marker();
    EXPECT_EQ(send(token), "(ok)");
    EXPECT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
    EXPECT_TRUE(peer.received().contains(QString("EHLO ") + VOSTEL_WEBMAIL_HOST));
    const QString auth = peer.received().filter("AUTH PLAIN ").value(0);
    // "AUTH PLAIN " is 11 characters long; what follows is the Base64 response.
    const QByteArray plain = QByteArray::fromBase64(auth.mid(11).toLatin1());
    // PLAIN joins three fields with NUL bytes: the identity to act as, the identity that logs in
    // and the password. The address is expected in both of the first two.
    EXPECT_EQ(plain, (alice.email + QChar(0) + alice.email + QChar(0) + alice.password).toUtf8());
    EXPECT_TRUE(peer.received().contains("MAIL FROM:<" + alice.email + ">"));
    EXPECT_TRUE(peer.received().contains("RCPT TO:<" + bob.email + ">"));
    EXPECT_EQ(find(alice, "Sent", token).size(), 1u) << "the Sent copy follows a scripted success too";
}

TEST_F(ScriptedSmtp, LineDroppedAfterTheFinalDotIsUncertain) {
    ScriptedPeer peer;
    // The peer reads the message up to and including the final "." and closes without a reply, so
    // the client cannot know whether it was accepted.
    upToData(peer).expectUntil("\r\n.\r\n").closeNow();
    useScript(peer);
    const QString token = marker();
    EXPECT_EQ(send(token), "SendUncertain: " + uncertain);
    // The whole message was handed over, so Sent shows what may have gone out, as the text says.
    EXPECT_EQ(find(alice, "Sent", token).size(), 1u);
}

// Stalls, cuts and refusals on either side of the final ".": before it has left the client nothing
// can have been sent, and a refusal is the server's own "no"; only a line lost after it is in doubt.
TEST_F(ScriptedSmtp, EachSideOfTheFinalDotHasItsAnswer) {
    // One script with the text it must lead to. In `expected`, %1 stands for the sender's address
    // and %2 for the recipient's; the loop fills them in.
    struct Case {
        const char* name;
        std::function<void(ScriptedPeer&)> script;
        QString expected;
        bool stalls = false; // runs into the transaction limit
    };
    const QString mayHaveBeenSent = "SendUncertain: " + uncertain;
    // A login that succeeded is the dividing line between the two certain failures: scripts that
    // end before it expect `notStarted`, those that break off after it but before the final "."
    // expect `stopped`.
    const auto afterAuth = [](ScriptedPeer& p) -> ScriptedPeer& {
        return upToAuth(p).expectPrefix("AUTH PLAIN ").sendLine("235 ok");
    };
    const Case cases[] = {
        {"silent after the greeting", [](ScriptedPeer& p) { p.sendLine("220 hi").stall(); }, notStarted,
         true},
        {"no answer to AUTH", [](ScriptedPeer& p) { upToAuth(p).expectPrefix("AUTH PLAIN ").stall(); },
         notStarted, true},
        {"no answer to MAIL FROM", [&](ScriptedPeer& p) { afterAuth(p).expectPrefix("MAIL FROM:").stall(); },
         stopped, true},
        {"line cut at RCPT",
         [&](ScriptedPeer& p) {
             // MAIL FROM was accepted, but no message text has left the client, so a cut here is
             // still certain.
             afterAuth(p).expectPrefix("MAIL FROM:").sendLine("250 ok").expectPrefix("RCPT TO:").closeNow();
         },
         stopped},
        {"no answer after the final dot",
         [](ScriptedPeer& p) { upToData(p).expectUntil("\r\n.\r\n").stall(); }, mayHaveBeenSent, true},
        {"line cut after the final dot",
         [](ScriptedPeer& p) { upToData(p).expectUntil("\r\n.\r\n").closeNow(); }, mayHaveBeenSent},
        {"greeting refused", [](ScriptedPeer& p) { p.sendLine("554 not today"); }, notStarted},
        {"credentials refused",
         [](ScriptedPeer& p) { upToAuth(p).expectPrefix("AUTH PLAIN ").sendLine("535 5.7.8 no"); },
         notStarted},
        {"sender refused",
         [&](ScriptedPeer& p) {
             // The refusal must be followed by RSET, which drops the open transaction. The text
             // shown keeps the enhanced code 5.7.1 and leaves out the basic reply code 553.
             afterAuth(p)
                 .expectPrefix("MAIL FROM:")
                 .sendLine("553 5.7.1 Sender address rejected: not owned by user")
                 .expect("RSET")
                 .sendLine("250 ok");
         },
         "The server refused the sender address %1: 5.7.1 Sender address rejected: not owned by user. "
         "Nothing was sent."},
        {"recipient refused",
         [&](ScriptedPeer& p) {
             // A reply of two lines is joined into one sentence with a space. The echoed
             // "<address>: " is removed since the text already names the recipient, the control
             // character \x07 is dropped, and the full stop at the end is not doubled.
             afterAuth(p)
                 .expectPrefix("MAIL FROM:")
                 .sendLine("250 ok")
                 .expectPrefix("RCPT TO:")
                 .sendLine("550-5.1.1 <" + bob.email.toUtf8() + ">: Recipient address rejected:")
                 .sendLine("550 5.1.1 User unknown\x07 in virtual mailbox table.")
                 .expect("RSET")
                 .sendLine("250 ok");
         },
         "The server refused %2: 5.1.1 Recipient address rejected: 5.1.1 User unknown in virtual mailbox "
         "table. Nothing was sent."},
        {"DATA refused",
         [&](ScriptedPeer& p) {
             // Sender and recipient were both accepted, so the refusal is about the message and
             // the text names no address.
             afterAuth(p)
                 .expectPrefix("MAIL FROM:")
                 .sendLine("250 ok")
                 .expectPrefix("RCPT TO:")
                 .sendLine("250 ok")
                 .expect("DATA")
                 .sendLine("554 5.5.1 Error: no valid recipients")
                 .expect("RSET")
                 .sendLine("250 ok");
         },
         "The server refused the message: 5.5.1 Error: no valid recipients. Nothing was sent."},
        {"message refused after the dot",
         [](ScriptedPeer& p) {
             // The final "." has gone out, yet this is not uncertain: the server answered, and its
             // answer was no. The reply has no enhanced code, so its bare text "spam" is shown,
             // with a full stop added.
             upToData(p).expectUntil("\r\n.\r\n").sendLine("554 spam").expect("RSET").sendLine("250 ok");
         },
         "The server refused the message: spam. Nothing was sent."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new peer for each case, scripted before useScript() makes it listen; it lives until
        // the end of the round, after the send has finished.
        ScriptedPeer peer;
        c.script(peer);
        // Scripts do not answer QUIT: a short goodbye keeps the test quick.
        useScript(peer, c.stalls ? 1500ms : 5000ms, 300ms);
        // Started after the sign-in, so the time measured is that of the send alone.
        QElapsedTimer t;
        t.start();
        const QString token = marker();
        // replace() changes the string in place and the cases are const, so it works on a copy.
        EXPECT_EQ(send(token), QString(c.expected).replace("%1", alice.email).replace("%2", bob.email));
        if (c.stalls) {
            // The transaction limit ran out (a coarse timer may fire up to 5 % early), and
            // nothing waited for the stalled peer (the bound leaves room for a loaded machine).
            EXPECT_GE(t.elapsed(), 1400);
            // The sum is 9800 ms: the transaction limit, the goodbye limit and 8 seconds of slack.
            EXPECT_LT(t.elapsed(), 1500 + 300 + 8000);
        }
    }
}

// A stall in the middle of the message is a stall before the final ".", however large the
// message: the bytes stopped moving, so nothing was handed over.
TEST_F(ScriptedSmtp, AStallWhileTheMessageIsUploadingIsCertain) {
    ScriptedPeer peer;
    // The peer takes 64 KiB and then stops reading with the line still open. The attachment of
    // 5,000,000 bytes grows to about 6.7 million in Base64, so the client is left with unsent data
    // once the buffers between them are full.
    upToData(peer).expectBytes(64 * 1024).stopReading();
    useScript(peer, 1500ms, 300ms);
    ComposeDraft draft(account.id(), {.to = bob.email, .subject = marker()});
    draft.attachments = {MailAttachment("big.bin", "application/octet-stream", QByteArray(5'000'000, 'z'))};
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(outcome(gateway->send(account, draft)), stopped);
    // The stall limit, not the size-grown cap (about 1.5 s + 100 s here), ended it.
    EXPECT_LT(t.elapsed(), 1500 + 300 + 4000);
}

// A slow line that keeps moving is no stall: a message that takes several times the base limit
// to upload still goes out.
TEST_F(ScriptedSmtp, ASlowButMovingUploadIsNotCutShort) {
    ScriptedPeer peer;
    // The throttle comes after the DATA exchange in the script, so the upload is what gets slowed.
    // The peer ends without answering QUIT, hence the short goodbye limit below.
    upToData(peer).throttle(256 * 1024).expectUntil("\r\n.\r\n").sendLine("250 queued");
    useScript(peer, 1500ms, 300ms);
    ComposeDraft draft(account.id(), {.to = bob.email, .subject = marker()});
    // Base64 turns these 900,000 bytes into 1,200,000 before line breaks, enough to keep the
    // slowed line busy for well over the base limit.
    draft.attachments = {MailAttachment("big.bin", "application/octet-stream", QByteArray(900'000, 'z'))};
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(outcome(gateway->send(account, draft)), "(ok)");
    // Twice the 1500 ms limit: had the limit counted from the start of the upload instead of from
    // the last progress, the send would have been stopped before this.
    EXPECT_GT(t.elapsed(), 3000) << "the line was meant to be slower than the base limit";
    EXPECT_TRUE(peer.waitFinished()) << peer.failure().toStdString();
}

TEST_F(ScriptedSmtp, SlowGoodbyeIsCutShortAndTheSendStillSucceeds) {
    ScriptedPeer peer;
    // "250 queued" has already settled the send; the peer then takes QUIT and says nothing. A
    // goodbye that goes unanswered must not turn a success into a failure.
    upToData(peer).expectUntil("\r\n.\r\n").sendLine("250 queued").expect("QUIT").stall();
    // The transaction limit is far longer than the goodbye's, so the bound holds under load.
    useScript(peer, 60000ms, 400ms);
    QElapsedTimer t;
    t.start();
    const QString token = marker();
    EXPECT_EQ(send(token), "(ok)");
    // The bound lies between the 400 ms goodbye limit and the 60 s transaction limit, so passing
    // it shows that the shorter one ended the wait.
    EXPECT_LT(t.elapsed(), 30000);
    EXPECT_EQ(find(alice, "Sent", token).size(), 1u);
}

TEST_F(ScriptedSmtp, GrantExpiringBeforeTheHandOverStopsTheSend) {
    const Login kim = newUser();
    ScriptedPeer peer;
    // The answer to AUTH is held back for 2.5 seconds, longer than the grant has left, so the
    // grant is valid when the send begins and expired when the login succeeds.
    upToAuth(peer).expectPrefix("AUTH PLAIN ").wait(2500).sendLine("235 ok");
    ASSERT_TRUE(peer.listen());
    // The settings are built here because useScript() signs in alice, and the expiry must be
    // changed on a user that no other test shares.
    GatewaySettings settings;
    settings.smtpHost = ScriptedPeer::host();
    settings.smtpPort = peer.port();
    settings.smtpDisconnectLimit = 300ms;
    makeGateway(settings);
    const MailAccount kimAccount = signIn(kim);
    // The clock is cut to whole seconds, so the expiry lies between one and two seconds ahead: at
    // 100.9 s it becomes 102, which is 1.1 s away. Adding just 1 could leave almost no time to
    // begin the send.
    const qint64 soon = QDateTime::currentSecsSinceEpoch() + 2;
    sandbox::post("/users/expiry", {{"email", kim.email.toStdString()}, {"expires_at", soon}});
    EXPECT_EQ(outcome(gateway->send(kimAccount,
                                    ComposeDraft(kimAccount.id(), {.to = bob.email, .subject = marker()}))),
              notStarted);
    // The text alone could come from a failed login. That no MAIL FROM arrived shows that the
    // client stopped by itself after the login was accepted.
    EXPECT_FALSE(peer.receivedLineStartingWith("MAIL FROM:"));
}
