/*
 * Turns the parsed value trees of server responses into typed structs. Each reader checks the
 * shape it needs and throws a Protocol error when it does not fit, while parseInternalDate()
 * returns none instead. readFetch() walks the name and value pairs of one message and hands
 * envelopes and body structures to their own readers; the body reader calls itself for nested
 * parts and gives each its section number on the way down. Section specs are normalised both when
 * stored and when looked up, so the two can be compared byte for byte.
 */
#include "imap_data.h"

#include "imap_error.h"
#include "imap_utf7.h"

namespace vostel::imap {

namespace {

[[noreturn]] void unexpected(const char* what) {
    throw ImapError(ImapError::Kind::Protocol, what);
}

bool sameWord(QByteArrayView a, QByteArrayView b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// nstring: text or empty for NIL. Anything else is malformed.
QByteArray nstring(const Value& v, const char* what) {
    // From here on NIL and an empty string look the same. Where the difference counts, as for
    // section data in readFetch(), the value is tested directly instead.
    if (v.isNil())
        return {};
    if (!v.isText())
        unexpected(what);
    return v.text;
}

std::optional<qint64> optionalNumber(const Value& v) {
    if (v.isNil())
        return std::nullopt;
    auto n = v.number();
    if (!n)
        unexpected("IMAP response has a malformed number");
    return n;
}

QList<Address> readAddresses(const Value& v) {
    QList<Address> out;
    if (v.isNil())
        return out;
    if (!v.isList())
        unexpected("IMAP envelope has a malformed address list");
    for (const Value& a : v.list) {
        // The fields are name, source route, mailbox and host. The route at index 1 is passed
        // over, and fields after the fourth are ignored.
        if (!a.isList() || a.list.size() < 4)
            unexpected("IMAP envelope has a malformed address");
        Address addr;
        addr.name = nstring(a.list[0], "IMAP address has a malformed name");
        addr.mailbox = nstring(a.list[2], "IMAP address has a malformed mailbox");
        addr.host = nstring(a.list[3], "IMAP address has a malformed host");
        out.append(std::move(addr));
    }
    return out;
}

QList<std::pair<QByteArray, QByteArray>> readParameters(const Value& v) {
    QList<std::pair<QByteArray, QByteArray>> out;
    if (v.isNil())
        return out;
    // Names and values alternate in one flat list, so an odd count cannot be paired. ("CHARSET"
    // "utf-8") becomes the pair charset, utf-8; an empty list gives no pairs.
    if (!v.isList() || v.list.size() % 2 != 0)
        unexpected("IMAP body structure has malformed parameters");
    for (size_t i = 0; i + 1 < v.list.size(); i += 2) {
        if (!v.list[i].isText())
            unexpected("IMAP body structure has a malformed parameter name");
        out.append({v.list[i].text.toLower(),
                    nstring(v.list[i + 1], "IMAP body structure has a malformed parameter")});
    }
    return out;
}

std::optional<QByteArray> lookup(const QList<std::pair<QByteArray, QByteArray>>& params, const char* name) {
    // With a repeated name the first one wins.
    for (const auto& [k, v] : params)
        if (sameWord(k, name))
            return v;
    return std::nullopt;
}

// Extension fields shared by both body forms, from `i` on: disposition, language, location.
void readDispositionAndLater(BodyPart& part, const std::vector<Value>& items, size_t i) {
    if (i < items.size()) {
        const Value& d = items[i];
        // A disposition is a list of its name and its parameters: ("ATTACHMENT" ("FILENAME"
        // "a.pdf")) gives attachment with filename a.pdf. NIL and an empty list leave it empty;
        // any other value is refused.
        if (d.isList() && !d.list.empty()) {
            part.disposition =
                nstring(d.list[0], "IMAP body structure has a malformed disposition").toLower();
            if (d.list.size() > 1)
                part.dispositionParameters = readParameters(d.list[1]);
        } else if (!d.isNil() && !d.isList()) {
            unexpected("IMAP body structure has a malformed disposition");
        }
    }
    // The index moves on whether or not the field before was present, because the fields are told
    // apart by position alone. Servers may stop after any of them, hence the bounds test at each
    // step.
    if (++i < items.size()) {
        const Value& l = items[i];
        // The language may come as one string or as a list of them. Other values are skipped
        // without an error.
        if (l.isList()) {
            for (const Value& s : l.list)
                if (s.isText())
                    part.languages.append(s.text);
        } else if (l.isText()) {
            part.languages.append(l.text);
        }
    }
    if (++i < items.size() && items[i].isText())
        part.location = items[i].text;
}

QString childSection(const QString& parent, int index) {
    // Child 2 of the unnumbered top level is "2", and child 1 of "2" is "2.1".
    return parent.isEmpty() ? QString::number(index) : parent + u'.' + QString::number(index);
}

} // namespace

bool ListedMailbox::hasFlag(const char* flag) const {
    for (const QByteArray& f : flags)
        if (sameWord(f, flag))
            return true;
    return false;
}

QByteArray Address::email() const {
    if (mailbox.isEmpty() || host.isEmpty())
        return {};
    return mailbox + '@' + host;
}

std::optional<QByteArray> BodyPart::parameter(const char* name) const {
    return lookup(parameters, name);
}

std::optional<QByteArray> BodyPart::dispositionParameter(const char* name) const {
    return lookup(dispositionParameters, name);
}

const BodyPart* BodyPart::find(const QString& wanted) const {
    // The part itself is tested before anything below it, which matters because an encapsulated
    // multipart has the same number as the message part around it. For such a number the message
    // part is returned. The pointer leads into this tree and is good only as long as the tree is.
    if (section == wanted)
        return this;
    for (const BodyPart& child : children)
        if (const BodyPart* hit = child.find(wanted))
            return hit;
    if (messageBody)
        return messageBody->find(wanted);
    return nullptr;
}

bool BodyPart::hasAttachment() const {
    // An exact comparison is enough, as the disposition was put in lower case when it was read.
    if (disposition == "attachment")
        return true;
    for (const BodyPart& child : children)
        if (child.hasAttachment())
            return true;
    return messageBody && messageBody->hasAttachment();
}

bool FetchedMessage::hasFlag(const char* flag) const {
    // Flags that were never fetched answer the same as a flag that is not set; look at flags
    // itself to tell the two apart.
    if (!flags)
        return false;
    for (const QByteArray& f : *flags)
        if (sameWord(f, flag))
            return true;
    return false;
}

const FetchedSection* FetchedMessage::section(const QByteArray& spec) const {
    const QByteArray wanted = normaliseSectionSpec(spec);
    // merge() appends sections, so when a spec occurs twice the one that arrived first is
    // returned. The origin is not compared, so partial sections of one spec are not told apart
    // here.
    for (const FetchedSection& s : sections)
        if (s.spec == wanted)
            return &s;
    return nullptr;
}

void FetchedMessage::merge(FetchedMessage&& later) {
    // Only what the later response carried replaces the old value; an absent item leaves it alone.
    // The sequence number stays that of the first response.
    if (later.uid)
        uid = later.uid;
    if (later.flags)
        flags = std::move(later.flags);
    if (later.size)
        size = later.size;
    if (!later.internalDate.isEmpty())
        internalDate = std::move(later.internalDate);
    if (later.envelope)
        envelope = std::move(later.envelope);
    if (later.body)
        body = std::move(later.body);
    for (FetchedSection& s : later.sections)
        sections.append(std::move(s));
}

QByteArray normaliseSectionSpec(QByteArrayView spec) {
    QByteArray out;
    out.reserve(spec.size());
    // A blank is only remembered here and written once the next character shows it is needed.
    // Blanks at the start, at the end and just inside parentheses thus vanish: "header.fields (
    // date  from )" becomes "HEADER.FIELDS (DATE FROM)".
    bool space = false;
    for (char c : spec) {
        if (c == ' ' || c == '\t') {
            space = true;
            continue;
        }
        if (space && !out.isEmpty() && out.back() != '(' && c != ')')
            out.append(' ');
        space = false;
        out.append(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return out;
}

ListedMailbox readListEntry(const Response& r) {
    const auto& d = r.data;
    // The data is the response name, the attribute list, the delimiter and the mailbox name, in
    // that order. LSUB replies have the same layout and are read here too.
    if (d.size() < 4 || !(d[0].isAtom("LIST") || d[0].isAtom("LSUB")) || !d[1].isList())
        unexpected("IMAP LIST response is malformed");
    ListedMailbox m;
    for (const Value& f : d[1].list) {
        if (!f.isAtom())
            unexpected("IMAP LIST response has a malformed attribute");
        m.flags.append(f.text);
    }
    // NIL means a flat name without hierarchy and leaves the delimiter unset. A string that is not
    // exactly one character long is refused.
    if (d[2].isText() && d[2].text.size() == 1)
        m.delimiter = d[2].text[0];
    else if (!d[2].isNil())
        unexpected("IMAP LIST response has a malformed delimiter");
    if (!d[3].isText() || d[3].text.isEmpty())
        unexpected("IMAP LIST response has a malformed mailbox name");
    m.encodedPath = d[3].text;
    // INBOX is case-insensitive in IMAP, so each spelling gets the same path; encodedPath keeps
    // the server's own.
    m.path =
        sameWord(m.encodedPath, "INBOX") ? QStringLiteral("INBOX") : mailboxNameForDisplay(m.encodedPath);
    if (m.delimiter) {
        const QString sep(QLatin1Char(*m.delimiter));
        const qsizetype at = m.path.lastIndexOf(sep);
        // With "/" as delimiter, "Work/Plans" is named "Plans". A path that ends in its delimiter
        // would give an empty name, so it keeps the whole path.
        m.name = at >= 0 && at + 1 < m.path.size() ? m.path.mid(at + 1) : m.path;
    } else {
        m.name = m.path;
    }
    return m;
}

namespace {

// The numbers after the response's name, up to a trailing "(MODSEQ n)".
QList<qint64> readNumbers(const Response& r, const char* name, const char* malformed, const char* badNumber) {
    // This also makes sure that data has at least one entry, which the reserve below relies on
    // when it subtracts one. A response with no numbers gives an empty list.
    if (r.data.empty() || !r.data[0].isAtom(name))
        unexpected(malformed);
    QList<qint64> out;
    out.reserve(qsizetype(r.data.size()) - 1);
    for (size_t i = 1; i < r.data.size(); ++i) {
        const Value& v = r.data[i];
        if (v.isList())
            break; // (MODSEQ n)
        auto n = v.number();
        // Message numbers and UIDs start at 1, so a zero is malformed.
        if (!n || *n == 0)
            unexpected(badNumber);
        out.append(*n);
    }
    return out;
}

} // namespace

QList<qint64> readSearch(const Response& r) {
    return readNumbers(r, "SEARCH", "IMAP SEARCH response is malformed",
                       "IMAP SEARCH response has a malformed number");
}

std::optional<QDateTime> parseInternalDate(QByteArrayView text) {
    // date-time = DQUOTE date-day-fixed "-" date-month "-" date-year SP time SP zone DQUOTE
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QByteArray t = QByteArray(text.data(), text.size()).trimmed();
    // 26 characters with a two-digit day, 25 with a one-digit day whose leading space has been
    // trimmed.
    if (t.size() != 26 && t.size() != 25)
        return std::nullopt;
    const qsizetype dash = t.indexOf('-');
    if (dash < 1 || dash > 2)
        return std::nullopt;
    const QByteArray rest = t.mid(dash + 1); // "Jul-1996 02:44:25 -0700"
    // The size is tested first, so the fixed positions used here and below all exist. Counting
    // from the month makes them the same for both day widths.
    if (rest.size() != 23 || rest[3] != '-' || rest[8] != ' ' || rest[11] != ':' || rest[14] != ':' ||
        rest[17] != ' ' || (rest[18] != '+' && rest[18] != '-'))
        return std::nullopt;
    auto digits = [](const QByteArray& b, qsizetype from, qsizetype n) -> int {
        int v = 0;
        for (qsizetype i = from; i < from + n; ++i) {
            // Signs and blanks are refused as well; -1 cannot be mistaken for a value, since
            // digits alone never give a negative one.
            if (b[i] < '0' || b[i] > '9')
                return -1;
            v = v * 10 + (b[i] - '0');
        }
        return v;
    };
    // Stays 0 when no month name matches, which the check below turns into none.
    int month = 0;
    for (int i = 0; i < 12; ++i)
        if (rest.left(3).compare(months[i], Qt::CaseInsensitive) == 0)
            month = i + 1;
    const int day = digits(t, 0, dash);
    const int year = digits(rest, 4, 4), hour = digits(rest, 9, 2), minute = digits(rest, 12, 2),
              second = digits(rest, 15, 2), zoneHours = digits(rest, 19, 2),
              zoneMinutes = digits(rest, 21, 2);
    if (month == 0 || day < 1 || year < 0 || hour < 0 || minute < 0 || second < 0 || zoneHours < 0 ||
        zoneMinutes < 0 || zoneMinutes > 59)
        return std::nullopt;
    // The digits may still name no real day or time, such as 31 February or 24:00:00; Qt marks
    // those as invalid.
    const QDate date(year, month, day);
    const QTime time(hour, minute, second);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    // Seconds east of UTC: "-0700" gives -25200 and "+0530" gives 5 * 3600 + 30 * 60 = 19800.
    const int offset = (rest[18] == '-' ? -1 : 1) * (zoneHours * 3600 + zoneMinutes * 60);
    return QDateTime(date, time, Qt::OffsetFromUTC, offset);
}

QList<qint64> readSort(const Response& r) {
    return readNumbers(r, "SORT", "IMAP SORT response is malformed",
                       "IMAP SORT response has a malformed number");
}

qint64 readEsearchCount(const Response& r) {
    if (r.data.empty() || !r.data[0].isAtom("ESEARCH"))
        unexpected("IMAP ESEARCH response is malformed");
    // The tag list and the word UID are both optional and stand outside the pairs, so they must be
    // stepped over first. In (TAG "x") UID COUNT 5 the pairs start at index 3; left in place, UID
    // would be paired with COUNT and the count missed.
    size_t i = 1;
    if (i < r.data.size() && r.data[i].isList())
        ++i; // (TAG "x")
    if (i < r.data.size() && r.data[i].isAtom("UID"))
        ++i;
    // The rest are name and value pairs, in any order.
    for (; i + 1 < r.data.size(); i += 2)
        if (r.data[i].isAtom("COUNT")) {
            auto n = r.data[i + 1].number();
            if (!n)
                unexpected("IMAP ESEARCH response has a malformed count");
            return *n;
        }
    return 0;
}

Envelope readEnvelope(const Value& v) {
    // The ten fields are known by position only. NIL gives an empty text or an empty address list;
    // fields beyond the tenth are ignored.
    if (!v.isList() || v.list.size() < 10)
        unexpected("IMAP envelope is malformed");
    const auto& e = v.list;
    Envelope env;
    env.date = nstring(e[0], "IMAP envelope has a malformed date");
    env.subject = nstring(e[1], "IMAP envelope has a malformed subject");
    env.from = readAddresses(e[2]);
    env.sender = readAddresses(e[3]);
    env.replyTo = readAddresses(e[4]);
    env.to = readAddresses(e[5]);
    env.cc = readAddresses(e[6]);
    env.bcc = readAddresses(e[7]);
    env.inReplyTo = nstring(e[8], "IMAP envelope has a malformed In-Reply-To");
    env.messageId = nstring(e[9], "IMAP envelope has a malformed Message-ID");
    return env;
}

BodyPart readBodyStructure(const Value& v, const QString& section, int depth) {
    // Children and encapsulated messages both pass depth + 1, so this bounds the recursion however
    // deeply the server nests its parts.
    if (depth > 64)
        unexpected("IMAP body structure is nested too deeply");
    if (!v.isList() || v.list.empty())
        unexpected("IMAP body structure is malformed");
    const auto& items = v.list;
    BodyPart part;
    part.section = section;

    // A multipart starts with the list of its first child, a single part with its type as a
    // string.
    if (items[0].isList()) {
        size_t i = 0;
        int index = 0;
        // The leading lists are the children, numbered from 1. The first value that is not a list
        // ends them and is the subtype.
        while (i < items.size() && items[i].isList()) {
            part.children.push_back(readBodyStructure(items[i], childSection(section, ++index), depth + 1));
            ++i;
        }
        part.type = "multipart";
        if (i < items.size())
            part.subtype = nstring(items[i], "IMAP body structure has a malformed subtype").toLower();
        ++i;
        if (i < items.size())
            part.parameters = readParameters(items[i]);
        // Multiparts have no MD5 field, so the disposition comes right after the parameters.
        readDispositionAndLater(part, items, i + 1);
        return part;
    }

    // Every single part has these seven: type, subtype, parameters, id, description, encoding and
    // size.
    if (items.size() < 7)
        unexpected("IMAP body structure has too few fields");
    part.type = nstring(items[0], "IMAP body structure has a malformed type").toLower();
    part.subtype = nstring(items[1], "IMAP body structure has a malformed subtype").toLower();
    part.parameters = readParameters(items[2]);
    part.id = nstring(items[3], "IMAP body structure has a malformed id");
    part.description = nstring(items[4], "IMAP body structure has a malformed description");
    part.encoding = nstring(items[5], "IMAP body structure has a malformed encoding").toLower();
    part.size = optionalNumber(items[6]);

    // Index of the MD5 field, which moves with the kind of part: 7 in general, 8 after the line
    // count of a text, 10 after the envelope, body and line count of a message.
    size_t next = 7;
    // The shape is tested as well as the type, since other message subtypes, such as
    // delivery-status, carry no envelope or body and are read as plain parts.
    if (part.type == "message" && items.size() >= 10 && items[7].isList() && items[8].isList()) {
        part.messageEnvelope = std::make_shared<Envelope>(readEnvelope(items[7]));
        const bool innerMultipart = !items[8].list.empty() && items[8].list[0].isList();
        // A message part that is the whole body has no number of its own and counts as "1". Inside
        // part "2", a single body becomes "2.1", while a multipart body stays "2" and its children
        // become "2.1", "2.2" and so on.
        const QString base = section.isEmpty() ? QStringLiteral("1") : section;
        part.messageBody = std::make_shared<BodyPart>(
            readBodyStructure(items[8], innerMultipart ? base : base + QStringLiteral(".1"), depth + 1));
        // The encapsulated multipart shares this part's number; it is reached through this part.
        part.lines = optionalNumber(items[9]);
        next = 10;
    } else if (part.type == "text" && items.size() >= 8) {
        part.lines = optionalNumber(items[7]);
        next = 8;
    }
    if (next < items.size())
        part.md5 = items[next].isText() ? items[next].text : QByteArray();
    readDispositionAndLater(part, items, next + 1);
    return part;
}

FetchedMessage readFetch(const Response& r) {
    const auto& d = r.data;
    if (d.size() < 3 || !d[1].isAtom("FETCH") || !d[2].isList())
        unexpected("IMAP FETCH response is malformed");
    auto seq = d[0].number();
    if (!seq || *seq == 0)
        unexpected("IMAP FETCH response has a malformed sequence number");
    FetchedMessage m;
    m.sequence = *seq;
    const auto& items = d[2].list;
    // Items are name and value in turn, so an odd count would leave a name without its value.
    if (items.size() % 2 != 0)
        unexpected("IMAP FETCH response has an odd number of items");
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
        const Value& key = items[i];
        const Value& value = items[i + 1];
        if (!key.isAtom())
            unexpected("IMAP FETCH response has a malformed item name");
        const QByteArray& name = key.text;
        if (key.isAtom("UID")) {
            auto n = value.number();
            if (!n || *n == 0)
                unexpected("IMAP FETCH response has a malformed UID");
            m.uid = n;
        } else if (key.isAtom("FLAGS")) {
            if (!value.isList())
                unexpected("IMAP FETCH response has malformed flags");
            // An empty list is still stored, so a message without flags differs from one whose
            // flags were not sent.
            QList<QByteArray> flags;
            for (const Value& f : value.list) {
                if (!f.isAtom())
                    unexpected("IMAP FETCH response has a malformed flag");
                flags.append(f.text);
            }
            m.flags = std::move(flags);
        } else if (key.isAtom("RFC822.SIZE")) {
            auto n = value.number();
            if (!n)
                unexpected("IMAP FETCH response has a malformed size");
            m.size = n;
        } else if (key.isAtom("INTERNALDATE")) {
            if (!value.isString())
                unexpected("IMAP FETCH response has a malformed internal date");
            m.internalDate = value.text;
        } else if (key.isAtom("ENVELOPE")) {
            m.envelope = readEnvelope(value);
        } else if (key.isAtom("BODYSTRUCTURE") || key.isAtom("BODY")) {
            // A bare BODY is the structure in its shorter form. Names with brackets after BODY are
            // section data and are handled in the last branch.
            m.body = readBodyStructure(value);
        } else {
            // The name holds brackets and origin in one atom: BODY[1.2]<0> splits into the prefix
            // BODY, the spec 1.2 and the rest <0>. BODY[] gives an empty spec, which stands for
            // the whole message.
            const qsizetype open = name.indexOf('[');
            const qsizetype close = name.lastIndexOf(']');
            if (open > 0 && close > open) {
                const QByteArrayView prefix(name.constData(), open);
                // The whole prefix must match, so BINARY.SIZE[1], whose value is a number and not
                // text, is passed over.
                if (!sameWord(prefix, "BODY") && !sameWord(prefix, "BINARY") && !sameWord(prefix, "RFC822"))
                    continue;
                FetchedSection s;
                s.spec = normaliseSectionSpec(QByteArrayView(name.constData() + open + 1, close - open - 1));
                const QByteArray after = name.mid(close + 1);
                if (after.size() > 2 && after.startsWith('<') && after.endsWith('>')) {
                    // Wrapped in an atom to reuse the number parsing of Value. The size test above
                    // has made sure that something stands between the angle brackets.
                    auto origin = Value::atom(after.mid(1, after.size() - 2)).number();
                    if (!origin)
                        unexpected("IMAP FETCH response has a malformed section origin");
                    s.origin = origin;
                } else if (!after.isEmpty()) {
                    unexpected("IMAP FETCH response has a malformed section");
                }
                // NIL leaves data unset but the section is still added, so a section the server
                // lacks can be told from an empty one.
                if (value.isText())
                    s.data = value.text;
                else if (!value.isNil())
                    unexpected("IMAP FETCH response has malformed section data");
                m.sections.append(std::move(s));
            }
            // Other items (MODSEQ, ...) are not used.
        }
    }
    return m;
}

} // namespace vostel::imap
