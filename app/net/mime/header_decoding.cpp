/*
 * Turns raw header bytes into fields, text, UTC dates and mailbox lists. parseHeaderFields cuts a
 * block into fields and headerValue looks one up; such a value can then go to the text, date or
 * address reader. The address reader passes display names back through decodeHeaderText, so names
 * and subjects follow the same rules for encoded words and stray 8-bit bytes. No state is kept
 * between calls: the scanner and the run of encoded words live inside a single call.
 */
#include "header_decoding.h"

#include "charset_decoding.h"

#include <QStringDecoder>
#include <QTimeZone>

namespace vostel::mime {

namespace {

// CR and LF do not count. Code that may meet them, such as parseHeaderDate, tests for them itself.
bool isWsp(char c) {
    return c == ' ' || c == '\t';
}

// ASCII letters only, whatever the locale; other bytes pass through unchanged.
char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Removes line breaks of folded lines; lone CR or LF go too.
QByteArray unfold(QByteArrayView raw) {
    QByteArray out;
    out.reserve(raw.size());
    for (char c : raw)
        if (c != '\r' && c != '\n')
            out.append(c);
    return out;
}

// Raw 8-bit text outside encoded words: UTF-8 when valid, else Windows-1252, as for bodies.
QString bytesAsText(QByteArrayView bytes) {
    return mime::decodeCharset(bytes, QByteArrayView());
}

// One recognised encoded word. Its bytes have B or Q undone but are not yet converted from the
// charset, which lets decodeHeaderText join neighbouring words before converting them.
struct EncodedWord {
    qsizetype begin = 0;
    qsizetype end = 0; // after "?="
    QByteArray charset;
    QByteArray bytes;
};

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = upper(c);
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// An encoded word "=?charset?B|Q?text?=" starting at `at`, or none.
std::optional<EncodedWord> encodedWordAt(const QByteArray& s, qsizetype at) {
    // For "=?utf-8?Q?caf=C3=A9?=" at 0, q1 is 7, the encoding letter is at 8, the text begins at
    // 10, q2 is 19 and the word ends at 21. Any failed check gives none, and the caller then
    // treats the "=?" as ordinary text.
    if (at + 1 >= s.size() || s[at] != '=' || s[at + 1] != '?')
        return std::nullopt;
    const qsizetype q1 = s.indexOf('?', at + 2);
    if (q1 < 0 || q1 == at + 2 || q1 + 2 >= s.size() || s[q1 + 2] != '?')
        return std::nullopt;
    const char encoding = upper(s[q1 + 1]);
    if (encoding != 'B' && encoding != 'Q')
        return std::nullopt;
    const qsizetype textBegin = q1 + 3;
    // Searching from textBegin steps over the "?=" that appears when the text itself opens with an
    // escape, as in "?Q?=41?=".
    const qsizetype q2 = s.indexOf("?=", textBegin);
    if (q2 < 0)
        return std::nullopt;
    QByteArrayView charset(s.constData() + at + 2, q1 - at - 2);
    QByteArrayView text(s.constData() + textBegin, q2 - textBegin);
    for (char c : charset)
        if (isWsp(c) || c == '?')
            return std::nullopt;
    // An encoded word holds no blanks, so one found here means the "=?" and "?=" belong to
    // ordinary text.
    for (char c : text)
        if (isWsp(c))
            return std::nullopt;
    EncodedWord w;
    w.begin = at;
    w.end = q2 + 2;
    // RFC 2231 adds "*language" to the charset.
    const qsizetype star = charset.indexOf('*');
    // Lower case lets two words that spell the charset differently, "UTF-8" and "utf-8*en", count
    // as the same run.
    w.charset = (star >= 0 ? charset.first(star) : charset).toByteArray().toLower();
    if (encoding == 'B') {
        // Decoding is strict: one bad character rejects the whole word, which then stays in the
        // text as written.
        auto decoded =
            QByteArray::fromBase64Encoding(text.toByteArray(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return std::nullopt;
        w.bytes = std::move(decoded.decoded);
    } else {
        w.bytes.reserve(text.size());
        // "_" stands for a space and "=C3" for the byte 12 * 16 + 3 = 195. An "=" without two hex
        // digits after it is kept as a literal character, so a damaged word still yields its
        // readable part.
        for (qsizetype i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '_') {
                w.bytes.append(' ');
            } else if (c == '=' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                       hexValue(text[i + 2]) >= 0) {
                w.bytes.append(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
                i += 2;
            } else {
                w.bytes.append(c);
            }
        }
    }
    return w;
}

// The words' bytes in their charset, with the aliases bodies use (an "iso-8859-1" word is read as
// Windows-1252); none for a charset the platform does not know, so the word is kept as written.
std::optional<QString> wordText(const QByteArray& charset, const QByteArray& bytes) {
    // Two labels are accepted without asking QStringDecoder; any other must give a valid decoder.
    // Without this test the caller could not tell an unknown charset from a decoded word and would
    // not fall back to the source text.
    const QByteArray label = normalizedCharset(charset);
    if (label != "us-ascii" && label != "windows-1252" &&
        !QStringDecoder(label.constData(), QStringDecoder::Flag::Stateless).isValid())
        return std::nullopt;
    return mime::decodeCharset(bytes, label);
}

} // namespace

// C1 controls have no business in a header; they come from Latin-1 read where Windows-1252 was
// meant, or from broken senders.
QString withoutC1Controls(QString text) {
    for (QChar& c : text)
        if (c.unicode() >= 0x80 && c.unicode() <= 0x9F)
            c = QChar::ReplacementCharacter;
    return text;
}

// Works line by line and accepts both CRLF and bare LF. A line that starts with a blank extends
// the field before it, so "Subject: Hello" followed by " world" gives the value "Hello world".
// Lines with no colon, or with nothing before it, start no field.
QList<HeaderField> parseHeaderFields(QByteArrayView block) {
    QList<HeaderField> fields;
    qsizetype i = 0;
    const qsizetype n = block.size();
    while (i < n) {
        qsizetype lineEnd = i;
        while (lineEnd < n && block[lineEnd] != '\n')
            ++lineEnd;
        QByteArrayView line = block.sliced(i, lineEnd - i);
        if (line.endsWith('\r'))
            line.chop(1);
        // A last line without a line break sets next to n, which ends the loop.
        const qsizetype next = lineEnd < n ? lineEnd + 1 : n;
        if (line.isEmpty())
            break; // end of the header block
        if (isWsp(line[0])) {
            // The leading blank is kept, since it is what separates the words on both sides of the
            // fold. A continuation before the first field has nothing to join and is dropped.
            if (!fields.isEmpty()) // continuation of a folded field
                fields.back().value.append(line.data(), line.size());
        } else if (const qsizetype colon = line.indexOf(':'); colon > 0) {
            HeaderField f;
            f.name = line.first(colon).trimmed().toByteArray();
            QByteArrayView value = line.sliced(colon + 1);
            while (!value.isEmpty() && isWsp(value[0]))
                value = value.sliced(1);
            f.value = value.toByteArray();
            fields.append(std::move(f));
        }
        i = next;
    }
    return fields;
}

// A field that is present but empty gives an empty array, which callers can tell apart from a
// missing field.
std::optional<QByteArray> headerValue(const QList<HeaderField>& fields, QByteArrayView name) {
    for (const HeaderField& f : fields)
        if (QByteArrayView(f.name).compare(name, Qt::CaseInsensitive) == 0)
            return f.value;
    return std::nullopt;
}

// Scans the unfolded text with two marks: i is the read position and plainBegin the start of plain
// text not yet written out. In "Re: =?utf-8?Q?caf=C3?= =?utf-8?Q?=A9?=" the text "Re: " goes out
// first, the two words pool their bytes, the blank between them is dropped, and the run decodes to
// "café".
QString decodeHeaderText(QByteArrayView raw) {
    const QByteArray s = unfold(raw);
    QString out;
    out.reserve(s.size());
    qsizetype plainBegin = 0;
    qsizetype i = 0;
    // A run of adjacent encoded words in one charset is decoded as one byte string, so that a
    // character split across two words comes out whole.
    QByteArray runCharset;
    QByteArray runBytes;
    QByteArray runSource;
    // Writes out the pending run and resets it. Emptiness is judged by runSource because a word
    // may decode to no bytes at all. When the charset is unknown, the words go out in their
    // encoded spelling.
    auto flushRun = [&]() {
        if (runSource.isEmpty())
            return;
        if (auto text = wordText(runCharset, runBytes))
            out += *text;
        else
            out += bytesAsText(runSource);
        runCharset.clear();
        runBytes.clear();
        runSource.clear();
    };
    bool lastWasWord = false;
    while (i < s.size()) {
        if (s[i] == '=' && i + 1 < s.size() && s[i + 1] == '?') {
            if (auto w = encodedWordAt(s, i)) {
                const QByteArrayView between(s.constData() + plainBegin, i - plainBegin);
                bool onlySpace = true;
                for (char c : between)
                    if (!isWsp(c))
                        onlySpace = false;
                // Real text before the word ends the old run, which must be written ahead of that
                // text to keep the order. With only blanks between two words the blanks vanish,
                // and the run ends only if the charset changes.
                if (!(lastWasWord && onlySpace)) {
                    flushRun();
                    out += bytesAsText(between);
                } else if (w->charset != runCharset) {
                    flushRun();
                }
                if (runSource.isEmpty())
                    runCharset = w->charset;
                runBytes += w->bytes;
                runSource += s.mid(w->begin, w->end - w->begin);
                i = plainBegin = w->end;
                lastWasWord = true;
                continue;
            }
        }
        // Blanks leave the flag set, because the next word may still join the run. Any other
        // character means the words are no longer neighbours.
        if (lastWasWord && !isWsp(s[i]))
            lastWasWord = false;
        ++i;
    }
    // The last run precedes the remaining plain text, so it has to be flushed first.
    flushRun();
    out += bytesAsText(QByteArrayView(s.constData() + plainBegin, s.size() - plainBegin));
    // Done on the finished text, since C1 controls can also come out of an encoded word.
    return withoutC1Controls(std::move(out));
}

// Recognises each token by its shape and by what has been found so far, not by a fixed position.
// "Tue, 1 Jul 2003 10:52:37 +0200" gives day 1, month 7, year 2003, the time and an offset of 120
// minutes, so the result is 08:52:37 UTC.
std::optional<QDateTime> parseHeaderDate(QByteArrayView raw) {
    // Tokens without comments, split at spaces and commas.
    QList<QByteArray> tokens;
    {
        QByteArray cur;
        // Comments may nest, so depth counts the open parentheses and text is kept only at depth
        // 0.
        int depth = 0;
        for (char c : raw) {
            if (c == '(') {
                ++depth;
                continue;
            }
            if (c == ')' && depth > 0) {
                --depth;
                continue;
            }
            if (depth > 0)
                continue;
            if (isWsp(c) || c == ',' || c == '\r' || c == '\n') {
                if (!cur.isEmpty())
                    tokens.append(std::exchange(cur, {}));
            } else {
                cur.append(c);
            }
        }
        if (!cur.isEmpty())
            tokens.append(cur);
    }
    static const char* const months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                         "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    // Signs and empty tokens fail, so a part such as "-5" in a time cannot reach toInt.
    auto allDigits = [](const QByteArray& t) {
        if (t.isEmpty())
            return false;
        for (char c : t)
            if (c < '0' || c > '9')
                return false;
        return true;
    };
    // -1 marks a part not seen yet. Seconds start at 0 because a time may leave them out.
    int day = -1, month = -1, year = -1, hour = -1, minute = -1, second = 0;
    std::optional<int> offsetMinutes;
    for (const QByteArray& t : tokens) {
        const QByteArray u = t.toUpper();
        // The first three letters decide, so "Jul" and "July" both match. English day names begin
        // with none of these and fall through.
        if (month < 0 && u.size() >= 3) {
            for (int m = 0; m < 12 && month < 0; ++m)
                if (u.startsWith(months[m]))
                    month = m + 1;
            if (month > 0)
                continue;
        }
        // The first token with a colon must be the time. A malformed one rejects the whole date,
        // as there would be no hour to use.
        if (hour < 0 && t.contains(':')) {
            const QList<QByteArray> parts = t.split(':');
            if (parts.size() < 2 || parts.size() > 3 || !allDigits(parts[0]) || !allDigits(parts[1]) ||
                (parts.size() == 3 && !allDigits(parts[2])))
                return std::nullopt;
            hour = parts[0].toInt();
            minute = parts[1].toInt();
            second = parts.size() == 3 ? parts[2].toInt() : 0;
            continue;
        }
        // An offset counts only after the time. "-0530" becomes -(5 * 60 + 30) = -330 minutes.
        if (hour >= 0 && !offsetMinutes && (t.startsWith('+') || t.startsWith('-')) && t.size() == 5 &&
            allDigits(t.mid(1))) {
            const int hh = t.mid(1, 2).toInt();
            const int mm = t.mid(3, 2).toInt();
            if (mm > 59)
                return std::nullopt;
            offsetMinutes = (t[0] == '-' ? -1 : 1) * (hh * 60 + mm);
            continue;
        }
        if (allDigits(t)) {
            // Before the time, the first number of one or two digits is the day and the next of
            // two to four digits the year, so "Jul 1 2003" works as well as "1 Jul 2003". A number
            // that fits neither role, such as any bare number after the time, rejects the date.
            if (day < 0 && t.size() <= 2 && hour < 0) {
                day = t.toInt();
            } else if (year < 0 && hour < 0 && t.size() >= 2 && t.size() <= 4) {
                year = t.toInt();
                // Short years are widened: 49 becomes 2049, 50 becomes 1950, and a three-digit 103
                // becomes 2003.
                if (t.size() == 2)
                    year += year < 50 ? 2000 : 1900;
                else if (t.size() == 3)
                    year += 1900;
            } else {
                return std::nullopt;
            }
            continue;
        }
        if (hour >= 0 && !offsetMinutes) {
            static const struct {
                const char* name;
                int hours;
            } zones[] = {{"UT", 0},   {"UTC", 0},  {"GMT", 0},  {"Z", 0},    {"EST", -5}, {"EDT", -4},
                         {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
            bool known = false;
            // "EDT" gives -4 * 60 = -240 minutes. A longer name that is not in the table leaves
            // the offset unset, and the time is then read as UTC.
            for (const auto& z : zones)
                if (u == z.name) {
                    offsetMinutes = z.hours * 60;
                    known = true;
                }
            if (!known && u.size() == 1 && u[0] >= 'A' && u[0] <= 'Z' && u[0] != 'J')
                offsetMinutes = 0; // military zones carry no reliable meaning
            if (offsetMinutes)
                continue;
        }
        // Day names and unknown words are ignored.
    }
    // Parts that were not found still hold -1 and fail here too. Second 60 passes because a leap
    // second is a legal time.
    if (day < 1 || month < 1 || year < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 60)
        return std::nullopt;
    // Catches days the month does not have, such as 31 February.
    const QDate date(year, month, day);
    if (!date.isValid())
        return std::nullopt;
    // QTime has no second 60, so a leap second is stored as 59.
    const QTime time(hour, minute, second == 60 ? 59 : second);
    QDateTime dt(date, time, Qt::UTC);
    // The offset is how far local time runs ahead of UTC, so it is subtracted: +120 minutes moves
    // the time back by 7200 seconds.
    dt = dt.addSecs(-60LL * offsetMinutes.value_or(0));
    return dt;
}

namespace {

// Splits an address list into items at top-level commas and group punctuation.
struct AddressScanner {
    // A view of the caller's bytes, which must outlive the scanner. The cursor i is shared: each
    // helper starts at its opening character and leaves i just past what it consumed.
    QByteArrayView s;
    qsizetype i = 0;
    QList<MailboxAddress> out;

    // Starts on "(" and stops after the matching ")". The outer pair is dropped and inner pairs
    // are kept: "(a (b) c)" collects "a (b) c". A null target discards the text, and an unclosed
    // comment runs to the end of the input.
    void skipComment(QByteArray* into) {
        int depth = 0;
        while (i < s.size()) {
            const char c = s[i++];
            // An escaped character is taken literally, so "\)" does not close the comment.
            if (c == '\\' && i < s.size()) {
                if (into)
                    into->append(s[i]);
                ++i;
                continue;
            }
            if (c == '(') {
                if (depth++ > 0 && into)
                    into->append(c);
                continue;
            }
            if (c == ')') {
                if (--depth == 0)
                    return;
                if (into)
                    into->append(c);
                continue;
            }
            if (into)
                into->append(c);
        }
    }

    // Returns the content with quotes and escaping backslashes removed. A missing closing quote
    // makes the string run to the end of the input.
    QByteArray quoted() {
        QByteArray out;
        ++i; // opening quote
        while (i < s.size()) {
            const char c = s[i++];
            if (c == '\\' && i < s.size()) {
                out.append(s[i++]);
                continue;
            }
            if (c == '"')
                break;
            out.append(c);
        }
        return out;
    }

    // Blanks are collapsed before decoding, so spaces carried inside an encoded word survive.
    static QString cleanName(const QByteArray& phrase) { return decodeHeaderText(phrase.simplified()); }

    static QString cleanAddress(QByteArray spec) {
        // Drop an obsolete source route "@a,@b:".
        if (spec.startsWith('@')) {
            const qsizetype colon = spec.indexOf(':');
            if (colon >= 0)
                spec = spec.mid(colon + 1);
        }
        QByteArray compact;
        for (char c : spec)
            if (!isWsp(c))
                compact.append(c);
        return withoutC1Controls(QString::fromUtf8(compact));
    }

    // Collects one item at a time and hands it to finish at each separator. phrase and raw are
    // filled side by side, because only a later "<" shows whether the words were a name or the
    // address itself.
    void run() {
        QByteArray phrase;  // display-name words, quoted parts unquoted
        QByteArray raw;     // the item as written, comments left out (an addr-spec without brackets)
        QByteArray comment; // last comment: the name in the old "addr (Name)" form
        std::optional<QByteArray> angle;
        auto finish = [&]() {
            MailboxAddress a;
            if (angle) {
                a.address = cleanAddress(*angle);
                a.name = cleanName(phrase);
            } else {
                a.address = cleanAddress(raw.trimmed());
                a.name = cleanName(comment);
            }
            // Doubled or trailing separators, and a name with no address, leave the address empty
            // and add no entry.
            if (!a.address.isEmpty())
                out.append(a);
            phrase.clear();
            raw.clear();
            comment.clear();
            angle.reset();
        };
        while (i < s.size()) {
            const char c = s[i];
            if (c == '"') {
                const QByteArray q = quoted();
                phrase += q;
                // quoted() strips the quotes. The name does not need them, but an address with a
                // quoted local part does, so they are put back here.
                raw += '"' + q + '"';
                continue;
            }
            if (c == '(') {
                comment.clear();
                skipComment(&comment);
                // Keeps the words on either side of a comment apart; cleanName collapses any
                // surplus blanks.
                phrase.append(' ');
                continue;
            }
            if (c == '<') {
                ++i;
                QByteArray inside;
                while (i < s.size() && s[i] != '>') {
                    // A ">" inside quotes does not end the address.
                    if (s[i] == '"') {
                        inside += '"' + quoted() + '"';
                        continue;
                    }
                    inside.append(s[i++]);
                }
                if (i < s.size())
                    ++i; // '>'
                angle = inside;
                continue;
            }
            if (c == ':' && !angle) {
                // A group's name; its members follow.
                phrase.clear();
                raw.clear();
                comment.clear();
                ++i;
                continue;
            }
            // Commas inside quotes, comments or angle brackets were consumed by the branches
            // above, so "Lee, Ann" in quotes stays one name. A ";" closes a group and also
            // finishes its last member.
            if (c == ',' || c == ';') {
                finish();
                ++i;
                continue;
            }
            // Line breaks of a folded value are skipped, so the input need not be unfolded first.
            if (c != '\r' && c != '\n') {
                phrase.append(c);
                raw.append(c);
            }
            ++i;
        }
        // The last item usually has no separator after it.
        finish();
    }
};

} // namespace

QList<MailboxAddress> parseAddressList(QByteArrayView raw) {
    AddressScanner scanner{raw, 0, {}};
    scanner.run();
    return scanner.out;
}

} // namespace vostel::mime
