/*
 * Checks how Set-Cookie headers become Cookie values, how these are written back as text, and how
 * name and value pairs are joined for a Cookie header. Parsing fails at two levels: a bad
 * attribute costs only that attribute, while a bad name or a control character makes the parser
 * refuse the whole header. Cookie dates are also tested on their own, because they follow a looser
 * grammar than the rest. The tests are mostly tables of input and expected result, read through a
 * helper that reports a header that did not parse.
 */
#include "app/net/https/set_cookie.h"

#include <gtest/gtest.h>

#include <limits>

using namespace vostel::https;

namespace {

// Fixes the time zone to UTC, so the expected instants do not depend on the zone of the machine
// running the tests.
QDateTime utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}

// ADD_FAILURE records the failure and goes on, since the fatal macros cannot be used in a function
// that returns a value. The caller then gets an empty Cookie, so its own checks still run.
Cookie parsed(const char* header) {
    auto c = parseSetCookie(QString::fromUtf8(header));
    if (!c)
        ADD_FAILURE() << "did not parse: " << header;
    return c.value_or(Cookie{});
}

} // namespace

TEST(SetCookieParse, SignInCookieWithEveryAttribute) {
    Cookie c = parsed("__Secure-vostel_mail=abc123; Expires=Thu, 01 Jan 2043 10:00:00 GMT; Max-Age=3600; "
                      "Domain=Webmail.Vostel.Test; Path=/vo/inbox/; Secure; HttpOnly; SameSite=Lax");
    EXPECT_EQ(c.name, "__Secure-vostel_mail");
    EXPECT_EQ(c.value, "abc123");
    EXPECT_EQ(c.expires, utc(2043, 1, 1, 10));
    EXPECT_EQ(c.maxAge, 3600);
    // The header spells the host with capitals; it is stored in lower case.
    EXPECT_EQ(c.domain, QString("webmail.vostel.test"));
    EXPECT_EQ(c.path, QString("/vo/inbox/"));
    EXPECT_TRUE(c.secure);
    EXPECT_TRUE(c.httpOnly);
    EXPECT_EQ(c.sameSite, SameSite::lax);
}

TEST(SetCookieParse, MaxAgeStaysMaxAge) {
    // Numbers too long for 64 bits are clamped to the nearest limit, so the 23 nines become the
    // largest value instead of wrapping round or being dropped.
    struct Case {
        const char* header;
        std::optional<std::int64_t> maxAge;
    } cases[] = {
        {"a=b; Max-Age=0", 0},
        {"a=b; Max-Age=-1", -1},
        {"a=b; Max-Age=-0", 0},
        {"a=b; max-AGE = 60 ", 60},
        {"a=b; Max-Age=+5", std::nullopt},  // must start with a digit or "-"
        {"a=b; Max-Age=12a", std::nullopt}, // digits only after that
        {"a=b; Max-Age=", std::nullopt},
        {"a=b; Max-Age=-", std::nullopt},
        {"a=b; Max-Age=99999999999999999999999", std::numeric_limits<std::int64_t>::max()},
        {"a=b; Max-Age=-99999999999999999999999", std::numeric_limits<std::int64_t>::min()},
        {"a=b; Max-Age=5; Max-Age=7", 7}, // the last one counts
        {"a=b; Max-Age=5; Max-Age=x", 5}, // an invalid one is dropped, not a reset
    };
    for (const auto& c : cases) {
        Cookie cookie = parsed(c.header);
        EXPECT_EQ(cookie.maxAge, c.maxAge) << c.header;
        EXPECT_FALSE(cookie.expires) << c.header; // never folded into an expiry
    }
}

