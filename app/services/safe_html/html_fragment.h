// The one place that runs the HTML parser: a fragment parse in a div context, inside a bounded
// arena. Markup whose shape would make the parser's work explode (see markup_budget.h) is refused
// before parsing; the arena refuses whatever still grows too large.
#pragma once

#include <gumbo.h>

#include <memory>
#include <string>
#include <string_view>

namespace vostel::services::safe_html::detail {

class HtmlFragment {
public:
    // None when the input is over the parser's budget.
    static std::unique_ptr<HtmlFragment> parse(std::string_view utf8);

    ~HtmlFragment();
    HtmlFragment(const HtmlFragment&) = delete;
    HtmlFragment& operator=(const HtmlFragment&) = delete;

    // The fragment's top-level nodes are the children of this element.
    const GumboNode& root() const { return *_output->root; }

    struct Arena;

private:
    HtmlFragment() = default;
    std::string _input; // the input the parser saw when it is not the caller's
    std::unique_ptr<Arena> _arena;
    GumboOutput* _output = nullptr;
};

} // namespace vostel::services::safe_html::detail
