// The safe view behind JSON lines: a message body rendered offscreen as the reader renders it.
#include "devtool.h"

#include "app/ui/safe_html_view/render_probe.h"

namespace vostel::devtool {

namespace {

// Passes one body to the offscreen renderer and reports its time, anchors and counts as JSON. The
// presence of "text" selects plain mode, so it wins when "html" is also given, and a null "text"
// is refused rather than falling back to "html".
Json render(const Json& line) {
    const bool plain = line.contains("text");
    if (!plain && !line.contains("html"))
        throw BadLine("the line needs \"html\" or \"text\"");
    const ui::RenderReport report = ui::renderOffscreen(requireString(line, plain ? "text" : "html"), plain);
    Json anchors = Json::array();
    for (const QString& a : report.anchors)
        anchors.push_back(utf8(a));
    Json out = {
        {"ms", report.ms}, {"anchors", anchors}, {"resources", report.resources}, {"images", report.images}};
    // Added beside the measurements instead of thrown, so the exit status stays unaffected.
    if (report.refused)
        out["error"] = utf8(*report.refused);
    return out;
}

} // namespace

DEVTOOL_COMMAND("render",
                "{\"id\", \"html\" | \"text\"} -> {\"id\", \"ms\", \"anchors\", \"resources\", \"images\"} "
                "(and \"error\" when the sanitizer refuses the HTML)",
                render);

} // namespace vostel::devtool
