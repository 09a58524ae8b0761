// ProviderMailGateway: the one place that speaks IMAP and SMTP to the provider. One IMAP connection
// per account, a strict queue of actions per account, and before every action a fresh grant from
// the admission service and the password from the vault.
//
// Operations of the gateway live in several files: this spine and the session queue
// (provider_mail_gateway.cpp), folders (mail_folders.cpp), listing (mail_listing.cpp), reading
// (mail_gateway_read.cpp), message changes and drafts (mail_gateway_changes.cpp) and sending
// (mail_gateway_send.cpp). Each mailbox operation is an action handed to _run.
#pragma once

#include "mail_folders.h"
#include "mail_gateway.h"

#include "app/async/shared_future.h"
#include "app/net/imap/imap_client.h"
#include "app/net/mime/mime_build.h"
#include "app/net/smtp/smtp_client.h"
#include "app/services/account_vault/account_vault.h"
#include "app/services/admission/admission_service.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vostel::services {

// Where and how the gateway connects. The defaults are the application's; tests shorten the time
// limits or point at a scripted server.
struct GatewaySettings {
    QString host = QStringLiteral(VOSTEL_MAIL_HOST);
    quint16 port = 993;
    std::chrono::milliseconds connectLimit{std::chrono::seconds(20)};
    std::chrono::milliseconds writeLimit{std::chrono::seconds(20)};
    std::chrono::milliseconds responseLimit{std::chrono::seconds(30)};
    // How long an action may go without a byte moving on its line; in all it may take this long,
    // plus transferTimePerChunk per 64 KB for the transfers that say their size (APPEND, a part).
    std::chrono::milliseconds actionLimit{std::chrono::seconds(40)};
    std::chrono::milliseconds transferTimePerChunk{std::chrono::seconds(1)};
    // A line idle for longer than this is proven with a NOOP, answered within lineCheckLimit,
    // before it carries an action (it may have gone half-open meanwhile: a sleep, a NAT time-out).
    std::chrono::milliseconds lineCheckAfter{std::chrono::seconds(60)};
    std::chrono::milliseconds lineCheckLimit{std::chrono::milliseconds(1500)};
    // Folder watches: IDLE is issued again this often (servers may end a longer one), a server
    // without IDLE is checked this often, and a watch whose line failed tries again after
    // watchRetry, doubling up to watchRetryMax.
    std::chrono::milliseconds idleReissue{std::chrono::minutes(25)};
    std::chrono::milliseconds pollInterval{std::chrono::minutes(2)};
    std::chrono::milliseconds watchRetry{std::chrono::seconds(2)};
    std::chrono::milliseconds watchRetryMax{std::chrono::seconds(60)};

    // Sending: SMTP at the mail host with TLS from the first byte, the webmail host as EHLO name.
    QString smtpHost = QStringLiteral(VOSTEL_MAIL_HOST);
    quint16 smtpPort = 465;
    QString smtpClientDomain = QStringLiteral(VOSTEL_WEBMAIL_HOST);
    std::chrono::milliseconds smtpConnectLimit{std::chrono::seconds(20)};
    // Connect to final reply for a small message, and how long any one step may go without a byte
    // moving. A message is given smtpTimePerChunk more per 64 KB of its size on top.
    std::chrono::milliseconds smtpTransactionLimit{std::chrono::seconds(50)};
    std::chrono::milliseconds smtpTimePerChunk{std::chrono::seconds(1)};
    std::chrono::milliseconds smtpDisconnectLimit{std::chrono::seconds(3)};
};

namespace detail {

using ErasedAction = std::function<QCoro::Task<void>(std::shared_ptr<imap::ImapClient>)>;

// What the listing of one folder keeps between its pages, so that later pages continue where the
// earlier ones ended even when mail arrived or left meanwhile.
struct ListingState {
    QString path;
    QString program; // which filter and search the pages belong to
    qint64 uidValidity = 0;
    int pagesServed = 0;
    // Sorted paging (SORT, or a search): every matching UID in display order, newest first. Kept
    // as 32-bit UIDs (IMAP UIDs are 32-bit): 400 KB for a folder of 100,000 messages.
    bool ordered = false;
    std::vector<quint32> order;
    // Sequence paging: the lowest UID that any page listed, where the next page ends.
    qint64 lowestListed = 0;
    bool reachedFirst = false; // a page went down to sequence number 1: nothing is left below

