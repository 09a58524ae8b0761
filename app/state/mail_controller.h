// The one observable state behind every screen: accounts, the current view and its merged rows,
// per-account paging and problems, folders, the opened message, and the generation counters and
// write tracking that keep late or overlapping work from overwriting newer state.
// `changed` is emitted after every visible change; listeners read the state again.
#pragma once

#include "app/async/shared_future.h"
#include "app/async/tasks.h"
#include "app/model/mail_models.h"
#include "app/services/account_vault/account_vault.h"
#include "app/services/mail_gateway/mail_gateway.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QSet>

#include <memory>
#include <optional>

namespace vostel::state {

inline constexpr const char* fallbackProblem =
    "Mail is unavailable right now. Check your connection and try again.";
inline constexpr const char* waitForAccount = "Wait for this account\u2019s current action to finish.";

class MailController : public QObject {
    Q_OBJECT
public:
    MailController(services::MailGateway& gateway, services::SecureAccountVault& vault,
                   QObject* parent = nullptr);

    // Readable by screens: the reader pane downloads attachments through it.
    services::MailGateway& gateway;

    // ---- Fields screens read ----
    const QHash<QString, QString>& accountErrors() const { return _accountErrors; }
    const QSet<model::MessageKey>& pendingKeys() const { return _pendingKeys; }
    std::uint64_t openGeneration() const { return _openGeneration; }
    const std::optional<QString>& activeAccountId() const { return _activeAccountId; }
    const QString& folderPath() const { return _folderPath; }
    const QString& folderName() const { return _folderName; }
    const QString& query() const { return _query; }
    model::MailFilter filter() const { return _filter; }
    bool initialized() const { return _initialized; }
    // The stored account list exists but cannot be read on this device (not: storage is down).
    bool storedAccountsUnreadable() const { return _storedAccountsUnreadable; }
    // Set once by initialize (also when the stored accounts could not be read).
    async::SharedFuture<void> ready() const { return _ready.future(); }
    bool loading() const { return _loading; }
    bool loadingMore() const { return _loadingMore; }
    bool opening() const { return _opening; }
    const std::optional<QString>& notice() const { return _notice; }
    const std::optional<QString>& openError() const { return _openError; }
    const std::optional<QString>& status() const { return _status; }
    const std::optional<model::MessageSummary>& openedSummary() const { return _openedSummary; }
    const std::optional<model::MessageBody>& openedBody() const { return _openedBody; }
    const QList<model::MessageSummary>& openedThread() const { return _openedThread; }

    // ---- Getters ----
    QList<model::MailAccount> accounts() const { return _accounts; }
    QList<model::MessageSummary> messages() const { return _messages; }
    // The messages grouped into conversations, newest first. Grouped again only after the rows
    // changed; a flag change keeps the grouping and swaps the changed row in place.
    const QList<model::ThreadPreview>& threads() const;
    bool hasMore() const;
    // Some rows shown are from an earlier refresh, because the last one failed for their account
    // (the notice says why); the next refresh tries again.
    bool outOfDate() const { return !_outOfDate.isEmpty(); }
    std::optional<model::MailAccount> activeAccount() const;
    QList<model::MailFolder> currentFolders() const;
    std::optional<model::MailAccount> accountFor(const QString& accountId) const;
    // Whether the account has a write in flight.
    bool busy(const QString& accountId) const { return _writes.contains(accountId); }

    // ---- Listing ----
    QCoro::Task<void> refresh();
    QCoro::Task<void> loadMore();
    QCoro::Task<void> setFilter(model::MailFilter filter);
    QCoro::Task<void> submitSearch(QString text);
    QCoro::Task<void> chooseFolder(model::MailFolder folder);
    void backToList();
    void clearNotice();
    QCoro::Task<QList<model::MailFolder>> foldersFor(model::MessageSummary summary);

    // ---- Message actions ----
    QCoro::Task<void> openMessage(model::MessageSummary summary);
    QCoro::Task<void> openThread(model::ThreadPreview thread);
    void markOpenedRead(const model::MessageKey& key, std::uint64_t generation);
    QCoro::Task<void> setSeen(model::MessageSummary summary, bool seen, bool silent = false);
    QCoro::Task<void> setStarred(model::MessageSummary summary, bool starred);
    QCoro::Task<void> moveMessage(model::MessageSummary summary, model::MailFolder folder);
    QCoro::Task<void> trash(model::MessageSummary summary);
    // Whether Delete removes this message for good: it lies in its account's Trash or Junk.
    bool deletesForGood(const model::MessageSummary& summary) const;
    QCoro::Task<void> deleteForGood(model::MessageSummary summary);
    // The keys of every message in the folder now, so a confirmation can name their count.
    QCoro::Task<QList<model::MessageKey>> folderKeys(model::MailFolder folder);
    // Deletes these messages of the folder for good (the ones a confirmation counted, no others).
    QCoro::Task<void> emptyFolder(model::MailFolder folder, QList<model::MessageKey> keys);
    QCoro::Task<void> saveDraft(model::ComposeDraft draft);
    // A message of a Drafts folder as a draft to continue in the composer; failures reach the caller.
    QCoro::Task<model::ComposeDraft> openDraft(model::MessageSummary summary);
    // Whether the message lies in its account's Drafts folder (it opens in the composer).
    bool isDraft(const model::MessageSummary& summary) const;
    QCoro::Task<model::SendReceipt> send(model::ComposeDraft draft);

