/*
 * Checks the building of outgoing mail: splitting address fields, rendering a draft into MIME, its
 * size limits and the random part of message ids. Most tests build a message with a fixed sender
 * and time, then read the bytes back through Parsed, so an independent parser judges what a
 * receiver would see. Where the exact form counts, as with folding or encoded words, the raw bytes
 * are searched instead. Refused drafts go through failureOf, which turns the outcome into a text
 * that a table can compare.
 */
#include "app/net/mime/mime_build.h"

#include <gtest/gtest.h>

#include <gmime/gmime.h>

#include <QRegularExpression>
#include <QSet>

using namespace vostel::mime;
using vostel::model::ComposeDraft;
using vostel::model::MailAccount;
using vostel::model::MailAttachment;
using vostel::model::MailFailure;

namespace {

// The account has a display name, yet the From address is expected bare. The domain of the address
// is also what follows the @ in message ids.
const MailAccount alice("0123456789abcdef0123456789abcdef", "alice@vostel.test", "Alice", 0);
// The offset is fixed at 3600 seconds, so the Date header ends in +0100 whatever the time zone of
// the machine running the test.
const QDateTime fixedNow(QDate(2024, 3, 9), QTime(14, 5, 7), QTimeZone(3600));

// The rendered message read back with GMime's parser.
class Parsed {
public:
    // The parser and the stream are reference counted, so the local references are dropped once
    // the message exists. A failed parse leaves _message null, which is why tests assert on
    // message() before they use the other accessors.
    explicit Parsed(const QByteArray& bytes) : _bytes(bytes) {
        g_mime_init();
        GMimeStream* stream = g_mime_stream_mem_new_with_buffer(_bytes.constData(), gsize(_bytes.size()));
        GMimeParser* parser = g_mime_parser_new_with_stream(stream);
        _message = g_mime_parser_construct_message(parser, nullptr);
        g_object_unref(parser);
        g_object_unref(stream);
    }
    // The object owns one reference to the message and gives it up here. Keep a Parsed as a local
    // and do not copy it, since a copy would hold the same pointer without a reference of its own.
    ~Parsed() {
        if (_message)
            g_object_unref(_message);
    }
    GMimeMessage* message() const { return _message; }
    // Borrowed from the message, like the pointers from part(): do not unref them or use them
    // after the Parsed is gone.
    GMimeObject* root() const { return g_mime_message_get_mime_part(_message); }

    // Decoded header value, or a null string when the header is absent.
    QString header(const char* name) const {
        const char* v = g_mime_object_get_header(GMIME_OBJECT(_message), name);
        return v ? QString::fromUtf8(v) : QString();
    }
    QString addresses(GMimeAddressType type) const {
        // GMime allocates this string for the caller, so it is copied into a QString and then
        // freed with g_free.
        char* s =
            internet_address_list_to_string(g_mime_message_get_addresses(_message, type), nullptr, FALSE);
        QString out = QString::fromUtf8(s);
        g_free(s);
        return out;
    }
    // The cast needs a multipart root, which buildMessage gives even to a message without
    // attachments.
    int partCount() const { return g_mime_multipart_get_count(GMIME_MULTIPART(root())); }
    GMimeObject* part(int i) const { return g_mime_multipart_get_part(GMIME_MULTIPART(root()), i); }
    // Writing the wrapper to a stream undoes the transfer encoding, so the result can be compared
    // with the original bytes. The byte array belongs to the stream, so it has to be copied before
    // the stream is released.
    static QByteArray content(GMimeObject* part) {
        GMimeStream* out = g_mime_stream_mem_new();
        g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(GMIME_PART(part)), out);
        GByteArray* b = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
        QByteArray bytes(reinterpret_cast<const char*>(b->data), qsizetype(b->len));
        g_object_unref(out);
        return bytes;
    }
    // The header block as sent, line ends included.
    QByteArray rawHeader() const { return _bytes.left(_bytes.indexOf("\r\n\r\n") + 2); }

private:
    QByteArray _bytes;
    GMimeMessage* _message = nullptr;
};

// Fills in a recipient when none is given, so a test can name just the field it is about. A case
// that needs an empty To has to construct ComposeDraft directly.
ComposeDraft draft(ComposeDraft::Options o = {}) {
    if (o.to.isEmpty())
        o.to = "bob@vostel.test";
    return ComposeDraft(alice.id(), o);
}

// A success gives "(built)", so one table can hold accepted and refused drafts. Other exceptions
// are not caught and fail the test.
QString failureOf(const ComposeDraft& d) {
    try {
        buildMessage(alice, d, fixedNow);
    } catch (const MailFailure& f) {
        return f.message();
    }
    return QStringLiteral("(built)");
}

} // namespace

