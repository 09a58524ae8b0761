// Screenshots for a person to look at: a widget's picture must show something (more than a few flat
// colours); with VOSTEL_SCREENSHOT_DIR set it is also written there as <name>.png.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QSet>
#include <QWidget>

namespace vostel::test {

inline void saveScreenshot(QWidget* w, const QString& name, int minColours = 4) {
    const QImage image = w->grab().toImage();
    ASSERT_FALSE(image.isNull()) << name.toStdString();
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 7)
        for (int x = 0; x < image.width(); x += 7)
            colours.insert(image.pixel(x, y));
    EXPECT_GE(colours.size(), minColours) << name.toStdString();
    const QString dir = qEnvironmentVariable("VOSTEL_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        QDir().mkpath(dir);
        image.save(QDir(dir).filePath(name + QStringLiteral(".png")));
    }
}

} // namespace vostel::test
