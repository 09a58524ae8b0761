// Where the main window opens: the described 1440 × 940 at (80, 60) where that fits the screen's
// available area, else shrunk to it and centred; or the size, position and maximized state the
// user left it in, kept per user in a small settings file and restored only while it still fits a
// connected screen. The file is outside input: anything out of bounds is ignored.
#pragma once

#include <QList>
#include <QRect>
#include <QString>

#include <optional>

namespace vostel::host {

struct WindowPlacement {
    QRect normal; // the window's normal (not maximized) geometry
    bool maximized = false;

    bool operator==(const WindowPlacement&) const = default;
};

// `screens`: the available areas of the connected screens, the primary first. `saved`: what the
// settings file holds, if anything.
WindowPlacement startPlacement(const QList<QRect>& screens, const std::optional<WindowPlacement>& saved);

// $XDG_CONFIG_HOME/vostel-mail/window.ini
QString defaultPlacementFile();
std::optional<WindowPlacement> readPlacement(const QString& path);
// Written whole or not at all.
bool writePlacement(const QString& path, const WindowPlacement& placement);

} // namespace vostel::host
