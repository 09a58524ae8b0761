// Helpers for tests that run inside the local provider: its users, its control interface (plain
// HTTP on the namespace's loopback) and writing mail straight into mailboxes.
#pragma once

#include <QByteArray>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace vostel::test {

struct SandboxUser {
    QString email;
    QString password;
};

inline SandboxUser sandboxUser(const QString& email) {
    QFile f(qEnvironmentVariable("VOSTEL_SANDBOX_USERS"));
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("VOSTEL_SANDBOX_USERS is not readable: run inside sandbox/with-provider");
    const auto users = nlohmann::json::parse(f.readAll().toStdString());
    for (const auto& u : users)
        if (QString::fromStdString(u.at("email").get<std::string>()) == email)
            return {email, QString::fromStdString(u.at("password").get<std::string>())};
    throw std::runtime_error("no such sandbox user");
}

// One request to the control interface; the answer's JSON (tests only: waits on a local loop).
inline nlohmann::json sandboxControl(const QByteArray& method, const QString& path,
                                     const nlohmann::json& body = {}) {
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(qEnvironmentVariable("VOSTEL_SANDBOX_CONTROL") + path));
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply =
        method == "GET" ? nam.get(req) : nam.post(req, QByteArray::fromStdString(body.dump()));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray answer = reply->readAll();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    if (status != 200)
        throw std::runtime_error("sandbox control " + path.toStdString() + " answered " +
                                 std::to_string(status) + ": " + answer.toStdString());
    return answer.isEmpty() ? nlohmann::json() : nlohmann::json::parse(answer.toStdString());
}

// Stores one message in a user's folder (made and subscribed when new). `flags` as "S,F".
inline void putMail(const QString& email, const QString& folder, const QByteArray& message,
                    const QString& flags = {}, qint64 received = 0) {
    nlohmann::json body = {{"email", email.toStdString()},
                           {"folder", folder.toStdString()},
                           {"message_base64", message.toBase64().toStdString()}};
    if (!flags.isEmpty())
        body["flags"] = flags.toStdString();
    if (received > 0)
        body["received"] = received;
    sandboxControl("POST", QStringLiteral("/mail"), body);
}

// A small RFC 5322 message.
inline QByteArray simpleMessage(const QByteArray& subject, const QByteArray& messageId,
                                const QByteArray& date, const QByteArray& body = "Hello.\r\n") {
    return "From: Test Sender <sender@example.com>\r\nTo: someone@vostel.test\r\nSubject: " + subject +
           "\r\nDate: " + date + "\r\nMessage-ID: " + messageId +
           "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

// Runs IMAP commands the application itself never sends (CREATE, say) as `user`, each line a
// whole command without tag; true when every one was answered OK. Blocking, tests only.
inline bool rawImap(const SandboxUser& user, const QList<QByteArray>& commands) {
    QSslSocket s;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(qEnvironmentVariable("VOSTEL_SANDBOX_CA")));
    s.setSslConfiguration(tls);
    s.connectToHostEncrypted(QStringLiteral("mail.vostel.test"), 993);
    if (!s.waitForEncrypted(10000))
        return false;
    auto answer = [&s](const QByteArray& tag) {
        QByteArray line;
        while (s.waitForReadyRead(10000) || s.canReadLine()) {
            while (s.canReadLine()) {
                line = s.readLine();
                if (tag.isEmpty() || line.startsWith(tag + ' '))
                    return line;
            }
        }
        return QByteArray();
    };
    if (!answer({}).startsWith("* OK"))
        return false;
    QList<QByteArray> all = {"LOGIN \"" + user.email.toUtf8() + "\" \"" + user.password.toUtf8() + '"'};
    all += commands;
    int n = 0;
    for (const QByteArray& c : all) {
        const QByteArray tag = 't' + QByteArray::number(++n);
        s.write(tag + ' ' + c + "\r\n");
        if (!answer(tag).startsWith(tag + " OK"))
            return false;
    }
    return true;
}

} // namespace vostel::test
