/*
 * Checks a grant against the account it is about to serve, with one failure text for a wrong
 * mailbox, a malformed generation and a past expiry.
 */
#include "admission_service.h"

namespace vostel::services {

const QString MailboxAdmission::notCurrentText =
    QStringLiteral("Mailbox access could not be verified. Sign in again.");

namespace {

bool isGeneration(const QString& g) {
    if (g.size() != 64)
        return false;
    for (QChar c : g)
        if (!((c >= u'a' && c <= u'f') || (c >= u'0' && c <= u'9')))
            return false;
    return true;
}

} // namespace

void MailboxAdmission::requireCurrent(const model::MailAccount& account) const {
    // A default QDateTime is invalid, so it is refused before the times are compared.
    if (_mailbox != account.email() || !isGeneration(_generation) || !_expiresAt.isValid() ||
        _expiresAt <= QDateTime::currentDateTimeUtc())
        throw model::MailFailure(notCurrentText);
}

} // namespace vostel::services
