/*
 * Builds one message body in a temporary window, times the work up to the first painted frame,
 * then walks the finished document to fill the report. Plain text goes straight into a
 * DocumentView, while HTML must pass the sanitizer before a SafeHtmlView is created.
 */
#include "render_probe.h"

#include "app/model/mail_models.h"
#include "app/services/safe_html/safe_html.h"
#include "app/ui/safe_html_view/safe_html_view.h"

#include <QElapsedTimer>
#include <QTextBlock>
#include <QTextDocument>
#include <QVBoxLayout>

namespace vostel::ui {

namespace {

void describe(const DocumentView& view, RenderReport& report) {
    for (QTextBlock b = view.document()->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            // Formatting changes split one link into several fragments, so a target equal to the
            // last one recorded is skipped: A, A, B, A gives A, B, A.
            const QTextCharFormat f = it.fragment().charFormat();
            if (f.isImageFormat())
                ++report.images;
            else if (!f.anchorHref().isEmpty() &&
                     (report.anchors.isEmpty() || report.anchors.last() != f.anchorHref()))
                report.anchors << f.anchorHref();
        }
    report.resources = view.resourceRequests();
}

} // namespace

RenderReport renderOffscreen(const QString& body, bool plainText, int width) {
    RenderReport report;
    QElapsedTimer timer;
    timer.start();
    // A page like the reader's: the view in a column of a window, shown, then its first frame.
    QWidget page;
    page.resize(width, 900);
    auto* column = new QVBoxLayout(&page);
    column->setContentsMargins(0, 0, 0, 0);
    DocumentView* view = nullptr;
    if (plainText) {
        view = new DocumentView(&page);
        view->showPlainText(body, SafeHtmlView::textPixels, SafeHtmlView::lineHeightPercent);
    } else {
        QString safe;
        try {
            safe = services::sanitizeMailHtml(body).html();
        } catch (const model::MailFailure& failure) {
            report.refused = failure.message();
            // A refusal leaves the counts at zero, and the time covers no view or painting.
            report.ms = double(timer.nsecsElapsed()) / 1e6;
            return report;
        }
        view = new SafeHtmlView(safe, &page);
    }
    column->addWidget(view);
    column->addStretch(1);
    page.show();
    (void)page.grab();
    report.ms = double(timer.nsecsElapsed()) / 1e6;
    // Read after the clock stops, so this walk adds nothing to ms, and after the grab, so requests
    // made while painting count.
    describe(*view, report);
    page.hide();
    return report;
}

} // namespace vostel::ui
