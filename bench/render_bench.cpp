// The safe view's worst cases against an ordinary newsletter of the same size: sanitize, build,
// lay out and paint the first frame, through the same path as the reader (ui::renderOffscreen).
//
//   newsletter   headings, paragraphs of words, links and a layout table: ordinary mail
//   quotes       29 nested quotes (near the sanitizer's depth limit), the text in the innermost
//   tables       seven nested tables (28 levels), the text in the innermost cell
//   word         one unbroken word
//   cells        a table of 700 cells
//   spans        1,400 sibling spans in one paragraph
//   text         one paragraph of plain words
//
// Each shape at about 100 KB and 1 MB (the sanitizer's input limit). Goal: every shape within 3x
// the newsletter of its size, none over 500 ms at 1 MB.
#include "app/ui/safe_html_view/render_probe.h"

#include <benchmark/benchmark.h>

#include <QApplication>

#include <cstdint>
#include <functional>

namespace {

QString words(qsizetype bytes) {
    static const char* pool[] = {"spring",  "collection", "offer",  "members", "delivery",
                                 "free",    "today",      "design", "quality", "limited",
                                 "edition", "discover",   "season", "weekend"};
    QString out;
    out.reserve(bytes + 16);
    std::uint64_t state = 7;
    while (out.size() < bytes) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        out += QLatin1String(pool[(state >> 33) % (sizeof(pool) / sizeof(*pool))]) + u' ';
    }
    return out;
}

// Filled with words up to `bytes`: `head` + text + `tail`.
QString padded(const QString& head, const QString& tail, qsizetype bytes) {
    return head + words(bytes - head.size() - tail.size()) + tail;
}

QString newsletter(qsizetype bytes) {
    QString out = QStringLiteral("<table><tr><td><h1>Spring news</h1></td></tr><tr><td>");
    const qsizetype paragraphs = 400;
    const qsizetype each = (bytes - 200) / paragraphs;
    for (qsizetype i = 0; i < paragraphs; ++i)
        out += QStringLiteral("<h3>Story %1</h3><p>").arg(i) + words(each - 90) +
               QStringLiteral("<a href=\"https://news.example/story/%1\">Read more</a></p>").arg(i);
    return out + QStringLiteral("</td></tr></table>");
}

QString quotes(qsizetype bytes) {
    return padded(QStringLiteral("<blockquote>On Monday someone wrote: ").repeated(29), QString(), bytes);
}
QString tables(qsizetype bytes) {
    return padded(QStringLiteral("<table><tr><td>").repeated(7), QString(), bytes);
}
QString word(qsizetype bytes) {
    return QStringLiteral("<p>") + QString(bytes - 7, u'w') + QStringLiteral("</p>");
}
QString cells(qsizetype bytes) {
    const qsizetype each = bytes * 98 / 100 / 700;
    QString out = QStringLiteral("<table>");
    for (int row = 0; row < 70; ++row) {
        out += QStringLiteral("<tr>");
        for (int c = 0; c < 10; ++c)
            out += QStringLiteral("<td>") + words(each - 10) + QStringLiteral("</td>");
        out += QStringLiteral("</tr>");
    }
    return out + QStringLiteral("</table>");
}
QString spans(qsizetype bytes) {
    const qsizetype each = bytes * 98 / 100 / 1400;
    QString out = QStringLiteral("<p>");
    for (int i = 0; i < 1400; ++i)
        out += QStringLiteral("<span>") + words(each - 13) + QStringLiteral("</span>");
    return out + QStringLiteral("</p>");
}
QString text(qsizetype bytes) {
    return QStringLiteral("<p>") + words(bytes - 7) + QStringLiteral("</p>");
}

void render(benchmark::State& state, const std::function<QString(qsizetype)>& shape) {
    const QString html = shape(qsizetype(state.range(0)));
    for (auto _ : state) {
        const vostel::ui::RenderReport report = vostel::ui::renderOffscreen(html, false);
        if (report.refused) {
            state.SkipWithError(report.refused->toStdString().c_str());
            return;
        }
        state.SetIterationTime(report.ms / 1000.0);
    }
    state.counters["bytes"] = double(html.toUtf8().size());
}

} // namespace

#define RENDER_SHAPE(name)                                                                                   \
    BENCHMARK_CAPTURE(render, name, name)                                                                    \
        ->Arg(100'000)                                                                                       \
        ->Arg(999'000)                                                                                       \
        ->UseManualTime()                                                                                    \
        ->Unit(benchmark::kMillisecond)
RENDER_SHAPE(newsletter);
RENDER_SHAPE(quotes);
RENDER_SHAPE(tables);
RENDER_SHAPE(word);
RENDER_SHAPE(cells);
RENDER_SHAPE(spans);
RENDER_SHAPE(text);

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
