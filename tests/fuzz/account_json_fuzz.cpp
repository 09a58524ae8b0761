// fuzz-links: vostel_account_vault
// The stored account list is read back from disk where anything may have happened to it: reading
// must fail only with the one MailFailure, and an accepted list must round-trip unchanged.
#include "app/services/account_vault/account_vault.h"

#include <cstdlib>

using vostel::services::SecureAccountVault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QList<vostel::model::MailAccount> accounts;
    try {
        accounts = SecureAccountVault::decodeAccounts(text);
    } catch (const vostel::model::MailFailure&) {
        return 0;
    }
    if (accounts.size() > SecureAccountVault::maxAccounts)
        std::abort();
    const QString encoded = SecureAccountVault::encodeAccounts(accounts);
    const auto again = SecureAccountVault::decodeAccounts(encoded); // must not throw
    if (SecureAccountVault::encodeAccounts(again) != encoded || again.size() != accounts.size())
        std::abort();
    for (qsizetype i = 0; i < accounts.size(); ++i)
        if (again[i].id() != accounts[i].id() || again[i].email() != accounts[i].email() ||
            again[i].label() != accounts[i].label() || again[i].color() != accounts[i].color())
            std::abort();
    return 0;
}
