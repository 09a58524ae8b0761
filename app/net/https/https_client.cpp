/*
 * Sends HTTPS requests through one QNetworkAccessManager and hands back each answer as a Response
 * whose body is read piece by piece. send() waits for a per-host slot, starts the request and ties
 * the reply to an Exchange, which turns Qt signals and one timer into shared state. Coroutines in
 * send() and nextChunk() sleep on that Exchange, then look at its state again after each wake. The
 * slot goes back when the reply finishes or the Exchange dies, and passes straight to the next
 * waiter for that host. close() fails both waiters and running exchanges.
 */
#include "https_client.h"

#include "app/net/tls/trusted_authorities.h"

#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <functional>

namespace vostel::https {

namespace {

const char* kindText(TransportError::Kind kind) {
    switch (kind) {
    case TransportError::Kind::closed:
        return "HTTPS client closed";
    case TransportError::Kind::connect:
        return "HTTPS connection failed";
    case TransportError::Kind::tls:
        return "TLS handshake or certificate check failed";
    case TransportError::Kind::timeout:
        return "HTTPS exchange timed out";
    case TransportError::Kind::protocol:
        return "HTTPS exchange broke off";
    case TransportError::Kind::tooLarge:
        return "HTTPS response body too large";
    }
    return "HTTPS failure";
}

// Qt always wants a jar; this one neither hands out nor keeps anything.
class NoCookies : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

// Qt reports HTTP error statuses (4xx, 5xx) as reply errors too; those are answers, not failures.
// Everything else (connection, TLS, time-out, a broken or cut-off response) is a transport failure.
bool isTransportFailure(QNetworkReply::NetworkError e, bool haveStatus) {
    if (e == QNetworkReply::NoError)
        return false;
    if (!haveStatus)
        return true;
    const int code = static_cast<int>(e);
    if (code < 200) // network layer and proxy errors, including a peer closing mid-body
        return true;
    return e == QNetworkReply::ProtocolUnknownError || e == QNetworkReply::ProtocolFailure;
}

// The general network errors depend on timing: UnknownNetworkError before the head means the
// connection failed, after it that the response broke off. Codes not listed, such as a peer
// closing early, count as protocol in both cases.
TransportError::Kind kindOf(QNetworkReply::NetworkError e, bool headSeen) {
    switch (e) {
    case QNetworkReply::SslHandshakeFailedError:
        return TransportError::Kind::tls;
    case QNetworkReply::TimeoutError:
        return TransportError::Kind::timeout;
    case QNetworkReply::OperationCanceledError:
        return TransportError::Kind::closed;
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
        return headSeen ? TransportError::Kind::protocol : TransportError::Kind::connect;
    default:
        return TransportError::Kind::protocol;
    }
}

} // namespace

TransportError::TransportError(Kind kind) : std::runtime_error(kindText(kind)), _kind(kind) {}

namespace detail {

// State of one request, shared by send() and the Response. The first failure recorded stays, and
// `finished` means only that the reply will deliver nothing more: bytes it has buffered can still
// be read.
struct Exchange {
    using Kind = TransportError::Kind;

    explicit Exchange(const Limits& l) : limits(l) { timer.setSingleShot(true); }
    ~Exchange() {
        context.reset(); // no more signals into this object
        releaseSlot();
        if (reply) {
            // The client turns off automatic deletion of replies, so the reply has to be disposed
            // of here.
            if (!finished)
                reply->abort();
            reply->deleteLater();
        }
    }

    Limits limits;
    std::unique_ptr<QObject> context = std::make_unique<QObject>();
    QPointer<QNetworkReply> reply;
    QTimer timer;
    bool headSeen = false;
    bool finished = false;
    std::optional<Kind> failure;
    std::shared_ptr<async::Completer<void>> wake;
    std::function<void()> onRelease;

    int status = 0;
    QByteArray mediaType;
    QList<QByteArray> cookies;