    bool continues(const QString& p, const QString& prog, int page) const {
        return path == p && program == prog && pagesServed == page - 1 && uidValidity > 0;
    }
};

// Whether an action only reads: a read that failed on a timed-out or closed line is run once more
// on a new line; a write never is (it may have taken effect).
enum class ActionKind { read, write };

// One account's connection and queue.
struct AccountSession {
    std::shared_ptr<imap::ImapClient> client;         // null until first use and after a transport failure
    std::chrono::steady_clock::time_point lastUsed{}; // when the line last carried an action
    bool closed = false; // set when the session is removed; queued actions then fail
    std::shared_ptr<ListingState> listing = std::make_shared<ListingState>();

    // Runs `action` after every action queued before it; its result or error goes to the returned
    // future only, so one failed action never holds up the next.
    async::SharedFuture<void> run(std::function<QCoro::Task<void>()> action);

private:
    async::SharedFuture<void> _tail = async::SharedFuture<void>::ready();
};

struct WatchState; // mail_watch.cpp

// Keeps the client alive for as long as the action runs, even after a time-out abandoned it.
template <typename T>
QCoro::Task<void> invokeAction(std::function<QCoro::Task<T>(imap::ImapClient&)> action,
                               std::shared_ptr<imap::ImapClient> client,
                               std::shared_ptr<std::optional<T>> out) {
    auto task = action(*client);
    *out = co_await std::move(task);
}

inline QCoro::Task<void> invokeVoidAction(std::function<QCoro::Task<void>(imap::ImapClient&)> action,
                                          std::shared_ptr<imap::ImapClient> client) {
    auto task = action(*client);
    co_await std::move(task);
}

} // namespace detail

class ProviderMailGateway : public MailGateway {
public:
    static const QString inactiveText;   // "This account is no longer active."
    static const QString noPasswordText; // "Sign in to this mailbox again."
    static const QString
        accessChangedText; // "Mailbox access changed. Remove this account and sign in again."
    static const QString loginRejectedText;       // "Mailbox sign-in was not accepted. Sign in again."
    static const QString connectionFailureText;   // "Mail could not be loaded. Check your connection and ..."
    static const QString stalledText;             // a time-out: names the connection, not the password
    static const QString enterPasswordText;       // "Enter the mailbox password."
    static const QString pageOutOfRangeText;      // "Refresh the folder to continue."
    static const QString badSearchText;           // "Use a shorter search without line breaks."
    static const QString chooseAnotherFolderText; // "Choose another folder."
    static const QString noDraftsFolderText;      // "No Drafts folder was found."
    static const QString draftNotSavedText;       // "The draft could not be saved. ..."
    static const QString noRecipientText;         // "Add at least one recipient."
    static const QString sendNotStartedText;      // "Sending could not start. Check your connection and ..."
    static const QString sendStoppedText;         // cut before the final ".": "... Nothing was sent. ..."
    static const QString noUidExpungeText;        // the server cannot remove single messages for good
    static const QString noSentFolderText;        // "Sent folder unavailable." (never reaches the caller)

    static constexpr int pageSize = 30;
    static constexpr int maxPage = 1000;
    static constexpr int maxPathLength = 1024;
    static constexpr int maxQueryLength = 256;
    static constexpr int maxReferences = 30;
    static const QByteArray listFetchItems;
    // Transfers are given their time limit per this many bytes on top of the fixed one.
    static constexpr qsizetype transferChunkBytes = 64 * 1024;

    // What the user reads when the server refused a submission: the refused recipients (or the
    // sender, or the message) with the server's reply, and that nothing was sent.
    static QString refusalText(const QString& from, const smtp::SmtpSubmission& outcome);

    ProviderMailGateway(AdmissionService& admission, AccountVault& vault, GatewaySettings settings = {});
    ~ProviderMailGateway() override;

    QCoro::Task<void> verifyAccount(model::MailAccount account) override;
    QCoro::Task<void> signOut(model::MailAccount account) override;
    QCoro::Task<void> closeAccount(QString accountId) override;
    QCoro::Task<void> closeAll() override;

    QCoro::Task<QList<model::MailFolder>> folders(model::MailAccount account) override;
    QCoro::Task<model::MailPage> list(model::MailAccount account, QString folderPath,
                                      model::MailFilter filter, QString query, int page = 1) override;

