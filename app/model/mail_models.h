// Mail records shared by every layer, the two checks applied to outside text, the failure types
// whose text reaches the user, and the one message order plus conversation grouping.
#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vostel::model {

// ---- Checks -------------------------------------------------------------------------------------

// True when the text holds U+0000..U+001F or U+007F.
bool hasControls(const QString& text);
// Address check used for every address from outside. No trimming: surrounding spaces fail.
bool validEmail(const QString& text);

// ---- Failures -----------------------------------------------------------------------------------

// A failure written for the user; catching layers show message() unchanged.
class MailFailure : public std::exception {
public:
    explicit MailFailure(QString message);
    const QString& message() const noexcept { return _message; }
    const char* what() const noexcept override { return _utf8.constData(); }

private:
    QString _message;
    QByteArray _utf8;
};

// The account must sign in again; retrying will not help.
class MailboxReauthenticationRequired : public MailFailure {
public:
    using MailFailure::MailFailure;
};

// The folder changed under the client (UIDVALIDITY, path or message no longer matches).
class StaleMailbox : public MailFailure {
public:
    static const QString text;
    StaleMailbox() : MailFailure(text) {}
};

// The folder is gone or closed to us (deleted by another client): a folder problem, not a
// connection one.
class FolderUnavailable : public MailFailure {
public:
    static const QString text;
    FolderUnavailable() : MailFailure(text) {}
};

// The copy of a sent message in the Sent folder, filed after the send itself has returned so the
// composer never waits for it.
class SentCopy {
public:
    virtual ~SentCopy() = default;
    // Completes with true once the copy is in Sent, false when it could not be filed.
    virtual QCoro::Task<bool> filed() = 0;
};

// Sending broke off after the whole message had been handed to the server, before its answer.
// The message may have gone out, so its copy is filed in Sent all the same (`sentCopy`).
class SendUncertain : public MailFailure {
public:
    static const QString text;
    explicit SendUncertain(std::shared_ptr<SentCopy> sentCopy = nullptr)
        : MailFailure(text), _sentCopy(std::move(sentCopy)) {}
    const std::shared_ptr<SentCopy>& sentCopy() const { return _sentCopy; }

private:
    std::shared_ptr<SentCopy> _sentCopy;
};

// A stored account object that does not pass the checks of MailAccount::fromJson.
class InvalidSavedAccount : public std::runtime_error {
public:
    InvalidSavedAccount() : std::runtime_error("Invalid saved account.") {}
};

// ---- Enumerations -------------------------------------------------------------------------------

// Declaration order is the sort order of folder lists.
enum class FolderKind { inbox, drafts, sent, archive, junk, trash, custom };
enum class MailFilter { all, unread, starred };

QString toString(FolderKind kind);   // "FolderKind.inbox", ...
QString toString(MailFilter filter); // "MailFilter.all", ...

// ---- Records ------------------------------------------------------------------------------------

// One configured mailbox. Two accounts are the same account when their ids are equal; the record
// deliberately has no operator==.
class MailAccount {
public:
    MailAccount() = default;
    MailAccount(QString id, QString email, QString label, int color)
        : _id(std::move(id)), _email(std::move(email)), _label(std::move(label)), _color(color) {}

    const QString& id() const { return _id; }
    const QString& email() const { return _email; }
    const QString& label() const { return _label; }
    int color() const { return _color; }

    // {"id","email","label","color"} in that order, colour as a JSON integer.
    nlohmann::ordered_json toJson() const;
    // Throws InvalidSavedAccount when any field check fails; other keys are ignored.
    static MailAccount fromJson(const nlohmann::ordered_json& json);

private:
    QString _id;
    QString _email;
    QString _label;
    int _color = 0;
};

// Identity of one stored message. Final so that equality never has to consider subtypes.
class MessageKey final {
public:
    MessageKey() = default;
    MessageKey(QString accountId, QString folderPath, std::int64_t uidValidity, std::int64_t uid)
        : _accountId(std::move(accountId)), _folderPath(std::move(folderPath)), _uidValidity(uidValidity),
          _uid(uid) {}

