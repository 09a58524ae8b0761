// Folder roles: attributes before names, ambiguity as custom, the one system folder per role.
#include "app/services/mail_gateway/mail_folders.h"

#include <gtest/gtest.h>

using namespace vostel;
using model::FolderKind;

namespace {

imap::ListedMailbox box(const QString& path, QList<QByteArray> flags = {}) {
    imap::ListedMailbox m;
    m.path = path;
    m.name = path.section(u'/', -1);
    m.delimiter = '/';
    m.flags = std::move(flags);
    return m;
}

} // namespace

TEST(MailFolders, ClassifyTable) {
    const struct {
        imap::ListedMailbox mailbox;
        FolderKind kind;
    } table[] = {
        {box("INBOX"), FolderKind::inbox},
        {box("inbox"), FolderKind::inbox},
        {box("InBox", {"\\Sent"}), FolderKind::inbox},
        {box("Sent Messages", {"\\Sent"}), FolderKind::sent},
        {box("Brouillons", {"\\DRAFTS"}), FolderKind::drafts},
        {box("Bin", {"\\HasNoChildren", "\\Trash"}), FolderKind::trash},
        {box("Bulk", {"\\Junk"}), FolderKind::junk},
        {box("Old", {"\\Archive"}), FolderKind::archive},
        {box("Both", {"\\Sent", "\\Trash"}), FolderKind::custom},
        {box("Drafts"), FolderKind::drafts},
        {box("Sent Items"), FolderKind::sent},
        {box("Sent"), FolderKind::sent},
        {box("Spam"), FolderKind::junk},
        {box("Trash"), FolderKind::trash},
        {box("Archive"), FolderKind::custom},         // archive only by its attribute
        {box("sent"), FolderKind::custom},            // names are case-sensitive
        {box("Work/Sent"), FolderKind::custom},       // only whole paths count
        {box("Trash", {"\\Junk"}), FolderKind::junk}, // the attribute wins over the name
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.mailbox.path.toStdString());
        EXPECT_EQ(services::classifyMailbox(row.mailbox), row.kind);
    }
}

TEST(MailFolders, FindSystemMailbox) {
    using services::findSystemMailbox;
    const auto pathOf = [](const std::optional<imap::ListedMailbox>& m) {
        return m ? m->path : QStringLiteral("-");
    };

    // The only \Sent mailbox also claims \Trash: no Sent folder, and the name table is not asked.
    EXPECT_EQ(pathOf(findSystemMailbox({box("Both", {"\\Sent", "\\Trash"}), box("Sent")}, FolderKind::sent)),
              "-");
    // Two \Drafts mailboxes: none.
    EXPECT_EQ(pathOf(findSystemMailbox({box("Drafts", {"\\Drafts"}), box("Drafts 2", {"\\Drafts"})},
                                       FolderKind::drafts)),
              "-");
    // No attributes anywhere: "Sent" and "Sent Items" are both sent, so neither is the one.
    EXPECT_EQ(pathOf(findSystemMailbox({box("Sent"), box("Sent Items")}, FolderKind::sent)), "-");
    EXPECT_EQ(pathOf(findSystemMailbox({box("INBOX"), box("Sent Items")}, FolderKind::sent)), "Sent Items");
    // A \Noselect mailbox never counts.
    EXPECT_EQ(pathOf(findSystemMailbox({box("Drafts", {"\\Noselect", "\\Drafts"}), box("Entwürfe")},
                                       FolderKind::drafts)),
              "-");
    EXPECT_EQ(pathOf(findSystemMailbox({box("Drafts", {"\\NoSelect", "\\Drafts"}), box("Drafts")},
                                       FolderKind::drafts)),
              "Drafts");
    // By attribute, whatever the name.
    EXPECT_EQ(pathOf(findSystemMailbox({box("Sent"), box("Gesendet", {"\\Sent"})}, FolderKind::sent)),
              "Gesendet");
    // A name-table mailbox whose attribute gives it another role is not a candidate by name.
    EXPECT_EQ(pathOf(findSystemMailbox({box("Trash", {"\\Junk"})}, FolderKind::trash)), "-");
    // Roles without an attribute or name set.
    EXPECT_EQ(pathOf(findSystemMailbox({box("INBOX")}, FolderKind::inbox)), "-");
    EXPECT_EQ(pathOf(findSystemMailbox({box("Archive")}, FolderKind::archive)), "-");
}

TEST(MailFolders, FolderListDropsNoselectAndSortsByRoleThenName) {
    const QList<imap::ListedMailbox> boxes = {
        box("gamma"),
        box("Projects", {"\\Noselect", "\\HasChildren"}),
        box("Projects/Sent"),
        box("Trash", {"\\Trash"}),
        box("Alpha"),
        box("INBOX"),
        box("beta"),
        box("Sent", {"\\Sent"}),
        box("Drafts", {"\\Drafts"}),
    };
    QStringList order;
    for (const model::MailFolder& f : services::foldersFromMailboxes("acc", boxes)) {
        EXPECT_EQ(f.accountId(), "acc");
        order << f.path() + '=' + model::toString(f.kind()).section(u'.', 1);
    }
    EXPECT_EQ(order, (QStringList{"INBOX=inbox", "Drafts=drafts", "Sent=sent", "Trash=trash", "Alpha=custom",
                                  "beta=custom", "gamma=custom", "Projects/Sent=custom"}));
}

TEST(MailFolders, TheInboxIsAlwaysShownAsInbox) {
    const struct {
        QString path;
        QString name;
    } table[] = {
        {"INBOX", "Inbox"},         {"inbox", "Inbox"}, // the protocol's name is case-insensitive
        {"InBox", "Inbox"},         {"INBOX/Receipts", "Receipts"},
        {"Archive/INBOX", "INBOX"}, // not the inbox, only a folder of that name
        {"Sent", "Sent"},
    };
    for (const auto& row : table) {
        EXPECT_EQ(services::folderDisplayName(box(row.path)), row.name) << row.path.toStdString();
        const QList<model::MailFolder> folders = services::foldersFromMailboxes("acc", {box(row.path)});
        ASSERT_EQ(folders.size(), 1);
        EXPECT_EQ(folders[0].name(), row.name);
        EXPECT_EQ(folders[0].path(), row.path); // the path the server knows stays as it is
    }
}