    // Waiters share one completer, made on demand. Call this straight after checking the state,
    // with no suspension in between, or a change could slip by unnoticed.
    async::SharedFuture<void> changed() {
        if (!wake)
            wake = std::make_shared<async::Completer<void>>();
        return wake->future();
    }
    void notify() {
        // Taken out before completing, so a waiter that resumes and calls changed() again gets a
        // fresh completer instead of the one already completed.
        if (auto w = std::move(wake)) {
            wake.reset();
            w->complete();
        }
    }
    void releaseSlot() {
        if (auto f = std::move(onRelease)) {
            // A moved-from std::function has no specified content, so it is emptied explicitly;
            // this keeps a second call from giving the slot back twice.
            onRelease = nullptr;
            f();
        }
    }
    void fail(Kind kind) {
        // Recorded before abort(), whose finished signal runs onFinished() with
        // OperationCanceledError; set later, a time-out would be reported as closed. After the
        // reply has finished, this records nothing.
        if (!failure && !finished)
            failure = kind;
        timer.stop();
        if (reply && !finished)
            reply->abort(); // emits finished, which releases the slot
        notify();
    }

    // Called from several signals, as whichever comes first with a status supplies the head; until
    // then it returns and leaves the state alone. "Text/HTML; charset=utf-8" gives the media type
    // "text/html".
    void takeHead() {
        if (headSeen || !reply)
            return;
        const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!code.isValid())
            return;
        headSeen = true;
        status = code.toInt();
        const QByteArray type = reply->rawHeader("Content-Type");
        const qsizetype semi = type.indexOf(';');
        mediaType = (semi < 0 ? type : type.first(semi)).trimmed().toLower();
        // Qt joins repeated Set-Cookie headers with line feeds (header values cannot hold one).
        for (const QByteArray& line : reply->rawHeader("Set-Cookie").split('\n'))
            if (!line.trimmed().isEmpty())
                cookies.append(line);
        timer.start(limits.bodyGap);
        notify();
    }

    void onFinished() {
        if (finished)
            return;
        // Picks up a head no earlier signal delivered, so the error below is judged with the right
        // headSeen. It can start the body timer, which is why the timer is stopped after it.
        takeHead();
        finished = true;
        timer.stop();
        const auto error = reply ? reply->error() : QNetworkReply::OperationCanceledError;
        if (!failure && isTransportFailure(error, headSeen))
            failure = kindOf(error, headSeen);
        // The slot is free once the transfer ends, even if the caller has yet to read the buffered
        // body.
        releaseSlot();
        notify();
    }

    // The single timer is restarted for each phase: connecting, waiting for the head, then the gap
    // between pieces of body. It therefore limits silence, not the whole transfer. The headSeen
    // checks keep a late connection signal from replacing the body limit.
    void wire(QNetworkReply* r) {
        reply = r;
        QObject* ctx = context.get();
        QObject::connect(r, &QNetworkReply::socketStartedConnecting, ctx, [this] {
            if (!headSeen)
                timer.start(limits.connect);
        });
        QObject::connect(r, &QNetworkReply::requestSent, ctx, [this] {
            if (!headSeen)
                timer.start(limits.head);
        });
        // Delivered before the request is written (the network thread waits for it).
        QObject::connect(r, &QNetworkReply::encrypted, ctx, [this] {
            if (!tls::alternativeNamesMatch(reply->sslConfiguration().peerCertificate(), reply->url().host()))
                fail(Kind::tls);
        });
        QObject::connect(r, &QNetworkReply::metaDataChanged, ctx, [this] { takeHead(); });
        QObject::connect(r, &QNetworkReply::readyRead, ctx, [this] {
            takeHead();
            timer.start(limits.bodyGap);
            notify();
        });
        QObject::connect(r, &QNetworkReply::finished, ctx, [this] { onFinished(); });
        QObject::connect(r, &QObject::destroyed, ctx, [this] {
            // The reply was deleted before it finished. Marking the exchange finished and failed
            // lets waiting coroutines end instead of sleeping on.
            if (!finished) {
                failure = failure.value_or(Kind::closed);
                finished = true;
                releaseSlot();
            }
            notify();
        });
        QObject::connect(&timer, &QTimer::timeout, ctx, [this] { fail(Kind::timeout); });
        timer.start(limits.connect); // name lookup and connecting until requestSent
    }
};

} // namespace detail

