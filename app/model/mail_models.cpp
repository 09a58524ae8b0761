#include "mail_models.h"

#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

namespace vostel::model {

// ---- Checks -------------------------------------------------------------------------------------

bool hasControls(const QString& text) {
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7f)
            return true;
    }
    return false;
}

bool validEmail(const QString& text) {
    // \A and \z rather than ^ and $: "$" would also match before a final line feed.
    static const QRegularExpression pattern(
        QStringLiteral("\\A[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?\\.[A-Za-z]{2,63}\\z"));
    if (text.size() > 254 || hasControls(text))
        return false;
    return pattern.match(text).hasMatch();
}

// ---- Failures -----------------------------------------------------------------------------------

MailFailure::MailFailure(QString message) : _message(std::move(message)), _utf8(_message.toUtf8()) {}

const QString StaleMailbox::text = QStringLiteral("This folder changed. Refresh it before trying again.");
const QString SendUncertain::text =
    QStringLiteral("The connection ended before sending was confirmed. The message may have been sent. Check "
                   "Sent before sending it again.");

// ---- Enumerations -------------------------------------------------------------------------------

QString toString(FolderKind kind) {
    switch (kind) {
    case FolderKind::inbox: return QStringLiteral("FolderKind.inbox");
    case FolderKind::drafts: return QStringLiteral("FolderKind.drafts");
    case FolderKind::sent: return QStringLiteral("FolderKind.sent");
    case FolderKind::archive: return QStringLiteral("FolderKind.archive");
    case FolderKind::junk: return QStringLiteral("FolderKind.junk");
    case FolderKind::trash: return QStringLiteral("FolderKind.trash");
    case FolderKind::custom: return QStringLiteral("FolderKind.custom");
    }
    return {};
}

QString toString(MailFilter filter) {
    switch (filter) {
    case MailFilter::all: return QStringLiteral("MailFilter.all");
    case MailFilter::unread: return QStringLiteral("MailFilter.unread");
    case MailFilter::starred: return QStringLiteral("MailFilter.starred");
    }
    return {};
}

// ---- MailAccount --------------------------------------------------------------------------------

nlohmann::ordered_json MailAccount::toJson() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = _id.toStdString();
    j["email"] = _email.toStdString();
    j["label"] = _label.toStdString();
    j["color"] = _color;
    return j;
}

MailAccount MailAccount::fromJson(const nlohmann::ordered_json& json) {
    static const QRegularExpression idPattern(QStringLiteral("\\A[a-f0-9]{32}\\z"));
    if (!json.is_object())
        throw InvalidSavedAccount();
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
    const auto label = text("label");
    if (!label || label->size() > 80 || hasControls(*label))
        throw InvalidSavedAccount();
    // Only JSON integers: 5.0 and "5" are not colours.
    auto c = json.find("color");
    if (c == json.end() || !c->is_number_integer())
        throw InvalidSavedAccount();
    std::int64_t color = -1;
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
    return !_accountId.isEmpty() && !_folderPath.isEmpty() && !hasControls(_folderPath) && _uidValidity > 0 &&
           _uid > 0;
}

size_t qHash(const MessageKey& key, size_t seed) noexcept {
    return qHashMulti(seed, key.accountId(), key.folderPath(), key.uidValidity(), key.uid());
}

// ---- MessageSummary -----------------------------------------------------------------------------

namespace {
const std::shared_ptr<const MessageSummary::Fields>& emptySummaryFields() {
    static const auto empty = std::make_shared<const MessageSummary::Fields>();
    return empty;
}
} // namespace

MessageSummary::MessageSummary() : _f(emptySummaryFields()) {}

MessageSummary::MessageSummary(Fields fields) : _f(std::make_shared<const Fields>(std::move(fields))) {}

MessageSummary MessageSummary::withFlags(FlagChanges changes) const {
    Fields copy = *_f;
    if (changes.seen)
        copy.seen = *changes.seen;
    if (changes.starred)
        copy.starred = *changes.starred;
    return MessageSummary(std::move(copy));
}

// ---- ThreadPreview, ComposeDraft ----------------------------------------------------------------

ThreadPreview::ThreadPreview(QList<MessageSummary> messages) : _messages(std::move(messages)) {
    if (_messages.isEmpty())
        throw std::invalid_argument("a conversation needs at least one message");
}

bool ThreadPreview::unread() const {
    return std::any_of(_messages.begin(), _messages.end(), [](const MessageSummary& m) { return !m.seen(); });
}

ComposeDraft::ComposeDraft(QString accountId, Options options)
    : accountId(std::move(accountId)), to(std::move(options.to)), cc(std::move(options.cc)),
      bcc(std::move(options.bcc)), subject(std::move(options.subject)), body(std::move(options.body)),
      replyToMessageId(std::move(options.replyToMessageId)), references(std::move(options.references)) {}

bool ComposeDraft::hasContent() const {
    for (const QString* field : {&to, &cc, &bcc, &subject, &body})
        if (!field->trimmed().isEmpty())
            return true;
    return !attachments.isEmpty();
}

