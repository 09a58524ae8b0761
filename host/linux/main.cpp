// vostel_mail on Linux. Start order: read the arguments; the storage self-test switch wins over
// everything and runs before any window or lock exists; otherwise take the per-user, per-session
// instance lock (a later start only raises the first window and ends), then create the window
// with the engine and the application, which is shown at its first frame.
#include "core/start_arguments.h"
#include "core/start_message.h"
#include "display_check.h"
#include "main_window.h"
#include "secret_file_store.h"
#include "secret_self_test.h"
#include "single_instance.h"
#include "startup_trace.h"
#include "window_geometry.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace vostel::host;

namespace {

// Installed: the application library in the private library folder, found from the binary's own
// place (so any prefix works). In the build tree: data/app.so beside the binary.
QString appLibraryPath() {
#ifdef VOSTEL_INSTALLED_APP_LIBRARY
    const QString installed = QDir::cleanPath(
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral(VOSTEL_INSTALLED_APP_LIBRARY)));
    if (QFileInfo::exists(installed))
        return installed;
#endif
    return vostel::engine::ViewController::defaultAppLibraryPath();
}

int runSelfTest(const std::string& reportPath) {
    const std::optional<std::string> dataHome = SecretFileStore::userDataHome();
    if (!dataHome)
        return exitFailure;
    SecretFileStore store(*dataHome);
    return runSecretSelfTest(reportPath, store);
}

} // namespace

int main(int argc, char** argv) {
    vostel::engine::startupMark("host main");
    const StartPlan plan = planStart(std::vector<std::string>(argv + 1, argv + argc));
    switch (plan.mode) {
    case StartPlan::Mode::InvalidSelfTest:
        return exitFailure;
    case StartPlan::Mode::SelfTest:
        return runSelfTest(plan.selfTestReport);
    case StartPlan::Mode::Normal:
        break;
    }

    const QString runtimeDir = SingleInstance::defaultRuntimeDir();
    if (runtimeDir.isEmpty())
        return exitFailure;
    SingleInstance instance(runtimeDir, SingleInstance::defaultTag());
    switch (instance.claim()) {
    case SingleInstance::Claim::Failed:
        return exitFailure;
    case SingleInstance::Claim::HeldElsewhere:
        // The running instance opens the link (or the composer) and takes the focus.
        instance.notifyRunning(SingleInstance::thisStart(plan.arguments));
        return exitSuccess;
    case SingleInstance::Claim::Acquired:
        break;
    }

    if (const std::optional<std::string> missing = missingDisplay()) {
        std::fprintf(stderr, "vostel_mail: %s\n", missing->c_str());
        return exitFailure;
    }

    // The application identity: desktop file, Wayland app id and X11 WM_CLASS "vostel-mail".
    QApplication::setApplicationName(QStringLiteral("vostel-mail"));
    QApplication::setDesktopFileName(QStringLiteral("vostel-mail"));
    // Every argument belongs to the application; Qt reads no options from the command line, so a
    // link handed over by a browser can never act as a toolkit switch. Qt only gets the X11
    // instance name, so both halves of WM_CLASS read "vostel-mail".
    char nameSwitch[] = "-name";
    char instanceName[] = "vostel-mail";
    int qtArgc = 3;
    char* qtArgv[] = {argv[0], nameSwitch, instanceName, nullptr};
    QApplication app(qtArgc, qtArgv);
    QApplication::setQuitOnLastWindowClosed(false);
    // The installed theme's icon when there is one, else the mark built into the program.
    QApplication::setWindowIcon(
        QIcon::fromTheme(QStringLiteral("vostel-mail"), QIcon(QStringLiteral(":/host/vostel-mail.svg"))));
    vostel::engine::startupMark("toolkit ready");

    std::unique_ptr<SecretFileStore> store;
    if (const std::optional<std::string> dataHome = SecretFileStore::userDataHome())
        store = std::make_unique<SecretFileStore>(*dataHome);

    QStringList arguments;
    for (const std::string& arg : applicationArguments(plan.arguments))
        arguments << QString::fromStdString(arg);

    MainWindow window(arguments, store.get());
    window.usePlacementFile(defaultPlacementFile());
    QObject::connect(
        &window, &MainWindow::closed, &app, []() { QCoreApplication::exit(exitSuccess); },
        Qt::QueuedConnection);
    QString error;
    if (!window.create(appLibraryPath(), &error)) {
        std::fprintf(stderr, "vostel_mail: %s\n", error.toLocal8Bit().constData());
        return exitFailure;
    }
    QObject::connect(&instance, &SingleInstance::startRequested, &window, &MainWindow::openForLaterStart);
    // Without the socket later starts cannot raise this window, but they still end at the lock.
    instance.listen();
    const int code = app.exec();
    instance.stopListening();
    // The lock stays held until the process ends.
    return code;
}
