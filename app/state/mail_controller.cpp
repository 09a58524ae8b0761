/*
 * Holds the state behind a mail window (accounts, listed rows, the opened message, notices) and
 * changes it through coroutines that await the gateway or the vault. Work that can be overtaken
 * takes a generation number before it waits and drops its result if the number has moved on: one
 * counter serves listings, one the opened message, one the folder watch. A QPointer taken before a
 * wait tells whether the controller still exists afterwards. Changes to messages are applied to
 * the local rows only after the gateway has accepted them. Views learn of new state through the
 * changed signal.
 */
#include "mail_controller.h"

#include "app/async/tasks.h"

#include <QGuiApplication>
#include <QPointer>

#include <algorithm>
#include <vector>

namespace vostel::state {

using model::MailAccount;
using model::MailFailure;
using model::MailFilter;
using model::MailFolder;
using model::MessageKey;
using model::MessageSummary;
using model::ThreadPreview;

namespace {
const QString refreshNotice =
    QStringLiteral("Your mail could not be refreshed. Check the accounts that need attention.");
const QString folderChanged = QStringLiteral("This folder changed. Pull to refresh it.");
const QString outOfDateNotice = QStringLiteral("This list is out of date. %1");
const QString chooseActiveAccount = QStringLiteral("Choose an active account.");
const QString savedAccountsUnsafe =
    QStringLiteral("Saved accounts could not be opened safely. Try restarting your device.");
const QString savedAccountsUnreadable =
    QStringLiteral("Saved accounts could not be opened on this device. Remove them and sign in again?");

// Newest first, as compareMessages orders them; each row's instant is read once, since converting
// a date for every comparison dominated sorting long lists.
void sortNewestFirst(QList<MessageSummary>& rows) {
    // Pairs of instant and old index are sorted instead of the rows. Instants 100, 300, 300 at
    // indexes 0, 1, 2 give the order 1, 2, 0: the stable sort leaves equal instants as they were.
    std::vector<std::pair<std::int64_t, qsizetype>> order;
    order.reserve(rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const auto& d = rows[i].date();
        // A row with no valid date counts as instant 0, so it sinks below everything dated after
        // the start of 1970.
        order.emplace_back(d && d->isValid() ? d->toMSecsSinceEpoch() : 0, i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    QList<MessageSummary> sorted;
    sorted.reserve(rows.size());
    for (const auto& [instant, index] : order)
        sorted.append(rows[index]);
    rows = std::move(sorted);
}

// The non-const begin() detaches a list that shares its data. A call on _messages can therefore
// make threads() group again even when no row matched.
template <typename List, typename Pred> void eraseWhere(List& list, Pred pred) {
    list.erase(std::remove_if(list.begin(), list.end(), pred), list.end());
}
} // namespace

MailController::MailController(services::MailGateway& gateway, services::SecureAccountVault& vault,
                               QObject* parent)
    : QObject(parent), gateway(gateway), _vault(vault) {}

// ---- Getters ------------------------------------------------------------------------------------

bool MailController::hasMore() const {
    // One account with a further page is enough; accounts without an entry count as having none.
    return std::any_of(_hasMoreByAccount.cbegin(), _hasMoreByAccount.cend(), [](bool v) { return v; });
}

std::optional<MailAccount> MailController::accountFor(const QString& accountId) const {
    for (const MailAccount& a : _accounts)
        if (a.id() == accountId)
            return a;
    return std::nullopt;
}

std::optional<MailAccount> MailController::activeAccount() const {
    // An id whose account is no longer in the list gives nullopt, just as no id at all does.
    return _activeAccountId ? accountFor(*_activeAccountId) : std::nullopt;
}

QList<MailFolder> MailController::currentFolders() const {
    // Empty until the account's folder list has been read once, as value() returns a default list
    // for a missing id.
    return _activeAccountId ? _folders.value(*_activeAccountId) : QList<MailFolder>();
}

QList<MailAccount> MailController::_targets() const {
    // No active account means the combined view, which lists every account.
    if (!_activeAccountId)
        return _accounts;
    QList<MailAccount> one;
    if (auto a = accountFor(*_activeAccountId))
        one << *a;
    return one;
}

QString MailController::_listedFolder() const {
    // A chosen path belongs to one account, so the combined view ignores it and lists each inbox.
    return _activeAccountId ? _folderPath : QStringLiteral("INBOX");
}

// Identifies what the list shows, so that refresh() can tell a reload of the same view from a
// switch to another one.
QString MailController::_viewSignature(const QList<MailAccount>& targets) const {
    QStringList parts;
    for (const MailAccount& a : targets)
        parts << a.id();
    parts << _listedFolder() << QString::number(int(_filter)) << _query;
    // The null character keeps neighbouring parts apart: "ab" with "c" and "a" with "bc" give
    // different signatures.
    return parts.join(QChar(0));
}

QString MailController::_problemText(std::exception_ptr error) {
    try {
        // Rethrowing is the way to look inside an exception_ptr. Only a MailFailure carries text
        // meant for the user; anything else gets the general message.
        std::rethrow_exception(error);
    } catch (const MailFailure& failure) {
        return failure.message();
    } catch (...) {
    }
    return QString::fromUtf8(fallbackProblem);
}

// ---- Listing ------------------------------------------------------------------------------------

QCoro::Task<void> MailController::refresh() {
    // Also closes the opened message, so every reload returns the user to the list.
    backToList();
    // From here on, listings, further pages and folder reads started under an earlier number drop
    // their results.
    const std::uint64_t generation = ++_listGeneration;
    // The view is copied before the first wait, because the members may change while the requests
    // run.
    const QList<MailAccount> targets = _targets();
    const QString folder = _listedFolder();
    const QString query = _query;
    const MailFilter filter = _filter;
    const QString view = _viewSignature(targets);
    _loading = true;
    // An overtaken loadMore() returns at its generation check without clearing this flag, so it is
    // cleared here.
    _loadingMore = false;
    _notice.reset();
    _status.reset();
    // Rows of another view go at once. When the same view is reloaded its rows stay visible until
    // each account's new first page replaces them.
    if (view != _shownView) {
        _shownView = view;
        _messages.clear();
        _pages.clear();
        _hasMoreByAccount.clear();
        _outOfDate.clear();
    }
    Q_EMIT changed();

    // The controller can be destroyed while the requests run; members may be touched afterwards
    // only if this pointer is still set.
    QPointer<MailController> self(this);
    std::vector<QCoro::Task<void>> work;
    // One task per account. _refreshTarget catches its own failures, so one unreachable account
    // does not cost the others their rows.
    for (const MailAccount& account : targets)
        work.push_back(_refreshTarget(account, generation, folder, filter, query));
    co_await async::whenAll(std::move(work));
    // A newer refresh owns the loading flags and the notice by now, so this one leaves them alone.
    if (!self || generation != _listGeneration)
        co_return;

    // Accounts append their rows in the order their replies arrive; only now is the combined list
    // put in date order.
    sortNewestFirst(_messages);
    _loading = false;
    // A folder deleted elsewhere: say so (the folder list is read again below).
    const bool folderGone =
        _activeAccountId && _accountErrors.value(*_activeAccountId) == model::FolderUnavailable::text;
    // Starts as false without targets, so an empty account list is not reported as a failure.
    bool allFailed = !targets.isEmpty();
    for (const MailAccount& a : targets)
        allFailed = allFailed && _accountErrors.contains(a.id());
    // The first target whose old rows are still shown supplies the text of the notice.
    std::optional<QString> stale;
    for (const MailAccount& a : targets)
        if (!stale && _outOfDate.contains(a.id()))
            stale = _outOfDate.value(a.id());
    // Only one notice fits, and old rows on screen matter most. If one of several accounts fails
    // with no rows shown, no notice appears and the problem stays in _accountErrors alone.
    if (stale)
        _notice = outOfDateNotice.arg(*stale);
    else if (folderGone)
        _notice = model::FolderUnavailable::text;
    else if (allFailed)
        _notice = refreshNotice;
    Q_EMIT changed();
    // Comes after the listing because the decision to watch depends on the errors it left in
    // _accountErrors.
    _watchOpenFolder();
    // Not awaited, so the refresh is complete without the folder list.
    if (auto active = activeAccount())
        async::launch(_loadFolders(*active, generation), [](std::exception_ptr) {});
}

// The parameters are taken by value because the coroutine keeps using them after its first
// suspension, when a caller's references might be gone.
QCoro::Task<void> MailController::_refreshTarget(MailAccount account, std::uint64_t generation,
                                                 QString folder, MailFilter filter, QString query) {
    QPointer<MailController> self(this);
    const QString id = account.id();
    try {
        auto listing = gateway.list(account, folder, filter, query, 1);
        model::MailPage page = co_await std::move(listing);
        // The account may have been removed during the wait; its rows must not come back.
        if (!self || generation != _listGeneration || !_exists(id))
            co_return;
        // A success clears both marks, so an earlier problem does not outlive the listing that
        // disproves it.
        _accountErrors.remove(id);
        _outOfDate.remove(id);
        // The new first page replaces whatever the account showed before.
        eraseWhere(_messages, [&](const MessageSummary& m) { return m.key().accountId() == id; });
        _messages.append(page.messages());
        _pages.insert(id, 1);
        _hasMoreByAccount.insert(id, page.hasMore());
        // Signals for each account, so the rows of a fast one appear before a slow one has
        // answered.
        Q_EMIT changed();
    } catch (...) {
        // A failure of an overtaken request says nothing about the current view and is dropped.
        if (self && generation == _listGeneration) {
            const QString problem = _problemText(std::current_exception());
            _accountErrors.insert(id, problem);
            // Rows shown before stay, marked as out of date; the next refresh tries again.
            const bool shown =
                std::any_of(_messages.cbegin(), _messages.cend(),
                            [&](const MessageSummary& m) { return m.key().accountId() == id; });
            // Without rows there is nothing to call out of date, and the error entry alone records
            // the problem.
            if (shown)
                _outOfDate.insert(id, problem);
        }
    }
}

QCoro::Task<void> MailController::_loadFolders(MailAccount account, std::uint64_t generation) {
    QPointer<MailController> self(this);
    try {
        auto request = gateway.folders(account);
        QList<MailFolder> list = co_await std::move(request);
        // Checks the active account as well as the generation, since the list is only wanted for
        // the account still on screen.
        if (!self || generation != _listGeneration || _activeAccountId != account.id())
            co_return;
        _folders.insert(account.id(), list);
        Q_EMIT changed();
    } catch (...) {
        // A folder list that cannot be read leaves the previous one in place.
    }
}

// Fetches the next page of each account that has one. It takes the current generation without
// raising it, so any refresh that starts meanwhile overtakes it.
QCoro::Task<void> MailController::loadMore() {
    // Also refuses while a refresh runs, because page 2 must follow the first page that refresh is
    // about to bring in.
    if (_loading || _loadingMore || !hasMore())
        co_return;
    const std::uint64_t generation = _listGeneration;
    const QString folder = _listedFolder();
    _loadingMore = true;
    Q_EMIT changed();

    QPointer<MailController> self(this);
    std::vector<QCoro::Task<void>> work;
    // Accounts that have reached their last page are skipped; the others advance independently.
    for (const MailAccount& account : _targets())
        if (_hasMoreByAccount.value(account.id(), false))
            work.push_back(_loadMoreTarget(account, generation, folder, _filter, _query));
    co_await async::whenAll(std::move(work));
    // Whatever raised the generation also takes care of _loadingMore: refresh() clears it, and so
    // does removeAccount() when no account is left.
    if (!self || generation != _listGeneration)
        co_return;
    // The new pages were appended per account and can hold mail newer than another account's last
    // rows.
    sortNewestFirst(_messages);
    _loadingMore = false;
    Q_EMIT changed();
}

QCoro::Task<void> MailController::_loadMoreTarget(MailAccount account, std::uint64_t generation,
                                                  QString folder, MailFilter filter, QString query) {
    QPointer<MailController> self(this);
    const QString id = account.id();
    // With page 1 loaded this asks for page 2. _pages moves on only after success, so a failed
    // page is asked for again next time.
    const int next = _pages.value(id, 1) + 1;
    try {
        auto listing = gateway.list(account, folder, filter, query, next);
        model::MailPage page = co_await std::move(listing);
        if (!self || generation != _listGeneration)
            co_return;
        // In IMAP a UID has meaning only together with its folder's UIDVALIDITY. Rows listed under
        // another value may name different messages now and cannot be joined with this page.
        const bool validityChanged =
            std::any_of(_messages.cbegin(), _messages.cend(), [&](const MessageSummary& m) {
                return m.key().accountId() == id && m.key().folderPath() == folder &&
                       m.key().uidValidity() != page.uidValidity();
            });
        if (validityChanged) {
            // All rows of the account go, and hasMore is turned off so that paging cannot go on
            // from the old position. The next successful refresh sets both again.
            eraseWhere(_messages, [&](const MessageSummary& m) { return m.key().accountId() == id; });
            _hasMoreByAccount.insert(id, false);
            _accountErrors.insert(id, folderChanged);
            co_return;
        }
        // Mail that arrives between two requests can push the last row of one page onto the next.
        // Comparing keys keeps such a message from being listed twice.
        QSet<MessageKey> present;
        present.reserve(_messages.size() + page.messages().size());
        for (const MessageSummary& m : _messages)
            present.insert(m.key());
        for (const MessageSummary& m : page.messages()) {
            if (present.contains(m.key()))
                continue;
            present.insert(m.key());
            _messages.append(m);
        }
        _pages.insert(id, next);
        _hasMoreByAccount.insert(id, page.hasMore());
    } catch (...) {
        // Rows and page number stay as they were; only the error is recorded.
        if (self && generation == _listGeneration)
            _accountErrors.insert(id, _problemText(std::current_exception()));
    }
}

QCoro::Task<void> MailController::setFilter(MailFilter filter) {
    // Must be set before refresh(), which copies the filter when it starts.
    _filter = filter;
    backToList();
    co_await refresh();
}

QCoro::Task<void> MailController::submitSearch(QString text) {
    // A search of nothing but spaces becomes empty, which counts as no search and lets
    // _mergeChanges() add new mail again.
    _query = text.trimmed();
    backToList();
    co_await refresh();
}

QCoro::Task<void> MailController::chooseFolder(MailFolder folder) {
    // The combined view has no folder to choose, and a folder of any account but the active one is
    // ignored.
    if (!_activeAccountId || folder.accountId() != *_activeAccountId || !_exists(folder.accountId()))
        co_return;
    _folderPath = folder.path();
    _folderName = folder.name();
    // Search and filter are dropped, so a newly chosen folder opens with its full list.
    _query.clear();
    _filter = MailFilter::all;
    backToList();
    co_await refresh();
}

// Brings the watch in line with the listed folder: keeps a running one for the same view,
// otherwise stops it and starts another if the folder could be listed.
void MailController::_watchOpenFolder() {
    const auto active = activeAccount();
    if (!active) {
        _stopWatch(); // "All inboxes" is not watched
        return;
    }
    const QString view = active->id() + QChar(0) + _folderPath;
    // Refreshing the same folder leaves its running watch alone instead of reconnecting each time.
    if (_watch && _watch->active() && view == _watchedView)
        return;
    // A folder that could not be listed is not watched (a watch already running goes on).
    if (_accountErrors.contains(active->id()) && view == _watchedView)
        return;
    // Runs before the generation is read below, because stopping raises that number; read earlier,
    // it would make the new watch's reports look outdated.
    _stopWatch();
    // After a switch to a folder that failed to list, the old watch has ended and no new one
    // starts.
    if (_accountErrors.contains(active->id()))
        return;
    _watchedView = view;
    const std::uint64_t generation = _watchGeneration;
    // The callback may still be called when the controller is gone, so it holds a QPointer instead
    // of this.
    QPointer<MailController> self(this);
    _watch = gateway.watch(
        *active, _folderPath,
        [self, generation](services::FolderChanges changes) {
            if (self)
                self->_mergeChanges(generation, std::move(changes));
        },
        // Without IDLE the folder is checked only while the window is in use.
        []() { return !qGuiApp || qGuiApp->applicationState() == Qt::ApplicationActive; });
}

void MailController::_stopWatch() {
    // Raised before stop(), so a report delivered while the watch is stopping is already ignored.
    ++_watchGeneration;
    // Taken out of the member first, so _watch is empty by the time stop() runs.
    if (auto watch = std::move(_watch))
        watch->stop();
    // A real view contains a null character, so the empty text cannot match one.
    _watchedView.clear();
}

// Applies what a watch reports: removals first, then flags, then new mail, with at most one signal
// of its own at the end.
void MailController::_mergeChanges(std::uint64_t generation, services::FolderChanges changes) {
    const auto active = activeAccount();
    // The generation alone is not enough. After chooseFolder() the old watch runs on until the
    // refresh has finished, and only the comparison of views keeps its changes out of the new
    // folder's list.
    if (generation != _watchGeneration || !active || _watchedView != active->id() + QChar(0) + _folderPath)
        return;
    bool rowsChanged = false;
    if (!changes.expunged.isEmpty()) {
        const QSet<MessageKey> gone(changes.expunged.cbegin(), changes.expunged.cend());
        const qsizetype before = _messages.size();
        eraseWhere(_messages, [&](const MessageSummary& m) { return gone.contains(m.key()); });
        // The report may name messages that are not listed; only a shorter list counts as a
        // change.
        rowsChanged = _messages.size() != before;
    }
    // An unset flag was not reported and is not compared. A row already marked as seen that is
    // reported as seen again changes nothing and causes no signal. A row that stops passing the
    // filter stays until the next refresh.
    for (const auto& [key, flags] : changes.flagged) {
        const bool differs = std::any_of(_messages.cbegin(), _messages.cend(), [&](const MessageSummary& m) {
            return m.key() == key && ((flags.seen && *flags.seen != m.seen()) ||
                                      (flags.starred && *flags.starred != m.starred()));
        });
        if (differs) {
            _changeRow(key, flags);
            rowsChanged = true;
        }
    }
    // New mail joins the list when the view would list it: never under a search (the server
    // decides what matches), and under a filter only when it passes.
    bool added = false;
    if (_query.isEmpty()) {
        QSet<MessageKey> present;
        for (const MessageSummary& m : std::as_const(_messages))
            present.insert(m.key());
        for (const MessageSummary& m : std::as_const(changes.arrived)) {
            if (present.contains(m.key()) || (_filter == MailFilter::unread && m.seen()) ||
                (_filter == MailFilter::starred && !m.starred()))
                continue;
            // Recorded at once, so a message that occurs twice in one report is added once.
            present.insert(m.key());
            _messages.append(m);
            added = true;
        }
    }
    // Removing rows and changing flags keep the order, so only additions call for sorting.
    if (added)
        sortNewestFirst(_messages);
    if (rowsChanged || added)
        Q_EMIT changed();
}

void MailController::backToList() {
    // Makes a message still being read count as overtaken; openMessage() then drops its body
    // instead of reopening the view.
    ++_openGeneration;
    _openedSummary.reset();
    _openedBody.reset();
    _openError.reset();
    _openedThread = QList<MessageSummary>();
    _opening = false;
    Q_EMIT changed();
}

void MailController::clearNotice() {
    _notice.reset();
    _status.reset();
    Q_EMIT changed();
}

// Answers from the stored folder lists if it can and asks the gateway only for an account not read
// yet. Unlike in _loadFolders(), a failed request reaches the caller.
QCoro::Task<QList<MailFolder>> MailController::foldersFor(MessageSummary summary) {
    auto account = accountFor(summary.key().accountId());
    if (!account)
        co_return QList<MailFolder>();
    // An empty stored list counts as read; only a missing entry leads to a request.
    if (auto it = _folders.constFind(account->id()); it != _folders.constEnd())
        co_return *it;
    QPointer<MailController> self(this);
    auto request = gateway.folders(*account);
    QList<MailFolder> list = co_await std::move(request);
    // The list is returned even if the controller has gone and can no longer keep it.
    if (self)
        _folders.insert(account->id(), list);
    co_return list;
}

// ---- Message actions ----------------------------------------------------------------------------

void MailController::_beginWrite(const QString& accountId) {
    _writes.insert(accountId, _writes.value(accountId, 0) + 1);
}

void MailController::_endWrite(const QString& accountId) {
    const int n = _writes.value(accountId, 0);
    // An account without writes has no entry, and a surplus call cannot take the count below zero.
    if (n <= 1)
        _writes.remove(accountId);
    else
        _writes.insert(accountId, n - 1);
}

// Groups on demand and keeps the result while the rows are unchanged.
const QList<ThreadPreview>& MailController::threads() const {
    // _groupedFrom shares its data with _messages until either is modified, when Qt's implicit
    // sharing gives the modified list its own copy. Losing the sharing is thus the sign that rows
    // may have changed, and no separate flag has to be kept.
    if (!_messages.isSharedWith(_groupedFrom)) {
        _threads = model::groupThreads(_messages);
        _groupedFrom = _messages;
    }
    return _threads;
}

void MailController::_changeRow(const MessageKey& key, MessageSummary::FlagChanges changes) {
    // Read before the loop below, whose non-const iteration detaches _messages and would always
    // make this false.
    const bool grouped = _messages.isSharedWith(_groupedFrom);
    std::optional<MessageSummary> changedRow;
    for (MessageSummary& m : _messages)
        if (m.key() == key)
            changedRow = m = m.withFlags(changes);
    // If the grouping was already outdated there is nothing to repair; threads() builds it anew
    // when asked.
    if (grouped) {
        // Flags take no part in grouping or order: the conversations stay, with the row swapped.
        bool found = !changedRow;
        for (qsizetype t = 0; t < _threads.size() && !found; ++t) {
            // Read through a const reference, so that searching does not detach a shared _threads.
            const ThreadPreview& thread = std::as_const(_threads)[t];
            for (qsizetype i = 0; i < thread.count() && !found; ++i) {
                const MessageKey& member = thread.message(i).key();
                // The UID is compared first as a quick test; messages of other folders or accounts
                // can share it, so the whole key decides.
                if (member.uid() != key.uid() || member != key)
                    continue;
                QList<MessageSummary> swapped = thread.messages();
                swapped[i] = *changedRow;
                // A conversation is replaced as a whole with a copy that holds the changed row.
                _threads[t] = ThreadPreview(std::move(swapped));
                found = true;
            }
        }
        // Shares the data again, so the next threads() call accepts the repaired grouping instead
        // of starting over.
        _groupedFrom = _messages;
    }
    // The opened conversation holds its own copies of the rows, which may not be in the list at
    // all, so it is updated separately.
    QList<MessageSummary> thread;
    thread.reserve(_openedThread.size());
    for (const MessageSummary& m : _openedThread)
        thread << (m.key() == key ? m.withFlags(changes) : m);
    _openedThread = thread;
    if (_openedSummary && _openedSummary->key() == key)
        _openedSummary = _openedSummary->withFlags(changes);
}

// The common path of all changes to a single message. The flag matters only for seen and starred,
// the folder only for a move. Gateway failures end up in the notice and are not thrown to the
// caller.
QCoro::Task<void> MailController::_applyChange(MessageSummary summary, Change change, bool flag,
                                               MailFolder folder, bool silent) {
    const MessageKey key = summary.key();
    auto account = accountFor(key.accountId());
    // While one change of a message is under way, a second one is ignored: a quick double press on
    // the star sends one request.
    if (!account || _pendingKeys.contains(key))
        co_return;
    _pendingKeys.insert(key);
    _beginWrite(account->id());
    Q_EMIT changed();

    QPointer<MailController> self(this);
    std::exception_ptr failure;
    try {
        if (change == Change::seen) {
            auto step = gateway.setSeen(*account, key, flag);
            co_await std::move(step);
        } else if (change == Change::starred) {
            auto step = gateway.setStarred(*account, key, flag);
            co_await std::move(step);
        } else if (change == Change::erase) {
            auto step = gateway.deleteForGood(*account, {key});
            co_await std::move(step);
        } else {
            auto step = gateway.move(*account, key, folder.path());
            co_await std::move(step);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // The rows change only after the server has agreed, so a failure needs no undoing.
    if (!failure && _exists(account->id())) {
        if (change == Change::seen) {
            _changeRow(key, {.seen = flag});
        } else if (change == Change::starred) {
            _changeRow(key, {.starred = flag});
        } else {
            // A move and a deletion both take the message out of the list, and close it if it is
            // the one opened.
            eraseWhere(_messages, [&](const MessageSummary& m) { return m.key() == key; });
            if (_openedSummary && _openedSummary->key() == key)
                backToList();
            _status = change == Change::erase ? QStringLiteral("Deleted for good.")
                                              : QStringLiteral("Moved to %1.").arg(folder.name());
        }
    }
    // The silent mode hides only the notice; a failed change still leaves the row as it was.
    if (failure && !silent)
        _notice = _problemText(failure);
    // Reached after success and failure alike; otherwise the message would refuse every later
    // change.
    _pendingKeys.remove(key);
    _endWrite(account->id());
    Q_EMIT changed();
}

QCoro::Task<void> MailController::setSeen(MessageSummary summary, bool seen, bool silent) {
    co_await _applyChange(std::move(summary), Change::seen, seen, MailFolder(), silent);
}

QCoro::Task<void> MailController::setStarred(MessageSummary summary, bool starred) {
    co_await _applyChange(std::move(summary), Change::starred, starred, MailFolder(), false);
}

QCoro::Task<void> MailController::moveMessage(MessageSummary summary, MailFolder folder) {
    // Thrown to the caller, unlike a gateway failure in _applyChange(), which becomes a notice.
    if (folder.accountId() != summary.key().accountId())
        throw MailFailure(QStringLiteral("Choose a folder in the same account."));
    co_await _applyChange(std::move(summary), Change::move, false, std::move(folder), false);
}

QCoro::Task<void> MailController::trash(MessageSummary summary) {
    QPointer<MailController> self(this);
    auto request = foldersFor(summary);
    const QList<MailFolder> list = co_await std::move(request);
    if (!self)
        co_return;
    // An account that is gone yields an empty list from foldersFor() and so ends in the same
    // message as a missing Trash folder.
    auto it = std::find_if(list.cbegin(), list.cend(),
                           [](const MailFolder& f) { return f.kind() == model::FolderKind::trash; });
    if (it == list.cend())
        throw MailFailure(QStringLiteral("No Trash folder was found. Choose Move to select another folder."));
    if (summary.key().folderPath() == it->path())
        throw MailFailure(QStringLiteral("This message is already in Trash."));
    co_await moveMessage(std::move(summary), *it);
}

bool MailController::deletesForGood(const MessageSummary& summary) const {
    // The kind is unknown until the account's folders have been read, and the answer is false
    // until then.
    const auto kind = _kindOf(summary);
    return kind == model::FolderKind::trash || kind == model::FolderKind::junk;
}

QCoro::Task<void> MailController::deleteForGood(MessageSummary summary) {
    co_await _applyChange(std::move(summary), Change::erase, false, MailFolder(), false);
}

QCoro::Task<QList<MessageKey>> MailController::folderKeys(MailFolder folder) {
    auto account = accountFor(folder.accountId());
    if (!account)
        throw MailFailure(chooseActiveAccount);
    auto listing = gateway.folderKeys(*account, folder.path());
    co_return co_await std::move(listing);
}

// Asks the gateway to delete just the given keys, not whatever the folder holds by then, so mail
// that came in after they were collected is not included.
QCoro::Task<void> MailController::emptyFolder(MailFolder folder, QList<MessageKey> keys) {
    auto account = accountFor(folder.accountId());
    if (!account)
        throw MailFailure(chooseActiveAccount);
    if (keys.isEmpty())
        co_return;
    QPointer<MailController> self(this);
    _beginWrite(account->id());
    Q_EMIT changed();
    std::exception_ptr failure;
    try {
        auto erasing = gateway.deleteForGood(*account, keys);
        co_await std::move(erasing);
    } catch (...) {
        // Kept for later, because the write count must be lowered and the signal sent before the
        // caller gets the exception.
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    _endWrite(account->id());
    if (!failure) {
        const QSet<MessageKey> gone(keys.cbegin(), keys.cend());
        // Runs only after success; after a failure all rows stay, even if part of the deletion
        // went through.
        eraseWhere(_messages, [&](const MessageSummary& m) { return gone.contains(m.key()); });
        if (_openedSummary && gone.contains(_openedSummary->key()))
            backToList();
        _status = QStringLiteral("%1 emptied.").arg(folder.name());
    }
    Q_EMIT changed();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> MailController::openMessage(MessageSummary summary) {
    auto account = accountFor(summary.key().accountId());
    if (!account)
        co_return;
    // Opening another message, or going back to the list, raises this number and makes the present
    // read obsolete.
    const std::uint64_t generation = ++_openGeneration;
    const MessageKey key = summary.key();
    // The summary is set before the body is there, so the view can show the message's header lines
    // at once.
    _openedSummary = summary;
    _openedBody.reset();
    _openError.reset();
    // "Moved to Archive." told of the last message; it does not stay over the next one.
    _status.reset();
    _opening = true;
    Q_EMIT changed();

    QPointer<MailController> self(this);
    std::exception_ptr failure;
    std::optional<model::MessageBody> body;
    try {
        auto reading = gateway.read(*account, key);
        body = co_await std::move(reading);
    } catch (...) {
        failure = std::current_exception();
    }
    // The newer opening, or the return to the list, has already set these fields for itself.
    if (!self || generation != _openGeneration)
        co_return;
    if (!failure) {
        if (!_openedSummary || _openedSummary->key() != key || !_exists(account->id()))
            co_return;
        // A body under a different key is not shown; it is reported as a stale mailbox.
        if (body->summary().key() == key)
            _openedBody = std::move(body);
        else
            failure = std::make_exception_ptr(model::StaleMailbox());
    }
    if (failure)
        _openError = _problemText(failure);
    _opening = false;
    Q_EMIT changed();
}

QCoro::Task<void> MailController::openThread(model::ThreadPreview thread) {
    // Set before openMessage(), which leaves it alone, so its first signal already covers the
    // whole conversation.
    _openedThread = thread.messages();
    co_await openMessage(thread.latest());
}

void MailController::markOpenedRead(const MessageKey& key, std::uint64_t generation) {
    // Marks at most once per opening. If the user sets the message back to unread while it is
    // open, a repeated call with the same generation does not undo that.
    if (generation != _openGeneration || _markedReadGeneration == generation)
        return;
    // The body must have arrived: a message that failed to load does not count as read.
    if (!_openedBody || _openedBody->summary().key() != key || !_openedSummary ||
        _openedSummary->key() != key || _openedSummary->seen())
        return;
    _markedReadGeneration = generation;
    // Runs silently, since the user did not ask for this change and need not hear of its failure.
    async::launch(setSeen(*_openedSummary, true, true), [](std::exception_ptr) {});
}

QCoro::Task<void> MailController::saveDraft(model::ComposeDraft draft) {
    auto account = accountFor(draft.accountId);
    if (!account)
        throw MailFailure(chooseActiveAccount);
    QPointer<MailController> self(this);
    // Copied now because the draft is moved into the gateway call below.
    const std::optional<MessageKey> replaced = draft.draftKey;
    _beginWrite(account->id());
    std::exception_ptr failure;
    try {
        auto saving = gateway.saveDraft(*account, std::move(draft));
        co_await std::move(saving);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self)
        _endWrite(account->id());
    // Thrown even if the controller has gone, so the caller does not take a failed save for a
    // success.
    if (failure)
        std::rethrow_exception(failure);
    if (self)
        _dropReplacedDraft(replaced);
}

std::optional<model::FolderKind> MailController::_kindOf(const MessageSummary& summary) const {
    const auto folders = _folders.constFind(summary.key().accountId());
    // Gives nullopt both when the folders have not been read and when the path is not among them.
    if (folders == _folders.constEnd())
        return std::nullopt;
    for (const MailFolder& f : *folders)
        if (f.path() == summary.key().folderPath())
            return f.kind();
    return std::nullopt;
}

bool MailController::isDraft(const MessageSummary& summary) const {
    return _kindOf(summary) == model::FolderKind::drafts;
}

QCoro::Task<model::ComposeDraft> MailController::openDraft(MessageSummary summary) {
    auto account = accountFor(summary.key().accountId());
    if (!account)
        throw MailFailure(chooseActiveAccount);
    auto opening = gateway.openDraft(*account, summary.key());
    co_return co_await std::move(opening);
}

void MailController::_dropReplacedDraft(const std::optional<MessageKey>& key) {
    // A draft that was never stored has no key, so there is no old row to drop.
    if (!key)
        return;
    _messages.erase(std::remove_if(_messages.begin(), _messages.end(),
                                   [&](const MessageSummary& m) { return m.key() == *key; }),
                    _messages.end());
    // backToList() sends the signal itself, so either branch sends it once.
    if (_openedSummary && _openedSummary->key() == *key)
        backToList();
    else
        Q_EMIT changed();
}

QCoro::Task<model::SendReceipt> MailController::send(model::ComposeDraft draft) {
    auto account = accountFor(draft.accountId);
    if (!account)
        throw MailFailure(chooseActiveAccount);
    // Refused before anything is counted, so the early exit leaves no write behind.
    if (busy(account->id()))
        throw MailFailure(QString::fromUtf8(waitForAccount));
    QPointer<MailController> self(this);
    _beginWrite(account->id());
    Q_EMIT changed();
    std::exception_ptr failure;
    model::SendReceipt receipt;
    const std::optional<MessageKey> sentDraft = draft.draftKey;
    try {
        auto sending = gateway.send(*account, std::move(draft));
        receipt = co_await std::move(sending);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        _endWrite(account->id());
        Q_EMIT changed();
    }
    if (failure)
        std::rethrow_exception(failure);
    // The gateway removes a sent draft from the server after the send; the list follows at once.
    if (self)
        _dropReplacedDraft(sentDraft);
    // The receipt is returned even if the controller was destroyed meanwhile, because the message
    // has been sent.
    co_return receipt;
}

// ---- Accounts -----------------------------------------------------------------------------------

void MailController::_resetView() {
    _folderPath = QStringLiteral("INBOX");
    _folderName = QStringLiteral("Inbox");
    _query.clear();
    _filter = MailFilter::all;
}

QCoro::Task<void> MailController::initialize() {
    if (_initialized)
        co_return;
    QPointer<MailController> self(this);
    std::optional<QList<MailAccount>> stored;
    bool unreadable = false;
    try {
        auto loading = _vault.loadAccounts();
        stored = co_await std::move(loading);
    } catch (const services::StoredAccountsUnreadable&) {
        unreadable = true;
    } catch (...) {
    }
    // A second initialize that overlapped this one may have finished first.
    if (!self || _initialized)
        co_return;
    // An empty list is a success too. One stored account becomes the active one, while two or more
    // open in the combined view.
    if (stored) {
        _accounts.append(*stored);
        if (stored->size() == 1)
            _activeAccountId = stored->first().id();
    } else {
        // Unreadable data can be removed by the user; storage that does not answer only waits.
        _storedAccountsUnreadable = unreadable;
        _notice = unreadable ? savedAccountsUnreadable : savedAccountsUnsafe;
    }
    // Set after a failure as well, so a later call does not load again.
    _initialized = true;
    _ready.complete();
    Q_EMIT changed();
    if (!_accounts.isEmpty())
        co_await refresh();
}

QCoro::Task<void> MailController::removeUnreadableAccounts() {
    if (!_storedAccountsUnreadable)
        co_return;
    QPointer<MailController> self(this);
    // Uses the same queue argument as adding and removing accounts. The lambda captures the vault
    // and not the controller, which may be gone when it runs. A failure reaches the caller and
    // leaves the flag set, so removal can be tried again.
    auto removing =
        _listChanges.run<bool>(0, [&vault = _vault]() { return vault.removeUnreadableAccounts(); });
    co_await std::move(removing);
    if (!self)
        co_return;
    _storedAccountsUnreadable = false;
    _notice.reset();
    Q_EMIT changed();
}

// Stores the account, verifies it with the gateway and only then lists it. If a step fails, the
// account is signed out and taken from the vault again before the caller gets the error.
QCoro::Task<void> MailController::addAccount(QString email, QString label, QString password) {
    QPointer<MailController> self(this);
    std::optional<MailAccount> added;
    std::exception_ptr failure;
    try {
        auto adding = _listChanges.run<MailAccount>(
            0, [&vault = _vault, email, label, password]() { return vault.add(email, label, password); });
        // Also records how far the work got: if storing fails this stays empty, and there is
        // nothing to undo.
        added = co_await std::move(adding);
        auto verifying = gateway.verifyAccount(*added);
        co_await std::move(verifying);
        if (!self)
            co_return;
        _accounts.append(*added);
        auto choosing = chooseAccount(added->id());
        // A listing that fails here does not undo the sign-in, because _refreshTarget() handles
        // that failure itself.
        co_await std::move(choosing);
    } catch (...) {
        failure = std::current_exception();
    }
    // The clean-up sits outside the handler because C++ does not allow co_await inside a catch
    // block.
    if (!failure)
        co_return;
    if (added) {
        try {
            auto out = gateway.signOut(*added);
            co_await std::move(out);
        } catch (...) {
        }
        // A failed clean-up is reported instead of the first failure.
        auto removing = _removeFromVault(*added);
        co_await std::move(removing);
        // Matters when the failure came after the account had been added to the list.
        if (self)
            eraseWhere(_accounts, [&](const MailAccount& a) { return a.id() == added->id(); });
    }
    try {
        // A MailFailure keeps its own text; any other exception is replaced by one message fit for
        // the user.
        std::rethrow_exception(failure);
    } catch (const MailFailure&) {
        throw;
    } catch (...) {
        throw MailFailure(
            QStringLiteral("Sign-in could not be completed. Check your connection and mailbox password."));
    }
}

QCoro::Task<void> MailController::reconnect(MailAccount account, QString password) {
    if (busy(account.id()))
        throw MailFailure(QString::fromUtf8(waitForAccount));
    QPointer<MailController> self(this);
    // Stored before the check, since verifyAccount() is given the account but not the password. A
    // failure of either step goes to the caller, and the old error entry stays.
    auto updating = _vault.updatePassword(account, password);
    co_await std::move(updating);
    auto verifying = gateway.verifyAccount(account);
    co_await std::move(verifying);
    if (!self)
        co_return;
    _accountErrors.remove(account.id());
    co_await refresh();
}

QCoro::Task<void> MailController::removeAccount(MailAccount account) {
    if (busy(account.id()))
        throw MailFailure(QString::fromUtf8(waitForAccount));
    // Listings under way can no longer bring back rows of the account being removed.
    ++_listGeneration;
    backToList();
    // Sign-out failures, now or later, do not concern the removal.
    async::launch(gateway.signOut(account), [](std::exception_ptr) {});
    QPointer<MailController> self(this);
    auto removing = _removeFromVault(account);
    // The account leaves the list only after the vault has let it go; if that fails, the exception
    // ends the removal here and the account stays listed.
    co_await std::move(removing);
    if (!self)
        co_return;
    const QString id = account.id();
    eraseWhere(_accounts, [&](const MailAccount& a) { return a.id() == id; });
    eraseWhere(_messages, [&](const MessageSummary& m) { return m.key().accountId() == id; });
    _folders.remove(id);
    _accountErrors.remove(id);
    _pages.remove(id);
    _hasMoreByAccount.remove(id);
    _outOfDate.remove(id);
    if (_accounts.isEmpty()) {
        // No refresh follows to end the loads the removal overtook.
        _loading = false;
        _loadingMore = false;
    }
    // With two accounts, removing one makes the other active; with three, the two left are shown
    // in the combined view.
    if (_accounts.size() == 1)
        _activeAccountId = _accounts.first().id();
    else
        _activeAccountId.reset();
    // The folder path may have belonged to the removed account.
    _resetView();
    Q_EMIT changed();
    if (!_accounts.isEmpty())
        co_await refresh();
}

QCoro::Task<void> MailController::_removeFromVault(MailAccount account) {
    // The account is captured by value, so the lambda does not depend on this coroutine's own
    // copy.
    auto removing = _listChanges.run<void>(0, [&vault = _vault, account]() { return vault.remove(account); });
    co_await std::move(removing);
}

QCoro::Task<void> MailController::chooseAccount(std::optional<QString> accountId) {
    // No id selects the combined view; an unknown id is ignored and the present view stays.
    if (accountId && !_exists(*accountId))
        co_return;
    _activeAccountId = accountId;
    // Folder paths belong to one account, so the switch starts again at the inbox.
    _resetView();
    backToList();
    co_await refresh();
}

} // namespace vostel::state
