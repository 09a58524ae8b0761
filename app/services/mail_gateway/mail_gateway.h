// The mailbox operations the rest of the application asks of the gateway. The controller and the
// reader pane hold a MailGateway&, so tests can hand them a double; ProviderMailGateway is the
// implementation that speaks IMAP and SMTP to the provider.
//
// Every operation is asynchronous. Failures meant for the user are model::MailFailure (or one of its
// subtypes) and carry the text to show; the gateway turns every other failure of an action into
// its one connection text before it reaches the caller.
#pragma once

#include "app/model/mail_models.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <utility>

namespace vostel::services {

// What changed in a watched folder since its last report.
struct FolderChanges {
    QList<model::MessageSummary> arrived; // new messages, as list rows
    QList<std::pair<model::MessageKey, model::MessageSummary::FlagChanges>> flagged;
    QList<model::MessageKey> expunged;

    bool isEmpty() const { return arrived.isEmpty() && flagged.isEmpty() && expunged.isEmpty(); }
};

// A folder being watched; dropping the handle (or stop()) ends the watch and its connection.
class FolderWatch {
public:
    virtual ~FolderWatch() = default;
    virtual void stop() = 0;
    // False once stopped, or ended by the gateway (account closed, access withdrawn).
    virtual bool active() const = 0;
    // Whether changes are being followed right now (the folder is open on the watch's line).
    virtual bool live() const { return false; }
};

class MailGateway {
public:
    virtual ~MailGateway() = default;

    // Full webmail sign-in for the account, then an IMAP login: used when an account is added or
    // reconnected.
    virtual QCoro::Task<void> verifyAccount(model::MailAccount account) = 0;
    // Ends the account's IMAP session and signs out of webmail.
    virtual QCoro::Task<void> signOut(model::MailAccount account) = 0;
    // Drops the account's session; actions still queued for it fail.
    virtual QCoro::Task<void> closeAccount(QString accountId) = 0;
    // closeAccount for every account with a session (application shutdown).
    virtual QCoro::Task<void> closeAll() = 0;

    // The account's selectable folders with their roles, sorted by role then name.
    virtual QCoro::Task<QList<model::MailFolder>> folders(model::MailAccount account) = 0;
    // One page (30 rows, newest first) of a folder, narrowed by filter and search text. Pages
    // count from 1.
    virtual QCoro::Task<model::MailPage> list(model::MailAccount account, QString folderPath,
                                              model::MailFilter filter, QString query, int page = 1) = 0;

    // Watches one folder on a connection of its own, under the same grant checks as every action,
    // and reports changes made anywhere (new mail, flags, expunges) to `onChanges`. With IDLE the
    // server tells at once; without it the folder is checked every two minutes while `pollWanted`
    // answers true. None when this gateway cannot watch.
    virtual std::shared_ptr<FolderWatch> watch(model::MailAccount account, QString folderPath,
                                               std::function<void(FolderChanges)> onChanges,
                                               std::function<bool()> pollWanted) {
        (void)account, (void)folderPath, (void)onChanges, (void)pollWanted;
        return nullptr;
    }

    // Opens a message: its text (HTML sanitized) and its attachment list.
    virtual QCoro::Task<model::MessageBody> read(model::MailAccount account, model::MessageKey key) = 0;
    // The decoded bytes of one attachment.
    virtual QCoro::Task<QByteArray> download(model::MailAccount account,
                                             model::RemoteAttachment attachment) = 0;

    virtual QCoro::Task<void> setSeen(model::MailAccount account, model::MessageKey key, bool seen) = 0;
    virtual QCoro::Task<void> setStarred(model::MailAccount account, model::MessageKey key, bool starred) = 0;
    virtual QCoro::Task<void> move(model::MailAccount account, model::MessageKey key,
                                   QString targetFolderPath) = 0;
    // The keys of every message the folder holds now, oldest first.
    virtual QCoro::Task<QList<model::MessageKey>> folderKeys(model::MailAccount account,
                                                             QString folderPath) = 0;
    // Removes these messages (all of one folder) for good: flagged \Deleted and expunged by their
    // UIDs only. A server without UIDPLUS gets nothing changed and a MailFailure saying so.
    virtual QCoro::Task<void> deleteForGood(model::MailAccount account, QList<model::MessageKey> keys) = 0;
    // Appends the draft as a new message to the account's Drafts folder; a draft that continues a
    // saved one (draftKey) then removes that older copy.
    virtual QCoro::Task<void> saveDraft(model::MailAccount account, model::ComposeDraft draft) = 0;
    // A saved draft as the composer edits it: recipients, subject, text and attachments, with
    // draftKey set to the key.
    virtual QCoro::Task<model::ComposeDraft> openDraft(model::MailAccount account, model::MessageKey key) = 0;
    // Sends over SMTP, then files a copy in Sent (reported in the receipt, never a failure).
    virtual QCoro::Task<model::SendReceipt> send(model::MailAccount account, model::ComposeDraft draft) = 0;
};

} // namespace vostel::services
