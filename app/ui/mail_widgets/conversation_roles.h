// What each row of a conversation list answers through QModelIndex::data. The desktop list and the
// compact rows share these roles, so delegates, views and tests read a row the same way whichever
// layout shows it.
#pragma once

#include "app/model/mail_models.h"

#include <QModelIndex>

#include <optional>

namespace vostel::ui {

// What a row of a conversation list is.
enum class RowKind {
    conversation,
    loadMore, // the "Load more" row, present while more can load
    tail,     // free space after the last row (compact layout)
};

enum ConversationRole : int {
    rowKindRole = Qt::UserRole + 1, // int (RowKind), every row
    keyRole,                        // MessageKey of the latest message
    latestRole,                     // MessageSummary: the latest message
    messagesRole,                   // QList<MessageSummary>: the conversation, newest first
    senderNameRole,                 // QString
    senderEmailRole,                // QString
    subjectRole,                    // QString
    dateRole,                       // QDateTime of the latest message; invalid when it has none
    dateTextRole,                   // QString: the short date shown in the row
    unreadRole,                     // bool: a message of the conversation is unread
    starredRole,                    // bool: the latest message is starred
    attachmentsRole,                // bool: the latest message has attachments
    messageCountRole,               // int
    countLineRole,                  // QString: "2 messages in this view", empty for one message
    accountRole,                    // MailAccount of the row; an invalid QVariant when unknown
    accountColorRole,               // int: the account's colour index
    accountLineRole,                // QString: the address shown in the combined view, else empty
    combinedRole,                   // bool: the list holds several accounts' rows (every row)
    openedRole,                     // bool: one of the conversation's messages is in the reader
    focusedRole,                    // bool: the list's keyboard focus is on the row
    pendingRole,                    // bool: a change of the latest message is on its way
    loadingMoreRole,                // bool, on the "Load more" row: more are loading
};

// What a key pressed on a conversation row asks for, whichever layout shows the row: S stars or
// unstars, U marks read, Shift+U unread, Delete moves to Trash, the menu key and Shift+F10 open the
// row's actions.
enum class RowKeyAction { none, toggleStar, markRead, markUnread, trash, menu };

inline RowKeyAction rowKeyAction(int key, Qt::KeyboardModifiers modifiers) {
    const Qt::KeyboardModifiers mods = modifiers & ~Qt::KeypadModifier;
    if (mods == Qt::NoModifier) {
        switch (key) {
        case Qt::Key_S:
            return RowKeyAction::toggleStar;
        case Qt::Key_U:
            return RowKeyAction::markRead;
        case Qt::Key_Delete:
            return RowKeyAction::trash;
        case Qt::Key_Menu:
            return RowKeyAction::menu;
        default:
            return RowKeyAction::none;
        }
    }
    if (mods == Qt::ShiftModifier && key == Qt::Key_U)
        return RowKeyAction::markUnread;
    if (mods == Qt::ShiftModifier && key == Qt::Key_F10)
        return RowKeyAction::menu;
    return RowKeyAction::none;
}

inline RowKind rowKind(const QModelIndex& index) {
    return RowKind(index.data(rowKindRole).toInt());
}

// The conversation shown by a row; nothing for other rows and invalid indexes.
inline std::optional<model::ThreadPreview> threadAt(const QModelIndex& index) {
    if (!index.isValid() || rowKind(index) != RowKind::conversation)
        return std::nullopt;
    auto messages = index.data(messagesRole).value<QList<model::MessageSummary>>();
    if (messages.isEmpty())
        return std::nullopt;
    return model::ThreadPreview(std::move(messages));
}

} // namespace vostel::ui
