// Body parts as they come off the wire: content-transfer decoding (base64, quoted-printable,
// 7bit/8bit/binary) to bytes, and to text through the part's charset. Pure functions that never
// fail: broken encodings decode as far as they go, the rest is kept as it came.
#pragma once

#include "rfc2231.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace vostel::mime {

struct ContentType {
    QByteArray type = "text";     // lower case
    QByteArray subtype = "plain"; // lower case
    MimeParameters parameters;

    QByteArray mediaType() const { return type + '/' + subtype; }
};

// A Content-Type header value ("text/html; charset=UTF-8"). A missing or unreadable type is
// text/plain, as for a part without the header.
ContentType parseContentType(QByteArrayView value);

// Unknown encodings (and "7bit", "8bit", "binary", none) leave the bytes as they are.
QByteArray decodeTransferEncoding(QByteArrayView content, QByteArrayView encoding);

struct MimePart {
    ContentType contentType;
    QByteArray transferEncoding; // as named, any case; empty when none
    QByteArray content;          // the body as stored, still transfer-encoded
};

// How much of an HTML document is looked at for the charset it declares.
inline constexpr qsizetype htmlPrescanLength = 1024;

// The charset an HTML document declares in a <meta charset> or <meta http-equiv="Content-Type">
// within its first 1,024 bytes (comments and other tags skipped, as a browser's prescan does),
// normalized and known to the platform; empty when there is none.
QByteArray htmlDeclaredCharset(QByteArrayView html);

// The content with its transfer encoding undone.
QByteArray decodePartBytes(const MimePart& part);
// The decoded content read in the part's charset (for HTML without one, the charset its own
// <meta> declares), line breaks as "\n", C1 controls as U+FFFD.
QString decodePartText(const MimePart& part);

} // namespace vostel::mime
