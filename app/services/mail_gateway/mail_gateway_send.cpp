// Building and sending messages. Sending is one SMTP transaction under one time limit, then a copy
// in Sent through the account's queue. The one question the caller must be able to answer is
// whether the message could have left: until the message itself is handed over every failure
// means nothing was sent; from then on it may have been sent, and nothing is ever resent.
#include "provider_mail_gateway.h"

#include "app/async/tasks.h"
#include "app/net/imap/imap_command.h"
#include "app/net/smtp/smtp_client.h"

namespace vostel::services {

using model::MailFailure;

const QString ProviderMailGateway::noRecipientText = QStringLiteral("Add at least one recipient.");
const QString ProviderMailGateway::sendNotStartedText =
    QStringLiteral("Sending could not start. Check your connection and mailbox password.");
const QString ProviderMailGateway::sendStoppedText =
    QStringLiteral("Sending stopped before the message was handed over. Nothing was sent. Check your "
                   "connection and try again.");
const QString ProviderMailGateway::noSentFolderText = QStringLiteral("Sent folder unavailable.");

namespace {

struct SendFlags {
    bool started = false;   // MAIL FROM is on its way: the line is past sign-in
    bool submitted = false; // the whole message with its final "." has left the client
    bool cancelled = false; // the time limit ran out or the transaction failed
};

class SendCancelled : public std::runtime_error {
public:
    SendCancelled() : std::runtime_error("The SMTP transaction was cancelled") {}
};

// The server answered with a refusal: it said no, so nothing was sent whatever the step.
class SendRefused : public MailFailure {
public:
    using MailFailure::MailFailure;
};

// One SMTP step; a step that finishes after the transaction was given up ends there.
template <typename T> QCoro::Task<T> step(QCoro::Task<T> task, std::shared_ptr<SendFlags> flags) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        if (flags->cancelled)
            throw SendCancelled();
    } else {
        T value = co_await std::move(task);
        if (flags->cancelled)
            throw SendCancelled();
        co_return value;
    }
}

// Holds everything it needs by value: after a time-out it runs on, abandoned, until its line is
// closed under it.
QCoro::Task<void> transaction(std::shared_ptr<smtp::SmtpClient> client, std::shared_ptr<SendFlags> flags,
                              QString host, quint16 port, model::MailAccount account, QString password,
                              MailboxAdmission grant, QStringList recipients, QByteArray message) {
    auto connecting = step(client->connectToHost(host, port), flags);
    co_await std::move(connecting);
    auto greeting = step(client->ehlo(), flags);
    co_await std::move(greeting);
    auto authenticating = step(client->authenticatePlain(account.email(), account.email(), password), flags);
    co_await std::move(authenticating);
    if (flags->cancelled)
        throw SendCancelled();
    grant.requireCurrent(account);
    flags->started = true;
    std::weak_ptr<SendFlags> weak = flags;
    auto sending = step(client->submit(account.email(), recipients, message,
                                       [weak]() {
                                           if (auto f = weak.lock(); f && !f->cancelled)
                                               f->submitted = true;
                                       }),
                        flags);
    const smtp::SmtpSubmission outcome = co_await std::move(sending);
    if (!outcome.accepted())
        throw SendRefused(ProviderMailGateway::refusalText(account.email(), outcome));
}

QCoro::Task<void> quietly(QCoro::Task<void> task) {
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

} // namespace

namespace {

// A reply as the user may read it: the echo of the address the server often puts in front
// ("<a@b>: ") left out, controls dropped, cut to a sentence's length.
QString replyForUser(const smtp::SmtpSubmission::Refusal& r) {
    QString text = r.text;
    if (!r.recipient.isEmpty())
        text.remove(u'<' + r.recipient + QStringLiteral(">: "), Qt::CaseInsensitive);
    QString clean;
    for (QChar ch : text)
        clean += model::hasControls(QString(ch)) ? QChar(u' ') : ch;
    clean = clean.simplified();
    constexpr qsizetype maxLength = 200;
    if (clean.size() > maxLength)
        clean = clean.left(maxLength - 1) + QChar(0x2026);
    while (clean.endsWith(u'.'))
        clean.chop(1);
    return clean.isEmpty() ? QString::number(r.code) : clean;
}

} // namespace

