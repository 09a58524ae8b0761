// An in-memory SecretStore for tests: the stored map is open to assertions, and single keys can be
// made to fail.
#pragma once

#include "app/services/secret_store/secret_store.h"

#include <QMap>
#include <QSet>

namespace vostel::test {

class MemorySecretStore : public services::SecretStore {
public:
    QMap<QString, QString> values;
    QSet<QString> failingWrites; // keys whose write fails
    QSet<QString> failingReads;
    int operations = 0;

    QCoro::Task<std::optional<QString>> read(QString key) override {
        ++operations;
        if (failingReads.contains(key))
            throw services::SecretStoreFailure();
        if (!values.contains(key))
            co_return std::nullopt;
        co_return values.value(key);
    }
    QCoro::Task<void> write(QString key, QString value) override {
        ++operations;
        if (failingWrites.contains(key))
            throw services::SecretStoreFailure();
        values.insert(key, value);
        co_return;
    }
    QCoro::Task<void> remove(QString key) override {
        ++operations;
        values.remove(key);
        co_return;
    }
};

} // namespace vostel::test
