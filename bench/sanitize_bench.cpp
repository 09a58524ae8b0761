// The sanitizer against the HTML parser alone, on the same input.
//
//   newsletter   about 1 MB shaped like a real marketing mail: nested layout tables, inline styles
//                on everything, images with long tracking addresses, links, long paragraphs; kept
//                just under the sanitizer's 3,000-node limit, so the whole pipeline runs.
//   styled       1 MB where most bytes sit in a style block and attributes the sanitizer drops.
//   deep         20,000 nested divs (100 KB): refused before parsing.
//   wide         1 MB of sibling spans: refused before parsing.
//
// "Parse" is gumbo alone (fragment parse in a div, then freeing the tree) with its default options
// and with error records off, as the sanitizer runs it. Target: sanitize <= 1.5 x parse on the
// documents the sanitizer accepts.
#include "app/model/mail_models.h"
#include "app/services/safe_html/safe_html.h"

#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <QString>

#include <cstdint>
#include <string>

namespace {

class Words {
public:
    std::string next() {
        static const char* words[] = {"spring",  "collection", "offer",     "members",   "delivery",
                                      "free",    "today",      "design",    "quality",   "limited",
                                      "edition", "discover",   "new",       "season",    "weekend",
                                      "saving",  "customers",  "favourite", "exclusive", "selected"};
        _state = _state * 6364136223846793005ull + 1442695040888963407ull;
        return words[(_state >> 33) % (sizeof(words) / sizeof(*words))];
    }
    std::string sentence(int words) {
        std::string out;
        for (int i = 0; i < words; ++i)
            out += (i ? " " : "") + next();
        out[0] = char(out[0] - 'a' + 'A');
        return out + ". ";
    }

private:
    std::uint64_t _state = 42;
};

const std::string font = "font-family:Helvetica,Arial,sans-serif;";

std::string newsletter() {
    Words w;
    std::string out;
    out += "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
           "style=\"background-color:#f4f4f4;margin:0;padding:0;\"><tr><td align=\"center\">"
           "<table role=\"presentation\" width=\"600\" cellpadding=\"0\" cellspacing=\"0\" "
           "style=\"width:600px;max-width:600px;background:#ffffff;\">";
    for (int block = 0; out.size() < 980'000; ++block) {
        const std::string id = std::to_string(block);
        const std::string track = "https://click.news.example/ls/click?upn=" + std::string(120, 'Q') + id +
                                  "&amp;utm_source=newsletter&amp;utm_medium=email&amp;utm_campaign=spring-" +
                                  id;
        out += "<tr><td class=\"block\" style=\"padding:24px 32px;" + font +
               "font-size:16px;line-height:24px;color:#333333;border-bottom:1px solid #eeeeee;\">";
        out += "<a href=\"" + track + "\"><img src=\"https://cdn.news.example/images/2024/05/hero-" + id +
               ".jpg?w=1200&amp;h=600&amp;fit=crop&amp;auto=format\" alt=\"" + w.sentence(4) +
               "\" width=\"536\" height=\"268\" style=\"display:block;width:100%;max-width:536px;height:auto;"
               "border:0;outline:none;text-decoration:none;\"></a>";
        out += "<h2 style=\"margin:16px 0 8px 0;" + font +
               "font-size:22px;line-height:28px;color:#111111;\">" + w.sentence(6) + "</h2>";
        out += "<p style=\"margin:0 0 12px 0;" + font + "font-size:16px;line-height:24px;\">";
        for (int s = 0; s < 38; ++s)
            out += w.sentence(12);
        out += "<a href=\"" + track +
               "&amp;pos=inline\" style=\"color:#1d4ed8;text-decoration:underline;\">" + w.sentence(3) +
               "</a></p>";
        out += "<table role=\"presentation\" cellpadding=\"0\" cellspacing=\"0\"><tr><td "
               "style=\"border-radius:4px;"
               "background:#1d4ed8;\"><a href=\"" +
               track +
               "&amp;pos=button\" style=\"display:inline-block;"
               "padding:12px 24px;" +
               font +
               "font-size:16px;color:#ffffff;text-decoration:none;\">Read more</a>"
               "</td></tr></table></td></tr>";
    }
    out += "<tr><td style=\"padding:24px;font-size:12px;color:#888888;\"><p>You receive this because you "
           "signed up."
           " <a "
           "href=\"https://news.example/unsubscribe?u=1\">Unsubscribe</a></p></td></tr></table></td></tr></"
           "table>";
    return out;
}

std::string styled() {
    std::string out = "<style>";
    while (out.size() < 600'000)
        out += ".c" + std::to_string(out.size()) + "{color:#123456;margin:0 auto;padding:4px 8px}";
    out += "</style>";
    while (out.size() < 995'000)
        out += "<p style=\"" + std::string(2000, 'x') + "\" data-track=\"" + std::string(2000, 'y') +
               "\" onclick=\"track()\">paragraph</p>";
    return out;
}

std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

const std::string& document(int which) {
    static const std::string docs[] = {newsletter(), styled(), repeat("<div>", 20'000) + "x",
                                       repeat("<span>x</span>", 1'000'000 / 14)};
    return docs[which];
}

const char* names[] = {"newsletter", "styled", "deep", "wide"};

void sanitize(benchmark::State& state) {
    const QString html = QString::fromStdString(document(int(state.range(0))));
    bool accepted = false;
    qsizetype out = 0;
    for (auto _ : state) {
        try {
            const auto safe = vostel::services::sanitizeMailHtml(html);
            accepted = true;
            out = safe.html().size();
            benchmark::DoNotOptimize(safe.text().size());
        } catch (const vostel::model::MailFailure&) {
            accepted = false;
        }
    }
    state.SetLabel(std::string(names[state.range(0)]) + (accepted ? " accepted" : " refused"));
    state.counters["input_kB"] = double(html.size()) / 1000;
    state.counters["output_kB"] = double(out) / 1000;
}

void parse(benchmark::State& state, bool errors) {
    const std::string& html = document(int(state.range(0)));
    GumboOptions options = kGumboDefaultOptions;
    options.fragment_context = GUMBO_TAG_DIV;
    if (!errors)
        options.max_errors = 0;
    for (auto _ : state) {
        GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
        benchmark::DoNotOptimize(output->root);
        gumbo_destroy_output(&options, output);
    }
    state.SetLabel(names[state.range(0)]);
}

} // namespace

BENCHMARK(sanitize)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse, gumbo_defaults, true)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse, gumbo_no_error_records, false)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
// Minutes with error records on: the parser copies its whole stack into every error.
BENCHMARK_CAPTURE(parse, gumbo_defaults_pathological, true)
    ->DenseRange(2, 3)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