    const QString& accountId() const { return _accountId; }
    const QString& folderPath() const { return _folderPath; }
    std::int64_t uidValidity() const { return _uidValidity; }
    std::int64_t uid() const { return _uid; }

    bool isValid() const;

    friend bool operator==(const MessageKey&, const MessageKey&) = default;

private:
    QString _accountId;
    QString _folderPath;
    std::int64_t _uidValidity = 0;
    std::int64_t _uid = 0;
};

size_t qHash(const MessageKey& key, size_t seed = 0) noexcept;

class ThreadPreview;

// The fields of one message-list row (see MessageSummary).
struct MessageSummaryFields {
    MessageKey key{};
    QString subject{};
    QString senderName{};
    QString senderEmail{};
    QString recipients{};
    std::optional<QDateTime> date{};
    bool seen = false;
    bool starred = false;
    bool hasAttachments = false;
    std::int64_t size = 0;
    QString messageId{};
    QStringList references{};
    QStringList replyTo{};
};

namespace detail {

// What conversation grouping reads of a row, worked out once when the row is made and kept beside
// its reference count: grouping a long list then touches one or two cache lines per row instead of
// chasing the row's strings. The pointers view the row's own (immutable) strings.
struct ThreadIndex {
    std::int64_t instant = 0;    // date in ms since the epoch; 0 (1970) when there is none
    size_t rootHash = 0;         // hash of the thread root's text
    const QChar* root = nullptr; // first reference or Message-ID; null for the "uid:" root
    qsizetype rootSize = 0;
    const QChar* account = nullptr;
    qsizetype accountSize = 0;
    const QChar* folder = nullptr;
    qsizetype folderSize = 0;
    std::int64_t uidValidity = 0;
    std::int64_t uid = 0;
};

struct StoredSummary {
    explicit StoredSummary(MessageSummaryFields f);
    StoredSummary(const StoredSummary&) = delete; // the index points into this very object
    StoredSummary& operator=(const StoredSummary&) = delete;

    ThreadIndex index;
    MessageSummaryFields fields;
};

} // namespace detail

// One row of a message list. Rows are copied a lot (lists, conversations, controller state), so
// the fields live behind one shared, never-modified block.
class MessageSummary {
public:
    using Fields = MessageSummaryFields;

    MessageSummary();
    explicit MessageSummary(Fields fields);

    const MessageKey& key() const { return _s->fields.key; }
    const QString& subject() const { return _s->fields.subject; }
    const QString& senderName() const { return _s->fields.senderName; }
    const QString& senderEmail() const { return _s->fields.senderEmail; }
    const QString& recipients() const { return _s->fields.recipients; }
    const std::optional<QDateTime>& date() const { return _s->fields.date; }
    bool seen() const { return _s->fields.seen; }
    bool starred() const { return _s->fields.starred; }
    bool hasAttachments() const { return _s->fields.hasAttachments; }
    std::int64_t size() const { return _s->fields.size; }
    const QString& messageId() const { return _s->fields.messageId; }
    const QStringList& references() const { return _s->fields.references; }
    const QStringList& replyTo() const { return _s->fields.replyTo; }
    const Fields& fields() const { return _s->fields; }

    struct FlagChanges {
        std::optional<bool> seen{};
        std::optional<bool> starred{};
    };
    // A new summary with the given flags; an omitted flag keeps its value.
    // Use as s.withFlags({.seen = true}).
    MessageSummary withFlags() const { return withFlags(FlagChanges()); }
    MessageSummary withFlags(FlagChanges changes) const;

private:
    friend QList<ThreadPreview> groupThreads(const QList<MessageSummary>& messages);
    std::shared_ptr<const detail::StoredSummary> _s;
};

class MailFolder {
public:
    MailFolder() = default;
    MailFolder(QString accountId, QString path, QString name, FolderKind kind)
        : _accountId(std::move(accountId)), _path(std::move(path)), _name(std::move(name)), _kind(kind) {}

