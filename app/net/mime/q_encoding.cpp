/*
 * Renders header text as bytes that can follow a field's colon. Text that can travel as it is gets
 * folded at spaces; the rest, and text whose folded lines come out too long, becomes Q encoded
 * words. The folding is tried before that choice is final, because it is the folding that finds
 * the longest line. Both ways count the field name and its ": " into the first line.
 */
#include "q_encoding.h"

#include <QList>

namespace vostel::mime {

namespace {

constexpr QByteArrayView wordStart = "=?UTF-8?Q?";
constexpr QByteArrayView wordEnd = "?=";

// The strictest set of RFC 2047 5(3), safe in any header position.
bool literalInQ(char16_t u) {
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '!' ||
           u == '*' || u == '+' || u == '-' || u == '/';
}

// Takes one whole character, which may be a surrogate pair, so that its UTF-8 bytes stay together:
// "é" becomes "=C3=A9", an emoji of four bytes becomes twelve characters.
QByteArray qForm(const QString& character) {
    if (character == u" ")
        return "_";
    if (character.size() == 1 && literalInQ(character[0].unicode()))
        return character.toLatin1();
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    for (char c : character.toUtf8()) {
        const auto b = static_cast<unsigned char>(c);
        out += '=';
        out += hex[b >> 4];
        out += hex[b & 0x0F];
    }
    return out;
}

} // namespace

bool headerTextNeedsEncoding(const QString& text) {
    for (QChar ch : text) {
        const char16_t u = ch.unicode();
        if (u < 0x20 || u > 0x7E)
            return true;
    }
    return text.contains(u"=?");
}

QByteArray encodeQWords(const QString& text, int firstLineUsed) {
    QList<QByteArray> words;
    QByteArray current;
    // For "Subject: " 76 - 9 - 12 leaves 55 characters inside the first word; later lines, after
    // their one space, have 63.
    int room = maxEncodedLineLength - firstLineUsed - int(wordStart.size() + wordEnd.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const qsizetype len =
            (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ? 2 : 1;
        const QByteArray q = qForm(text.mid(i, len));
        i += len - 1;
        if (!current.isEmpty() && current.size() + q.size() > room) {
            words.append(current);
            current.clear();
            // Continuation lines start with one space.
            room = maxEncodedLineLength - 1 - int(wordStart.size() + wordEnd.size());
        }
        current += q;
    }
    words.append(current);
    QByteArray out;
    for (const QByteArray& w : words) {
        if (!out.isEmpty())
            out += "\n ";
        out += wordStart;
        out += w;
        out += wordEnd;
    }
    return out;
}

QByteArray foldedHeaderValue(const QString& text, QByteArrayView fieldName, int* longestLine) {
    const int used = int(fieldName.size()) + 2; // "Name: "
    const QByteArray bytes = text.toUtf8();
    QList<qsizetype> folds;
    qsizetype lineStart = 0, lastFold = -1;
    int lineUsed = used;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        // Of a run of spaces only the last can be a fold, so a continuation line never consists of
        // spaces alone; a trailing space is no fold.
        if (i > 0 && bytes[i] == ' ' && i + 1 < bytes.size() && bytes[i + 1] != ' ')
            lastFold = i;
        // A word longer than the line leaves no fold after lineStart, so the line runs on to the
        // next one and longest shows it.
        if (lineUsed + (i - lineStart) + 1 > preferredLineLength && lastFold > lineStart) {
            folds.append(lastFold);
            lineStart = lastFold;
            lineUsed = 0;
        }
    }
    QByteArray out = " ";
    qsizetype from = 0;
    int longest = 0;
    folds.append(bytes.size());
    for (qsizetype fold : folds) {
        longest = std::max(longest, int(fold - from) + (from == 0 ? used : 0));
        out += bytes.mid(from, fold - from);
        out += '\n';
        from = fold;
    }
    if (longestLine)
        *longestLine = longest;
    return out;
}

QByteArray unstructuredHeaderValue(const QString& text, QByteArrayView fieldName) {
    const int used = int(fieldName.size()) + 2;
    if (!headerTextNeedsEncoding(text)) {
        int longest = 0;
        QByteArray folded = foldedHeaderValue(text, fieldName, &longest);
        if (longest <= maxLineLength)
            return folded;
    }
    return ' ' + encodeQWords(text, used) + '\n';
}

} // namespace vostel::mime
