#include "mime_decode.h"

#include "charset_decoding.h"

#include <QStringDecoder>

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

// Line breaks as "\n"; C1 controls (U+0080 to U+009F), which no text meant for reading holds,
// become U+FFFD so they never reach the screen.
QString forReading(QString text) {
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    for (QChar& c : text)
        if (c.unicode() >= 0x80 && c.unicode() <= 0x9F)
            c = QChar::ReplacementCharacter;
    return text;
}

bool isHtmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool startsWithNoCase(QByteArrayView s, qsizetype at, QByteArrayView word) {
    if (at + word.size() > s.size())
        return false;
    for (qsizetype i = 0; i < word.size(); ++i)
        if (lower(s[at + i]) != word[i])
            return false;
    return true;
}

struct Attribute {
    QByteArray name; // lower case
    QByteArray value;
};

// One attribute of a start tag at `i` (the HTML prescan's "get an attribute"); none at ">" or
// the end. `i` moves past it.
std::optional<Attribute> attributeAt(QByteArrayView s, qsizetype& i) {
    while (i < s.size() && (isHtmlSpace(s[i]) || s[i] == '/'))
        ++i;
    if (i >= s.size() || s[i] == '>')
        return std::nullopt;
    Attribute a;
    while (i < s.size() && !isHtmlSpace(s[i]) && s[i] != '/' && s[i] != '>' &&
           (s[i] != '=' || a.name.isEmpty()))
        a.name.append(lower(s[i++]));
    while (i < s.size() && isHtmlSpace(s[i]))
        ++i;
    if (i >= s.size() || s[i] != '=')
        return a;
    ++i;
    while (i < s.size() && isHtmlSpace(s[i]))
        ++i;
    if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
        const char quote = s[i++];
        while (i < s.size() && s[i] != quote)
            a.value.append(s[i++]);
        ++i;
    } else {
        while (i < s.size() && !isHtmlSpace(s[i]) && s[i] != '>')
            a.value.append(s[i++]);
    }
    return a;
}

// The charset named inside a Content-Type value ("text/html; charset=koi8-r").
QByteArray charsetInContent(QByteArrayView content) {
    for (qsizetype at = 0; at < content.size(); ++at) {
        if (!startsWithNoCase(content, at, "charset"))
            continue;
        qsizetype i = at + 7;
        while (i < content.size() && isHtmlSpace(content[i]))
            ++i;
        if (i >= content.size() || content[i] != '=')
            continue;
        ++i;
        while (i < content.size() && isHtmlSpace(content[i]))
            ++i;
        QByteArray value;
        if (i < content.size() && (content[i] == '"' || content[i] == '\'')) {
            const char quote = content[i++];
            const qsizetype end = content.indexOf(quote, i);
            if (end < 0)
                return {};
            return content.sliced(i, end - i).toByteArray();
        }
        while (i < content.size() && !isHtmlSpace(content[i]) && content[i] != ';')
            value.append(content[i++]);
        return value;
    }
    return {};
}

} // namespace

QByteArray htmlDeclaredCharset(QByteArrayView html) {
    const QByteArrayView s = html.first(std::min<qsizetype>(html.size(), htmlPrescanLength));
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i] != '<')
            continue;
        if (startsWithNoCase(s, i, "<!--")) {
            const qsizetype end = s.indexOf("-->", i + 4);
            if (end < 0)
                return {};
            i = end + 2;
            continue;
        }
        if (startsWithNoCase(s, i, "<meta") && i + 5 < s.size() &&
            (isHtmlSpace(s[i + 5]) || s[i + 5] == '/')) {
            qsizetype at = i + 5;
            QByteArray charset, content;
            bool httpEquivContentType = false;
            while (auto a = attributeAt(s, at)) {
                if (a->name == "charset" && charset.isEmpty())
                    charset = a->value;
                else if (a->name == "content" && content.isEmpty())
                    content = a->value;
                else if (a->name == "http-equiv")
                    httpEquivContentType = a->value.trimmed().toLower() == "content-type";
            }
            if (at >= s.size())
                return {}; // the tag runs past the part of the document that is looked at
            if (charset.isEmpty() && httpEquivContentType)
                charset = charsetInContent(content);
            QByteArray label = normalizedCharset(charset);
            // A document that is being read as bytes cannot be UTF-16, whatever it says.
            if (label.startsWith("utf-16"))
                label = "utf-8";
            if (label == "x-user-defined")
                label = "windows-1252";
            if (!label.isEmpty() &&
                QStringDecoder(label.constData(), QStringDecoder::Flag::Stateless).isValid())
                return label;
            i = at;
            continue;
        }
        // Any other tag, a closing tag or a declaration: skip to its end.
        const qsizetype end = s.indexOf('>', i + 1);
        if (end < 0)
            return {};
        i = end;
    }
    return {};
}

namespace {} // namespace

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
    const auto named = mimeParameter(part.contentType.parameters, "charset");
    QByteArray charset = named ? named->trimmed().toLatin1() : QByteArray();
    const QByteArray bytes = decodePartBytes(part);
    // The header's charset wins; without one an HTML part may name its own near the top.
    if (charset.isEmpty() && part.contentType.type == "text" && part.contentType.subtype == "html")
        charset = htmlDeclaredCharset(bytes);
    return forReading(decodeCharset(bytes, charset));
}

} // namespace vostel::mime
