// The HTTPS transport of the admission service, on Qt Network. One client owns one
// QNetworkAccessManager (Qt reuses pooled connections across requests with other TLS settings, so
// a manager never changes its trust settings); it never follows redirects, keeps no cookies of its
// own, always verifies certificates and bounds connecting, the response head, gaps in the body and
// the body size. It knows nothing of accounts or grants.
#pragma once

#include "app/async/shared_future.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;

namespace vostel::https {

// Every limit is a constructor setting so tests can shorten it.
struct Limits {
    std::chrono::milliseconds connect{20'000}; // name lookup, TCP and TLS until the request is out
    std::chrono::milliseconds head{30'000};    // request sent until the response head
    std::chrono::milliseconds bodyGap{30'000}; // between two pieces of the body
    std::chrono::milliseconds idle{60'000};    // pooled connections are closed after this long unused
    qint64 maxBody = 524'288;
    int maxConnectionsPerHost = 2;
};

// Why an exchange failed. The texts are fixed: nothing from the peer, the URL or the request.
class TransportError : public std::runtime_error {
public:
    enum class Kind { closed, connect, tls, timeout, protocol, tooLarge };
    explicit TransportError(Kind kind);
    Kind kind() const { return _kind; }

private:
    Kind _kind;
};

struct Request {
    QByteArray method = "GET"; // "GET" or "POST"
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray contentType; // sent when not empty
    QByteArray body;        // sent with POST
};

namespace detail {
struct Exchange;
}

// A response whose head has arrived; the body is read piece by piece. Dropping the object before
// the end cancels the stream.
class Response {
public:
    explicit Response(std::shared_ptr<detail::Exchange> exchange);
    ~Response();
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;

    int status() const;
    // The Content-Type's type/subtype, lower-cased, without parameters; empty when absent.
    QByteArray mediaType() const;
    // Each Set-Cookie header value, in the order received.
    QList<QByteArray> setCookies() const;

    // The next piece of the body, or nothing at the end. Throws TransportError (timeout when no
    // piece arrived within Limits::bodyGap of the previous one).
    QCoro::Task<std::optional<QByteArray>> nextChunk();
    // The whole body. Past Limits::maxBody the stream is cancelled and tooLarge is thrown.
    QCoro::Task<QByteArray> readBody();
    void cancel();

private:
    std::shared_ptr<detail::Exchange> _exchange;
};

class HttpsClient : public std::enable_shared_from_this<HttpsClient> {
public:
    static std::shared_ptr<HttpsClient> create(Limits limits = {});
    ~HttpsClient();
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    const Limits& limits() const { return _limits; }

    // Sends the request and waits for the response head. Throws TransportError.
    QCoro::Task<std::shared_ptr<Response>> send(Request request);

    // Force-close: cancels every open exchange and queued request, drops pooled connections;
    // later sends fail with Kind::closed. Never reopens.
    void close();
    bool isClosed() const { return _closed; }

    // Requests in flight (holding a connection slot), over all hosts.
    int inFlight() const;

private:
    explicit HttpsClient(Limits limits);
    QCoro::Task<void> acquire(QString host);
    void release(const QString& host);
    void onIdle();

    struct HostSlots {
        int inUse = 0;
        std::deque<std::shared_ptr<async::Completer<void>>> waiting;
    };

    Limits _limits;
    std::unique_ptr<QNetworkAccessManager> _manager;
    QHash<QString, HostSlots> _slots;
    QList<std::weak_ptr<detail::Exchange>> _open;
    QTimer _idle;
    bool _closed = false;
};

} // namespace vostel::https
