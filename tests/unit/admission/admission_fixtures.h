// Shared by the admission tests: an in-memory vault that records its use, the outcome of a call as
// (text, type), and a door to the service's private steps.
#pragma once

#include "app/services/admission/native_admission.h"

#include "support/async_test.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <ostream>

namespace vostel::services {

class AdmissionTestAccess {
public:
    static detail::NativeSession* session(NativeAdmissionService& s, const QString& accountId) {
        auto it = s._sessions.find(accountId);
        return it == s._sessions.end() ? nullptr : it->get();
    }
    static std::shared_ptr<detail::NativeSession> sharedSession(NativeAdmissionService& s,
                                                                const QString& accountId) {
        return s._sessions.value(accountId);
    }
    static std::shared_ptr<https::HttpsClient> client(NativeAdmissionService& s, const QString& accountId) {
        auto* session = AdmissionTestAccess::session(s, accountId);
        return session ? session->client : nullptr;
    }
    // One exchange on the account's session (made empty when there is none).
    static QCoro::Task<detail::Reply> request(NativeAdmissionService& s, QString accountId, QUrl url) {
        auto it = s._sessions.find(accountId);
        if (it == s._sessions.end())
            it = s._sessions.insert(accountId, s._newSession());
        return s._request(*it, std::move(url));
    }
    static QUrl uri(const QString& task, const QString& action) {
        return NativeAdmissionService::_uri(task, action);
    }
};

} // namespace vostel::services

namespace vostel::test {

// Sign-in state held in memory; counts every call. With `hold` set, sessionFor waits for it.
class MemoryVault : public services::AccountVault {
public:
    QHash<QString, QString> sessions;
    QHash<QString, QString> passwords;
    int reads = 0, saves = 0, clears = 0;
    std::shared_ptr<async::Completer<void>> hold;

    QCoro::Task<std::optional<QString>> passwordFor(QString accountId) override {
        co_return passwords.contains(accountId) ? std::optional<QString>(passwords.value(accountId))
                                                : std::nullopt;
    }
    QCoro::Task<std::optional<QString>> sessionFor(QString accountId) override {
        ++reads;
        if (hold) {
            auto waiting = hold->future();
            co_await waiting;
        }
        co_return sessions.contains(accountId) ? std::optional<QString>(sessions.value(accountId))
                                               : std::nullopt;
    }
    QCoro::Task<void> saveSession(QString accountId, QString state) override {
        ++saves;
        sessions.insert(accountId, state);
        co_return;
    }
    QCoro::Task<void> clearSession(QString accountId) override {
        ++clears;
        sessions.remove(accountId);
        co_return;
    }
};

inline QString randomId() {
    quint32 words[4];
    QRandomGenerator::global()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex());
}

inline model::MailAccount accountFor(const QString& email) {
    return model::MailAccount(randomId(), email, {}, 0);
}

// How a call ended: success, or the user text and whether it asks for a new sign-in.
struct Outcome {
    bool ok = true;
    QString text;
    bool reauth = false;
    bool operator==(const Outcome&) const = default;
};
inline Outcome succeeded() {
    return {};
}
inline Outcome failed(const QString& text) {
    return {false, text, false};
}
inline Outcome reauth(const QString& text) {
    return {false, text, true};
}
inline void PrintTo(const Outcome& o, std::ostream* os) {
    if (o.ok)
        *os << "success";
    else
        *os << (o.reauth ? "MailboxReauthenticationRequired(\"" : "MailFailure(\"") << o.text.toStdString()
            << "\")";
}

// Anything but a MailFailure escapes and fails the test: the service must never let one out.
template <typename T> Outcome outcome(QCoro::Task<T> task, int timeoutMs = 60000) {
    try {
        run(std::move(task), timeoutMs);
        return succeeded();
    } catch (const model::MailboxReauthenticationRequired& e) {
        return reauth(e.message());
    } catch (const model::MailFailure& e) {
        return failed(e.message());
    }
}

using Texts = services::NativeAdmissionService::Texts;

} // namespace vostel::test
