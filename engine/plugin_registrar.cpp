/*
 * Lets the application have a web address opened on the host through a "launch" method call.
 * Registration picks an opener (the one given, xdg-open, or the desktop services) and brings it to
 * the asynchronous form, so the plugin deals with one shape only. The plugin checks the argument
 * and the scheme, calls the opener and replies when the opener reports back. The process-based
 * opener is driven by signals and a timer and so needs a running event loop.
 */
#include "plugin_registrar.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <memory>

namespace vostel::engine {

void openWithProgram(const QString& program, const QUrl& url, std::function<void(bool)> done,
                     int patienceMs) {
    // Has no parent and frees itself: after finishing, or after a failed start, when finished is
    // not emitted. deleteLater is used because both handlers run inside the object's own signals.
    auto* process = new QProcess;
    process->setProgram(program);
    process->setArguments({url.toString(QUrl::FullyEncoded)});
    process->setStandardInputFile(QProcess::nullDevice());
    // The exit, the failed start and the timer share this one function, and std::exchange empties
    // it at first use. With a patience of 5000 ms and an exit code of 3 after 8000 ms, the caller
    // hears true at 5000 ms; the later exit only frees the process.
    auto answer = std::make_shared<std::function<void(bool)>>(std::move(done));
    const auto once = [answer](bool opened) {
        if (auto f = std::exchange(*answer, nullptr))
            f(opened);
    };
    QObject::connect(process, &QProcess::finished, process,
                     [process, once](int code, QProcess::ExitStatus status) {
                         once(status == QProcess::NormalExit && code == 0);
                         process->deleteLater();
                     });
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [process, once](QProcess::ProcessError error) {
                         // Other errors are left alone here: a crash, for example, is also
                         // reported through finished, where its exit status gives false.
                         if (error == QProcess::FailedToStart) {
                             once(false);
                             process->deleteLater();
                         }
                     });
    // Still running: it handed the address on and stays as the browser; it runs on by itself.
    QTimer::singleShot(patienceMs, process, [once] { once(true); });
    // Comes after the connections because a failed start can be signalled from within start()
    // itself.
    process->start();
}

void UrlLauncherPlugin::registerWith(PluginRegistrar& registrar, Opener opener) {
    if (opener) {
        // Adapts a synchronous opener: done runs before the wrapper returns, so the reply goes out
        // during the call.
        registerWith(registrar, AsyncOpener([opener = std::move(opener)](const QUrl& url,
                                                                         std::function<void(bool)> done) {
                         done(opener(url));
                     }));
        return;
    }
#ifdef Q_OS_LINUX
    // Looked up once at registration and captured as a path. When nothing is found, control falls
    // through to the desktop services below.
    const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (!xdgOpen.isEmpty()) {
        registerWith(registrar, AsyncOpener([xdgOpen](const QUrl& url, std::function<void(bool)> done) {
                         openWithProgram(xdgOpen, url, std::move(done));
                     }));
        return;
    }
#endif
    registerWith(registrar, AsyncOpener([](const QUrl& url, std::function<void(bool)> done) {
                     done(QDesktopServices::openUrl(url));
                 }));
}

void UrlLauncherPlugin::registerWith(PluginRegistrar& registrar, AsyncOpener opener) {
    // The plugin's handler captures its address, so the object lives on the heap; growth of the
    // registrar's vector moves only the pointer.
    registrar.addPlugin(std::make_unique<UrlLauncherPlugin>(registrar.messenger(), std::move(opener)));
}

UrlLauncherPlugin::UrlLauncherPlugin(MessengerEndpoint* endpoint, AsyncOpener opener)
    : _channel(endpoint, QString::fromLatin1(urlLauncherChannel)), _opener(std::move(opener)) {
    _channel.setMethodCallHandler([this](const MethodCall& call, std::function<void(MethodReply)> reply) {
        if (call.method != "launch") {
            reply(MethodReply::notImplemented());
            return;
        }
        // A non-map argument, a missing key and a non-text value all end as a null text, and so
        // share one error reply.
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
        // The reply function moves into the callback, so an opener may answer long after this
        // handler has returned. A refusal by the opener is still a success reply, carrying false;
        // error replies are kept for bad arguments.
        _opener(parsed, [reply = std::move(reply)](bool opened) {
            reply(MethodReply::success(EncodableValue(opened)));
        });
    });
}

} // namespace vostel::engine
