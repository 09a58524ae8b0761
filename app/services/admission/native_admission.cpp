/*
 * Signs mailboxes in to the webmail over HTTPS and turns its answers into time-limited grants.
 * signIn, authorize and signOut queue through _serial, so calls for one account run one after
 * another while different accounts may overlap. _request sends with the session's own client and
 * cookies, _verify checks the answer and builds the grant, and _save writes the session to the
 * vault, from which _session can rebuild it. _sessions holds the live sessions by account id. Once
 * close() has set _closed, queued calls and new requests fail.
 */
#include "native_admission.h"

#include <QRandomGenerator>

#include <limits>

namespace vostel::services {

using json = nlohmann::ordered_json;
using model::MailAccount;
using model::MailboxReauthenticationRequired;
using model::MailFailure;

const QString NativeAdmissionService::Texts::closed = QStringLiteral("Mailbox connection closed.");
const QString NativeAdmissionService::Texts::invalidDestination =
    QStringLiteral("Invalid mailbox sign-in destination.");
const QString NativeAdmissionService::Texts::unavailable =
    QStringLiteral("Mailbox sign-in is unavailable. Check your connection and try again.");
const QString NativeAdmissionService::Texts::tooLarge =
    QStringLiteral("Mailbox sign-in response was too large.");
const QString NativeAdmissionService::Texts::invalidCookie =
    QStringLiteral("The mailbox server returned an invalid sign-in cookie.");
const QString NativeAdmissionService::Texts::notVerified =
    QStringLiteral("Mailbox access could not be verified.");
const QString NativeAdmissionService::Texts::cannotStart = QStringLiteral("Mailbox sign-in could not start.");
const QString NativeAdmissionService::Texts::tokenInvalid =
    QStringLiteral("Mailbox sign-in could not be verified.");
const QString NativeAdmissionService::Texts::signInFailed =
    QStringLiteral("Sign-in failed. Check the email address and mailbox password.");
const QString NativeAdmissionService::Texts::signInUnavailable =
    QStringLiteral("Sign-in is temporarily unavailable. Try again later.");
const QString NativeAdmissionService::Texts::accessUnavailable =
    QStringLiteral("Mailbox access is temporarily unavailable.");
const QString NativeAdmissionService::Texts::withdrawn =
    QStringLiteral("Mailbox access expired or was withdrawn. Sign in again.");
const QString NativeAdmissionService::Texts::transportUnsupported =
    QStringLiteral("This mailbox transport is not supported.");
const QString NativeAdmissionService::Texts::changed =
    QStringLiteral("Mailbox access changed. Sign in again to continue.");
const QString NativeAdmissionService::Texts::signInAgain = QStringLiteral("Sign in to this mailbox again.");
const QString NativeAdmissionService::Texts::savedUnsafe =
    QStringLiteral("Saved mailbox sign-in could not be opened safely. Sign in again.");

const QString NativeAdmissionService::sessionCookie = QStringLiteral("__Secure-vostel_mail");
const QString NativeAdmissionService::authCookie = QStringLiteral("__Secure-vostel_mail_auth");

namespace {

const QString webmailHost = QStringLiteral(VOSTEL_WEBMAIL_HOST);
const QString mailHost = QStringLiteral(VOSTEL_MAIL_HOST);
const QString webmailPath = QStringLiteral("/vo/inbox/");
const QString cookiePathPrefix = QStringLiteral("/vo/inbox");

// Bounds what _session will read back. A session itself holds at most two cookies, since only the
// two sign-in names are kept and storeCookie keeps one per name.
constexpr int maxSavedCookies = 12;

bool isSignInCookie(const QString& name) {
    return name == NativeAdmissionService::sessionCookie || name == NativeAdmissionService::authCookie;
}

// Query-component encoding: UTF-8 percent-encoding of everything but the unreserved characters,
// space as "+".
QByteArray formEncode(const QString& text) {
    // A typed plus sign is already %2B at this point, so turning %20 into "+" stays unambiguous:
    // "a b+c" becomes "a+b%2Bc".
    QByteArray out = QUrl::toPercentEncoding(text);
    out.replace("%20", "+");
    return out;
}

// get throws a json exception for a value that is not a string, so callers test is_string first.
QString fromJsonString(const json& value) {
    return QString::fromStdString(value.get<std::string>());
}

// The pointer refers into object and lasts only as long as it does. find on a value that is not an
// object gives end(), so this returns null there too, and _session can call it before testing
// is_object.
const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Compares by value, so 1.0 in the JSON also matches 1, while the string "1" does not.
bool isNumber(const json* value, std::int64_t n) {
    return value && value->is_number() && *value == n;
}

bool isString(const json* value, const QString& text) {
    return value && value->is_string() && fromJsonString(*value) == text;
}

bool isLowerHex(const QString& text, qsizetype length) {
    if (text.size() != length)
        return false;
    for (QChar c : text)
        if (!((c >= u'a' && c <= u'f') || (c >= u'0' && c <= u'9')))
            return false;
    return true;
}

QString randomHex16() {
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    const QByteArray bytes(reinterpret_cast<const char*>(words), sizeof words);
    return QString::fromLatin1(bytes.toHex());
}

// "a string or null": a missing key reads as null.
bool stringOrNull(const json& object, const char* key, std::optional<QString>& out) {
    // Returns false only for a value that is present but neither a string nor null; out is then
    // left unchanged.
    const json* v = member(object, key);
    if (!v || v->is_null()) {
        out.reset();
        return true;
    }
    if (!v->is_string())
        return false;
    out = fromJsonString(*v);
    return true;
}

json nullable(const std::optional<QString>& text) {
    return text ? json(text->toStdString()) : json(nullptr);
}

void storeCookie(QList<https::Cookie>& cookies, https::Cookie cookie) {
    // The name alone identifies a cookie here: one with the same name but another path or domain
    // replaces the old one, in its old position.
    for (https::Cookie& existing : cookies)
        if (existing.name == cookie.name) {
            existing = std::move(cookie);
            return;
        }
    cookies.append(std::move(cookie));
}

void removeCookie(QList<https::Cookie>& cookies, const QString& name) {
    cookies.removeIf([&](const https::Cookie& c) { return c.name == name; });
}

} // namespace

NativeAdmissionService::NativeAdmissionService(AccountVault& vault, https::Limits limits)
    : _vault(vault), _limits(limits) {}

NativeAdmissionService::~NativeAdmissionService() {
    for (const Session& s : std::as_const(_sessions))
        s->client->close();
}

// ---- Public operations --------------------------------------------------------------------------

QCoro::Task<void> NativeAdmissionService::signIn(MailAccount account, QString password) {
    // The lambda holds its own copies of the arguments because it may run much later, after
    // earlier calls of this account have finished.
    return _serial<void>(account, [this, account, password]() { return _signIn(account, password); });
}

QCoro::Task<MailboxAdmission> NativeAdmissionService::authorize(MailAccount account) {
    return _serial<MailboxAdmission>(account, [this, account]() { return _authorize(account); });
}

QCoro::Task<void> NativeAdmissionService::signOut(MailAccount account) {
    return _serial<void>(account, [this, account]() { return _signOut(account); });
}

void NativeAdmissionService::close() {
    // Set before the clients are closed: an exchange broken off by the closing then finds the flag
    // in _request, reports the closed text and makes no new client.
    _closed = true;
    for (const Session& s : std::as_const(_sessions))
        s->client->close();
    _sessions.clear();
}

// ---- Serialisation ------------------------------------------------------------------------------

template <typename T>
QCoro::Task<T> NativeAdmissionService::_serial(MailAccount account, std::function<QCoro::Task<T>()> action) {
    // The caller waits on done, while the next call waits on the link. Three calls in a row give
    // three links, each waiting for the one before, and _pending keeps the newest for the next
    // call to wait on. Since the action's failure goes to done and not to the link, a failed
    // sign-in does not stop the calls queued behind it.
    auto done = std::make_shared<async::Completer<T>>();
    // Taken before the link starts, because with nothing to wait for the link may already run, and
    // even finish, during the call that starts it.
    auto result = done->future();
    const async::SharedFuture<void> previous =
        _pending.value(account.id(), async::SharedFuture<void>::ready());
    // The link is started here, in call order, before this coroutine first waits.
    _pending.insert(account.id(), async::share(_link<T>(previous, done, std::move(action))));
    co_return co_await result;
}

template <typename T>
QCoro::Task<void> NativeAdmissionService::_link(async::SharedFuture<void> previous,
                                                std::shared_ptr<async::Completer<T>> done,
                                                std::function<QCoro::Task<T>()> action) {
    try {
        co_await previous;
    } catch (...) { // links never fail, so this is only for safety
    }
    // Tested after the wait, so a call queued before close() but not yet begun fails without
    // running its action.
    if (_closed) {
        done->fail(std::make_exception_ptr(MailFailure(Texts::closed)));
        co_return;
    }
    try {
        // A void action has no value to store, so the two cases need separate code; both complete
        // done only after the action has ended.
        if constexpr (std::is_void_v<T>) {
            co_await action();
            done->complete();
        } else {
            T value = co_await action();
            done->complete(std::move(value));
        }
    } catch (...) {
        done->fail(std::current_exception());
    }
}

// ---- Sessions and clients -----------------------------------------------------------------------

std::shared_ptr<https::HttpsClient> NativeAdmissionService::_client() const {
    return https::HttpsClient::create(_limits);
}

NativeAdmissionService::Session NativeAdmissionService::_newSession() const {
    auto s = std::make_shared<detail::NativeSession>();
    s->client = _client();
    return s;
}

void NativeAdmissionService::_resetConnection(const Session& session) const {
    // Only the client is replaced. The session object, its cookies and its tokens stay, so
    // everyone holding the session goes on with the new connection.
    session->client->close();
    session->client = _client();
}

void NativeAdmissionService::_forget(const QString& accountId) {
    // take removes the session from the hash before its client is closed, so a later call cannot
    // pick up a session with a closed client.
    if (auto s = _sessions.take(accountId))
        s->client->close();
}

QCoro::Task<NativeAdmissionService::Session> NativeAdmissionService::_session(MailAccount account) {
    // A live session is used as it is; the vault is read only when none is registered, such as on
    // the first call after a start.
    if (auto it = _sessions.constFind(account.id()); it != _sessions.constEnd())
        co_return *it;
    Session session = _newSession();
    auto read = _vault.sessionFor(account.id());
    const std::optional<QString> text = co_await std::move(read);
    if (text) {
        try {
            const json saved = json::parse(text->toStdString());
            const json* cookies = member(saved, "cookies");
            // The saved text must name this account's address and schema 1, so state saved for
            // another mailbox is refused. The three nullable fields may be missing; a login
            // revision that is present must be 32 lowercase hex digits, the form randomHex16
            // produces.
            std::optional<QString> generation, csrf, revision;
            const bool ok =
                saved.is_object() && isString(member(saved, "email"), account.email()) &&
                isNumber(member(saved, "schema"), 1) && stringOrNull(saved, "generation", generation) &&
                stringOrNull(saved, "csrf", csrf) && stringOrNull(saved, "login_revision", revision) &&
                (!revision || isLowerHex(*revision, 32)) && cookies && cookies->is_array() &&
                cookies->size() <= maxSavedCookies;
            if (!ok)
                throw MailFailure(Texts::savedUnsafe);
            for (const json& entry : *cookies) {
                if (!entry.is_string())
                    throw MailFailure(Texts::savedUnsafe);
                auto cookie = https::parseSetCookie(fromJsonString(entry));
                if (!cookie || !isSignInCookie(cookie->name))
                    continue;
                // Saved cookies pass the same check as cookies fresh from the server. Its failure
                // carries the invalid-cookie text, which the handler below replaces with the
                // saved-sign-in text.
                _acceptCookie(*cookie);
                storeCookie(session->cookies, std::move(*cookie));
            }
            session->generation = generation;
            session->csrf = csrf;
            session->loginRevision = revision;
        } catch (const json::exception&) { // its text can quote the input: never pass it on
            // This session is not registered yet, so close() would not find its client; it has to
            // be closed here. The next call reads the vault again.
            session->client->close();
            throw MailFailure(Texts::savedUnsafe);
        } catch (const MailFailure&) {
            session->client->close();
            throw MailFailure(Texts::savedUnsafe);
        }
    }
    // Another call of the same account cannot have registered one meanwhile (calls are serial),
    // but a close() may have happened while the vault was read.
    if (!_closed)
        _sessions.insert(account.id(), session);
    else
        session->client->close();
    // After a close() the session still goes back to the caller, but _request tests _closed first
    // and refuses to send with it.
    co_return session;
}

// Writes the form that _session reads, so the two must change together. Another schema number
// would be refused there, and a renamed nullable key would silently read back as null.
QCoro::Task<void> NativeAdmissionService::_save(MailAccount account, Session session) {
    json cookies = json::array();
    for (const https::Cookie& c : session->cookies)
        cookies.push_back(https::formatSetCookie(c).toStdString());
    json saved = json::object();
    saved["schema"] = 1;
    saved["email"] = account.email().toStdString();
    saved["generation"] = nullable(session->generation);
    saved["login_revision"] = nullable(session->loginRevision);
    saved["csrf"] = nullable(session->csrf);
    saved["cookies"] = std::move(cookies);
    // With the replace handler, dump writes a replacement character for invalid UTF-8 where the
    // default would throw.
    const std::string text = saved.dump(-1, ' ', false, json::error_handler_t::replace);
    co_await _vault.saveSession(account.id(), QString::fromStdString(text));
}

// ---- Checks -------------------------------------------------------------------------------------

QUrl NativeAdmissionService::_uri(const QString& task, const QString& action) {
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(webmailHost);
    url.setPath(webmailPath);
    // The values are already encoded, and StrictMode makes QUrl take the query as written. An
    // empty action, as used by the sign-out, still gives "&_action=" with nothing after it.
    url.setQuery(QString::fromLatin1("_task=" + formEncode(task) + "&_action=" + formEncode(action)),
                 QUrl::StrictMode);
    return url;
}

// Accepts the null pointer that member returns for a missing key. A token must have 16 to 512
// characters and no control characters; it is sent back as a form field and kept in the session.
QString NativeAdmissionService::_csrf(const json* value) {
    if (!value || !value->is_string())
        throw MailFailure(Texts::tokenInvalid);
    const QString token = fromJsonString(*value);
    if (token.size() < 16 || token.size() > 512 || model::hasControls(token))
        throw MailFailure(Texts::tokenInvalid);
    return token;
}

void NativeAdmissionService::_acceptCookie(const https::Cookie& c) {
    // A missing domain or path is accepted. A present domain must be the webmail host itself, with
    // or without a leading dot, so a cookie set for a parent domain is refused. The path prefix
    // has no final slash, which lets both "/vo/inbox" and "/vo/inbox/" pass.
    const bool domainOk = !c.domain || *c.domain == webmailHost || *c.domain == u'.' + webmailHost;
    const bool pathOk = !c.path || *c.path == u"/" || c.path->startsWith(cookiePathPrefix);
    if (!c.secure || c.name.size() > 100 || c.value.size() > 8192 || !domainOk || !pathOk)
        throw MailFailure(Texts::invalidCookie);
}

// ---- One exchange -------------------------------------------------------------------------------

QCoro::Task<detail::Reply> NativeAdmissionService::_request(Session session, QUrl url,
                                                            std::optional<Form> form) {
    if (_closed)
        throw MailFailure(Texts::closed);
    // Checked before anything is sent, because the request carries the sign-in cookies and, at
    // login, the password. port(443) returns 443 when the URL names no port, so only a different
    // explicit port fails.
    const bool destinationOk = url.isValid() && url.scheme() == u"https" && url.host() == webmailHost &&
                               url.port(443) == 443 && url.path() == webmailPath && url.userInfo().isEmpty();
    if (!destinationOk)
        throw MailFailure(Texts::invalidDestination);
    try {
        auto exchange = _exchange(session, std::move(url), std::move(form));
        co_return co_await std::move(exchange);
    } catch (const MailFailure&) {
        // Failures raised by the exchange's own checks already carry the text for the user, so
        // they pass unchanged.
        throw;
    } catch (...) {
        // Connection, TLS, time-out or a broken answer: whatever the client holds is suspect.
    }
    // close() force-closed the client under this exchange: that is no connection fault, and a
    // closed service makes no new client.
    if (_closed)
        throw MailFailure(Texts::closed);
    _resetConnection(session);
    throw MailFailure(Texts::unavailable);
}

QCoro::Task<detail::Reply> NativeAdmissionService::_exchange(Session session, QUrl url,
                                                             std::optional<Form> form) {
    https::Request request;
    request.url = url;
    request.method = form ? "POST" : "GET";
    request.headers = {{"accept", "application/json"},
                       {"cache-control", "no-store"},
                       {"user-agent", "VostelMailWindows/1.1.0"}};
    // One time, taken before sending, serves both to choose the cookies to send and to judge the
    // expiry of those that come back.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QList<https::Cookie> live;
    for (const https::Cookie& c : session->cookies)
        if (!c.expires || *c.expires > now)
            live.append(c);
    if (!live.isEmpty())
        request.headers.append({"cookie", https::cookieHeader(live)});
    if (form) {
        request.contentType = "application/x-www-form-urlencoded";
        for (const auto& [key, value] : *form) {
            // The separator goes before every pair but the first, so the login form starts
            // "_task=login&_action=login&_user=".
            if (!request.body.isEmpty())
                request.body += '&';
            request.body += formEncode(key) + '=' + formEncode(value);
        }
    }

    auto sending = session->client->send(std::move(request));
    std::shared_ptr<https::Response> response = co_await std::move(sending);

    // Cookies are taken before the body is read and whatever the status is, so a login answered
    // with a redirect still delivers them.
    for (const QByteArray& header : response->setCookies()) {
        const QString text = QString::fromUtf8(header);
        auto cookie = https::parseSetCookie(text);
        if (!cookie || !isSignInCookie(cookie->name))
            continue;
        // fromUtf8 turns invalid bytes into U+FFFD, so encoding the text again gives different
        // bytes: a lone E9 comes back as EF BF BD.
        if (text.toUtf8() != header) // not UTF-8: it could not be sent back or saved as it came
            throw MailFailure(Texts::invalidCookie);
        _acceptCookie(*cookie);
        // A server deletes a cookie by sending it again with Max-Age 0 or an expiry that has
        // passed. Such a cookie is removed from the session, not stored.
        if ((cookie->maxAge && *cookie->maxAge == 0) || (cookie->expires && *cookie->expires <= now))
            removeCookie(session->cookies, cookie->name);
        else
            storeCookie(session->cookies, std::move(*cookie));
    }

    QByteArray body;
    try {
        auto reading = response->readBody();
        body = co_await std::move(reading);
    } catch (const https::TransportError& e) {
        if (e.kind() == https::TransportError::Kind::tooLarge)
            throw MailFailure(Texts::tooLarge);
        throw;
    }

    // An answer of another media type leaves json empty and is no failure here, so the caller can
    // judge by status alone, as the login step does. An answer declared as JSON must parse to an
    // object.
    detail::Reply reply{response->status(), std::nullopt};
    if (response->mediaType() == "application/json") {
        try {
            json parsed = json::parse(body.cbegin(), body.cend());
            if (!parsed.is_object())
                throw MailFailure(Texts::notVerified);
            reply.json = std::move(parsed);
        } catch (const json::exception&) { // never pass on its text: it can quote the body
            throw MailFailure(Texts::notVerified);
        }
    }
    co_return reply;
}

// ---- Sign-in, grant, sign-out -------------------------------------------------------------------

QCoro::Task<void> NativeAdmissionService::_signIn(MailAccount account, QString password) {
    // The old state goes first, from memory and from the vault, so a sign-in that fails later
    // cannot leave the earlier one usable.
    _forget(account.id());
    auto clearing = _vault.clearSession(account.id());
    co_await std::move(clearing);
    Session session = _newSession();
    // Registered before the first request so that close() can reach its client. If the sign-in
    // then fails early, the session stays without a generation, and _authorize answers that with a
    // request to sign in again.
    _sessions.insert(account.id(), session);

    // This first request supplies the token the login form must carry; cookies it sets go into the
    // session and are sent with the login.
    auto bootstrapping =
        _request(session, _uri(QStringLiteral("login"), QStringLiteral("plugin.vostel-mobile-bootstrap")));
    const detail::Reply bootstrap = co_await std::move(bootstrapping);
    if (bootstrap.status != 200 || !bootstrap.json || !isNumber(member(*bootstrap.json, "schema"), 1))
        throw MailFailure(Texts::cannotStart);
    const QString token = _csrf(member(*bootstrap.json, "csrf"));

    Form form{{QStringLiteral("_task"), QStringLiteral("login")},
              {QStringLiteral("_action"), QStringLiteral("login")},
              {QStringLiteral("_user"), account.email()},
              {QStringLiteral("_pass"), password},
              {QStringLiteral("_token"), token},
              {QStringLiteral("_url"), QStringLiteral("_task=utils&_action=plugin.vostel-mobile-session")}};
    auto posting = _request(session, _uri(QStringLiteral("login"), QStringLiteral("login")), std::move(form));
    const detail::Reply login = co_await std::move(posting);
    if (login.status == 401 || login.status == 403)
        throw MailboxReauthenticationRequired(Texts::signInFailed);
    // A redirect counts as an accepted login as well as 200, but neither proves access: _verify
    // asks the server for that next.
    if (login.status != 200 && login.status != 302 && login.status != 303)
        throw MailFailure(Texts::signInUnavailable);

    auto verifying = _verify(account, session, true);
    co_await std::move(verifying);
}

QCoro::Task<MailboxAdmission> NativeAdmissionService::_verify(MailAccount account, Session session,
                                                              bool initial) {
    auto asking =
        _request(session, _uri(QStringLiteral("utils"), QStringLiteral("plugin.vostel-mobile-session")));
    const detail::Reply reply = co_await std::move(asking);
    // A server error says nothing about the sign-in, so it is reported as temporary. Any other
    // status but 200, an answer that is not JSON, or one for another mailbox means the user has to
    // sign in again.
    if (reply.status >= 500)
        throw MailFailure(Texts::accessUnavailable);
    if (reply.status != 200 || !reply.json || !isNumber(member(*reply.json, "schema"), 1) ||
        !isString(member(*reply.json, "mailbox"), account.email()))
        throw MailboxReauthenticationRequired(Texts::withdrawn);
    const json& answer = *reply.json;

    // The server must name exactly the mail host, port and TLS mode listed here for both IMAP and
    // SMTP; one missing or different value refuses the grant.
    const std::pair<const char*, int> transports[] = {{"imap", 993}, {"smtp", 465}};
    for (const auto& [key, port] : transports) {
        const json* t = member(answer, key);
        if (!t || !t->is_object() || !isString(member(*t, "host"), mailHost) ||
            !isNumber(member(*t, "port"), port) || !isString(member(*t, "security"), QStringLiteral("tls")))
            throw MailFailure(Texts::transportUnsupported);
    }

    const json* generation = member(answer, "generation");
    const json* expires = member(answer, "expires_at");
    // The largest number of seconds that still fits after the multiplication by 1000 below:
    // 9223372036854775807 / 1000 = 9223372036854775. Non-negative JSON integers are parsed as
    // unsigned, so they are tested in that type first; cast directly, 18446744073709551615 would
    // become -1 and pass. A fraction or an exponent form is not an integer and is refused.
    constexpr std::int64_t maxSeconds = std::numeric_limits<std::int64_t>::max() / 1000;
    if (!generation || !generation->is_string() || !expires || !expires->is_number_integer() ||
        (expires->is_number_unsigned() && expires->get<std::uint64_t>() > std::uint64_t(maxSeconds)) ||
        (!expires->is_number_unsigned() &&
         (expires->get<std::int64_t>() > maxSeconds || expires->get<std::int64_t>() < -maxSeconds)))
        throw MailFailure(Texts::notVerified);
    const QString gen = fromJsonString(*generation);
    const std::int64_t seconds = expires->is_number_unsigned() ? std::int64_t(expires->get<std::uint64_t>())
                                                               : expires->get<std::int64_t>();

    MailboxAdmission grant =
        makeAdmission(account.email(), gen, QDateTime::fromMSecsSinceEpoch(seconds * 1000, Qt::UTC));
    grant.requireCurrent(account);
    // A first sign-in has no earlier generation and accepts the one given. Later calls must see
    // the recorded one again, otherwise the access has changed and the stored sign-in no longer
    // counts.
    if (!initial && session->generation != gen)
        throw MailboxReauthenticationRequired(Texts::changed);

    // Checked before anything is recorded, so a failed check leaves the session as it was.
    const QString token = _csrf(member(answer, "csrf"));
    session->generation = gen;
    // Made anew only by a full sign-in; later authorisations save the same revision again, while
    // the token is replaced each time.
    if (initial)
        session->loginRevision = randomHex16();
    session->csrf = token;

    // The grant is returned only once the session is saved, so a failing vault fails the call.
    auto saving = _save(account, session);
    co_await std::move(saving);
    co_return grant;
}

QCoro::Task<MailboxAdmission> NativeAdmissionService::_authorize(MailAccount account) {
    auto loading = _session(account);
    Session session = co_await std::move(loading);
    // A session without a generation never finished a sign-in, and one without cookies has nothing
    // to show the server, so neither is worth a request.
    if (!session->generation || session->cookies.isEmpty())
        throw MailboxReauthenticationRequired(Texts::signInAgain);
    auto verifying = _verify(account, session);
    co_return co_await std::move(verifying);
}

QCoro::Task<void> NativeAdmissionService::_signOut(MailAccount account) {
    std::exception_ptr failure;
    try {
        auto loading = _session(account);
        Session session = co_await std::move(loading);
        // Without a token no logout request can be made, and only the local state is cleared.
        if (session->csrf) {
            Form form{{QStringLiteral("_task"), QStringLiteral("logout")},
                      {QStringLiteral("_token"), *session->csrf}};
            auto posting = _request(session, _uri(QStringLiteral("logout"), QString()), std::move(form));
            co_await std::move(posting); // the status does not matter
        }
    } catch (...) {
        // Held back until the local state is gone: an unreachable server or unreadable saved state
        // must not keep the account signed in here. If clearing the vault fails too, that failure
        // is the one the caller sees.
        failure = std::current_exception();
    }
    _forget(account.id());
    auto clearing = _vault.clearSession(account.id());
    co_await std::move(clearing);
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace vostel::services
