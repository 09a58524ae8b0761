// Character sets of message bodies and parameter values: bytes in a named charset to text.
// Never fails. Labels the platform does not know, and bytes without a label, are read as UTF-8
// when they are valid UTF-8 and as Windows-1252 otherwise, so every byte still shows as something.
#pragma once

#include <QByteArrayView>
#include <QString>

namespace vostel::mime {

// `charset` as it came (any case, possibly quoted or padded); empty when the part names none.
// Invalid sequences in a known charset become U+FFFD.
QString decodeCharset(QByteArrayView bytes, QByteArrayView charset);

// The label in lower case without quotes and spaces, with the aliases mail uses mapped to the
// names the decoder knows ("latin1" and "iso-8859-1" are read as windows-1252, as browsers do).
QByteArray normalizedCharset(QByteArrayView charset);

} // namespace vostel::mime
