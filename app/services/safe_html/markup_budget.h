// A cheap pass over message HTML before the real parser sees it.
//
// The standard tree builder does work proportional to the depth of its stack of open elements for
// almost every token (scope checks, the end-tag walk, the formatting-element list), and it copies
// formatting elements again and again when they are left open across blocks. A megabyte of deeply
// nested or misnested markup therefore costs the parser minutes, or gigabytes, long before the
// sanitizer's own node and depth limits are reached. This pass follows the tokenizer exactly and
// the tree builder closely enough to give upper bounds for the parser's stack depth and the
// number of elements it will create, so such input is refused before it is parsed.
//
// The model follows the tree builder of the parser we link (gumbo 0.10, quirks included: its old
// adoption agency, unknown end tags, raw original names in foreign content); a fuzz target holds
// its estimates against what the parser really builds. Where it is unsure whether the parser
// closes an element it keeps it open, so the depth errs upwards. The element count follows the
// adoption agency's copies only approximately in misnested markup; memory has a second, hard
// bound: the parser runs in a capped arena (html_fragment.cpp).
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace vostel::services::safe_html::detail {

struct MarkupLimits {
    int depth = 64;             // open elements at once, the root included
    int elements = 50'000;      // elements created, including copies made by the parser
    int attributesPerTag = 128; // the parser's duplicate check is quadratic per tag: the rest go
};

struct MarkupEstimate {
    bool withinLimits = true;
    int maxDepth = 0;
    int elements = 0;
    int maxAttributes = 0; // on one tag, extra ones included
    // Byte ranges [first, second) of the input that hold attributes past attributesPerTag; the
    // parser is given the input without them.
    std::vector<std::pair<std::size_t, std::size_t>> extraAttributes;
};

// Stops at the first limit passed (withinLimits false, the figures so far).
MarkupEstimate estimateMarkup(std::string_view utf8, const MarkupLimits& limits = {});

} // namespace vostel::services::safe_html::detail
