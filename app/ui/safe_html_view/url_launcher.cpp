/*
 * Sends a web address over the engine channel and reports whether it was taken. One process-wide
 * launcher serves the callers: setUrlLauncher replaces it, urlLauncher hands it out, and the
 * placeholder used until then fails each launch.
 */
#include "url_launcher.h"

#include "engine/plugin_registrar.h"

#include <stdexcept>

namespace vostel::ui {

namespace {

class MissingLauncher : public UrlLauncher {
public:
    QCoro::Task<bool> launch(QUrl) override {
        throw std::runtime_error("no URL launcher is installed");
        // The co_return makes this function a coroutine, so the exception is kept in the task and
        // reaches the caller at co_await, not at the call.
        co_return false;
    }
};

std::shared_ptr<UrlLauncher>& slot() {
    static std::shared_ptr<UrlLauncher> launcher = std::make_shared<MissingLauncher>();
    return launcher;
}

} // namespace

ChannelUrlLauncher::ChannelUrlLauncher(engine::MessengerEndpoint* appSide)
    : _channel(appSide, QString::fromLatin1(engine::urlLauncherChannel)) {}

QCoro::Task<bool> ChannelUrlLauncher::launch(QUrl url) {
    engine::EncodableMap argument;
    argument.emplace_back(engine::EncodableValue("url"),
                          engine::EncodableValue(url.toString(QUrl::FullyEncoded).toStdString()));
    auto calling = _channel.invokeMethod("launch", engine::EncodableValue(std::move(argument)));
    const engine::ChannelResult result = co_await std::move(calling);
    // An error reply, a missing plug-in or an unreadable answer is a failed launch, not a "no".
    if (!result.ok())
        throw std::runtime_error("the URL launcher did not answer");
    const bool* opened = result.value.get<bool>();
    if (!opened)
        throw std::runtime_error("the URL launcher answered without a result");
    co_return *opened;
}

void setUrlLauncher(std::shared_ptr<UrlLauncher> launcher) {
    // Null puts the failing launcher back, so the slot stays filled and callers need no null
    // check.
    slot() = launcher ? std::move(launcher) : std::make_shared<MissingLauncher>();
}

std::shared_ptr<UrlLauncher> urlLauncher() {
    return slot();
}

} // namespace vostel::ui
