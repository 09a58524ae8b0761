// One message body rendered the way the reader renders it, offscreen, with what it cost and what
// the document ended up holding. The devtool's "render" command, the render benchmark and the
// tests share it, so they measure the same path the reader takes.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace vostel::ui {

struct RenderReport {
    double ms = 0;                  // sanitize (for HTML), build, lay out and paint the first frame
    QStringList anchors;            // the link targets the document holds, in order
    int resources = 0;              // resource requests the renderer made (all answered with nothing)
    int images = 0;                 // image objects in the document
    std::optional<QString> refused; // the sanitizer's text when it refused the HTML
};

// `html` is message HTML as received (it is sanitized first) unless `plainText`, then it is the
// plain body. Needs a QApplication (the offscreen platform serves).
RenderReport renderOffscreen(const QString& body, bool plainText, int width = 720);

} // namespace vostel::ui
