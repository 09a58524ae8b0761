// fuzz-links: vostel_mime
// Header blocks come from any sender: the field split, encoded words, dates and address lists
// must never crash, and decoded text never carries a C1 control to the screen.
#include "app/net/mime/header_decoding.h"

#include <QByteArrayView>

#include <cstdlib>

namespace {
void require(bool ok) {
    if (!ok)
        std::abort();
}

void checkText(const QString& text) {
    for (const QChar c : text)
        require(c.unicode() < 0x80 || c.unicode() > 0x9F);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArrayView raw(reinterpret_cast<const char*>(data), qsizetype(size));
    checkText(vostel::mime::decodeHeaderText(raw));
    if (const auto date = vostel::mime::parseHeaderDate(raw))
        require(date->isValid() && date->timeSpec() == Qt::UTC);
    for (const auto& a : vostel::mime::parseAddressList(raw))
        checkText(a.name);
    for (const auto& field : vostel::mime::parseHeaderFields(raw)) {
        checkText(vostel::mime::decodeHeaderText(field.value));
        (void)vostel::mime::parseAddressList(field.value);
        (void)vostel::mime::parseHeaderDate(field.value);
    }
    return 0;
}