    const QString& accountId() const { return _accountId; }
    const QString& path() const { return _path; }
    const QString& name() const { return _name; }
    FolderKind kind() const { return _kind; }

private:
    QString _accountId;
    QString _path;
    QString _name;
    FolderKind _kind = FolderKind::custom;
};

class MailPage {
public:
    MailPage() = default;
    MailPage(QList<MessageSummary> messages, bool hasMore, std::int64_t uidValidity)
        : _messages(std::move(messages)), _hasMore(hasMore), _uidValidity(uidValidity) {}

    const QList<MessageSummary>& messages() const { return _messages; }
    bool hasMore() const { return _hasMore; }
    std::int64_t uidValidity() const { return _uidValidity; }

private:
    QList<MessageSummary> _messages;
    bool _hasMore = false;
    std::int64_t _uidValidity = 0;
};

namespace detail {

// The conversations of one grouping: the grouped rows (shared with the caller's list) and, side by
// side, each conversation's places in them, newest first.
struct ThreadGroups {
    QList<MessageSummary> rows;
    std::vector<std::int32_t> order;
};

} // namespace detail

// One conversation, members newest first. Never empty. A conversation from groupThreads points into
// its grouping until messages() is first asked for (count, message and latest never build a list),
// so grouping a long list writes nothing per message.
class ThreadPreview {
public:
    // Throws std::invalid_argument for an empty list (a programming error).
    explicit ThreadPreview(QList<MessageSummary> messages);

    const QList<MessageSummary>& messages() const;
    qsizetype count() const { return _count; }
    // Member `i`, newest first (0 <= i < count()).
    const MessageSummary& message(qsizetype i) const {
        return _groups ? _groups->rows[_groups->order[std::size_t(_first + i)]] : _messages[i];
    }
    const MessageSummary& latest() const { return message(0); }
    bool unread() const;
    // The same members, each the very same stored row (rows never change in place; a flag makes a
    // new one), told without comparing contents.
    bool sameRows(const ThreadPreview& other) const;

private:
    friend QList<ThreadPreview> groupThreads(const QList<MessageSummary>& messages);
    ThreadPreview(std::shared_ptr<const detail::ThreadGroups> groups, qsizetype first, qsizetype count)
        : _groups(std::move(groups)), _first(first), _count(count) {}

    std::shared_ptr<const detail::ThreadGroups> _groups; // null for a conversation made from a list
    qsizetype _first = 0;
    qsizetype _count = 0;
    mutable QList<MessageSummary> _messages; // the list given, or built from the grouping when asked
};

class RemoteAttachment {
public:
    RemoteAttachment() = default;
    // `sizeEstimated`: the size is worked out from the stored (encoded) size, not exact.
    RemoteAttachment(MessageKey key, QString partId, QString fileName, std::int64_t size,
                     bool sizeEstimated = false)
        : _key(std::move(key)), _partId(std::move(partId)), _fileName(std::move(fileName)), _size(size),
          _sizeEstimated(sizeEstimated) {}

    const MessageKey& key() const { return _key; }
    const QString& partId() const { return _partId; }
    const QString& fileName() const { return _fileName; }
    std::int64_t size() const { return _size; }
    bool sizeEstimated() const { return _sizeEstimated; }

private:
    MessageKey _key;
    QString _partId;
    QString _fileName;
    std::int64_t _size = -1;
    bool _sizeEstimated = false;
};

// The readable text of a message attached to another one (message/rfc822), shown as a quote.
class QuotedMessage {
public:
    QuotedMessage() = default;
    QuotedMessage(QString from, QString subject, std::optional<QDateTime> date, QString text)
        : _from(std::move(from)), _subject(std::move(subject)), _date(std::move(date)),
          _text(std::move(text)) {}

    const QString& from() const { return _from; } // "Name <address>", the address, or empty
    const QString& subject() const { return _subject; }
    const std::optional<QDateTime>& date() const { return _date; }
    const QString& text() const { return _text; }

private:
    QString _from;
    QString _subject;
    std::optional<QDateTime> _date;
    QString _text;
};

