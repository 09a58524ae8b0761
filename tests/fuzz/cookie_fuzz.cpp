// fuzz-links: vostel_https
// Set-Cookie headers come from the network and, written back, from the stored sign-in state: the
// parser and the cookie date reader must never crash, and what they accept keeps their promises.
#include "app/net/https/set_cookie.h"

#include <QString>

#include <cstdlib>

using namespace vostel::https;

namespace {
void require(bool ok) {
    if (!ok)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString header = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    if (const auto cookie = parseSetCookie(header)) {
        require(!cookie->path || cookie->path->startsWith(u'/'));
        // Lower-cased as host names are compared: in ASCII.
        if (cookie->domain)
            for (const QChar c : *cookie->domain)
                require(c < u'A' || c > u'Z');
        require(!cookie->expires || (cookie->expires->isValid() && cookie->expires->timeSpec() == Qt::UTC));
        const QString written = formatSetCookie(*cookie);
        (void)parseSetCookie(written);
        (void)cookieHeader({*cookie});
    }
    if (const auto date = parseCookieDate(header)) {
        require(date->isValid());
        (void)parseCookieDate(formatCookieDate(*date));
    }
    return 0;
}
