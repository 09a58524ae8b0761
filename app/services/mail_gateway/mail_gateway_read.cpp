// Reading messages and downloading attachments: one SELECT, one metadata fetch, then at most one
// bounded section fetch. The text part is chosen from the structure (HTML before plain text) and
// HTML is sanitized before anything else sees it; attachments are only listed until one is saved.
#include "mail_gateway_read.h"

#include "provider_mail_gateway.h"

#include "app/net/mime/header_decoding.h"
#include "app/net/mime/safe_file_name.h"
#include "app/services/safe_html/safe_html.h"

namespace vostel::services {

namespace reading {

using model::MailFailure;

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

const QString textSection = QStringLiteral("TEXT");

// The root of a single-part message: its body is fetched as TEXT.
bool isWhole(const imap::BodyPart& part) {
    return part.section.isEmpty() && part.children.empty();
}

const imap::FetchedMessage* withUid(const QList<imap::FetchedMessage>& messages, qint64 uid) {
    for (const imap::FetchedMessage& m : messages)
        if (m.uid && *m.uid == uid)
            return &m;
    return nullptr;
}

std::optional<QByteArray> messageHeader(const imap::FetchedMessage& message, const char* name) {
    for (const imap::FetchedSection& s : message.sections)
        if (s.data && s.spec.startsWith("HEADER"))
            if (auto value = mime::headerValue(mime::parseHeaderFields(*s.data), name))
                return value;
    return std::nullopt;
}

void collectAttachments(const imap::BodyPart& part, QList<const imap::BodyPart*>& out) {
    if (part.disposition == "attachment")
        out.append(&part);
    for (const imap::BodyPart& child : part.children)
        collectAttachments(child, out);
    if (part.messageBody)
        collectAttachments(*part.messageBody, out);
}

bool isType(const imap::BodyPart& part, const char* type, const char* subtype) {
    return part.type == type && part.subtype == subtype;
}

} // namespace

bool _validPartId(const QString& id) {
    if (id.isNull() || id.isEmpty())
        return false;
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

QCoro::Task<imap::FetchedMessage> _metadata(imap::ImapClient& client, model::MessageKey key) {
    auto fetching = client.uidFetch({key.uid()}, metadataFetchItems);
    const QList<imap::FetchedMessage> fetched = co_await std::move(fetching);
    const imap::FetchedMessage* message = withUid(fetched, key.uid());
    if (!message)
        throw MailFailure(notInFolderText);
    const qint64 size = message->size.value_or(0);
    if (size <= 0 || size > maxMessageSize)
        throw MailFailure(messageTooLargeText);
    co_return *message;
}

QCoro::Task<mime::MimePart> _part(imap::ImapClient& client, imap::FetchedMessage message,
                                  model::MessageKey key, imap::BodyPart part, qint64 limit) {
    const QString id = isWhole(part) ? textSection : part.section;
    if (id != textSection && !_validPartId(id))
        throw MailFailure(partTooLargeText);
    if (!part.size || *part.size < 0 || *part.size > limit)
        throw MailFailure(partTooLargeText);
    const QByteArray items =
        "(UID BODY.PEEK[" + id.toLatin1() + "]<0." + QByteArray::number(limit + 1) + ">)";
    auto fetching = client.uidFetch({key.uid()}, items);
    const QList<imap::FetchedMessage> fetched = co_await std::move(fetching);
    const imap::FetchedMessage* section = withUid(fetched, key.uid());
    if (!section)
        throw MailFailure(notLoadedText);
    co_return restoreFetchedPart(message, *section, part, id);
}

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
        out.contentType.type = target->type;
        out.contentType.subtype = target->subtype;
        out.contentType.parameters = target->parameters;
    }
    return out;
}

QList<const imap::BodyPart*> inlineTextParts(const imap::BodyPart* part) {
    if (!part || part->disposition == "attachment" || part->type == "message")
        return {};
    if (part->children.empty())
        return {part};
    QList<const imap::BodyPart*> leaves;
    for (const imap::BodyPart& child : part->children)
        leaves += inlineTextParts(&child);
    return leaves;
}

