// The view controller: hosts the application's view inside a host window, loads the application
// library from data/ beside the executable, starts its entry and reports the first painted frame.
#pragma once

#include "engine_export.h"
#include "messenger.h"
#include "plugin_registrar.h"

#include <QLibrary>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <vector>

namespace vostel::engine {

// The view widget: fills the window's client area; tells listeners after each paint. Its first
// frame waits for the application's root view (a child widget of the view), so the window shows
// with content; should the application build none, the frame is drawn after `contentWait` anyway
// and the window shows empty (it can still be closed).
class ENGINE_EXPORT EngineView : public QWidget {
    Q_OBJECT
public:
    static constexpr int contentWait = 2000; // ms

    explicit EngineView(QWidget* parent = nullptr);
    void onNextFrame(std::function<void()> callback);
    int framesPainted() const { return _frames; }
    // The application's root view is in the view.
    bool hasContent() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    void scheduleFrame();
    std::vector<std::function<void()>> _nextFrame;
    bool _frameScheduled = false;
    bool _waitedForContent = false;
    int _frames = 0;
};

class ENGINE_EXPORT ViewController : public QObject {
    Q_OBJECT
public:
    ViewController(QWidget* window, QStringList arguments, QObject* parent = nullptr);
    ~ViewController() override;

    // data/app.so beside the running executable.
    static QString defaultAppLibraryPath();

    // Loads the library and calls its entry; false with a reason when it cannot.
    bool start(const QString& libraryPath, QString* error);

    EngineView* view() const { return _view; }
    MessengerEndpoint* hostMessenger() const { return _messenger->hostSide(); }
    PluginRegistrar& registrar() { return _registrar; }
    // Runs once after the next painted frame of the view (the first one when called before start).
    void onNextFrame(std::function<void()> callback) { _view->onNextFrame(std::move(callback)); }

private:
    QStringList _arguments;
    Messenger* _messenger;
    EngineView* _view;
    PluginRegistrar _registrar;
    QLibrary _library;
    std::vector<QByteArray> _utf8Args;
    std::vector<const char*> _argv;
};

} // namespace vostel::engine
