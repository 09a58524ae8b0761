// Listing: one folder as pages of 30 rows, newest first, narrowed by filter and server-side search.
#include "provider_mail_gateway.h"

#include "mail_gateway_read.h"

#include "app/net/mime/header_decoding.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace vostel::services {

using model::MailFailure;
using model::MailFilter;
using model::StaleMailbox;

const QString ProviderMailGateway::pageOutOfRangeText = QStringLiteral("Refresh the folder to continue.");
const QString ProviderMailGateway::badSearchText =
    QStringLiteral("Use a shorter search without line breaks.");
const QByteArray ProviderMailGateway::listFetchItems =
    "(UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID "
    "REFERENCES "
    "IN-REPLY-TO)])";

namespace {

const QString noSubject = QStringLiteral("(No subject)");
const QString unknownSender = QStringLiteral("Unknown sender");

// The header fields of every header section the fetch brought.
QList<mime::HeaderField> fetchedHeaders(const imap::FetchedMessage& m) {
    QList<mime::HeaderField> fields;
    for (const imap::FetchedSection& s : m.sections)
        if (s.data && s.spec.startsWith("HEADER"))
            fields += mime::parseHeaderFields(*s.data);
    return fields;
}

QString text(const QByteArray& bytes) {
    return mime::decodeHeaderText(bytes);
}

QList<mime::MailboxAddress> fromEnvelope(const QList<imap::Address>& list) {
    QList<mime::MailboxAddress> out;
    for (const imap::Address& a : list) {
        const QByteArray email = a.email();
        if (email.isEmpty())
            continue; // group markers
        out.append({mime::decodeHeaderText(a.name), mime::withoutC1Controls(QString::fromUtf8(email))});
    }
    return out;
}

QList<mime::MailboxAddress> withAddress(const QList<mime::MailboxAddress>& list) {
    QList<mime::MailboxAddress> out;
    for (const auto& a : list)
        if (!a.address.isEmpty())
            out.append(a);
    return out;
}

// A header's addresses when the header was fetched, else the envelope's.
QList<mime::MailboxAddress> addresses(const QList<mime::HeaderField>& headers, const char* name,
                                      const QList<imap::Address>& envelope) {
    if (auto v = mime::headerValue(headers, name))
        return withAddress(mime::parseAddressList(*v));
    return fromEnvelope(envelope);
}

std::optional<QString> nonBlankHeader(const QList<mime::HeaderField>& headers, const char* name) {
    if (auto v = mime::headerValue(headers, name)) {
        QString t = text(*v).trimmed();
        if (!t.isEmpty())
            return t;
    }
    return std::nullopt;
}

QStringList referenceIds(const QString& source) {
    static const QRegularExpression id(QStringLiteral("<[^<>\\s]{1,250}>"));
    QStringList out;
    auto it = id.globalMatch(source);
    while (it.hasNext() && out.size() < ProviderMailGateway::maxReferences)
        out.append(it.next().captured(0));
    return out;
}

} // namespace

imap::SearchKey ProviderMailGateway::_searchCriteria(const QString& query, MailFilter filter) {
    if (query.size() > maxQueryLength || model::hasControls(query))
        throw MailFailure(badSearchText);
    imap::SearchKey base = imap::SearchKey::all();
    switch (filter) {
    case MailFilter::all:
        break;
    case MailFilter::unread:
        base = imap::SearchKey::unseen();
        break;
    case MailFilter::starred:
        base = imap::SearchKey::flagged();
        break;
    }
    const QString trimmed = query.trimmed();
    if (trimmed.isEmpty())
        return base;
    // The words go as a quoted string while ASCII, as a literal otherwise (8-bit bytes are not
    // allowed inside a quoted string).
    return base & imap::SearchKey::text(trimmed);
}

