// The floor for first frame and memory: a bare Qt Widgets program that opens one window of the
// client's first size with one label, nothing else.
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Bare window"));
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Hello"), &window), 0, Qt::AlignCenter);
    window.setGeometry(80, 60, 1440, 940);
    window.show();
    return app.exec();
}