TEST(SetCookieParse, DomainPathAndFlags) {
    // Repeated attributes differ in what a bad second one does. An empty Domain is ignored and
    // "x.test" stays, but a bad Path clears the earlier "/vo", and an unknown SameSite value turns
    // Lax back to unset. Flag names must match in full, so "Securely" sets nothing, while a value
    // given to Secure is ignored.
    struct Case {
        const char* header;
        std::optional<QString> domain;
        std::optional<QString> path;
        bool secure;
        SameSite sameSite;
    } cases[] = {
        {"a=b; Domain=.webmail.vostel.test", QString(".webmail.vostel.test"), {}, false, SameSite::unset},
        {"a=b; Domain=", {}, {}, false, SameSite::unset},
        {"a=b; Domain=x.test; Domain=", QString("x.test"), {}, false, SameSite::unset},
        {"a=b; Path=foo", {}, {}, false, SameSite::unset}, // not starting with "/": the default path
        {"a=b; Path=/vo; Path=foo", {}, {}, false, SameSite::unset},
        {"a=b; Path=/vo/inboxes", {}, QString("/vo/inboxes"), false, SameSite::unset},
        {"a=b; Path=", {}, {}, false, SameSite::unset},
        {"a=b; SECURE; samesite=strict", {}, {}, true, SameSite::strict},
        {"a=b; Secure=anything; SameSite=None", {}, {}, true, SameSite::none},
        {"a=b; SameSite=Lax; SameSite=bogus", {}, {}, false, SameSite::unset},
        {"a=b; Securely; Unknown=1", {}, {}, false, SameSite::unset},
    };
    for (const auto& c : cases) {
        Cookie cookie = parsed(c.header);
        EXPECT_EQ(cookie.domain, c.domain) << c.header;
        EXPECT_EQ(cookie.path, c.path) << c.header;
        EXPECT_EQ(cookie.secure, c.secure) << c.header;
        EXPECT_EQ(cookie.sameSite, c.sameSite) << c.header;
    }
}

TEST(SetCookieParse, NameAndValue) {
    // The pair splits at the first "=", so "a=b=c" has the value "b=c". Spaces and tabs are
    // trimmed at the ends but kept inside, and quotes belong to the value.
    struct Case {
        const char* header;
        const char* name;
        const char* value;
    } cases[] = {
        {"  a  =  b c  ; Secure", "a", "b c"}, {"a=b=c", "a", "b=c"}, {"a=", "a", ""},
        {"a=\"quoted\"", "a", "\"quoted\""},   {"a=\tb\t", "a", "b"},
    };
    for (const auto& c : cases) {
        Cookie cookie = parsed(c.header);
        EXPECT_EQ(cookie.name, c.name) << c.header;
        EXPECT_EQ(cookie.value, c.value) << c.header;
    }
}

TEST(SetCookieParse, IgnoredWhole) {
    // A header is refused when it has no "=" in its first part, when the name is empty after
    // trimming, or when a control character stands in it, even inside an attribute. Tab is the
    // exception, as the test above shows.
    const char* cases[] = {
        "novalue", "=value", "  =value", "", "; Secure", "a=b\x01", "a=b; Path=/\nx=y", "a=\x7f", "a=b\r",
    };
    for (const char* header : cases)
        EXPECT_FALSE(parseSetCookie(QString::fromUtf8(header))) << header;
}

