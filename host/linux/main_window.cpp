#include "main_window.h"

#include "core/start_message.h"
#include "startup_trace.h"
#include "window_activation.h"
#include "window_geometry.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QScreen>
#include <QTimer>

#include <xcb/xcb.h>

#include <cstring>

namespace vostel::host {

MainWindow::MainWindow(QStringList arguments, SecretFiles* files)
    : _files(files), _controller(new engine::ViewController(this, std::move(arguments), this)) {
    setWindowTitle(QStringLiteral("Vostel Mail"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    // Logical pixels: Qt applies the screen's scale factor itself.
    setGeometry(windowX, windowY, windowWidth, windowHeight);
    // Ctrl+Q from any of the window's own windows, its dialogs and the composer included (a
    // shortcut would be shadowed by a modal dialog).
    qApp->installEventFilter(this);
}

MainWindow::~MainWindow() {
    qApp->removeEventFilter(this);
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
        if (_startMaximized)
            showMaximized();
        else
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

void MainWindow::usePlacementFile(const QString& path) {
    _placementFile = path;
    QList<QRect> screens;
    if (QScreen* primary = QGuiApplication::primaryScreen())
        screens << primary->availableGeometry();
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen != QGuiApplication::primaryScreen())
            screens << screen->availableGeometry();
    }
    const WindowPlacement placement = startPlacement(screens, readPlacement(path));
    setGeometry(placement.normal);
    _startMaximized = placement.maximized;
}

void MainWindow::requestClose() {
    if (_closed)
        return;
    if (_closeApproved || !_appReady || !_channel) {
        close();
        return;
    }
    _channel->notify("closeRequested");
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // Ctrl+Q itself, not the platform's Quit binding: some platform themes have none.
    const auto isCtrlQ = [](const QKeyEvent* key) {
        return key->key() == Qt::Key_Q && (key->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier;
    };
    if (event->type() == QEvent::KeyPress && isCtrlQ(static_cast<QKeyEvent*>(event))) {
        // Its own windows: this one and the dialogs whose parent chain leads here.
        for (auto* widget = qobject_cast<QWidget*>(watched); widget; widget = widget->parentWidget()) {
            if (widget != this)
                continue;
            requestClose();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool MainWindow::nativeEvent(const QByteArray& eventType, void* message, qintptr* result) {
    // The toolkit drops the window manager's close request for a window that a modal dialog
    // blocks, so with the composer open the close button did nothing: it is taken here instead and
    // runs the same close guards (the composer then asks to keep or leave).
    if (eventType != "xcb_generic_event_t" || !QApplication::activeModalWidget())
        return QWidget::nativeEvent(eventType, message, result);
    const auto* generic = static_cast<const xcb_generic_event_t*>(message);
    if ((generic->response_type & 0x7F) != XCB_CLIENT_MESSAGE)
        return false;
    const auto* client = static_cast<const xcb_client_message_event_t*>(message);
    if (_protocolsAtom == 0) {
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
        if (!connection)
            return false;
        auto intern = [connection](const char* name) -> unsigned int {
            auto cookie = xcb_intern_atom(connection, 1, static_cast<uint16_t>(std::strlen(name)), name);
            xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
            const unsigned int atom = reply ? reply->atom : 0;
            std::free(reply);
            return atom;
        };
        _protocolsAtom = intern("WM_PROTOCOLS");
        _deleteWindowAtom = intern("WM_DELETE_WINDOW");
    }
    if (client->format == 32 && client->type == _protocolsAtom &&
        client->data.data32[0] == _deleteWindowAtom && client->window == static_cast<xcb_window_t>(winId())) {
        requestClose();
        return true;
    }
    return false;
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (_closeApproved || !_appReady || !_channel) {
        event->accept();
        if (!_closed) {
            _closed = true;
            if (!_placementFile.isEmpty() && _shown)
                writePlacement(_placementFile, {normalGeometry(), isMaximized()});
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
