#include "background_mail.h"

#include "app/async/tasks.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <typeinfo>
#include <utility>

#include <nlohmann/json.hpp>

namespace vostel::services {

using model::MailAccount;
using model::MailboxReauthenticationRequired;
using model::MailFailure;
using model::StaleMailbox;

namespace {

const QString enabledRecord = QStringLiteral("enabled");
const QString epochRecord = QStringLiteral("epoch");
const QString cursorRecord = QStringLiteral("cursor");
QString baselineRecord(const QString& id) {
    return QStringLiteral("baseline.") + id;
}
QString cancelledRecord(const QString& id) {
    return QStringLiteral("cancelled.") + id;
}
QString blockedRecord(const QString& id) {
    return QStringLiteral("blocked.") + id;
}

// Anchored at the very ends: "$" would also accept a final line break.
bool lowerHex64(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("\\A[a-f0-9]{64}\\z"));
    return pattern.match(text).hasMatch();
}

// Decimal, optionally signed; anything else (or out of range) counts as 0.
qint64 parseCursor(const std::optional<QString>& text) {
    static const QRegularExpression pattern(QStringLiteral("^[+-]?[0-9]{1,18}$"));
    if (!text || !pattern.match(*text).hasMatch())
        return 0;
    return text->toLongLong();
}

// Everything one account visit needs, shared by the visit, its permission test and the run, so
// a visit abandoned at its time limit can still end safely after the run has moved on.
struct Visit {
    SecureAccountVault& vault;
    std::shared_ptr<BackgroundMailStore> store;
    std::shared_ptr<BackgroundNoticeSink> notices;
    std::shared_ptr<AlertClock> clock;
    std::shared_ptr<BackgroundMailboxProbe> probe;
    MailAccount account;
    BackgroundGrant grant;
    QString epoch;
    AlertClock::TimePoint deadline;
    bool closed = false;
};

QCoro::Task<bool> permittedNow(std::shared_ptr<Visit> v) {
    try {
        if (v->closed || !(v->clock->now() < v->deadline))
            co_return false;
        const auto enabled = co_await v->store->read(enabledRecord);
        if (v->closed || enabled != QStringLiteral("true"))
            co_return false;
        const auto epoch = co_await v->store->read(epochRecord);
        if (v->closed || epoch != v->epoch)
            co_return false;
        const auto cancelled = co_await v->store->read(cancelledRecord(v->account.id()));
        if (v->closed || cancelled == QStringLiteral("true"))
            co_return false;
        const auto grant = co_await BackgroundMailEngine::_context(v->vault, v->account);
        co_return !v->closed && grant == v->grant && v->clock->now() < v->deadline;
    } catch (...) {
        // A test that cannot be answered forbids.
        co_return false;
    }
}

PermissionTest permissionFor(std::shared_ptr<Visit> v) {
    return [v]() { return permittedNow(v); };
}

QCoro::Task<void> probeAccount(std::shared_ptr<Visit> v) {
    const QString id = v->account.id();
    bool allowed = co_await permittedNow(v);
    if (!allowed)
        co_return;
    const BackgroundMailboxSnapshot snapshot =
        co_await v->probe->check(v->account, v->grant.generation, permissionFor(v));
    allowed = co_await permittedNow(v);
    if (!allowed)
        co_return;
    const MailboxAdmission admission = co_await v->probe->recheck(v->account);
    admission.requireCurrent(v->account);
    if (admission.generation() != v->grant.generation || snapshot.generation() != v->grant.generation)
        throw MailboxReauthenticationRequired(AlertTexts::paused);
    allowed = co_await permittedNow(v);
    if (!allowed)
        co_return;
    const std::optional<QString> stored = co_await v->store->read(baselineRecord(id));
    const BackgroundDecision decision = decideBackgroundMail(BackgroundBaseline::parse(stored), snapshot);
    allowed = co_await permittedNow(v);
    if (!allowed)
        co_return;
    co_await v->store->write(baselineRecord(id), decision.next.toJson());
    if (!decision.notify)
        co_return;
    allowed = co_await permittedNow(v);
    if (!allowed)
        co_return;
    const bool sinkReady = co_await v->notices->permitted();
    if (!sinkReady)
        co_return;
    co_await v->notices->show(id);
    allowed = co_await permittedNow(v);
    if (!allowed)
        co_await v->notices->cancel(id);
}

QCoro::Task<void> closeQuietly(std::shared_ptr<BackgroundMailboxProbe> probe) {
    try {
        co_await probe->close();
    } catch (...) {
    }
}

bool exactlyReauthentication(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const MailboxReauthenticationRequired& e) {
        return typeid(e) == typeid(MailboxReauthenticationRequired);
    } catch (...) {
        return false;
    }
}

} // namespace

