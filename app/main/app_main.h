// Application start: builds the services, announces "ready" to the host and shows the root view.
#pragma once

#include <QStringList>

class QWidget;
namespace vostel::engine {
class MessengerEndpoint;
}

namespace vostel::app {

inline constexpr const char* hostChannelName = "vostel.mail/windows";

void startApplication(const QStringList& arguments, engine::MessengerEndpoint* messenger, QWidget* view);

} // namespace vostel::app
