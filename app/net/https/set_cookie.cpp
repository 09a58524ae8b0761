/*
 * Turns a Set-Cookie value into a Cookie, writes a Cookie back in that form, and builds the Cookie
 * request header. parseSetCookie first refuses text with forbidden control characters, then cuts
 * out name and value, then walks the attributes and hands dates to parseCookieDate and ages to
 * parseMaxAge. The functions share no state. Parsing works on views into the caller's text and
 * copies a piece when it goes into the Cookie. Bad input gives an empty optional, not an
 * exception.
 */
#include "set_cookie.h"

#include <QTimeZone>

#include <limits>

namespace vostel::https {

namespace {

bool isWsp(QChar c) {
    return c == u' ' || c == u'\t';
}

// Returns a view into `s`, so the caller's text must outlive it. For a string of nothing but
// blanks the first loop runs b up to e, and the result is empty.
QStringView trimWsp(QStringView s) {
    qsizetype b = 0, e = s.size();
    while (b < e && isWsp(s[b]))
        ++b;
    while (e > b && isWsp(s[e - 1]))
        --e;
    return s.sliced(b, e - b);
}

// RFC 6265bis: a set-cookie-string with a control character other than tab is ignored whole.
bool hasForbiddenControls(QStringView s) {
    // Tab, 0x09, falls in the gap between the first two ranges and so passes.
    for (QChar c : s) {
        const char16_t u = c.unicode();
        if ((u <= 0x08) || (u >= 0x0A && u <= 0x1F) || u == 0x7F)
            return true;
    }
    return false;
}

bool isDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

// RFC 6265 5.1.1 delimiter: %x09 / %x20-2F / %x3B-40 / %x5B-60 / %x7B-7E.
bool isDateDelimiter(QChar c) {
    // The gap between 0x2F and 0x3B holds the digits and ":", so a time such as 08:49:37 stays one
    // token.
    const char16_t u = c.unicode();
    return u == 0x09 || (u >= 0x20 && u <= 0x2F) || (u >= 0x3B && u <= 0x40) || (u >= 0x5B && u <= 0x60) ||
           (u >= 0x7B && u <= 0x7E);
}

// Reads minDigits..maxDigits digits at `pos`; the digits must be followed by the end or a non-digit.
std::optional<int> leadingNumber(QStringView token, qsizetype& pos, int minDigits, int maxDigits) {
    // With at most 2 digits, "123" stops after "12", sees another digit and is refused, not read
    // as 12. The limits used here go up to 4 digits, so `value` cannot overflow. `pos` moves even
    // when the result is empty.
    qsizetype start = pos;
    int value = 0;
    while (pos < token.size() && isDigit(token[pos]) && pos - start < maxDigits) {
        value = value * 10 + (token[pos].unicode() - u'0');
        ++pos;
    }
    const qsizetype n = pos - start;
    if (n < minDigits || (pos < token.size() && isDigit(token[pos])))
        return std::nullopt;
    return value;
}

struct Hms {
    int h, m, s;
};

// Checks the shape, not the range: "99:99:99" matches here and parseCookieDate turns it down
// later. Text after the seconds is ignored if it does not start with a digit.
std::optional<Hms> matchTime(QStringView token) {
    qsizetype pos = 0;
    int parts[3];
    for (int i = 0; i < 3; ++i) {
        auto v = leadingNumber(token, pos, 1, 2);
        if (!v)
            return std::nullopt;
        parts[i] = *v;
        if (i < 2) {
            if (pos >= token.size() || token[pos] != u':')
                return std::nullopt;
            ++pos;
        }
    }
    return Hms{parts[0], parts[1], parts[2]};
}

// What follows the digits is not looked at, so "1st" gives 1.
std::optional<int> matchNumber(QStringView token, int minDigits, int maxDigits) {
    qsizetype pos = 0;
    return leadingNumber(token, pos, minDigits, maxDigits);
}

// Compares the first three characters, so "August" gives 8 just as "aug" does.
std::optional<int> matchMonth(QStringView token) {
    static const char* const names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
    if (token.size() < 3)
        return std::nullopt;
    const QStringView head = token.first(3);
    for (int i = 0; i < 12; ++i)
        if (head.compare(QLatin1StringView(names[i]), Qt::CaseInsensitive) == 0)
            return i + 1;
    return std::nullopt;
}

// Max-Age per RFC 6265 5.2.2: an optional "-" then digits only; values beyond 64 bits saturate.
std::optional<std::int64_t> parseMaxAge(QStringView v) {
    // The empty check must come first, as v[0] needs at least one character.
    if (v.isEmpty() || !(isDigit(v[0]) || v[0] == u'-'))
        return std::nullopt;
    const bool negative = v[0] == u'-';
    const QStringView digits = negative ? v.sliced(1) : v;
    if (digits.isEmpty())
        return std::nullopt;
    std::int64_t value = 0;
    bool saturated = false;
    // The loop goes on after saturating so that a later non-digit still refuses the whole value.
    // The test runs before the multiplication: with value 922337203685477580, a next digit 7 gives
    // exactly the 64-bit maximum, while 8 lowers the bound to 922337203685477579 and saturates.
    for (QChar c : digits) {
        if (!isDigit(c))
            return std::nullopt;
        const int d = c.unicode() - u'0';
        if (!saturated && value > (std::numeric_limits<std::int64_t>::max() - d) / 10)
            saturated = true;
        if (!saturated)
            value = value * 10 + d;
    }
    if (saturated)
        return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return negative ? -value : value;
}

// Changes A to Z and nothing else; other letters stay as sent, whatever Unicode case rules would
// do with them.
QString asciiLower(QStringView s) {
    QString out = s.toString();
    for (QChar& c : out)
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + 32);
    return out;
}

} // namespace

