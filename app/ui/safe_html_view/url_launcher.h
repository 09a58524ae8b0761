// Opening a web address in the user's browser. The application reaches the host's URL-launcher
// plug-in over its engine channel; tests put in launchers of their own.
#pragma once

#include "engine/method_channel.h"

#include <QCoroTask>
#include <QUrl>

#include <memory>

namespace vostel::ui {

class UrlLauncher {
public:
    virtual ~UrlLauncher() = default;
    // True when the browser took the address, false when the launcher declined it; throws when the
    // launch itself failed.
    virtual QCoro::Task<bool> launch(QUrl url) = 0;
};

// "launch" with {"url": text} on the plug-in's channel, from the application's end of the messenger.
class ChannelUrlLauncher : public UrlLauncher {
public:
    explicit ChannelUrlLauncher(engine::MessengerEndpoint* appSide);
    QCoro::Task<bool> launch(QUrl url) override;

private:
    engine::MethodChannel _channel;
};

// The launcher views use unless given one; without one set, every launch fails.
void setUrlLauncher(std::shared_ptr<UrlLauncher> launcher);
std::shared_ptr<UrlLauncher> urlLauncher();

} // namespace vostel::ui
