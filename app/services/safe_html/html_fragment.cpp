#include "html_fragment.h"

#include "markup_budget.h"

#include <csetjmp>
#include <cstdlib>
#include <string>
#include <vector>

namespace vostel::services::safe_html::detail {

// Bump allocation for everything the parser makes; freeing is a no-op and the whole arena goes at
// once. Over budget, the allocator jumps straight back out of the parser: the parser is plain C
// and owns no resource outside this arena, so abandoning it mid-way loses nothing.
struct HtmlFragment::Arena {
    static constexpr std::size_t blockSize = 256 * 1024;

    explicit Arena(std::size_t budget) : budget(budget) {}
    ~Arena() {
        for (void* b : blocks)
            std::free(b);
    }

    void* allocate(std::size_t size) {
        size = (size + 15) & ~std::size_t(15);
        if (size > budget - total)
            std::longjmp(*escape, 1);
        total += size;
        if (size > left) {
            const std::size_t want = size > blockSize ? size : blockSize;
            void* block = blocks.size() < blocks.capacity() ? std::malloc(want) : nullptr;
            if (!block)
                std::longjmp(*escape, 1);
            blocks.push_back(block); // within the reserved capacity: never allocates here
            next = static_cast<char*>(block);
            left = want;
        }
        void* out = next;
        next += size;
        left -= size;
        return out;
    }

    static void* allocateFor(void* arena, std::size_t size) {
        return static_cast<Arena*>(arena)->allocate(size);
    }
    static void release(void*, void*) {}

    std::size_t budget;
    std::size_t total = 0;
    std::vector<void*> blocks;
    char* next = nullptr;
    std::size_t left = 0;
    std::jmp_buf* escape = nullptr;
};

namespace {

// The parser allocates about 3 bytes per input byte for real mail (measured on the benchmark's
// newsletter documents, 2.6 and 3.4); the cap leaves ample room for that and stops runaway
// copying of formatting elements and their attributes.
std::size_t budgetFor(std::size_t inputBytes) {
    return 32u * 1024 * 1024 + 16 * inputBytes;
}

// Nothing with a destructor lives between setjmp and a longjmp out of the allocator.
GumboOutput* parseIn(HtmlFragment::Arena& arena, const GumboOptions& options, std::string_view utf8) {
    std::jmp_buf escape;
    arena.escape = &escape;
    if (setjmp(escape) != 0)
        return nullptr;
    return gumbo_parse_with_options(&options, utf8.data(), utf8.size());
}

} // namespace

std::unique_ptr<HtmlFragment> HtmlFragment::parse(std::string_view utf8) {
    const MarkupEstimate estimate = estimateMarkup(utf8);
    if (!estimate.withinLimits)
        return nullptr;
    // The parser's nodes point into its input, so a shortened input lives in the fragment.
    std::unique_ptr<HtmlFragment> fragment(new HtmlFragment());
    std::string& shortened = fragment->_input;
    if (!estimate.extraAttributes.empty()) {
        shortened.reserve(utf8.size());
        std::size_t from = 0;
        for (const auto& [start, end] : estimate.extraAttributes) {
            shortened.append(utf8.substr(from, start - from));
            from = end;
        }
        shortened.append(utf8.substr(from));
        utf8 = shortened;
    }
    auto arena = std::make_unique<Arena>(budgetFor(utf8.size()));
    arena->blocks.reserve(2 * (arena->budget / Arena::blockSize) + 8);
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &Arena::allocateFor;
    options.deallocator = &Arena::release;
    options.userdata = arena.get();
    options.fragment_context = GUMBO_TAG_DIV;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    options.max_errors = 0; // error records copy the open-element stack; we never read them
    GumboOutput* output = parseIn(*arena, options, utf8);
    if (!output || !output->root)
        return nullptr;
    fragment->_arena = std::move(arena);
    fragment->_output = output;
    return fragment;
}

HtmlFragment::~HtmlFragment() = default; // the arena holds every byte of the parse

} // namespace vostel::services::safe_html::detail
