/*
 * Keeps the account list as one JSON text, and each password and webmail session as its own entry
 * in the secret store under a key built from the account id. add and remove both go through
 * loadAccounts, which refuses a list that is not wholly valid, and then write the whole list back.
 * Those steps are separate writes, so their order decides what a failure part-way leaves behind.
 * The calls that take an account id go straight to that account's key without consulting the list.
 * EphemeralBackgroundVault forwards password reads to the stored vault but holds sessions in its
 * own hash.
 */
#include "account_vault.h"

#include <QRandomGenerator>
#include <QSet>

#include <array>
#include <exception>

namespace vostel::services {

using model::MailAccount;
using model::MailFailure;

namespace {

const QString damagedListText = QStringLiteral("Saved accounts could not be opened safely.");
const QString badInputText = QStringLiteral("Enter a full email address and mailbox password.");
const QString tooManyText = QStringLiteral("You can add up to ten accounts on this device.");
const QString duplicateText = QStringLiteral("This account is already on this device.");
const QString badPasswordText = QStringLiteral("Enter the mailbox password.");

// The length counts UTF-16 units, so a character outside the basic plane counts as two. Nothing is
// trimmed: spaces belong to the password.
bool acceptablePassword(const QString& password) {
    return !password.isEmpty() && password.size() <= SecureAccountVault::maxPasswordLength;
}

} // namespace

QString newAccountId() {
    std::array<quint32, 4> words;
    QRandomGenerator::system()->fillRange(words.data(), static_cast<qsizetype>(words.size()));
    const QByteArray bytes(reinterpret_cast<const char*>(words.data()),
                           static_cast<qsizetype>(sizeof(words)));
    return QString::fromLatin1(bytes.toHex());
}

QString SecureAccountVault::passwordKey(const QString& accountId) {
    return QStringLiteral("account.") + accountId + QStringLiteral(".password");
}

QString SecureAccountVault::sessionKey(const QString& accountId) {
    return QStringLiteral("account.") + accountId + QStringLiteral(".session");
}

QString SecureAccountVault::encodeAccounts(const QList<MailAccount>& accounts) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const MailAccount& a : accounts)
        list.push_back(a.toJson());
    return QString::fromStdString(list.dump());
}

QList<MailAccount> SecureAccountVault::decodeAccounts(const QString& text) {
    nlohmann::ordered_json list;
    try {
        list = nlohmann::ordered_json::parse(text.toStdString());
    } catch (const nlohmann::ordered_json::exception&) {
        throw MailFailure(damagedListText);
    }
    // The size is checked before any entry is read; a list of 11 is refused whole, not cut to ten.
    if (!list.is_array() || list.size() > static_cast<std::size_t>(maxAccounts))
        throw MailFailure(damagedListText);
    QList<MailAccount> accounts;
    QSet<QString> ids;
    QSet<QString> emails;
    for (const auto& entry : list) {
        try {
            accounts.push_back(MailAccount::fromJson(entry));
        } catch (const model::InvalidSavedAccount&) {
            throw MailFailure(damagedListText);
        }
        ids.insert(accounts.back().id());
        emails.insert(accounts.back().email());
    }
    // A set drops repeats, so a smaller set means a duplicate: three accounts, two of them sharing
    // an address, give 2 against 3. remove tells accounts apart by id and add by address, so both
    // must be unique.
    if (ids.size() != accounts.size() || emails.size() != accounts.size())
        throw MailFailure(damagedListText);
    return accounts;
}

QCoro::Task<QList<MailAccount>> SecureAccountVault::loadAccounts() {
    std::optional<QString> stored;
    try {
        auto reading = _store.read(listKey);
        stored = co_await std::move(reading);
    } catch (const SecretDataUnreadable&) {
        throw StoredAccountsUnreadable(damagedListText);
    }
    // Nothing stored is a normal empty start. A stored empty text is different: it is not valid
    // JSON and fails as unreadable.
    if (!stored)
        co_return QList<MailAccount>{};
    try {
        co_return decodeAccounts(*stored);
    } catch (const MailFailure&) {
        // Gives the failure the type that removeUnreadableAccounts looks for, so a bad list can be
        // told from other failures.
        throw StoredAccountsUnreadable(damagedListText);
    }
}

