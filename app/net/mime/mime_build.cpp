/*
 * Checks a composed draft and renders it to the bytes of a MIME message. buildMessage first
 * applies the limits and parses the recipient fields, throwing MailFailure with one of the texts
 * below when something does not fit, and only then builds the GMime tree: headers, a
 * multipart/mixed root, the text part and one part per attachment. The finished tree is rendered
 * and its size checked again. Helpers that add an object to the tree release their own reference,
 * and the tree keeps its own.
 */
#include "mime_build.h"

#include "gmime_handles.h"
#include "q_encoding.h"
#include "safe_file_name.h"

#include <QRandomGenerator>
#include <QRegularExpression>

#include <gmime/gmime.h>

#include <memory>
#include <mutex>

namespace vostel::mime {

using model::MailFailure;

const QString BuildTexts::draftTooLarge = QStringLiteral("Check the subject and message size.");
const QString BuildTexts::contentTooLarge = QStringLiteral("Keep the message and attachments under8MB.");
const QString BuildTexts::invalidAddresses =
    QStringLiteral("Enter valid email addresses, separated with commas.");
const QString BuildTexts::renderedTooLarge =
    QStringLiteral("The encoded message is larger than8MB. Remove an attachment or shorten the text.");

namespace {

using detail::ensureGMime;
using detail::GPtr;

// GDateTime and GTimeZone are not GObjects, so GPtr, which calls g_object_unref, cannot hold them.
struct DateUnref {
    void operator()(GDateTime* d) const { g_date_time_unref(d); }
};
struct ZoneUnref {
    void operator()(GTimeZone* z) const { g_time_zone_unref(z); }
};

GMimeObject* object(gpointer p) {
    return GMIME_OBJECT(p);
}

GPtr<GMimeStream> memoryStream(const QByteArray& bytes) {
    return GPtr<GMimeStream>(
        g_mime_stream_mem_new_with_buffer(bytes.constData(), static_cast<gsize>(bytes.size())));
}

// The bytes are handed over undecorated, with no transfer encoding of their own. The encoding for
// sending is set on the part afterwards and applied when the message is written.
void setContent(GMimePart* part, const QByteArray& bytes) {
    auto stream = memoryStream(bytes);
    GPtr<GMimeDataWrapper> wrapper(
        g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part, wrapper.get());
}

// Parameters with non-ASCII text go out as RFC 2231 in UTF-8 (GMime would pick a legacy charset).
void markUtf8(GMimeParamList* params, const char* name) {
    if (GMimeParam* p = g_mime_param_list_get_parameter(params, name))
        g_mime_param_set_charset(p, "UTF-8");
}

void addAddresses(InternetAddressList* list, const QStringList& addresses) {
    for (const QString& a : addresses) {
        // The null display name makes the header carry the bare address.
        GPtr<InternetAddress> mailbox(internet_address_mailbox_new(nullptr, a.toUtf8().constData()));
        internet_address_list_add(list, mailbox.get());
    }
}

// Keeps the sender's wall clock together with its offset: 12:00 at two hours ahead is written as
// 12:00 +0200 and not converted to UTC. Both libraries count the offset in seconds.
std::unique_ptr<GDateTime, DateUnref> gDate(const QDateTime& when) {
    std::unique_ptr<GTimeZone, ZoneUnref> zone(g_time_zone_new_offset(when.offsetFromUtc()));
    const QDateTime local = when.toOffsetFromUtc(when.offsetFromUtc());
    const QDate d = local.date();
    const QTime t = local.time();
    return std::unique_ptr<GDateTime, DateUnref>(
        g_date_time_new(zone.get(), d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second()));
}

// Uses the last "@", since a quoted local part may hold one as well. Without any "@", lastIndexOf
// gives -1 and the whole string is returned.
QString domainOf(const QString& email) {
    return email.mid(email.lastIndexOf(u'@') + 1);
}

// GMime would re-encode (picking B) or re-parse (dropping ids it does not like) what it is given;
// a raw value goes out as we wrote it.
void setRawHeader(GMimeObject* o, const char* name, const QByteArray& raw) {
    // Setting an empty value first creates the header, so that the lookup below has an entry to
    // put the raw value on.
    g_mime_object_set_header(o, name, "", "UTF-8");
    GMimeHeader* h = g_mime_header_list_get_header(g_mime_object_get_header_list(o), name);
    g_mime_header_set_raw_value(h, raw.constData());
}

// Writes the tree with CRLF line ends, as mail requires. The byte array belongs to the stream, so
// it is copied before the stream is released.
QByteArray render(GMimeObject* message) {
    GPtr<GMimeStream> out(g_mime_stream_mem_new());
    GMimeFormatOptions* options = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    g_mime_object_write_to_stream(message, options, out.get());
    g_mime_format_options_free(options);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    return QByteArray(reinterpret_cast<const char*>(bytes->data), static_cast<qsizetype>(bytes->len));
}

// Ids that hold controls or are too long are skipped and use up no place. Once the limit is
// reached, the remaining ids are left out.
QString joinedReferences(const QStringList& references) {
    QStringList kept;
    for (const QString& id : references) {
        if (kept.size() == DraftLimits::references)
            break;
        if (!model::hasControls(id) && id.size() <= DraftLimits::referenceLength)
            kept.append(id);
    }
    return kept.join(u' ');
}

} // namespace

// A blank field gives an empty list, and empty pieces are ignored, so "a; b," counts as two. One
// invalid address or one too many rejects the whole field.
QStringList parseAddresses(const QString& field) {
    if (field.trimmed().isEmpty())
        return {};
    static const QRegularExpression separators(QStringLiteral("[,;]"));
    QStringList out;
    for (const QString& piece : field.split(separators)) {
        const QString address = piece.trimmed();
        if (!address.isEmpty())
            out.append(address);
    }
    if (out.size() > DraftLimits::addressesPerField)
        throw MailFailure(BuildTexts::invalidAddresses);
    for (const QString& a : out)
        if (!model::validEmail(a))
            throw MailFailure(BuildTexts::invalidAddresses);
    return out;
}

// Draws from the system generator, one 32-bit word for each character.
QString randomMessageIdPart() {
    static constexpr char alphabet[] = "0123456789_abcdefghijklmnopqrstuvwxyz-ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // w & 63 runs from 0 to 63, so the table must have exactly 64 characters. A word of 74, for
    // example, gives index 10, which is "_". Adding or removing a character would break both the
    // range and the even spread.
    static_assert(sizeof(alphabet) - 1 == 64);
    quint32 words[DraftLimits::messageIdLength];
    QRandomGenerator::system()->fillRange(words);
    QString out;
    out.reserve(DraftLimits::messageIdLength);
    // 64 divides 2^32, so taking the low six bits keeps every character equally likely.
    for (quint32 w : words)
        out += QLatin1Char(alphabet[w & 63]);
    return out;
}

BuiltMessage buildMessage(const model::MailAccount& account, const model::ComposeDraft& draft,
                          const QDateTime& now, BuildPurpose purpose) {
    // A draft that belongs to another account is refused here too, before anything is built.
    if (draft.accountId != account.id() || model::hasControls(draft.subject) ||
        draft.subject.size() > DraftLimits::subjectLength || draft.body.size() > DraftLimits::bodyLength)
        throw MailFailure(BuildTexts::draftTooLarge);
    // An early estimate that avoids encoding a message that is plainly too big. The body counts in
    // UTF-16 units, not UTF-8 bytes, so the final size is checked once more after rendering.
    qint64 content = draft.body.size();
    for (const auto& a : draft.attachments)
        content += a.bytes().size();
    if (content > DraftLimits::contentBytes)
        throw MailFailure(BuildTexts::contentTooLarge);

    BuiltMessage built;
    // Bad addresses throw here, before any GMime object exists.
    built.to = parseAddresses(draft.to);
    built.cc = parseAddresses(draft.cc);
    built.bcc = parseAddresses(draft.bcc);
    built.from = account.email();
    built.messageId = u'<' + randomMessageIdPart() + u'@' + domainOf(account.email()) + u'>';

    ensureGMime();
    GPtr<GMimeMessage> message(g_mime_message_new(FALSE));
    GMimeObject* root = object(message.get());
    addAddresses(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_FROM), {built.from});
    if (!built.to.isEmpty())
        addAddresses(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_TO), built.to);
    if (!built.cc.isEmpty())
        addAddresses(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_CC), built.cc);
    // Only a draft stores Bcc in its headers. For any other purpose the recipients are still
    // returned in built.bcc but do not appear in the rendered message.
    if (purpose == BuildPurpose::draft && !built.bcc.isEmpty())
        addAddresses(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_BCC), built.bcc);
    setRawHeader(root, "Subject", unstructuredHeaderValue(draft.subject, "Subject"));
    g_mime_message_set_date(message.get(), gDate(now).get());
    // Without brackets: GMime adds them.
    g_mime_message_set_message_id(message.get(),
                                  built.messageId.mid(1, built.messageId.size() - 2).toUtf8().constData());
    // The same rule as each References id, so the field always fits the 998-byte line limit.
    if (draft.replyToMessageId && !model::hasControls(*draft.replyToMessageId) &&
        draft.replyToMessageId->size() <= DraftLimits::referenceLength)
        setRawHeader(root, "In-Reply-To", foldedHeaderValue(*draft.replyToMessageId, "In-Reply-To"));
    if (const QString refs = joinedReferences(draft.references); !refs.isEmpty())
        setRawHeader(root, "References", foldedHeaderValue(refs, "References"));
    g_mime_object_set_header(root, "MIME-Version", "1.0", nullptr);

    // The root stays multipart/mixed even without attachments.
    GPtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    g_mime_object_set_header(object(mixed.get()), "Content-Transfer-Encoding", "8bit", nullptr);

    GPtr<GMimePart> text(GMIME_PART(g_mime_text_part_new_with_subtype("plain")));
    QString body = draft.body;
    // Pairs become a plain "\n", the same form in which readDraft gives the body back.
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    setContent(text.get(), body.toUtf8());
    g_mime_object_set_content_type_parameter(object(text.get()), "charset", "utf-8");
    // Must follow setContent, because GMime scans the content to choose. The 7-bit constraint
    // makes it encode a body with non-ASCII text.
    g_mime_part_set_content_encoding(
        text.get(), g_mime_part_get_best_content_encoding(text.get(), GMIME_ENCODING_CONSTRAINT_7BIT));
    g_mime_multipart_add(mixed.get(), object(text.get()));

    for (const auto& attachment : draft.attachments) {
        GPtr<GMimePart> part(g_mime_part_new_with_type("application", "octet-stream"));
        setContent(part.get(), attachment.bytes());
        g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
        // Also creates the "name" parameter and the content disposition that the lines below look
        // up, so it has to run before them.
        g_mime_part_set_filename(part.get(), safeFileName(attachment.name()).toUtf8().constData());
        GMimeObject* o = object(part.get());
        markUtf8(g_mime_content_type_get_parameters(g_mime_object_get_content_type(o)), "name");
        GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(o);
        markUtf8(g_mime_content_disposition_get_parameters(disposition), "filename");
        // The size of the attachment itself, not of its base64 form.
        g_mime_object_set_content_disposition_parameter(
            o, "size", QByteArray::number(attachment.bytes().size()).constData());
        g_mime_multipart_add(mixed.get(), o);
    }
    g_mime_message_set_mime_part(message.get(), object(mixed.get()));

    built.rendered = render(root);
    // Base64 turns every 3 bytes into 4 characters and adds line breaks, so content that passed
    // the first check can still be too large here.
    if (built.rendered.size() > DraftLimits::renderedBytes)
        throw MailFailure(BuildTexts::renderedTooLarge);
    return built;
}

} // namespace vostel::mime