// ---- Response -----------------------------------------------------------------------------------

Response::Response(std::shared_ptr<detail::Exchange> exchange) : _exchange(std::move(exchange)) {}

Response::~Response() {
    cancel();
}

int Response::status() const {
    return _exchange->status;
}
QByteArray Response::mediaType() const {
    return _exchange->mediaType;
}
QList<QByteArray> Response::setCookies() const {
    return _exchange->cookies;
}

void Response::cancel() {
    if (!_exchange->finished)
        _exchange->fail(TransportError::Kind::closed);
}

// Returns whatever is buffered, or nullopt at the end of the body. A failure comes first, so bytes
// still buffered are then not handed out; data comes before `finished`, so the tail of a completed
// reply is still read.
QCoro::Task<std::optional<QByteArray>> Response::nextChunk() {
    std::shared_ptr<detail::Exchange> ex = _exchange;
    for (;;) {
        if (ex->failure)
            throw TransportError(*ex->failure);
        if (ex->reply && ex->reply->bytesAvailable() > 0)
            co_return ex->reply->read(ex->reply->bytesAvailable());
        if (ex->finished)
            co_return std::nullopt;
        auto changed = ex->changed();
        co_await changed;
    }
}

QCoro::Task<QByteArray> Response::readBody() {
    std::shared_ptr<detail::Exchange> ex = _exchange;
    QByteArray body;
    for (;;) {
        auto next = nextChunk();
        std::optional<QByteArray> chunk = co_await std::move(next);
        if (!chunk)
            co_return body;
        // Checked before appending, so the collected body stays within maxBody; a body of exactly
        // maxBody bytes passes.
        if (body.size() + chunk->size() > ex->limits.maxBody) {
            ex->fail(TransportError::Kind::tooLarge);
            // Thrown directly, because fail() records nothing when the reply has already finished.
            throw TransportError(TransportError::Kind::tooLarge);
        }
        body += *chunk;
    }
}

// ---- HttpsClient --------------------------------------------------------------------------------

std::shared_ptr<HttpsClient> HttpsClient::create(Limits limits) {
    // acquire() and send() call shared_from_this(), which needs the client to be owned by a
    // shared_ptr.
    return std::shared_ptr<HttpsClient>(new HttpsClient(limits));
}

HttpsClient::HttpsClient(Limits limits)
    : _limits(limits), _manager(std::make_unique<QNetworkAccessManager>()) {
    _manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    _manager->setCookieJar(new NoCookies(_manager.get()));
    _manager->setAutoDeleteReplies(false);
    _idle.setSingleShot(true);
    QObject::connect(&_idle, &QTimer::timeout, &_idle, [this] { onIdle(); });
}

HttpsClient::~HttpsClient() {
    close();
}

int HttpsClient::inFlight() const {
    int n = 0;
    for (const HostSlots& s : _slots)
        n += s.inUse;
    return n;
}

// Takes a slot for the host or queues for one in order of arrival. After a wait, inUse is not
// raised: the slot is inherited, still counted. With a limit of 2 and both taken, a third caller
// waits, and the count stays 2 when it takes over.
QCoro::Task<void> HttpsClient::acquire(QString host) {
    auto self = shared_from_this();
    HostSlots& slots = _slots[host];
    if (slots.inUse < _limits.maxConnectionsPerHost) {
        ++slots.inUse;
        _idle.stop();
        co_return;
    }
    auto turn = std::make_shared<async::Completer<void>>();
    slots.waiting.push_back(turn);
    auto future = turn->future();
    co_await future; // the releasing exchange hands its slot over; close() fails it
}

