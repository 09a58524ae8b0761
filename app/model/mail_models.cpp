/*
 * Checks addresses and saved accounts, keeps message summaries as shared records, and groups
 * message rows into conversations. Each summary record carries a precomputed index of its date,
 * folder and thread root. groupThreads works from those indexes, comparing text only where
 * pointers and hashes do not settle the matter, and returns previews that point into one shared
 * grouping. The index borrows the record's string memory, so a pointer taken from it is good only
 * while that record lives.
 */
#include "mail_models.h"

#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

namespace vostel::model {

// ---- Checks -------------------------------------------------------------------------------------

bool hasControls(const QString& text) {
    // Only the ASCII controls count, tab and line feed among them; U+0080 to U+009F pass. Empty
    // text has none.
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7f)
            return true;
    }
    return false;
}

bool validEmail(const QString& text) {
    // \A and \z rather than ^ and $: "$" would also match before a final line feed.
    static const QRegularExpression pattern(QStringLiteral(
        "\\A[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?\\.[A-Za-z]{2,63}\\z"));
    // Tested before the pattern, so the pattern only ever scans short text.
    if (text.size() > 254 || hasControls(text))
        return false;
    return pattern.match(text).hasMatch();
}

// ---- Failures -----------------------------------------------------------------------------------

MailFailure::MailFailure(QString message) : _message(std::move(message)), _utf8(_message.toUtf8()) {}

const QString StaleMailbox::text = QStringLiteral("This folder changed. Refresh it before trying again.");
const QString FolderUnavailable::text =
    QStringLiteral("This folder is no longer available. Choose another folder.");
const QString SendUncertain::text =
    QStringLiteral("The connection ended before sending was confirmed. The message may have been sent. Check "
                   "Sent before sending it again.");

// ---- Enumerations -------------------------------------------------------------------------------

QString toString(FolderKind kind) {
    switch (kind) {
    case FolderKind::inbox:
        return QStringLiteral("FolderKind.inbox");
    case FolderKind::drafts:
        return QStringLiteral("FolderKind.drafts");
    case FolderKind::sent:
        return QStringLiteral("FolderKind.sent");
    case FolderKind::archive:
        return QStringLiteral("FolderKind.archive");
    case FolderKind::junk:
        return QStringLiteral("FolderKind.junk");
    case FolderKind::trash:
        return QStringLiteral("FolderKind.trash");
    case FolderKind::custom:
        return QStringLiteral("FolderKind.custom");
    }
    // Reached only by a value that has no case above, and gives an empty string. Without a default
    // label, compilers can warn when a new kind lacks its case.
    return {};
}

QString toString(MailFilter filter) {
    switch (filter) {
    case MailFilter::all:
        return QStringLiteral("MailFilter.all");
    case MailFilter::unread:
        return QStringLiteral("MailFilter.unread");
    case MailFilter::starred:
        return QStringLiteral("MailFilter.starred");
    }
    return {};
}

// ---- MailAccount --------------------------------------------------------------------------------

nlohmann::ordered_json MailAccount::toJson() const {
    // ordered_json keeps insertion order, so the keys come out as id, email, label, color.
    // fromJson looks for these same names; renaming one here alone makes the saved account
    // unreadable.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = _id.toStdString();
    j["email"] = _email.toStdString();
    j["label"] = _label.toStdString();
    j["color"] = _color;
    return j;
}

// A missing, mistyped or out-of-range field throws, so a returned account has passed all four
// checks. Other keys in the object are ignored.
MailAccount MailAccount::fromJson(const nlohmann::ordered_json& json) {
    static const QRegularExpression idPattern(QStringLiteral("\\A[a-f0-9]{32}\\z"));
    if (!json.is_object())
        throw InvalidSavedAccount();
    // A missing key and a value that is not a string both give nullopt, so one test covers either
    // case.
    auto text = [&](const char* name) -> std::optional<QString> {
        auto it = json.find(name);
        if (it == json.end() || !it->is_string())
            return std::nullopt;
        return QString::fromStdString(it->get_ref<const std::string&>());
    };
    const auto id = text("id");
    if (!id || !idPattern.match(*id).hasMatch())
        throw InvalidSavedAccount();
    const auto email = text("email");
    if (!email || !validEmail(*email))
        throw InvalidSavedAccount();
    // An empty label is accepted. The limit of 80 counts UTF-16 units, so a character outside the
    // basic plane uses two.
    const auto label = text("label");
    if (!label || label->size() > 80 || hasControls(*label))
        throw InvalidSavedAccount();
    // Only JSON integers: 5.0 and "5" are not colours.
    auto c = json.find("color");
    if (c == json.end() || !c->is_number_integer())
        throw InvalidSavedAccount();
    std::int64_t color = -1;
    // The library tells unsigned integers from signed ones. An unsigned value is bounded before
    // the cast, so a huge one cannot wrap: 6 becomes -1 and is refused below, as is a -3 that came
    // through the other branch.
    if (c->is_number_unsigned()) {
        const auto u = c->get<std::uint64_t>();
        color = u <= 5 ? static_cast<std::int64_t>(u) : -1;
    } else {
        color = c->get<std::int64_t>();
    }
    if (color < 0 || color > 5)
        throw InvalidSavedAccount();
    return MailAccount(*id, *email, *label, static_cast<int>(color));
}

