// An in-memory SecretStore for tests: the stored map is open to assertions, and single keys can be
// made to fail.
#pragma once

#include "app/async/shared_future.h"
#include "app/services/secret_store/secret_store.h"

#include <QMap>
#include <QSet>
#include <QTimer>

#include <memory>

namespace vostel::test {

class MemorySecretStore : public services::SecretStore {
public:
    QMap<QString, QString> values;
    QSet<QString> failingWrites; // keys whose write fails
    QSet<QString> failingReads;
    QSet<QString> unreadableReads; // keys whose stored data cannot be read (storage works)
    int operations = 0;
    // Answer each call on a later turn, as the host's store does, so calls can interleave.
    bool laterTurns = false;

    static QCoro::Task<void> nextTurn() {
        auto done = std::make_shared<async::Completer<void>>();
        QTimer::singleShot(0, [done]() { done->complete(); });
        auto turn = done->future();
        co_await turn;
    }

    QCoro::Task<std::optional<QString>> read(QString key) override {
        ++operations;
        if (laterTurns)
            co_await nextTurn();
        if (failingReads.contains(key))
            throw services::SecretStoreFailure();
        if (unreadableReads.contains(key) && values.contains(key))
            throw services::SecretDataUnreadable();
        if (!values.contains(key))
            co_return std::nullopt;
        co_return values.value(key);
    }
    QCoro::Task<void> write(QString key, QString value) override {
        ++operations;
        if (laterTurns)
            co_await nextTurn();
        if (failingWrites.contains(key))
            throw services::SecretStoreFailure();
        values.insert(key, value);
        co_return;
    }
    QCoro::Task<void> remove(QString key) override {
        ++operations;
        if (laterTurns)
            co_await nextTurn();
        values.remove(key);
        co_return;
    }
};

} // namespace vostel::test
