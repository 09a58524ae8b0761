// The controller's rows and list state handed to a conversation list model (both layouts' lists).
#include "mail_home.h"

#include "app/state/mail_controller.h"
#include "app/ui/mail_widgets/conversation_list_model.h"

namespace vostel::ui {

// shownList belongs to the caller and remembers which list this model last got.
void followController(ConversationListModel& rows, const state::MailController& c, QString& shownList) {
    ConversationListModel::State state;
    state.combined = !c.activeAccountId() && c.accounts().size() >= 2;
    state.hasMore = c.hasMore();
    state.loadingMore = c.loadingMore();
    if (const auto& opened = c.openedSummary())
        state.opened = opened->key();
    state.pending = c.pendingKeys();
    rows.setAccounts(c.accounts());
    // NUL characters separate account, folder, filter and search, so two neighbouring parts cannot
    // run together; an asterisk stands for all inboxes.
    const QChar nul(0);
    const QString list = c.activeAccountId().value_or(QStringLiteral("*")) + nul + c.folderPath() + nul +
                         QString::number(int(c.filter())) + nul + c.query();
    // Another list resets the rows; the same list, for instance with new mail, goes through
    // setThreads instead.
    if (list != shownList) {
        shownList = list;
        rows.setState(std::move(state));
        rows.resetThreads(c.threads());
    } else {
        rows.setThreads(c.threads());
        rows.setState(std::move(state));
    }
}

} // namespace vostel::ui
