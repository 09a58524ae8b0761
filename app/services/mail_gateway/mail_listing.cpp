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
    "(UID FLAGS RFC822.SIZE ENVELOPE BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID REFERENCES "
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

QByteArray ProviderMailGateway::_searchCriteria(const QString& query, MailFilter filter) {
    if (query.size() > maxQueryLength || model::hasControls(query))
        throw MailFailure(badSearchText);
    QByteArray base;
    switch (filter) {
    case MailFilter::all:
        base = "ALL";
        break;
    case MailFilter::unread:
        base = "UNSEEN";
        break;
    case MailFilter::starred:
        base = "FLAGGED";
        break;
    }
    const QString trimmed = query.trimmed();
    if (trimmed.isEmpty())
        return base;
    QByteArray quoted = trimmed.toUtf8();
    quoted.replace('\\', "\\\\");
    quoted.replace('"', "\\\"");
    return "CHARSET UTF-8 " + base + " TEXT \"" + quoted + '"';
}

QCoro::Task<imap::SelectedFolder> ProviderMailGateway::_select(imap::ImapClient& client, QString path,
                                                               QString accountId,
                                                               std::optional<model::MessageKey> key) {
    if (path.isEmpty() || path.size() > maxPathLength || model::hasControls(path))
        throw StaleMailbox();
    if (key && (key->accountId() != accountId || !key->isValid() || key->folderPath() != path))
        throw StaleMailbox();
    auto selecting = client.select(path);
    imap::SelectedFolder folder = co_await std::move(selecting);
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
    std::optional<QByteArray> criteria;
    if (!query.isEmpty() || filter != MailFilter::all)
        criteria = _searchCriteria(query, filter);
    model::MailAccount who = account;
    auto task = _run<model::MailPage>(std::move(account),
                                      [who, folderPath, criteria, page](imap::ImapClient& client) {
                                          return _listPage(client, who, folderPath, criteria, page);
                                      });
    co_return co_await std::move(task);
}

QCoro::Task<model::MailPage> ProviderMailGateway::_listPage(imap::ImapClient& client,
                                                            model::MailAccount account, QString path,
                                                            std::optional<QByteArray> criteria, int page) {
    auto selecting = _select(client, path, account.id());
    const imap::SelectedFolder folder = co_await std::move(selecting);
    const qint64 uidValidity = *folder.uidValidity;
    if (folder.exists == 0)
        co_return model::MailPage({}, false, uidValidity);

    constexpr int size = pageSize;
    QList<imap::FetchedMessage> fetched;
    qint64 total = 0;
    if (criteria) {
        auto searching = client.uidSearch(*criteria);
        QList<qint64> uids = co_await std::move(searching);
        std::sort(uids.begin(), uids.end(), std::greater<>());
        uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
        const qint64 offset = qint64(page - 1) * size;
        if (offset >= uids.size())
            co_return model::MailPage({}, false, uidValidity);
        auto fetching = client.uidFetch(uids.mid(offset, size), listFetchItems);
        fetched = co_await std::move(fetching);
        total = uids.size();
    } else {
        const qint64 exists = folder.exists;
        const qint64 start = std::max<qint64>(1, exists - qint64(page) * size + 1);
        if (page == 1) {
            auto fetching = client.fetch(start, std::nullopt, listFetchItems);
            fetched = co_await std::move(fetching);
        } else {
            const qint64 end = exists - qint64(page - 1) * size;
            if (end < 1) // the page lies beyond the last message (the folder shrank)
                co_return model::MailPage({}, false, uidValidity);
            auto fetching = client.fetch(start, end, listFetchItems);
            fetched = co_await std::move(fetching);
        }
        total = exists;
    }

    QList<model::MessageSummary> rows;
    for (const imap::FetchedMessage& m : fetched)
        if (!m.hasFlag("\\Deleted"))
            rows.append(projectMessageSummary(account, folder, m));
    std::stable_sort(rows.begin(), rows.end(),
                     [](const model::MessageSummary& a, const model::MessageSummary& b) {
                         return model::compareMessages(a, b) < 0;
                     });
    co_return model::MailPage(std::move(rows), qint64(page) * size < total, uidValidity);
}

} // namespace vostel::services