// ---- MessageKey ---------------------------------------------------------------------------------

bool MessageKey::isValid() const {
    // The account id only has to be non-empty, while the folder path must also be free of control
    // characters. Zero is not a valid UID or UIDVALIDITY here.
    return !_accountId.isEmpty() && !_folderPath.isEmpty() && !hasControls(_folderPath) && _uidValidity > 0 &&
           _uid > 0;
}

// Equal keys must hash alike, so mix in only parts that key equality compares as well.
size_t qHash(const MessageKey& key, size_t seed) noexcept {
    return qHashMulti(seed, key.accountId(), key.folderPath(), key.uidValidity(), key.uid());
}

// ---- MessageSummary -----------------------------------------------------------------------------

namespace {

// Thread-root hashes are stored in rows and compared across rows made at different times, so they
// use a seed of their own that nothing can change while the process runs (unlike Qt's global
// seed, which tests may reset). Random, so crafted Message-IDs cannot aim at collisions.
size_t rootSeed() {
    // Drawn once, on the first call. Stored rootHash values and the row hashes in groupThreads
    // both depend on it staying the same.
    static const size_t seed = static_cast<size_t>(QRandomGenerator::system()->generate64());
    return seed;
}

// The "uid:" root spelled out without allocating.
struct Spelled {
    // Large enough for "uid:" and the longest 64-bit number: 4 characters plus at most 20, sign
    // included.
    char16_t chars[32];
    qsizetype length = 0;
    // Points into this object, so the view must not be used after the Spelled is gone.
    QStringView view() const { return QStringView(chars, length); }
};

// For 42 the result is "uid:42" with length 6. The count from snprintf leaves out the closing
// zero, so that is not copied.
Spelled spell(std::int64_t uid) {
    Spelled s;
    for (char16_t c : {u'u', u'i', u'd', u':'})
        s.chars[s.length++] = c;
    char digits[24];
    const int n = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(uid));
    for (int i = 0; i < n; ++i)
        s.chars[s.length++] = static_cast<char16_t>(digits[i]);
    return s;
}

std::int64_t instantOf(const std::optional<QDateTime>& d) {
    // A missing or invalid date counts as 0, the start of 1970, so such a message sorts behind
    // everything dated later.
    return d && d->isValid() ? d->toMSecsSinceEpoch() : 0;
}

// Default-made summaries share this one record, which spares an allocation for each and gives them
// a record to read from.
const std::shared_ptr<const detail::StoredSummary>& emptySummary() {
    static const auto empty = std::make_shared<const detail::StoredSummary>(MessageSummaryFields());
    return empty;
}

} // namespace

// The fields are moved into place first; the index is then built from the stored copy, because it
// keeps raw pointers into those strings. Changing a string afterwards would leave the index stale
// or dangling.
detail::StoredSummary::StoredSummary(MessageSummaryFields f) : fields(std::move(f)) {
    const MessageKey& k = fields.key;
    index.instant = instantOf(fields.date);
    // Thread root: the first reference, else the Message-ID, else "uid:" and the decimal UID.
    const QString* root = !fields.references.isEmpty()  ? &fields.references.first()
                          : !fields.messageId.isEmpty() ? &fields.messageId
                                                        : nullptr;
    if (root) {
        index.root = root->constData();
        index.rootSize = root->size();
        index.rootHash = qHash(QStringView(*root), rootSeed());
    } else {
        // Hashed as spelled text, because sameRoot treats UID 7 and a Message-ID that reads
        // "uid:7" as the same root. Hashing the bare number would keep the two from ever meeting
        // in the table.
        index.rootHash = qHash(spell(k.uid()).view(), rootSeed());
    }
    index.account = k.accountId().constData();
    index.accountSize = k.accountId().size();
    index.folder = k.folderPath().constData();
    index.folderSize = k.folderPath().size();
    index.uidValidity = k.uidValidity();
    index.uid = k.uid();
}

