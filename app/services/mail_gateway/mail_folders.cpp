/*
 * Turns the mailbox list of an IMAP server into the application's folders and works out which
 * mailbox plays which role. The gateway's folders call fetches the list through the client, and
 * foldersFromMailboxes drops what cannot be opened, classifies the rest and sorts it.
 * classifyMailbox judges one mailbox by itself, whereas findSystemMailbox looks at the whole list
 * and answers none unless a single mailbox fits. Both put the server's special-use attributes
 * ahead of names.
 */
#include "mail_folders.h"

#include "provider_mail_gateway.h"

#include <algorithm>

namespace vostel::services {

using model::FolderKind;

namespace {

struct Attribute {
    FolderKind role;
    const char* flag;
};
// Special-use attributes, in the order roles are collected.
constexpr Attribute specialUse[] = {
    {FolderKind::sent, "\\Sent"}, {FolderKind::drafts, "\\Drafts"},   {FolderKind::trash, "\\Trash"},
    {FolderKind::junk, "\\Junk"}, {FolderKind::archive, "\\Archive"},
};

struct Names {
    FolderKind role;
    QList<QString> paths;
};
// Paths are compared exactly, including case, so "sent" or "Work/Sent" does not match. Archive has
// no row and is recognized by its attribute alone.
const QList<Names>& nameTable() {
    static const QList<Names> table = {
        {FolderKind::drafts, {QStringLiteral("Drafts")}},
        {FolderKind::sent, {QStringLiteral("Sent Items"), QStringLiteral("Sent")}},
        {FolderKind::junk, {QStringLiteral("Spam")}},
        {FolderKind::trash, {QStringLiteral("Trash")}},
    };
    return table;
}

// Null for roles without an attribute, such as inbox and custom; findSystemMailbox then skips its
// attribute stage.
const char* attributeOf(FolderKind role) {
    for (const Attribute& a : specialUse)
        if (a.role == role)
            return a.flag;
    return nullptr;
}

bool namedFor(const imap::ListedMailbox& mailbox, FolderKind role) {
    for (const Names& n : nameTable())
        if (n.role == role)
            return n.paths.contains(mailbox.path);
    return false;
}

// A \Noselect entry is a node in the mailbox hierarchy that cannot be opened.
bool selectable(const imap::ListedMailbox& m) {
    return !m.hasFlag("\\Noselect");
}

// accountId is taken by value so that it lives in the coroutine's frame across the wait; the
// client is a reference and must outlive it.
QCoro::Task<QList<model::MailFolder>> listFolders(imap::ImapClient& client, QString accountId) {
    auto listing = client.list();
    const QList<imap::ListedMailbox> mailboxes = co_await std::move(listing);
    co_return foldersFromMailboxes(accountId, mailboxes);
}

} // namespace

// INBOX is tested first, then attributes, then names. A mailbox named "Trash" that carries \Junk
// is junk; one carrying both \Sent and \Archive is custom, even if it is named "Sent"; "Sent
// Items" without attributes is sent.
FolderKind classifyMailbox(const imap::ListedMailbox& mailbox) {
    if (mailbox.path.toUpper() == QLatin1String("INBOX"))
        return FolderKind::inbox;
    std::optional<FolderKind> claimed;
    int claims = 0;
    for (const Attribute& a : specialUse)
        if (mailbox.hasFlag(a.flag)) {
            claimed = a.role;
            ++claims;
        }
    if (claims == 1)
        return *claimed;
    if (claims > 1)
        return FolderKind::custom;
    for (const Names& n : nameTable())
        if (n.paths.contains(mailbox.path))
            return n.role;
    return FolderKind::custom;
}

// Two selectable mailboxes flagged \Sent give none, and so do unflagged "Sent" and "Sent Items"
// side by side. Inbox has neither an attribute nor a name row here, so asking for it gives none as
// well.
std::optional<imap::ListedMailbox> findSystemMailbox(const QList<imap::ListedMailbox>& mailboxes,
                                                     FolderKind role) {
    QList<imap::ListedMailbox> usable;
    for (const auto& m : mailboxes)
        if (selectable(m))
            usable.append(m);
    QList<imap::ListedMailbox> byAttribute;
    if (const char* flag = attributeOf(role))
        for (const auto& m : usable)
            if (m.hasFlag(flag))
                byAttribute.append(m);
    if (byAttribute.size() == 1) {
        if (classifyMailbox(byAttribute[0]) == role)
            return byAttribute[0];
        return std::nullopt; // it claims another role as well
    }
    if (byAttribute.size() > 1)
        return std::nullopt;
    QList<imap::ListedMailbox> byName;
    // classifyMailbox leaves out a mailbox named for this role but flagged for another; namedFor
    // leaves out roles without a name row, such as custom.
    for (const auto& m : usable)
        if (classifyMailbox(m) == role && namedFor(m, role))
            byName.append(m);
    if (byName.size() == 1)
        return byName[0];
    return std::nullopt;
}

QString folderDisplayName(const imap::ListedMailbox& mailbox) {
    // IMAP treats the name INBOX as case-insensitive, so "inbox" gets the same label.
    if (mailbox.path.compare(QLatin1String("INBOX"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("Inbox");
    return mailbox.name;
}

QList<model::MailFolder> foldersFromMailboxes(const QString& accountId,
                                              const QList<imap::ListedMailbox>& mailboxes) {
    QList<model::MailFolder> folders;
    for (const auto& m : mailboxes)
        if (selectable(m))
            folders.append(model::MailFolder(accountId, m.path, folderDisplayName(m), classifyMailbox(m)));
    // Groups follow the numeric order of FolderKind, so reordering that enum reorders the list.
    // Within a kind, names compare without case, and the stable sort keeps the server's order for
    // equal ones.
    std::stable_sort(folders.begin(), folders.end(),
                     [](const model::MailFolder& a, const model::MailFolder& b) {
                         if (a.kind() != b.kind())
                             return static_cast<int>(a.kind()) < static_cast<int>(b.kind());
                         return a.name().toLower() < b.name().toLower();
                     });
    return folders;
}

QCoro::Task<QList<model::MailFolder>> ProviderMailGateway::folders(model::MailAccount account) {
    // Read before account is moved into _run, and captured by value so the lambda does not depend
    // on the moved object.
    const QString id = account.id();
    auto task = _run<QList<model::MailFolder>>(
        std::move(account), [id](imap::ImapClient& client) { return listFolders(client, id); }, 0,
        detail::ActionKind::read);
    co_return co_await std::move(task);
}

} // namespace vostel::services