QString ProviderMailGateway::refusalText(const QString& from, const smtp::SmtpSubmission& outcome) {
    using Outcome = smtp::SmtpSubmission::Outcome;
    const QString nothingSent = QStringLiteral(". Nothing was sent.");
    const auto& refusals = outcome.refusals;
    const QString first = refusals.isEmpty() ? QString() : replyForUser(refusals.first());
    switch (outcome.outcome) {
    case Outcome::SenderRefused:
        return QStringLiteral("The server refused the sender address ") + from + QStringLiteral(": ") +
               first + nothingSent;
    case Outcome::RecipientsRefused: {
        constexpr qsizetype named = 5;
        QStringList parts;
        for (qsizetype i = 0; i < refusals.size() && i < named; ++i)
            parts.append(refusals[i].recipient + QStringLiteral(": ") + replyForUser(refusals[i]));
        QString text = QStringLiteral("The server refused ") + parts.join(QStringLiteral("; "));
        if (refusals.size() > named)
            text += QStringLiteral("; and %1 more").arg(refusals.size() - named);
        return text + nothingSent;
    }
    case Outcome::DataRefused:
    case Outcome::MessageRefused:
    case Outcome::Accepted:
        break;
    }
    return QStringLiteral("The server refused the message: ") + first + nothingSent;
}

mime::BuiltMessage ProviderMailGateway::_build(const model::MailAccount& account,
                                               const model::ComposeDraft& draft) {
    return mime::buildMessage(account, draft);
}

QStringList ProviderMailGateway::_addresses(const QString& text) {
    return mime::parseAddresses(text);
}

QCoro::Task<void> ProviderMailGateway::_appendToRole(imap::ImapClient& client, model::FolderKind role,
                                                     QString missingText, QByteArray message, QByteArray flag,
                                                     std::shared_ptr<AppendAttempt> attempt) {
    auto listing = client.list();
    const QList<imap::ListedMailbox> mailboxes = co_await std::move(listing);
    const std::optional<imap::ListedMailbox> target = findSystemMailbox(mailboxes, role);
    if (!target)
        throw MailFailure(missingText);
    attempt->path = target->path;
    // From here until a tagged answer the server may have stored the message: a lost line or a
    // time-out (which abandons this action mid-way) leaves that open.
    attempt->mayHaveStored = true;
    try {
        auto appending = client.append(target->path, {flag}, message);
        co_await std::move(appending);
    } catch (const imap::ImapError& e) {
        if (e.kind() == imap::ImapError::Kind::Rejected || e.kind() == imap::ImapError::Kind::Argument)
            attempt->mayHaveStored = false;
        throw;
    }
}

QCoro::Task<bool> ProviderMailGateway::_holdsMessageId(imap::ImapClient& client, QString path,
                                                       QString messageId) {
    const std::optional<QByteArray> criteria = imap::headerSearchCriteria("Message-ID", messageId.toUtf8());
    if (!criteria)
        co_return false;
    auto examining = client.examine(path);
    co_await std::move(examining);
    auto searching = client.uidSearch(*criteria);
    const QList<qint64> found = co_await std::move(searching);
    co_return !found.isEmpty();
}

QCoro::Task<void> ProviderMailGateway::_fileCopy(model::MailAccount account, model::FolderKind role,
                                                 QString missingText, QByteArray rendered, QString messageId,
                                                 QByteArray flag) {
    auto attempt = std::make_shared<AppendAttempt>();
    std::exception_ptr failure;
    try {
        auto appending = _run<void>(
            account,
            [role, missingText, rendered, flag, attempt](imap::ImapClient& c) {
                return _appendToRole(c, role, missingText, rendered, flag, attempt);
            },
            rendered.size());
        co_await std::move(appending);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!attempt->mayHaveStored)
        std::rethrow_exception(failure);
    // The answer to APPEND was lost: the copy may well be there. Look for it by its Message-ID
    // before telling the user anything, so a retry never stores it twice.
    bool found = false;
    try {
        const QString path = attempt->path;
        auto looking = _run<bool>(std::move(account), [path, messageId](imap::ImapClient& c) {
            return _holdsMessageId(c, path, messageId);
        });
        found = co_await std::move(looking);
    } catch (...) {
    }
    if (!found)
        std::rethrow_exception(failure);
}

namespace {

// The filing of a Sent copy, running on by itself; any number may ask how it ended.
class FilingCopy : public model::SentCopy {
public:
    explicit FilingCopy(async::SharedFuture<bool> done) : _done(std::move(done)) {}
    QCoro::Task<bool> filed() override {
        auto done = _done;
        co_return co_await done;
    }

private:
    async::SharedFuture<bool> _done;
};

} // namespace

QCoro::Task<bool> ProviderMailGateway::_fileSent(model::MailAccount account, QByteArray rendered,
                                                 QString messageId) {
    try {
        auto filing = _fileCopy(std::move(account), model::FolderKind::sent, noSentFolderText,
                                std::move(rendered), std::move(messageId), "\\Seen");
        co_await std::move(filing);
        co_return true;
    } catch (...) {
        // Never the send's failure: the caller learns of it from the copy.
        co_return false;
    }
}

std::shared_ptr<model::SentCopy> ProviderMailGateway::_startSentCopy(const model::MailAccount& account,
                                                                     const mime::BuiltMessage& built) {
    return std::make_shared<FilingCopy>(async::share(_fileSent(account, built.rendered, built.messageId)));
}

