// vostel_mail on Linux: start the window with the engine and the application.
#include "main_window.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vostel Mail"));
    QApplication::setDesktopFileName(QStringLiteral("vostel-mail"));

    QStringList arguments = QApplication::arguments();
    arguments.removeFirst();

    vostel::host::MainWindow window(arguments, nullptr);
    QString error;
    if (!window.create(vostel::engine::ViewController::defaultAppLibraryPath(), &error)) {
        std::fprintf(stderr, "vostel_mail: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    QObject::connect(&window, &QWidget::destroyed, &app, &QApplication::quit);
    QApplication::setQuitOnLastWindowClosed(true);
    return app.exec();
}
