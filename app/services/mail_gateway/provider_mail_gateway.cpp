/*
 * Runs mail actions on IMAP connections that are kept between actions, one at a time for an
 * account and in call order. A call is queued on the account's session; when its turn comes,
 * `_step` gets the password and a current grant from `_authorize`, checks the line or has
 * `_connect` make a new one, and runs the action under a stall limit. The session's `client`,
 * `lastUsed` and `closed` carry state between steps, and `_generations` holds the grant generation
 * last accepted for an account. `closeAccount` takes the session out of the list and marks it
 * closed, so steps still queued on it fail.
 */
#include "provider_mail_gateway.h"

#include "app/async/tasks.h"

namespace vostel::services {

using model::MailboxReauthenticationRequired;
using model::MailFailure;

// Reauthentication failures carry noPasswordText, accessChangedText or loginRejectedText. `_step`
// throws stalledText or connectionFailureText in place of the error the line gave, so that error's
// own details do not reach the caller.
const QString ProviderMailGateway::inactiveText = QStringLiteral("This account is no longer active.");
const QString ProviderMailGateway::noPasswordText = QStringLiteral("Sign in to this mailbox again.");
const QString ProviderMailGateway::accessChangedText =
    QStringLiteral("Mailbox access changed. Remove this account and sign in again.");
const QString ProviderMailGateway::loginRejectedText =
    QStringLiteral("Mailbox sign-in was not accepted. Sign in again.");
const QString ProviderMailGateway::connectionFailureText =
    QStringLiteral("Mail could not be loaded. Check your connection and mailbox password, then try again.");
const QString ProviderMailGateway::stalledText =
    QStringLiteral("The connection to the mail server stopped moving. Check your connection and try again.");
const QString ProviderMailGateway::enterPasswordText = QStringLiteral("Enter the mailbox password.");

namespace detail {

namespace {

// The action's outcome goes to `out` and not into the link's own task, so a failed action reaches
// its caller while the next link still runs.
QCoro::Task<void> link(async::SharedFuture<void> previous, std::function<QCoro::Task<void>()> action,
                       std::shared_ptr<async::Completer<void>> out) {
    try {
        co_await previous;
    } catch (...) {
        // Links never fail, but whatever the previous action did is not this one's business.
    }
    try {
        auto task = action();
        co_await std::move(task);
        out->complete();
    } catch (...) {
        out->fail(std::current_exception());
    }
}

} // namespace

async::SharedFuture<void> AccountSession::run(std::function<QCoro::Task<void>()> action) {
    auto completer = std::make_shared<async::Completer<void>>();
    // Taken first, as the completer is moved into the link on the next line.
    auto result = completer->future();
    // The new link waits for the old tail and then becomes the tail: with A running, B waits for A
    // and a later C waits for B.
    _tail = async::share(link(_tail, std::move(action), std::move(completer)));
    return result;
}

} // namespace detail

ProviderMailGateway::ProviderMailGateway(AdmissionService& admission, AccountVault& vault,
                                         GatewaySettings settings)
    : _admission(admission), _vault(vault), _settings(std::move(settings)) {}

ProviderMailGateway::~ProviderMailGateway() {
    _stopWatches(QString());
}

// True means that an entry exists, not that a line is open: `_sessionFor` adds the entry before
// connecting, and a failed step drops the client but keeps the session.
bool ProviderMailGateway::hasSession(const QString& accountId) const {
    for (const auto& [id, session] : _sessions)
        if (id == accountId)
            return true;
    return false;
}

std::shared_ptr<detail::AccountSession> ProviderMailGateway::_sessionFor(const QString& accountId) {
    for (const auto& [id, session] : _sessions)
        if (id == accountId)
            return session;
    // `closeAccount` erases the sessions it closes, so the next call for that account gets a new
    // one here, with its own queue.
    auto session = std::make_shared<detail::AccountSession>();
    _sessions.emplace_back(accountId, session);
    return session;
}

QCoro::Task<void> ProviderMailGateway::_runErased(model::MailAccount account, detail::ErasedAction action,
                                                  qint64 transferBytes, detail::ActionKind kind) {
    // Taken at call time: calls queued on a session that is removed later stay on it and fail.
    auto session = _sessionFor(account.id());
    // The lambda shares ownership of the session, so a step still queued after `closeAccount` has
    // erased the entry can read `closed`.
    auto done = session->run([this, session, account, action, transferBytes, kind]() {
        return _step(session, account, action, transferBytes, kind);
    });
    co_await done;
}

namespace {

// A timed-out or closed line: the same read may well work on a new one.
bool lineTrouble(std::exception_ptr error) {
    // An exception_ptr can only be sorted by type by throwing it again; `error` must not be null.
    // A refused command or login gives false.
    try {
        std::rethrow_exception(error);
    } catch (const imap::ImapError& e) {
        return e.kind() == imap::ImapError::Kind::Transport || e.kind() == imap::ImapError::Kind::Timeout;
    } catch (const async::TimeoutError&) {
        return true;
    } catch (...) {
    }
    return false;
}

} // namespace

QCoro::Task<void> ProviderMailGateway::_connect(std::shared_ptr<detail::AccountSession> session,
                                                model::MailAccount account, QString password) {
    // Moved out before the wait, so the session no longer points to a line that is being closed.
    if (auto old = std::move(session->client)) {
        auto closing = old->disconnect();
        co_await std::move(closing);
    }
    auto client = std::make_shared<imap::ImapClient>(_settings.writeLimit, _settings.responseLimit);
    // Stored before connecting, so `closeAccount` can disconnect a line that is still being set
    // up.
    session->client = client;
    auto connecting = client->connectToHost(_settings.host, _settings.port, _settings.connectLimit);
    co_await std::move(connecting);
    bool rejected = false;
    try {
        auto loggingIn = client->login(account.email(), password);
        co_await std::move(loggingIn);
    } catch (const imap::ImapError& e) {
        // Only a refused login asks for a new sign-in; other errors go on to `_step`, which
        // reports them as connection trouble.
        if (e.kind() != imap::ImapError::Kind::LoginRejected)
            throw;
        rejected = true;
    }
    if (rejected)
        throw MailboxReauthenticationRequired(loginRejectedText);
    session->lastUsed = std::chrono::steady_clock::now();
}

QCoro::Task<void> ProviderMailGateway::_step(std::shared_ptr<detail::AccountSession> session,
                                             model::MailAccount account, detail::ErasedAction action,
                                             qint64 transferBytes, detail::ActionKind kind) {
    // At most two turns: a first read that broke on its line may come round again, and with
    // attempt at 2 the check at the bottom throws.
    for (int attempt = 1;; ++attempt) {
        if (session->closed)
            throw MailFailure(inactiveText);
        std::exception_ptr failure;
        bool acting = false;
        bool stalled = false;
        try {
            // Every attempt asks for a current grant, the retry of a read included.
            auto authorizing = _authorize(account);
            const Authorization auth = co_await std::move(authorizing);
            // The account may have been closed during the wait. A line opened now would belong to
            // a session that `closeAccount` can no longer find.
            if (session->closed)
                throw MailFailure(inactiveText);
            auto& line = session->client;
            // A line unused for longer than `lineCheckAfter` is tried with NOOP first. This
            // matters most for writes, which are not repeated: a dead line found here costs a
            // reconnect, not a failed action.
            if (line && line->isLoggedIn() &&
                std::chrono::steady_clock::now() - session->lastUsed > _settings.lineCheckAfter) {
                try {
                    auto checking = line->noop(_settings.lineCheckLimit);
                    co_await std::move(checking);
                } catch (const imap::ImapError&) {
                    // No answer in time closes the line; a new one is made below.
                }
            }
            if (!line || !line->isConnected() || !line->isLoggedIn()) {
                auto connecting = _connect(session, account, auth.password);
                co_await std::move(connecting);
            }
            // Time may have passed while connecting.
            auth.grant.requireCurrent(account);
            // This reference keeps the client alive while the action uses it; the callbacks below
            // get a weak one and so do not prolong its life.
            auto client = session->client;
            std::weak_ptr<imap::ImapClient> weak = client;
            acting = true;
            // The limit measures stalls: a large transfer on a slow line goes on while bytes move,
            // up to a cap that grows with its size.
            const auto cap =
                _settings.actionLimit +
                _settings.transferTimePerChunk * (std::max<qint64>(transferBytes, 0) / transferChunkBytes);
            // The cap grows by whole chunks, since the division drops the remainder: a transfer of
            // 2.5 chunks adds twice `transferTimePerChunk`, one below a full chunk adds nothing,
            // and a negative size counts as 0.
            auto task = async::withStallLimit(
                action(client), _settings.actionLimit, cap,
                [weak]() {
                    auto c = weak.lock();
                    return c ? c->bytesMoved() : 0;
                },
                [weak]() {
                    // Close the line so the abandoned action ends soon.
                    if (auto c = weak.lock())
                        async::launch(c->disconnect());
                });
            co_await std::move(task);
            session->lastUsed = std::chrono::steady_clock::now();
            co_return;
        } catch (const MailFailure&) {
            // A MailFailure goes to the caller unchanged. It skips the disconnect below, so the
            // line stays for the next action, and it is not retried.
            session->lastUsed = std::chrono::steady_clock::now();
            throw;
        } catch (const async::TimeoutError&) {
            stalled = true;
            failure = std::current_exception();
        } catch (const imap::ImapError& e) {
            stalled = e.kind() == imap::ImapError::Kind::Timeout;
            failure = std::current_exception();
        } catch (...) {
            // Transport, protocol or a refused command: the line is not trusted any more.
            failure = std::current_exception();
        }
        // C++ allows no co_await in a catch handler, so the error is kept in `failure` and the
        // line closed here. Moving the client out leaves the session without one, which makes the
        // next attempt connect.
        if (auto client = std::move(session->client)) {
            auto closing = client->disconnect();
            co_await std::move(closing);
        }
        // A read that broke on its line goes once more on a new one; a write never (it may have
        // taken effect), nor does a failure to connect, nor an action whose session was closed.
        if (kind != detail::ActionKind::read || attempt > 1 || !acting || session->closed ||
            !lineTrouble(failure))
            throw MailFailure(stalled ? stalledText : connectionFailureText);
    }
}

// The first grant seen for an account sets its generation, and later ones must match: with 3
// stored, a grant of 3 passes and one of 4 closes the account and throws.
QCoro::Task<ProviderMailGateway::Authorization> ProviderMailGateway::_authorize(model::MailAccount account) {
    auto reading = _vault.passwordFor(account.id());
    const std::optional<QString> password = co_await std::move(reading);
    // A missing or empty password ends here, before a grant is asked for.
    if (!password || password->isEmpty())
        throw MailboxReauthenticationRequired(noPasswordText);
    auto authorizing = _admission.authorize(account);
    const MailboxAdmission grant = co_await std::move(authorizing);
    grant.requireCurrent(account);
    const auto known = _generations.constFind(account.id());
    if (known != _generations.constEnd() && *known != grant.generation()) {
        // This may run inside a step of the same session. `closeAccount` waits for the disconnect
        // but not for the queue, so the step does not wait for itself. The stored generation
        // stays, so later calls fail too until `verifyAccount` or `signOut` removes it.
        auto closing = closeAccount(account.id());
        co_await std::move(closing);
        throw MailboxReauthenticationRequired(accessChangedText);
    }
    _generations.insert(account.id(), grant.generation());
    co_return Authorization{grant, *password};
}

namespace {
// With this as its action, `_step` does no more than authorize, connect and log in.
QCoro::Task<void> nothing(imap::ImapClient&) {
    co_return;
}
} // namespace

QCoro::Task<void> ProviderMailGateway::verifyAccount(model::MailAccount account) {
    auto reading = _vault.passwordFor(account.id());
    const std::optional<QString> password = co_await std::move(reading);
    if (!password)
        throw MailFailure(enterPasswordText);
    // Closed first, as a line still logged in would be reused and the password would not be tried
    // at the server.
    auto closing = closeAccount(account.id());
    co_await std::move(closing);
    auto signingIn = _admission.signIn(account, *password);
    co_await std::move(signingIn);
    // The new sign-in may carry a new generation.
    _generations.remove(account.id());
    auto checking = _run<void>(std::move(account), &nothing);
    co_await std::move(checking);
}

QCoro::Task<void> ProviderMailGateway::signOut(model::MailAccount account) {
    auto closing = closeAccount(account.id());
    co_await std::move(closing);
    std::exception_ptr failure;
    try {
        auto signingOut = _admission.signOut(account);
        co_await std::move(signingOut);
    } catch (...) {
        // Held back so that the generation is forgotten even when signing out fails; the caller
        // still gets the error afterwards.
        failure = std::current_exception();
    }
    _generations.remove(account.id());
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> ProviderMailGateway::closeAccount(QString accountId) {
    std::shared_ptr<detail::AccountSession> session;
    for (auto it = _sessions.begin(); it != _sessions.end(); ++it)
        if (it->first == accountId) {
            session = it->second;
            // Erased before the first co_await, so no iterator is held while other code may change
            // the list.
            _sessions.erase(it);
            break;
        }
    // Done even without a session, since watches have connections of their own.
    _stopWatches(accountId);
    if (!session)
        co_return;
    // Set before the disconnect: a read that breaks because its line closes then finds `closed` in
    // `_step` and is not tried again.
    session->closed = true;
    if (auto client = session->client) {
        auto closing = client->disconnect();
        co_await std::move(closing);
    }
}

QCoro::Task<void> ProviderMailGateway::closeAll() {
    _stopWatches(QString());
    // The ids are copied because `closeAccount` erases from `_sessions`, which would upset a loop
    // over it. An id whose session is already gone by its turn does no harm, as `closeAccount`
    // then returns early.
    std::vector<QString> ids;
    for (const auto& [id, session] : _sessions)
        ids.push_back(id);
    for (const QString& id : ids) {
        auto closing = closeAccount(id);
        co_await std::move(closing);
    }
}

} // namespace vostel::services
