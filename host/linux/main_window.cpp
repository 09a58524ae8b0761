#include "main_window.h"

#include "core/start_message.h"
#include "startup_trace.h"
#include "window_activation.h"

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

void MainWindow::setAppReady() {
    _appReady = true;
    if (_heldLink && _channel)
        _channel->notify("mailTo", engine::EncodableValue(*std::exchange(_heldLink, std::nullopt)));
}

void MainWindow::showAndActivate() {
    activateWithToken({});
}

void MainWindow::activateWithToken(const std::string& activationToken) {
    if (_shown && !_closed)
        activateWindowWithToken(this, QString::fromStdString(activationToken));
}

void MainWindow::openForLaterStart(const QStringList& arguments, const QString& activationToken) {
    if (_closed)
        return;
    std::vector<std::string> args;
    for (const QString& a : arguments)
        args.push_back(a.toStdString());
    if (std::optional<std::string> link = mailLinkOf(args)) {
        if (_appReady && _channel)
            _channel->notify("mailTo", engine::EncodableValue(*link));
        else
            _heldLink = std::move(link); // the latest link wins, like a second click on a link
    }
    activateWithToken(activationToken.toStdString());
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