// ---- Order and conversations --------------------------------------------------------------------

namespace {

std::int64_t instantOf(const MessageSummary& m) {
    const auto& d = m.date();
    return d && d->isValid() ? d->toMSecsSinceEpoch() : 0;
}

// Thread keys (account, folder, UIDVALIDITY, root) are compared part by part rather than built as
// joined strings: grouping runs on every list draw and must not allocate per message. A folder
// (account, path, UIDVALIDITY) becomes a small number first; rows of one folder usually share
// their strings, so most rows skip hashing the folder at all.
struct FolderKey {
    QStringView account;
    QStringView folder;
    std::int64_t uidValidity;
    friend bool operator==(const FolderKey&, const FolderKey&) = default;
};

size_t qHash(const FolderKey& k, size_t seed) { return qHashMulti(seed, k.account, k.folder, k.uidValidity); }

class FolderNumbers {
public:
    std::uint32_t of(const MessageKey& k) {
        const QString& a = k.accountId();
        const QString& f = k.folderPath();
        for (const Recent& r : _recent)
            if (r.used && r.account == a.constData() && r.folder == f.constData() && r.accountSize == a.size() &&
                r.folderSize == f.size() && r.uidValidity == k.uidValidity())
                return r.number;
        const FolderKey key{a, f, k.uidValidity()};
        auto it = _numbers.constFind(key);
        const std::uint32_t n = it != _numbers.cend() ? *it : static_cast<std::uint32_t>(_numbers.size());
        if (it == _numbers.cend())
            _numbers.insert(key, n);
        _recent[_nextRecent] = {true, a.constData(), f.constData(), a.size(), f.size(), k.uidValidity(), n};
        _nextRecent = (_nextRecent + 1) % _recent.size();
        return n;
    }

private:
    struct Recent {
        bool used = false;
        const QChar* account = nullptr;
        const QChar* folder = nullptr;
        qsizetype accountSize = 0;
        qsizetype folderSize = 0;
        std::int64_t uidValidity = 0;
        std::uint32_t number = 0;
    };
    QHash<FolderKey, std::uint32_t> _numbers;
    std::array<Recent, 16> _recent{};
    std::size_t _nextRecent = 0;
};

// The thread root: the first reference, else the Message-ID, else "uid:" and the decimal UID. The
// UID form is kept as a number and spelled out only to hash it or to meet a textual root.
struct Root {
    QStringView text; // when !numeric
    std::int64_t uid = 0;
    bool numeric = false;
};

Root rootOf(const MessageSummary& m) {
    if (!m.references().isEmpty())
        return {m.references().first(), 0, false};
    if (!m.messageId().isEmpty())
        return {m.messageId(), 0, false};
    return {{}, m.key().uid(), true};
}

struct Spelled {
    char16_t chars[32];
    qsizetype length = 0;
    QStringView view() const { return QStringView(chars, length); }
};

Spelled spell(std::int64_t uid) {
    Spelled s;
    for (char16_t c : u"uid:")
        if (c)
            s.chars[s.length++] = c;
    char digits[24];
    const int n = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(uid));
    for (int i = 0; i < n; ++i)
        s.chars[s.length++] = static_cast<char16_t>(digits[i]);
    return s;
}

bool sameRoot(const Root& a, const Root& b) {
    if (a.numeric && b.numeric)
        return a.uid == b.uid;
    if (a.numeric)
        return spell(a.uid).view() == b.text;
    if (b.numeric)
        return a.text == spell(b.uid).view();
    return a.text == b.text;
}

size_t hashRoot(const Root& r, size_t seed) {
    return r.numeric ? qHash(spell(r.uid).view(), seed) : qHash(r.text, seed);
}

struct Member {
    std::int64_t instant;
    qsizetype index;
};

// Newest first, the order compareMessages gives, on precomputed instants.
bool newerFirst(const Member& a, const Member& b) { return a.instant > b.instant; }

} // namespace

int compareMessages(const MessageSummary& a, const MessageSummary& b) {
    const auto ta = instantOf(a);
    const auto tb = instantOf(b);
    return tb < ta ? -1 : (tb > ta ? 1 : 0);
}