QCoro::Task<imap::SelectedFolder> ProviderMailGateway::_select(imap::ImapClient& client, QString path,
                                                               QString accountId,
                                                               std::optional<model::MessageKey> key) {
    if (path.isEmpty() || path.size() > maxPathLength || model::hasControls(path))
        throw StaleMailbox();
    if (key && (key->accountId() != accountId || !key->isValid() || key->folderPath() != path))
        throw StaleMailbox();
    std::optional<imap::SelectedFolder> selected;
    try {
        auto selecting = client.select(path);
        selected = co_await std::move(selecting);
    } catch (const imap::ImapError& e) {
        // A refusal names a folder that is gone or closed to us (deleted by another client): the
        // line itself is fine.
        if (e.kind() != imap::ImapError::Kind::Rejected)
            throw;
    }
    if (!selected)
        throw model::FolderUnavailable();
    const imap::SelectedFolder folder = std::move(*selected);
    if (!folder.uidValidity || *folder.uidValidity <= 0 || (key && *folder.uidValidity != key->uidValidity()))
        throw StaleMailbox();
    co_return folder;
}

model::MessageSummary ProviderMailGateway::projectMessageSummary(const model::MailAccount& account,
                                                                 const imap::SelectedFolder& folder,
                                                                 const imap::FetchedMessage& message) {
    if (!message.uid || *message.uid <= 0 || !folder.uidValidity || *folder.uidValidity <= 0)
        throw StaleMailbox();
    const QList<mime::HeaderField> headers = fetchedHeaders(message);
    const imap::Envelope envelope = message.envelope.value_or(imap::Envelope{});

    model::MessageSummary::Fields f;
    f.key = model::MessageKey(account.id(), folder.path, *folder.uidValidity, *message.uid);

    if (auto subject = mime::headerValue(headers, "Subject"))
        f.subject = text(*subject).trimmed();
    else
        f.subject = text(envelope.subject).trimmed();
    if (f.subject.isEmpty())
        f.subject = noSubject;

    // The sender: From of the headers, From of the envelope, then Sender of each.
    std::optional<mime::MailboxAddress> sender;
    const QList<QList<mime::MailboxAddress>> senderSources = {
        withAddress(mime::parseAddressList(mime::headerValue(headers, "From").value_or(QByteArray()))),
        fromEnvelope(envelope.from),
        withAddress(mime::parseAddressList(mime::headerValue(headers, "Sender").value_or(QByteArray()))),
        fromEnvelope(envelope.sender),
    };
    for (const auto& source : senderSources)
        if (!source.isEmpty()) {
            sender = source.first();
            break;
        }
    if (sender) {
        f.senderEmail = sender->address;
        f.senderName = !sender->name.trimmed().isEmpty() ? sender->name : sender->address;
    }
    if (f.senderName.isEmpty())
        f.senderName = unknownSender;

    QStringList recipients;
    for (const auto& a : addresses(headers, "To", envelope.to) + addresses(headers, "Cc", envelope.cc))
        if (!recipients.contains(a.address))
            recipients.append(a.address);
    f.recipients = recipients.join(QStringLiteral(", "));

    if (auto date = mime::headerValue(headers, "Date"))
        f.date = mime::parseHeaderDate(*date);
    if (!f.date && !envelope.date.isEmpty())
        f.date = mime::parseHeaderDate(envelope.date);
    // An undated message is shown and ordered by its arrival, as the server's sort does.
    if (!f.date && !message.internalDate.isEmpty())
        f.date = imap::parseInternalDate(message.internalDate);

    f.seen = message.hasFlag("\\Seen");
    f.starred = message.hasFlag("\\Flagged");
    f.hasAttachments = reading::hasAttachments(message.body ? &*message.body : nullptr);
    f.size = message.size.value_or(0);

    f.messageId = nonBlankHeader(headers, "Message-ID").value_or(text(envelope.messageId).trimmed());

    QString referenceSource;
    if (auto refs = nonBlankHeader(headers, "References"))
        referenceSource = *refs;
    else if (auto inReplyTo = nonBlankHeader(headers, "In-Reply-To"))
        referenceSource = *inReplyTo;
    else
        referenceSource = text(envelope.inReplyTo);
    f.references = referenceIds(referenceSource);

    for (const auto& a : addresses(headers, "Reply-To", envelope.replyTo))
        if (model::validEmail(a.address) && !f.replyTo.contains(a.address))
            f.replyTo.append(a.address);

    return model::MessageSummary(std::move(f));
}

