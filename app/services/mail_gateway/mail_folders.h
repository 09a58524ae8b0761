// Folder roles. Special-use attributes decide first; a few exact top-level names are the fallback;
// anything that cannot be told apart safely is custom. The same rules pick the single Drafts and
// Sent folders that drafts and sent copies go to.
#pragma once

#include "app/model/mail_models.h"
#include "app/net/imap/imap_data.h"

#include <QList>

#include <optional>

namespace vostel::services {

model::FolderKind classifyMailbox(const imap::ListedMailbox& mailbox);

// The one mailbox of a LIST result that holds the role, or none when there is none or it is not
// unambiguous. Never creates anything.
std::optional<imap::ListedMailbox> findSystemMailbox(const QList<imap::ListedMailbox>& mailboxes,
                                                     model::FolderKind role);

// The name a folder is shown by: its last path segment, except that the inbox (RFC 3501: "INBOX"
// in any letter case) is always "Inbox", never the protocol's name.
QString folderDisplayName(const imap::ListedMailbox& mailbox);

// The selectable mailboxes as folders of the account, sorted by role, then by lower-cased name.
QList<model::MailFolder> foldersFromMailboxes(const QString& accountId,
                                              const QList<imap::ListedMailbox>& mailboxes);

} // namespace vostel::services
