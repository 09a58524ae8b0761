// Counting pixels of a colour in a rendered widget.
#pragma once

#include <QColor>
#include <QImage>

#include <cstdlib>

namespace vostel::test {

// Pixels whose red, green and blue each lie within `tolerance` of `colour`.
inline int pixelsNear(const QImage& image, QRgb colour, int tolerance = 0) {
    const QColor want = QColor::fromRgb(colour);
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            n += std::abs(c.red() - want.red()) <= tolerance && std::abs(c.green() - want.green()) <= tolerance &&
                 std::abs(c.blue() - want.blue()) <= tolerance;
        }
    return n;
}

} // namespace vostel::test
