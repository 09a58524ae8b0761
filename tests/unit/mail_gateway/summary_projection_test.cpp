// projectMessageSummary: one list row from a fetched message, field by field.
#include "app/net/imap/imap_parser.h"
#include "app/services/mail_gateway/provider_mail_gateway.h"

#include <gtest/gtest.h>

using namespace vostel;
using services::ProviderMailGateway;

namespace {

// Builds the text of an IMAP FETCH response, runs it through the real response parser and projects
// the result into a message summary. The helpers assemble that text from small pieces, so a test
// spells out only the items it cares about and leaves others out or NIL. The tests cover a
// complete message first, then the fallbacks for missing data, the limits on references, the cases
// refused as stale, and the attachment mark. No connection or gateway object is needed, since the
// projection is a static function of account, folder and message.
const model::MailAccount account("0123456789abcdef0123456789abcdef", "alice@vostel.test", "", 0);

// The path is not plain ASCII so that the key can be checked for carrying it unchanged. Passing
// nullopt or 0 makes a folder without a usable UIDVALIDITY.
imap::SelectedFolder folder(std::optional<qint64> uidValidity = 77) {
    imap::SelectedFolder f;
    f.path = QStringLiteral("Work/Ärger");
    f.exists = 3;
    f.uidValidity = uidValidity;
    return f;
}

imap::FetchedMessage fetched(const QByteArray& fetchLine) {
    imap::ResponseParser p;
    p.feed(fetchLine);
    auto r = p.next();
    EXPECT_TRUE(r);
    return imap::readFetch(*r);
}

// The arguments are pasted in as they stand, so each must already be in wire form: a quoted string
// with its quotes, a parenthesised address list, or NIL. Their order is the one IMAP fixes for an
// envelope; the NIL written after cc is the bcc field.
QByteArray envelope(const QByteArray& date, const QByteArray& subject, const QByteArray& from,
                    const QByteArray& sender, const QByteArray& replyTo, const QByteArray& to,
                    const QByteArray& cc, const QByteArray& inReplyTo, const QByteArray& messageId) {
    return "ENVELOPE (" + date + ' ' + subject + ' ' + from + ' ' + sender + ' ' + replyTo + ' ' + to + ' ' +
           cc + " NIL " + inReplyTo + ' ' + messageId + ')';
}

model::MessageSummary project(const QByteArray& items, const imap::SelectedFolder& f = folder()) {
    return ProviderMailGateway::projectMessageSummary(account, f, fetched("* 1 FETCH (" + items + ")\r\n"));
}

// The number in braces is the literal's length in bytes, and the parser takes exactly that many
// after the CRLF. Computing it keeps the response well formed whatever headers a test passes: for
// a lone CRLF it is {2}.
QByteArray headerSection(const QByteArray& headers) {
    return "BODY[HEADER.FIELDS (MESSAGE-ID REFERENCES IN-REPLY-TO)] {" + QByteArray::number(headers.size()) +
           "}\r\n" + headers;
}

} // namespace

TEST(SummaryProjection, FullMessage) {
    const auto s = project(
        "UID 9 FLAGS (\\Seen \\Flagged) RFC822.SIZE 4571 " +
        envelope("\"Tue, 15 Dec 2026 15:18:47 -0000\"", "\"  =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=  \"",
                 "((\"=?UTF-8?Q?=C3=81lvaro?=\" NIL \"alvaro\" \"example.com\"))", "NIL",
                 "((NIL NIL \"reply\" \"example.com\")(NIL NIL \"bad address\" \"x\")(NIL NIL \"reply\" "
                 "\"example.com\"))",
                 "((NIL NIL \"alice\" \"vostel.test\")(\"Bob\" NIL \"bob\" \"vostel.test\"))",
                 "((NIL NIL \"bob\" \"vostel.test\")(NIL NIL \"carol\" \"vostel.test\"))", "\"<p@x>\"",
                 "\"<env-id@x>\"") +
        " BODYSTRUCTURE ((\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1 NIL NIL NIL NIL)(\"application\" "
        "\"pdf\" NIL NIL "
        "NIL \"base64\" 8 NIL (\"attachment\" (\"filename\" \"a.pdf\")) NIL NIL) \"mixed\" NIL NIL NIL "
        "NIL) " +
        headerSection(
            "Message-ID:  <hdr-id@x> \r\nReferences: <r1@x>\r\n <r2@x>\r\nIn-Reply-To: <r2@x>\r\n\r\n"));
    // The key takes UIDVALIDITY 77 from the folder and UID 9 from the response; the sequence
    // number 1 after the asterisk plays no part.
    EXPECT_EQ(s.key(), model::MessageKey(account.id(), QStringLiteral("Work/Ärger"), 77, 9));
    EXPECT_EQ(s.subject(), QString::fromUtf8("Grüße"));
    EXPECT_EQ(s.senderName(), QString::fromUtf8("Álvaro"));
    EXPECT_EQ(s.senderEmail(), "alvaro@example.com");
    // To comes before Cc, and bob, who is in both, is listed once.
    EXPECT_EQ(s.recipients(), "alice@vostel.test, bob@vostel.test, carol@vostel.test");
    EXPECT_EQ(s.date(), QDateTime(QDate(2026, 12, 15), QTime(15, 18, 47), Qt::UTC));
    EXPECT_TRUE(s.seen());
    EXPECT_TRUE(s.starred());
    EXPECT_TRUE(s.hasAttachments());
    EXPECT_EQ(s.size(), 4571);
    // The fetched header wins over the envelope's <env-id@x>, and the spaces around the id are
    // removed.
    EXPECT_EQ(s.messageId(), "<hdr-id@x>");
    EXPECT_EQ(s.references(), (QStringList{"<r1@x>", "<r2@x>"}));
    // Of three entries one remains: the address with a space in it is dropped and the repeated one
    // is merged.
    EXPECT_EQ(s.replyTo(), QStringList{"reply@example.com"});
}

