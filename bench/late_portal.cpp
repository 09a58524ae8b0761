// Bench helper: a desktop portal on the session bus that answers the colour-scheme read only after
// a delay, like a portal that is still being started. Usage: late_portal DELAY_MS [SCHEME]
// (SCHEME 1 dark, 2 light; default 1). Prints "ready" once it serves; runs until killed.
#include "tests/support/late_portal.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int delayMs = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 0;
    const uint scheme = argc > 2 ? QString::fromLocal8Bit(argv[2]).toUInt() : 1;
    vostel::test::LatePortal portal(QDBusConnection::sessionBus(), scheme, delayMs);
    if (!portal.serve()) {
        std::fprintf(stderr, "late_portal: cannot serve on the session bus\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
