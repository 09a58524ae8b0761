// The pure steps of reading: part ids, which leaves may hold the text, the attachment list and its
// records, and turning a fetched section back into a decodable part.
#include "app/services/mail_gateway/mail_gateway_read.h"

#include <gtest/gtest.h>

using namespace vostel;
using namespace vostel::services::reading;
using imap::BodyPart;

// googletest looks up PrintTo by argument-dependent lookup, so the function has to stand in
// QString's own namespace. These macros open that namespace when Qt is built with one and expand
// to nothing otherwise. Without a match, a failed comparison would not print the string as
// readable text.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

namespace {

// The fixed encoding and size matter to later expectations: a record built from an unchanged leaf
// shows size 10 and is not estimated, because 7bit text needs no decoding. The optional arguments
// run disposition, disposition parameters, type parameters, so a call passes {} twice to reach a
// "name" on the content type.
BodyPart leaf(const char* type, const char* subtype, const QString& section, QByteArray disposition = {},
              mime::MimeParameters dispositionParameters = {}, mime::MimeParameters parameters = {}) {
    BodyPart p;
    p.type = type;
    p.subtype = subtype;
    p.section = section;
    p.encoding = "7bit";
    p.size = 10;
    p.disposition = std::move(disposition);
    p.dispositionParameters = std::move(dispositionParameters);
    p.parameters = std::move(parameters);
    return p;
}

// The children are moved into the node, so the whole tree is one value. Pointers into it stay good
// only while the root lives and its child vectors are left alone.
BodyPart multipart(const char* subtype, const QString& section, std::vector<BodyPart> children) {
    BodyPart p;
    p.type = "multipart";
    p.subtype = subtype;
    p.section = section;
    p.children = std::move(children);
    return p;
}

// The inner body hangs on messageBody, not in children, so a walk over children alone would not
// enter an attached message. No envelope is set here; a test that needs a subject adds one
// afterwards.
BodyPart attachedMessage(const QString& section, BodyPart inner, QByteArray disposition = {}) {
    BodyPart p = leaf("message", "rfc822", section, std::move(disposition));
    p.messageBody = std::make_shared<BodyPart>(std::move(inner));
    return p;
}

// Reduces a result to its section numbers in the order given, so comparing the lists checks order
// as well as membership. The pointers are dereferenced unchecked and point into the test's tree,
// which has to be alive at that moment.
QStringList sections(const QList<const BodyPart*>& parts) {
    QStringList out;
    for (const BodyPart* p : parts)
        out << p->section;
    return out;
}

const model::MessageKey key(QStringLiteral("0123456789abcdef0123456789abcdef"), QStringLiteral("INBOX"), 7,
                            42);

} // namespace

// An id is one or more groups of digits joined by single dots. The check is about form only: "0"
// passes although it names no particular part here.
TEST(ReadingParts, PartIdsAreSectionNumbers) {
    for (const char* id : {"1", "2.1", "10.20.3", "0"})
        EXPECT_TRUE(_validPartId(id)) << id;
    // The near misses cover null and empty strings, an empty group at either end or in the middle,
    // letters and blanks. "1\n" catches a pattern whose end anchor tolerates a final line feed,
    // and the Arabic-Indic digit one catches a digit test that accepts Unicode digits instead of 0
    // to 9.
    for (const QString& id :
         {QString(), QString(""), QString("TEXT"), QString("1."), QString(".1"), QString("1..2"),
          QString("a"), QString("1a"), QString(" 1"), QString("1\n"), QString::fromUtf8("١")})
        EXPECT_FALSE(_validPartId(id)) << id.toStdString();
}

