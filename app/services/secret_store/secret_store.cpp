/*
 * Carries read, write and remove requests to the host and checks what goes out and what comes
 * back. Each operation tests the key first, so a bad one never reaches the channel, then awaits
 * the reply and goes on only after a success. A read also checks type, size and encoding before it
 * hands out text. An exception thrown in one of these coroutines reaches the caller when the task
 * is awaited.
 */
#include "secret_store.h"

#include "engine/method_channel.h"

#include <QStringDecoder>

namespace vostel::services {

using engine::ChannelResult;
using engine::EncodableMap;
using engine::EncodableValue;

const QString SecretStoreFailure::text =
    QStringLiteral("Secure storage could not be opened. Your saved data has been preserved.");

const char* SecretStoreFailure::what() const noexcept {
    return "Secure storage could not be opened. Your saved data has been preserved.";
}

bool isValidSecretKey(const QString& key) {
    // Both dot names would pass the character test below, so they are refused by name.
    if (key.isEmpty() || key.size() > 160 || key == QLatin1String(".") || key == QLatin1String(".."))
        return false;
    for (QChar c : key) {
        const char16_t u = c.unicode();
        const bool allowed = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                             u == '.' || u == '_' || u == '-';
        if (!allowed)
            return false;
    }
    return true;
}

namespace {

void requireKey(const QString& key) {
    if (!isValidSecretKey(key))
        throw SecretStoreFailure();
}

EncodableValue keyArgument(const QString& key) {
    return EncodableMap{{"key", key.toStdString()}};
}

void requireSuccess(const ChannelResult& result) {
    if (result.kind != ChannelResult::Kind::Success)
        throw SecretStoreFailure();
}

} // namespace

QCoro::Task<std::optional<QString>> WindowsDpapiSecretStore::read(QString key) {
    requireKey(key);
    ChannelResult result = co_await _channel.invokeMethod("readSecret", keyArgument(key));
    // Tested before requireSuccess, which would turn this error into the plain SecretStoreFailure
    // and lose the distinction.
    if (result.kind == ChannelResult::Kind::Error && result.error.code == "stored_data_unreadable")
        throw SecretDataUnreadable();
    requireSuccess(result);
    // A null reply means nothing is stored; an empty string is a value and comes back as empty
    // text.
    if (result.value.isNull())
        co_return std::nullopt;
    const std::string* bytes = result.value.get<std::string>();
    if (!bytes || static_cast<qsizetype>(bytes->size()) > maxSecretBytes)
        throw SecretStoreFailure();
    // Bytes that are not UTF-8 are not a stored text; decoding them leniently would hand the caller
    // a silently altered value that it might write back.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The conversion to QString does the decoding, so hasError has nothing to report before this
    // line.
    QString text = decoder.decode(QByteArrayView(bytes->data(), static_cast<qsizetype>(bytes->size())));
    if (decoder.hasError())
        throw SecretStoreFailure();
    co_return text;
}

QCoro::Task<void> WindowsDpapiSecretStore::write(QString key, QString value) {
    requireKey(key);
    // The limit counts bytes, not characters: 200,000 characters of three bytes each make 600,000
    // bytes and are refused.
    const QByteArray utf8 = value.toUtf8();
    if (utf8.size() > maxSecretBytes)
        throw SecretStoreFailure();
    EncodableValue argument = EncodableMap{{"key", key.toStdString()}, {"value", utf8.toStdString()}};
    ChannelResult result = co_await _channel.invokeMethod("writeSecret", std::move(argument));
    requireSuccess(result);
}

QCoro::Task<void> WindowsDpapiSecretStore::remove(QString key) {
    requireKey(key);
    ChannelResult result = co_await _channel.invokeMethod("deleteSecret", keyArgument(key));
    requireSuccess(result);
}

} // namespace vostel::services