    // ---- Accounts ----
    QCoro::Task<void> initialize();
    QCoro::Task<void> addAccount(QString email, QString label, QString password);
    // After the user confirmed: removes the unreadable account list (only while it is still
    // unreadable) so accounts can be added again. Failures reach the caller.
    QCoro::Task<void> removeUnreadableAccounts();
    QCoro::Task<void> reconnect(model::MailAccount account, QString password);
    QCoro::Task<void> removeAccount(model::MailAccount account);
    QCoro::Task<void> chooseAccount(std::optional<QString> accountId);

Q_SIGNALS:
    void changed();

private:
    enum class Change { seen, starred, move, erase };
    std::optional<model::FolderKind> _kindOf(const model::MessageSummary& summary) const;
    QList<model::MailAccount> _targets() const;
    QString _listedFolder() const;
    QString _viewSignature(const QList<model::MailAccount>& targets) const;
    static QString _problemText(std::exception_ptr error);
    QCoro::Task<void> _refreshTarget(model::MailAccount account, std::uint64_t generation, QString folder,
                                     model::MailFilter filter, QString query);
    QCoro::Task<void> _loadMoreTarget(model::MailAccount account, std::uint64_t generation, QString folder,
                                      model::MailFilter filter, QString query);
    QCoro::Task<void> _loadFolders(model::MailAccount account, std::uint64_t generation);
    QCoro::Task<void> _applyChange(model::MessageSummary summary, Change change, bool flag,
                                   model::MailFolder folder, bool silent);
    // Applies `changes` to every held copy of the message's row. Each copy is changed in place, so a
    // caller's older summary cannot undo a flag another change has set meanwhile.
    QCoro::Task<void> _removeFromVault(model::MailAccount account);
    void _changeRow(const model::MessageKey& key, model::MessageSummary::FlagChanges changes);
    // The saved draft a continued draft replaced or became: its rows go, and the reader closes on it.
    void _dropReplacedDraft(const std::optional<model::MessageKey>& key);
    void _watchOpenFolder();
    void _stopWatch();
    void _mergeChanges(std::uint64_t generation, services::FolderChanges changes);
    void _beginWrite(const QString& accountId);
    void _endWrite(const QString& accountId);
    void _resetView();
    bool _exists(const QString& accountId) const { return accountFor(accountId).has_value(); }

    services::SecureAccountVault& _vault;
    // The vault rewrites its whole list on add and remove; two at once could lose one change, so
    // they run one after another in call order.
    async::SerialQueue<int> _listChanges;
    QList<model::MailAccount> _accounts;
    QList<model::MessageSummary> _messages;
    // threads() of the rows in _groupedFrom; stale once _messages no longer shares their storage
    // (every change of _messages detaches it from this copy).
    mutable QList<model::MessageSummary> _groupedFrom;
    mutable QList<model::ThreadPreview> _threads;
    QHash<QString, QList<model::MailFolder>> _folders;
    QHash<QString, QString> _accountErrors;
    QHash<QString, int> _pages;
    QHash<QString, bool> _hasMoreByAccount;
    // What the rows describe (accounts, folder, filter, search): a refresh of the same view keeps
    // each account's rows until its new first page replaces them, and keeps them when it fails.
    QString _shownView;
    QHash<QString, QString> _outOfDate; // account id -> why its rows could not be refreshed
    QSet<model::MessageKey> _pendingKeys;
    QHash<QString, int> _writes;
    std::uint64_t _listGeneration = 0;
    std::uint64_t _openGeneration = 0;
    std::optional<std::uint64_t> _markedReadGeneration;
    std::optional<QString> _activeAccountId;
    QString _folderPath = QStringLiteral("INBOX");
    QString _folderName = QStringLiteral("Inbox");
    QString _query;
    model::MailFilter _filter = model::MailFilter::all;
    bool _initialized = false;
    bool _storedAccountsUnreadable = false;
    async::Completer<void> _ready;
    bool _loading = false;
    bool _loadingMore = false;
    bool _opening = false;
    std::optional<QString> _notice;
    std::optional<QString> _openError;
    std::optional<QString> _status;
    // The open folder of the active account, watched for changes made anywhere; its reports are
    // merged into the rows (new mail, flags, expunges) without touching the reader.
    std::shared_ptr<services::FolderWatch> _watch;
    QString _watchedView; // account id and folder path
    std::uint64_t _watchGeneration = 0;
    std::optional<model::MessageSummary> _openedSummary;
    std::optional<model::MessageBody> _openedBody;
    QList<model::MessageSummary> _openedThread;
};

} // namespace vostel::state
