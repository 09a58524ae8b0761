// Turning a draft into the one rendered message that is both sent and filed (Sent, Drafts): the
// limits and checks of a draft, the address fields, and the MIME structure.
#pragma once

#include "app/model/mail_models.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

namespace vostel::mime {

struct DraftLimits {
    static constexpr qsizetype subjectLength = 998;
    static constexpr qsizetype bodyLength = 1'000'000;
    static constexpr qsizetype contentBytes = 8'388'608; // body characters plus attachment bytes
    static constexpr qsizetype renderedBytes = 8'388'608;
    static constexpr qsizetype addressesPerField = 100;
    static constexpr qsizetype references = 30;
    static constexpr qsizetype referenceLength = 255;
    static constexpr int messageIdLength = 18;
};

struct BuildTexts {
    static const QString draftTooLarge;    // other account, subject or body over its limit
    static const QString contentTooLarge;  // body plus attachments over 8 MB
    static const QString invalidAddresses; // an address field that does not parse
    static const QString renderedTooLarge; // the rendered message over 8 MB
};

// One address field as typed: split at "," and ";", trimmed, empty pieces dropped; at most 100,
// each passing validEmail, else MailFailure invalidAddresses. Order and duplicates are kept.
QStringList parseAddresses(const QString& field);

struct BuiltMessage {
    QString from;
    QStringList to;
    QStringList cc;
    QStringList bcc;     // validated envelope recipients; never written into the message
    QString messageId;   // with its angle brackets
    QByteArray rendered; // CRLF line ends

    // To, then Cc, then Bcc.
    QStringList recipients() const { return to + cc + bcc; }
};

// What the rendering is for: a message to send (Bcc never written) or a copy in Drafts, which
// keeps its Bcc field so the draft can be continued with every recipient.
enum class BuildPurpose { send, draft };

// The draft as a multipart/mixed message from the account's address. Throws model::MailFailure
// with one of BuildTexts before anything is rendered when a check fails.
BuiltMessage buildMessage(const model::MailAccount& account, const model::ComposeDraft& draft,
                          const QDateTime& now = QDateTime::currentDateTime(),
                          BuildPurpose purpose = BuildPurpose::send);

// 18 characters of the 64-character id alphabet from the system's secure random source.
QString randomMessageIdPart();

} // namespace vostel::mime