TEST(SummaryProjection, SparseMessageFallsBack) {
    // The subject is three spaces, which counts as no subject, and the items leave out the size,
    // the structure and the header section.
    const auto s = project("UID 3 FLAGS () " +
                           envelope("NIL", "\"   \"", "NIL", "NIL", "NIL", "NIL", "NIL", "NIL", "NIL"));
    EXPECT_EQ(s.subject(), "(No subject)");
    EXPECT_EQ(s.senderName(), "Unknown sender");
    EXPECT_EQ(s.senderEmail(), "");
    EXPECT_EQ(s.recipients(), "");
    EXPECT_FALSE(s.date().has_value());
    EXPECT_FALSE(s.seen());
    EXPECT_FALSE(s.starred());
    EXPECT_FALSE(s.hasAttachments());
    EXPECT_EQ(s.size(), 0);
    EXPECT_EQ(s.messageId(), "");
    EXPECT_TRUE(s.references().isEmpty());
    EXPECT_TRUE(s.replyTo().isEmpty());
}

TEST(SummaryProjection, SenderFallbacks) {
    // A blank display name gives the address; no From at all gives the envelope sender.
    auto s = project("UID 3 " + envelope("NIL", "NIL", "((\"  \" NIL \"ann\" \"x.org\"))", "NIL", "NIL",
                                         "NIL", "NIL", "NIL", "NIL"));
    EXPECT_EQ(s.senderName(), "ann@x.org");
    // From is present but holds only the markers that open and close an address group in IMAP, an
    // entry without a host and one that is all NIL. Neither is an address, so the sender field is
    // used.
    s = project("UID 3 " + envelope("NIL", "NIL", "((NIL NIL \"group\" NIL)(NIL NIL NIL NIL))",
                                    "((\" Sam \" NIL \"sam\" \"x.org\"))", "NIL", "NIL", "NIL", "NIL",
                                    "NIL"));
    EXPECT_EQ(s.senderName(), " Sam "); // kept untrimmed
    EXPECT_EQ(s.senderEmail(), "sam@x.org");
}

TEST(SummaryProjection, ReferencesAreCappedAndOverlongIdsSkipped) {
    QByteArray refs;
    for (int i = 1; i <= 40; ++i)
        refs += "<id" + QByteArray::number(i) + "@x> ";
    // Puts two long ids in front of the forty short ones. With its angle brackets the first has
    // 253 characters and is skipped; the second has 252 and is kept, which pins the limit from
    // both sides.
    refs.insert(0, "<" + QByteArray(251, 'a') + "> <" + QByteArray(250, 'b') + "> ");
    const auto s = project("UID 4 " + headerSection("References: " + refs + "\r\n\r\n"));
    // A skipped id takes no place in the cap: the 30 are the long b id and id1 to id29. The
    // assertion stops the test here on a wrong size, before the list is indexed.
    ASSERT_EQ(s.references().size(), 30);
    EXPECT_EQ(s.references()[0], "<" + QString(250, u'b') + ">");
    EXPECT_EQ(s.references()[1], "<id1@x>");
    EXPECT_EQ(s.references()[29], "<id29@x>");
}