TEST(ReadingParts, TextLeavesSkipAttachmentsAndAttachedMessages) {
    // One part for each reason to be skipped: 2 is marked as an attachment, 3.1 lies inside an
    // attached message, 5 has a file name in its disposition and 6 has one in its content type.
    const BodyPart root =
        multipart("mixed", "",
                  {multipart("alternative", "1", {leaf("text", "plain", "1.1"), leaf("text", "html", "1.2")}),
                   leaf("text", "plain", "2", "attachment"),
                   attachedMessage("3", leaf("text", "plain", "3.1")), leaf("image", "png", "4", "inline"),
                   // A named part is a file, whatever its disposition says.
                   leaf("text", "plain", "5", "inline", {{"filename", "notes.txt"}}),
                   leaf("text", "html", "6", {}, {}, {{"name", "page.html"}})});
    // Section 4 is a picture and still in the list: leaves are chosen by disposition, name and
    // position, not by media type. A caller that wants text has to look at the type itself.
    EXPECT_EQ(sections(inlineTextParts(&root)), (QStringList{"1.1", "1.2", "4"}));
    EXPECT_TRUE(inlineTextParts(nullptr).isEmpty());
    // A message without multipart has its only leaf as the root, with an empty section number, and
    // that leaf counts.
    const BodyPart single = leaf("text", "plain", "");
    EXPECT_EQ(inlineTextParts(&single).size(), 1);
    // The rule for attached messages holds at the root too: the inner text belongs to the
    // forwarded message, so nothing is offered.
    const BodyPart forwarded = attachedMessage("", leaf("text", "plain", "1"));
    EXPECT_TRUE(inlineTextParts(&forwarded).isEmpty());
}

TEST(ReadingParts, AttachmentsInOrderIncludingThoseOfAttachedMessages) {
    const BodyPart root =
        multipart("mixed", "",
                  {leaf("text", "plain", "1"), leaf("application", "pdf", "2", "attachment"),
                   attachedMessage("3", multipart("mixed", "3",
                                                  {leaf("text", "plain", "3.1"),
                                                   leaf("image", "gif", "3.2", "attachment")})),
                   leaf("image", "png", "4", "inline")});
    // The walk goes depth first. The attached message 3 is listed itself, then the file found
    // inside it, while its text 3.1 and the unnamed inline picture 4 are left out.
    EXPECT_EQ(sections(attachmentParts(&root)), (QStringList{"2", "3", "3.2"}));
    EXPECT_TRUE(attachmentParts(nullptr).isEmpty());
    EXPECT_TRUE(hasAttachments(&root));
    // An inline picture without a name does not count as an attachment, so a message made of text
    // and such a picture reports none.
    const BodyPart plain =
        multipart("mixed", "", {leaf("text", "plain", "1"), leaf("image", "png", "2", "inline")});
    EXPECT_FALSE(hasAttachments(&plain));
}

TEST(ReadingParts, ANamedPartIsAnAttachmentUnlessTheHtmlShowsIt) {
    // Takes the part by value and returns the changed copy, so a Content-ID can be added within
    // the initializer list. The ids keep the angle brackets of the header, which the ids read from
    // HTML lack.
    const auto withId = [](BodyPart p, QByteArray id) {
        p.id = std::move(id);
        return p;
    };
    // Each child tests a different mix of name, disposition and Content-ID. Only 1.2, 1.3 and 4
    // have a Content-ID, so only these can be dropped because the HTML shows them.
    const BodyPart root = multipart(
        "mixed", "",
        {multipart("related", "1",
                   {leaf("text", "html", "1.1"),
                    withId(leaf("image", "png", "1.2", "inline", {{"filename", "logo.png"}}), "<logo@x>"),
                    withId(leaf("image", "jpeg", "1.3", {}, {}, {{"name", "photo.jpg"}}), "<Photo%1@x>")}),
         leaf("application", "pdf", "2", "inline", {{"filename", "inline.pdf"}}),
         leaf("image", "png", "3", {}, {}, {{"name", "only-type-name.png"}}),
         withId(leaf("image", "png", "4", "attachment", {{"filename", "sent-as-file.png"}}), "<file@x>"),
         leaf("application", "octet-stream", "5", "inline", {{"filename", ""}}),
         attachedMessage("6", leaf("text", "plain", "6.1"), "inline")});

    // The HTML shows the logo and the file (any letter case, escaped in the address) but not the photo.
    const QSet<QString> shown = referencedContentIds(
        R"html(<img src="cid:LOGO@x"><img src=cid:file@x><div style="background:url(cid:nothing)">)html");
    // Ids come back in lower case, from quoted and unquoted attributes and from a CSS url().
    // "nothing" is reported although no part has that id: this step reads the HTML alone and does
    // not look at the parts.
    EXPECT_EQ(shown, (QSet<QString>{"logo@x", "file@x", "nothing"}));
    // 1.2 and 4 disappear because the HTML shows them, 4 even though its disposition says
    // attachment. 1.3 stays because its id is not in the set. 6 stays because an attached message
    // is listed even when marked inline.
    EXPECT_EQ(sections(attachmentParts(&root, shown)), (QStringList{"1.3", "2", "3", "6"}));
    // The address is percent-decoded once, then put in lower case: "%25" gives "%", so
    // "Photo%251@x" becomes "photo%1@x", which corresponds to the header id <Photo%1@x>.
    EXPECT_EQ(referencedContentIds(R"(<img src="cid:Photo%251@x">)"), (QSet<QString>{"photo%1@x"}));
    // The HTML not read: pictures with a Content-ID inside multipart/related are the HTML's own.
    EXPECT_EQ(sections(attachmentParts(&root)), (QStringList{"2", "3", "4", "6"}));
    // The name "" is no name: that part is neither text nor a file.
    EXPECT_EQ(partFileName(root.children[4]), std::nullopt);
    // Part 3 has no disposition at all, so its name comes from the "name" parameter of the content
    // type.
    EXPECT_EQ(partFileName(root.children[2]), "only-type-name.png");
}

