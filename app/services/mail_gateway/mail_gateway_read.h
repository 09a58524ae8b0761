// The steps of reading a message and downloading an attachment (ProviderMailGateway::read and
// ::download run them as actions). Every size is checked against its limit before anything is
// fetched, every section fetch asks for at most the limit plus one byte, and all fetches PEEK, so
// reading never marks a message as seen.
#pragma once

#include "app/model/mail_models.h"
#include "app/net/imap/imap_client.h"
#include "app/net/mime/mime_decode.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace vostel::services::reading {

inline constexpr qint64 maxMessageSize = 104'857'600;   // RFC822.SIZE
inline constexpr qint64 maxTextPartSize = 2'097'152;    // the text part as stored
inline constexpr qsizetype maxTextLength = 1'000'000;   // decoded text, UTF-16 units
inline constexpr qint64 maxAttachmentSize = 26'214'400; // stored and decoded
inline constexpr int maxAttachments = 100;
inline constexpr int maxQuotedMessages = 3; // attached messages whose text the reader shows

extern const QByteArray metadataFetchItems;

extern const QString notInFolderText;        // "This message is no longer in the folder."
extern const QString messageTooLargeText;    // "This message is too large to open safely. Use webmail."
extern const QString partTooLargeText;       // "This part is too large to open safely. Use webmail."
extern const QString notLoadedText;          // "This message could not be loaded."
extern const QString notDecodedText;         // "This part could not be decoded."
extern const QString textTooLongText;        // "This text is too long to display safely. Use webmail."
extern const QString attachmentChangedText;  // "This attachment changed. Open the message again."
extern const QString attachmentTooLargeText; // "This attachment is too large to save safely."
extern const QString noReadableTextText;     // "This message has no readable text content."

// The gateway's folder selection, handed in by the gateway.
using SelectFolder = QCoro::Task<imap::SelectedFolder> (*)(imap::ImapClient&, QString, QString,
                                                           std::optional<model::MessageKey>);

// True only for a section number: digits, dot-separated ("1", "2.1"). A null text is not one.
bool _validPartId(const QString& id);

// The message's flags, size, envelope, structure and the header fields reading needs.
QCoro::Task<imap::FetchedMessage> _metadata(imap::ImapClient& client, model::MessageKey key);

// The part's stored content, fetched as at most `limit` + 1 bytes after its declared size passed.
QCoro::Task<mime::MimePart> _part(imap::ImapClient& client, imap::FetchedMessage message,
                                  model::MessageKey key, imap::BodyPart part, qint64 limit);

// The fetched section as a part that can be decoded: its content with the part's type and
// encoding. A whole single-part body ("TEXT") takes the message's own Content-Type header.
mime::MimePart restoreFetchedPart(const imap::FetchedMessage& message, const imap::FetchedMessage& fetched,
                                  const imap::BodyPart& part, const QString& partId);

// The part's file name: the Content-Disposition "filename", else the Content-Type "name"
// (RFC 2231 and RFC 2047 decoded); none when neither holds any text.
std::optional<QString> partFileName(const imap::BodyPart& part);

// The Content-IDs an HTML body points at with "cid:" addresses (RFC 2392), unescaped, without
// angle brackets and in lower case.
QSet<QString> referencedContentIds(const QString& html);

// Whether a part is listed as an attachment: an attached message (message/rfc822), or a part with
// a file name or the disposition "attachment", whatever its disposition otherwise says. An image
// the HTML body shows through its Content-ID stays an inline picture (the reader blocks it in
// place). `referenced` is the set the body points at; none when the body was not read, and then
// an image with a Content-ID inside multipart/related counts as the HTML's own picture.
bool isAttachment(const imap::BodyPart& part, const imap::BodyPart* parent,
                  const std::optional<QSet<QString>>& referenced);

// The leaves that may hold the message's own text, in order; never attachments or the insides of
// attached messages.
QList<const imap::BodyPart*> inlineTextParts(const imap::BodyPart* part);

// The attachments, depth first; those inside attached messages follow the attached message.
QList<const imap::BodyPart*> attachmentParts(const imap::BodyPart* root,
                                             const std::optional<QSet<QString>>& referenced = std::nullopt);
// Whether the message has an attachment, judged from its structure alone (for the list's clip).
bool hasAttachments(const imap::BodyPart* root);

// The plain-text part that stands for `html` in the multipart/alternative around it; none when
// there is no such alternative.
const imap::BodyPart* plainAlternative(const imap::BodyPart* root, const imap::BodyPart* html);

struct AttachmentSize {
    qint64 bytes = -1;      // -1 when the structure gives no size
    bool estimated = false; // worked out from the encoded size
};
// The decoded size from the size the server reports for the stored part: base64 carries three
// bytes in four characters, so its size is an estimate; quoted-printable is at most its stored size.
AttachmentSize attachmentSize(const imap::BodyPart& part);
model::RemoteAttachment remoteAttachment(const model::MessageKey& key, const imap::BodyPart& part);

QCoro::Task<model::MessageBody> readMessage(imap::ImapClient& client, model::MailAccount account,
                                            model::MessageKey key, SelectFolder select);
QCoro::Task<QByteArray> downloadAttachment(imap::ImapClient& client, model::MailAccount account,
                                           model::RemoteAttachment attachment, SelectFolder select);

} // namespace vostel::services::reading
