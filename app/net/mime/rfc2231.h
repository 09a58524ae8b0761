// MIME parameters (Content-Type, Content-Disposition): reading the header form and decoding
// values, including RFC 2231 charset/percent values and continuations ("filename*0*=..."), and the
// RFC 2047 encoded words many senders put into quoted values instead.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace vostel::mime {

// Names in lower case, values as written (quotes and escapes removed).
using MimeParameters = QList<std::pair<QByteArray, QByteArray>>;

// The parameters after the first ";" of a header value such as
// `attachment; filename="a b.txt"; size=12`. Malformed pieces are skipped.
MimeParameters parseMimeParameters(QByteArrayView afterValue);

// The decoded value of parameter `name` (lower case, without any "*"), or none when absent.
std::optional<QString> mimeParameter(const MimeParameters& parameters, QByteArrayView name);

namespace detail {
// 0..15 for a hexadecimal digit of either case, else -1.
int hexDigit(char c);
} // namespace detail

} // namespace vostel::mime
