#include "mail_models.h"

#include <QRegularExpression>

#include <algorithm>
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

QString threadKey(const MessageSummary& m) {
    const MessageKey& k = m.key();
    QString root;
    if (!m.references().isEmpty())
        root = m.references().first();
    else if (!m.messageId().isEmpty())
        root = m.messageId();
    else
        root = QStringLiteral("uid:") + QString::number(k.uid());
    return k.accountId() + QChar(u'\0') + k.folderPath() + QChar(u'\0') + QString::number(k.uidValidity()) +
           QChar(u'\0') + root;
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
    QHash<QString, qsizetype> groupOf;
    groupOf.reserve(messages.size());
    std::vector<std::vector<Member>> groups;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const MessageSummary& m = messages[i];
        QString key = threadKey(m);
        auto it = groupOf.constFind(key);
        qsizetype g;
        if (it == groupOf.cend()) {
            g = static_cast<qsizetype>(groups.size());
            groupOf.insert(std::move(key), g);
            groups.emplace_back();
        } else {
            g = *it;
        }
        groups[static_cast<std::size_t>(g)].push_back({instantOf(m), i});
    }

    std::vector<Member> order; // one entry per conversation: its newest instant and group index
    order.reserve(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        auto& members = groups[g];
        std::sort(members.begin(), members.end(), newerFirst);
        order.push_back({members.front().instant, static_cast<qsizetype>(g)});
    }
    std::sort(order.begin(), order.end(), newerFirst);

    QList<ThreadPreview> threads;
    threads.reserve(static_cast<qsizetype>(order.size()));
    for (const Member& o : order) {
        const auto& members = groups[static_cast<std::size_t>(o.index)];
        QList<MessageSummary> sorted;
        sorted.reserve(static_cast<qsizetype>(members.size()));
        for (const Member& m : members)
            sorted.push_back(messages[m.index]);
        threads.push_back(ThreadPreview(std::move(sorted)));
    }
    return threads;
}

} // namespace vostel::model
