// The sanitizer against the HTML parser alone, on the same input.
//
//   newsletter   about 1 MB shaped like a real marketing mail: nested layout tables, inline styles
//                on everything, images with long tracking addresses, links, long paragraphs; kept
//                just under the sanitizer's 3,000-node limit, so the whole pipeline runs.
//   styled       1 MB where most bytes sit in a style block and attributes the sanitizer drops.
//   deep         20,000 nested divs (100 KB): refused before parsing.
//   wide         1 MB of sibling spans: refused before parsing.
//   retail-N     a generated retail newsletter of N KiB as such mail is written (product cards in
//                nested tables: image, name, price, button, small print; an element every 60 to 80
//                bytes), not shaped to any limit: whatever the sanitizer refuses is reported as
//                refused, never timed as if it had been shown.
//
// sanitizeVsParse runs the sanitizer and gumbo's parse of the same bytes alternately in one run and
// reports both medians with their ranges and the ratio (refused documents say so in the label).
//
// "Parse" is gumbo alone (fragment parse in a div, then freeing the tree) with its default options
// and with error records off, as the sanitizer runs it. Target: sanitize <= 1.5 x parse on the
// documents the sanitizer accepts.
#include "app/model/mail_models.h"
#include "app/services/safe_html/safe_html.h"

#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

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

// A retail newsletter of about `bytes`: header, product cards two to a row, footer.
std::string retail(std::size_t bytes) {
    Words w;
    std::string out =
        "<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" bgcolor=\"#f2f2f2\"><tr><td "
        "align=\"center\"><table width=\"640\" cellpadding=\"0\" cellspacing=\"0\" "
        "bgcolor=\"#ffffff\"><tr><td style=\"padding:16px\"><img src=\"https://cdn.shop.example/"
        "logo.png\" width=\"120\" alt=\"Shop\"></td></tr>";
    for (int card = 0; out.size() + 2000 < bytes; card += 2) {
        out += "<tr>";
        for (int side = 0; side < 2; ++side) {
            const std::string id = std::to_string(card + side);
            out += "<td width=\"50%\" valign=\"top\" style=\"padding:8px\"><table width=\"100%\" "
                   "cellpadding=\"0\" cellspacing=\"0\"><tr><td><a href=\"https://shop.example/p/" +
                   id + "?utm_source=mail\"><img src=\"https://cdn.shop.example/p/" + id +
                   ".jpg\" width=\"300\" alt=\"" + w.sentence(2) +
                   "\" style=\"display:block\"></a></td></tr><tr><td style=\"font:14px Arial;padding:8px "
                   "0\"><b>" +
                   w.sentence(3) + "</b></td></tr><tr><td><span style=\"color:#c00\">$" + id +
                   ".99</span> <s>$" + id +
                   "9.00</s></td></tr><tr><td style=\"padding:8px 0\"><a href=\"https://"
                   "shop.example/cart/" +
                   id +
                   "\" style=\"background:#111;color:#fff;padding:8px 16px\">Add to "
                   "cart</a></td></tr><tr><td style=\"font-size:11px;color:#777\">" +
                   w.sentence(5) + "</td></tr></table></td>";
        }
        out += "</tr>";
    }
    out += "<tr><td style=\"font-size:11px;padding:16px\"><a href=\"https://shop.example/unsubscribe\">"
           "Unsubscribe</a></td></tr></table></td></tr></table>";
    return out;
}

const std::string& document(int which) {
    static const std::string docs[] = {newsletter(),
                                       styled(),
                                       repeat("<div>", 20'000) + "x",
                                       repeat("<span>x</span>", 1'000'000 / 14),
                                       retail(16 * 1024),
                                       retail(64 * 1024),
                                       retail(256 * 1024),
                                       retail(1024 * 1024)};
    return docs[which];
}

const char* names[] = {"newsletter", "styled",    "deep",       "wide",
                       "retail-16",  "retail-64", "retail-256", "retail-1024"};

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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The sanitizer and gumbo's parse (error records off, as the sanitizer runs it) of the same bytes,
// alternately; the reported time is the sanitizer's.
void sanitizeVsParse(benchmark::State& state) {
    const std::string& bytes = document(int(state.range(0)));
    const QString html = QString::fromStdString(bytes);
    GumboOptions options = kGumboDefaultOptions;
    options.fragment_context = GUMBO_TAG_DIV;
    options.max_errors = 0;
    std::vector<double> sanitizing, parsing;
    bool refused = false;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        auto t0 = Clock::now();
        try {
            const auto safe = vostel::services::sanitizeMailHtml(html);
            benchmark::DoNotOptimize(safe.text().size());
            refused = false;
        } catch (const vostel::model::MailFailure&) {
            refused = true;
        }
        auto t1 = Clock::now();
        GumboOutput* output = gumbo_parse_with_options(&options, bytes.data(), bytes.size());
        benchmark::DoNotOptimize(output->root);
        gumbo_destroy_output(&options, output);
        auto t2 = Clock::now();
        const double s = std::chrono::duration<double>(t1 - t0).count();
        sanitizing.push_back(s * 1000);
        parsing.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        state.SetIterationTime(s);
    }
    const auto [sMin, sMax] = std::minmax_element(sanitizing.begin(), sanitizing.end());
    const auto [pMin, pMax] = std::minmax_element(parsing.begin(), parsing.end());
    const double sm = median(sanitizing), pm = median(parsing);
    state.SetLabel(std::string(names[state.range(0)]) +
                   (refused ? " REFUSED by the sanitizer" : " accepted") + "; sanitize median " +
                   std::to_string(sm) + " ms (" + std::to_string(*sMin) + "-" + std::to_string(*sMax) +
                   "), parse median " + std::to_string(pm) + " ms (" + std::to_string(*pMin) + "-" +
                   std::to_string(*pMax) + ")");
    state.counters["input_kB"] = double(bytes.size()) / 1000;
    state.counters["refused"] = refused ? 1 : 0;
    state.counters["ratio_to_parse"] = pm > 0 ? sm / pm : 0;
}

} // namespace

// (deep and wide are left out: gumbo alone takes seconds on them; the benches below time them.)
BENCHMARK(sanitizeVsParse)->Arg(0)->Arg(1)->DenseRange(4, 7)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(sanitize)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse, gumbo_defaults, true)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse, gumbo_no_error_records, false)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
// Minutes with error records on: the parser copies its whole stack into every error.
BENCHMARK_CAPTURE(parse, gumbo_defaults_pathological, true)
    ->DenseRange(2, 3)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