TEST(ReadingParts, PlainAlternativeOfAnHtmlPart) {
    const BodyPart root =
        multipart("mixed", "",
                  {multipart("alternative", "1",
                             {leaf("text", "plain", "1.1"),
                              multipart("related", "1.2",
                                        {leaf("text", "html", "1.2.1"), leaf("image", "png", "1.2.2")})}),
                   leaf("text", "html", "2")});
    // find returns a pointer into root, and the comparisons below are by address, so
    // plainAlternative has to return the very node of the tree and not an equal copy.
    const BodyPart* html = root.find("1.2.1");
    ASSERT_TRUE(html);
    // The HTML is not a direct child of the alternative but sits in a multipart/related within it.
    // The search therefore has to look beyond the direct parent to reach 1.1.
    EXPECT_EQ(plainAlternative(&root, html), root.find("1.1"));
    EXPECT_EQ(plainAlternative(&root, root.find("2")), nullptr); // not inside an alternative
    EXPECT_EQ(plainAlternative(&root, nullptr), nullptr);
    // An alternative that offers HTML alone has no plain version, so the result is null and a
    // caller must be ready for that.
    const BodyPart htmlOnly = multipart("alternative", "", {leaf("text", "html", "1")});
    EXPECT_EQ(plainAlternative(&htmlOnly, htmlOnly.find("1")), nullptr);
}

