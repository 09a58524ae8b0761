// The pure steps of reading: part ids, which leaves may hold the text, the attachment list and its
// records, and turning a fetched section back into a decodable part.
#include "app/services/mail_gateway/mail_gateway_read.h"

#include <gtest/gtest.h>

using namespace vostel;
using namespace vostel::services::reading;
using imap::BodyPart;

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

namespace {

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

BodyPart multipart(const char* subtype, const QString& section, std::vector<BodyPart> children) {
    BodyPart p;
    p.type = "multipart";
    p.subtype = subtype;
    p.section = section;
    p.children = std::move(children);
    return p;
}

BodyPart attachedMessage(const QString& section, BodyPart inner, QByteArray disposition = {}) {
    BodyPart p = leaf("message", "rfc822", section, std::move(disposition));
    p.messageBody = std::make_shared<BodyPart>(std::move(inner));
    return p;
}

QStringList sections(const QList<const BodyPart*>& parts) {
    QStringList out;
    for (const BodyPart* p : parts)
        out << p->section;
    return out;
}

const model::MessageKey key(QStringLiteral("0123456789abcdef0123456789abcdef"), QStringLiteral("INBOX"), 7,
                            42);

} // namespace

TEST(ReadingParts, PartIdsAreSectionNumbers) {
    for (const char* id : {"1", "2.1", "10.20.3", "0"})
        EXPECT_TRUE(_validPartId(id)) << id;
    for (const QString& id :
         {QString(), QString(""), QString("TEXT"), QString("1."), QString(".1"), QString("1..2"),
          QString("a"), QString("1a"), QString(" 1"), QString("1\n"), QString::fromUtf8("١")})
        EXPECT_FALSE(_validPartId(id)) << id.toStdString();
}

TEST(ReadingParts, TextLeavesSkipAttachmentsAndAttachedMessages) {
    const BodyPart root =
        multipart("mixed", "",
                  {multipart("alternative", "1", {leaf("text", "plain", "1.1"), leaf("text", "html", "1.2")}),
                   leaf("text", "plain", "2", "attachment"),
                   attachedMessage("3", leaf("text", "plain", "3.1")), leaf("image", "png", "4", "inline")});
    EXPECT_EQ(sections(inlineTextParts(&root)), (QStringList{"1.1", "1.2", "4"}));
    EXPECT_TRUE(inlineTextParts(nullptr).isEmpty());
    const BodyPart single = leaf("text", "plain", "");
    EXPECT_EQ(inlineTextParts(&single).size(), 1);
    const BodyPart forwarded = attachedMessage("", leaf("text", "plain", "1"));
    EXPECT_TRUE(inlineTextParts(&forwarded).isEmpty());
}

TEST(ReadingParts, AttachmentsInOrderIncludingThoseOfAttachedMessages) {
    const BodyPart root = multipart(
        "mixed", "",
        {leaf("text", "plain", "1"), leaf("application", "pdf", "2", "attachment"),
         attachedMessage("3",
                         multipart("mixed", "3",
                                   {leaf("text", "plain", "3.1"), leaf("image", "gif", "3.2", "attachment")}),
                         "attachment"),
         leaf("image", "png", "4", "inline")});
    EXPECT_EQ(sections(attachmentParts(&root)), (QStringList{"2", "3", "3.2"}));
    EXPECT_TRUE(attachmentParts(nullptr).isEmpty());
}

TEST(ReadingParts, AttachmentRecords) {
    const struct {
        BodyPart part;
        const char* partId;
        QString fileName;
        qint64 size;
    } cases[] = {
        {leaf("application", "pdf", "2", "attachment", {{"filename", "report.pdf"}, {"size", "1234"}}), "2",
         "report.pdf", 1234},
        {leaf("application", "pdf", "2", "attachment", {}, {{"name", "by-type.pdf"}}), "2", "by-type.pdf",
         -1},
        {leaf("application", "pdf", "2", "attachment", {{"filename", "disp.pdf"}}, {{"name", "type.pdf"}}),
         "2", "disp.pdf", -1},
        {leaf("application", "pdf", "2", "attachment", {{"filename*", "UTF-8''r%C3%A9sum%C3%A9.pdf"}}), "2",
         u"r\u00E9sum\u00E9.pdf"_qs, -1},
        {leaf("application", "octet-stream", "3.1", "attachment"), "3.1", "attachment", -1},
        {leaf("application", "octet-stream", "2", "attachment", {{"filename", "C:\\Users\\ann\\evil.exe"}}),
         "2", "evil.exe", -1},
        {leaf("application", "octet-stream", "2", "attachment", {{"filename", "../../etc/passwd"}}), "2",
         "passwd", -1},
        {leaf("application", "octet-stream", "2", "attachment", {{"filename", "/"}}), "2", "attachment", -1},
        {leaf("application", "octet-stream", "2", "attachment", {{"filename", QByteArray(300, 'n')}}), "2",
         QString(160, u'n'), -1},
        {leaf("application", "octet-stream", "2", "attachment", {{"size", "abc"}}), "2", "attachment", -1},
        {leaf("application", "octet-stream", "2", "attachment", {{"size", "-5"}}), "2", "attachment", -1},
        {leaf("text", "plain", "", "attachment", {{"size", "0"}}), "TEXT", "attachment", 0},
    };
    for (const auto& c : cases) {
        const model::RemoteAttachment a = remoteAttachment(key, c.part);
        EXPECT_EQ(a.key(), key);
        EXPECT_EQ(a.partId(), QString(c.partId));
        EXPECT_EQ(a.fileName(), c.fileName);
        EXPECT_EQ(a.size(), c.size) << c.fileName.toStdString();
    }
}

TEST(ReadingParts, RestoresTheFetchedSection) {
    imap::FetchedMessage message;
    message.uid = 42;
    message.body = multipart("alternative", "", {leaf("text", "plain", "1"), leaf("text", "html", "2")});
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
    nil.sections = {{"2", 0, std::nullopt}};
    EXPECT_EQ(failure(nil, "2"), notDecodedText);
}

TEST(ReadingParts, AWholeBodyTakesTheMessagesOwnHeaders) {
    imap::FetchedMessage message;
    message.uid = 42;
    message.body = leaf("text", "plain", "");
    message.body->encoding = "base64";
    message.body->parameters = {{"charset", "utf-8"}};
    message.sections = {
        {"HEADER.FIELDS (MESSAGE-ID REFERENCES IN-REPLY-TO CONTENT-TYPE CONTENT-TRANSFER-ENCODING)",
         {},
         QByteArray("Content-Type: text/plain;\r\n charset=\"windows-1252\"\r\n\r\n")}};
    imap::FetchedMessage fetched;
    fetched.sections = {{"TEXT", 0, QByteArray("k4Bx\r\n")}}; // 0x93 0x80 0x71 in Windows-1252
    const mime::MimePart part = restoreFetchedPart(message, fetched, *message.body, "TEXT");
    EXPECT_EQ(part.transferEncoding, "base64"); // from the structure
    EXPECT_EQ(mime::decodePartText(part), u"\u201C\u20ACq"_qs);

    // Without the header, the structure's media type stands in (no charset: the fallback reads it).
    message.sections.clear();
    fetched.sections = {{"TEXT", 0, QByteArray("Y2Fmw6k=")}};
    EXPECT_EQ(mime::decodePartText(restoreFetchedPart(message, fetched, *message.body, "TEXT")),
              u"caf\u00E9"_qs);
}