void HttpsClient::release(const QString& host) {
    auto it = _slots.find(host);
    if (it == _slots.end())
        return;
    while (!it->waiting.empty()) {
        auto next = std::move(it->waiting.front());
        it->waiting.pop_front();
        // A turn that refuses completion is skipped, and the slot is offered to the next in the
        // queue.
        if (next->complete())
            return;
    }
    if (--it->inUse <= 0)
        _slots.erase(it);
    // The idle countdown starts only when the last host entry is gone; acquire() stops it again.
    if (_slots.isEmpty() && !_closed)
        _idle.start(_limits.idle);
}

void HttpsClient::onIdle() {
    if (inFlight() == 0)
        _manager->clearConnectionCache();
}

void HttpsClient::close() {
    _closed = true;
    _idle.stop();
    for (HostSlots& s : _slots) {
        auto waiting = std::move(s.waiting);
        s.waiting.clear();
        for (auto& w : waiting)
            w->fail(std::make_exception_ptr(TransportError(TransportError::Kind::closed)));
    }
    // Moved out first, since failing an exchange aborts its reply and can run other code of this
    // client during the loop.
    const auto open = std::move(_open);
    _open.clear();
    for (const auto& weak : open)
        if (auto ex = weak.lock())
            ex->fail(TransportError::Kind::closed);
    _manager->clearConnectionCache();
}

QCoro::Task<std::shared_ptr<Response>> HttpsClient::send(Request request) {
    using Kind = TransportError::Kind;
    // Keeps the client alive while this coroutine is suspended.
    auto self = shared_from_this();
    if (_closed)
        throw TransportError(Kind::closed);
    if (request.url.scheme() != QLatin1String("https") || request.url.host().isEmpty())
        throw TransportError(Kind::protocol); // never plain HTTP
    const QString host = request.url.host() + u':' + QString::number(request.url.port(443));
    auto slot = acquire(host);
    co_await std::move(slot);
    if (_closed) {
        // No Exchange owns the slot yet, so it must be given back by hand.
        release(host);
        throw TransportError(Kind::closed);
    }

    QNetworkRequest req(request.url);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    req.setMaximumRedirectsAllowed(0);
    req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // HTTP/1.1 only: the per-host connection bound below is then the number of sockets.
    req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    req.setSslConfiguration(tls::clientConfiguration());
    for (const auto& [name, value] : request.headers)
        req.setRawHeader(name, value);
    // Set after the general headers, so it replaces a Content-Type given among them.
    if (!request.contentType.isEmpty())
        req.setRawHeader("Content-Type", request.contentType);

    auto ex = std::make_shared<detail::Exchange>(_limits);
    // Weak, so that a Response kept by the caller does not keep the client alive.
    std::weak_ptr<HttpsClient> weakSelf = self;
    ex->onRelease = [weakSelf, host] {
        if (auto client = weakSelf.lock())
            client->release(host);
    };
    QNetworkReply* reply = request.method == "GET"
                               ? _manager->get(req)
                               : _manager->sendCustomRequest(req, request.method, request.body);
    // Caps what Qt buffers for a slow reader at 64 KiB; the rest waits until nextChunk() reads.
    reply->setReadBufferSize(64 * 1024);
    ex->wire(reply);
    _open.removeIf([](const std::weak_ptr<detail::Exchange>& w) { return w.expired(); });
    _open.append(ex);

    // Made before waiting, so leaving by an exception destroys it and cancels an exchange still
    // running.
    auto response = std::make_shared<Response>(ex);
    for (;;) {
        if (ex->failure)
            throw TransportError(*ex->failure);
        // Returns as soon as the head is in, whatever the status: a 302 or a 500 is an answer for
        // the caller to judge, and the body may still be arriving.
        if (ex->headSeen)
            co_return response;
        if (ex->finished)
            throw TransportError(Kind::protocol);
        auto changed = ex->changed();
        co_await changed;
    }
}

} // namespace vostel::https
