// Folder watches: the open folder of the active account followed on a connection of its own, so
// that mail delivered, flags set and messages expunged anywhere reach the list without a refresh.
// With IDLE (RFC 2177) the server reports changes as they happen; IDLE is issued again every 25
// minutes, as servers may end a longer one. Without IDLE the folder is checked with NOOP every two
// minutes while the caller wants it (the window is active). Every connection, login and report
// waits for a current grant, as every action does; a grant that is refused ends the watch.
//
// The watch knows the folder's messages by UID in sequence order (UID SEARCH ALL when it opens),
// so it can tell which message an EXPUNGE or a FETCH of flags by sequence number means.
#include "provider_mail_gateway.h"

#include "app/async/tasks.h"

#include <QTimer>

#include <algorithm>

namespace vostel::services {

namespace detail {

struct WatchState : std::enable_shared_from_this<WatchState> {
    model::MailAccount account;
    QString path;
    std::function<void(FolderChanges)> onChanges;
    std::function<bool()> pollWanted;

    bool stopped = false;
    bool live = false; // the folder is open and followed
    std::shared_ptr<imap::ImapClient> client;
    bool canIdle = false;
    qint64 uidValidity = 0;
    QList<qint64> uids;                  // the folder's messages in sequence order
    std::vector<imap::Response> updates; // what the server reported, not yet looked at
    std::shared_ptr<async::Completer<void>> wake;

