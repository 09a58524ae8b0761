// Reading messages and downloading attachments: one SELECT, one metadata fetch, then at most one
// bounded section fetch. The text part is chosen from the structure (HTML before plain text) and
// HTML is sanitized before anything else sees it; attachments are only listed until one is saved.
#include "mail_gateway_read.h"

#include "provider_mail_gateway.h"

#include "app/net/mime/header_decoding.h"
#include "app/net/mime/safe_file_name.h"
#include "app/services/safe_html/safe_html.h"

#include <QRegularExpression>

namespace vostel::services {

namespace reading {

using model::MailFailure;

// Turns one message on the server into the body the reader pane shows, or one of its parts into
// bytes to save. Both ways run as one action: select the folder, fetch the metadata, then fetch
// sections through _part, which refuses a part by its declared size before asking for it.
// readMessage picks a text part, sanitizes HTML, and only then decides which parts are
// attachments, because that depends on the pictures the HTML refers to. The plain-text fallback
// and each quoted message need a section fetch of their own. The part pointers passed between the
// helpers point into the fetched structure, which must outlive them.
const QByteArray metadataFetchItems = "(UID FLAGS RFC822.SIZE ENVELOPE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS "
                                      "(MESSAGE-ID REFERENCES IN-REPLY-TO "
                                      "CONTENT-TYPE CONTENT-TRANSFER-ENCODING)])";

const QString notInFolderText = QStringLiteral("This message is no longer in the folder.");
const QString messageTooLargeText = QStringLiteral("This message is too large to open safely. Use webmail.");
const QString partTooLargeText = QStringLiteral("This part is too large to open safely. Use webmail.");
const QString notLoadedText = QStringLiteral("This message could not be loaded.");
const QString notDecodedText = QStringLiteral("This part could not be decoded.");
const QString textTooLongText = QStringLiteral("This text is too long to display safely. Use webmail.");
const QString attachmentChangedText = QStringLiteral("This attachment changed. Open the message again.");
const QString attachmentTooLargeText = QStringLiteral("This attachment is too large to save safely.");
const QString noReadableTextText = QStringLiteral("This message has no readable text content.");

namespace {

// Also serves as the part id of a single-part message's body, which has no section number.
// remoteAttachment writes it and downloadAttachment reads it back.
const QString textSection = QStringLiteral("TEXT");

// The root of a single-part message: its body is fetched as TEXT.
bool isWhole(const imap::BodyPart& part) {
    return part.section.isEmpty() && part.children.empty();
}

// A server may send FETCH data for other messages unasked, so the answer is searched by UID. The
// result points into the given list and is valid only as long as that list is.
const imap::FetchedMessage* withUid(const QList<imap::FetchedMessage>& messages, qint64 uid) {
    for (const imap::FetchedMessage& m : messages)
        if (m.uid && *m.uid == uid)
            return &m;
    return nullptr;
}

// Searches only the fetched header sections, and the first one that has the field wins.
std::optional<QByteArray> messageHeader(const imap::FetchedMessage& message, const char* name) {
    for (const imap::FetchedSection& s : message.sections)
        if (s.data && s.spec.startsWith("HEADER"))
            if (auto value = mime::headerValue(mime::parseHeaderFields(*s.data), name))
                return value;
    return std::nullopt;
}

// An exact comparison against lower-case literals, so type and subtype must be in lower case too.
bool isType(const imap::BodyPart& part, const char* type, const char* subtype) {
    return part.type == type && part.subtype == subtype;
}

bool isAttachedMessage(const imap::BodyPart& part) {
    return isType(part, "message", "rfc822");
}

// A Content-ID as the "cid:" addresses name it: without the angle brackets, in lower case.
QString contentIdKey(const QByteArray& id) {
    // Both sides of the comparison pass through here: the part id "<A@b>" loses its brackets and
    // becomes "a@b", the same key that the address "cid:A@b" gives.
    QByteArray bare = id.trimmed();
    if (bare.startsWith('<') && bare.endsWith('>'))
        bare = bare.mid(1, bare.size() - 2).trimmed();
    return QString::fromUtf8(bare).toLower();
}

// Walks depth first and adds a part before what lies below it, so attachments come out in the
// order of the message. Those inside an attached message follow that message.
void collectAttachments(const imap::BodyPart& part, const imap::BodyPart* parent,
                        const std::optional<QSet<QString>>& referenced, QList<const imap::BodyPart*>& out) {
    if (isAttachment(part, parent, referenced))
        out.append(&part);
    for (const imap::BodyPart& child : part.children)
        collectAttachments(child, &part, referenced, out);
    // The attached message's HTML is not read here, so its pictures are judged by their place.
    if (part.messageBody)
        collectAttachments(*part.messageBody, nullptr, std::nullopt, out);
}

// The parts from `from` down to `target`, both included; empty when `target` is not below.
bool pathTo(const imap::BodyPart& from, const imap::BodyPart* target, QList<const imap::BodyPart*>& path) {
    // Parts are compared by address, so target must point into the same tree as from. Each failed
    // branch takes itself off again, which leaves the path as it was on entry.
    path.append(&from);
    if (&from == target)
        return true;
    for (const imap::BodyPart& child : from.children)
        if (pathTo(child, target, path))
            return true;
    path.removeLast();
    return false;
}

const imap::BodyPart* firstOfType(const QList<const imap::BodyPart*>& leaves, const char* type,
                                  const char* subtype) {
    for (const imap::BodyPart* leaf : leaves)
        if (isType(*leaf, type, subtype))
            return leaf;
    return nullptr;
}

// A file name made from an attached message's subject: characters that no file system allows
// become "_", and ".eml" always survives the length cut.
QString messageFileName(const imap::BodyPart& part) {
    // The subject is decoded before the replacement below, so characters hidden in an encoded
    // header are caught as well. "Re: a/b" goes on as "Re_ a_b".
    QString subject =
        part.messageEnvelope ? mime::decodeHeaderText(part.messageEnvelope->subject).simplified() : QString();
    for (QChar& c : subject)
        if (QStringView(u"/\\:*?\"<>|").contains(c))
            c = u'_';
    if (subject.isEmpty())
        subject = QStringLiteral("Attached message");
    const QString extension = QStringLiteral(".eml");
    QString name = mime::safeFileName(subject);
    // Leaves room for the four characters of the extension. The cut can give the name a new
    // ending, so it passes through safeFileName a second time.
    if (name.size() > mime::maxFileNameLength - extension.size())
        name = mime::safeFileName(name.left(mime::maxFileNameLength - extension.size()));
    return name + extension;
}

} // namespace

// Accepts digit groups joined by single dots, such as "1" or "2.1.3", and refuses "", ".1", "1."
// and "1..2". The id is written into a FETCH command, so nothing but digits and dots may pass.
bool _validPartId(const QString& id) {
    if (id.isNull() || id.isEmpty())
        return false;
    // True while the current group has at least one digit. A dot needs it and clears it, so the
    // final return also refuses an id that ends in a dot.
    bool digitBefore = false;
    for (const QChar c : id) {
        if (c >= u'0' && c <= u'9') {
            digitBefore = true;
        } else if (c == u'.' && digitBefore) {
            digitBefore = false;
        } else {
            return false;
        }
    }
    return digitBefore;
}

// Needs the message's folder to be selected. The whole message is returned by value, so callers
// can keep pointers into their own copy.
QCoro::Task<imap::FetchedMessage> _metadata(imap::ImapClient& client, model::MessageKey key) {
    auto fetching = client.uidFetch({key.uid()}, metadataFetchItems);
    const QList<imap::FetchedMessage> fetched = co_await std::move(fetching);
    const imap::FetchedMessage* message = withUid(fetched, key.uid());
    if (!message)
        throw MailFailure(notInFolderText);
    // A size the server did not report counts as 0 and is refused, since the limit could not be
    // checked against it.
    const qint64 size = message->size.value_or(0);
    if (size <= 0 || size > maxMessageSize)
        throw MailFailure(messageTooLargeText);
    co_return *message;
}

// Needs the folder to be selected. The arguments are taken by value because the coroutine suspends
// during the fetch and a caller's part may not live as long.
QCoro::Task<mime::MimePart> _part(imap::ImapClient& client, imap::FetchedMessage message,
                                  model::MessageKey key, imap::BodyPart part, qint64 limit) {
    const QString id = isWhole(part) ? textSection : part.section;
    if (id != textSection && !_validPartId(id))
        throw MailFailure(partTooLargeText);
    // A part with no declared size is refused as well, before any of its content is asked for.
    if (!part.size || *part.size < 0 || *part.size > limit)
        throw MailFailure(partTooLargeText);
    // The declared size may be wrong, so the request is bounded too: a limit of 100 asks for
    // <0.101>, at most 101 bytes from the start. toLatin1 loses nothing, as the id is TEXT or
    // digits and dots.
    const QByteArray items =
        "(UID BODY.PEEK[" + id.toLatin1() + "]<0." + QByteArray::number(limit + 1) + ">)";
    auto fetching = client.uidFetch({key.uid()}, items);
    const QList<imap::FetchedMessage> fetched = co_await std::move(fetching);
    const imap::FetchedMessage* section = withUid(fetched, key.uid());
    if (!section)
        throw MailFailure(notLoadedText);
    co_return restoreFetchedPart(message, *section, part, id);
}

// Joins the fetched bytes with the type and encoding needed to decode them, which the section
// itself does not carry. Throws when the part is unknown to the structure or its section came back
// without data.
mime::MimePart restoreFetchedPart(const imap::FetchedMessage& message, const imap::FetchedMessage& fetched,
                                  const imap::BodyPart& part, const QString& partId) {
    const bool whole = partId == textSection && isWhole(part);
    const imap::BodyPart* target = whole ? &part : (message.body ? message.body->find(partId) : nullptr);
    const imap::FetchedSection* section = fetched.section(partId.toLatin1());
    if (!target || !section || !section->data)
        throw MailFailure(notDecodedText);
    mime::MimePart out;
    out.content = *section->data;
    out.transferEncoding = target->encoding;
    if (whole) {
        // A single-part body has no MIME header of its own in the section: the message's header
        // names its charset and encoding.
        if (auto header = messageHeader(message, "Content-Type"))
            out.contentType = mime::parseContentType(*header);
        else
            out.contentType = mime::parseContentType(target->mediaType());
    } else {
        // A numbered part takes its type from the structure, where the parameters, the charset
        // among them, are already split up.
        out.contentType.type = target->type;
        out.contentType.subtype = target->subtype;
        out.contentType.parameters = target->parameters;
    }
    return out;
}

std::optional<QString> partFileName(const imap::BodyPart& part) {
    // The disposition's filename goes before the content type's name, and a blank value counts as
    // missing: a filename of two spaces with the name "a.pdf" gives "a.pdf". The value is returned
    // as sent, so it must pass through safeFileName before it is used as a file name.
    for (const auto& [parameters, name] :
         {std::pair{&part.dispositionParameters, "filename"}, std::pair{&part.parameters, "name"}}) {
        const std::optional<QString> value = mime::mimeParameter(*parameters, name);
        if (value && !value->trimmed().isEmpty())
            return value;
    }
    return std::nullopt;
}

QSet<QString> referencedContentIds(const QString& html) {
    // Wherever "cid:" starts an address: src="cid:a@b", src=cid:a@b, url(cid:a@b).
    static const QRegularExpression cid(QStringLiteral("cid:([^\\s\"'<>()]+)"),
                                        QRegularExpression::CaseInsensitiveOption);
    QSet<QString> out;
    auto it = cid.globalMatch(html);
    while (it.hasNext()) {
        // Addresses may be percent-encoded where the Content-ID is not: "cid:A%40b" is decoded to
        // "A@b" and stored as "a@b", which matches a part with the id "<A@b>".
        const QByteArray escaped = it.next().captured(1).toUtf8();
        out.insert(contentIdKey(QByteArray::fromPercentEncoding(escaped)));
    }
    return out;
}

bool isAttachment(const imap::BodyPart& part, const imap::BodyPart* parent,
                  const std::optional<QSet<QString>>& referenced) {
    // An attached message counts whatever its disposition or name, so this test comes before the
    // others.
    if (isAttachedMessage(part))
        return true;
    // Other parts need either the attachment disposition or a usable file name. Multiparts are
    // only containers and never count themselves.
    if (part.isMultipart() || (part.disposition != "attachment" && !partFileName(part)))
        return false;
    if (part.type == "image" && !contentIdKey(part.id).isEmpty()) {
        // With the HTML read, only a picture it refers to counts as shown, so an unreferenced one
        // is still listed and can be saved. Without it the guess is by place: a picture directly
        // inside multipart/related is taken as shown.
        const bool shownInline = referenced ? referenced->contains(contentIdKey(part.id))
                                            : parent && isType(*parent, "multipart", "related");
        if (shownInline)
            return false;
    }
    return true;
}

// Returns leaves of every type that are not attached or named, in message order, and callers pick
// the text with firstOfType. The pointers refer to the given tree.
QList<const imap::BodyPart*> inlineTextParts(const imap::BodyPart* part) {
    // A multipart refused here takes everything below it along, so text inside an attached
    // container is not taken for the message's own.
    if (!part || part->disposition == "attachment" || part->type == "message" || partFileName(*part))
        return {};
    if (part->children.empty())
        return {part};
    QList<const imap::BodyPart*> leaves;
    for (const imap::BodyPart& child : part->children)
        leaves += inlineTextParts(&child);
    return leaves;
}

// A message without a structure has a null root and gives an empty list.
QList<const imap::BodyPart*> attachmentParts(const imap::BodyPart* root,
                                             const std::optional<QSet<QString>>& referenced) {
    QList<const imap::BodyPart*> out;
    if (root)
        collectAttachments(*root, nullptr, referenced, out);
    return out;
}

bool hasAttachments(const imap::BodyPart* root) {
    return !attachmentParts(root).isEmpty();
}

const imap::BodyPart* plainAlternative(const imap::BodyPart* root, const imap::BodyPart* html) {
    QList<const imap::BodyPart*> path;
    if (!root || !html || !pathTo(*root, html, path))
        return nullptr;
    // Starts at the parent of the HTML and climbs to the root. For alternative > related > html
    // the path has three entries, so the search begins at related and stops at alternative. The
    // nearest alternative decides, even when it has no plain text; HTML that is itself the root
    // has none.
    for (qsizetype i = path.size() - 2; i >= 0; --i)
        if (isType(*path[i], "multipart", "alternative"))
            return firstOfType(inlineTextParts(path[i]), "text", "plain");
    return nullptr;
}

// downloadAttachment computes this again and compares it with the listed number, so the same part
// must give the same result in both places.
AttachmentSize attachmentSize(const imap::BodyPart& part) {
    if (!part.size || *part.size < 0)
        return {};
    // Base64 writes three bytes as four characters, so 4000 encoded bytes are listed as 3000. Line
    // breaks and padding are counted in, which makes it an estimate.
    if (part.encoding == "base64")
        return {*part.size * 3 / 4, true};
    return {*part.size, part.encoding == "quoted-printable"};
}

model::RemoteAttachment remoteAttachment(const model::MessageKey& key, const imap::BodyPart& part) {
    // A name from the message goes through safeFileName. Without one, an attached message is named
    // after its subject and anything else gets a fixed name.
    const std::optional<QString> name = partFileName(part);
    const QString fileName = name                      ? mime::safeFileName(*name)
                             : isAttachedMessage(part) ? messageFileName(part)
                                                       : QStringLiteral("attachment");
    const AttachmentSize size = attachmentSize(part);
    return model::RemoteAttachment(key, part.section.isEmpty() ? textSection : part.section, fileName,
                                   size.bytes, size.estimated);
}

namespace {

// The part's text, fetched within the text limits.
QCoro::Task<QString> _fetchText(imap::ImapClient& client, imap::FetchedMessage message, model::MessageKey key,
                                imap::BodyPart part) {
    // Two limits apply: this one to the encoded bytes before transfer, and maxTextLength to the
    // decoded characters after it. readMessage tells the second case apart by its text.
    auto fetching = _part(client, message, key, part, maxTextPartSize);
    const mime::MimePart fetched = co_await std::move(fetching);
    QString text = mime::decodePartText(fetched);
    if (text.size() > maxTextLength)
        throw MailFailure(textTooLongText);
    co_return text;
}

QString senderLine(const imap::Envelope& envelope) {
    // From goes before Sender, and the first entry with an address wins. The name is left out when
    // it is empty or merely repeats the address; with no usable entry the line is empty.
    for (const imap::Address& a : envelope.from.isEmpty() ? envelope.sender : envelope.from) {
        const QString address = QString::fromUtf8(a.email());
        if (address.isEmpty())
            continue;
        const QString name = mime::decodeHeaderText(a.name).simplified();
        return name.isEmpty() || name == address ? address : name + QStringLiteral(" <") + address + u'>';
    }
    return {};
}

// The text of an attached message for its quote: its plain text, else its HTML's plain text.
// None when it has no text, or when it is too large or too complex to show; it can still be saved.
QCoro::Task<std::optional<model::QuotedMessage>> _quote(imap::ImapClient& client,
                                                        imap::FetchedMessage message, model::MessageKey key,
                                                        imap::BodyPart attached, qsizetype room) {
    const QList<const imap::BodyPart*> leaves = inlineTextParts(attached.messageBody.get());
    const imap::BodyPart* plain = firstOfType(leaves, "text", "plain");
    // Plain text goes first here, the reverse of readMessage, because a quote carries no HTML and
    // needs only text.
    const imap::BodyPart* chosen = plain ? plain : firstOfType(leaves, "text", "html");
    if (!chosen || !chosen->size || *chosen->size > maxTextPartSize)
        co_return std::nullopt;
    auto fetching = _part(client, message, key, *chosen, maxTextPartSize);
    const mime::MimePart fetched = co_await std::move(fetching);
    QString text = mime::decodePartText(fetched);
    if (!plain) {
        // HTML the sanitizer refuses costs only this quote, not the reading of the whole message.
        try {
            text = sanitizeMailHtml(text).text();
        } catch (const MailFailure&) {
            co_return std::nullopt;
        }
    }
    text = text.trimmed();
    // A quote is shown whole or not at all, and room is what the texts before it have left over.
    if (text.isEmpty() || text.size() > room)
        co_return std::nullopt;
    const imap::Envelope envelope = attached.messageEnvelope ? *attached.messageEnvelope : imap::Envelope{};
    co_return model::QuotedMessage(senderLine(envelope),
                                   mime::decodeHeaderText(envelope.subject).simplified(),
                                   mime::parseHeaderDate(envelope.date), std::move(text));
}

// The sanitizer's refusals, after which the plain alternative may stand in.
bool isHtmlFailure(const MailFailure& failure) {
    // Compared by text, so these two constants must be the very ones the sanitizer throws with.
    return failure.message() == safe_html::tooLongText || failure.message() == safe_html::tooComplexText;
}

} // namespace

QCoro::Task<model::MessageBody> readMessage(imap::ImapClient& client, model::MailAccount account,
                                            model::MessageKey key, SelectFolder select) {
    auto selecting = select(client, key.folderPath(), account.id(), key);
    const imap::SelectedFolder folder = co_await std::move(selecting);
    auto fetchingMetadata = _metadata(client, key);
    const imap::FetchedMessage message = co_await std::move(fetchingMetadata);
    // Points into message, which stays in this coroutine's frame, so the part pointers below
    // remain valid across every co_await.
    const imap::BodyPart* root = message.body ? &*message.body : nullptr;

    const QList<const imap::BodyPart*> leaves = inlineTextParts(root);
    const imap::BodyPart* htmlPart = firstOfType(leaves, "text", "html");
    const imap::BodyPart* chosen = htmlPart ? htmlPart : firstOfType(leaves, "text", "plain");
    // HTML that is too large or too complex to show safely gives way to its plain-text
    // alternative, when it has one; the limits stay as they are.
    const imap::BodyPart* fallback = plainAlternative(root, htmlPart);
    bool plainFallback = false;
    // _part would refuse HTML of this size, or of unknown size, so the plain text is chosen at
    // once and the HTML is never requested.
    if (htmlPart && fallback && (!htmlPart->size || *htmlPart->size > maxTextPartSize)) {
        chosen = fallback;
        plainFallback = true;
    }

    QString text;
    std::optional<QString> html;
    // What the HTML points at with "cid:"; unknown while the HTML was not read.
    std::optional<QSet<QString>> referenced;
    // Without HTML nothing can refer to a picture, which is known and not a guess. The empty set
    // makes isAttachment list pictures it would otherwise judge by their place.
    if (!htmlPart)
        referenced.emplace();
    if (chosen) {
        // Left empty, or emptied again, when the HTML turned out to be unusable and the plain text
        // must stand in.
        std::optional<QString> fetchedText;
        try {
            auto fetching = _fetchText(client, message, key, *chosen);
            fetchedText = co_await std::move(fetching);
        } catch (const MailFailure& failure) {
            // Only HTML that is too long once decoded, and that has a plain alternative, is passed
            // over. Connection errors and other refusals go on to the caller.
            if (chosen != htmlPart || !fallback || failure.message() != textTooLongText)
                throw;
        }
        if (chosen == htmlPart && fetchedText) {
            // Taken from the HTML as fetched, before sanitizing, so the result does not depend on
            // which addresses the sanitizer keeps. It also stays valid when the sanitizer refuses
            // the HTML.
            referenced = referencedContentIds(*fetchedText);
            try {
                const SafeMailHtml safe = sanitizeMailHtml(*fetchedText);
                text = safe.text();
                html = safe.html();
            } catch (const MailFailure& failure) {
                if (!fallback || !isHtmlFailure(failure))
                    throw;
                fetchedText.reset();
            }
        } else if (fetchedText) {
            text = *fetchedText;
        }
        // Reached only after one of the two failures let through above, and both require a
        // fallback, so the pointer is not null here.
        if (chosen == htmlPart && !fetchedText) {
            plainFallback = true;
            auto fetching = _fetchText(client, message, key, *fallback);
            text = co_await std::move(fetching);
        }
    }

    QList<model::RemoteAttachment> attachments;
    QList<const imap::BodyPart*> attachedMessages;
    // Needs referenced to be settled, so it comes after the text. Attached messages are picked
    // from the listed attachments only, and no more than maxQuotedMessages of them are quoted.
    for (const imap::BodyPart* part : attachmentParts(root, referenced)) {
        if (attachments.size() == maxAttachments)
            break;
        attachments.append(remoteAttachment(key, *part));
        if (isAttachedMessage(*part) && part->messageBody && attachedMessages.size() < maxQuotedMessages)
            attachedMessages.append(part);
    }

    // The texts of attached messages, shown as quotes under the message's own; together they stay
    // within the limit of one text.
    QList<model::QuotedMessage> quoted;
    // With a limit of 1000 and an own text of 700 characters, 300 remain. A quote of 200 leaves
    // 100; a following one of 150 is skipped, while a later one of 80 still fits.
    qsizetype room = maxTextLength - text.size();
    for (const imap::BodyPart* part : attachedMessages) {
        auto quoting = _quote(client, message, key, *part, room);
        const std::optional<model::QuotedMessage> quote = co_await std::move(quoting);
        if (!quote)
            continue;
        room -= quote->text().size();
        quoted.append(*quote);
    }

    const model::MessageSummary summary =
        ProviderMailGateway::projectMessageSummary(account, folder, message);
    text = text.trimmed();
    // The notice stands in only when there is neither own text nor a quote. A message that merely
    // carries another one shows that quote alone.
    if (text.isEmpty() && quoted.isEmpty())
        text = noReadableTextText;
    // Read before the return below, which moves html and whose arguments are evaluated in no fixed
    // order.
    const bool hasHtml = html.has_value();
    co_return model::MessageBody(summary, std::move(text), std::move(attachments), hasHtml, std::move(html),
                                 std::move(quoted), plainFallback);
}

// The attachment was listed by an earlier read, so the metadata is fetched afresh and the part is
// looked up again before its content is requested.
QCoro::Task<QByteArray> downloadAttachment(imap::ImapClient& client, model::MailAccount account,
                                           model::RemoteAttachment attachment, SelectFolder select) {
    const model::MessageKey key = attachment.key();
    auto selecting = select(client, key.folderPath(), account.id(), key);
    co_await std::move(selecting);
    auto fetchingMetadata = _metadata(client, key);
    const imap::FetchedMessage message = co_await std::move(fetchingMetadata);

    const QString& id = attachment.partId();
    if (id != textSection && !_validPartId(id))
        throw model::StaleMailbox();
    const imap::BodyPart* root = message.body ? &*message.body : nullptr;
    const imap::BodyPart* part = nullptr;
    // TEXT names the root only while the message is a single part, matching how remoteAttachment
    // assigned it.
    if (root && id == textSection && root->children.empty())
        part = root;
    else if (root)
        part = root->find(id);
    // The same part id with another size means a different part than the one the user chose:
    // listed with 3000 bytes, it must still come to 3000 now.
    if (!part || attachmentSize(*part).bytes != attachment.size())
        throw MailFailure(attachmentChangedText);

    auto fetchingPart = _part(client, message, key, *part, maxAttachmentSize);
    const mime::MimePart fetched = co_await std::move(fetchingPart);
    QByteArray bytes = mime::decodePartBytes(fetched);
    if (bytes.isEmpty() || bytes.size() > maxAttachmentSize)
        throw MailFailure(attachmentTooLargeText);
    co_return bytes;
}

} // namespace reading

QCoro::Task<model::MessageBody> ProviderMailGateway::read(model::MailAccount account, model::MessageKey key) {
    // The lambda needs an account of its own, since the parameter is moved into _run in the same
    // call.
    model::MailAccount who = account;
    auto task = _run<model::MessageBody>(
        std::move(account),
        [who, key](imap::ImapClient& client) {
            // _select is handed over as a function, so the reading code opens folders with the
            // same key check as the other actions.
            return reading::readMessage(client, who, key, &ProviderMailGateway::_select);
        },
        0, detail::ActionKind::read);
    co_return co_await std::move(task);
}

QCoro::Task<QByteArray> ProviderMailGateway::download(model::MailAccount account,
                                                      model::RemoteAttachment attachment) {
    model::MailAccount who = account;
    auto task = _run<QByteArray>(
        std::move(account),
        [who, attachment](imap::ImapClient& client) {
            return reading::downloadAttachment(client, who, attachment, &ProviderMailGateway::_select);
        },
        attachment.size(), detail::ActionKind::read);
    co_return co_await std::move(task);
}

} // namespace vostel::services
