// Admission: the provider's webmail must admit a mailbox before any IMAP or SMTP work. The
// gateway and the background check talk to an AdmissionService; NativeAdmissionService
// (native_admission.h) is the one that signs in over HTTPS.
#pragma once

#include "app/model/mail_models.h"

#include <QCoroTask>
#include <QDateTime>
#include <QString>

namespace vostel::services {

// A grant: which mailbox, its provider generation and when it ends. Only an admission service
// makes one.
class MailboxAdmission {
public:
    static const QString notCurrentText; // "Mailbox access could not be verified. Sign in again."

    const QString& mailbox() const { return _mailbox; }
    const QString& generation() const { return _generation; }
    const QDateTime& expiresAt() const { return _expiresAt; }

    // Throws MailFailure(notCurrentText) unless the grant is for exactly this account's address,
    // its generation is 64 characters of [a-f0-9] and it ends strictly after now. Run it on every
    // grant received and again just before using it.
    void requireCurrent(const model::MailAccount& account) const;

private:
    friend class AdmissionService;
    MailboxAdmission(QString mailbox, QString generation, QDateTime expiresAt)
        : _mailbox(std::move(mailbox)), _generation(std::move(generation)), _expiresAt(std::move(expiresAt)) {
    }

    QString _mailbox;
    QString _generation;
    QDateTime _expiresAt;
};

class AdmissionService {
public:
    virtual ~AdmissionService() = default;

    // Full sign-in; replaces any earlier sign-in state of the account.
    virtual QCoro::Task<void> signIn(model::MailAccount account, QString password) = 0;
    // A fresh, checked grant for the account's stored sign-in.
    virtual QCoro::Task<MailboxAdmission> authorize(model::MailAccount account) = 0;
    // Webmail sign-out, then the sign-in state is forgotten everywhere.
    virtual QCoro::Task<void> signOut(model::MailAccount account) = 0;
    // Closes the service for good: queued and later calls fail with "Mailbox connection closed.".
    virtual void close() = 0;

protected:
    static MailboxAdmission makeAdmission(QString mailbox, QString generation, QDateTime expiresAt) {
        return MailboxAdmission(std::move(mailbox), std::move(generation), std::move(expiresAt));
    }
};

} // namespace vostel::services