QList<ThreadPreview> groupThreads(const QList<MessageSummary>& messages) {
    const qsizetype n = messages.size();
    const auto count = static_cast<std::size_t>(n);
    // Rows live in separate heap blocks; grouping a large list is bound by fetching them, so
    // each row is read once here (with the next rows requested ahead) and only what the passes
    // below need is kept, side by side.
    constexpr qsizetype ahead = 8;
    const size_t seed = QHashSeed::globalSeed();
    FolderNumbers folders;
    std::vector<Root> roots(count);
    std::vector<std::uint32_t> folderOf(count);
    std::vector<size_t> hashOf(count);
    std::vector<std::int64_t> instant(count);
    for (qsizetype i = 0; i < n; ++i) {
        // Three dependent loads per row (row, reference list, root text): ask for each a few
        // rows before it is needed.
        if (i + 3 * ahead < n) {
            const char* row = reinterpret_cast<const char*>(&messages[i + 3 * ahead].fields());
            for (std::size_t line = 0; line < sizeof(MessageSummary::Fields); line += 64)
                __builtin_prefetch(row + line);
        }
        if (i + 2 * ahead < n) {
            const auto& next = messages[i + 2 * ahead];
            if (next.references().isEmpty())
                __builtin_prefetch(next.messageId().constData());
            else
                __builtin_prefetch(next.references().constData());
        }
        if (i + ahead < n && !messages[i + ahead].references().isEmpty())
            __builtin_prefetch(messages[i + ahead].references().first().constData());
        const MessageSummary& m = messages[i];
        const auto at = static_cast<std::size_t>(i);
        roots[at] = rootOf(m);
        folderOf[at] = folders.of(m.key());
        hashOf[at] = qHashMulti(seed, folderOf[at], hashRoot(roots[at], seed));
        instant[at] = instantOf(m);
    }

    // One hash-map pass (open addressing over seeded hashes, so crafted Message-IDs cannot make
    // it degrade): each row's group, groups numbered in order of first appearance.
    struct Slot {
        std::uint32_t tag; // upper hash bits
        std::int32_t group; // -1: empty
    };
    std::size_t capacity = 16;
    while (capacity < count * 2)
        capacity *= 2;
    const std::size_t mask = capacity - 1;
    std::vector<Slot> table(capacity, Slot{0, -1});
    std::vector<qsizetype> firstOf; // per group: its first row, to compare keys with
    std::vector<qsizetype> groupOf(count);
    std::vector<qsizetype> groupSize;
    for (std::size_t i = 0; i < count; ++i) {
        if (i + ahead < count)
            __builtin_prefetch(&table[hashOf[i + ahead] & mask]);
        const auto tag = static_cast<std::uint32_t>(hashOf[i] >> 32) ^ static_cast<std::uint32_t>(hashOf[i]);
        std::size_t at = hashOf[i] & mask;
        while (true) {
            Slot& slot = table[at];
            if (slot.group < 0) {
                slot = {tag, static_cast<std::int32_t>(groupSize.size())};
                firstOf.push_back(static_cast<qsizetype>(i));
                groupSize.push_back(0);
                break;
            }
            if (slot.tag == tag) {
                const auto first = static_cast<std::size_t>(firstOf[static_cast<std::size_t>(slot.group)]);
                if (hashOf[first] == hashOf[i] && folderOf[first] == folderOf[i] && sameRoot(roots[first], roots[i]))
                    break;
            }
            at = (at + 1) & mask;
        }
        groupOf[i] = table[at].group;
        ++groupSize[static_cast<std::size_t>(table[at].group)];
    }

    // Members of every group laid out side by side (input order within a group), then each
    // group's slice sorted newest first.
    const std::size_t groups = groupSize.size();
    std::vector<qsizetype> offset(groups + 1, 0);
    for (std::size_t g = 0; g < groups; ++g)
        offset[g + 1] = offset[g] + groupSize[g];
    std::vector<Member> members(count);
    {
        std::vector<qsizetype> fill(offset.begin(), offset.end() - 1);
        for (std::size_t i = 0; i < count; ++i)
            members[static_cast<std::size_t>(fill[static_cast<std::size_t>(groupOf[i])]++)] = {
                instant[i], static_cast<qsizetype>(i)};
    }
    std::vector<Member> order; // per conversation: its newest instant and its group
    order.reserve(groups);
    for (std::size_t g = 0; g < groups; ++g) {
        const auto first = members.begin() + offset[g];
        const auto last = members.begin() + offset[g + 1];
        std::sort(first, last, newerFirst);
        order.push_back({first->instant, static_cast<qsizetype>(g)});
    }
    std::sort(order.begin(), order.end(), newerFirst);

    // Copying a row bumps its reference count, another scattered write: walk the rows in output
    // order and request each a few rows early.
    std::vector<qsizetype> flat;
    flat.reserve(count);
    for (const Member& o : order) {
        const auto g = static_cast<std::size_t>(o.index);
        for (qsizetype k = offset[g]; k < offset[g + 1]; ++k)
            flat.push_back(members[static_cast<std::size_t>(k)].index);
    }
    QList<ThreadPreview> threads;
    threads.reserve(static_cast<qsizetype>(groups));
    std::size_t next = 0;
    for (const Member& o : order) {
        const auto g = static_cast<std::size_t>(o.index);
        QList<MessageSummary> sorted;
        sorted.reserve(offset[g + 1] - offset[g]);
        for (qsizetype k = offset[g]; k < offset[g + 1]; ++k, ++next) {
            if (next + 2 * ahead < count)
                __builtin_prefetch(reinterpret_cast<const char*>(&messages[flat[next + 2 * ahead]].fields()) - 16, 1);
            sorted.push_back(messages[flat[next]]);
        }
        threads.push_back(ThreadPreview(std::move(sorted)));
    }
    return threads;
}

} // namespace vostel::model
