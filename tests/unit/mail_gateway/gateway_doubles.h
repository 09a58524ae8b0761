// Doubles for the gateway's two collaborators: a vault whose password reads can be held, and an
// admission service that hands out grants with a chosen generation and expiry.
#pragma once

#include "app/async/shared_future.h"
#include "app/model/mail_models.h"
#include "app/services/account_vault/account_vault.h"
#include "app/services/admission/admission_service.h"
#include "app/services/mail_gateway/provider_mail_gateway.h"
#include "support/async_test.h"

#include <QDateTime>
#include <QHash>
#include <QStringList>

#include <chrono>

#include <QCoroTask>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace vostel::test {

class FakeVault : public services::AccountVault {
public:
    QHash<QString, std::optional<QString>> passwords;
    QStringList reads;              // account ids, in the order their passwords were read
    bool hold = false;              // when set, each read waits until release() is called
    std::function<void()> failWith; // throws from a read when set

    void release() {
        while (!_held.empty()) {
            auto c = _held.front();
            _held.pop_front();
            c->complete();
        }
    }
    int heldCount() const { return static_cast<int>(_held.size()); }

    QCoro::Task<std::optional<QString>> passwordFor(QString accountId) override {
        reads << accountId;
        if (hold) {
            auto c = std::make_shared<async::Completer<void>>();
            _held.push_back(c);
            co_await c->future();
        }
        if (failWith)
            failWith();
        co_return passwords.value(accountId);
    }
    QCoro::Task<std::optional<QString>> sessionFor(QString) override { co_return std::nullopt; }
    QCoro::Task<void> saveSession(QString, QString) override { co_return; }
    QCoro::Task<void> clearSession(QString) override { co_return; }

private:
    std::deque<std::shared_ptr<async::Completer<void>>> _held;
};

class FakeAdmission : public services::AdmissionService {
public:
    QString generation = QString(64, u'a');
    QDateTime expiresAt = QDateTime::currentDateTimeUtc().addSecs(3600);
    std::optional<QString> mailbox; // the grant's mailbox; the account's address when unset
    std::function<void()> authorizeFails;
    std::function<void()> signOutFails;
    int signIns = 0;
    int authorizations = 0;
    int signOuts = 0;

    QCoro::Task<void> signIn(model::MailAccount, QString) override {
        ++signIns;
        co_return;
    }
    QCoro::Task<services::MailboxAdmission> authorize(model::MailAccount account) override {
        ++authorizations;
        if (authorizeFails)
            authorizeFails();
        co_return makeAdmission(mailbox.value_or(account.email()), generation, expiresAt);
    }
    QCoro::Task<void> signOut(model::MailAccount) override {
        ++signOuts;
        if (signOutFails)
            signOutFails();
        co_return;
    }
    void close() override {}
};

// The text of the MailFailure a finished future holds, or a note saying what else happened.
template <typename T> QString failureOf(const async::SharedFuture<T>& f) {
    try {
        f.get();
    } catch (const model::MailFailure& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QStringLiteral("not a MailFailure: ") + QString::fromUtf8(e.what());
    }
    return QStringLiteral("no failure");
}

// Runs the task to its end; the text of its MailFailure, or a note saying what else happened.
template <typename T> QString failureOf(QCoro::Task<T> task) {
    auto future = async::share(std::move(task));
    spinUntil([&] { return future.isReady(); }, 60000);
    return failureOf(future);
}

// A real gateway over the two doubles, pointed at a scripted IMAP server on this machine, with the
// password "secret" stored for `accountId`.
struct ScriptedGatewayFixture {
    FakeVault vault;
    FakeAdmission admission;
    std::unique_ptr<services::ProviderMailGateway> gateway;

    ScriptedGatewayFixture(const QString& accountId, const QString& host, quint16 port,
                           std::chrono::milliseconds actionLimit,
                           const std::function<void(services::GatewaySettings&)>& adjust = {}) {
        vault.passwords.insert(accountId, QStringLiteral("secret"));
        services::GatewaySettings s;
        s.host = host;
        s.port = port;
        s.connectLimit = std::chrono::seconds(3);
        s.actionLimit = actionLimit;
        if (adjust)
            adjust(s);
        gateway = std::make_unique<services::ProviderMailGateway>(admission, vault, s);
    }
    ~ScriptedGatewayFixture() {
        run(gateway->closeAll());
        drain();
    }
};

} // namespace vostel::test