// Offers each token to time, day, month and year in that order; the first field still open that
// matches takes it. In "Thu, 01 Jan 1970 00:00:00 GMT", "Thu" and "GMT" match nothing, 01 becomes
// the day, and 1970 goes to the year because it is too long for a day.
std::optional<QDateTime> parseCookieDate(QStringView text) {
    std::optional<Hms> time;
    std::optional<int> day, month, year;
    qsizetype i = 0;
    while (i < text.size()) {
        while (i < text.size() && isDateDelimiter(text[i]))
            ++i;
        const qsizetype start = i;
        while (i < text.size() && !isDateDelimiter(text[i]))
            ++i;
        // An empty token occurs just when delimiters end the text; `i` is then at the end and the
        // outer loop stops.
        if (i == start)
            continue;
        const QStringView token = text.sliced(start, i - start);
        if (!time && (time = matchTime(token)))
            continue;
        if (!day && (day = matchNumber(token, 1, 2)))
            continue;
        if (!month && (month = matchMonth(token)))
            continue;
        if (!year)
            year = matchNumber(token, 2, 4);
    }
    if (!time || !day || !month || !year)
        return std::nullopt;
    // 94 becomes 1994 and 69 becomes 2069. A three-digit year such as 100 stays as it is and fails
    // the 1601 test below.
    int y = *year;
    if (y >= 70 && y <= 99)
        y += 1900;
    else if (y >= 0 && y <= 69)
        y += 2000;
    if (*day < 1 || *day > 31 || y < 1601 || time->h > 23 || time->m > 59 || time->s > 59)
        return std::nullopt;
    const QDate date(y, *month, *day);
    if (!date.isValid()) // e.g. 30 February
        return std::nullopt;
    return QDateTime(date, QTime(time->h, time->m, time->s), Qt::UTC);
}

// `when` must be valid: Qt gives day of week 0 for an invalid date, and the table lookup subtracts
// 1. The names come from fixed tables so that the user's locale cannot change the header.
QString formatCookieDate(const QDateTime& when) {
    static const char* const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDateTime utc = when.toUTC();
    const QDate d = utc.date();
    const QTime t = utc.time();
    return QStringLiteral("%1, %2 %3 %4 %5:%6:%7 GMT")
        .arg(QLatin1StringView(days[d.dayOfWeek() - 1]))
        .arg(d.day(), 2, 10, QLatin1Char('0'))
        .arg(QLatin1StringView(months[d.month() - 1]))
        .arg(d.year(), 4, 10, QLatin1Char('0'))
        .arg(t.hour(), 2, 10, QLatin1Char('0'))
        .arg(t.minute(), 2, 10, QLatin1Char('0'))
        .arg(t.second(), 2, 10, QLatin1Char('0'));
}

