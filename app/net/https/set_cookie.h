// Set-Cookie values read and written by hand (RFC 6265 section 5.2 attribute syntax). Qt's own
// parser folds Max-Age into an expiry date; sign-in state needs the two apart ("Max-Age=0 deletes,
// a negative Max-Age does not"), so this module keeps every attribute as the server sent it.
#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>

namespace vostel::https {

enum class SameSite { unset, strict, lax, none };

struct Cookie {
    QString name;
    QString value;
    std::optional<QDateTime> expires; // UTC, whole seconds
    std::optional<std::int64_t> maxAge;
    std::optional<QString> domain; // lower-cased; a leading "." is kept as sent
    std::optional<QString> path;   // always begins with "/"
    bool secure = false;
    bool httpOnly = false;
    SameSite sameSite = SameSite::unset;

    bool operator==(const Cookie&) const = default;
};

// Parses one Set-Cookie header value. Gives nothing for a string the RFC says to ignore: control
// characters other than tab, no "=" in the name-value pair, or an empty name. Attributes that do
// not parse are dropped one by one; for repeated attributes the last one counts.
std::optional<Cookie> parseSetCookie(QStringView header);

// The Set-Cookie form: name=value, then Expires, Max-Age, Domain, Path, Secure, HttpOnly and
// SameSite as present. parseSetCookie(formatSetCookie(c)) == c for every parsed cookie.
QString formatSetCookie(const Cookie& cookie);

// The Cookie request header for these cookies, in order: "a=1; b=2".
QByteArray cookieHeader(const QList<Cookie>& cookies);

// RFC 6265 section 5.1.1 cookie-date; nothing when the text is not a date by that algorithm.
std::optional<QDateTime> parseCookieDate(QStringView text);
// IMF-fixdate, e.g. "Thu, 01 Jan 1970 00:00:00 GMT".
QString formatCookieDate(const QDateTime& when);

} // namespace vostel::https
