/*
 * Turns bytes and a charset label into text. The label is normalized first and then picks the
 * path: a guess from the bytes, windows-1252, or the platform's decoder for that name. The guess
 * also serves when the platform has no such decoder.
 */
#include "charset_decoding.h"

#include <QByteArray>
#include <QStringDecoder>

namespace vostel::mime {

namespace {

bool isAscii(QByteArrayView bytes) {
    for (char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// Stateless makes a sequence cut off at the end count as an error instead of being held for more
// input.
std::optional<QString> strictUtf8(QByteArrayView bytes) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (utf8.hasError())
        return std::nullopt;
    return text;
}

QString windows1252(QByteArrayView bytes) {
    QStringDecoder cp1252("windows-1252", QStringDecoder::Flag::Stateless);
    if (!cp1252.isValid()) // without ICU: Latin-1, which differs only in 0x80..0x9F
        return QString::fromLatin1(bytes.data(), bytes.size());
    return cp1252.decode(bytes);
}

// The fallback for unlabelled and unknown text.
QString guess(QByteArrayView bytes) {
    if (isAscii(bytes))
        return QString::fromLatin1(bytes.data(), bytes.size());
    if (auto text = strictUtf8(bytes))
        return *text;
    // Comes last because it takes nearly any bytes, while text in another charset is seldom valid
    // UTF-8 by chance. A lone 0xE9 fails as UTF-8 and becomes "é" here.
    return windows1252(bytes);
}

} // namespace

QByteArray normalizedCharset(QByteArrayView charset) {
    QByteArray label = charset.trimmed().toByteArray().toLower();
    // The size test keeps a single quote character from pairing with itself. One pair is removed:
    // "Latin1" in quotes becomes latin1 and then windows-1252.
    if (label.size() >= 2 && (label.front() == '"' || label.front() == '\'') && label.back() == label.front())
        label = label.mid(1, label.size() - 2).trimmed();
    if (label == "latin1" || label == "latin-1" || label == "iso-8859-1" || label == "iso8859-1" ||
        label == "iso_8859-1" || label == "l1" || label == "cp819" || label == "ibm819" || label == "cp1252")
        return "windows-1252";
    if (label == "utf8" || label == "unicode-1-1-utf-8")
        return "utf-8";
    if (label == "ascii" || label == "ansi_x3.4-1968" || label == "us")
        return "us-ascii";
    return label;
}

QString decodeCharset(QByteArrayView bytes, QByteArrayView charset) {
    const QByteArray label = normalizedCharset(charset);
    if (label.isEmpty() || label == "us-ascii" || label == "unknown-8bit" || label == "x-unknown" ||
        label == "x-user-defined" || label == "default")
        return guess(bytes); // a US-ASCII label on 8-bit text is a common mistake of senders
    // Handled before the general lookup so that the Latin-1 fallback applies when the platform
    // lacks this decoder.
    if (label == "windows-1252")
        return windows1252(bytes);
    QStringDecoder decoder(label.constData(), QStringDecoder::Flag::Stateless);
    if (!decoder.isValid())
        return guess(bytes);
    return decoder.decode(bytes);
}

} // namespace vostel::mime
