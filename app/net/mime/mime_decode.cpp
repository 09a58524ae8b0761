#include "mime_decode.h"

#include "charset_decoding.h"

#include <array>

namespace vostel::mime {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

constexpr std::array<signed char, 256> base64Table = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return t;
}();

// Characters outside the alphabet (line breaks, spaces, junk) are skipped; "=" ends a group, so
// parts glued together from separately encoded pieces still decode.
QByteArray decodeBase64(QByteArrayView in) {
    QByteArray out;
    out.reserve(in.size() / 4 * 3 + 3);
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : in) {
        const int v = base64Table[static_cast<unsigned char>(c)];
        if (v < 0) {
            if (c == '=')
                count = 0, bits = 0;
            continue;
        }
        bits = (bits << 6) | std::uint32_t(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.append(char((bits >> count) & 0xFF));
        }
    }
    return out;
}

qsizetype lineBreakAt(QByteArrayView in, qsizetype i) { // length of a line break at i, or 0
    if (i < in.size() && in[i] == '\n')
        return 1;
    if (i + 1 < in.size() && in[i] == '\r' && in[i + 1] == '\n')
        return 2;
    return 0;
}

// RFC 2045 6.7: "=XX" is a byte, "=" at the end of a line joins it to the next, white space at the
// end of a line was added in transport. A stray "=" stays as it is.
QByteArray decodeQuotedPrintable(QByteArrayView in) {
    QByteArray out;
    out.reserve(in.size());
    const qsizetype n = in.size();
    for (qsizetype i = 0; i < n;) {
        const char c = in[i];
        if (c == '=') {
            if (i + 2 < n && detail::hexDigit(in[i + 1]) >= 0 && detail::hexDigit(in[i + 2]) >= 0) {
                out.append(char(detail::hexDigit(in[i + 1]) * 16 + detail::hexDigit(in[i + 2])));
                i += 3;
                continue;
            }
            qsizetype j = i + 1;
            while (j < n && isBlank(in[j]))
                ++j;
            if (j == n || lineBreakAt(in, j)) { // soft line break
                i = j + lineBreakAt(in, j);
                continue;
            }
            out.append('=');
            ++i;
            continue;
        }
        if (isBlank(c)) {
            qsizetype j = i;
            while (j < n && isBlank(in[j]))
                ++j;
            if (j < n && !lineBreakAt(in, j))
                out.append(in.sliced(i, j - i));
            i = j;
            continue;
        }
        out.append(c);
        ++i;
    }
    return out;
}

QString withLineFeeds(QString text) {
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    return text;
}

} // namespace

ContentType parseContentType(QByteArrayView value) {
    ContentType out;
    const qsizetype semicolon = value.indexOf(';');
    const QByteArrayView media = (semicolon < 0 ? value : value.first(semicolon)).trimmed();
    const qsizetype slash = media.indexOf('/');
    if (slash > 0 && slash + 1 < media.size()) {
        const QByteArray type = media.first(slash).trimmed().toByteArray().toLower();
        const QByteArray subtype = media.sliced(slash + 1).trimmed().toByteArray().toLower();
        if (!type.isEmpty() && !subtype.isEmpty() && !type.contains(' ') && !subtype.contains(' ')) {
            out.type = type;
            out.subtype = subtype;
        }
    }
    if (semicolon >= 0)
        out.parameters = parseMimeParameters(value.sliced(semicolon + 1));
    return out;
}

QByteArray decodeTransferEncoding(QByteArrayView content, QByteArrayView encoding) {
    const QByteArray e = encoding.trimmed().toByteArray().toLower();
    if (e == "base64")
        return decodeBase64(content);
    if (e == "quoted-printable")
        return decodeQuotedPrintable(content);
    return content.toByteArray();
}

QByteArray decodePartBytes(const MimePart& part) {
    return decodeTransferEncoding(part.content, part.transferEncoding);
}

QString decodePartText(const MimePart& part) {
    const auto charset = mimeParameter(part.contentType.parameters, "charset");
    return withLineFeeds(decodeCharset(decodePartBytes(part), charset ? charset->toLatin1() : QByteArray()));
}

} // namespace vostel::mime
