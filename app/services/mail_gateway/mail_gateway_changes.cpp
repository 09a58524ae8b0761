// Message changes (read state, star, move) and saving drafts. Each is one action of _run that first
// proves with the message's key that the folder is still the one it was listed from.
#include "provider_mail_gateway.h"

namespace vostel::services {

using model::MailFailure;

const QString ProviderMailGateway::chooseAnotherFolderText = QStringLiteral("Choose another folder.");
const QString ProviderMailGateway::noDraftsFolderText = QStringLiteral("No Drafts folder was found.");
const QString ProviderMailGateway::draftNotSavedText =
    QStringLiteral("The draft could not be saved. Check your connection and try again.");

QList<qint64> ProviderMailGateway::_uid(const model::MessageKey& key) {
    return {key.uid()};
}

QCoro::Task<void> ProviderMailGateway::_storeFlag(imap::ImapClient& client, QString accountId,
                                                  model::MessageKey key, QByteArray flag, bool add) {
    auto selecting = _select(client, key.folderPath(), accountId, key);
    co_await std::move(selecting);
    auto storing = client.uidStore(
        _uid(key), add ? imap::ImapClient::FlagChange::Add : imap::ImapClient::FlagChange::Remove, {flag});
    co_await std::move(storing);
}

QCoro::Task<void> ProviderMailGateway::_moveMessage(imap::ImapClient& client, QString accountId,
                                                    model::MessageKey key, QString target) {
    auto selecting = _select(client, key.folderPath(), accountId, key);
    co_await std::move(selecting);
    if (target.isEmpty() || target.size() > maxPathLength || model::hasControls(target) ||
        target == key.folderPath())
        throw MailFailure(chooseAnotherFolderText);
    // The message gets a new UID there; the caller's key is void from now on.
    auto moving = client.uidMove(_uid(key), target);
    co_await std::move(moving);
}

QCoro::Task<void> ProviderMailGateway::setSeen(model::MailAccount account, model::MessageKey key, bool seen) {
    const QString id = account.id();
    auto storing = _run<void>(std::move(account), [id, key, seen](imap::ImapClient& c) {
        return _storeFlag(c, id, key, "\\Seen", seen);
    });
    co_await std::move(storing);
}

QCoro::Task<void> ProviderMailGateway::setStarred(model::MailAccount account, model::MessageKey key,
                                                  bool starred) {
    const QString id = account.id();
    auto storing = _run<void>(std::move(account), [id, key, starred](imap::ImapClient& c) {
        return _storeFlag(c, id, key, "\\Flagged", starred);
    });
    co_await std::move(storing);
}

QCoro::Task<void> ProviderMailGateway::move(model::MailAccount account, model::MessageKey key,
                                            QString targetFolderPath) {
    const QString id = account.id();
    auto moving = _run<void>(std::move(account), [id, key, targetFolderPath](imap::ImapClient& c) {
        return _moveMessage(c, id, key, targetFolderPath);
    });
    co_await std::move(moving);
}

QCoro::Task<void> ProviderMailGateway::saveDraft(model::MailAccount account, model::ComposeDraft draft) {
    // A draft that fails a check never gets as far as the network.
    const mime::BuiltMessage built = _build(account, draft);
    try {
        auto saving = _fileCopy(std::move(account), model::FolderKind::drafts, noDraftsFolderText,
                                built.rendered, built.messageId, "\\Draft");
        co_await std::move(saving);
    } catch (const MailFailure& f) {
        // The line's own text speaks of loading mail; this was a save.
        if (f.message() == connectionFailureText)
            throw MailFailure(draftNotSavedText);
        throw;
    }
}

} // namespace vostel::services
