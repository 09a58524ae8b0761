// fuzz-links: vostel_safe_html
// Any message HTML: the sanitizer never crashes, and whatever it returns, parsed again, holds only
// allowed elements and attributes. The pre-parse budget must also bound what the parser builds
// when it lets a document through, within margins: the adoption agency's copying and reparenting in
// misnested formatting markup is followed only approximately (the tree can end a level deeper, or
// hold a few more copies, than estimated); the depth limit has room for that and the parser's
// memory has its arena as the hard bound.
#include "app/model/mail_models.h"
#include "app/services/safe_html/markup_budget.h"
#include "app/services/safe_html/safe_html.h"
#include "tests/unit/safe_html/allow_list_check.h"

#include <cstdio>
#include <cstdlib>

namespace detail = vostel::services::safe_html::detail;

namespace {

void require(bool ok, const char* what, const std::string& detail = {}) {
    if (ok)
        return;
    std::fprintf(stderr, "%s %s\n", what, detail.c_str());
    std::abort();
}

void checkEstimate(std::string_view html) {
    const auto estimate = detail::estimateMarkup(html);
    if (!estimate.withinLimits)
        return;
    const auto built = vostel::test::parsedShape(html);
    require(built.elements <= 2 * estimate.elements + 64, "elements over estimate");
    require(built.depth <= estimate.maxDepth + 8, "depth over estimate");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const QString html = QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
    checkEstimate(bytes);
    try {
        const auto out = vostel::services::sanitizeMailHtml(html);
        const std::string fault = vostel::test::allowListFault(out.html());
        require(fault.empty(), "allow-list:", fault);
        require(out.text() == out.text().trimmed(), "text not trimmed");
    } catch (const vostel::model::MailFailure& failure) {
        require(failure.message() == vostel::services::safe_html::tooComplexText ||
                    failure.message() == vostel::services::safe_html::tooLongText,
                "unexpected failure text");
    }
    return 0;
}
