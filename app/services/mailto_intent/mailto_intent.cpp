#include "mailto_intent.h"

#include <QStringDecoder>

namespace vostel::services {

namespace {

// RFC 3986 character classes, ASCII only: anything else makes the link malformed.
bool isAlpha(char16_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isDigit(char16_t c) {
    return c >= '0' && c <= '9';
}
bool isHex(char16_t c) {
    return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
bool isUnreserved(char16_t c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char16_t c) {
    switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
        return true;
    default:
        return false;
    }
}

// True when every character of s is a pchar (or one of `extra`), with well-formed percent escapes.
bool onlyPchars(QStringView s, QStringView extra) {
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t c = s[i].unicode();
        if (c == '%') {
            if (i + 2 >= s.size() || !isHex(s[i + 1].unicode()) || !isHex(s[i + 2].unicode()))
                return false;
            i += 2;
            continue;
        }
        if (isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || extra.contains(QChar(c)))
            continue;
        return false;
    }
    return true;
}

struct Uri {
    QStringView scheme;
    bool hasAuthority = false;
    QStringView path;
    std::optional<QStringView> query;
    bool hasFragment = false;
};

// Splits by the generic syntax and checks every component's characters; nullopt when malformed.
std::optional<Uri> parseUri(QStringView text) {
    Uri uri;
    const qsizetype colon = text.indexOf(u':');
    if (colon <= 0 || !isAlpha(text[0].unicode()))
        return std::nullopt;
    uri.scheme = text.left(colon);
    for (QChar c : uri.scheme)
        if (!isAlpha(c.unicode()) && !isDigit(c.unicode()) && c != u'+' && c != u'-' && c != u'.')
            return std::nullopt;
    QStringView rest = text.mid(colon + 1);

    const qsizetype hash = rest.indexOf(u'#');
    if (hash >= 0) {
        uri.hasFragment = true;
        if (!onlyPchars(rest.mid(hash + 1), u"/?"))
            return std::nullopt;
        rest = rest.left(hash);
    }
    const qsizetype question = rest.indexOf(u'?');
    if (question >= 0) {
        uri.query = rest.mid(question + 1);
        if (!onlyPchars(*uri.query, u"/?"))
            return std::nullopt;
        rest = rest.left(question);
    }
    if (rest.startsWith(u"//")) {
        // Authority and path-abempty; the caller refuses any authority, so a loose check is enough.
        uri.hasAuthority = true;
        if (!onlyPchars(rest.mid(2), u"/[]"))
            return std::nullopt;
        return uri;
    }
    // path-absolute, path-rootless or path-empty: segments of pchars separated by "/".
    if (!onlyPchars(rest, u"/"))
        return std::nullopt;
    uri.path = rest;
    return uri;
}

// Percent escapes as UTF-8 bytes (RFC 6068 section 2); none when the bytes are not UTF-8.
std::optional<QString> percentDecoded(const QByteArray& bytes) {
    const QByteArray decoded = QByteArray::fromPercentEncoding(bytes);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(decoded);
    if (utf8.hasError())
        return std::nullopt;
    return text;
}

// A query name or value as a form component: "+" is a space, escapes are UTF-8 bytes.
std::optional<QString> decodeComponent(QStringView raw) {
    QByteArray bytes = raw.toLatin1(); // the syntax check left only ASCII
    bytes.replace('+', ' ');
    return percentDecoded(bytes);
}

// Splits, trims and checks one recipient field; nullopt refuses the link.
std::optional<QString> recipients(const QStringList& values) {
    QStringList pieces;
    for (const QString& value : values) {
        if (model::hasControls(value))
            return std::nullopt;
        for (const QString& piece : value.split(u',')) {
            const QString address = piece.trimmed();
            if (!address.isEmpty())
                pieces.push_back(address);
        }
    }
    if (pieces.size() > MailtoIntent::maxRecipientsPerField)
        return std::nullopt;
    for (const QString& address : pieces)
        if (!model::validEmail(address))
            return std::nullopt;
    return pieces.join(QStringLiteral(", "));
}

} // namespace

std::optional<MailtoIntent> MailtoIntent::parse(const QString& link) {
    if (link.size() > maxLinkLength || model::hasControls(link))
        return std::nullopt;
    const auto uri = parseUri(link);
    if (!uri || uri->scheme.toString().toLower() != QLatin1String("mailto") || uri->hasAuthority ||
        uri->hasFragment)
        return std::nullopt;

    // The address part is percent-decoded too ("a%2Bb@c.co" is a+b@c.co), but a "+" there is
    // itself: only query components are form-encoded.
    const auto path = percentDecoded(uri->path.toLatin1());
    if (!path)
        return std::nullopt;
    QStringList to{*path};
    QStringList cc, bcc, subjects, bodies;
    if (uri->query) {
        for (QStringView pair : uri->query->split(u'&')) {
            if (pair.isEmpty())
                continue; // "a&&b", a trailing "&" or a bare "?" carry no parameter
            const qsizetype eq = pair.indexOf(u'=');
            const auto name = decodeComponent(eq < 0 ? pair : pair.left(eq));
            const auto value = decodeComponent(eq < 0 ? QStringView() : pair.mid(eq + 1));
            if (!name || !value)
                return std::nullopt;
            const QString lower = name->toLower();
            if (lower == QLatin1String("to"))
                to.push_back(*value);
            else if (lower == QLatin1String("cc"))
                cc.push_back(*value);
            else if (lower == QLatin1String("bcc"))
                bcc.push_back(*value);
            else if (lower == QLatin1String("subject"))
                subjects.push_back(*value);
            else if (lower == QLatin1String("body"))
                bodies.push_back(*value);
            else
                return std::nullopt;
        }
    }
    if (subjects.size() > 1 || bodies.size() > 1)
        return std::nullopt;
    const QString subject = subjects.value(0);
    const QString body = bodies.value(0);
    if (subject.size() > maxSubjectLength || model::hasControls(subject) || body.contains(QChar(u'\0')))
        return std::nullopt;

    const auto toField = recipients(to);
    const auto ccField = recipients(cc);
    const auto bccField = recipients(bcc);
    if (!toField || !ccField || !bccField)
        return std::nullopt;
    return MailtoIntent(*toField, *ccField, *bccField, subject, body);
}

model::ComposeDraft MailtoIntent::draftFor(QString accountId) const {
    return model::ComposeDraft(std::move(accountId),
                               {.to = _to, .cc = _cc, .bcc = _bcc, .subject = _subject, .body = _body});
}

} // namespace vostel::services