BackgroundDecision decideBackgroundMail(const std::optional<BackgroundBaseline>& previous,
                                        const BackgroundMailboxSnapshot& snapshot) {
    BackgroundDecision decision{
        BackgroundBaseline(snapshot.generation(), snapshot.uidValidity(), snapshot.highUid()), false};
    if (previous && previous->generation() == snapshot.generation() &&
        previous->uidValidity() == snapshot.uidValidity()) {
        if (snapshot.highUid() < previous->highUid())
            throw StaleMailbox();
        const auto& unseen = snapshot.unseenUids();
        decision.notify = std::any_of(unseen.begin(), unseen.end(),
                                      [&](std::int64_t uid) { return uid > previous->highUid(); });
    }
    return decision;
}

BackgroundMailEngine::BackgroundMailEngine(SecureAccountVault& vault,
                                           std::shared_ptr<BackgroundMailStore> store,
                                           std::shared_ptr<BackgroundNoticeSink> notices,
                                           BackgroundProbeFactory probes, std::shared_ptr<AlertClock> clock,
                                           Limits limits)
    : _vault(vault), _store(std::move(store)), _notices(std::move(notices)), _probes(std::move(probes)),
      _clock(std::move(clock)), _limits(limits) {}

QCoro::Task<std::optional<BackgroundGrant>> BackgroundMailEngine::_context(SecureAccountVault& vault,
                                                                           MailAccount account) {
    const QList<MailAccount> accounts = co_await vault.loadAccounts();
    const bool listed = std::any_of(accounts.begin(), accounts.end(), [&](const MailAccount& a) {
        return a.id() == account.id() && a.email() == account.email();
    });
    if (!listed)
        co_return std::nullopt;
    const std::optional<QString> state = co_await vault.sessionFor(account.id());
    if (!state || state->size() > maxSessionLength)
        co_return std::nullopt;
    const auto json = nlohmann::ordered_json::parse(state->toStdString(), nullptr, false);
    if (json.is_discarded() || !json.is_object())
        co_return std::nullopt;
    const auto schema = json.find("schema");
    const auto email = json.find("email");
    const auto generation = json.find("generation");
    const auto revision = json.find("login_revision");
    if (schema == json.end() || !schema->is_number_integer() || schema->get<std::int64_t>() != 1)
        co_return std::nullopt;
    if (email == json.end() || !email->is_string() ||
        QString::fromStdString(email->get<std::string>()) != account.email())
        co_return std::nullopt;
    if (generation == json.end() || !generation->is_string() || revision == json.end() ||
        !revision->is_string())
        co_return std::nullopt;
    BackgroundGrant grant{QString::fromStdString(generation->get<std::string>()),
                          QString::fromStdString(revision->get<std::string>())};
    if (!lowerHex64(grant.generation) || !_accountId(grant.revision))
        co_return std::nullopt;
    co_return grant;
}

