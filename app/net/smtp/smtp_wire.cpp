/*
 * Turns the server's byte stream into replies, and builds or checks the bytes the client sends.
 * ReplyParser keeps state between calls: feed() appends to a buffer, and next() takes whole lines
 * off its front until a reply is complete or no line end is left. The free functions keep no state
 * and work on their arguments alone.
 */
#include "smtp_wire.h"

#include "app/model/mail_models.h"

namespace vostel::smtp {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Non-empty, free of controls, and without any of `banned`; `asciiOnly` also refuses non-ASCII.
bool safeArgument(const QString& text, QStringView banned, bool asciiOnly) {
    if (text.isEmpty() || model::hasControls(text))
        return false;
    for (QChar ch : text)
        if (banned.contains(ch) || (asciiOnly && ch.unicode() > 0x7E))
            return false;
    return true;
}

// Field name of a header line, or empty for a continuation or malformed line.
QByteArray fieldName(const QByteArray& line) {
    const qsizetype colon = line.indexOf(':');
    // Covers a missing colon (-1) as well as a line that starts with one (0), so front() is never
    // called on an empty line.
    if (colon <= 0 || line.front() == ' ' || line.front() == '\t')
        return {};
    return line.left(colon).trimmed().toLower();
}

} // namespace

std::optional<Reply> ReplyParser::next() {
    while (true) {
        const qsizetype end = _buffer.indexOf('\n');
        if (end < 0) {
            // Without a line end nothing is taken off the buffer, so this check is what bounds it.
            if (_buffer.size() > maxLineLength)
                throw ReplyFormatError();
            return std::nullopt;
        }
        QByteArray line = _buffer.left(end);
        _buffer.remove(0, end + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.size() > maxLineLength || line.size() < 3 || !isDigit(line[0]) || !isDigit(line[1]) ||
            !isDigit(line[2]) || line[0] < '2' || line[0] > '5')
            throw ReplyFormatError();
        const char separator = line.size() > 3 ? line[3] : ' ';
        if (separator != ' ' && separator != '-')
            throw ReplyFormatError();
        const int code = line.left(3).toInt();
        if (!_partial.lines.isEmpty() && code != _partial.code)
            throw ReplyFormatError();
        _partial.code = code;
        _partial.lines.append(line.mid(4));
        if (_partial.lines.size() > maxLines)
            throw ReplyFormatError();
        if (separator == ' ') {
            Reply done = std::move(_partial);
            // A fresh partial reply lets the next one start with no lines, so its code is not
            // compared with this one's.
            _partial = Reply{};
            return done;
        }
    }
}

QByteArray dataPayload(const QByteArray& message) {
    QByteArray out;
    out.reserve(message.size() + message.size() / 32 + 8);
    bool inHeader = true;
    bool skippingField = false;
    qsizetype pos = 0;
    const qsizetype n = message.size();
    while (pos < n) {
        // One line, ended by CRLF, a bare LF or a bare CR (all sent as CRLF).
        qsizetype end = pos;
        while (end < n && message[end] != '\n' && message[end] != '\r')
            ++end;
        const QByteArray line = message.mid(pos, end - pos);
        if (end < n && message[end] == '\r' && end + 1 < n && message[end + 1] == '\n')
            pos = end + 2;
        else
            pos = end + 1;

        if (inHeader) {
            if (line.isEmpty()) {
                inHeader = false;
            } else if (line.front() == ' ' || line.front() == '\t') {
                if (skippingField)
                    continue;
            } else {
                // The flag outlives this line: after "Bcc: a," a folded " b" is dropped too, until
                // the next field sets it anew.
                skippingField = fieldName(line) == "bcc";
                if (skippingField)
                    continue;
            }
        }
        // A message line "." goes out as "..", so it cannot end the data early.
        if (line.startsWith('.'))
            out += '.';
        out += line;
        out += "\r\n";
    }
    // Each line above was written with CRLF, so this dot stands alone on its line; an empty
    // message gives just the terminator.
    out += ".\r\n";
    return out;
}

bool hasEightBitBytes(const QByteArray& bytes) {
    // char may be signed, and then no byte would compare as 0x80 or more without the cast.
    for (char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80)
            return true;
    return false;
}

bool safeEnvelopeAddress(const QString& address) {
    return safeArgument(address, u" <>", false);
}

bool safeClientDomain(const QString& domain) {
    return safeArgument(domain, u" ", true);
}

QByteArray plainInitialResponse(const QString& authzid, const QString& authcid, const QString& password) {
    const QByteArray z = authzid.toUtf8(), c = authcid.toUtf8(), p = password.toUtf8();
    // NUL separates the three fields, so one inside a value would shift them. An empty authzid or
    // password passes: "", "joe", "pw" make 7 raw bytes, 12 in base64.
    if (z.contains('\0') || c.contains('\0') || p.contains('\0') || c.isEmpty())
        throw std::invalid_argument("AUTH PLAIN cannot carry this identity or password");
    QByteArray raw = z;
    raw += '\0';
    raw += c;
    raw += '\0';
    raw += p;
    return raw.toBase64();
}

} // namespace vostel::smtp