MessageSummary::MessageSummary() : _s(emptySummary()) {}

MessageSummary::MessageSummary(Fields fields)
    : _s(std::make_shared<const detail::StoredSummary>(std::move(fields))) {}

// Records are shared, so a change means a new one: the fields are copied, the flags that are set
// are replaced, and the index is rebuilt. Other holders keep the old flags, and sameRows sees the
// result as a different row.
MessageSummary MessageSummary::withFlags(FlagChanges changes) const {
    Fields copy = _s->fields;
    if (changes.seen)
        copy.seen = *changes.seen;
    if (changes.starred)
        copy.starred = *changes.starred;
    return MessageSummary(std::move(copy));
}

// ---- ThreadPreview, ComposeDraft ----------------------------------------------------------------

ThreadPreview::ThreadPreview(QList<MessageSummary> messages)
    : _count(messages.size()), _messages(std::move(messages)) {
    if (_messages.isEmpty())
        throw std::invalid_argument("a conversation needs at least one message");
}

// A preview made by groupThreads starts with an empty list and fills it on the first call, in the
// grouping's order. Code that needs only a row or two can use message(i) and avoid building the
// list.
const QList<MessageSummary>& ThreadPreview::messages() const {
    if (_groups && _messages.isEmpty()) {
        _messages.reserve(_count);
        for (qsizetype i = 0; i < _count; ++i)
            _messages.push_back(message(i));
    }
    return _messages;
}

bool ThreadPreview::unread() const {
    for (qsizetype i = 0; i < _count; ++i)
        if (!message(i).seen())
            return true;
    return false;
}

// Compares the identity of records, not their content: two rows match only if they share one
// stored summary. Equal text in separate records gives false, and the order of the rows matters.
bool ThreadPreview::sameRows(const ThreadPreview& other) const {
    if (_count != other._count)
        return false;
    // The same stretch of the same grouping needs no walk over the rows; the counts are already
    // known to be equal.
    if (_groups && _groups == other._groups && _first == other._first)
        return true;
    if (!_groups && !other._groups && _messages.isSharedWith(other._messages))
        return true;
    for (qsizetype i = 0; i < _count; ++i)
        if (&message(i).fields() != &other.message(i).fields())
            return false;
    return true;
}

ComposeDraft::ComposeDraft(QString accountId, Options options)
    : accountId(std::move(accountId)), to(std::move(options.to)), cc(std::move(options.cc)),
      bcc(std::move(options.bcc)), subject(std::move(options.subject)), body(std::move(options.body)),
      replyToMessageId(std::move(options.replyToMessageId)), references(std::move(options.references)) {}

// White space alone does not count as content, but a single attachment does. The account and the
// reply references are left out of the test.
bool ComposeDraft::hasContent() const {
    for (const QString* field : {&to, &cc, &bcc, &subject, &body})
        if (!field->trimmed().isEmpty())
            return true;
    return !attachments.isEmpty();
}

// ---- Order and conversations --------------------------------------------------------------------