class MessageBody {
public:
    MessageBody() = default;
    // `plainFallback`: the message has HTML that could not be shown safely, and `text` is its
    // plain-text alternative instead.
    MessageBody(MessageSummary summary, QString text, QList<RemoteAttachment> attachments, bool hasHtml,
                std::optional<QString> html, QList<QuotedMessage> quoted = {}, bool plainFallback = false)
        : _summary(std::move(summary)), _text(std::move(text)), _attachments(std::move(attachments)),
          _hasHtml(hasHtml), _html(std::move(html)), _quoted(std::move(quoted)),
          _plainFallback(plainFallback) {}

    const MessageSummary& summary() const { return _summary; }
    const QString& text() const { return _text; }
    const QList<RemoteAttachment>& attachments() const { return _attachments; }
    bool hasHtml() const { return _hasHtml; }
    const std::optional<QString>& html() const { return _html; }
    // The texts of attached messages, in order, shown under the message's own text.
    const QList<QuotedMessage>& quoted() const { return _quoted; }
    bool plainFallback() const { return _plainFallback; }

private:
    MessageSummary _summary;
    QString _text;
    QList<RemoteAttachment> _attachments;
    bool _hasHtml = false;
    std::optional<QString> _html;
    QList<QuotedMessage> _quoted;
    bool _plainFallback = false;
};

class MailAttachment {
public:
    MailAttachment() = default;
    MailAttachment(QString name, QString mimeType, QByteArray bytes)
        : _name(std::move(name)), _mimeType(std::move(mimeType)), _bytes(std::move(bytes)) {}

    const QString& name() const { return _name; }
    const QString& mimeType() const { return _mimeType; }
    const QByteArray& bytes() const { return _bytes; }

private:
    QString _name;
    QString _mimeType;
    QByteArray _bytes;
};

class SendReceipt {
public:
    explicit SendReceipt(bool savedToSent = false) : _savedToSent(savedToSent) {}
    // The copy is still being filed when the receipt is handed out; savedToSent is then false
    // and the copy tells how filing ended.
    explicit SendReceipt(std::shared_ptr<SentCopy> sentCopy)
        : _savedToSent(false), _sentCopy(std::move(sentCopy)) {}
    bool savedToSent() const { return _savedToSent; }
    const std::shared_ptr<SentCopy>& sentCopy() const { return _sentCopy; }

private:
    bool _savedToSent;
    std::shared_ptr<SentCopy> _sentCopy;
};

// The one mutable record: the composer writes its fields back before saving or sending.
struct ComposeDraft {
    struct Options {
        QString to{};
        QString cc{};
        QString bcc{};
        QString subject{};
        QString body{};
        std::optional<QString> replyToMessageId{};
        QStringList references{};
    };

    // Use as ComposeDraft(id, {.to = "...", .subject = "..."}).
    explicit ComposeDraft(QString accountId) : ComposeDraft(std::move(accountId), Options()) {}
    ComposeDraft(QString accountId, Options options);

    QString accountId;
    QString to;
    QString cc;
    QString bcc;
    QString subject;
    QString body;
    std::optional<QString> replyToMessageId;
    QStringList references;
    QList<MailAttachment> attachments;
    // The saved draft this one continues: it is replaced when this one is saved and removed once
    // this one has been sent.
    std::optional<MessageKey> draftKey;
    // The message this one answers or forwards; it is marked so once the send is confirmed.
    std::optional<MessageKey> answers;
    bool forwarding = false;

    // Any text field not blank after trimming, or any attachment.
    bool hasContent() const;
};

// ---- Order and conversations --------------------------------------------------------------------

// Newest first: negative when a is newer than b, positive when older, zero for equal instants.
// A missing date counts as 1970-01-01T00:00:00Z.
int compareMessages(const MessageSummary& a, const MessageSummary& b);

// Groups rows into conversations (same account, folder, UIDVALIDITY and thread root), members
// and conversations newest first. The input is not changed.
QList<ThreadPreview> groupThreads(const QList<MessageSummary>& messages);

} // namespace vostel::model

template <> struct std::hash<vostel::model::MessageKey> {
    size_t operator()(const vostel::model::MessageKey& key) const noexcept {
        return vostel::model::qHash(key, 0);
    }
};
