#include "plugin_registrar.h"

#include <QDesktopServices>

namespace vostel::engine {

void UrlLauncherPlugin::registerWith(PluginRegistrar& registrar, Opener opener) {
    if (!opener)
        opener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    registrar.addPlugin(std::make_unique<UrlLauncherPlugin>(registrar.messenger(), std::move(opener)));
}

UrlLauncherPlugin::UrlLauncherPlugin(MessengerEndpoint* endpoint, Opener opener)
    : _channel(endpoint, QString::fromLatin1(urlLauncherChannel)), _opener(std::move(opener)) {
    _channel.setMethodCallHandler([this](const MethodCall& call, std::function<void(MethodReply)> reply) {
        if (call.method != "launch") {
            reply(MethodReply::notImplemented());
            return;
        }
        const auto* url = call.argument.find("url");
        const auto* text = url ? url->get<std::string>() : nullptr;
        if (!text) {
            reply(MethodReply::failure("invalid_argument", "A URL text is required"));
            return;
        }
        // Only web addresses leave through here; the application checks its own link rule first.
        QUrl parsed(QString::fromStdString(*text), QUrl::StrictMode);
        const QString scheme = parsed.scheme().toLower();
        if (!parsed.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http"))) {
            reply(MethodReply::failure("invalid_argument", "Only web addresses can be opened"));
            return;
        }
        reply(MethodReply::success(EncodableValue(_opener(parsed))));
    });
}

} // namespace vostel::engine