namespace {

using detail::ThreadIndex;

// A folder generation (account, path, UIDVALIDITY) as a small number. Rows of one folder usually
// share their strings, so a handful of recently seen string identities answer most rows without
// reading any text.
struct FolderKey {
    // Both views borrow the text of the row that first brought the folder, so the keys must not
    // outlive the rows.
    QStringView account;
    QStringView folder;
    std::int64_t uidValidity;
    friend bool operator==(const FolderKey&, const FolderKey&) = default;
};

size_t qHash(const FolderKey& k, size_t seed) {
    return qHashMulti(seed, k.account, k.folder, k.uidValidity);
}

class FolderNumbers {
public:
    // Numbers run from 0 in order of first appearance: folders A, B, A give 0, 1, 0. The quick
    // path compares pointers and sizes; on a miss the text decides, so equal names held in
    // separate strings still get one number.
    std::uint32_t of(const ThreadIndex& x) {
        for (const Recent& r : _recent)
            if (r.account == x.account && r.folder == x.folder && r.accountSize == x.accountSize &&
                r.folderSize == x.folderSize && r.uidValidity == x.uidValidity && r.account)
                return r.number;
        const FolderKey key{QStringView(x.account, x.accountSize), QStringView(x.folder, x.folderSize),
                            x.uidValidity};
        auto it = _numbers.constFind(key);
        const std::uint32_t n = it != _numbers.cend() ? *it : static_cast<std::uint32_t>(_numbers.size());
        if (it == _numbers.cend())
            _numbers.insert(key, n);
        // Used as a ring: once all 16 entries are filled, the next miss overwrites the oldest.
        // That costs only speed, as _numbers keeps every folder.
        _recent[_next] = {x.account, x.accountSize, x.folder, x.folderSize, x.uidValidity, n};
        _next = (_next + 1) % _recent.size();
        return n;
    }

private:
    struct Recent {
        const QChar* account = nullptr;
        qsizetype accountSize = 0;
        const QChar* folder = nullptr;
        qsizetype folderSize = 0;
        std::int64_t uidValidity = 0;
        std::uint32_t number = 0;
    };
    QHash<FolderKey, std::uint32_t> _numbers;
    std::array<Recent, 16> _recent{};
    std::size_t _next = 0;
};

// A thread root as grouping carries it: the text, or (text null) the UID of a "uid:" root.
struct RootRef {
    const QChar* text;
    std::int64_t sizeOrUid;
    // Meaningful only when text is set; otherwise sizeOrUid is a UID, not a length.
    QStringView view() const { return QStringView(text, static_cast<qsizetype>(sizeOrUid)); }
};

RootRef rootRefOf(const ThreadIndex& x) {
    return x.root ? RootRef{x.root, x.rootSize} : RootRef{nullptr, x.uid};
}

// Two UID roots compare as numbers. In a mixed pair the UID is spelled out, and the temporary
// Spelled lives until the comparison is done.
bool sameRoot(const RootRef& a, const RootRef& b) {
    if (!a.text && !b.text)
        return a.sizeOrUid == b.sizeOrUid;
    if (!a.text)
        return spell(a.sizeOrUid).view() == b.view();
    if (!b.text)
        return a.view() == spell(b.sizeOrUid).view();
    return a.view() == b.view();
}

// Used at two levels: index is a row number when sorting within a conversation, and a group number
// when sorting the conversations.
struct Member {
    std::int64_t instant;
    qsizetype index;
};

// Newest first, the order compareMessages gives, on precomputed instants.
bool newerFirst(const Member& a, const Member& b) {
    return a.instant > b.instant;
}

} // namespace

int compareMessages(const MessageSummary& a, const MessageSummary& b) {
    // Negative means a comes first: with a at 200 and b at 100 the result is -1. Two undated
    // messages compare as equal.
    const auto ta = instantOf(a.date());
    const auto tb = instantOf(b.date());
    return tb < ta ? -1 : (tb > ta ? 1 : 0);
}

