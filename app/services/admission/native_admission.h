// The admission service that signs in to the provider's webmail over HTTPS: a request token from
// the bootstrap action, the login form, then the grant answer of the session utility action,
// checked before every mailbox operation. One webmail session per account (an HTTPS client and
// the two sign-in cookies), kept in the account vault across restarts; the calls of one account
// run strictly one after another.
//
// Passwords and request tokens go only into request bodies and the vault: never into a log, an
// exception text or any other file.
#pragma once

#include "admission_service.h"

#include "app/async/tasks.h"
#include "app/net/https/https_client.h"
#include "app/net/https/set_cookie.h"
#include "app/services/account_vault/account_vault.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace vostel::services {

namespace detail {

// One account's webmail session.
struct NativeSession {
    std::shared_ptr<https::HttpsClient> client;
    QList<https::Cookie> cookies;         // only the two sign-in cookies, in insertion order
    std::optional<QString> generation;    // recorded at the last fresh sign-in
    std::optional<QString> csrf;          // request token from the last grant answer
    std::optional<QString> loginRevision; // 32 hex characters, new at each fresh sign-in
};

// The result of one exchange: the status and the JSON object, when the answer was JSON.
struct Reply {
    int status = 0;
    std::optional<nlohmann::ordered_json> json;
};

} // namespace detail

class NativeAdmissionService : public AdmissionService {
public:
    // Texts of the failures this service raises, exactly as shown to the user.
    struct Texts {
        static const QString closed;
        static const QString invalidDestination;
        static const QString unavailable;
        static const QString tooLarge;
        static const QString invalidCookie;
        static const QString notVerified;
        static const QString cannotStart;
        static const QString tokenInvalid;
        static const QString signInFailed;
        static const QString signInUnavailable;
        static const QString accessUnavailable;
        static const QString withdrawn;
        static const QString transportUnsupported;
        static const QString changed;
        static const QString signInAgain;
        static const QString savedUnsafe;
    };

    static const QString sessionCookie; // "__Secure-vostel_mail"
    static const QString authCookie;    // "__Secure-vostel_mail_auth"

    // `limits` are the HTTPS client's settings; tests shorten them, the application keeps the
    // defaults (connect 20 s, head 30 s, 30 s between body pieces, 524,288 bytes, 2 connections
    // per host, 60 s idle).
    explicit NativeAdmissionService(AccountVault& vault, https::Limits limits = {});
    ~NativeAdmissionService() override;

    QCoro::Task<void> signIn(model::MailAccount account, QString password) override;
    QCoro::Task<MailboxAdmission> authorize(model::MailAccount account) override;
    QCoro::Task<void> signOut(model::MailAccount account) override;
    void close() override;

private:
    friend class AdmissionTestAccess; // tests reach the exchange step directly
    using Session = std::shared_ptr<detail::NativeSession>;
    using Form = QList<QPair<QString, QString>>;

    template <typename T>
    QCoro::Task<T> _serial(model::MailAccount account, std::function<QCoro::Task<T>()> action);
    template <typename T>
    QCoro::Task<void> _link(async::SharedFuture<void> previous, std::shared_ptr<async::Completer<T>> done,
                            std::function<QCoro::Task<T>()> action);

    QCoro::Task<void> _signIn(model::MailAccount account, QString password);
    QCoro::Task<MailboxAdmission> _authorize(model::MailAccount account);
    QCoro::Task<MailboxAdmission> _verify(model::MailAccount account, Session session, bool initial = false);
    QCoro::Task<Session> _session(model::MailAccount account);
    QCoro::Task<detail::Reply> _request(Session session, QUrl url, std::optional<Form> form = std::nullopt);
    QCoro::Task<detail::Reply> _exchange(Session session, QUrl url, std::optional<Form> form);
    QCoro::Task<void> _signOut(model::MailAccount account);
    QCoro::Task<void> _save(model::MailAccount account, Session session);

    static QUrl _uri(const QString& task, const QString& action);
    static QString _csrf(const nlohmann::ordered_json* value);
    static void _acceptCookie(const https::Cookie& cookie);

    std::shared_ptr<https::HttpsClient> _client() const;
    Session _newSession() const;
    void _resetConnection(const Session& session) const;
    void _forget(const QString& accountId);

    AccountVault& _vault;
    https::Limits _limits;
    QHash<QString, Session> _sessions;
    bool _closed = false;
    QHash<QString, async::SharedFuture<void>> _pending;
};

} // namespace vostel::services