QCoro::Task<int> BackgroundMailEngine::run() {
    // Keep what the visits share alive even if the engine is dropped while one is abandoned.
    auto store = _store;
    auto notices = _notices;
    auto clock = _clock;

    const std::optional<QString> enabled = co_await store->read(enabledRecord);
    if (enabled != QStringLiteral("true"))
        co_return 0;
    const bool sinkReady = co_await notices->permitted();
    if (!sinkReady)
        co_return 0;
    const std::optional<QString> epoch = co_await store->read(epochRecord);
    if (!epoch || !_accountId(*epoch))
        co_return 0;
    const AlertClock::TimePoint deadline = clock->now() + _limits.budget;

    const QList<MailAccount> stored = co_await _vault.loadAccounts();
    QList<MailAccount> accounts;
    for (const MailAccount& a : stored) {
        if (_accountId(a.id()) && accounts.size() < maxAccounts)
            accounts.append(a);
    }
    if (accounts.isEmpty())
        co_return 0;
    const qint64 count = accounts.size();
    const std::optional<QString> cursor = co_await store->read(cursorRecord);
    const qint64 start = ((parseCursor(cursor) % count) + count) % count;

    qint64 visited = 0;
    int probed = 0;
    while (visited < count && probed < _limits.probesPerRun) {
        if (clock->now() >= deadline)
            break;
        const MailAccount account = accounts.at(static_cast<qsizetype>((start + visited) % count));
        ++visited;
        const std::optional<BackgroundGrant> grant = co_await _context(_vault, account);
        if (!grant)
            continue;
        const std::optional<QString> cancelled = co_await store->read(cancelledRecord(account.id()));
        if (cancelled == QStringLiteral("true"))
            continue;
        const std::optional<QString> blocked = co_await store->read(blockedRecord(account.id()));
        if (blocked == grant->revision)
            continue;

        auto visit = std::shared_ptr<Visit>(
            new Visit{_vault, store, notices, clock, _probes(), account, *grant, *epoch, deadline});
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock->now());
        const auto limit = std::max(std::chrono::milliseconds(0), std::min(_limits.perAccount, left));
        std::exception_ptr failure;
        try {
            auto limited = limitOn(clock, probeAccount(visit), limit, [visit]() {
                visit->closed = true;
                async::launch(closeQuietly(visit->probe));
            });
            co_await std::move(limited);
        } catch (const AlertTimeLimit&) {
            failure = std::make_exception_ptr(MailFailure(AlertTexts::ended));
        } catch (...) {
            failure = std::current_exception();
        }
        // The probe is closed whatever happens here; a failed write then ends the run.
        std::exception_ptr blockFailure;
        if (failure && exactlyReauthentication(failure)) {
            try {
                co_await store->write(blockedRecord(account.id()), grant->revision);
            } catch (...) {
                blockFailure = std::current_exception();
            }
        }
        visit->closed = true;
        co_await closeQuietly(visit->probe);
        if (blockFailure)
            std::rethrow_exception(blockFailure);
        ++probed;
        if (_observer)
            _observer(account.id(), failure);
    }
    co_await store->write(cursorRecord, QString::number((start + visited) % count));
    co_return probed;
}

// ---- BackgroundSessions --------------------------------------------------------------------------

BackgroundSessions::BackgroundSessions(SecureAccountVault& vault, https::Limits limits)
    : _vault(vault), _admission(_vault, limits) {}

BackgroundSessions::~BackgroundSessions() {
    shutDown();
}

QCoro::Task<MailboxAdmission> BackgroundSessions::admit(MailAccount account, QString password) {
    auto self = shared_from_this();
    const QString id = account.id();
    if (_signedIn.contains(id)) {
        try {
            co_return co_await _admission.authorize(account);
        } catch (const MailboxReauthenticationRequired&) {
            // Expired, withdrawn or replaced at the provider: sign in again below.
        }
        _signedIn.remove(id);
    }
    if (_closed)
        throw MailFailure(NativeAdmissionService::Texts::closed);
    co_await _admission.signIn(account, password);
    _signedIn.insert(id, account);
    co_return co_await _admission.authorize(account);
}

QCoro::Task<MailboxAdmission> BackgroundSessions::authorize(MailAccount account) {
    auto self = shared_from_this();
    co_return co_await _admission.authorize(account);
}

QCoro::Task<std::optional<QString>> BackgroundSessions::passwordFor(QString accountId) {
    auto self = shared_from_this();
    co_return co_await _vault.passwordFor(accountId);
}

QCoro::Task<void> BackgroundSessions::close(std::shared_ptr<BackgroundSessions> self) {
    const QList<MailAccount> accounts = std::exchange(self->_signedIn, {}).values();
    for (const MailAccount& account : accounts) {
        try {
            co_await self->_admission.signOut(account);
        } catch (...) {
            // The provider ends a session it is not told about at its own expiry.
        }
    }
    self->shutDown();
}

void BackgroundSessions::shutDown() {
    _closed = true;
    _signedIn.clear();
    _admission.close();
    _vault.forgetSessions();
}

// ---- NativeBackgroundMailboxProbe ----------------------------------------------------------------

NativeBackgroundMailboxProbe::NativeBackgroundMailboxProbe(SecureAccountVault& vault, Settings settings)
    : _settings(std::move(settings)),
      _sessions(std::make_shared<BackgroundSessions>(vault, _settings.admission)), _ownsSessions(true) {}

NativeBackgroundMailboxProbe::NativeBackgroundMailboxProbe(std::shared_ptr<BackgroundSessions> sessions,
                                                           Settings settings)
    : _settings(std::move(settings)), _sessions(std::move(sessions)) {}

NativeBackgroundMailboxProbe::~NativeBackgroundMailboxProbe() {
    _closed = true;
    if (_ownsSessions)
        _sessions->shutDown();
}