// Rows belong together when both folder generation and thread root match, so one thread seen in
// two folders gives two conversations. Empty input passes through every step and returns an empty
// list.
QList<ThreadPreview> groupThreads(const QList<MessageSummary>& messages) {
    const auto count = static_cast<std::size_t>(messages.size());
    constexpr std::size_t ahead = 8; // rows requested from memory before they are needed

    // Pass 1, in input order: each row's folder number and key hash, from its index alone.
    // What the later passes need of a row, copied out so they never go back to the row itself.
    struct Row {
        size_t hash;
        std::int64_t instant;
        RootRef root;
        std::uint32_t folder;
        std::int32_t group;
    };
    std::vector<Row> rows(count);
    FolderNumbers folders;
    for (std::size_t i = 0; i < count; ++i) {
        if (i + ahead < count) {
            // The index may straddle two cache lines, so its first and its last byte are both
            // requested. These are hints and do not affect the result.
            const char* next =
                reinterpret_cast<const char*>(&messages[static_cast<qsizetype>(i + ahead)]._s->index);
            __builtin_prefetch(next);
            __builtin_prefetch(next + sizeof(ThreadIndex) - 1);
        }
        const ThreadIndex& x = messages[static_cast<qsizetype>(i)]._s->index;
        const std::uint32_t folder = folders.of(x);
        rows[i] = {qHashMulti(rootSeed(), folder, x.rootHash), x.instant, rootRefOf(x), folder, -1};
    }

    // Pass 2: one hash-map pass (open addressing) numbering the groups in order of first
    // appearance; keys are compared in full, never trusted to the hash.
    struct Slot {
        // Upper half of the row's hash. The slot position comes from the lower bits, so the tag
        // rejects most strangers without reading their row.
        std::uint32_t tag;
        std::int32_t group; // -1: empty
    };
    // A power of two lets the mask replace a division, and at least twice the row count leaves
    // free slots, so every probe ends. For 100 rows the capacity grows from 16 to 256.
    std::size_t capacity = 16;
    while (capacity < count * 2)
        capacity *= 2;
    const std::size_t mask = capacity - 1;
    std::vector<Slot> table(capacity, Slot{0, -1});
    std::vector<std::size_t> firstOf; // per group: its first row
    std::vector<qsizetype> groupSize;
    for (std::size_t i = 0; i < count; ++i) {
        if (i + ahead < count) {
            __builtin_prefetch(&table[rows[i + ahead].hash & mask]);
            // text is null for a UID root; a prefetch of an invalid address does not fault.
            __builtin_prefetch(rows[i + ahead].root.text);
        }
        Row& row = rows[i];
        const auto tag = static_cast<std::uint32_t>(row.hash >> 32);
        std::size_t at = row.hash & mask;
        while (true) {
            Slot& slot = table[at];
            if (slot.group < 0) {
                // The new group takes the next free number. firstOf and groupSize must grow
                // together, since that number indexes both; the size starts at 0 because the row
                // is counted after the loop.
                slot = {tag, static_cast<std::int32_t>(groupSize.size())};
                firstOf.push_back(i);
                groupSize.push_back(0);
                break;
            }
            if (slot.tag == tag) {
                const Row& first = rows[firstOf[static_cast<std::size_t>(slot.group)]];
                // The cheap comparisons come first, so root text is read only when full hash and
                // folder already agree.
                if (first.hash == row.hash && first.folder == row.folder && sameRoot(first.root, row.root))
                    break;
            }
            // Slot taken by another group: try the next one, wrapping round at the end of the
            // table.
            at = (at + 1) & mask;
        }
        row.group = table[at].group;
        ++groupSize[static_cast<std::size_t>(row.group)];
    }

    // Members of every group laid out side by side (input order within a group), each group's
    // slice sorted newest first, then the groups by their newest member.
    const std::size_t groups = groupSize.size();
    // Group g owns the places from offset[g] up to, but not including, offset[g + 1]. Say rows 0,
    // 1, 2 have roots x, y, x and instants 10, 30, 20: the sizes are 2 and 1, and the offsets 0,
    // 2, 3.
    std::vector<qsizetype> offset(groups + 1, 0);
    for (std::size_t g = 0; g < groups; ++g)
        offset[g + 1] = offset[g] + groupSize[g];
    std::vector<Member> members(count);
    {
        // Next free place per group. It is a copy, because offset itself is still needed to find
        // the slices.
        std::vector<qsizetype> fill(offset.begin(), offset.end() - 1);
        for (std::size_t i = 0; i < count; ++i)
            members[static_cast<std::size_t>(fill[static_cast<std::size_t>(rows[i].group)]++)] = {
                rows[i].instant, static_cast<qsizetype>(i)};
    }
    std::vector<Member> order; // per conversation: its newest instant and its group
    order.reserve(groups);
    for (std::size_t g = 0; g < groups; ++g) {
        const auto first = members.begin() + offset[g];
        const auto last = members.begin() + offset[g + 1];
        std::sort(first, last, newerFirst);
        // Every group has at least one row, so first is valid, and after the sort it is the
        // newest. In the example x's slice becomes rows 2, 0 with newest instant 20.
        order.push_back({first->instant, static_cast<qsizetype>(g)});
    }
    // In the example y at 30 now precedes x at 20.
    std::sort(order.begin(), order.end(), newerFirst);

    // The conversations point into one shared grouping: the input list (shared, not copied) and the
    // members' places in output order. No row is touched again, not even its reference count.
    auto groupsOut = std::make_shared<detail::ThreadGroups>();
    // Holding the list keeps the rows alive for as long as any preview uses this grouping.
    groupsOut->rows = messages;
    groupsOut->order.reserve(count);
    // The slices are joined in conversation order; the example gives 1, 2, 0.
    for (const Member& o : order) {
        const auto g = static_cast<std::size_t>(o.index);
        for (qsizetype k = offset[g]; k < offset[g + 1]; ++k)
            groupsOut->order.push_back(static_cast<std::int32_t>(members[static_cast<std::size_t>(k)].index));
    }
    std::shared_ptr<const detail::ThreadGroups> shared = std::move(groupsOut);
    QList<ThreadPreview> threads;
    threads.reserve(static_cast<qsizetype>(groups));
    // Start of the next conversation within groupsOut's order. It must advance in the same
    // sequence as the loop above wrote: y gets start 0 and size 1, x start 1 and size 2.
    qsizetype first = 0;
    for (const Member& o : order) {
        const auto g = static_cast<std::size_t>(o.index);
        const qsizetype size = offset[g + 1] - offset[g];
        threads.push_back(ThreadPreview(shared, first, size));
        first += size;
    }
    return threads;
}

} // namespace vostel::model