TEST(SummaryProjection, ReferenceSourcesInOrder) {
    // No References: In-Reply-To of the headers, else the envelope's.
    auto s =
        project("UID 4 " + envelope("NIL", "NIL", "NIL", "NIL", "NIL", "NIL", "NIL", "\"<env@x>\"", "NIL") +
                ' ' + headerSection("In-Reply-To: <hdr@x>\r\n\r\n"));
    EXPECT_EQ(s.references(), QStringList{"<hdr@x>"});
    // The header section is now just the blank line, so both the reference and the message id must
    // come from the envelope, the latter trimmed.
    s = project("UID 4 " +
                envelope("NIL", "NIL", "NIL", "NIL", "NIL", "NIL", "NIL", "\"<env@x>\"", "\" <m@x> \"") +
                ' ' + headerSection("\r\n"));
    EXPECT_EQ(s.references(), QStringList{"<env@x>"});
    EXPECT_EQ(s.messageId(), "<m@x>");
}

// A message key needs both a UID and a UIDVALIDITY, and a UIDVALIDITY of 0 counts as missing.
TEST(SummaryProjection, MissingUidOrUidValidityIsStale) {
    EXPECT_THROW(project("FLAGS (\\Seen)"), model::StaleMailbox);
    EXPECT_THROW(project("UID 5", folder(std::nullopt)), model::StaleMailbox);
    EXPECT_THROW(project("UID 5", folder(0)), model::StaleMailbox);
    // EXPECT_THROW checks only the type, so the text needs a call of its own.
    try {
        project("FLAGS ()");
    } catch (const model::StaleMailbox& e) {
        EXPECT_EQ(e.message(), "This folder changed. Refresh it before trying again.");
    }
}

TEST(SummaryProjection, TheClipFollowsNamedPartsNotDispositions) {
    const auto clip = [](const QByteArray& structure) {
        return project("UID 4 FLAGS () BODYSTRUCTURE " + structure).hasAttachments();
    };
    // A text part without any name, so it cannot set the mark itself and the part beside it
    // decides the result.
    const QByteArray text = "(\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1 NIL NIL NIL NIL)";
    // A PDF sent inline with a file name, and a picture named only by its type.
    EXPECT_TRUE(
        clip("(" + text +
             "(\"application\" \"pdf\" NIL NIL NIL \"base64\" 8 NIL (\"inline\" (\"filename\" \"a.pdf\")) "
             "NIL NIL) \"mixed\" NIL NIL NIL NIL)"));
    EXPECT_TRUE(
        clip("(" + text +
             "(\"image\" \"png\" (\"name\" \"b.png\") NIL NIL \"base64\" 8 NIL NIL NIL NIL) \"mixed\" NIL "
             "NIL NIL NIL)"));
    // The HTML's own picture (a Content-ID inside multipart/related) is no attachment.
    EXPECT_FALSE(clip("((\"text\" \"html\" NIL NIL NIL \"7bit\" 1 1 NIL NIL NIL NIL)(\"image\" \"png\" "
                      "(\"name\" \"logo.png\") \"<logo@x>\" NIL \"base64\" 8 NIL (\"inline\" NIL) NIL NIL) "
                      "\"related\" NIL NIL NIL NIL)"));
    // This picture has neither a file name nor a name parameter, so it does not count even
    // directly inside multipart/mixed.
    EXPECT_FALSE(
        clip("(" + text +
             "(\"image\" \"png\" NIL NIL NIL \"base64\" 8 NIL (\"inline\" NIL) NIL NIL) \"mixed\" NIL NIL "
             "NIL NIL)"));
}

TEST(SummaryProjection, NoC1ControlReachesARow) {
    // Raw Windows-1252 in the subject and name, and U+0085 written as UTF-8 in the address.
    const auto s =
        project("UID 5 FLAGS () " + envelope("NIL", "\"\x93Offer\x94 \x80 5\"",
                                             "((\"\x93Shop\x94\" NIL \"sa\xc2\x85les\" \"example.com\"))",
                                             "NIL", "NIL", "NIL", "NIL", "NIL", "NIL"));
    // The lone bytes 0x93, 0x94 and 0x80 are not valid UTF-8, so the text is read as Windows-1252:
    // curly quotes and a euro sign.
    EXPECT_EQ(s.subject(), u"\u201COffer\u201D \u20AC 5"_qs);
    EXPECT_EQ(s.senderName(), u"\u201CShop\u201D"_qs);
    // The control character is replaced within the address; the address itself is kept.
    EXPECT_EQ(s.senderEmail(), u"sa\uFFFDles@example.com"_qs);
}