QCoro::Task<model::MailPage> ProviderMailGateway::list(model::MailAccount account, QString folderPath,
                                                       MailFilter filter, QString query, int page) {
    if (page < 1 || page > maxPage)
        throw MailFailure(pageOutOfRangeText);
    // The search text is checked before anything goes out, grant exchange included.
    std::optional<imap::SearchKey> criteria;
    if (!query.isEmpty() || filter != MailFilter::all)
        criteria = _searchCriteria(query, filter);
    const QString program =
        criteria ? QString::number(int(filter)) + QLatin1Char(':') + query.trimmed() : QString();
    // The listing's memory lives with the account's session: a new session starts afresh.
    auto state = _sessionFor(account.id())->listing;
    model::MailAccount who = account;
    auto task = _run<model::MailPage>(
        std::move(account),
        [who, folderPath, criteria, program, page, state](imap::ImapClient& client) {
            return _listPage(client, who, folderPath, criteria, program, page, state);
        },
        0, detail::ActionKind::read);
    co_return co_await std::move(task);
}

namespace {

// The rows of the fetched messages that are not deleted-flagged, in the order given by `order`
// (UIDs), or newest first by date when there is none.
QList<model::MessageSummary> projectRows(const model::MailAccount& account,
                                         const imap::SelectedFolder& folder,
                                         const QList<imap::FetchedMessage>& fetched,
                                         const QList<qint64>* order) {
    QList<model::MessageSummary> rows;
    for (const imap::FetchedMessage& m : fetched)
        if (!m.hasFlag("\\Deleted"))
            rows.append(ProviderMailGateway::projectMessageSummary(account, folder, m));
    if (order) {
        QHash<qint64, qsizetype> position;
        for (qsizetype i = 0; i < order->size(); ++i)
            position.insert(order->at(i), i);
        std::stable_sort(rows.begin(), rows.end(),
                         [&](const model::MessageSummary& a, const model::MessageSummary& b) {
                             return position.value(a.key().uid()) < position.value(b.key().uid());
                         });
    } else {
        std::stable_sort(rows.begin(), rows.end(),
                         [](const model::MessageSummary& a, const model::MessageSummary& b) {
                             return model::compareMessages(a, b) < 0;
                         });
    }
    return rows;
}

// The folder the line has selected, when it is `path` with the UID validity the listing began with.
std::optional<imap::SelectedFolder> stillSelected(const imap::ImapClient& client, const QString& path,
                                                  qint64 uidValidity) {
    auto current = client.selection();
    if (current && current->path == path && current->uidValidity && *current->uidValidity == uidValidity)
        return current;
    return std::nullopt;
}

} // namespace

