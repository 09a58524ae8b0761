/*
 * Builds IMAP commands as a list of byte pieces, cut wherever the client must wait for the server
 * before sending on. The verb opens the first piece and each argument joins the last piece behind
 * a space; a literal ends that piece with its length and opens a new one with its data. Search
 * programs are kept as protocol words and texts, then replayed through the same argument methods,
 * so they get the same quoting.
 */
#include "imap_command.h"

#include "imap_error.h"
#include "imap_utf7.h"

#include <algorithm>
#include <optional>

namespace vostel::imap {

namespace {

[[noreturn]] void refuse(const char* what) {
    throw ImapError(ImapError::Kind::Argument, what);
}

bool isAtomChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f)
        return false;
    switch (c) {
    case '(':
    case ')':
    case '{':
    case '%':
    case '*':
    case '"':
    case '\\':
    case ']':
        return false;
    default:
        return true;
    }
}

} // namespace

std::optional<QByteArray> quotedString(QByteArrayView bytes) {
    QByteArray out;
    out.reserve(bytes.size() + 2);
    out.append('"');
    for (char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        // The test needs the unsigned value: where char is signed, an 8-bit byte is negative and
        // would never reach 0x80.
        if (u == 0 || c == '\r' || c == '\n' || u >= 0x80)
            return std::nullopt;
        if (c == '\\' || c == '"')
            out.append('\\');
        out.append(c);
    }
    out.append('"');
    return out;
}

CommandBuilder::CommandBuilder(QByteArrayView verb) {
    _pieces.append(QByteArray(verb.data(), verb.size()));
}

void CommandBuilder::space() {
    _pieces.back().append(' ');
}

CommandBuilder& CommandBuilder::raw(QByteArrayView text) {
    for (char c : text)
        if (c == '\r' || c == '\n' || c == '\0')
            refuse("IMAP command text holds a line break");
    space();
    _pieces.back().append(text.data(), text.size());
    return *this;
}

CommandBuilder& CommandBuilder::string(QByteArrayView bytes) {
    // Checked first because quotedString() gives none for NUL too, and the fallback below would
    // then send it in a literal.
    if (bytes.contains('\0'))
        refuse("IMAP argument holds a NUL character");
    if (auto q = quotedString(bytes)) {
        space();
        _pieces.back().append(*q);
        return *this;
    }
    return literal(bytes);
}

CommandBuilder& CommandBuilder::mailbox(const QString& path) {
    return string(encodeMailboxName(path));
}

CommandBuilder& CommandBuilder::literal(QByteArrayView bytes) {
    space();
    // The count covers the data alone. For three bytes "abc" this piece ends in "{3}" and a line
    // break, and the next piece starts with abc; a later argument follows them behind its space.
    _pieces.back().append('{').append(QByteArray::number(bytes.size())).append("}\r\n");
    _pieces.append(QByteArray(bytes.data(), bytes.size()));
    return *this;
}

QList<QByteArray> CommandBuilder::finish(QByteArrayView tag) const {
    // Works on a copy, so the builder can be finished again with another tag. With a single piece,
    // the tag and the line break both go on that one.
    QList<QByteArray> out = _pieces;
    out.front().prepend(' ').prepend(tag.data(), tag.size());
    out.back().append("\r\n");
    return out;
}

SearchKey SearchKey::all() {
    SearchKey k;
    k._parts.append({false, "ALL"});
    return k;
}

SearchKey SearchKey::unseen() {
    SearchKey k;
    k._parts.append({false, "UNSEEN"});
    return k;
}

SearchKey SearchKey::flagged() {
    SearchKey k;
    k._parts.append({false, "FLAGGED"});
    return k;
}

SearchKey SearchKey::text(const QString& words) {
    SearchKey k;
    k._parts.append({false, "TEXT"});
    k._parts.append({true, words.toUtf8()});
    return k;
}

SearchKey SearchKey::uidRange(qint64 first, std::optional<qint64> last) {
    // UIDs are unsigned 32-bit numbers, so both ends must lie within 1 to 4294967295. Equal ends
    // are allowed.
    if (first <= 0 || first > 0xffffffffLL || (last && (*last < first || *last > 0xffffffffLL)))
        refuse("IMAP UID range is out of range");
    SearchKey k;
    // With 5 and 9 this gives UID 5:9, without a last UID 5:*. In IMAP the star is the highest UID
    // in the mailbox, and that message matches even when its UID is below first.
    k._parts.append({false, "UID " + QByteArray::number(first) + ':' +
                                (last ? QByteArray::number(*last) : QByteArray("*"))});
    return k;
}

SearchKey SearchKey::operator&(const SearchKey& other) const {
    SearchKey k = *this;
    k._parts += other._parts;
    return k;
}

bool SearchKey::hasText() const {
    return std::any_of(_parts.cbegin(), _parts.cend(), [](const Part& p) { return p.text; });
}

CommandBuilder& CommandBuilder::search(const SearchKey& key) {
    if (key._parts.isEmpty())
        refuse("IMAP search program is empty");
    for (const SearchKey::Part& p : key._parts) {
        if (p.text)
            string(p.bytes);
        else
            raw(p.bytes);
    }
    return *this;
}

CommandBuilder& CommandBuilder::searchWithCharset(const SearchKey& key) {
    // text() stores its words as UTF-8, which is the charset named here; it has to stand before
    // the keys.
    if (key.hasText())
        raw("CHARSET UTF-8");
    return search(key);
}

QByteArray formatUidSet(const QList<qint64>& uids) {
    if (uids.isEmpty())
        refuse("IMAP UID set is empty");
    QByteArray out;
    qsizetype i = 0;
    while (i < uids.size()) {
        const qint64 first = uids[i];
        if (first <= 0 || first > 0xffffffffLL)
            refuse("IMAP UID is out of range");
        qsizetype j = i;
        // A repeated UID ends the run: 4, 5, 5, 6 gives 4:5,5:6.
        while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1)
            ++j;
        if (!out.isEmpty())
            out.append(',');
        out.append(QByteArray::number(first));
        if (j > i) {
            // Only the start of the run was checked above. The run climbs by one each step, so its
            // end is its largest value.
            if (uids[j] > 0xffffffffLL)
                refuse("IMAP UID is out of range");
            out.append(':').append(QByteArray::number(uids[j]));
        }
        i = j + 1;
    }
    return out;
}

QByteArray formatFlagList(const QList<QByteArray>& flags) {
    QByteArray out("(");
    for (const QByteArray& f : flags) {
        // "\Name" for system flags, or a keyword atom.
        const qsizetype start = f.startsWith('\\') ? 1 : 0;
        if (f.size() <= start)
            refuse("IMAP flag is empty");
        for (qsizetype i = start; i < f.size(); ++i)
            if (!isAtomChar(f[i]))
                refuse("IMAP flag holds a character that is not allowed");
        // More than the opening parenthesis means a flag is already there. No flags at all give
        // "()".
        if (out.size() > 1)
            out.append(' ');
        out.append(f);
    }
    out.append(')');
    return out;
}

} // namespace vostel::imap

namespace vostel::imap {

std::optional<QByteArray> headerSearchCriteria(QByteArrayView field, QByteArrayView value) {
    const std::optional<QByteArray> name = quotedString(field);
    const std::optional<QByteArray> text = quotedString(value);
    if (!name || !text)
        return std::nullopt;
    return "HEADER " + *name + ' ' + *text;
}

} // namespace vostel::imap
