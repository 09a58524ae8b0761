// Message changes (read state, star, move) and saving drafts. Each is one action of _run that first
// proves with the message's key that the folder is still the one it was listed from.
#include "provider_mail_gateway.h"

#include "app/net/mime/draft_reading.h"

namespace vostel::services {

using model::MailFailure;
using model::StaleMailbox;

// Each public operation wraps one helper coroutine in a single _run action, and the helper selects
// the folder before it sends any UID command, because UIDs have a meaning only inside the selected
// folder. Deleting messages and removing an old draft share _expungeUids but differ in what they
// do when it answers false. Saving a draft takes two actions in a fixed order: the new copy is
// filed first, then the one it replaces is discarded. openDraft is the way back, from stored
// message to an editable draft that remembers its key.
const QString ProviderMailGateway::chooseAnotherFolderText = QStringLiteral("Choose another folder.");
const QString ProviderMailGateway::noDraftsFolderText = QStringLiteral("No Drafts folder was found.");
const QString ProviderMailGateway::noUidExpungeText =
    QStringLiteral("This server cannot delete single messages for good, so nothing was deleted. Delete it "
                   "in webmail instead.");
const QString ProviderMailGateway::draftNotSavedText =
    QStringLiteral("The draft could not be saved. Check your connection and try again.");

QList<qint64> ProviderMailGateway::_uid(const model::MessageKey& key) {
    return {key.uid()};
}

// Shared by setSeen and setStarred. The change names a single flag to add or remove, so the
// message's other flags stay as they are.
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
    // The folder is opened before the target is checked, so a stale key is reported first even
    // when the target is bad too.
    auto selecting = _select(client, key.folderPath(), accountId, key);
    co_await std::move(selecting);
    // Refuses an empty, overlong or control-character path, and the folder the message is already
    // in. The throw comes before uidMove, so a refused move leaves the message where it was.
    if (target.isEmpty() || target.size() > maxPathLength || model::hasControls(target) ||
        target == key.folderPath())
        throw MailFailure(chooseAnotherFolderText);
    // The message gets a new UID there; the caller's key is void from now on.
    auto moving = client.uidMove(_uid(key), target);
    co_await std::move(moving);
}