QCoro::Task<void> NativeBackgroundMailboxProbe::_guard(PermissionTest permitted) {
    if (_closed)
        throw MailFailure(AlertTexts::stopped);
    const bool allowed = co_await permitted();
    if (_closed || !allowed)
        throw MailFailure(AlertTexts::stopped);
}

QCoro::Task<void> NativeBackgroundMailboxProbe::_admitted(MailAccount account, QString generation) {
    auto sessions = _sessions;
    const MailboxAdmission grant = co_await sessions->authorize(account);
    grant.requireCurrent(account);
    if (grant.generation() != generation)
        throw MailboxReauthenticationRequired(AlertTexts::paused);
}

QCoro::Task<BackgroundMailboxSnapshot>
NativeBackgroundMailboxProbe::check(MailAccount account, QString generation, PermissionTest permitted) {
    co_await _guard(permitted);
    auto sessions = _sessions;
    const std::optional<QString> password = co_await sessions->passwordFor(account.id());
    if (!password || password->isEmpty())
        throw MailboxReauthenticationRequired(AlertTexts::paused);

    // The account's background session, signed in only on its first look of this program run.
    const MailboxAdmission admitted = co_await sessions->admit(account, *password);
    admitted.requireCurrent(account);
    if (admitted.generation() != generation)
        throw MailboxReauthenticationRequired(AlertTexts::paused);

    co_await _guard(permitted);
    // A local reference keeps the client alive for this step even if close() drops it meanwhile.
    auto client = std::make_shared<imap::ImapClient>(_settings.writeLimit, _settings.responseLimit);
    _client = client;
    co_await client->connectToHost(_settings.host, _settings.port, _settings.connectLimit);

    co_await _guard(permitted);
    try {
        co_await client->login(account.email(), *password);
    } catch (const imap::ImapError& e) {
        if (e.kind() == imap::ImapError::Kind::LoginRejected)
            throw MailboxReauthenticationRequired(AlertTexts::paused);
        throw;
    }

    co_await _guard(permitted);
    co_await _admitted(account, generation);

    co_await _guard(permitted);
    const imap::SelectedFolder inbox = co_await client->examine(QStringLiteral("INBOX"));
    const qint64 uidValidity = inbox.uidValidity.value_or(0);
    const qint64 uidNext = inbox.uidNext.value_or(0);
    if (uidValidity <= 0 || uidNext <= 0)
        throw StaleMailbox();
    const qint64 highUid = uidNext - 1;

    co_await _guard(permitted);
    QList<qint64> found = co_await client->uidSearch(imap::SearchKey::unseen(), _settings.responseLimit);
    std::sort(found.begin(), found.end(), std::greater<qint64>());
    QList<qint64> candidates;
    QSet<qint64> candidateSet;
    for (qint64 uid : found) {
        if (candidates.size() == BackgroundMailboxSnapshot::maxUnseen)
            break;
        if (uid >= 1 && uid <= highUid && !candidateSet.contains(uid)) {
            candidates.append(uid);
            candidateSet.insert(uid);
        }
    }

    QList<std::int64_t> kept;
    if (!candidates.isEmpty()) {
        co_await _guard(permitted);
        const QList<imap::FetchedMessage> fetched =
            co_await client->uidFetch(candidates, QByteArrayLiteral("(UID FLAGS)"), _settings.responseLimit);
        QSet<qint64> keptSet;
        for (const imap::FetchedMessage& m : fetched) {
            if (!m.uid || !candidateSet.contains(*m.uid) || keptSet.contains(*m.uid))
                continue;
            if (m.hasFlag("\\Seen") || m.hasFlag("\\Deleted"))
                continue;
            kept.append(*m.uid);
            keptSet.insert(*m.uid);
        }
    }
    co_return BackgroundMailboxSnapshot(generation, uidValidity, highUid, kept);
}

QCoro::Task<MailboxAdmission> NativeBackgroundMailboxProbe::recheck(MailAccount account) {
    if (_closed)
        throw MailFailure(AlertTexts::stopped);
    auto sessions = _sessions;
    co_return co_await sessions->authorize(account);
}

QCoro::Task<void> NativeBackgroundMailboxProbe::close() {
    _closed = true;
    if (_ownsSessions) {
        auto sessions = _sessions;
        co_await BackgroundSessions::close(sessions);
    }
    auto client = std::move(_client);
    _client.reset();
    if (client) {
        try {
            co_await async::withTimeout(client->disconnect(), _settings.closeWait);
        } catch (...) {
        }
    }
}

} // namespace vostel::services