std::optional<Cookie> parseSetCookie(QStringView header) {
    if (hasForbiddenControls(header))
        return std::nullopt;
    const qsizetype semi = header.indexOf(u';');
    const QStringView pair = semi < 0 ? header : header.first(semi);
    // Splitting at the first "=" keeps later ones in the value: "a=b=c" gives the name "a" and the
    // value "b=c". An empty value is accepted, an empty name is not.
    const qsizetype eq = pair.indexOf(u'=');
    if (eq < 0)
        return std::nullopt;
    Cookie c;
    c.name = trimWsp(pair.first(eq)).toString();
    c.value = trimWsp(pair.sliced(eq + 1)).toString();
    if (c.name.isEmpty())
        return std::nullopt;

    // At the top of each round `rest` is empty or starts with ";". For "a=1; Path=/x; Secure" it
    // is "; Path=/x; Secure", then "; Secure", then empty. A trailing ";" gives an empty key,
    // which matches no attribute.
    QStringView rest = semi < 0 ? QStringView() : header.sliced(semi);
    while (!rest.isEmpty()) {
        rest = rest.sliced(1); // the ";"
        const qsizetype next = rest.indexOf(u';');
        const QStringView av = next < 0 ? rest : rest.first(next);
        rest = next < 0 ? QStringView() : rest.sliced(next);
        const qsizetype aeq = av.indexOf(u'=');
        const QStringView key = trimWsp(aeq < 0 ? av : av.first(aeq));
        const QStringView val = aeq < 0 ? QStringView() : trimWsp(av.sliced(aeq + 1));
        auto is = [&](const char* name) {
            return key.compare(QLatin1StringView(name), Qt::CaseInsensitive) == 0;
        };
        // A date that cannot be read leaves an earlier Expires in place; Max-Age and an empty
        // Domain work alike. A bad Path or an unknown SameSite instead clears what came before.
        if (is("expires")) {
            if (auto when = parseCookieDate(val))
                c.expires = *when;
        } else if (is("max-age")) {
            if (auto age = parseMaxAge(val))
                c.maxAge = *age;
        } else if (is("domain")) {
            if (!val.isEmpty())
                c.domain = asciiLower(val);
        } else if (is("path")) {
            // Anything not starting with "/" means the default path, i.e. no Path attribute.
            if (!val.isEmpty() && val[0] == u'/')
                c.path = val.toString();
            else
                c.path.reset();
        } else if (is("secure")) {
            c.secure = true;
        } else if (is("httponly")) {
            c.httpOnly = true;
        } else if (is("samesite")) {
            if (val.compare(u"strict", Qt::CaseInsensitive) == 0)
                c.sameSite = SameSite::strict;
            else if (val.compare(u"lax", Qt::CaseInsensitive) == 0)
                c.sameSite = SameSite::lax;
            else if (val.compare(u"none", Qt::CaseInsensitive) == 0)
                c.sameSite = SameSite::none;
            else
                c.sameSite = SameSite::unset;
        }
    }
    return c;
}

// Name and value are written without escaping. Parsed cookies cannot hold a ";" there, which is
// what lets the text be parsed back.
QString formatSetCookie(const Cookie& c) {
    QString out = c.name + u'=' + c.value;
    if (c.expires)
        out += QStringLiteral("; Expires=") + formatCookieDate(*c.expires);
    if (c.maxAge)
        out += QStringLiteral("; Max-Age=") + QString::number(*c.maxAge);
    if (c.domain)
        out += QStringLiteral("; Domain=") + *c.domain;
    if (c.path)
        out += QStringLiteral("; Path=") + *c.path;
    if (c.secure)
        out += QStringLiteral("; Secure");
    if (c.httpOnly)
        out += QStringLiteral("; HttpOnly");
    switch (c.sameSite) {
    case SameSite::strict:
        out += QStringLiteral("; SameSite=Strict");
        break;
    case SameSite::lax:
        out += QStringLiteral("; SameSite=Lax");
        break;
    case SameSite::none:
        out += QStringLiteral("; SameSite=None");
        break;
    case SameSite::unset:
        break;
    }
    return out;
}

// Does not look at expiry, domain, path or Secure: the caller picks the cookies that fit the
// request. An empty list gives an empty array.
QByteArray cookieHeader(const QList<Cookie>& cookies) {
    QByteArray out;
    for (const Cookie& c : cookies) {
        if (!out.isEmpty())
            out += "; ";
        out += c.name.toUtf8() + '=' + c.value.toUtf8();
    }
    return out;
}

} // namespace vostel::https
