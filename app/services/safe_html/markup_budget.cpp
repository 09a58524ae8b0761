/*
 * Replays the work of an HTML tokenizer and tree builder on the text without making nodes,
 * counting the elements and the depth a real parse would reach. The main loop hands runs of text
 * and pieces of markup in input order to handlers that update two shared lists, the stack of open
 * elements and the list of active formatting elements. The insertion mode is not stored but worked
 * out from the stack whenever it is needed, so a change to the stack takes effect with the next
 * token. Opening an element updates the counts, and passing a limit clears a flag that ends the
 * run early. The tag scanner also records which stretches of attribute text to cut before parsing.
 */
#include "markup_budget.h"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vostel::services::safe_html::detail {
namespace {

// Only html entries get category bits and take part in lookups by name such as find and nearest.
// Foreign entries are judged by short name lists in isSpecial and isBoundary.
enum class Ns : std::uint8_t { html, svg, math };

// Insertion modes as the tree builder derives them from the stack of open elements.
enum class Mode : std::uint8_t {
    body,
    select,
    selectInTable,
    cell,
    row,
    tableBody,
    caption,
    columnGroup,
    table,
    templ
};

// How the characters after a start tag are read. startRaw sets it and afterStartTag consumes it:
// text runs to the matching end tag, script follows findScriptEnd, and plaintext takes the rest of
// the input.
enum class Raw : std::uint8_t { none, text, script, plaintext };

// Names where a downward search of the stack gives up; isBoundary holds the rules. select works
// the other way round from the rest: everything except option and optgroup stops it.
enum class Scope : std::uint8_t { normal, listItem, button, table, select };

// One open element. Code that must recognise an element again after the stack has changed keeps
// its id, not its index, because adoption erases and inserts entries in the middle.
struct Entry {
    std::string name; // ASCII lower case
    Ns ns = Ns::html;
    bool mathText = false;  // MathML text integration point
    bool htmlPoint = false; // HTML integration point
    bool unknown = false;   // a name the parser has no tag for
    std::string raw;        // foreign elements: the name as written, which their end tags must repeat
    std::uint32_t cats = 0; // categories of an HTML element
    // A template's contents take the mode their first start tag calls for; templ until then.
    Mode templateMode = Mode::templ;
    // Depth in the tree, the root at 1. It can exceed the entry's place in the stack when something
    // below it leaves the stack but stays its ancestor in the tree.
    int depth = 1;
    // Links the entry to its place on the formatting list and to the form pointer. Numbering
    // starts at 1, so 0 can mean "none". An entry that adoption replaces with a copy gets a new id
    // in place.
    std::uint32_t id = 0;
};

// An entry on the active formatting list. If its id is no longer on the stack, the element was
// closed by something other than its own end tag and waits for reconstruct to open it again.
struct Formatting {
    bool marker = false;
    std::string name;
    std::string attributes; // canonical: sorted name=value pairs
    std::uint32_t id = 0;   // the stack entry it stands for
};

// The result of scanTag. raw is a view into the input text, so push copies it into the stack entry
// instead of keeping the view.
struct Tag {
    std::string name;
    // As the parser compares names in foreign content: a start tag's text up to the first space (C
    // isspace, vertical tab included) or "/"; an end tag's whole text between "</" and ">".
    std::string_view raw;
    // Looked up from the name as if it were an HTML element, even when the tag turns out to belong
    // to foreign content; push sets the bits of a foreign entry to 0.
    std::uint32_t cats = 0;
    bool selfClosing = false;
    // Names are in lower case, values are kept as written, and attributes past the per-tag limit
    // are left out.
    std::vector<std::pair<std::string, std::string>> attributes;
};

// The five characters HTML counts as white space. C isspace also accepts the vertical tab, and
// scanTag relies on that difference when it sets raw.
bool isSpace(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool sameNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lowerAscii = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    }
    return true;
}
bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Changes only ASCII letters and ignores the locale, so the bytes of multi-byte UTF-8 characters
// pass through unchanged.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool in(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The parser files every name it does not know under one tag, so for its end-tag walk all of
// them are the same element.
bool unknownTag(std::string_view name) {
    // The lookup takes a length, so the view need not end in a NUL.
    return gumbo_tagn_enum(name.data(), unsigned(name.size())) == GUMBO_TAG_UNKNOWN;
}

// Groups of HTML element names the tree builder treats alike; a name is looked up once per tag.
enum Category : std::uint32_t {
    special = 1u << 0,    // the "special" category as this parser has it (no "main" or "menuitem")
    scope = 1u << 1,      // ends every element scope
    listScope = 1u << 2,  // also ends list-item scope
    tableScope = 1u << 3, // ends table scope
    formatting = 1u << 4,
    heading = 1u << 5,
    closesP = 1u << 6,  // start tags that close an open paragraph first
    blockEnd = 1u << 7, // end tags that close their element when it is in scope
    ignored = 1u << 8,  // start tags a fragment ignores
    tablePart = 1u << 9,
    rawText = 1u << 10,     // RAWTEXT and RCDATA elements (script has its own states)
    voidReopens = 1u << 11, // void elements that reopen formatting elements first
    voidPlain = 1u << 12,
    marker = 1u << 13,      // applet, marquee, object
    selectTable = 1u << 14, // table tags that end a select inside a table
    tableish = 1u << 15,    // elements that decide the insertion mode
    option = 1u << 16,
    listPass = 1u << 17,    // special elements a new list item looks past
    markerOwner = 1u << 18, // elements that put a marker on the formatting list
};

