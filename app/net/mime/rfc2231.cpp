/*
 * Works in two steps: a parameter list is first split into raw name and value pairs, then a single
 * name is looked up and decoded on demand. The pairs keep any "*" in their names, since the lookup
 * needs it to tell extended values and numbered segments from plain ones. Segments are joined as
 * bytes before a charset is applied, so a character split between two of them is whole again.
 */
#include "rfc2231.h"

#include "charset_decoding.h"
#include "header_decoding.h"

namespace vostel::mime {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A "%" without two hexadecimal digits after it is kept: "50%" stays "50%", while "a%20b" gives "a
// b".
QByteArray percentDecoded(QByteArrayView s) {
    QByteArray out;
    out.reserve(s.size());
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && detail::hexDigit(s[i + 1]) >= 0 &&
            detail::hexDigit(s[i + 2]) >= 0) {
            out.append(char(detail::hexDigit(s[i + 1]) * 16 + detail::hexDigit(s[i + 2])));
            i += 2;
        } else {
            out.append(s[i]);
        }
    }
    return out;
}

// With a repeated name the first one counts. The pointer leads into the list and is valid only
// while that list is unchanged.
const QByteArray* find(const MimeParameters& parameters, const QByteArray& name) {
    for (const auto& [n, v] : parameters)
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            return &v;
    return nullptr;
}

// "charset'language'percent-encoded" → the charset and the raw bytes.
std::pair<QByteArray, QByteArray> splitExtended(const QByteArray& value) {
    const qsizetype first = value.indexOf('\'');
    const qsizetype second = first < 0 ? -1 : value.indexOf('\'', first + 1);
    if (second < 0) // not the RFC 2231 form after all: read what is there
        return {QByteArray(), percentDecoded(value)};
    // For "utf-8'en'%C3%A9" this is "utf-8" and the bytes C3 A9; the language is dropped.
    return {value.left(first), percentDecoded(QByteArrayView(value).sliced(second + 1))};
}

// A value without "*": quoted or not, it may still hold encoded words or raw 8-bit text.
QString plainValue(const QByteArray& value) {
    return decodeHeaderText(value);
}

// Bounds the lookup, which scans the list again for every segment.
constexpr int maxSegments = 1000;

} // namespace

int detail::hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

MimeParameters parseMimeParameters(QByteArrayView s) {
    MimeParameters out;
    qsizetype i = 0;
    const qsizetype n = s.size();
    while (i < n) {
        while (i < n && (isSpace(s[i]) || s[i] == ';'))
            ++i;
        const qsizetype nameStart = i;
        while (i < n && s[i] != '=' && s[i] != ';' && !isSpace(s[i]))
            ++i;
        const QByteArray name = s.sliced(nameStart, i - nameStart).toByteArray().toLower();
        while (i < n && isSpace(s[i]))
            ++i;
        if (i >= n || s[i] != '=') { // a name without a value: skip it
            while (i < n && s[i] != ';')
                ++i;
            continue;
        }
        ++i;
        while (i < n && isSpace(s[i]))
            ++i;
        QByteArray value;
        if (i < n && s[i] == '"') {
            ++i;
            while (i < n && s[i] != '"') {
                // The backslash is dropped and the character after it taken as it is, so an
                // escaped quote does not end the value.
                if (s[i] == '\\' && i + 1 < n)
                    ++i;
                value.append(s[i++]);
            }
            ++i; // the closing quote, if any
            while (i < n && s[i] != ';')
                ++i;
        } else {
            const qsizetype valueStart = i;
            // An unquoted value runs to the ";", not to the first space, so filename=my file.txt
            // is read whole.
            while (i < n && s[i] != ';')
                ++i;
            value = s.sliced(valueStart, i - valueStart).trimmed().toByteArray();
        }
        if (!name.isEmpty())
            out.append({name, value});
    }
    return out;
}

std::optional<QString> mimeParameter(const MimeParameters& parameters, QByteArrayView nameView) {
    const QByteArray name = nameView.toByteArray().toLower();
    // The form name* wins over name*0 and its followers, and those over the plain name, which is
    // used only when neither is there.
    if (const QByteArray* extended = find(parameters, name + '*')) {
        const auto [charset, bytes] = splitExtended(*extended);
        return decodeCharset(bytes, charset);
    }
    // Continuations: name*0, name*1, ...; a trailing "*" marks a percent-encoded segment, and the
    // charset comes with the first one.
    QByteArray charset, bytes;
    int segments = 0;
    for (; segments < maxSegments; ++segments) {
        const QByteArray key = name + '*' + QByteArray::number(segments);
        if (const QByteArray* encoded = find(parameters, key + '*')) {
            if (segments == 0) {
                auto [cs, raw] = splitExtended(*encoded);
                charset = cs;
                bytes += raw;
            } else {
                bytes += percentDecoded(*encoded);
            }
        } else if (const QByteArray* literal = find(parameters, key)) {
            bytes += *literal;
        } else {
            // The first gap ends the value: of name*0 and name*2 only name*0 is used. The order of
            // the segments in the header does not matter.
            break;
        }
    }
    if (segments > 0)
        return charset.isEmpty() ? plainValue(bytes) : decodeCharset(bytes, charset);
    if (const QByteArray* value = find(parameters, name))
        return plainValue(*value);
    return std::nullopt;
}

} // namespace vostel::mime