TEST(ParseAddresses, SplitsTrimsAndChecks) {
    struct Case {
        QString field;
        QStringList expected; // empty with `fails`
        bool fails = false;
    };
    QStringList hundred, hundredOne;
    // Runs 101 times: u0 to u99 go to hundred, and u100 alone goes to hundredOne.
    for (int i = 0; i < 101; ++i)
        (i < 100 ? hundred : hundredOne).append(QString("u%1@vostel.test").arg(i));
    // Up to here hundredOne held one address; now it has all 101, one more than a field may hold.
    hundredOne = hundred + hundredOne;
    // Commas and semicolons may be mixed, blank pieces are dropped and duplicates are kept. A line
    // feed does not separate addresses, and a display name is refused, not stripped.
    const Case cases[] = {
        {"a@vostel.test;b@vostel.test , ,c@vostel.test", {"a@vostel.test", "b@vostel.test", "c@vostel.test"}},
        {"", {}},
        {"   ", {}},
        {" ; ,, ", {}},
        {"a@vostel.test, a@vostel.test", {"a@vostel.test", "a@vostel.test"}},
        {"  bob@vostel.test  ", {"bob@vostel.test"}},
        {"a@vostel.test, notanaddress", {}, true},
        {"Bob <bob@vostel.test>", {}, true},
        {"a@vostel.test\nb@vostel.test", {}, true},
        {hundred.join(", "), hundred},
        {hundredOne.join(";"), {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field.left(60).toStdString());
        if (c.fails) {
            try {
                // Reaching the line after this call means nothing was thrown, so it records a
                // failure. Without it, a wrongly accepted field would pass unnoticed.
                parseAddresses(c.field);
                ADD_FAILURE() << "accepted";
            } catch (const MailFailure& f) {
                EXPECT_EQ(f.message(), "Enter valid email addresses, separated with commas.");
            }
        } else {
            EXPECT_EQ(parseAddresses(c.field), c.expected);
        }
    }
}

TEST(BuildMessage, HeadersOfAPlainMessage) {
    const auto built = buildMessage(alice,
                                    draft({.to = "bob@vostel.test; carol@vostel.test",
                                           .cc = "dave@vostel.test",
                                           .bcc = "eve@vostel.test",
                                           .subject = "Lunch plans",
                                           .body = "See you at noon."}),
                                    fixedNow);
    const Parsed p(built.rendered);
    ASSERT_TRUE(p.message());
    EXPECT_EQ(p.addresses(GMIME_ADDRESS_TYPE_FROM), "alice@vostel.test");
    EXPECT_EQ(p.addresses(GMIME_ADDRESS_TYPE_TO), "bob@vostel.test, carol@vostel.test");
    EXPECT_EQ(p.addresses(GMIME_ADDRESS_TYPE_CC), "dave@vostel.test");
    EXPECT_EQ(p.header("Subject"), "Lunch plans");
    EXPECT_EQ(p.header("MIME-Version"), "1.0");
    // Counts in the raw bytes because a lookup by name returns one value and would hide a
    // duplicate header.
    EXPECT_EQ(built.rendered.count("MIME-Version:"), 1);
    EXPECT_TRUE(p.header("Bcc").isNull());
    EXPECT_FALSE(built.rendered.contains("eve@vostel.test")) << "Bcc recipients stay out of the message";
    EXPECT_TRUE(p.header("In-Reply-To").isNull());
    EXPECT_TRUE(p.header("References").isNull());
    // The line ends on both sides show that the subject stands on one line of its own, neither
    // encoded nor folded.
    EXPECT_TRUE(p.rawHeader().contains("\r\nSubject: Lunch plans\r\n"));
    EXPECT_TRUE(p.rawHeader().contains("\r\nDate: Sat, 09 Mar 2024 14:05:07 +0100\r\n"));

    EXPECT_EQ(built.from, "alice@vostel.test");
    // The delivery list runs To, Cc, Bcc. It is the one place where the Bcc recipient appears,
    // since the rendered message must not name her.
    EXPECT_EQ(built.recipients(),
              QStringList({"bob@vostel.test", "carol@vostel.test", "dave@vostel.test", "eve@vostel.test"}));
    const QString id = p.header("Message-Id");
    EXPECT_EQ(id, built.messageId);
    // Eighteen characters from the id alphabet, then the sender's domain. \A and \z anchor the
    // whole string, so a trailing line feed would not match either.
    EXPECT_TRUE(QRegularExpression("\\A<[0-9_a-z\\-A-Z]{18}@vostel\\.test>\\z").match(id).hasMatch())
        << id.toStdString();
    // Every line ends in CRLF.
    EXPECT_EQ(built.rendered.count('\n'), built.rendered.count("\r\n"));
}

TEST(BuildMessage, RootIsMultipartMixedWithAUtf8TextPartEvenWithoutAttachments) {
    // The literal is split before "e" because a hex escape takes every hex digit that follows:
    // "\x9Fe" would be read as a single escape too large for a char.
    const QString body = QString::fromUtf8("Gr\xC3\xBC\xC3\x9F"
                                           "e \xE2\x80\x93 caf\xC3\xA9\n.\nline with a lone dot above");
    const auto built = buildMessage(alice, draft({.body = body}), fixedNow);
    const Parsed p(built.rendered);
    ASSERT_TRUE(GMIME_IS_MULTIPART(p.root()));
    GMimeContentType* type = g_mime_object_get_content_type(p.root());
    EXPECT_TRUE(g_mime_content_type_is_type(type, "multipart", "mixed"));
    // The root declares 8bit although the check at the end finds only 7-bit bytes; the text part's
    // own encoding sees to that.
    EXPECT_STREQ(g_mime_object_get_header(p.root(), "Content-Transfer-Encoding"), "8bit");
    ASSERT_EQ(p.partCount(), 1);
    GMimeObject* text = p.part(0);
    EXPECT_TRUE(g_mime_content_type_is_type(g_mime_object_get_content_type(text), "text", "plain"));
    EXPECT_STREQ(g_mime_object_get_content_type_parameter(text, "charset"), "utf-8");
    EXPECT_EQ(QString::fromUtf8(Parsed::content(text)), body);
    // The transfer encoding keeps the whole message 7-bit.
    for (char c : built.rendered)
        ASSERT_LT(static_cast<unsigned char>(c), 0x80);
}

TEST(BuildMessage, SubjectNeedingEncodingTravelsAsQWords) {
    // Four repeats make the subject too long for one line, so it has to be spread over several
    // encoded words. Characters of two and four UTF-8 bytes are included, and the split must still
    // decode to the same text.
    const QString subject = QString::fromUtf8("Re: Gr\xC3\xBC\xC3\x9F"
                                              "e aus K\xC3\xB6ln \xF0\x9F\x8E\x89")
                                .repeated(4);
    const auto built = buildMessage(alice, draft({.subject = subject}), fixedNow);
    const Parsed p(built.rendered);
    EXPECT_EQ(p.header("Subject"), subject);
    const QByteArray raw = p.rawHeader();
    // The colon is escaped as =3A and the space is written as an underscore, as the Q encoding
    // requires for spaces.
    EXPECT_TRUE(raw.contains("Subject: =?UTF-8?Q?Re=3A_Gr=C3=BC=C3=9Fe"));
    EXPECT_FALSE(raw.contains("?B?")) << "never B";
    EXPECT_FALSE(raw.contains("?b?"));
    // Splitting at the line feed leaves the carriage return on each piece, and chopped(1) removes
    // it before the length is compared with 76, the limit for a header line with encoded words.
    for (const QByteArray& line : raw.split('\n')) {
        if (line.contains("=?UTF-8?Q?")) {
            EXPECT_LE(line.chopped(1).size(), 76) << line.constData();
        }
    }
}

TEST(BuildMessage, SubjectTypedWithSpacesKeepsThem) {
    // The double space and the word of 120 characters strain folding: the word is longer than a
    // usual header line, and unfolding must neither lose nor add a space.
    const QString subject = "a  b " + QString(120, 'c') + " d";
    const Parsed p(buildMessage(alice, draft({.subject = subject}), fixedNow).rendered);
    EXPECT_EQ(p.header("Subject"), subject);
}

TEST(BuildMessage, ReplyHeadersAreFiltered) {
    QStringList refs;
    refs << "<bad\rid@x>" << ("<" + QString(254, 'l') + ">"); // control character; 256 characters
    for (int i = 0; i < 35; ++i)
        refs << QString("<id%1@vostel.test>").arg(i);
    // Index 5 comes after the two bad ids and id0 to id2, so this one belongs between id2 and id3.
    refs.insert(5, "<" + QString(253, 'k') + ">"); // exactly 255: kept
    const auto built = buildMessage(
        alice, draft({.replyToMessageId = QString("<parent@vostel.test>"), .references = refs}), fixedNow);
    const Parsed p(built.rendered);
    EXPECT_EQ(p.header("In-Reply-To"), "<parent@vostel.test>");

    QStringList expected;
    // The first 30 acceptable ids are kept in order. With the long id placed before id3, that
    // makes id0 to id28 plus the long one; id29 to id34 are left out.
    for (int i = 0; expected.size() < 30; ++i) {
        if (i == 3)
            expected << "<" + QString(253, 'k') + ">";
        if (expected.size() < 30)
            expected << QString("<id%1@vostel.test>").arg(i);
    }
    // Folding may break the line; read back as words.
    const QString got = p.header("References").simplified();
    EXPECT_EQ(got.split(' '), expected);

    // An id with a line break could otherwise start a header line of its own, here a Bcc. The
    // whole id is left out, not cleaned, and as no valid id remains neither header is written.
    const auto noReply = buildMessage(
        alice, draft({.replyToMessageId = QString("<a@b>\r\nBcc: x@y.z"), .references = {"<\x01@x>"}}),
        fixedNow);
    const Parsed q(noReply.rendered);
    EXPECT_TRUE(q.header("In-Reply-To").isNull());
    EXPECT_TRUE(q.header("References").isNull());
}

// In-Reply-To follows the rule of each References id: an id too long for a header line is left
// out rather than written as a line over the 998-byte limit.
TEST(BuildMessage, InReplyToKeepsOnlyAnIdThatFitsTheLineLimit) {
    const struct {
        QString id;
        bool kept;
    } cases[] = {
        {"<" + QString(253, 'k') + ">", true},   // 255 characters
        {"<" + QString(254, 'k') + ">", false},  // 256
        {"<" + QString(1498, 'k') + ">", false}, // 1,500
    };
    for (const auto& c : cases) {
        const auto built = buildMessage(alice, draft({.replyToMessageId = c.id}), fixedNow);
        const Parsed p(built.rendered);
        EXPECT_EQ(!p.header("In-Reply-To").isNull(), c.kept) << c.id.size();
        // The split leaves the carriage return on each line, so 999 here stands for 998 characters
        // of content.
        for (const QByteArray& line : built.rendered.split('\n'))
            EXPECT_LE(line.size(), 999) << "a line over the limit for an id of " << c.id.size();
    }
}

TEST(BuildMessage, AttachmentsAreOctetStreamBase64WithSafeNameAndSize) {
    // 3000 bytes run through all 256 values, zero bytes and line ends included, so any treatment
    // as text would show up in the comparison.
    QByteArray binary;
    for (int i = 0; i < 3000; ++i)
        binary += char(i % 256);
    ComposeDraft d = draft({.body = "files"});
    // The three files cover a name with a Windows path and non-ASCII letters, a plain name, and no
    // name with no content. Their own media types are not used: each part goes out as
    // application/octet-stream.
    d.attachments = {MailAttachment("C:\\Users\\ann\\r\u00E9sum\u00E9 \u20AC.pdf", "application/pdf", binary),
                     MailAttachment("photo.png", "image/png", "PNGDATA"),
                     MailAttachment("", "application/octet-stream", QByteArray())};
    const auto built = buildMessage(alice, d, fixedNow);
    const Parsed p(built.rendered);
    // The text part comes first, followed by the three files, which is why the loop reads part i +
    // 1.
    ASSERT_EQ(p.partCount(), 4);
    struct Expected {
        QString name;
        QByteArray bytes;
    };
    const Expected expected[] = {
        {"r\u00E9sum\u00E9 \u20AC.pdf", binary}, {"photo.png", "PNGDATA"}, {"attachment", {}}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        GMimeObject* part = p.part(i + 1);
        EXPECT_TRUE(
            g_mime_content_type_is_type(g_mime_object_get_content_type(part), "application", "octet-stream"));
        EXPECT_EQ(g_mime_part_get_content_encoding(GMIME_PART(part)), GMIME_CONTENT_ENCODING_BASE64);
        EXPECT_EQ(QString::fromUtf8(g_mime_object_get_content_type_parameter(part, "name")),
                  expected[i].name);
        GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
        ASSERT_TRUE(disposition);
        EXPECT_TRUE(g_mime_content_disposition_is_attachment(disposition));
        EXPECT_EQ(QString::fromUtf8(g_mime_content_disposition_get_parameter(disposition, "filename")),
                  expected[i].name);
        // The size parameter gives the length before base64, so 3000 for the first file and 0 for
        // the empty one.
        EXPECT_EQ(QByteArray(g_mime_content_disposition_get_parameter(disposition, "size")),
                  QByteArray::number(expected[i].bytes.size()));
        EXPECT_EQ(Parsed::content(part), expected[i].bytes);
    }
    // Non-ASCII names are labelled UTF-8, whatever GMime would have picked.
    EXPECT_TRUE(built.rendered.contains("filename*=UTF-8''") ||
                built.rendered.contains("filename*0*=UTF-8''"))
        << built.rendered.constData();
    EXPECT_FALSE(built.rendered.contains("iso-8859"));
}

TEST(BuildMessage, EveryLimitHasItsText) {
    const QString draftText = "Check the subject and message size.";
    const QString contentText = "Keep the message and attachments under8MB.";
    const QString renderedText =
        "The encoded message is larger than8MB. Remove an attachment or shorten the text.";
    const QString addressText = "Enter valid email addresses, separated with commas.";

    // Each body character is one byte, so body and attachment sizes add up exactly to the content
    // size being tested.
    auto withAttachment = [](qsizetype bodyChars, qsizetype bytes) {
        ComposeDraft d = draft({.body = QString(bodyChars, 'b')});
        d.attachments = {MailAttachment("big.bin", "application/octet-stream", QByteArray(bytes, 'z'))};
        return d;
    };
    // Its account id is not alice's, and a draft must belong to the account that sends it.
    ComposeDraft otherAccount("ffffffffffffffffffffffffffffffff", {.to = "bob@vostel.test"});

    struct Case {
        const char* name;
        ComposeDraft d;
        QString expected;
    };
    // Content may reach 8,388,608 bytes, here 1000 of body and 8,387,608 of file. Base64 then
    // grows it by a third, so the rendered check refuses it. A file of 7,000,000 bytes becomes
    // over 9.3 million and fails too, while 6,000,000 becomes 8 million plus some 0.2 million for
    // line ends and fits.
    const Case cases[] = {
        {"other account", otherAccount, draftText},
        {"subject with a line break", draft({.subject = "Hello\nBcc: x@vostel.test"}), draftText},
        {"subject with DEL", draft({.subject = QString("x") + QChar(0x7F)}), draftText},
        {"subject of 999", draft({.subject = QString(999, 's')}), draftText},
        {"subject of 998", draft({.subject = QString(998, 's')}), "(built)"},
        {"body over 1,000,000", draft({.body = QString(1'000'001, 'b')}), draftText},
        {"body of 1,000,000", draft({.body = QString(1'000'000, 'b')}), "(built)"},
        {"content one byte over", withAttachment(1000, 8'388'608 - 1000 + 1), contentText},
        // At the content limit the check passes; base64 then makes the message too large.
        {"content at the limit", withAttachment(1000, 8'388'608 - 1000), renderedText},
        {"rendered over", withAttachment(0, 7'000'000), renderedText},
        {"rendered under", withAttachment(0, 6'000'000), "(built)"},
        {"invalid To", draft({.to = "bob@vostel.test, bob"}), addressText},
        {"invalid Cc", draft({.cc = "not an address"}), addressText},
        {"invalid Bcc", draft({.bcc = "x@"}), addressText},
        // The size checks come before the address check.
        {"first failing check wins", ComposeDraft(alice.id(), {.to = "nope", .subject = "a\tb"}), draftText},
        {"no recipients is not a build failure", ComposeDraft(alice.id(), {.subject = "draft"}), "(built)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failureOf(c.d), c.expected) << c.name;
}

TEST(MessageId, DrawsEvenlyFromTheWholeAlphabet) {
    const QString alphabet = "0123456789_abcdefghijklmnopqrstuvwxyz-ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    QSet<QChar> seen;
    QSet<QString> ids;
    for (int i = 0; i < 2000; ++i) {
        const QString id = randomMessageIdPart();
        ASSERT_EQ(id.size(), 18);
        for (QChar c : id) {
            ASSERT_TRUE(alphabet.contains(c)) << id.toStdString();
            seen.insert(c);
        }
        ids.insert(id);
    }
    // 2000 ids of 18 characters are 36000 draws, about 560 for each of the 64 symbols, so a symbol
    // that never appears points to a fault and not to chance.
    EXPECT_EQ(seen.size(), 64);
    // Eighteen characters of 6 bits each make 108 bits, so a repeat among 2000 ids is practically
    // impossible.
    EXPECT_EQ(ids.size(), 2000);
    // Same account, draft and time, yet the ids differ: the id comes from random characters and
    // not from the content.
    const auto a = buildMessage(alice, draft(), fixedNow), b = buildMessage(alice, draft(), fixedNow);
    EXPECT_NE(a.messageId, b.messageId);
}
