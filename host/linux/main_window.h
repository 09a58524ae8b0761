// The Linux main window: hosts the engine view, serves the host channel and keeps the close protocol
// (before "ready" a close destroys the window; after it, the application decides).
#pragma once

#include "core/host_channel_handler.h"
#include "method_channel.h"
#include "view_controller.h"

#include <QWidget>

#include <memory>
#include <optional>
#include <string>

namespace vostel::host {

inline constexpr int windowX = 80;
inline constexpr int windowY = 60;
inline constexpr int windowWidth = 1440;
inline constexpr int windowHeight = 940;

class MainWindow : public QWidget, public HostWindow {
    Q_OBJECT
public:
    MainWindow(QStringList arguments, SecretFiles* files);
    ~MainWindow() override;

    // Creates the engine, loads the application and installs the channel; false on failure.
    bool create(const QString& appLibraryPath, QString* error);

    bool appReady() const { return _appReady; }
    bool closeApproved() const { return _closeApproved; }
    engine::ViewController* viewController() const { return _controller; }

    void setAppReady() override;
    void setCloseApproved() override { _closeApproved = true; }
    void showAndActivate() override;
    void postClose() override;

    void activateWithToken(const std::string& activationToken) override;

    // A later start of the program asks for the window: restored and raised once it has been
    // shown (before its first frame there is nothing to raise yet, and the first show takes the
    // focus), and a mail link among its arguments, or the compose switch, goes to the
    // application as a "mailTo" call, held until the application is ready.
    void openForLaterStart(const QStringList& arguments, const QString& activationToken);

    // Opens where the user left the window (from `path`, when it still fits a connected screen) or
    // fitted to the screen, and writes the window's place back to `path` when it closes.
    void usePlacementFile(const QString& path);

    // A close request from the user (the window's close button, Ctrl+Q, a close of the window
    // while one of its dialogs is open): before "ready" the window closes at once, after it the
    // application runs its close guards and decides.
    void requestClose();

Q_SIGNALS:
    void firstFrameShown();
    // The close went through: the window is gone for good and the channel closed.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    SecretFiles* _files;
    engine::ViewController* _controller;
    std::unique_ptr<engine::MethodChannel> _channel;
    bool _closeApproved = false;
    bool _appReady = false;
    bool _shown = false;
    bool _closed = false;
    std::optional<std::string> _heldLink;
    QString _placementFile;
    bool _startMaximized = false;
    unsigned int _protocolsAtom = 0;
    unsigned int _deleteWindowAtom = 0;
};

} // namespace vostel::host
