// The only keeper of accounts and their credentials: the account list, one password and one
// webmail sign-in state per account, all in the secret store. The background variant keeps
// sign-in state in memory so probes never replace the application's stored sessions.
#pragma once

#include "app/model/mail_models.h"
#include "app/services/secret_store/secret_store.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>

namespace vostel::services {

// The stored account list exists but cannot be read on this device: its file is damaged, sealed
// under a key the device no longer has, or not a valid list. Storage itself may work.
class StoredAccountsUnreadable : public model::MailFailure {
public:
    using model::MailFailure::MailFailure;
};

// What the admission service and the gateway see of the vault.
class AccountVault {
public:
    virtual ~AccountVault() = default;

    virtual QCoro::Task<std::optional<QString>> passwordFor(QString accountId) = 0;
    virtual QCoro::Task<std::optional<QString>> sessionFor(QString accountId) = 0;
    virtual QCoro::Task<void> saveSession(QString accountId, QString state) = 0;
    virtual QCoro::Task<void> clearSession(QString accountId) = 0;
};

// The stored vault. Keeps no state of its own: every operation reads what it needs from the store.
// List-changing operations (add, remove) read, change and write the whole list; callers must not
// run two of them at once.
class SecureAccountVault : public AccountVault {
public:
    static constexpr int maxAccounts = 10;
    static constexpr int maxLabelLength = 80;
    static constexpr int maxPasswordLength = 4096;

    explicit SecureAccountVault(SecretStore& store) : _store(store) {}

    // Stored order; empty when nothing is stored. A list that cannot be read fails with
    // StoredAccountsUnreadable, storage that does not answer with SecretStoreFailure.
    QCoro::Task<QList<model::MailAccount>> loadAccounts();
    // Removes the stored account list only if it still cannot be read (never a readable one, and
    // nothing when storage does not answer); true when it was removed. Afterwards accounts can be
    // added again.
    QCoro::Task<bool> removeUnreadableAccounts();
    // Validates, stores the password, then appends the account to the list.
    QCoro::Task<model::MailAccount> add(QString email, QString label, QString password);
    // Deletes the password and sign-in state, then drops the account from the list.
    QCoro::Task<void> remove(model::MailAccount account);
    QCoro::Task<void> updatePassword(model::MailAccount account, QString password);

    QCoro::Task<std::optional<QString>> passwordFor(QString accountId) override;
    QCoro::Task<std::optional<QString>> sessionFor(QString accountId) override;
    QCoro::Task<void> saveSession(QString accountId, QString state) override;
    QCoro::Task<void> clearSession(QString accountId) override;

    // The stored list's text form and its strict reading (MailFailure on any problem).
    static QString encodeAccounts(const QList<model::MailAccount>& accounts);
    static QList<model::MailAccount> decodeAccounts(const QString& text);

    static QString passwordKey(const QString& accountId);
    static QString sessionKey(const QString& accountId);
    static inline const QString listKey = QStringLiteral("accounts.v1");

private:
    SecretStore& _store;
};

// 32 lowercase hexadecimal characters from 16 bytes of the system's secure random source.
QString newAccountId();

// The vault a background probe signs in through: passwords from the application's vault,
// sign-in state only in memory.
class EphemeralBackgroundVault : public AccountVault {
public:
    explicit EphemeralBackgroundVault(SecureAccountVault& vault) : _vault(vault) {}

    QCoro::Task<std::optional<QString>> passwordFor(QString accountId) override;
    QCoro::Task<std::optional<QString>> sessionFor(QString accountId) override;
    QCoro::Task<void> saveSession(QString accountId, QString state) override;
    QCoro::Task<void> clearSession(QString accountId) override;

    // Forgets every sign-in state (the probe is closing).
    void forgetSessions() { _sessions.clear(); }

private:
    SecureAccountVault& _vault;
    QHash<QString, QString> _sessions;
};

} // namespace vostel::services
