// Turns a mailto: link into the fields of a new message. Anything unusual (unknown parameters,
// repeated subjects, control characters, invalid addresses, oversized input) makes the whole link
// unsupported rather than guessed at.
#pragma once

#include "app/model/mail_models.h"

#include <QString>

#include <optional>

namespace vostel::services {

class MailtoIntent {
public:
    static constexpr qsizetype maxLinkLength = 16384;
    static constexpr qsizetype maxSubjectLength = 998;
    static constexpr qsizetype maxRecipientsPerField = 100;

    // nullopt when the link is not supported; never throws.
    static std::optional<MailtoIntent> parse(const QString& link);

    const QString& to() const { return _to; }
    const QString& cc() const { return _cc; }
    const QString& bcc() const { return _bcc; }
    const QString& subject() const { return _subject; }
    const QString& body() const { return _body; }

    // A new draft for the account with these fields; no reply target, references or attachments.
    model::ComposeDraft draftFor(QString accountId) const;

private:
    MailtoIntent(QString to, QString cc, QString bcc, QString subject, QString body)
        : _to(std::move(to)), _cc(std::move(cc)), _bcc(std::move(bcc)), _subject(std::move(subject)),
          _body(std::move(body)) {}

    QString _to;
    QString _cc;
    QString _bcc;
    QString _subject;
    QString _body;
};

} // namespace vostel::services