    QCoro::Task<model::MessageBody> read(model::MailAccount account, model::MessageKey key) override;
    QCoro::Task<QByteArray> download(model::MailAccount account, model::RemoteAttachment attachment) override;
    QCoro::Task<void> setSeen(model::MailAccount account, model::MessageKey key, bool seen) override;
    QCoro::Task<void> setStarred(model::MailAccount account, model::MessageKey key, bool starred) override;
    QCoro::Task<void> move(model::MailAccount account, model::MessageKey key,
                           QString targetFolderPath) override;
    QCoro::Task<QList<model::MessageKey>> folderKeys(model::MailAccount account, QString folderPath) override;
    QCoro::Task<void> deleteForGood(model::MailAccount account, QList<model::MessageKey> keys) override;
    QCoro::Task<void> saveDraft(model::MailAccount account, model::ComposeDraft draft) override;
    QCoro::Task<model::ComposeDraft> openDraft(model::MailAccount account, model::MessageKey key) override;
    QCoro::Task<model::SendReceipt> send(model::MailAccount account, model::ComposeDraft draft) override;
    std::shared_ptr<FolderWatch> watch(model::MailAccount account, QString folderPath,
                                       std::function<void(FolderChanges)> onChanges,
                                       std::function<bool()> pollWanted) override;

    // One list row from a fetched message of the selected folder. StaleMailbox when the message
    // has no UID or the folder no UID validity.
    static model::MessageSummary projectMessageSummary(const model::MailAccount& account,
                                                       const imap::SelectedFolder& folder,
                                                       const imap::FetchedMessage& message);

    // Whether the account has a session (for tests and shutdown checks).
    bool hasSession(const QString& accountId) const;

private:
    friend class ProviderMailGatewayProbe; // tests reach the internal steps through it

    template <typename T> using Action = std::function<QCoro::Task<T>(imap::ImapClient&)>;

    struct Authorization {
        MailboxAdmission grant;
        QString password;
    };

    // Queues the action on the account's session (made on first use) and runs it there behind a
    // fresh grant, on a connected and logged-in client, within the action limit. MailFailure passes
    // through and keeps the connection; any other failure drops it and becomes
    // connectionFailureText.
    // `transferBytes` is the size of what the action moves, for the time cap of long transfers.
    template <typename T>
    QCoro::Task<T> _run(model::MailAccount account, Action<T> action, qint64 transferBytes = 0,
                        detail::ActionKind kind = detail::ActionKind::write) {
        if constexpr (std::is_void_v<T>) {
            detail::ErasedAction erased = [action =
                                               std::move(action)](std::shared_ptr<imap::ImapClient> client) {
                return detail::invokeVoidAction(action, std::move(client));
            };
            auto running = _runErased(std::move(account), std::move(erased), transferBytes, kind);
            co_await std::move(running);
        } else {
            auto result = std::make_shared<std::optional<T>>();
            detail::ErasedAction erased = [action = std::move(action),
                                           result](std::shared_ptr<imap::ImapClient> client) {
                return detail::invokeAction<T>(action, std::move(client), result);
            };
            auto running = _runErased(std::move(account), std::move(erased), transferBytes, kind);
            co_await std::move(running);
            co_return std::move(**result);
        }
    }

    QCoro::Task<void> _runErased(model::MailAccount account, detail::ErasedAction action,
                                 qint64 transferBytes, detail::ActionKind kind);
    QCoro::Task<void> _step(std::shared_ptr<detail::AccountSession> session, model::MailAccount account,
                            detail::ErasedAction action, qint64 transferBytes, detail::ActionKind kind);
    // A logged-in client for the session, made anew when it has none or its line ended.
    QCoro::Task<void> _connect(std::shared_ptr<detail::AccountSession> session, model::MailAccount account,
                               QString password);
    QCoro::Task<Authorization> _authorize(model::MailAccount account);
    // The watch's life: connect, follow the folder, report, reconnect after failures, until stopped.
    QCoro::Task<void> _watchLoop(std::shared_ptr<detail::WatchState> watch);
    QCoro::Task<void> _openWatch(std::shared_ptr<detail::WatchState> watch, QString password);
    QCoro::Task<FolderChanges> _watchUpdates(std::shared_ptr<detail::WatchState> watch, bool resync);
    void _stopWatches(const QString& accountId);
    std::shared_ptr<detail::AccountSession> _sessionFor(const QString& accountId);