QList<const imap::BodyPart*> attachmentParts(const imap::BodyPart* root) {
    QList<const imap::BodyPart*> out;
    if (root)
        collectAttachments(*root, out);
    return out;
}

qint64 declaredSize(const imap::BodyPart& part) {
    const auto size = part.dispositionParameter("size");
    if (!size)
        return -1;
    bool ok = false;
    const qint64 n = size->trimmed().toLongLong(&ok);
    return ok && n >= 0 ? n : -1;
}

model::RemoteAttachment remoteAttachment(const model::MessageKey& key, const imap::BodyPart& part) {
    std::optional<QString> name = mime::mimeParameter(part.dispositionParameters, "filename");
    if (!name)
        name = mime::mimeParameter(part.parameters, "name");
    return model::RemoteAttachment(key, part.section.isEmpty() ? textSection : part.section,
                                   mime::safeFileName(name.value_or(QStringLiteral("attachment"))),
                                   declaredSize(part));
}

QCoro::Task<model::MessageBody> readMessage(imap::ImapClient& client, model::MailAccount account,
                                            model::MessageKey key, SelectFolder select) {
    auto selecting = select(client, key.folderPath(), account.id(), key);
    const imap::SelectedFolder folder = co_await std::move(selecting);
    auto fetchingMetadata = _metadata(client, key);
    const imap::FetchedMessage message = co_await std::move(fetchingMetadata);
    const imap::BodyPart* root = message.body ? &*message.body : nullptr;

    const QList<const imap::BodyPart*> leaves = inlineTextParts(root);
    const imap::BodyPart* chosen = nullptr;
    for (const imap::BodyPart* leaf : leaves)
        if (isType(*leaf, "text", "html")) {
            chosen = leaf;
            break;
        }
    if (!chosen)
        for (const imap::BodyPart* leaf : leaves)
            if (isType(*leaf, "text", "plain")) {
                chosen = leaf;
                break;
            }

    QString text;
    std::optional<QString> html;
    if (chosen) {
        auto fetchingPart = _part(client, message, key, *chosen, maxTextPartSize);
        const mime::MimePart part = co_await std::move(fetchingPart);
        text = mime::decodePartText(part);
        if (text.size() > maxTextLength)
            throw MailFailure(textTooLongText);
        if (isType(*chosen, "text", "html")) {
            const SafeMailHtml safe = sanitizeMailHtml(text);
            text = safe.text();
            html = safe.html();
        }
    }

    QList<model::RemoteAttachment> attachments;
    for (const imap::BodyPart* part : attachmentParts(root)) {
        if (attachments.size() == maxAttachments)
            break;
        attachments.append(remoteAttachment(key, *part));
    }

    const model::MessageSummary summary =
        ProviderMailGateway::projectMessageSummary(account, folder, message);
    text = text.trimmed();
    if (text.isEmpty())
        text = noReadableTextText;
    const bool hasHtml = html.has_value();
    co_return model::MessageBody(summary, std::move(text), std::move(attachments), hasHtml, std::move(html));
}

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
    if (root && id == textSection && root->children.empty())
        part = root;
    else if (root)
        part = root->find(id);
    if (!part || declaredSize(*part) != attachment.size())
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
    model::MailAccount who = account;
    auto task = _run<model::MessageBody>(std::move(account), [who, key](imap::ImapClient& client) {
        return reading::readMessage(client, who, key, &ProviderMailGateway::_select);
    });
    co_return co_await std::move(task);
}

QCoro::Task<QByteArray> ProviderMailGateway::download(model::MailAccount account,
                                                      model::RemoteAttachment attachment) {
    model::MailAccount who = account;
    auto task = _run<QByteArray>(std::move(account), [who, attachment](imap::ImapClient& client) {
        return reading::downloadAttachment(client, who, attachment, &ProviderMailGateway::_select);
    });
    co_return co_await std::move(task);
}

} // namespace vostel::services
