// Reading a saved draft back into what the composer edits: the address fields, subject, plain
// text, threading headers and attachments of a stored message. It never fails: what cannot be read
// is left empty, so a draft from another program opens with what could be recovered.
#pragma once

#include "app/model/mail_models.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace vostel::mime {

struct DraftContent {
    QString to; // bare addresses joined with ", " (display names dropped, as the composer sends none)
    QString cc;
    QString bcc; // only drafts keep a Bcc field
    QString subject;
    QString body; // the first plain-text part that is not an attachment, line breaks as "\n"
    std::optional<QString> inReplyTo;
    QStringList references;
    QList<model::MailAttachment> attachments; // decoded bytes, in message order
};

DraftContent readDraft(const QByteArray& raw);

} // namespace vostel::mime