QCoro::Task<model::MailPage> ProviderMailGateway::_listPage(imap::ImapClient& client,
                                                            model::MailAccount account, QString path,
                                                            std::optional<imap::SearchKey> criteria,
                                                            QString program, int page,
                                                            std::shared_ptr<detail::ListingState> state) {
    // A later page of the listing in progress, on a line that still has the folder selected,
    // does not select it again.
    const bool continuing = page > 1 && state->continues(path, program, page);
    // Sequence paging that already reached the first message has nothing further to fetch.
    if (continuing && state->reachedFirst) {
        state->pagesServed = page;
        co_return model::MailPage({}, false, state->uidValidity);
    }
    std::optional<imap::SelectedFolder> folder;
    if (continuing && stillSelected(client, path, state->uidValidity)) {
        // The server tells of expunges elsewhere only when asked: NOOP takes them (it costs far
        // less than selecting a large folder again).
        auto checking = client.noop();
        co_await std::move(checking);
        folder = stillSelected(client, path, state->uidValidity);
    }
    if (!folder) {
        auto selecting = _select(client, path, account.id());
        folder = co_await std::move(selecting);
    }
    const qint64 uidValidity = *folder->uidValidity;
    const bool sameFolder = continuing && uidValidity == state->uidValidity;
    if (!sameFolder) {
        *state = detail::ListingState{};
        state->path = path;
        state->program = program;
        state->uidValidity = uidValidity;
    }
    if (folder->exists == 0) {
        state->pagesServed = page;
        co_return model::MailPage({}, false, uidValidity);
    }

    constexpr int size = pageSize;
    auto asking = client.capabilities();
    const QSet<QByteArray> offered = co_await std::move(asking);
    if (offered.contains("SORT") || criteria) {
        if (!sameFolder || !state->ordered) {
            QList<qint64> uids;
            if (offered.contains("SORT")) {
                // DATE is the Date header, or the arrival time where there is none.
                auto sorting = client.uidSortNewestFirst(criteria.value_or(imap::SearchKey::all()));
                uids = co_await std::move(sorting);
            } else {
                auto searching = client.uidSearch(*criteria);
                uids = co_await std::move(searching);
                std::sort(uids.begin(), uids.end(), std::greater<>());
            }
            QSet<qint64> seen;
            state->order.clear();
            state->order.reserve(uids.size());
            for (qint64 uid : uids)
                if (uid > 0 && uid <= 0xffffffffLL && !seen.contains(uid)) {
                    seen.insert(uid);
                    state->order.push_back(quint32(uid));
                }
            state->ordered = true;
        }
        const qint64 offset = qint64(page - 1) * size;
        const qint64 total = qint64(state->order.size());
        state->pagesServed = page;
        if (offset >= total)
            co_return model::MailPage({}, false, uidValidity);
        QList<qint64> slice;
        for (qint64 i = offset; i < std::min(total, offset + size); ++i)
            slice.append(state->order[size_t(i)]);
        // Asked for in UID order, which the set form writes shortest; shown in the slice's order.
        QList<qint64> wanted = slice;
        std::sort(wanted.begin(), wanted.end());
        auto fetching = client.uidFetch(wanted, listFetchItems);
        const QList<imap::FetchedMessage> fetched = co_await std::move(fetching);
        co_return model::MailPage(projectRows(account, *folder, fetched, &slice), offset + size < total,
                                  uidValidity);
    }

    // Sequence windows. Page 1 ends at "*" so that mail arrived since SELECT is included; a later
    // page ends just below the lowest UID listed so far (its sequence number is the count of the
    // messages below it), so messages expunged between two loads make no row be skipped.
    const qint64 exists = folder->exists;
    qint64 start = 0;
    QList<imap::FetchedMessage> fetched;
    if (page == 1) {
        start = std::max<qint64>(1, exists - size + 1);
        auto fetching = client.fetch(start, std::nullopt, listFetchItems);
        fetched = co_await std::move(fetching);
    } else {
        qint64 end = 0;
        if (sameFolder && state->lowestListed > 0) {
            if (state->lowestListed > 1) {
                auto counting = client.searchCount(imap::SearchKey::uidRange(1, state->lowestListed - 1));
                end = co_await std::move(counting);
            }
        } else {
            end = exists - qint64(page - 1) * size; // no earlier page to go by
        }
        state->pagesServed = page;
        if (end < 1) // nothing below what was listed (or the folder shrank)
            co_return model::MailPage({}, false, uidValidity);
        start = std::max<qint64>(1, end - size + 1);
        auto fetching = client.fetch(start, end, listFetchItems);
        fetched = co_await std::move(fetching);
    }
    for (const imap::FetchedMessage& m : fetched)
        if (m.uid && *m.uid > 0 && (state->lowestListed == 0 || *m.uid < state->lowestListed))
            state->lowestListed = *m.uid;
    state->pagesServed = page;
    state->reachedFirst = start == 1;
    co_return model::MailPage(projectRows(account, *folder, fetched, nullptr), start > 1, uidValidity);
}

} // namespace vostel::services
