// The application's key-value secret store. On the desktop the host keeps every secret as a
// protected file; this side checks keys and sizes, speaks the host channel and turns every problem
// into the one SecretStoreFailure.
#pragma once

#include <QCoroTask>
#include <QString>

#include <exception>
#include <optional>

namespace vostel::engine {
class MethodChannel;
}

namespace vostel::services {

// Any failure of the secret store, whatever its cause (which is deliberately not kept).
class SecretStoreFailure : public std::exception {
public:
    static const QString text;
    const QString& message() const noexcept { return text; }
    const char* what() const noexcept override;
};

// The store works, but what is stored under a key cannot be read on this device (damaged, or
// sealed under a key the device no longer has). Still a SecretStoreFailure with the same text, so
// every caller that does not care treats it as any other failure.
class SecretDataUnreadable : public SecretStoreFailure {};

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The stored text, or nullopt when nothing is stored under the key.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // Replaces any earlier value.
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    // Removing a missing key is not an error.
    virtual QCoro::Task<void> remove(QString key) = 0;
};

// 1 to 160 of A-Z a-z 0-9 . _ - and neither "." nor "..": the key becomes a file name on the host.
bool isValidSecretKey(const QString& key);
// Largest value, in UTF-8 bytes, that may be written or accepted from a read.
inline constexpr qsizetype maxSecretBytes = 524288;

// The store over the host channel "vostel.mail/windows". Holds only the channel, which must
// outlive it.
class WindowsDpapiSecretStore : public SecretStore {
public:
    explicit WindowsDpapiSecretStore(engine::MethodChannel& channel) : _channel(channel) {}

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

private:
    engine::MethodChannel& _channel;
};

} // namespace vostel::services
