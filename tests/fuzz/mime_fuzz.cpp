// fuzz-links: vostel_mime
// Body parts and parameters straight from a server: decoding never crashes, never grows what a
// transfer encoding can only shrink, and file names always come out safe.
#include "app/net/mime/charset_decoding.h"
#include "app/net/mime/mime_decode.h"
#include "app/net/mime/rfc2231.h"
#include "app/net/mime/safe_file_name.h"

#include <algorithm>
#include <cstdlib>

using namespace vostel::mime;

namespace {
void require(bool ok) {
    if (!ok)
        std::abort();
}
} // namespace

// The input is "<header value>\n<body>": the header line is read as a Content-Type (or as
// disposition parameters), the body is decoded with each transfer encoding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArrayView input(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype newline = input.indexOf('\n');
    const QByteArrayView header = newline < 0 ? input : input.first(newline);
    const QByteArrayView body = newline < 0 ? QByteArrayView() : input.sliced(newline + 1);

    const ContentType type = parseContentType(header);
    require(!type.type.isEmpty() && !type.subtype.isEmpty());
    for (const char* name : {"charset", "name", "filename", "boundary"}) {
        if (const auto value = mimeParameter(type.parameters, name)) {
            const QString safe = safeFileName(*value);
            require(!safe.isEmpty() && safe.size() <= maxFileNameLength);
            require(!safe.contains(u'/') && !safe.contains(u'\\') && safe != u"." && safe != u"..");
            for (QChar c : safe)
                require(c.unicode() >= 0x20 && (c.unicode() < 0x7F || c.unicode() > 0x9F));
        }
    }

    const QByteArray base64 = decodeTransferEncoding(body, "base64");
    require(base64.size() <= body.size() / 4 * 3 + 2);
    const QByteArray qp = decodeTransferEncoding(body, "quoted-printable");
    require(qp.size() <= body.size());
    require(decodeTransferEncoding(body, "8bit") == body);

    const MimePart part{type, newline % 2 ? "base64" : "quoted-printable", body.toByteArray()};
    const QString text = decodePartText(part);
    require(!text.contains(u'\r'));
    for (QChar c : text)
        require(c.unicode() < 0x80 || c.unicode() > 0x9F); // C1 controls never come out
    decodeCharset(body, header.first(std::min<qsizetype>(header.size(), 40)));

    // The charset an HTML body declares is looked for in its first 1,024 bytes only.
    const QByteArray declared = htmlDeclaredCharset(body);
    require(declared == htmlDeclaredCharset(body.first(std::min<qsizetype>(body.size(), htmlPrescanLength))));
    const QString html = decodePartText({parseContentType("text/html"), "", body.toByteArray()});
    for (QChar c : html)
        require(c.unicode() < 0x80 || c.unicode() > 0x9F);
    return 0;
}