TEST(ReadingParts, AttachmentRecords) {
    const auto encoded = [](BodyPart p, QByteArray encoding, qint64 size) {
        p.encoding = std::move(encoding);
        p.size = size;
        return p;
    };
    // The subject decodes to "Re: Plan für/März". The colon and the slash become underscores and
    // ".eml" is added, giving "Re_ Plan für_März.eml".
    BodyPart forwarded = attachedMessage("3", leaf("text", "plain", "3.1"));
    forwarded.size = 2048;
    forwarded.messageEnvelope = std::make_shared<imap::Envelope>();
    forwarded.messageEnvelope->subject = "=?UTF-8?Q?Re:_Plan_f=C3=BCr/M=C3=A4rz?=";
    // Without an envelope there is no subject to use, so the fixed name "Attached message.eml" is
    // expected.
    BodyPart untitled = attachedMessage("4", leaf("text", "plain", "4.1"));
    BodyPart longTitle = attachedMessage("5", leaf("text", "plain", "5.1"));
    longTitle.messageEnvelope = std::make_shared<imap::Envelope>();
    // 300 characters are cut to 156, so that with ".eml" the name is 160 long, the same limit that
    // cuts the plain 300-character file name below.
    longTitle.messageEnvelope->subject = QByteArray(300, 's');
    BodyPart namedMessage = attachedMessage("6", leaf("text", "plain", "6.1"), "attachment");
    // A file name given by the sender goes before the subject or the fixed name, and is not given
    // a second ".eml".
    namedMessage.dispositionParameters = {{"filename", "original.eml"}};

    const struct {
        BodyPart part;
        // Normally the section number; a body that is the whole message has an empty section and
        // gets "TEXT" instead.
        const char* partId;
        // The disposition's file name goes before the type's name, and both are decoded. Only the
        // last path component is kept, for either kind of slash; if nothing is left, as with "/",
        // the name is "attachment".
        QString fileName;
        // Base64 holds three bytes in four characters, so 4000 gives 3000. Quoted-printable keeps
        // the encoded size, 99, and an unknown size stays -1.
        qint64 size;
        // True where the decoded size can only be approximated, as for base64 and
        // quoted-printable. An unknown size is not an estimate, so -1 goes with false.
        bool estimated;
    } cases[] = {
        // Sizes come from the structure; a sender's "size" parameter is not trusted.
        {leaf("application", "pdf", "2", "attachment", {{"filename", "report.pdf"}, {"size", "1234"}}), "2",
         "report.pdf", 10, false},
        {encoded(leaf("application", "pdf", "2", "inline", {{"filename", "b64.pdf"}}), "base64", 4000), "2",
         "b64.pdf", 3000, true},
        {encoded(leaf("application", "pdf", "2", "inline", {{"filename", "qp.txt"}}), "quoted-printable", 99),
         "2", "qp.txt", 99, true},
        {encoded(leaf("application", "pdf", "2", "attachment", {{"filename", "none.bin"}}), "base64", -1),
         "2", "none.bin", -1, false},
        {leaf("application", "pdf", "2", "attachment", {}, {{"name", "by-type.pdf"}}), "2", "by-type.pdf", 10,
         false},
        {leaf("application", "pdf", "2", "attachment", {{"filename", "disp.pdf"}}, {{"name", "type.pdf"}}),
         "2", "disp.pdf", 10, false},
        {leaf("application", "pdf", "2", "attachment", {{"filename*", "UTF-8''r%C3%A9sum%C3%A9.pdf"}}), "2",
         u"r\u00E9sum\u00E9.pdf"_qs, 10, false},
        {leaf("application", "pdf", "2", {}, {}, {{"name", "=?UTF-8?B?w6l0w6k=?=.png"}}), "2",
         u"\u00E9t\u00E9.png"_qs, 10, false},
        {leaf("application", "octet-stream", "3.1", "attachment"), "3.1", "attachment", 10, false},
        {leaf("application", "octet-stream", "2", "attachment", {{"filename", "C:\\Users\\ann\\evil.exe"}}),
         "2", "evil.exe", 10, false},
        {leaf("application", "octet-stream", "2", "attachment", {{"filename", "../../etc/passwd"}}), "2",
         "passwd", 10, false},
        {leaf("application", "octet-stream", "2", "attachment", {{"filename", "/"}}), "2", "attachment", 10,
         false},
        {leaf("application", "octet-stream", "2", "attachment", {{"filename", QByteArray(300, 'n')}}), "2",
         QString(160, u'n'), 10, false},
        {leaf("text", "plain", "", "attachment"), "TEXT", "attachment", 10, false},
        // Attached messages are named by their subject, as files any system can hold.
        {forwarded, "3", u"Re_ Plan f\u00FCr_M\u00E4rz.eml"_qs, 2048, false},
        {untitled, "4", "Attached message.eml", 10, false},
        {longTitle, "5", QString(156, u's') + ".eml", 10, false},
        {namedMessage, "6", "original.eml", 10, false},
    };
    // Many rows share part id "2", so the size checks print the file name to tell which row
    // failed.
    for (const auto& c : cases) {
        const model::RemoteAttachment a = remoteAttachment(key, c.part);
        EXPECT_EQ(a.key(), key);
        EXPECT_EQ(a.partId(), QString(c.partId));
        EXPECT_EQ(a.fileName(), c.fileName);
        EXPECT_EQ(a.size(), c.size) << c.fileName.toStdString();
        EXPECT_EQ(a.sizeEstimated(), c.estimated) << c.fileName.toStdString();
    }
}

