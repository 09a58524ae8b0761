// The production engine form on Windows: the project's Qt engine (engine/view_controller.h) hosts
// the application library's root widget in a native Qt window that the host makes the child content
// of its main window. Qt's own window messages arrive through the host's message loop, which also
// drives Qt's timers and posted events. Built only with Qt for Windows (VOSTEL_WINDOWS_QT).
#include "engine_view_controller.h"

#include "messenger.h"
#include "plugin_registrar.h"
#include "view_controller.h"

#include <QApplication>
#include <QByteArray>
#include <QEvent>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <map>
#include <memory>

namespace vostel::host::win {

namespace {

QByteArray toQt(const BinaryMessenger::Bytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

BinaryMessenger::Bytes fromQt(const QByteArray& b) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(b.constData());
    return BinaryMessenger::Bytes(p, p + b.size());
}

// One QApplication for the process, made on first use with the program name only: the arguments
// belong to the application library, which gets them through the engine project.
void ensureApplication() {
    if (QCoreApplication::instance())
        return;
    static int argc = 1;
    static char name[] = "vostel_mail";
    static char* argv[] = {name, nullptr};
    static QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vostel Mail"));
    // The host's message loop runs the process; Qt must not end it when its last window closes.
    QApplication::setQuitOnLastWindowClosed(false);
}

// The host's byte messenger over the engine's host-side endpoint.
class QtMessenger final : public BinaryMessenger {
public:
    explicit QtMessenger(engine::MessengerEndpoint* endpoint) : _endpoint(endpoint) {}

    void send(const std::string& channel, Bytes message, Reply onReply) override {
        engine::MessengerReply reply;
        if (onReply) {
            reply = [onReply](std::optional<QByteArray> bytes) {
                onReply(bytes ? std::optional<Bytes>(fromQt(*bytes)) : std::nullopt);
            };
        }
        _endpoint->send(QString::fromStdString(channel), toQt(message), std::move(reply));
    }

    void setMessageHandler(const std::string& channel, Handler handler) override {
        if (!handler) {
            _endpoint->setMessageHandler(QString::fromStdString(channel), {});
            return;
        }
        _endpoint->setMessageHandler(QString::fromStdString(channel),
                                     [handler](const QByteArray& message, engine::MessengerReply reply) {
                                         handler(fromQt(message), [reply](std::optional<Bytes> bytes) {
                                             reply(bytes ? std::optional<QByteArray>(toQt(*bytes))
                                                         : std::nullopt);
                                         });
                                     });
    }

private:
    engine::MessengerEndpoint* _endpoint;
};

class QtRegistrar final : public EnginePluginRegistrar {
public:
    QtRegistrar(engine::PluginRegistrar& registrar, BinaryMessenger& messenger)
        : _registrar(registrar), _messenger(messenger) {}
    BinaryMessenger& messenger() override { return _messenger; }
    engine::PluginRegistrar& engineRegistrar() { return _registrar; }

private:
    engine::PluginRegistrar& _registrar;
    BinaryMessenger& _messenger;
};

class QtViewController final : public EngineViewController {
public:
    QtViewController(int width, int height, const EngineProject& project) {
        ensureApplication();
        _container = std::make_unique<QWidget>(nullptr, Qt::FramelessWindowHint);
        _container->setAttribute(Qt::WA_NativeWindow);
        QStringList arguments;
        for (const std::string& a : project.entrypointArguments)
            arguments << QString::fromUtf8(a.data(), static_cast<qsizetype>(a.size()));
        _controller = std::make_unique<engine::ViewController>(_container.get(), arguments);
        _messenger = std::make_unique<QtMessenger>(_controller->hostMessenger());

        // A child window from the start, so it never shows as a window of its own; the host
        // re-parents it into the main window and sizes it to the client area.
        _view = reinterpret_cast<HWND>(_container->winId());
        LONG_PTR style = ::GetWindowLongPtrW(_view, GWL_STYLE);
        style &= ~static_cast<LONG_PTR>(WS_POPUP | WS_CAPTION | WS_THICKFRAME | WS_SYSMENU);
        ::SetWindowLongPtrW(_view, GWL_STYLE, style | WS_CHILD);
        ::SetParent(_view, HWND_MESSAGE);
        ::MoveWindow(_view, 0, 0, width, height, FALSE);

        QString error;
        _engineRunning = _controller->start(QString::fromStdWString(project.applicationLibraryPath), &error);
        if (_engineRunning)
            _container->show();
    }

    ~QtViewController() override {
        _registrars.clear();
        _messenger.reset();
        _controller.reset();
        _container.reset();
    }

    bool hasEngine() const override { return _engineRunning; }
    bool hasView() const override { return _view != nullptr; }
    HWND viewWindow() const override { return _view; }

    // Qt receives its own window's messages; the top-level window's are not for it.
    std::optional<LRESULT> handleTopLevelWindowProc(HWND, UINT, WPARAM, LPARAM) override {
        return std::nullopt;
    }

    // WM_FONTCHANGE goes to top-level windows only; the view hears of it from here.
    void reloadSystemFonts() override {
        QCoreApplication::postEvent(qApp, new QEvent(QEvent::ApplicationFontChange));
    }

    void setNextFrameCallback(std::function<void()> callback) override {
        _controller->onNextFrame(std::move(callback));
    }

    void forceRedraw() override { _controller->view()->update(); }

    EnginePluginRegistrar* registrarForPlugin(const std::string& pluginName) override {
        auto& slot = _registrars[pluginName];
        if (!slot)
            slot = std::make_unique<QtRegistrar>(_controller->registrar(), *_messenger);
        return slot.get();
    }

    BinaryMessenger& messenger() override { return *_messenger; }

private:
    std::unique_ptr<QWidget> _container;
    std::unique_ptr<engine::ViewController> _controller;
    std::unique_ptr<QtMessenger> _messenger;
    std::map<std::string, std::unique_ptr<QtRegistrar>> _registrars;
    HWND _view = nullptr;
    bool _engineRunning = false;
};

} // namespace

std::unique_ptr<EngineViewController> createEngineViewController(int width, int height,
                                                                 const EngineProject& project) {
    return std::make_unique<QtViewController>(width, height, project);
}

unsigned engineDpiForMonitor(HMONITOR monitor) {
    return systemDpiForMonitor(monitor);
}

// Qt writes through the C runtime's streams, which the host reopened on the new console.
void resyncEngineOutputStreams() {}

// The engine has no secure-storage plug-in of its own: the application keeps its secrets through
// the host channel ("readSecret", "writeSecret", "deleteSecret"), which the host serves itself.
void registerSecureStoragePlugin(EnginePluginRegistrar*) {}

void registerUrlLauncherPlugin(EnginePluginRegistrar* registrar) {
    if (auto* qt = static_cast<QtRegistrar*>(registrar))
        engine::UrlLauncherPlugin::registerWith(qt->engineRegistrar());
}

} // namespace vostel::host::win
