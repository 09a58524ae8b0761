// Measuring rendered widgets: pixels of a colour, the distance between lines of text.
#pragma once

#include <QAbstractTextDocumentLayout>
#include <QColor>
#include <QImage>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>

#include <cstdlib>

namespace vostel::test {

// Pixels whose red, green and blue each lie within `tolerance` of `colour`.
inline int pixelsNear(const QImage& image, QRgb colour, int tolerance = 0) {
    const QColor want = QColor::fromRgb(colour);
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            n += std::abs(c.red() - want.red()) <= tolerance &&
                 std::abs(c.green() - want.green()) <= tolerance &&
                 std::abs(c.blue() - want.blue()) <= tolerance;
        }
    return n;
}

// How far apart the first two lines of a text view are drawn: inside its first block when that has
// two lines, else from the first block to the second (blocks without margins, such as plain text).
inline double lineDistance(const QTextEdit* view) {
    const QTextBlock first = view->document()->begin();
    if (first.layout() && first.layout()->lineCount() >= 2)
        return first.layout()->lineAt(1).position().y() - first.layout()->lineAt(0).position().y();
    const auto* layout = view->document()->documentLayout();
    return layout->blockBoundingRect(first.next()).top() - layout->blockBoundingRect(first).top();
}

} // namespace vostel::test
