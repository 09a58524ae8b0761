#include "view_controller.h"

#include "app_entry_abi.h"
#include "startup_trace.h"

#include <QChildEvent>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

namespace vostel::engine {

EngineView::EngineView(QWidget* parent) : QWidget(parent) {
    setAutoFillBackground(true);
    setFocusPolicy(Qt::NoFocus);
    QTimer::singleShot(contentWait, this, [this]() {
        _waitedForContent = true;
        scheduleFrame();
    });
}

bool EngineView::hasContent() const {
    return findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly) != nullptr;
}

bool EngineView::event(QEvent* event) {
    // The root view arrives: draw the first frame once it is built (the event comes while its
    // constructor runs; the frame is drawn from the event loop).
    if (event->type() == QEvent::ChildAdded && static_cast<QChildEvent*>(event)->child()->isWidgetType())
        scheduleFrame();
    return QWidget::event(event);
}

void EngineView::onNextFrame(std::function<void()> callback) {
    _nextFrame.push_back(std::move(callback));
    scheduleFrame();
}

void EngineView::scheduleFrame() {
    if (_frameScheduled)
        return;
    _frameScheduled = true;
    // A hidden window gets no paint events, yet the host shows its window only after the first
    // frame: so the frame is drawn off screen once when nothing is visible yet, with the root view
    // in it (laid out, polished and painted once, so the first frame on screen is quick and whole).
    QTimer::singleShot(0, this, [this]() {
        _frameScheduled = false;
        if (_nextFrame.empty())
            return;
        if (isVisible()) {
            update();
            return;
        }
        if (!hasContent() && !_waitedForContent)
            return; // drawn when the root view arrives
        if (QWidget* top = window(); top && top->layout())
            top->layout()->activate();
        startupMark("first frame drawing");
        QImage image(size().expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
        render(&image);
    });
}

void EngineView::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    ++_frames;
    if (_frames == 1)
        startupMark("first frame painted");
    if (_nextFrame.empty())
        return;
    auto callbacks = std::move(_nextFrame);
    _nextFrame.clear();
    // After the paint has finished, not inside it.
    QTimer::singleShot(0, this, [callbacks = std::move(callbacks)]() {
        for (const auto& cb : callbacks)
            cb();
    });
}

ViewController::ViewController(QWidget* window, QStringList arguments, QObject* parent)
    : QObject(parent), _arguments(std::move(arguments)), _messenger(new Messenger(this)),
      _view(new EngineView(window)), _registrar(_messenger->hostSide()) {
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(_view);
}

ViewController::~ViewController() = default;

QString ViewController::defaultAppLibraryPath() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data/app.so"));
}

bool ViewController::start(const QString& libraryPath, QString* error) {
    startupMark("loading application");
    _library.setFileName(libraryPath);
    if (!_library.load()) {
        if (error)
            *error = _library.errorString();
        return false;
    }
    auto entry = reinterpret_cast<VostelAppEntry>(_library.resolve(vostelAppEntryName));
    if (!entry) {
        if (error)
            *error = QStringLiteral("The application library has no entry");
        return false;
    }
    startupMark("application loaded");
    _utf8Args.clear();
    _argv.clear();
    for (const QString& a : _arguments)
        _utf8Args.push_back(a.toUtf8());
    for (const QByteArray& a : _utf8Args)
        _argv.push_back(a.constData());
    VostelAppContext context{
        vostelAppAbiVersion, static_cast<int>(_argv.size()), _argv.data(), _messenger->appSide(), _view,
        &_registrar};
    const int rc = entry(&context);
    startupMark("application entry returned");
    if (rc != 0) {
        if (error)
            *error = QStringLiteral("The application did not start (%1)").arg(rc);
        return false;
    }
    return true;
}

} // namespace vostel::engine
