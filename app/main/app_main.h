// Application start: builds the service graph once in its fixed order, announces "ready" to the host
// and starts the root view; owns the close sequence the host triggers with "closeRequested".
#pragma once

#include <QCoroTask>
#include <QStringList>

#include <functional>

#include <optional>

class QWidget;
namespace vostel::engine {
class MessengerEndpoint;
}
namespace vostel::ui {
struct MailHomeSurfaces;
}

namespace vostel::app {

inline constexpr const char* hostChannelName = "vostel.mail/windows";

void startApplication(const QStringList& arguments, engine::MessengerEndpoint* messenger, QWidget* view);

// The first argument whose lower-cased text starts with "mailto:", unchanged.
std::optional<QString> initialMailto(const QStringList& arguments);

// The steps of the close sequence, in the order they run.
struct CloseSteps {
    std::function<QCoro::Task<bool>()> mayClose;    // the close guards, newest first
    std::function<QCoro::Task<void>()> closeAlerts; // the alert scheduler
    std::function<QCoro::Task<void>()> closeMail;   // every mailbox session
    std::function<void()> closeAdmission;           // every webmail session (synchronous)
    std::function<QCoro::Task<void>()> closeWindow; // asks the host to close the window
};
// A veto ends it quietly; a failing step ends it there and the failure goes to the caller.
QCoro::Task<void> runCloseSequence(CloseSteps steps);

// The screen modules that the home screen opens (workspace, compact layout, composer).
ui::MailHomeSurfaces screenSurfaces();

} // namespace vostel::app
