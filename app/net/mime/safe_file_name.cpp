#include "safe_file_name.h"

namespace vostel::mime {

QString safeFileName(const QString& name) {
    const qsizetype slash = std::max(name.lastIndexOf(u'/'), name.lastIndexOf(u'\\'));
    QString out;
    out.reserve(name.size() - slash - 1);
    for (qsizetype i = slash + 1; i < name.size(); ++i) {
        const char16_t u = name[i].unicode();
        if (u >= 0x20 && (u < 0x7F || u > 0x9F)) // C0, DEL and C1 controls
            out += name[i];
    }
    out = out.trimmed();
    if (out.isEmpty() || out == u"." || out == u"..")
        return QStringLiteral("attachment");
    qsizetype keep = std::min(out.size(), maxFileNameLength);
    // Cutting between the halves of a surrogate pair would leave half a character.
    if (keep < out.size() && out[keep - 1].isHighSurrogate())
        --keep;
    return out.left(keep);
}

} // namespace vostel::mime