    void poke() {
        if (auto w = std::move(wake))
            w->complete();
    }
    // The watch's loop ends the line itself (DONE, LOGOUT) once it sees this.
    void stop() {
        if (stopped)
            return;
        stopped = true;
        if (client) {
            client->setUpdateListener({});
            client->endIdle();
        }
        poke();
    }
};

namespace {

class WatchHandle : public FolderWatch {
public:
    explicit WatchHandle(std::shared_ptr<WatchState> s) : _s(std::move(s)) {}
    ~WatchHandle() override { _s->stop(); }
    void stop() override { _s->stop(); }
    bool active() const override { return !_s->stopped; }
    bool live() const override { return !_s->stopped && _s->live; }

private:
    std::shared_ptr<WatchState> _s;
};

// Resumes after `limit`, or earlier when the watch is poked (an update, a stop) or `also` ends.
QCoro::Task<void> nap(std::shared_ptr<WatchState> w, std::chrono::milliseconds limit,
                      std::optional<async::SharedFuture<void>> also = std::nullopt) {
    if (w->stopped || !w->updates.empty())
        co_return;
    auto wake = std::make_shared<async::Completer<void>>();
    w->wake = wake;
    QTimer timer;
    timer.setSingleShot(true);
    std::weak_ptr<async::Completer<void>> weak = wake;
    QObject::connect(&timer, &QTimer::timeout, [weak]() {
        if (auto k = weak.lock())
            k->complete();
    });
    timer.start(limit);
    if (also)
        async::launch(
            [](async::SharedFuture<void> f, std::weak_ptr<async::Completer<void>> k) -> QCoro::Task<void> {
                try {
                    co_await f;
                } catch (...) {
                }
                if (auto c = k.lock())
                    c->complete();
            }(*also, weak));
    auto future = wake->future();
    co_await future;
}

// Ends a stopped watch's line cleanly: IDLE is ended (DONE), then LOGOUT, briefly bounded.
QCoro::Task<void> farewell(std::shared_ptr<WatchState> w) {
    auto client = std::move(w->client);
    w->live = false;
    if (!client)
        co_return;
    client->setUpdateListener({});
    client->endIdle();
    if (client->isLoggedIn()) {
        try {
            std::weak_ptr<imap::ImapClient> weak = client;
            auto leaving = async::withTimeout(client->logout(), std::chrono::seconds(3), [weak]() {
                if (auto c = weak.lock())
                    async::launch(c->disconnect());
            });
            co_await std::move(leaving);
        } catch (...) {
            // Gone already: nothing more to say to it.
        }
    }
    auto closing = client->disconnect();
    co_await std::move(closing);
}

} // namespace

} // namespace detail

std::shared_ptr<FolderWatch> ProviderMailGateway::watch(model::MailAccount account, QString folderPath,
                                                        std::function<void(FolderChanges)> onChanges,
                                                        std::function<bool()> pollWanted) {
    auto w = std::make_shared<detail::WatchState>();
    w->account = std::move(account);
    w->path = std::move(folderPath);
    w->onChanges = std::move(onChanges);
    w->pollWanted = std::move(pollWanted);
    std::erase_if(_watches, [](const std::weak_ptr<detail::WatchState>& k) { return k.expired(); });
    _watches.push_back(w);
    async::launch(_watchLoop(w), [](std::exception_ptr) {});
    return std::make_shared<detail::WatchHandle>(w);
}

void ProviderMailGateway::_stopWatches(const QString& accountId) {
    for (const auto& weak : _watches)
        if (auto w = weak.lock(); w && (accountId.isEmpty() || w->account.id() == accountId))
            w->stop();
}

QCoro::Task<void> ProviderMailGateway::_openWatch(std::shared_ptr<detail::WatchState> w, QString password) {
    if (w->path.isEmpty() || w->path.size() > maxPathLength || model::hasControls(w->path))
        throw model::StaleMailbox();
    if (auto old = std::move(w->client)) {
        old->setUpdateListener({});
        auto closing = old->disconnect();
        co_await std::move(closing);
    }
    auto client = std::make_shared<imap::ImapClient>(_settings.writeLimit, _settings.responseLimit);
    w->client = client;
    std::weak_ptr<detail::WatchState> weak = w;
    client->setUpdateListener([weak](const imap::Response& r) {
        if (auto s = weak.lock(); s && !s->stopped) {
            s->updates.push_back(r);
            s->poke();
        }
    });
    auto connecting = client->connectToHost(_settings.host, _settings.port, _settings.connectLimit);
    co_await std::move(connecting);
    auto loggingIn = client->login(w->account.email(), password);
    co_await std::move(loggingIn);
    auto asking = client->capabilities();
    const QSet<QByteArray> offered = co_await std::move(asking);
    w->canIdle = offered.contains("IDLE");
    // Read-only: watching never changes the folder (not even \Recent).
    auto examining = client->examine(w->path);
    const imap::SelectedFolder folder = co_await std::move(examining);
    if (!folder.uidValidity || *folder.uidValidity <= 0)
        throw model::StaleMailbox();
    w->uidValidity = *folder.uidValidity;
    w->updates.clear();
}

QCoro::Task<FolderChanges> ProviderMailGateway::_watchUpdates(std::shared_ptr<detail::WatchState> w,
                                                              bool resync) {
    FolderChanges changes;
    imap::ImapClient& client = *w->client;
    imap::SelectedFolder folder;
    folder.path = w->path;
    folder.uidValidity = w->uidValidity;
    auto keyOf = [&](qint64 uid) { return model::MessageKey(w->account.id(), w->path, w->uidValidity, uid); };
    const qint64 known = w->uids.isEmpty() ? 0 : w->uids.last();
    bool grew = resync;
    const std::vector<imap::Response> updates = std::exchange(w->updates, {});
    for (const imap::Response& r : updates) {
        const auto n = r.data[0].number();
        if (r.data[1].isAtom("EXISTS")) {
            grew = grew || (n && *n > w->uids.size());
        } else if (r.data[1].isAtom("EXPUNGE")) {
            if (n && *n >= 1 && *n <= w->uids.size())
                changes.expunged.append(keyOf(w->uids.takeAt(*n - 1)));
        } else if (r.data[1].isAtom("FETCH")) {
            imap::FetchedMessage m;
            try {
                m = imap::readFetch(r);
            } catch (const imap::ImapError&) {
                continue;
            }
            if (!m.flags)
                continue;
            std::optional<qint64> uid = m.uid;
            if (!uid && m.sequence >= 1 && m.sequence <= w->uids.size())
                uid = w->uids[m.sequence - 1];
            if (!uid || *uid > known)
                continue; // a new message: it comes whole below
            changes.flagged.append(
                {keyOf(*uid), {.seen = m.hasFlag("\\Seen"), .starred = m.hasFlag("\\Flagged")}});
        }
    }
    if (grew) {
        // Everything above the highest UID known is new.
        auto searching = client.uidSearch(imap::SearchKey::uidRange(known + 1, std::nullopt));
        QList<qint64> fresh = co_await std::move(searching);
        fresh.removeIf([&](qint64 uid) { return uid <= known; });
        std::sort(fresh.begin(), fresh.end());
        if (resync) {
            // After a new line: what left while there was none.
            auto all = client.uidSearch(imap::SearchKey::all());
            const QList<qint64> now = co_await std::move(all);
            const QSet<qint64> present(now.begin(), now.end());
            for (qint64 uid : std::as_const(w->uids))
                if (!present.contains(uid))
                    changes.expunged.append(keyOf(uid));
            w->uids = now;
            std::sort(w->uids.begin(), w->uids.end());
        } else {
            w->uids += fresh;
        }
        if (!fresh.isEmpty()) {
            auto fetching = client.uidFetch(fresh, listFetchItems);
            const QList<imap::FetchedMessage> fetched = co_await std::move(fetching);
            for (const imap::FetchedMessage& m : fetched)
                if (!m.hasFlag("\\Deleted"))
                    changes.arrived.append(projectMessageSummary(w->account, folder, m));
            // The answers to that fetch were reported as updates too; they are not changes.
            const QSet<qint64> asked(fresh.begin(), fresh.end());
            std::erase_if(w->updates, [&](const imap::Response& r) {
                if (!r.data[1].isAtom("FETCH"))
                    return false;
                try {
                    const imap::FetchedMessage m = imap::readFetch(r);
                    return m.uid && asked.contains(*m.uid);
                } catch (const imap::ImapError&) {
                    return true;
                }
            });
        }
    }
    co_return changes;
}

QCoro::Task<void> ProviderMailGateway::_watchLoop(std::shared_ptr<detail::WatchState> w) {
    auto retry = _settings.watchRetry;
    bool fresh = true; // the first line: its messages are what the list shows already
    while (!w->stopped) {
        bool failed = false;
        try {
            auto authorizing = _authorize(w->account);
            const Authorization auth = co_await std::move(authorizing);
            if (w->stopped)
                break;
            bool resync = false;
            if (!w->client || !w->client->isLoggedIn()) {
                const qint64 validity = w->uidValidity;
                auto opening = _openWatch(w, auth.password);
                co_await std::move(opening);
                if (w->stopped)
                    break;
                if (fresh || validity != w->uidValidity) {
                    auto all = w->client->uidSearch(imap::SearchKey::all());
                    w->uids = co_await std::move(all);
                    std::sort(w->uids.begin(), w->uids.end());
                } else {
                    resync = true;
                }
                fresh = false;
            }
            auth.grant.requireCurrent(w->account);
            if (w->stopped)
                break;
            w->live = true;
            if (!resync) {
                if (w->canIdle) {
                    auto idling = async::share(w->client->idle());
                    auto waiting = detail::nap(w, _settings.idleReissue, idling);
                    co_await std::move(waiting);
                    if (w->stopped)
                        break;
                    w->client->endIdle();
                    co_await idling;
                } else {
                    auto waiting = detail::nap(w, _settings.pollInterval);
                    co_await std::move(waiting);
                    if (w->stopped)
                        break;
                    if (w->updates.empty() && (!w->pollWanted || w->pollWanted())) {
                        auto checking = w->client->noop();
                        co_await std::move(checking);
                    }
                }
                if (w->stopped)
                    break;
                if (w->updates.empty())
                    continue; // IDLE issued again, or nothing happened
                // The grant is checked again before the changes are read.
                auto again = _authorize(w->account);
                const Authorization current = co_await std::move(again);
                if (w->stopped)
                    break;
                current.grant.requireCurrent(w->account);
            }
            auto reading = _watchUpdates(w, resync);
            FolderChanges changes = co_await std::move(reading);
            if (w->stopped)
                break;
            retry = _settings.watchRetry;
            if (!changes.isEmpty() && w->onChanges)
                w->onChanges(std::move(changes));
        } catch (const model::MailFailure&) {
            // Access withdrawn, no password, a folder gone: the list's own actions say why.
            w->stop();
            break;
        } catch (const imap::ImapError& e) {
            // A refused login, folder or IDLE will not change by trying again.
            if (e.kind() == imap::ImapError::Kind::LoginRejected ||
                e.kind() == imap::ImapError::Kind::Rejected) {
                w->stop();
                break;
            }
            failed = true;
        } catch (...) {
            failed = true;
        }
        if (w->stopped)
            break;
        if (failed) {
            w->live = false;
            if (auto client = std::move(w->client)) {
                client->setUpdateListener({});
                auto closing = client->disconnect();
                co_await std::move(closing);
            }
            if (w->stopped)
                break;
            auto waiting = detail::nap(w, retry);
            co_await std::move(waiting);
            retry = std::min(retry * 2, _settings.watchRetryMax);
        }
    }
    auto leaving = detail::farewell(w);
    co_await std::move(leaving);
}

} // namespace vostel::services
