/*
 * Converts mailbox names between UTF-16 text and modified UTF-7, where printable ASCII stands for
 * itself and other characters travel as base64 runs between '&' and '-'. The encoder collects
 * neighbouring characters of the second sort and writes them as one run. The decoder turns down
 * spellings the encoder would not produce, and the display function then falls back to reading the
 * bytes as UTF-8.
 */
#include "imap_utf7.h"

#include <QList>

namespace vostel::imap {

namespace {

// The order has to match sextet(), which does the reverse. The last character is ',' where
// ordinary base64 has '/', a common separator in mailbox paths.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int sextet(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == ',')
        return 63;
    return -1;
}

// Writes one run, high byte first, without '=' padding. U+00E9 has the bits 000000 001110 1001;
// two zeros fill up the last group, giving 0, 14 and 36, so the output is "&AOk-". Old bits may
// fall off the top of `bits`, as only the lowest `count` still matter.
void flushShifted(QByteArray& out, const QList<char16_t>& units) {
    out.append('&');
    quint32 bits = 0;
    int count = 0;
    for (char16_t u : units) {
        for (int shift = 8; shift >= 0; shift -= 8) {
            bits = (bits << 8) | ((u >> shift) & 0xff);
            count += 8;
            while (count >= 6) {
                count -= 6;
                out.append(kAlphabet[(bits >> count) & 0x3f]);
            }
        }
    }
    if (count > 0)
        out.append(kAlphabet[(bits << (6 - count)) & 0x3f]);
    out.append('-');
}

} // namespace

QByteArray encodeMailboxName(const QString& name) {
    QByteArray out;
    out.reserve(name.size() + 8);
    QList<char16_t> shifted;
    for (QChar ch : name) {
        const char16_t u = ch.unicode();
        if (u >= 0x20 && u <= 0x7e) {
            if (!shifted.isEmpty()) {
                flushShifted(out, shifted);
                // Without this the same run would be written again at the next change.
                shifted.clear();
            }
            // '&' opens a run, so a real one is written as an empty run.
            if (u == '&')
                out.append("&-");
            else
                out.append(static_cast<char>(u));
        } else {
            // A surrogate pair adds two units to the same run.
            shifted.append(u);
        }
    }
    if (!shifted.isEmpty())
        flushShifted(out, shifted);
    return out;
}

std::optional<QString> decodeMailboxName(const QByteArray& encoded) {
    QString out;
    out.reserve(encoded.size());
    qsizetype i = 0;
    const qsizetype n = encoded.size();
    while (i < n) {
        const char c = encoded[i];
        const auto uc = static_cast<unsigned char>(c);
        if (uc < 0x20 || uc > 0x7e)
            return std::nullopt;
        if (c != '&') {
            out.append(QLatin1Char(c));
            ++i;
            continue;
        }
        ++i;
        if (i < n && encoded[i] == '-') {
            out.append(QLatin1Char('&'));
            ++i;
            continue;
        }
        quint32 bits = 0;
        int count = 0;
        QList<char16_t> units;
        while (i < n && encoded[i] != '-') {
            const int s = sextet(encoded[i]);
            if (s < 0)
                return std::nullopt;
            bits = (bits << 6) | static_cast<quint32>(s);
            count += 6;
            // At most 15 bits are left over before a sextet is added, so 32 bits are enough. For
            // "AOk" the count goes 6, 12, 18; one unit, 0x00E9, is taken and two zero bits remain.
            if (count >= 16) {
                count -= 16;
                units.append(static_cast<char16_t>((bits >> count) & 0xffff));
            }
            ++i;
        }
        // Turns down a run with no closing '-' and one too short for a whole unit, such as "&AA-".
        if (i >= n || units.isEmpty())
            return std::nullopt;
        ++i; // '-'
        // Leftover bits must be padding zeros, fewer than one sextet's worth plus a byte.
        if (count >= 6 || (bits & ((1u << count) - 1)) != 0)
            return std::nullopt;
        for (char16_t u : units) {
            if (u >= 0x20 && u <= 0x7e) // printable ASCII must not be shifted
                return std::nullopt;
            out.append(QChar(u));
        }
        // Two shifted runs back to back are not canonical either.
        if (i < n && encoded[i] == '&' && !(i + 1 < n && encoded[i + 1] == '-'))
            return std::nullopt;
    }
    // Lone or mismatched surrogates do not come from a well-formed name.
    for (qsizetype k = 0; k < out.size(); ++k) {
        const QChar ch = out[k];
        if (ch.isHighSurrogate()) {
            if (k + 1 >= out.size() || !out[k + 1].isLowSurrogate())
                return std::nullopt;
            // Steps over the low half, which would otherwise be taken for a lone one.
            ++k;
        } else if (ch.isLowSurrogate()) {
            return std::nullopt;
        }
    }
    return out;
}

// For showing only: after the fallback, encoding the result need not give back the server's bytes.
// A raw UTF-8 "é" is shown as such but would be encoded as "&AOk-".
QString mailboxNameForDisplay(const QByteArray& encoded) {
    if (auto decoded = decodeMailboxName(encoded))
        return *decoded;
    return QString::fromUtf8(encoded);
}

} // namespace vostel::imap