    // Selects the folder and proves, with a key, that it is still the folder the key came from.
    static QCoro::Task<imap::SelectedFolder> _select(imap::ImapClient& client, QString path,
                                                     QString accountId,
                                                     std::optional<model::MessageKey> key = std::nullopt);
    // The search program for the filter and query; MailFailure badSearchText for a query that
    // is too long or holds a control character.
    static imap::SearchKey _searchCriteria(const QString& query, model::MailFilter filter);
    // One page of the folder, newest first. Where the server sorts (SORT), or with criteria, the
    // matching UIDs are put in order once per listing and later pages go through that order;
    // otherwise by sequence numbers, each later page ending below the lowest UID listed so far.
    static QCoro::Task<model::MailPage> _listPage(imap::ImapClient& client, model::MailAccount account,
                                                  QString path, std::optional<imap::SearchKey> criteria,
                                                  QString program, int page,
                                                  std::shared_ptr<detail::ListingState> state);

    // The draft as the one rendered message that is sent and filed; build failures are MailFailure.
    static mime::BuiltMessage _build(const model::MailAccount& account, const model::ComposeDraft& draft);
    static QStringList _addresses(const QString& text);
    static QList<qint64> _uid(const model::MessageKey& key);
    static QCoro::Task<void> _storeFlag(imap::ImapClient& client, QString accountId, model::MessageKey key,
                                        QByteArray flag, bool add);
    static QCoro::Task<void> _moveMessage(imap::ImapClient& client, QString accountId, model::MessageKey key,
                                          QString target);
    // What an APPEND got as far as: once it may have stored the message, a lost answer has to be
    // checked before it is reported.
    struct AppendAttempt {
        QString path;
        bool mayHaveStored = false;
    };
    // APPENDs the message with the flag to the account's one folder of the role (MailFailure
    // missingText when there is none).
    static QCoro::Task<void> _appendToRole(imap::ImapClient& client, model::FolderKind role,
                                           QString missingText, QByteArray message, QByteArray flag,
                                           std::shared_ptr<AppendAttempt> attempt);
    // Whether the folder holds a message with this Message-ID (UID SEARCH HEADER).
    static QCoro::Task<bool> _holdsMessageId(imap::ImapClient& client, QString path, QString messageId);
    // Appends a copy as one action; when the answer was lost, looks for the copy by its Message-ID
    // and fails only when it is not there. Never appends twice.
    QCoro::Task<void> _fileCopy(model::MailAccount account, model::FolderKind role, QString missingText,
                                QByteArray rendered, QString messageId, QByteArray flag);
    // Removes a saved draft by UID: flagged \Deleted and expunged by UID where the server has
    // UIDPLUS, else moved to Trash.
    // UID STORE \Deleted then UID EXPUNGE of exactly these UIDs in the selected folder; false
    // (nothing sent) when the server lacks UIDPLUS.
    static QCoro::Task<bool> _expungeUids(imap::ImapClient& client, QList<qint64> uids);
    static QCoro::Task<QList<model::MessageKey>> _keysOf(imap::ImapClient& client, QString accountId,
                                                         QString path);
    static QCoro::Task<void> _eraseMessages(imap::ImapClient& client, QString accountId,
                                            QList<model::MessageKey> keys);
    static QCoro::Task<void> _removeDraft(imap::ImapClient& client, QString accountId, model::MessageKey key);
    QCoro::Task<void> _discardDraft(model::MailAccount account, model::MessageKey key);
    // The whole stored message of a key, after proving the folder still matches it.
    static QCoro::Task<QByteArray> _fetchWhole(imap::ImapClient& client, model::MessageKey key,
                                               QString accountId);
    QCoro::Task<void> _discardDraftQuietly(model::MailAccount account, model::MessageKey key);
    // Adds \Answered to the message replied to, or $Forwarded where the folder takes keywords.
    static QCoro::Task<void> _markAnswered(imap::ImapClient& client, QString accountId, model::MessageKey key,
                                           bool forwarded);
    QCoro::Task<void> _afterConfirmedSend(model::MailAccount account,
                                          std::optional<model::MessageKey> draftKey,
                                          std::optional<model::MessageKey> answers, bool forwarding);
    QCoro::Task<bool> _fileSent(model::MailAccount account, QByteArray rendered, QString messageId);
    std::shared_ptr<model::SentCopy> _startSentCopy(const model::MailAccount& account,
                                                    const mime::BuiltMessage& built);

    AdmissionService& _admission;
    AccountVault& _vault;
    GatewaySettings _settings;
    // In the order sessions were made: closeAll closes them in that order.
    std::vector<std::pair<QString, std::shared_ptr<detail::AccountSession>>> _sessions;
    QHash<QString, QString> _generations;
    std::vector<std::weak_ptr<detail::WatchState>> _watches;
};

} // namespace vostel::services