TEST(CookieDate, Rfc6265Algorithm) {
    // Day, month, year and time are recognised by their form, so "Nov  6 08:49:37 1994" works as
    // well as "06-Nov-94 08:49:37". Two-digit years turn over between 69 and 70: 69 gives 2069 and
    // 70 gives 1970.
    struct Case {
        const char* text;
        std::optional<QDateTime> when;
    } cases[] = {
        {"Thu, 01 Jan 1970 00:00:00 GMT", utc(1970, 1, 1)},
        {"Wed, 09 Jun 2021 10:18:14 GMT", utc(2021, 6, 9, 10, 18, 14)},
        {"Wed, 09-Jun-21 10:18:14 GMT", utc(2021, 6, 9, 10, 18, 14)},
        {"Sunday, 06-Nov-94 08:49:37 GMT", utc(1994, 11, 6, 8, 49, 37)},
        {"Sun Nov  6 08:49:37 1994", utc(1994, 11, 6, 8, 49, 37)},
        {"6 november 2030 1:2:3", utc(2030, 11, 6, 1, 2, 3)},
        {"01 Jan 69 00:00:00", utc(2069, 1, 1)},
        {"01 Jan 70 00:00:00", utc(1970, 1, 1)},
        {"01 Jan 1601 00:00:00", utc(1601, 1, 1)},
        {"01 Jan 1600 00:00:00", std::nullopt}, // before 1601
        {"30 Feb 2024 00:00:00", std::nullopt}, // no such day
        {"29 Feb 2024 00:00:00", utc(2024, 2, 29)},
        {"01 Jan 2024 24:00:00", std::nullopt},
        {"01 Jan 2024 23:60:00", std::nullopt},
        {"32 Jan 2024 00:00:00", std::nullopt},
        {"01 Jan 2024", std::nullopt},      // no time
        {"01 2024 00:00:00", std::nullopt}, // no month
        {"tomorrow", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseCookieDate(QString::fromUtf8(c.text)), c.when) << c.text;
}

TEST(SetCookieParse, InvalidExpiresIsDropped) {
    EXPECT_FALSE(parsed("a=b; Expires=soon").expires);
    // A bad second Expires leaves the earlier date in place, as with Max-Age and unlike Path.
    EXPECT_EQ(parsed("a=b; Expires=Thu, 01 Jan 2043 10:00:00 GMT; Expires=never").expires,
              utc(2043, 1, 1, 10));
}

TEST(SetCookieFormat, AttributesInFixedOrder) {
    // The attributes are set in the reverse of the expected output order, so the result shows the
    // formatter's own order and not that of the assignments.
    Cookie c;
    c.name = "__Secure-vostel_mail_auth";
    c.value = "v";
    c.sameSite = SameSite::strict;
    c.httpOnly = true;
    c.secure = true;
    c.path = "/vo/inbox";
    c.domain = ".webmail.vostel.test";
    c.maxAge = -1;
    c.expires = utc(1970, 1, 1);
    EXPECT_EQ(formatSetCookie(c),
              "__Secure-vostel_mail_auth=v; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=-1; "
              "Domain=.webmail.vostel.test; Path=/vo/inbox; Secure; HttpOnly; SameSite=Strict");
    // Unset fields add nothing, but the "=" stays, because the parser refuses a header without
    // one.
    Cookie bare;
    bare.name = "a";
    EXPECT_EQ(formatSetCookie(bare), "a=");
}

// The parsed cookies are compared, not the text, since formatting may change the spelling: a date
// sent as "06-Nov-94" need not come back in that form. The clamped Max-Age must also survive being
// written and read again.
TEST(SetCookieFormat, RoundTripsEveryParsedField) {
    const char* headers[] = {
        "__Secure-vostel_mail=abc; Path=/vo/inbox/; Secure; HttpOnly; SameSite=Lax",
        "__Secure-vostel_mail=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=/vo/inbox/; Secure",
        "x=y=z; Max-Age=-5; Domain=.WEBMAIL.vostel.test; SameSite=None",
        "x=1; expires=Sun, 06-Nov-94 08:49:37 GMT; max-age=99999999999999999999",
        "x=\"q\"; Path=/; samesite=strict; httponly",
        "x=caf\xc3\xa9",
    };
    for (const char* header : headers) {
        Cookie first = parsed(header);
        auto again = parseSetCookie(formatSetCookie(first));
        ASSERT_TRUE(again) << header;
        EXPECT_EQ(*again, first) << header << " -> " << formatSetCookie(first).toStdString();
    }
}

TEST(CookieHeader, JoinsNameValuePairsInOrder) {
    // Only names and values are joined; attributes such as Secure stay out.
    EXPECT_EQ(cookieHeader({}), "");
    EXPECT_EQ(cookieHeader({parsed("b=2; Secure"), parsed("a=1")}), "b=2; a=1");
}
