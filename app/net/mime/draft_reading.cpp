/*
 * Turns the raw bytes of a stored message into a DraftContent. readDraft lets GMime parse the
 * bytes, copies the address, subject and threading headers, and then walks the MIME parts once in
 * message order, sorting them into one body and a list of attachments. The helpers above it do the
 * reading: one flattens address lists, one undoes a part's transfer encoding, one decides what may
 * serve as the body. GMime objects created here are held in owning handles, while pointers got
 * from the message are borrowed.
 */
#include "draft_reading.h"

#include "gmime_handles.h"
#include "safe_file_name.h"

#include <QRegularExpression>

#include <gmime/gmime.h>

#include <memory>

namespace vostel::mime {

namespace {

using detail::GPtr;

struct IterFree {
    void operator()(GMimePartIter* it) const { g_mime_part_iter_free(it); }
};

// The list and its entries belong to the message, so nothing is released here. Groups are
// flattened one level deep: "Team: a, b;" adds a and b, and the group's name is lost.
QString addresses(GMimeMessage* message, GMimeAddressType type) {
    InternetAddressList* list = g_mime_message_get_addresses(message, type);
    QStringList out;
    const int n = list ? internet_address_list_length(list) : 0;
    for (int i = 0; i < n; ++i) {
        InternetAddress* a = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_MAILBOX(a))
            out.append(QString::fromUtf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a))));
        else if (INTERNET_ADDRESS_IS_GROUP(a)) {
            InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a));
            for (int j = 0; members && j < internet_address_list_length(members); ++j) {
                InternetAddress* m = internet_address_list_get_address(members, j);
                if (INTERNET_ADDRESS_IS_MAILBOX(m))
                    out.append(
                        QString::fromUtf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(m))));
            }
        }
    }
    return out.join(QStringLiteral(", "));
}

QString header(GMimeObject* o, const char* name) {
    const char* v = g_mime_object_get_header(o, name);
    return v ? QString::fromUtf8(v).simplified() : QString();
}

// Writing the wrapper to a stream undoes base64 or quoted-printable on the way. The byte array
// belongs to that stream, so it is copied before the handle lets go. A part without content gives
// an empty array.
QByteArray decodedBytes(GMimePart* part) {
    GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
    if (!wrapper)
        return {};
    GPtr<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(wrapper, out.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    return QByteArray(reinterpret_cast<const char*>(bytes->data), static_cast<qsizetype>(bytes->len));
}

// The attachment test comes first, so a text file attached to the draft cannot be mistaken for its
// body.
bool isPlainBody(GMimeObject* o) {
    if (!GMIME_IS_TEXT_PART(o) || g_mime_part_is_attachment(GMIME_PART(o)))
        return false;
    GMimeContentType* type = g_mime_object_get_content_type(o);
    return type && g_mime_content_type_is_type(type, "text", "plain");
}

} // namespace

DraftContent readDraft(const QByteArray& raw) {
    detail::ensureGMime();
    DraftContent out;
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.constData(), gsize(raw.size())));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message)
        return out;
    GMimeObject* root = GMIME_OBJECT(message.get());
    out.to = addresses(message.get(), GMIME_ADDRESS_TYPE_TO);
    out.cc = addresses(message.get(), GMIME_ADDRESS_TYPE_CC);
    out.bcc = addresses(message.get(), GMIME_ADDRESS_TYPE_BCC);
    if (const char* subject = g_mime_message_get_subject(message.get()))
        out.subject = QString::fromUtf8(subject);
    if (const QString parent = header(root, "In-Reply-To"); !parent.isEmpty())
        out.inReplyTo = parent;
    // Picks out each bracketed id and skips whatever stands between them: "<a@x> junk <b@x>" gives
    // two entries, brackets included.
    static const QRegularExpression id(QStringLiteral("<[^<>\\s]+>"));
    for (auto it = id.globalMatch(header(root, "References")); it.hasNext();)
        out.references.append(it.next().captured());

    bool haveBody = false;
    std::unique_ptr<GMimePartIter, IterFree> it(g_mime_part_iter_new(root));
    while (g_mime_part_iter_is_valid(it.get())) {
        GMimeObject* part = g_mime_part_iter_get_current(it.get());
        // Once haveBody is set, a later inline plain part matches neither branch and is passed
        // over, as are inline text parts of other kinds such as HTML.
        if (!haveBody && isPlainBody(part)) {
            char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
            out.body = QString::fromUtf8(text ? text : "");
            g_free(text);
            // CRLF pairs must go first. If lone CRs were replaced before them, each "\r\n" would
            // turn into two line breaks.
            out.body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
            out.body.replace(u'\r', u'\n'); // a lone CR is a line break too
            haveBody = true;
        } else if (GMIME_IS_PART(part) &&
                   (!GMIME_IS_TEXT_PART(part) || g_mime_part_is_attachment(GMIME_PART(part)))) {
            // The stored name may be missing, which hands safeFileName an empty string. The
            // declared type is not carried over: the attachment gets the same type that
            // buildMessage writes.
            const char* name = g_mime_part_get_filename(GMIME_PART(part));
            out.attachments.append(model::MailAttachment(safeFileName(QString::fromUtf8(name ? name : "")),
                                                         QStringLiteral("application/octet-stream"),
                                                         decodedBytes(GMIME_PART(part))));
        }
        if (!g_mime_part_iter_next(it.get()))
            break;
    }
    return out;
}

} // namespace vostel::mime