// Returns the union of the groups a lower-case name belongs to, or 0 for a name in none. For
// example "div" is special, closesP, blockEnd and listPass: 1 + 64 + 128 + 131072 = 131265. The
// table is built on the first call, and its keys are views of string literals, which live as long
// as the program.
std::uint32_t categories(std::string_view name) {
    static const auto table = [] {
        std::unordered_map<std::string_view, std::uint32_t> t;
        const auto add = [&t](std::uint32_t bits, std::initializer_list<std::string_view> names) {
            for (std::string_view n : names)
                t[n] |= bits;
        };
        add(special,
            {"address",    "applet",  "area",      "article", "aside",    "base",     "basefont", "bgsound",
             "blockquote", "body",    "br",        "button",  "caption",  "center",   "col",      "colgroup",
             "dd",         "details", "dir",       "div",     "dl",       "dt",       "embed",    "fieldset",
             "figcaption", "figure",  "footer",    "form",    "frame",    "frameset", "h1",       "h2",
             "h3",         "h4",      "h5",        "h6",      "head",     "header",   "hgroup",   "hr",
             "html",       "iframe",  "img",       "input",   "li",       "link",     "listing",  "marquee",
             "menu",       "meta",    "nav",       "noembed", "noframes", "noscript", "object",   "ol",
             "p",          "param",   "plaintext", "pre",     "script",   "section",  "select",   "style",
             "summary",    "table",   "tbody",     "td",      "template", "textarea", "tfoot",    "th",
             "thead",      "title",   "tr",        "ul",      "wbr",      "xmp"});
        add(scope, {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template"});
        add(listScope, {"ol", "ul"});
        add(tableScope, {"html", "table", "template"});
        add(formatting, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong",
                         "tt", "u"});
        add(heading, {"h1", "h2", "h3", "h4", "h5", "h6"});
        add(closesP,
            {"address",  "article",    "aside",   "blockquote", "center", "details", "dir",  "div", "dl",
             "fieldset", "figcaption", "figure",  "footer",     "header", "hgroup",  "menu", "nav", "ol",
             "p",        "section",    "summary", "ul",         "pre",    "listing", "main"});
        add(blockEnd, {"address", "article", "aside",   "blockquote", "button",     "center", "details",
                       "dir",     "div",     "dl",      "fieldset",   "figcaption", "figure", "footer",
                       "header",  "hgroup",  "listing", "menu",       "nav",        "ol",     "pre",
                       "section", "summary", "ul",      "dd",         "dt"});
        add(ignored, {"html", "body", "frameset", "frame", "head"});
        add(tablePart, {"caption", "col", "colgroup", "tbody", "td", "tfoot", "th", "thead", "tr"});
        add(rawText, {"style", "noframes", "title", "textarea", "iframe", "noembed"});
        add(voidReopens, {"area", "br", "embed", "img", "image", "keygen", "wbr", "input"});
        add(voidPlain,
            {"param", "source", "track", "base", "basefont", "bgsound", "link", "meta", "menuitem"});
        add(marker, {"applet", "marquee", "object"});
        add(selectTable, {"caption", "table", "tbody", "tfoot", "thead", "tr", "td", "th"});
        add(tableish, {"select", "td", "th", "tr", "tbody", "thead", "tfoot", "caption", "colgroup", "table",
                       "template"});
        add(option, {"optgroup", "option"});
        add(listPass, {"address", "div", "p"});
        add(markerOwner, {"td", "th", "caption", "applet", "marquee", "object", "template"});
        return t;
    }();
    const auto it = table.find(name);
    return it == table.end() ? 0 : it->second;
}

bool isHeading(std::string_view n) {
    return categories(n) & heading;
}

// Tells whether an element stops the walks in anyOtherEnd and closeListItem, and whether it can be
// the block in adoption. An SVG title counts through the SVG list, not through the HTML category
// of the same name.
bool isSpecial(const Entry& e) {
    if (e.ns == Ns::math)
        return in(e.name, {"mi", "mo", "mn", "ms", "mtext", "annotation-xml"});
    if (e.ns == Ns::svg)
        return in(e.name, {"foreignobject", "desc", "title"});
    return e.cats & special;
}

// Tells whether a search in the given scope must stop at this entry. findIf tests for a match
// first, so an element that is itself a boundary can still be found.
bool isBoundary(const Entry& e, Scope scope) {
    if (scope == Scope::select)
        return !(e.ns == Ns::html && (e.cats & option));
    // Table scope looks through foreign elements and table cells; html, table and template end it.
    if (scope == Scope::table)
        return e.ns == Ns::html && (e.cats & tableScope);
    if (e.ns == Ns::math)
        return in(e.name, {"mi", "mo", "mn", "ms", "mtext", "annotation-xml"});
    if (e.ns == Ns::svg)
        return in(e.name, {"foreignobject", "desc", "title"});
    // Qualified because the parameter named scope hides the enumerator here.
    if (e.cats & Category::scope)
        return true;
    if (scope == Scope::listItem)
        return e.cats & listScope;
    if (scope == Scope::button)
        return e.name == "button";
    return false;
}

// Holds the state of one pass and is meant for a single run(), since nothing resets the stack, the
// lists or the counts. The text is held as a view and must outlive the object.
class Estimator {
public:
    Estimator(std::string_view s, const MarkupLimits& limits) : _s(s), _limits(limits) {}

    // Returns the counts reached so far. When a limit was passed they describe the input up to
    // that point, not the whole of it.
    MarkupEstimate run() {
        // The root gives top() something to return from the first token on; popTo refuses to
        // remove it. It counts as one element at depth 1.
        push("html", Ns::html);
        std::size_t i = 0;
        const std::size_t n = _s.size();
        while (i < n && _ok) {
            const std::size_t lt = _s.find('<', i);
            if (lt != i) {
                // Text between "</>" and the next tag ends the run, so that tag is compared by its
                // own text again.
                _glued = std::string_view::npos;
                text(_s.substr(i, (lt == std::string_view::npos ? n : lt) - i));
            }
            if (lt == std::string_view::npos)
                break;
            // markup returns an index beyond lt on each of its paths, which is what makes the loop
            // end.
            i = markup(lt);
        }
        _result.withinLimits = _ok;
        return _result;
    }

private:
    std::string_view _s;
    MarkupLimits _limits;
    MarkupEstimate _result;
    // Cleared by created or placed and not set again. The loops that can open many elements test
    // it, so work stops soon after a limit is passed.
    bool _ok = true;
    // Open elements from the root at index 0 up to the current node at the back.
    std::vector<Entry> _stack;
    // Formatting elements in the order they were opened, with markers that keep those outside a
    // cell, caption, template or similar element from being reopened inside it.
    std::vector<Formatting> _active;
    std::uint32_t _nextId = 1;
    std::uint32_t _form = 0; // the form element pointer, 0 when unset
    Raw _raw = Raw::none;
    // Where a run of ignored "</>" began: the parser counts it into the next tag's original text.
    std::size_t _glued = std::string_view::npos;
    // The lower-case name findRawEnd looks for; startRaw sets it together with _raw.
    std::string _rawName;
    // Reused for each scanned tag, so its contents are valid until the next call to scanTag.
    Tag _tag;

    // ---- Limits ---------------------------------------------------------------------------------

    void created(int count = 1) {
        // The count only grows: closing an element does not give its place back. Reaching the
        // limit exactly is still accepted.
        _result.elements += count;
        if (_result.elements > _limits.elements)
            _ok = false;
    }

    // An element the parser pushes and pops at once (void, self-closing, or made and closed).
    void leaf(int count = 1, int depth = 1) {
        // The element never joins the stack, so only the element count is tested against a limit.
        // depth is how far below the current node the deepest of the new elements lies.
        created(count);
        _result.maxDepth = std::max(_result.maxDepth, top().depth + depth);
    }

    // Tree depths bound the stack's size from above, so the limit on them bounds the parser's work.
    void placed(const Entry& e) {
        _result.maxDepth = std::max(_result.maxDepth, e.depth);
        if (e.depth > _limits.depth)
            _ok = false;
    }

    // Opens an element as a child of the current node. tag is passed for foreign elements, which
    // need the name as written and, for annotation-xml, the encoding attribute.
    void push(std::string_view nameView, Ns ns, const Tag* tag = nullptr) {
        std::string name(nameView);
        Entry e;
        e.ns = ns;
        e.id = _nextId++;
        if (ns == Ns::math) {
            e.mathText = in(name, {"mi", "mo", "mn", "ms", "mtext"});
            if (name == "annotation-xml" && tag) {
                for (const auto& [attr, value] : tag->attributes)
                    if (attr == "encoding") {
                        // The comparison ignores ASCII case, and the first encoding attribute
                        // decides even if the tag repeats it.
                        std::string v;
                        for (char c : value)
                            v += lower(c);
                        e.htmlPoint = v == "text/html" || v == "application/xhtml+xml";
                        break;
                    }
            }
        } else if (ns == Ns::svg) {
            e.htmlPoint = in(name, {"foreignobject", "desc", "title"});
        }
        if (ns != Ns::html && tag)
            e.raw.assign(tag->raw);
        e.unknown = ns == Ns::html && unknownTag(name);
        e.cats = ns == Ns::html ? categories(name) : 0;
        e.name = std::move(name);
        // Taken from the parent's depth and not from the stack size, since the two can drift
        // apart. After "<a><table><a>" the first a has left the stack: table sits at index 1 but
        // keeps depth 3, so the new a gets depth 4.
        e.depth = _stack.empty() ? 1 : top().depth + 1;
        _stack.push_back(std::move(e));
        created();
        placed(top());
    }

    // ---- Stack helpers --------------------------------------------------------------------------

    const Entry& top() const { return _stack.back(); }
    bool topIs(std::string_view name) const { return top().ns == Ns::html && top().name == name; }

    // Pops the entry at index and everything above it. Closing an element that put a marker on the
    // formatting list (a cell, caption, template, applet...) takes the list back to that marker,
    // whichever way the element closes.
    void popTo(std::size_t index) {
        if (index == 0)
            index = 1; // the root stays
        while (_stack.size() > index) {
            // Read before pop_back, which destroys the entry. Without the matching
            // clearToLastMarker, a marker would outlive its element and hide older formatting
            // elements from lastFormatting and reconstruct.
            const bool marked = _stack.back().cats & markerOwner;
            _stack.pop_back();
            if (marked)
                clearToLastMarker();
        }
    }
    // With only the root left this does nothing, because popTo raises index 0 to 1.
    void pop() { popTo(_stack.size() - 1); }

    // Searches from the current node towards the root and returns the index, or -1 when a boundary
    // or the bottom comes first. The match is tested before the boundary, so looking for "table"
    // in table scope finds the table that also ends the scope.
    template <typename Pred> long findIf(Pred pred, Scope scope) const {
        for (std::size_t i = _stack.size(); i-- > 0;) {
            const Entry& e = _stack[i];
            if (e.ns == Ns::html && pred(e.name))
                return long(i);
            if (isBoundary(e, scope))
                return -1;
        }
        return -1;
    }
    long find(std::string_view name, Scope scope) const {
        return findIf([&](const std::string& n) { return n == name; }, scope);
    }
    // Like find, but no boundary stops it.
    long nearest(std::string_view name) const {
        for (std::size_t i = _stack.size(); i-- > 0;)
            if (_stack[i].ns == Ns::html && _stack[i].name == name)
                return long(i);
        return -1;
    }
    // Returns -1 for an element that is no longer open. Indexes go stale as soon as the stack
    // changes, so callers ask again after each erase or pop.
    long indexOf(std::uint32_t id) const {
        for (std::size_t i = _stack.size(); i-- > 0;)
            if (_stack[i].id == id)
                return long(i);
        return -1;
    }
    // Pops until the current node is one of the names (or the root).
    void clearTo(std::initializer_list<std::string_view> names) {
        while (_stack.size() > 1 && !(top().ns == Ns::html && in(top().name, names)))
            pop();
    }

    // The element nearest the top that has the tableish bit decides. With html, table, tbody, tr,
    // td, div on the stack, div is passed over and td gives cell. Callers must ask again after
    // popping, or they would act on the mode of an element that is gone.
    Mode mode() const {
        for (std::size_t i = _stack.size(); i-- > 0;) {
            const Entry& e = _stack[i];
            if (e.ns != Ns::html || !(e.cats & tableish))
                continue;
            const std::string_view n = e.name;
            if (n == "select") {
                // A select counts as inside a table only if a table is met below it before a
                // template is.
                for (std::size_t j = i; j-- > 0;) {
                    if (_stack[j].ns != Ns::html)
                        continue;
                    if (_stack[j].name == "template")
                        return Mode::select;
                    if (_stack[j].name == "table")
                        return Mode::selectInTable;
                }
                return Mode::select;
            }
            if (n == "td" || n == "th")
                return Mode::cell;
            if (n == "tr")
                return Mode::row;
            if (n == "tbody" || n == "thead" || n == "tfoot")
                return Mode::tableBody;
            if (n == "caption")
                return Mode::caption;
            if (n == "colgroup")
                return Mode::columnGroup;
            if (n == "table")
                return Mode::table;
            // The stored mode stands in for a table structure the template may not contain, so
            // code acting on row or tableBody cannot assume that a tr or tbody is open.
            if (n == "template")
                return e.templateMode;
        }
        return Mode::body;
    }

    // ---- Active formatting elements -------------------------------------------------------------

    std::size_t afterLastMarker() const {
        for (std::size_t i = _active.size(); i-- > 0;)
            if (_active[i].marker)
                return i + 1;
        return 0;
    }

    // Reopens formatting elements that were closed from outside. In "<p><b>x</p>y" the end tag
    // pops b along with p but leaves b on the list, so "y" opens a second b. One short tag can
    // therefore cost an element in each later block, which is why this has to be counted.
    void reconstruct() {
        if (_active.empty())
            return;
        std::size_t i = _active.size() - 1;
        // If the last entry is a marker or still open, there is nothing to reopen.
        if (_active[i].marker || indexOf(_active[i].id) >= 0)
            return;
        // Steps back to the start of the unbroken run of closed entries at the end of the list,
        // stopping at a marker or an open element.
        while (i > 0 && !_active[i - 1].marker && indexOf(_active[i - 1].id) < 0)
            --i;
        for (; i < _active.size() && _ok; ++i) {
            push(_active[i].name, Ns::html);
            // The list entry now stands for the new element. Keeping the old id would make the
            // next call open it once more.
            _active[i].id = top().id;
        }
    }

    // Sorting makes the order of attributes irrelevant, and the NUL after each name and value
    // keeps pairs apart: name "a" with value "bc" differs from name "ab" with value "c".
    static std::string canonical(const Tag& tag) {
        std::vector<std::pair<std::string, std::string>> attrs = tag.attributes;
        std::sort(attrs.begin(), attrs.end());
        std::string out;
        for (const auto& [name, value] : attrs) {
            out += name;
            out += '\0';
            out += value;
            out += '\0';
        }
        return out;
    }

    // Must be called right after push, because it takes the id of the current node.
    void addFormatting(const Tag& tag) {
        Formatting f;
        f.name = tag.name;
        f.attributes = canonical(tag);
        f.id = top().id;
        // At most three identical entries after the last marker: the earliest goes.
        std::size_t same = 0, earliest = 0;
        // With four identical b tags in a row, the fourth finds three and drops the first, so the
        // list stays at three. This limits how many copies reconstruct can open for each block.
        for (std::size_t i = afterLastMarker(); i < _active.size(); ++i)
            if (_active[i].name == f.name && _active[i].attributes == f.attributes) {
                if (same++ == 0)
                    earliest = i;
            }
        if (same >= 3)
            _active.erase(_active.begin() + long(earliest));
        _active.push_back(std::move(f));
    }

    void addMarker() {
        Formatting f;
        f.marker = true;
        _active.push_back(std::move(f));
    }

    // Removes entries from the back up to and including the last marker; a list without a marker
    // ends up empty.
    void clearToLastMarker() {
        while (!_active.empty()) {
            const bool marker = _active.back().marker;
            _active.pop_back();
            if (marker)
                break;
        }
    }

    // Looks no further back than the last marker, so an a opened outside a table cell is not found
    // from inside it.
    long lastFormatting(std::string_view name) const {
        const std::size_t first = afterLastMarker();
        for (std::size_t i = _active.size(); i-- > first;)
            if (_active[i].name == name)
                return long(i);
        return -1;
    }

    // Finds the list entry of an open element by id, across markers. A result of -1 in adoption
    // means the element is on the stack but is not an active formatting element.
    long listIndex(std::uint32_t id) const {
        for (std::size_t i = _active.size(); i-- > 0;)
            if (!_active[i].marker && _active[i].id == id)
                return long(i);
        return -1;
    }

    // The end-tag handling of formatting elements, as this parser runs it: up to eight rounds, each
    // moving the formatting element below the first special element above it, with at most three
    // elements in between copied (the rest stay open).
    void adoption(std::string_view subject) {
        // Example: "<b><i><p>x</b>" starts with html, b, i, p on the stack. Round one finds p as
        // the block, copies i, and puts a new b after p: html, i, p, b. Round two finds nothing
        // special above that b, pops it and returns. The end tag has cost two elements, the copies
        // of i and b.
        for (int round = 0; round < 8 && _ok; ++round) {
            // Looked up afresh in each round, since the previous round replaced the entry with a
            // new one.
            const long f = lastFormatting(subject);
            if (f < 0) {
                if (round == 0)
                    anyOtherEnd(subject);
                return;
            }
            const std::uint32_t formatting = _active[std::size_t(f)].id;
            const long at = indexOf(formatting);
            // The element is on the list but was already closed, so only its list entry goes.
            if (at < 0) {
                _active.erase(_active.begin() + f);
                return;
            }
            // The element is open but behind a scope boundary such as a table. Both lists stay as
            // they are; the handling of a new "a" depends on this and removes the old one itself.
            if (find(subject, Scope::normal) < 0)
                return;
            long furthest = -1;
            for (std::size_t j = std::size_t(at); j < _stack.size(); ++j)
                if (isSpecial(_stack[j])) {
                    furthest = long(j);
                    break;
                }
            // No special element lies above: the formatting element closes with everything in it.
            // Elements such as i in "<b><i>x</b>" stay on the list, so later content reopens them.
            if (furthest < 0) {
                popTo(std::size_t(at));
                _active.erase(_active.begin() + f);
                return;
            }
            // The id is kept because the erasures below shift the indexes.
            const std::uint32_t block = _stack[std::size_t(furthest)].id;
            long bookmark = f;
            long node = furthest;
            bool lastIsBlock = true;
            for (int j = 0; j < 3; ++j) {
                // Moves one place towards the root per round. It cannot pass the formatting
                // element, which lies below the block, is on the list, and ends the loop when it
                // is reached.
                const long below = node - 1;
                const long entry = listIndex(_stack[std::size_t(below)].id);
                node = below;
                if (entry < 0) {
                    // The element leaves the stack but remains an ancestor in the tree, so the
                    // entries above keep their depth. The entry that slides into this place is the
                    // one already handled, which is why node - 1 is still the next one down.
                    _stack.erase(_stack.begin() + below);
                    continue;
                }
                if (_stack[std::size_t(below)].id == formatting)
                    break;
                const std::uint32_t copy = _nextId++;
                // The copy takes over the places of the original on both the stack and the list,
                // so the two must receive the same new id.
                _stack[std::size_t(below)].id = copy;
                _active[std::size_t(entry)].id = copy;
                created();
                // Only the copy nearest the block moves the bookmark; the renewed formatting
                // element belongs right after it on the list.
                if (lastIsBlock)
                    bookmark = entry + 1;
                lastIsBlock = false;
            }
            created(); // the new formatting element
            const std::uint32_t fresh = _nextId++;
            const long old = listIndex(formatting);
            // Erasing the old entry shifts later ones down by one. With the list b, i the bookmark
            // is 2 and old is 0, so it becomes 1 and the result is i, b.
            if (old < bookmark)
                --bookmark;
            Formatting moved = _active[std::size_t(old)];
            moved.id = fresh;
            _active.erase(_active.begin() + old);
            _active.insert(_active.begin() + bookmark, std::move(moved));
            _stack.erase(_stack.begin() + indexOf(formatting));
            // Asked for after the formatting element has been erased, since that moved the block
            // down by one.
            const long blockAt = indexOf(block);
            Entry e;
            e.name = std::string(subject);
            e.cats = categories(subject);
            e.id = fresh;
            e.depth = _stack[std::size_t(blockAt)].depth + 1; // the block's children move under it
            // Only the depth is checked here; the element itself was counted above.
            placed(e);
            _stack.insert(_stack.begin() + blockAt + 1, std::move(e));
        }
    }

    // ---- Tree construction ----------------------------------------------------------------------

    void closeP() {
        // Button scope means that a paragraph around a button is not closed by a block inside the
        // button.
        const long p = find("p", Scope::button);
        if (p >= 0)
            popTo(std::size_t(p));
    }

    // Closes an open item of the same kind before a new one starts. In "<li><ul><li>" the walk
    // meets ul, which is special, and stops, so the outer item stays open; address, div and p are
    // looked past.
    void closeListItem(std::initializer_list<std::string_view> names) {
        for (std::size_t i = _stack.size(); i-- > 1;) {
            const Entry& e = _stack[i];
            if (e.ns == Ns::html && in(e.name, names)) {
                popTo(i);
                return;
            }
            if (isSpecial(e) && !(e.ns == Ns::html && (e.cats & listPass)))
                return;
        }
    }

    // A column group holds only columns and white space: anything else closes it first.
    bool leaveColumnGroup(Mode m) {
        // Returns true when it closed the group. The caller must then work out the mode again and
        // handle the same token under it. In a template that only takes the column mode no
        // colgroup is on top, so nothing is closed.
        if (m != Mode::columnGroup || !topIs("colgroup"))
            return false;
        pop();
        return true;
    }

    // Text nodes are not counted; a run matters only for the elements it causes to be reopened or
    // the column group it closes. The default argument stands for a "<" that turned out to be
    // plain text.
    void text(std::string_view run = "<") {
        const Entry& t = top();
        if (t.ns != Ns::html && !t.mathText && !t.htmlPoint)
            return;
        Mode m = mode();
        if (m == Mode::select || m == Mode::selectInTable)
            return;
        // NUL characters are dropped (a column group still closes for them), and text that is only
        // white space stays in a table without reopening anything; other text reopens formatting
        // elements.
        const bool solid =
            std::any_of(run.begin(), run.end(), [](char c) { return !isSpace(c) && c != '\0'; });
        const bool spaces = std::any_of(run.begin(), run.end(), [](char c) { return isSpace(c); });
        if ((solid || run.find('\0') != std::string_view::npos) && leaveColumnGroup(m))
            m = mode();
        // A run of NUL characters alone stops here. White space alone still reopens formatting
        // elements in the body or a cell, but not directly in a table, section, row or column
        // group.
        if (!solid &&
            (!spaces || m == Mode::table || m == Mode::tableBody || m == Mode::row || m == Mode::columnGroup))
            return;
        reconstruct();
    }

    // Decides whether HTML or foreign rules apply. At an integration point the current node is
    // foreign, yet its content follows the HTML rules, so a div inside an SVG foreignobject
    // becomes an HTML element.
    void startTag(const Tag& tag) {
        const Entry& t = top();
        const bool html = t.ns == Ns::html || t.htmlPoint ||
                          (t.mathText && tag.name != "mglyph" && tag.name != "malignmark") ||
                          (t.ns == Ns::math && t.name == "annotation-xml" && tag.name == "svg");
        if (!html) {
            // Foreign content: no break-out in fragment parsing; the self-closing flag counts.
            if (tag.selfClosing)
                leaf();
            else
                push(tag.name, t.ns, &tag);
            return;
        }
        htmlStart(tag, mode());
    }

    // The element stays on the stack until afterStartTag has skipped its text, so markup must call
    // that right after startTag.
    void startRaw(const Tag& tag, Raw kind) {
        push(tag.name, Ns::html);
        _raw = kind;
        _rawName = tag.name;
    }

    // The tests run from top to bottom and the first match wins, so their order matters for names
    // in several groups. m has to be the current mode; when a branch closes something to make room
    // for the tag, it calls this again with a fresh mode().
    void htmlStart(const Tag& tag, Mode m) {
        const std::string_view n = tag.name;
        const std::uint32_t c = tag.cats;
        // Has to come first: inside a select nearly every start tag is ignored, whatever group it
        // belongs to.
        if (m == Mode::select || m == Mode::selectInTable) {
            selectStart(tag, m);
            return;
        }
        if (m == Mode::templ) {
            if (in(n, {"base", "basefont", "bgsound", "link", "meta", "noframes", "script", "style",
                       "template", "title"})) {
                htmlStart(tag, Mode::body); // handled as in a head, whatever the contents become
                return;
            }
            // The first tag picks the structure the template is taken to hold. For
            // "<template><td>" the mode becomes row, so the cell opens directly in the template
            // with no tbody or tr made for it.
            const Mode decided = in(n, {"caption", "colgroup", "tbody", "tfoot", "thead"}) ? Mode::table
                                 : n == "col"                                              ? Mode::columnGroup
                                 : n == "tr"                                               ? Mode::tableBody
                                 : (n == "td" || n == "th")                                ? Mode::row
                                                                                           : Mode::body;
            // A template is on the stack here, because mode() takes templ from one, and it is the
            // nearest because a template is itself tableish.
            _stack[std::size_t(nearest("template"))].templateMode = decided;
            htmlStart(tag, decided);
            return;
        }
        if (!in(n, {"col", "template", "html"}) && leaveColumnGroup(m)) {
            htmlStart(tag, mode());
            return;
        }
        if (c & ignored)
            return;
        if (c & tablePart) {
            tablePartStart(tag, m);
            return;
        }
        if (n == "table") {
            // A table directly inside a table's structure, outside a cell or caption, closes that
            // table and is then handled again in what surrounds it.
            if (m == Mode::table || m == Mode::tableBody || m == Mode::row) { // closes the current table
                const long t = find("table", Scope::table);
                if (t >= 0) {
                    popTo(std::size_t(t));
                    htmlStart(tag, mode());
                }
                return;
            }
            closeP(); // fragments parse without quirks
            push(n, Ns::html);
            return;
        }
        if (n == "xmp") {
            closeP();
            reconstruct();
            startRaw(tag, Raw::text);
            return;
        }
        if (c & rawText) {
            startRaw(tag, Raw::text);
            return;
        }
        if (n == "script") {
            startRaw(tag, Raw::script);
            return;
        }
        if (n == "plaintext") {
            closeP();
            startRaw(tag, Raw::plaintext);
            return;
        }
        if (c & voidReopens) {
            // Reopening comes first because the reopened elements become ancestors of the new one
            // and add to its depth.
            reconstruct();
            leaf();
            return;
        }
        if (c & voidPlain) {
            leaf();
            return;
        }
        if (n == "hr") {
            closeP();
            leaf();
            return;
        }
        if (n == "a") {
            const long prior = lastFormatting("a");
            if (prior >= 0) {
                // Remembered because adoption can erase or replace the list entry.
                const std::uint32_t id = _active[std::size_t(prior)].id;
                adoption("a");
                // Finds the old link only if adoption returned early, as in "<a><table><a>", where
                // the table hides it. It must then leave both lists, or reconstruct could later
                // reopen it.
                for (std::size_t i = afterLastMarker(); i < _active.size(); ++i)
                    if (_active[i].id == id && _active[i].name == "a") {
                        _active.erase(_active.begin() + long(i));
                        const long at = indexOf(id);
                        if (at >= 0)
                            _stack.erase(_stack.begin() + at);
                        break;
                    }
            }
            reconstruct();
            push(n, Ns::html);
            addFormatting(tag);
            return;
        }
        if (n == "nobr") {
            // Comes before the scope test, so that a nobr which was closed from outside is
            // reopened, found, and closed properly by adoption.
            reconstruct();
            if (find("nobr", Scope::normal) >= 0) {
                adoption("nobr");
                reconstruct();
            }
            push(n, Ns::html);
            addFormatting(tag);
            return;
        }
        if (c & formatting) {
            reconstruct();
            push(n, Ns::html);
            addFormatting(tag);
            return;
        }
        if (c & marker) {
            reconstruct();
            push(n, Ns::html);
            addMarker();
            return;
        }
        if (c & closesP) {
            closeP();
            push(n, Ns::html);
            return;
        }
        if (c & heading) {
            closeP();
            // Headings do not nest directly: "<h1><h2>" closes h1. A heading further down the
            // stack is left open.
            if (top().ns == Ns::html && isHeading(top().name))
                pop();
            push(n, Ns::html);
            return;
        }
        if (n == "form") { // inside a template forms nest, and the form pointer is left alone
            const bool inTemplate = nearest("template") >= 0;
            // Only a form end tag clears the pointer; closing the form from outside does not. In
            // "<div><form></div><form>" the second form is therefore ignored.
            if (_form != 0 && !inTemplate)
                return;
            closeP();
            push(n, Ns::html);
            if (!inTemplate)
                _form = top().id;
            return;
        }
        if (n == "li") {
            // Closes the previous item first; a paragraph still open around the new item is closed
            // after that.
            closeListItem({"li"});
            closeP();
            push(n, Ns::html);
            return;
        }
        if (n == "dd" || n == "dt") {
            closeListItem({"dd", "dt"});
            closeP();
            push(n, Ns::html);
            return;
        }
        if (n == "button") {
            // Buttons do not nest: one that is open in scope closes with everything inside it.
            const long b = find("button", Scope::normal);
            if (b >= 0)
                popTo(std::size_t(b));
            reconstruct();
            push(n, Ns::html);
            return;
        }
        if (n == "option" || n == "optgroup") {
            if (topIs("option"))
                pop();
            reconstruct();
            push(n, Ns::html);
            return;
        }
        if (n == "math" || n == "svg") {
            reconstruct();
            if (tag.selfClosing)
                leaf();
            else
                push(n, n == "svg" ? Ns::svg : Ns::math, &tag);
            return;
        }
        if (n == "template") {
            push(n, Ns::html);
            addMarker();
            return;
        }
        if (n == "rp" || n == "rt") { // ruby text reopens nothing
            push(n, Ns::html);
            return;
        }
        if (n == "isindex") { // expands to a form with two rules, a label and a field, all closed again
            // The five elements reach three levels below the current node: the form, then the
            // rules and the label, then the field inside the label.
            if (_form == 0) {
                closeP();
                leaf(5, 3);
            }
            return;
        }
        // Names without a rule of their own, unknown ones included, become ordinary open elements.
        reconstruct();
        push(n, Ns::html);
    }

    // Start tags inside a select: some open here, some close the select and are then handled as
    // normal HTML, and the rest add nothing.
    void selectStart(const Tag& tag, Mode m) {
        const std::string_view n = tag.name;
        if (n == "option") {
            if (topIs("option"))
                pop();
            push(n, Ns::html);
        } else if (n == "optgroup") {
            if (topIs("option"))
                pop();
            if (topIs("optgroup"))
                pop();
            push(n, Ns::html);
        } else if (n == "select") {
            // A nested select start tag acts as an end tag and opens nothing itself.
            const long s = nearest("select");
            if (s >= 0)
                popTo(std::size_t(s));
        } else if (in(n, {"input", "keygen", "textarea"})) {
            const long s = find("select", Scope::select);
            if (s >= 0) {
                popTo(std::size_t(s));
                htmlStart(tag, mode());
            }
        } else if (n == "script") {
            startRaw(tag, Raw::script);
        } else if (n == "template") {
            push(n, Ns::html);
            addMarker();
        } else if (m == Mode::selectInTable && (tag.cats & selectTable)) {
            // A table tag cannot be inside a select, so the select closes and the tag is handled
            // in the table around it.
            const long s = nearest("select");
            if (s >= 0) {
                popTo(std::size_t(s));
                htmlStart(tag, mode());
            }
        }
        // Everything else is ignored inside a select.
    }

    // Closes or opens one level of table structure per round until the tag fits. "<table><td>"
    // starts in table mode: round one opens tbody, round two opens tr, and round three opens td
    // and adds its marker, so a single tag costs three elements.
    void tablePartStart(const Tag& tag, Mode m) {
        const std::string_view n = tag.name;
        // Caps the work on one tag; a limit passed on the way also ends the loop.
        for (int round = 0; round < 8 && _ok; ++round) {
            switch (m) {
            case Mode::body:
            case Mode::select:
            case Mode::selectInTable:
                return;       // ignored outside tables
            case Mode::templ: // as in a table, the template standing in for it
                if (tableModeStart(n))
                    return;
                break;
            case Mode::cell: {
                const long c =
                    findIf([](const std::string& x) { return x == "td" || x == "th"; }, Scope::table);
                if (c < 0)
                    return;
                // Also drops the cell's marker and the formatting entries after it, so the next
                // cell starts without the formatting opened in this one.
                popTo(std::size_t(c));
                break;
            }
            case Mode::caption: {
                const long c = find("caption", Scope::table);
                if (c < 0)
                    return;
                popTo(std::size_t(c));
                break;
            }
            case Mode::columnGroup:
                if (n == "col") {
                    // Columns are counted but do not stay open, so the column group remains the
                    // current node.
                    leaf();
                    return;
                }
                // Happens in a template that holds only columns: there is no group to close, so
                // the tag is dropped.
                if (!topIs("colgroup"))
                    return;
                pop();
                break;
            case Mode::row:
                if (n == "td" || n == "th") {
                    clearTo({"tr", "template", "html"});
                    push(n, Ns::html);
                    addMarker();
                    return;
                }
                // Goes straight to the table rules, which close the row and its section and open a
                // column group.
                if (n == "col") {
                    tableModeStart(n);
                    return;
                }
                // In a template whose mode is row there may be no tr to close; the tag is then
                // dropped.
                if (find("tr", Scope::table) < 0)
                    return;
                clearTo({"tr", "template", "html"});
                pop();
                break;
            case Mode::tableBody:
                if (n == "tr") {
                    clearTo({"tbody", "tfoot", "thead", "template", "html"});
                    push(n, Ns::html);
                    return;
                }
                if (n == "td" || n == "th") {
                    clearTo({"tbody", "tfoot", "thead", "template", "html"});
                    // A cell needs a row, so one is made; the next round finds row mode and opens
                    // the cell.
                    push("tr", Ns::html);
                    break;
                }
                if (findIf([](const std::string& x) { return x == "tbody" || x == "thead" || x == "tfoot"; },
                           Scope::table) < 0)
                    return;
                clearTo({"tbody", "tfoot", "thead", "template", "html"});
                pop();
                break;
            case Mode::table:
                if (tableModeStart(n))
                    return;
                break;
            }
            // The stack has changed, so the next round must look at the new mode.
            m = mode();
        }
    }

    // Table-part start tags in the table mode; false when the tag is to be processed again.
    bool tableModeStart(std::string_view n) {
        // First closes whatever is open inside the table, or inside the template standing in for
        // one.
        clearTo({"table", "template", "html"});
        if (n == "caption") {
            addMarker();
            push(n, Ns::html);
        } else if (n == "colgroup" || n == "tbody" || n == "tfoot" || n == "thead") {
            push(n, Ns::html);
        } else if (n == "col") {
            // The tag brings its own group: two elements are counted and the group stays open.
            push("colgroup", Ns::html);
            leaf();
        } else {
            // Reached for tr, td and th, which need a section; the caller continues in the mode
            // this creates.
            push("tbody", Ns::html);
            return false;
        }
        return true;
    }

    void endTag(const Tag& tag) {
        if (top().ns != Ns::html) {
            // Foreign content: close the nearest foreign element of that name above the first HTML
            // element, else fall back to the HTML rules.
            for (std::size_t i = _stack.size(); i-- > 1;) {
                if (_stack[i].ns == Ns::html)
                    break;
                // The whole text of the end tag is compared: "</svg >" gives "svg " with its space
                // and does not match an entry whose raw is "svg".
                if (sameNoCase(_stack[i].raw, tag.raw)) {
                    popTo(i);
                    return;
                }
            }
        }
        htmlEnd(tag.name, mode());
    }

    // Closes the nearest element of that name unless a special element comes first, so a stray end
    // tag cannot close a block around it. Unknown names match one another: "</bar>" closes an open
    // "<foo>".
    void anyOtherEnd(std::string_view name) {
        const bool unknown = unknownTag(name);
        for (std::size_t i = _stack.size(); i-- > 1;) {
            const Entry& e = _stack[i];
            if (e.ns == Ns::html && (e.name == name || (unknown && e.unknown))) {
                popTo(i);
                return;
            }
            if (isSpecial(e))
                return;
        }
    }

    // Takes the -1 of a failed search and does nothing, which is how end tags without an open
    // element are ignored.
    void popIfFound(long index) {
        if (index >= 0)
            popTo(std::size_t(index));
    }

    // Closing an element that put a marker on the formatting list (popTo clears the list to it).
    void closeMarked(long index) { popIfFound(index); }

    // Mirrors htmlStart: select and column group modes come first, and a tag that had to close
    // something else is handled again in the new mode.
    void htmlEnd(std::string_view n, Mode m) {
        const std::uint32_t c = categories(n);
        if (m == Mode::templ && n != "template")
            return; // a template's contents ignore end tags until their first start tag
        if (m == Mode::select || m == Mode::selectInTable) {
            if (n == "option") {
                if (topIs("option"))
                    pop();
            } else if (n == "optgroup") {
                // An option on top is closed only when its direct parent is the optgroup being
                // ended.
                if (topIs("option") && _stack.size() > 2 && _stack[_stack.size() - 2].name == "optgroup")
                    pop();
                if (topIs("optgroup"))
                    pop();
            } else if (n == "select") {
                popIfFound(find("select", Scope::select));
            } else if (n == "template") { // as in a head: closes the template around the select
                closeMarked(nearest("template"));
            } else if (m == Mode::selectInTable && (c & selectTable)) {
                // The table element must be open in table scope; otherwise the tag is ignored and
                // the select stays open.
                if (find(n, Scope::table) >= 0) {
                    popIfFound(nearest("select"));
                    htmlEnd(n, mode());
                }
            }
            return;
        }
        if (!in(n, {"colgroup", "col", "template"}) && leaveColumnGroup(m)) {
            htmlEnd(n, mode());
            return;
        }
        if (n == "body" || n == "html" || n == "col")
            return;
        if (c & blockEnd) {
            popIfFound(find(n, Scope::normal));
            return;
        }
        if (n == "form") {
            // The pointer is cleared even if the form is no longer open or is out of scope, so the
            // next form start tag is accepted.
            const std::uint32_t form = std::exchange(_form, 0);
            if (form == 0)
                return;
            const long at = indexOf(form);
            if (at < 0)
                return;
            // If a scope boundary lies above the form, the end tag does nothing more.
            for (std::size_t i = _stack.size(); i-- > std::size_t(at) + 1;)
                if (isBoundary(_stack[i], Scope::normal))
                    return;
            _stack.erase(_stack.begin() + at); // only the form itself closes
            return;
        }
        if (n == "p") {
            const long p = find("p", Scope::button);
            if (p >= 0) {
                popTo(std::size_t(p));
            } else { // an empty paragraph is made and closed
                // An end tag alone can thus create elements: those it reopens and the paragraph
                // itself.
                reconstruct();
                leaf();
            }
            return;
        }
        if (n == "li") {
            popIfFound(find("li", Scope::listItem));
            return;
        }
        if (c & heading) {
            // Any heading end tag closes whichever heading is nearest in scope, so "</h2>" closes
            // an open h1.
            popIfFound(findIf([](const std::string& x) { return isHeading(x); }, Scope::normal));
            return;
        }
        if (c & formatting) {
            adoption(n);
            return;
        }
        if (c & marker) {
            // Uses table scope, so a cell or another marker element in between does not hide it,
            // but a table or template does.
            closeMarked(find(n, Scope::table));
            return;
        }
        if (n == "br") {
            reconstruct();
            leaf();
            return;
        }
        if (n == "table") {
            if (m != Mode::body && m != Mode::templ)
                popIfFound(find("table", Scope::table));
            return;
        }
        if (n == "tbody" || n == "tfoot" || n == "thead") {
            if (m == Mode::tableBody || m == Mode::row || m == Mode::cell)
                popIfFound(find(n, Scope::table));
            return;
        }
        if (n == "tr") {
            if (m == Mode::row || m == Mode::cell)
                popIfFound(find("tr", Scope::table));
            return;
        }
        if (n == "td" || n == "th") {
            // An end tag of the other cell type finds nothing in table scope and is ignored.
            if (m == Mode::cell) {
                closeMarked(find(n, Scope::table));
            }
            return;
        }
        if (n == "caption") {
            if (m == Mode::caption) {
                closeMarked(find("caption", Scope::table));
            }
            return;
        }
        if (n == "colgroup") {
            if (m == Mode::columnGroup && topIs("colgroup"))
                pop();
            return;
        }
        if (n == "template") {
            closeMarked(nearest("template"));
            return;
        }
        anyOtherEnd(n);
    }

    // ---- Tokenizer ------------------------------------------------------------------------------

    // Reads a tag from the first character of its name; returns the index after it, or npos when
    // the input ends inside it (the tokenizer then drops the tag).
    std::size_t scanTag(std::size_t i, Tag& tag) {
        const std::size_t n = _s.size();
        tag.name.clear();
        tag.selfClosing = false;
        tag.attributes.clear();
        const std::size_t start = i;
        while (i < n && !isSpace(_s[i]) && _s[i] != '/' && _s[i] != '>')
            tag.name += lower(_s[i++]);
        std::size_t cut = start;
        // C isspace includes the vertical tab, which does not end the name above, so name can be
        // longer than raw. The cast is needed because isspace is undefined for negative char
        // values.
        while (cut < i && !std::isspace(static_cast<unsigned char>(_s[cut])))
            ++cut;
        tag.raw = _s.substr(start, cut - start);
        tag.cats = categories(tag.name);
        int attributesSeen = 0;
        // Start of the first attribute past the limit, or npos while there is none.
        std::size_t dropFrom = std::string_view::npos;
        // The tag ends at `at` (its "/>" or ">"): extra attributes from dropFrom up to there go.
        const auto endAt = [&](std::size_t at, std::size_t after) {
            // Records a half-open range of input offsets. With a limit of two, "<b x y z>" gives 7
            // to 8 and leaves "<b x y >". Scanning moves forward only, so the ranges come out
            // ordered and apart, as the code that cuts them needs.
            if (dropFrom != std::string_view::npos)
                _result.extraAttributes.emplace_back(dropFrom, at);
            return after;
        };
        for (;;) {
            while (i < n && (isSpace(_s[i]) || _s[i] == '/')) {
                // A "/" closes the tag only when ">" follows directly; elsewhere it merely
                // separates attributes.
                if (_s[i] == '/' && i + 1 < n && _s[i + 1] == '>') {
                    tag.selfClosing = true;
                    return endAt(i, i + 2);
                }
                ++i;
            }
            if (i >= n)
                return std::string_view::npos;
            if (_s[i] == '>')
                return endAt(i, i + 1);
            // Past the per-tag limit attributes are counted and their text is marked for removal
            // (the allow-list keeps none of them anyway): the parser never sees them.
            const bool extra = attributesSeen >= _limits.attributesPerTag;
            if (extra && dropFrom == std::string_view::npos)
                dropFrom = i;
            ++attributesSeen;
            _result.maxAttributes = std::max(_result.maxAttributes, attributesSeen);
            // The first character is taken whatever it is, so a stray "=" begins a name and the
            // loop always moves forward.
            const std::size_t nameStart = i++;
            while (i < n && !isSpace(_s[i]) && _s[i] != '/' && _s[i] != '>' && _s[i] != '=')
                ++i;
            std::string name;
            for (std::size_t k = nameStart; k < i; ++k)
                name += lower(_s[k]);
            while (i < n && isSpace(_s[i]))
                ++i;
            if (i >= n)
                return std::string_view::npos;
            std::string value;
            if (_s[i] == '=') {
                ++i;
                while (i < n && isSpace(_s[i]))
                    ++i;
                if (i >= n)
                    return std::string_view::npos;
                if (_s[i] == '"' || _s[i] == '\'') {
                    // A quoted value may contain ">", so the search goes to the matching quote; if
                    // there is none, the tag runs to the end of the input and is dropped.
                    const std::size_t close = _s.find(_s[i], i + 1);
                    if (close == std::string_view::npos)
                        return std::string_view::npos;
                    value.assign(_s.substr(i + 1, close - i - 1));
                    i = close + 1;
                } else if (_s[i] != '>') {
                    // In an unquoted value "/" is ordinary text: "<a href=x/>" has the value "x/"
                    // and is not self-closing.
                    const std::size_t valueStart = i;
                    while (i < n && !isSpace(_s[i]) && _s[i] != '>')
                        ++i;
                    value.assign(_s.substr(valueStart, i - valueStart));
                }
            }
            // Left out so that the comparison of formatting elements sees the same attributes as
            // the shortened input has.
            if (!extra)
                tag.attributes.emplace_back(std::move(name), std::move(value));
        }
    }

    std::size_t skipPast(std::size_t from, std::string_view what) const {
        const std::size_t at = _s.find(what, from);
        return at == std::string_view::npos ? _s.size() : at + what.size();
    }

    // word must already be in lower case; only the input side is folded.
    bool startsWithNoCase(std::size_t at, std::string_view word) const {
        if (at + word.size() > _s.size())
            return false;
        for (std::size_t k = 0; k < word.size(); ++k)
            if (lower(_s[at + k]) != word[k])
                return false;
        return true;
    }

    // "</" + name at `at` (pointing at '<') that ends raw text: the name, then a space, "/" or ">".
    bool endsRaw(std::size_t at, std::string_view name) const {
        // Requires one more character after the name, so a name cut off by the end of the input
        // does not count.
        if (at + 2 + name.size() >= _s.size() || _s[at + 1] != '/' || !startsWithNoCase(at + 2, name))
            return false;
        const char c = _s[at + 2 + name.size()];
        return isSpace(c) || c == '/' || c == '>';
    }

    std::size_t findRawEnd(std::size_t from) const {
        for (std::size_t at = _s.find("</", from); at != std::string_view::npos; at = _s.find("</", at + 2))
            if (endsRaw(at, _rawName))
                return at;
        return std::string_view::npos;
    }

    // Script data with its escaped and double-escaped states: "<!--" enters the escape, "<script"
    // inside it doubles it and "</script" undoes that, "-->" leaves either; only a "</script" outside
    // the doubled escape ends the script.
    std::size_t findScriptEnd(std::size_t from) const {
        // Where the scan stands: data is outside the escape, lt, bang and bangDash follow a
        // possible "<!--", and the rest are inside it. A step of --i hands the same character to
        // the new state. In "<!--<script></script>--></script>" the first end tag only undoes the
        // doubling; the last one ends the script.
        enum class At { data, lt, bang, bangDash, text, dash, dashDash, open, name };
        At at = At::data;
        bool doubled = false, closing = false;
        std::string buffer;
        for (std::size_t i = from; i < _s.size(); ++i) {
            const char c = _s[i];
            switch (at) {
            case At::data:
                if (c == '<')
                    at = At::lt;
                break;
            case At::lt:
                if (c == '/' && endsRaw(i - 1, "script"))
                    return i - 1;
                at = c == '!' ? At::bang : At::data;
                if (c != '/' && c != '!')
                    --i;
                break;
            case At::bang:
            case At::bangDash:
                if (c == '-') {
                    // Going to dashDash and not to text lets "<!-->" leave the escape at once,
                    // since its two dashes also count towards "-->".
                    at = at == At::bang ? At::bangDash : At::dashDash;
                } else {
                    at = At::data;
                    --i;
                }
                break;
            case At::text:
                if (c == '-')
                    at = At::dash;
                else if (c == '<')
                    at = At::open;
                break;
            case At::dash:
                at = c == '-' ? At::dashDash : c == '<' ? At::open : At::text;
                break;
            case At::dashDash:
                if (c == '<') {
                    at = At::open;
                } else if (c == '>') {
                    at = At::data;
                    doubled = false;
                } else if (c != '-') {
                    // Further dashes keep the state, so "--->" leaves the escape as well.
                    at = At::text;
                }
                break;
            case At::open:
                if (c == '/') {
                    if (!doubled && endsRaw(i - 1, "script"))
                        return i - 1;
                    buffer.clear();
                    closing = true;
                    // Outside the doubled state other end tags mean nothing; inside it the name
                    // must be read to see whether it is "script".
                    at = doubled ? At::name : At::text;
                } else if (!doubled && isAlpha(c)) {
                    buffer.clear();
                    closing = false;
                    at = At::name;
                    --i;
                } else {
                    at = At::text;
                    --i;
                }
                break;
            case At::name:
                if (isSpace(c) || c == '/' || c == '>') {
                    // An opening name sets the doubled state and a closing one clears it; other
                    // names leave it alone.
                    if (buffer == "script")
                        doubled = !closing;
                    at = At::text;
                } else if (isAlpha(c)) {
                    // Eight letters are enough to tell "script", which has six, from longer names,
                    // and they keep the buffer small.
                    if (buffer.size() < 8)
                        buffer += lower(c);
                } else {
                    at = At::text;
                    --i;
                }
                break;
            }
        }
        return std::string_view::npos;
    }

    // Handles the markup at `i` (a '<'); returns where scanning goes on.
    // The original text of a tag glued to a preceding "</>" reads, to the parser, like an end tag's:
    // everything between the first "</" and the last ">".
    std::string_view gluedRaw(std::size_t glued, std::size_t next) const {
        // glued is the index of the first "<" and next the index after the last ">". For "</svg>"
        // at 0 this gives "svg"; for "</></svg>" at 0, with next at 9, it gives "></svg", which
        // matches no ordinary name.
        return _s.substr(glued + 2, next - 1 - (glued + 2));
    }

    std::size_t markup(std::size_t i) {
        const std::size_t n = _s.size();
        // Taken and reset here, so a run of "</>" affects only the markup that follows it
        // directly.
        const std::size_t glued = std::exchange(_glued, std::string_view::npos);
        if (i + 1 >= n) {
            text();
            return n;
        }
        const char c = _s[i + 1];
        if (isAlpha(c)) {
            const std::size_t next = scanTag(i + 1, _tag);
            if (next == std::string_view::npos)
                return n;
            if (glued != std::string_view::npos)
                _tag.raw = gluedRaw(glued, next);
            startTag(_tag);
            return afterStartTag(next);
        }
        if (c == '/') {
            if (i + 2 >= n) {
                text();
                return n;
            }
            if (_s[i + 2] == '>') {
                // Keeps the start of the earliest "</>" when several follow one another.
                _glued = glued != std::string_view::npos ? glued : i;
                return i + 3;
            }
            // "</" before anything but a letter or ">" is a comment up to the next ">".
            if (!isAlpha(_s[i + 2]))
                return skipPast(i + 2, ">");
            const std::size_t next = scanTag(i + 2, _tag);
            if (next == std::string_view::npos)
                return n;
            _tag.raw = gluedRaw(glued != std::string_view::npos ? glued : i, next);
            endTag(_tag);
            return next;
        }
        if (c == '!') {
            if (_s.compare(i, 4, "<!--") == 0) {
                const std::size_t body = i + 4;
                // "<!-->" and "<!--->" are complete, empty comments; searching for "-->" after
                // them would swallow real markup.
                if (_s.compare(body, 1, ">") == 0)
                    return body + 1;
                if (_s.compare(body, 2, "->") == 0)
                    return body + 2;
                const std::size_t a = _s.find("-->", body), b = _s.find("--!>", body);
                if (a == std::string_view::npos && b == std::string_view::npos)
                    return n;
                // npos is the largest value, so this also holds when only one of the two endings
                // was found.
                return a < b ? a + 3 : b + 4;
            }
            // CDATA sections exist in foreign content only; elsewhere the same text is a comment
            // that ends at the first ">".
            if (top().ns != Ns::html && _s.compare(i, 9, "<![CDATA[") == 0)
                return skipPast(i + 9, "]]>");
            return skipPast(i + 2, ">"); // doctype or bogus comment
        }
        if (c == '?')
            return skipPast(i + 2, ">");
        text(); // a lone "<" is text
        return i + 1;
    }

    std::size_t afterStartTag(std::size_t next) {
        // Clears the state so that the tags after this element are read normally.
        const Raw raw = std::exchange(_raw, Raw::none);
        if (raw == Raw::none || !_ok)
            return next;
        if (raw == Raw::plaintext) { // the rest is text, which still reopens formatting elements
            if (next < _s.size())
                text(_s.substr(next));
            return _s.size();
        }
        const std::size_t end = raw == Raw::script ? findScriptEnd(next) : findRawEnd(next);
        // Without an end tag the element takes the rest of the input, so no later markup is
        // counted.
        if (end == std::string_view::npos)
            return _s.size();
        pop(); // any end tag closes the raw-text element
        // Starts after "</" and is used only to find where the end tag stops.
        const std::size_t after = scanTag(end + 2, _tag);
        return after == std::string_view::npos ? _s.size() : after;
    }
};

} // namespace

// Each call uses a new Estimator. The ranges returned are offsets into utf8 and apply to exactly
// that text.
MarkupEstimate estimateMarkup(std::string_view utf8, const MarkupLimits& limits) {
    return Estimator(utf8, limits).run();
}

} // namespace vostel::services::safe_html::detail