QCoro::Task<void> ProviderMailGateway::setSeen(model::MailAccount account, model::MessageKey key, bool seen) {
    // The id is copied out first because account is moved into _run on the next line. The lambda
    // captures copies, and the helper takes them by value, so its coroutine does not depend on the
    // lambda's captures while it is suspended.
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

// Needs the folder of these UIDs to be selected already. Returns false before anything is changed
// when the server lacks UIDPLUS, so a caller may still take another route or report that nothing
// happened.
QCoro::Task<bool> ProviderMailGateway::_expungeUids(imap::ImapClient& client, QList<qint64> uids) {
    auto asking = client.capabilities();
    const QSet<QByteArray> capabilities = co_await std::move(asking);
    if (!capabilities.contains("UIDPLUS"))
        co_return false;
    // Flag then expunge by UID: nothing else flagged deleted in the folder goes with them.
    auto flagging = client.uidStore(uids, imap::ImapClient::FlagChange::Add, {"\\Deleted"});
    co_await std::move(flagging);
    // The list is given away only here, since the flagging step above needs the same UIDs.
    auto expunging = client.uidExpunge(std::move(uids));
    co_await std::move(expunging);
    co_return true;
}

// Removes the copy for good where the server allows it, and otherwise moves it to Trash. The
// fallback can rely on the message being unflagged, because _expungeUids answers false before it
// stores anything.
QCoro::Task<void> ProviderMailGateway::_removeDraft(imap::ImapClient& client, QString accountId,
                                                    model::MessageKey key) {
    auto selecting = _select(client, key.folderPath(), accountId, key);
    co_await std::move(selecting);
    auto expunging = _expungeUids(client, _uid(key));
    if (co_await std::move(expunging))
        co_return;
    // A plain EXPUNGE could take other deleted messages with it: the old copy goes to Trash instead.
    auto listing = client.list();
    const QList<imap::ListedMailbox> mailboxes = co_await std::move(listing);
    const std::optional<imap::ListedMailbox> trash = findSystemMailbox(mailboxes, model::FolderKind::trash);
    // When the draft already lies in the folder that holds the trash role, a move would remove
    // nothing, so this counts as having no Trash.
    if (!trash || trash->path == key.folderPath())
        throw MailFailure(QStringLiteral("No Trash folder was found."));
    auto moving = client.uidMove(_uid(key), trash->path);
    co_await std::move(moving);
}

// Selects without an expected key, since a listing starts from a path alone. The keys take the
// path and UID validity of the folder as it was just opened, so later actions can be checked
// against that state.
QCoro::Task<QList<model::MessageKey>> ProviderMailGateway::_keysOf(imap::ImapClient& client,
                                                                   QString accountId, QString path) {
    auto selecting = _select(client, path, accountId);
    const imap::SelectedFolder folder = co_await std::move(selecting);
    QList<model::MessageKey> keys;
    // An empty folder is answered without a search.
    if (folder.exists == 0)
        co_return keys;
    auto searching = client.uidSearch("ALL");
    const QList<qint64> uids = co_await std::move(searching);
    // Keys keep the order of the search answer, and a UID that is not positive is dropped: an
    // answer of 0, 5, 9 gives keys for 5 and 9.
    for (qint64 uid : uids)
        if (uid > 0)
            keys << model::MessageKey(accountId, folder.path, *folder.uidValidity, uid);
    co_return keys;
}

QCoro::Task<void> ProviderMailGateway::_eraseMessages(imap::ImapClient& client, QString accountId,
                                                      QList<model::MessageKey> keys) {
    // keys.first() below needs a non-empty list, and with nothing to erase no folder has to be
    // opened.
    if (keys.isEmpty())
        co_return;
    QList<qint64> uids;
    // All keys are compared before the first command goes out. Two keys of the same folder with
    // UID validities 7 and 8 throw here, and neither message is touched.
    for (const model::MessageKey& k : keys) {
        // One folder, one UID validity: every key must match the first one's folder.
        if (k.folderPath() != keys.first().folderPath() || k.uidValidity() != keys.first().uidValidity())
            throw StaleMailbox();
        uids << k.uid();
    }
    auto selecting = _select(client, keys.first().folderPath(), accountId, keys.first());
    co_await std::move(selecting);
    auto expunging = _expungeUids(client, std::move(uids));
    // False means no flag was stored either, so the text's claim that nothing was deleted holds.
    if (!co_await std::move(expunging))
        throw MailFailure(noUidExpungeText);
}

QCoro::Task<QList<model::MessageKey>> ProviderMailGateway::folderKeys(model::MailAccount account,
                                                                      QString folderPath) {
    const QString id = account.id();
    auto listing = _run<QList<model::MessageKey>>(
        std::move(account), [id, folderPath](imap::ImapClient& c) { return _keysOf(c, id, folderPath); });
    co_return co_await std::move(listing);
}

QCoro::Task<void> ProviderMailGateway::deleteForGood(model::MailAccount account,
                                                     QList<model::MessageKey> keys) {
    const QString id = account.id();
    auto erasing = _run<void>(std::move(account),
                              [id, keys](imap::ImapClient& c) { return _eraseMessages(c, id, keys); });
    co_await std::move(erasing);
}

// An action of its own, separate from the one that filed the new copy, so its failure cannot undo
// or repeat the save.
QCoro::Task<void> ProviderMailGateway::_discardDraft(model::MailAccount account, model::MessageKey key) {
    const QString id = account.id();
    auto removing =
        _run<void>(std::move(account), [id, key](imap::ImapClient& c) { return _removeDraft(c, id, key); });
    co_await std::move(removing);
}

QCoro::Task<void> ProviderMailGateway::_discardDraftQuietly(model::MailAccount account,
                                                            model::MessageKey key) {
    // Every failure ends here, including a missing Trash folder. By this time the new draft is
    // stored, and an error would make a successful save look failed.
    try {
        auto discarding = _discardDraft(std::move(account), std::move(key));
        co_await std::move(discarding);
    } catch (...) {
        // The old copy stays: two copies of a draft lose nothing, none would.
    }
}

QCoro::Task<void> ProviderMailGateway::saveDraft(model::MailAccount account, model::ComposeDraft draft) {
    // A draft that fails a check never gets as far as the network.
    const mime::BuiltMessage built =
        mime::buildMessage(account, draft, QDateTime::currentDateTime(), mime::BuildPurpose::draft);
    // The message is built before this block, so a failure of the build reaches the caller with
    // its own text. Only failures of filing the copy are reworded.
    try {
        auto saving = _fileCopy(account, model::FolderKind::drafts, noDraftsFolderText, built.rendered,
                                built.messageId, "\\Draft");
        co_await std::move(saving);
    } catch (const MailFailure& f) {
        // The line's own text speaks of loading mail; this was a save.
        if (f.message() == connectionFailureText || f.message() == stalledText)
            throw MailFailure(draftNotSavedText);
        // Rethrows the original object, so its subtype and text survive, for example when there is
        // no Drafts folder.
        throw;
    }
    // Only once the new copy is safely in: the copy it replaces goes.
    if (draft.draftKey && draft.draftKey->accountId() == account.id()) {
        // A draft that came from another account keeps its old copy: that key's folder and UID
        // mean nothing in the account just saved to.
        auto discarding = _discardDraftQuietly(std::move(account), *draft.draftKey);
        co_await std::move(discarding);
    }
}

QCoro::Task<QByteArray> ProviderMailGateway::_fetchWhole(imap::ImapClient& client, model::MessageKey key,
                                                         QString accountId) {
    auto selecting = _select(client, key.folderPath(), accountId, key);
    co_await std::move(selecting);
    // PEEK fetches the whole message without setting \Seen, so opening a draft does not change its
    // read state.
    auto fetching = client.uidFetch({key.uid()}, "(UID BODY.PEEK[])");
    const QList<imap::FetchedMessage> fetched = co_await std::move(fetching);
    // A server may send FETCH data for other messages unasked, so both the UID and the section
    // must match. The empty section name stands for the complete message.
    for (const imap::FetchedMessage& m : fetched)
        if (m.uid == key.uid())
            if (const imap::FetchedSection* whole = m.section(""); whole && whole->data)
                co_return *whole->data;
    // No matching data means the message is no longer there under this UID, which is treated like
    // an outdated key.
    throw model::StaleMailbox();
}

QCoro::Task<model::ComposeDraft> ProviderMailGateway::openDraft(model::MailAccount account,
                                                                model::MessageKey key) {
    const QString id = account.id();
    auto fetching =
        _run<QByteArray>(account, [key, id](imap::ImapClient& c) { return _fetchWhole(c, key, id); });
    const QByteArray raw = co_await std::move(fetching);
    // Parsing happens after the action has ended, on the bytes already in hand.
    const mime::DraftContent content = mime::readDraft(raw);
    model::ComposeDraft draft(id, {.to = content.to,
                                   .cc = content.cc,
                                   .bcc = content.bcc,
                                   .subject = content.subject,
                                   .body = content.body,
                                   .replyToMessageId = content.inReplyTo,
                                   .references = content.references});
    draft.attachments = content.attachments;
    // This key is what lets the next saveDraft replace this copy instead of adding a second one.
    draft.draftKey = key;
    co_return draft;
}

} // namespace vostel::services