QCoro::Task<bool> SecureAccountVault::removeUnreadableAccounts() {
    bool unreadable = false;
    try {
        auto loading = loadAccounts();
        co_await std::move(loading);
    } catch (const StoredAccountsUnreadable&) {
        // Only this failure permits the removal; any other exception leaves the coroutine before
        // the stored list is touched.
        unreadable = true;
    }
    if (!unreadable)
        co_return false;
    auto removing = _store.remove(listKey);
    co_await std::move(removing);
    co_return true;
}

QCoro::Task<MailAccount> SecureAccountVault::add(QString email, QString label, QString password) {
    QList<MailAccount> accounts = co_await loadAccounts();
    // Normalised before the checks, so an address typed in another case or with spaces around it
    // still counts as a duplicate.
    const QString address = email.trimmed().toLower();
    if (!model::validEmail(address) || label.size() > maxLabelLength || model::hasControls(label) ||
        !acceptablePassword(password))
        throw MailFailure(badInputText);
    // The limit comes before the duplicate check: a full device says so whatever is typed.
    if (accounts.size() >= maxAccounts)
        throw MailFailure(tooManyText);
    for (const MailAccount& a : accounts)
        if (a.email() == address)
            throw MailFailure(duplicateText);

    // The last argument cycles through 0 to 5 with the list length: with seven accounts saved, the
    // eighth gets 7 % 6 = 1. It can repeat, so it must not be used to identify an account.
    const MailAccount account(newAccountId(), address, label.trimmed(),
                              static_cast<int>(accounts.size() % 6));
    // Written before the list, so a failure here leaves the list unchanged and does not add an
    // account without a password.
    co_await _store.write(passwordKey(account.id()), password);
    accounts.push_back(account);

    // A list that cannot be written must not leave an orphaned password behind. C++ forbids
    // co_await inside a handler, so the failure is carried out of it.
    std::exception_ptr failure;
    try {
        co_await _store.write(listKey, encodeAccounts(accounts));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await _store.remove(passwordKey(account.id())); // its own failure replaces the write's
        std::rethrow_exception(failure);
    }
    co_return account;
}

QCoro::Task<void> SecureAccountVault::remove(MailAccount account) {
    // Credentials go first: if a later step fails, the account may still be listed, but no secrets
    // stay behind under an id that the list no longer names.
    co_await _store.remove(passwordKey(account.id()));
    co_await _store.remove(sessionKey(account.id()));
    const QList<MailAccount> accounts = co_await loadAccounts();
    QList<MailAccount> kept;
    for (const MailAccount& a : accounts)
        if (a.id() != account.id())
            kept.push_back(a);
    co_await _store.write(listKey, encodeAccounts(kept));
}

QCoro::Task<void> SecureAccountVault::updatePassword(MailAccount account, QString password) {
    if (!acceptablePassword(password))
        throw MailFailure(badPasswordText);
    co_await _store.write(passwordKey(account.id()), password);
}

QCoro::Task<std::optional<QString>> SecureAccountVault::passwordFor(QString accountId) {
    co_return co_await _store.read(passwordKey(accountId));
}

QCoro::Task<std::optional<QString>> SecureAccountVault::sessionFor(QString accountId) {
    co_return co_await _store.read(sessionKey(accountId));
}

QCoro::Task<void> SecureAccountVault::saveSession(QString accountId, QString state) {
    co_await _store.write(sessionKey(accountId), state);
}

QCoro::Task<void> SecureAccountVault::clearSession(QString accountId) {
    co_await _store.remove(sessionKey(accountId));
}

QCoro::Task<std::optional<QString>> EphemeralBackgroundVault::passwordFor(QString accountId) {
    co_return co_await _vault.passwordFor(accountId);
}

QCoro::Task<std::optional<QString>> EphemeralBackgroundVault::sessionFor(QString accountId) {
    // The hash starts empty, so a new probe finds no session here even when the stored vault has
    // one for the account.
    auto it = _sessions.constFind(accountId);
    co_return it == _sessions.cend() ? std::nullopt : std::optional<QString>(*it);
}

QCoro::Task<void> EphemeralBackgroundVault::saveSession(QString accountId, QString state) {
    _sessions.insert(accountId, state);
    co_return;
}

QCoro::Task<void> EphemeralBackgroundVault::clearSession(QString accountId) {
    _sessions.remove(accountId);
    co_return;
}

} // namespace vostel::services