TEST(ReadingParts, RestoresTheFetchedSection) {
    imap::FetchedMessage message;
    message.uid = 42;
    message.body = multipart("alternative", "", {leaf("text", "plain", "1"), leaf("text", "html", "2")});
    // Encoding and charset are set on the structure only, not on the fetched bytes. The text below
    // decodes properly only if restoreFetchedPart carries both over: "=E9" becomes byte 0xE9,
    // which ISO-8859-1 reads as é.
    message.body->children[1].encoding = "quoted-printable";
    message.body->children[1].parameters = {{"charset", "iso-8859-1"}};
    imap::FetchedMessage fetched;
    fetched.uid = 42;
    fetched.sections = {{"2", 0, QByteArray("<p>caf=E9</p>")}};

    const mime::MimePart html = restoreFetchedPart(message, fetched, message.body->children[1], "2");
    EXPECT_EQ(html.contentType.mediaType(), "text/html");
    EXPECT_EQ(mime::decodePartText(html), u"<p>caf\u00E9</p>"_qs);

    // Nothing placed, nothing fetched, or NIL: the part cannot be decoded.
    const auto failure = [&](const imap::FetchedMessage& f, const QString& id) {
        // Returns the failure's text, or an empty string when the part was restored, which then
        // fails the comparison. An exception of another type is not caught and fails the test.
        try {
            restoreFetchedPart(message, f, message.body->children[1], id);
        } catch (const model::MailFailure& e) {
            return e.message();
        }
        return QString();
    };
    EXPECT_EQ(failure(fetched, "3"), notDecodedText);
    EXPECT_EQ(failure(imap::FetchedMessage{}, "2"), notDecodedText);
    imap::FetchedMessage nil;
    // The section is present but has no value, which is how NIL is represented here; it is
    // distinct from a section that holds zero bytes.
    nil.sections = {{"2", 0, std::nullopt}};
    EXPECT_EQ(failure(nil, "2"), notDecodedText);
}

TEST(ReadingParts, AWholeBodyTakesTheMessagesOwnHeaders) {
    imap::FetchedMessage message;
    message.uid = 42;
    message.body = leaf("text", "plain", "");
    message.body->encoding = "base64";
    // This charset differs from the one in the header below on purpose: the decoded text shows
    // which of the two was used.
    message.body->parameters = {{"charset", "utf-8"}};
    message.sections = {
        {"HEADER.FIELDS (MESSAGE-ID REFERENCES IN-REPLY-TO CONTENT-TYPE CONTENT-TRANSFER-ENCODING)",
         {},
         QByteArray("Content-Type: text/plain;\r\n charset=\"windows-1252\"\r\n\r\n")}};
    imap::FetchedMessage fetched;
    fetched.sections = {{"TEXT", 0, QByteArray("k4Bx\r\n")}}; // 0x93 0x80 0x71 in Windows-1252
    const mime::MimePart part = restoreFetchedPart(message, fetched, *message.body, "TEXT");
    EXPECT_EQ(part.transferEncoding, "base64"); // from the structure
    // The bytes 93 80 71 read as a left quotation mark, a euro sign and q in Windows-1252. As
    // UTF-8 they would be malformed, so the charset came from the header, while the base64 came
    // from the structure.
    EXPECT_EQ(mime::decodePartText(part), u"\u201C\u20ACq"_qs);

    // Without the header, the structure's media type stands in (no charset: the fallback reads it).
    message.sections.clear();
    // These are the bytes 63 61 66 C3 A9, "café" in UTF-8. Clearing the sections first matters:
    // with the old header the last two bytes would be read as two Windows-1252 characters.
    fetched.sections = {{"TEXT", 0, QByteArray("Y2Fmw6k=")}};
    EXPECT_EQ(mime::decodePartText(restoreFetchedPart(message, fetched, *message.body, "TEXT")),
              u"caf\u00E9"_qs);
}
