// Subcommands over the HTML sanitizer and the link rule, the same code the reader runs.
#include "devtool.h"

#include "app/model/mail_models.h"
#include "app/services/safe_html/safe_html.h"

namespace vostel::devtool {
namespace {

// A message the sanitizer refuses is an answer, not a bad line: {"error": its failure text}.
Json sanitize(const Json& line) {
    try {
        const auto safe = services::sanitizeMailHtml(requireString(line, "html"));
        return {{"output", utf8(safe.html())}, {"text", utf8(safe.text())}};
    } catch (const model::MailFailure& failure) {
        return {{"error", utf8(failure.message())}};
    }
}

Json link(const Json& line) {
    const auto url = services::allowedExternalLink(requireString(line, "url"));
    if (!url)
        return {{"allowed", false}, {"normalized", nullptr}, {"shown", nullptr}};
    return {{"allowed", true},
            {"normalized", utf8(services::linkText(*url))},
            {"shown", utf8(services::shownHost(url->host()))}};
}

} // namespace

DEVTOOL_COMMAND("sanitize", "{\"id\", \"html\"} -> {\"id\", \"output\", \"text\"} or {\"id\", \"error\"}",
                sanitize);
DEVTOOL_COMMAND("link", "{\"id\", \"url\"} -> {\"id\", \"allowed\", \"normalized\", \"shown\"}", link);

} // namespace vostel::devtool
