/*
 * Decides where the main window opens and keeps that placement in an ini file between runs.
 * Reading yields either a complete, range-checked placement or nothing, and the start decision
 * then tests it against the screens now connected. A placement that fails either step falls back
 * to the default rectangle, shrunk and centred if the first screen is too small for it.
 */
#include "window_geometry.h"

#include "main_window.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace vostel::host {

namespace {

constexpr int maxCoordinate = 32767;
constexpr int minSide = 200;

} // namespace

WindowPlacement startPlacement(const QList<QRect>& screens, const std::optional<WindowPlacement>& saved) {
    if (saved) {
        // One screen must contain the whole saved rectangle; a window that straddled two screens
        // gets the default again.
        for (const QRect& area : screens) {
            if (area.contains(saved->normal))
                return *saved;
        }
    }
    const QRect described(windowX, windowY, windowWidth, windowHeight);
    if (screens.isEmpty())
        return {described, false};
    const QRect area = screens.first();
    if (area.contains(described))
        return {described, false};
    // On a 1600 x 900 area, the 1440 x 940 default becomes 1440 x 900 and is centred to x 80, y 0.
    QRect fitted(0, 0, std::min(windowWidth, area.width()), std::min(windowHeight, area.height()));
    fitted.moveCenter(area.center());
    return {fitted, false};
}

QString defaultPlacementFile() {
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (config.isEmpty())
        return {};
    return QDir(config).filePath(QStringLiteral("vostel-mail/window.ini"));
}

std::optional<WindowPlacement> readPlacement(const QString& path) {
    if (path.isEmpty() || !QFileInfo::exists(path))
        return std::nullopt;
    QSettings file(path, QSettings::IniFormat);
    if (file.status() != QSettings::NoError)
        return std::nullopt;
    int values[4] = {};
    const char* names[4] = {"window/x", "window/y", "window/width", "window/height"};
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        // A missing key reads as an empty string, which toInt rejects, so a partly filled file
        // counts as no placement. Negative positions are allowed, as screens can lie left of or
        // above the primary one.
        values[i] = file.value(QLatin1String(names[i])).toString().toInt(&ok);
        if (!ok || values[i] < -maxCoordinate || values[i] > maxCoordinate)
            return std::nullopt;
    }
    if (values[2] < minSide || values[3] < minSide)
        return std::nullopt;
    const QString maximized = file.value(QStringLiteral("window/maximized")).toString();
    if (maximized != QLatin1String("true") && maximized != QLatin1String("false"))
        return std::nullopt;
    return WindowPlacement{QRect(values[0], values[1], values[2], values[3]),
                           maximized == QLatin1String("true")};
}

bool writePlacement(const QString& path, const WindowPlacement& placement) {
    if (path.isEmpty() || !QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QSettings file(path, QSettings::IniFormat);
    file.setValue(QStringLiteral("window/x"), placement.normal.x());
    file.setValue(QStringLiteral("window/y"), placement.normal.y());
    file.setValue(QStringLiteral("window/width"), placement.normal.width());
    file.setValue(QStringLiteral("window/height"), placement.normal.height());
    file.setValue(QStringLiteral("window/maximized"),
                  placement.maximized ? QStringLiteral("true") : QStringLiteral("false"));
    // setValue only changes values in memory; the write happens here, so the status is meaningful
    // only afterwards.
    file.sync();
    return file.status() == QSettings::NoError;
}

} // namespace vostel::host
