#include "main_window.h"

#include "startup_trace.h"

#include <QCloseEvent>
#include <QTimer>

namespace vostel::host {

MainWindow::MainWindow(QStringList arguments, SecretFiles* files)
    : _files(files), _controller(new engine::ViewController(this, std::move(arguments), this)) {
    setWindowTitle(QStringLiteral("Vostel Mail"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    // Logical pixels: Qt applies the screen's scale factor itself.
    setGeometry(windowX, windowY, windowWidth, windowHeight);
}

MainWindow::~MainWindow() {
    if (_channel)
        _channel->setMethodCallHandler({});
}

bool MainWindow::create(const QString& appLibraryPath, QString* error) {
    engine::UrlLauncherPlugin::registerWith(_controller->registrar());
    _channel = std::make_unique<engine::MethodChannel>(_controller->hostMessenger(),
                                                       QString::fromLatin1(hostChannelName));
    _channel->setMethodCallHandler(
        [this](const engine::MethodCall& call, std::function<void(engine::MethodReply)> reply) {
            handleHostCall(call, *this, _files, reply);
        });
    _controller->onNextFrame([this]() {
        _shown = true;
        showNormal();
        raise();
        activateWindow();
        _controller->view()->setFocus();
        engine::startupMark("window shown");
        Q_EMIT firstFrameShown();
    });
    return _controller->start(appLibraryPath, error);
}

void MainWindow::showAndActivate() {
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::raiseForSecondStart() {
    if (_shown && !_closed)
        showAndActivate();
}

void MainWindow::postClose() {
    QTimer::singleShot(0, this, [this]() { close(); });
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (_closeApproved || !_appReady || !_channel) {
        event->accept();
        if (!_closed) {
            _closed = true;
            // No call may reach a window that is gone.
            if (_channel)
                _channel->setMethodCallHandler({});
            _channel.reset();
            Q_EMIT closed();
        }
        return;
    }
    event->ignore();
    _channel->notify("closeRequested");
}

} // namespace vostel::host
