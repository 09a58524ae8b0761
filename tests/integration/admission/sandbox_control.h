// The local provider's control interface (plain HTTP on loopback inside the namespace) and its
// users, for the admission tests.
#pragma once

#include "support/async_test.h"

#include <QCoroNetworkReply>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace vostel::test::sandbox {

using json = nlohmann::ordered_json;

// A coroutine that performs one exchange. The arguments are taken by value, so they live in the
// coroutine frame and stay valid across the co_await. For GET the body is dropped; any other
// method is sent as a POST.
inline QCoro::Task<json> call(QByteArray method, QString path, json body) {
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(QUrl(qEnvironmentVariable("VOSTEL_SANDBOX_CONTROL") + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = method == "GET" ? manager.get(request)
                                           : manager.post(request, QByteArray::fromStdString(body.dump()));
    co_await reply;
    const QByteArray data = reply->readAll();
    // When no HTTP answer arrived the attribute is empty and converts to 0, so a failed connection
    // throws below just like an error status does.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Scheduled before the status check so that the reply is released on the throwing path too.
    reply->deleteLater();
    if (status != 200)
        throw std::runtime_error("control " + path.toStdString() + ": " + data.toStdString());
    co_return json::parse(data.cbegin(), data.cend());
}

inline json get(const QString& path) {
    return run(call("GET", path, nullptr));
}
inline json post(const QString& path, json body = json::object()) {
    return run(call("POST", path, std::move(body)));
}

// Queues a fault for the next request of `endpoint` (bootstrap, login, grant, logout).
inline void fault(const char* endpoint, const char* kind, json extra = json::object()) {
    // These two assignments come last and win over keys of the same name in `extra`, which must be
    // a JSON object.
    extra["endpoint"] = endpoint;
    extra["kind"] = kind;
    post("/faults", extra);
}
inline void clearFaults() {
    post("/faults/clear");
}

// What the webmail saw after `seq` (names only; the server never logs secrets).
inline json requestsSince(int seq) {
    return get(QStringLiteral("/requests?since=%1").arg(seq));
}
// Takes the last log entry as the newest. An empty log gives 0. Call it before an action and pass
// the result to requestsSince() to see just what that action sent.
inline int lastSeq() {
    const json all = get("/requests");
    return all.empty() ? 0 : all.back()["seq"].get<int>();
}

struct User {
    QString email;
    QString password;
};

inline QList<User> users() {
    QFile file(qEnvironmentVariable("VOSTEL_SANDBOX_USERS"));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("VOSTEL_SANDBOX_USERS unreadable: run under sandbox/with-provider");
    const QByteArray data = file.readAll();
    QList<User> out;
    for (const auto& u : json::parse(data.cbegin(), data.cend()))
        out.append({QString::fromStdString(u["email"].get<std::string>()),
                    QString::fromStdString(u["password"].get<std::string>())});
    return out;
}

// Fetches the whole list and returns a copy of the first entry with exactly this address; an
// unknown address throws.
inline json userState(const QString& email) {
    for (const auto& u : get("/users"))
        if (QString::fromStdString(u["email"].get<std::string>()) == email)
            return u;
    throw std::runtime_error("no such sandbox user");
}

} // namespace vostel::test::sandbox
