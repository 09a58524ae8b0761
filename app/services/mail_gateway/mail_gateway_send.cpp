// Building and sending messages. Sending is one SMTP transaction under one time limit, then a copy
// in Sent through the account's queue. The one question the caller must be able to answer is
// whether the message could have left: until the message itself is handed over every failure
// means nothing was sent; from then on it may have been sent, and nothing is ever resent.
#include "provider_mail_gateway.h"

#include "app/async/tasks.h"
#include "app/net/smtp/smtp_client.h"

namespace vostel::services {

using model::MailFailure;

const QString ProviderMailGateway::noRecipientText = QStringLiteral("Add at least one recipient.");
const QString ProviderMailGateway::sendNotStartedText =
    QStringLiteral("Sending could not start. Check your connection and mailbox password.");
const QString ProviderMailGateway::noSentFolderText = QStringLiteral("Sent folder unavailable.");

namespace {

struct SendFlags {
    bool submitted = false; // the hand-over of the message has begun
    bool cancelled = false; // the time limit ran out or the transaction failed
};

class SendCancelled : public std::runtime_error {
public:
    SendCancelled() : std::runtime_error("The SMTP transaction was cancelled") {}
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
    flags->submitted = true;
    auto sending = step(client->sendMail(account.email(), recipients, message), flags);
    const bool accepted = co_await std::move(sending);
    if (!accepted)
        throw model::SendUncertain();
}

QCoro::Task<void> quietly(QCoro::Task<void> task) {
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

} // namespace

mime::BuiltMessage ProviderMailGateway::_build(const model::MailAccount& account,
                                               const model::ComposeDraft& draft) {
    return mime::buildMessage(account, draft);
}

QStringList ProviderMailGateway::_addresses(const QString& text) {
    return mime::parseAddresses(text);
}

QCoro::Task<void> ProviderMailGateway::_appendToRole(imap::ImapClient& client, model::FolderKind role,
                                                     QString missingText, QByteArray message,
                                                     QByteArray flag) {
    auto listing = client.list();
    const QList<imap::ListedMailbox> mailboxes = co_await std::move(listing);
    const std::optional<imap::ListedMailbox> target = findSystemMailbox(mailboxes, role);
    if (!target)
        throw MailFailure(missingText);
    auto appending = client.append(target->path, {flag}, message);
    co_await std::move(appending);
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
    auto client = std::make_shared<smtp::SmtpClient>(
        _settings.smtpClientDomain,
        smtp::SmtpLimits{_settings.smtpConnectLimit, _settings.smtpTransactionLimit});
    std::weak_ptr<smtp::SmtpClient> weak = client;
    std::exception_ptr failure;
    try {
        auto sending =
            async::withTimeout(transaction(client, flags, _settings.smtpHost, _settings.smtpPort, account,
                                           auth.password, auth.grant, recipients, built.rendered),
                               _settings.smtpTransactionLimit, [flags, weak]() {
                                   flags->cancelled = true;
                                   if (auto c = weak.lock())
                                       async::launch(quietly(c->disconnect()));
                               });
        co_await std::move(sending);
    } catch (...) {
        flags->cancelled = true;
        failure = flags->submitted ? std::make_exception_ptr(model::SendUncertain())
                                   : std::make_exception_ptr(MailFailure(sendNotStartedText));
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
    if (failure)
        std::rethrow_exception(failure);

    // The message is out; failing to file it only shows in the receipt.
    bool filed = false;
    try {
        const QByteArray rendered = built.rendered;
        auto filing = _run<void>(account, [rendered](imap::ImapClient& c) {
            return _appendToRole(c, model::FolderKind::sent, noSentFolderText, rendered, "\\Seen");
        });
        co_await std::move(filing);
        filed = true;
    } catch (...) {
    }
    co_return model::SendReceipt(filed);
}

} // namespace vostel::services