QCoro::Task<void> ProviderMailGateway::_markAnswered(imap::ImapClient& client, QString accountId,
                                                     model::MessageKey key, bool forwarded) {
    auto selecting = _select(client, key.folderPath(), accountId, key);
    const imap::SelectedFolder folder = co_await std::move(selecting);
    QByteArray flag = "\\Answered";
    if (forwarded) {
        // A keyword sticks only where the folder takes new keywords ("\*") or already has this one.
        const QList<QByteArray>& allowed = folder.permanentFlags;
        if (!allowed.contains("\\*") && !allowed.contains("$Forwarded"))
            co_return;
        flag = "$Forwarded";
    }
    auto storing = client.uidStore(_uid(key), imap::ImapClient::FlagChange::Add, {flag});
    co_await std::move(storing);
}

QCoro::Task<void> ProviderMailGateway::_afterConfirmedSend(model::MailAccount account,
                                                           std::optional<model::MessageKey> draftKey,
                                                           std::optional<model::MessageKey> answers,
                                                           bool forwarding) {
    if (draftKey && draftKey->accountId() == account.id()) {
        auto discarding = _discardDraftQuietly(account, *draftKey);
        co_await std::move(discarding);
    }
    if (answers && answers->accountId() == account.id()) {
        const QString id = account.id();
        const model::MessageKey key = *answers;
        try {
            auto marking = _run<void>(account, [id, key, forwarding](imap::ImapClient& c) {
                return _markAnswered(c, id, key, forwarding);
            });
            co_await std::move(marking);
        } catch (...) {
            // A missing mark is cosmetic; the message went out.
        }
    }
}

QCoro::Task<model::SendReceipt> ProviderMailGateway::send(model::MailAccount account,
                                                          model::ComposeDraft draft) {
    // Not queued: the SMTP transaction runs beside the account's IMAP actions.
    auto authorizing = _authorize(account);
    const Authorization auth = co_await std::move(authorizing);
    const mime::BuiltMessage built = _build(account, draft);
    const QStringList recipients = built.recipients();
    if (recipients.isEmpty())
        throw MailFailure(noRecipientText);

    auto flags = std::make_shared<SendFlags>();
    // The line is watched for stalls step by step; the whole exchange may take longer for a large
    // message on a slow line, up to a cap that grows with its size.
    const auto limit = _settings.smtpTransactionLimit +
                       _settings.smtpTimePerChunk * (built.rendered.size() / transferChunkBytes);
    auto client = std::make_shared<smtp::SmtpClient>(_settings.smtpClientDomain,
                                                     smtp::SmtpLimits{_settings.smtpConnectLimit,
                                                                      _settings.smtpTransactionLimit,
                                                                      _settings.smtpTimePerChunk});
    std::weak_ptr<smtp::SmtpClient> weak = client;
    std::exception_ptr failure;
    try {
        auto sending =
            async::withTimeout(transaction(client, flags, _settings.smtpHost, _settings.smtpPort, account,
                                           auth.password, auth.grant, recipients, built.rendered),
                               limit, [flags, weak]() {
                                   flags->cancelled = true;
                                   if (auto c = weak.lock())
                                       async::launch(quietly(c->disconnect()));
                               });
        co_await std::move(sending);
    } catch (const SendRefused&) {
        flags->cancelled = true;
        flags->submitted = false; // the server's "no" after the final "." is an answer too
        failure = std::current_exception();
    } catch (...) {
        flags->cancelled = true;
        if (flags->submitted)
            failure = std::make_exception_ptr(model::SendUncertain());
        else if (flags->started)
            failure = std::make_exception_ptr(MailFailure(sendStoppedText));
        else
            failure = std::make_exception_ptr(MailFailure(sendNotStartedText));
    }

    // Success or not, the line is closed; a slow goodbye is cut short.
    auto closing = async::withTimeout(quietly(client->disconnect()), _settings.smtpDisconnectLimit, [weak]() {
        if (auto c = weak.lock())
            c->abort();
    });
    try {
        co_await std::move(closing);
    } catch (...) {
    }
    if (flags->submitted) {
        // The whole message was handed over, so it may have gone out even without an answer: Sent
        // shows it either way. Filing runs on its own; the caller does not wait for it.
        auto copy = _startSentCopy(account, built);
        if (failure)
            throw model::SendUncertain(std::move(copy));
        // Confirmed: the draft it came from goes, and the message it answers is marked. Both queue
        // behind the Sent copy; neither holds the caller.
        async::launch(_afterConfirmedSend(account, draft.draftKey, draft.answers, draft.forwarding));
        co_return model::SendReceipt(std::move(copy));
    }
    if (failure)
        std::rethrow_exception(failure);
    // Accepted without the hand-over being seen (cannot happen with our client): file it all the same.
    co_return model::SendReceipt(_startSentCopy(account, built));
}

} // namespace vostel::services
