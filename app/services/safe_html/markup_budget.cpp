#include "markup_budget.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace vostel::services::safe_html::detail {
namespace {

enum class Ns : std::uint8_t { html, svg, math };

// Insertion modes as the tree builder derives them from the stack of open elements.
enum class Mode : std::uint8_t { body, select, selectInTable, cell, row, tableBody, caption, columnGroup, table, templ };

enum class Raw : std::uint8_t { none, text, script, plaintext };

enum class Scope : std::uint8_t { normal, listItem, button, table, select };

struct Entry {
    std::string name; // ASCII lower case
    Ns ns = Ns::html;
    bool mathText = false;  // MathML text integration point
    bool htmlPoint = false; // HTML integration point
    std::uint32_t id = 0;
};

struct Formatting {
    bool marker = false;
    std::string name;
    std::string attributes; // canonical: sorted name=value pairs
    std::uint32_t id = 0;   // the stack entry it stands for
};

struct Tag {
    std::string name;
    bool selfClosing = false;
    std::vector<std::pair<std::string, std::string>> attributes;
};

bool isSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool in(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool isHeading(std::string_view n) { return in(n, {"h1", "h2", "h3", "h4", "h5", "h6"}); }

bool isFormatting(std::string_view n) {
    return in(n, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"});
}

// The standard "special" category plus a few newer names: a larger set only makes the model stop
// (and close less) earlier, which keeps its bounds on the high side.
bool isSpecial(const Entry& e) {
    if (e.ns == Ns::math)
        return in(e.name, {"mi", "mo", "mn", "ms", "mtext", "annotation-xml"});
    if (e.ns == Ns::svg)
        return in(e.name, {"foreignobject", "desc", "title"});
    return in(e.name,
              {"address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote",
               "body", "br", "button", "caption", "center", "col", "colgroup", "dd", "details", "dialog", "dir",
               "div", "dl", "dt", "embed", "fieldset", "figcaption", "figure", "footer", "form", "frame",
               "frameset", "h1", "h2", "h3", "h4", "h5", "h6", "head", "header", "hgroup", "hr", "html",
               "iframe", "image", "img", "input", "isindex", "keygen", "li", "link", "listing", "main",
               "marquee", "menu", "menuitem", "meta", "nav", "noembed", "noframes", "noscript", "object", "ol",
               "p", "param", "plaintext", "pre", "script", "search", "section", "select", "source", "style",
               "summary", "table", "tbody", "td", "template", "textarea", "tfoot", "th", "thead", "title",
               "tr", "track", "ul", "wbr", "xmp"});
}

bool isBoundary(const Entry& e, Scope scope) {
    if (scope == Scope::select)
        return !(e.ns == Ns::html && in(e.name, {"optgroup", "option"}));
    if (scope == Scope::table)
        return e.ns == Ns::html && in(e.name, {"html", "table", "template"});
    if (e.ns == Ns::math)
        return in(e.name, {"mi", "mo", "mn", "ms", "mtext", "annotation-xml"});
    if (e.ns == Ns::svg)
        return in(e.name, {"foreignobject", "desc", "title"});
    if (in(e.name, {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template"}))
        return true;
    if (scope == Scope::listItem)
        return in(e.name, {"ol", "ul"});
    if (scope == Scope::button)
        return e.name == "button";
    return false;
}

class Estimator {
public:
    Estimator(std::string_view s, const MarkupLimits& limits) : _s(s), _limits(limits) {}

    MarkupEstimate run() {
        push("html", Ns::html);
        std::size_t i = 0;
        const std::size_t n = _s.size();
        while (i < n && _ok) {
            const std::size_t lt = _s.find('<', i);
            if (lt != i)
                text();
            if (lt == std::string_view::npos)
                break;
            i = markup(lt);
        }
        _result.withinLimits = _ok;
        return _result;
    }

private:
    std::string_view _s;
    MarkupLimits _limits;
    MarkupEstimate _result;
    bool _ok = true;
    std::vector<Entry> _stack;
    std::vector<Formatting> _active;
    std::uint32_t _nextId = 1;
    std::uint32_t _form = 0; // the form element pointer, 0 when unset
    Raw _raw = Raw::none;
    std::string _rawName;
    Tag _tag;

    // ---- Limits ---------------------------------------------------------------------------------

    void created(int count = 1) {
        _result.elements += count;
        if (_result.elements > _limits.elements)
            _ok = false;
    }

    // An element the parser pushes and pops at once (void, self-closing, or made and closed).
    void leaf(int count = 1, int depth = 1) {
        created(count);
        _result.maxDepth = std::max<int>(_result.maxDepth, int(_stack.size()) + depth);
    }

    void push(std::string name, Ns ns, const Tag* tag = nullptr) {
        Entry e;
        e.ns = ns;
        e.id = _nextId++;
        if (ns == Ns::math) {
            e.mathText = in(name, {"mi", "mo", "mn", "ms", "mtext"});
            if (name == "annotation-xml" && tag) {
                for (const auto& [attr, value] : tag->attributes)
                    if (attr == "encoding") {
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
        e.name = std::move(name);
        _stack.push_back(std::move(e));
        created();
        _result.maxDepth = std::max<int>(_result.maxDepth, int(_stack.size()));
        if (int(_stack.size()) > _limits.depth)
            _ok = false;
    }

    // ---- Stack helpers --------------------------------------------------------------------------

    const Entry& top() const { return _stack.back(); }
    bool topIs(std::string_view name) const { return top().ns == Ns::html && top().name == name; }

    void popTo(std::size_t index) { // pops the entry at index and everything above it
        if (index == 0)
            index = 1; // the root stays
        if (index < _stack.size())
            _stack.resize(index);
    }
    void pop() { popTo(_stack.size() - 1); }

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
    long nearest(std::string_view name) const {
        for (std::size_t i = _stack.size(); i-- > 0;)
            if (_stack[i].ns == Ns::html && _stack[i].name == name)
                return long(i);
        return -1;
    }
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

    Mode mode() const {
        for (std::size_t i = _stack.size(); i-- > 0;) {
            const Entry& e = _stack[i];
            if (e.ns != Ns::html)
                continue;
            const std::string& n = e.name;
            if (n == "select") {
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
            if (n == "template")
                return Mode::templ;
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

    void reconstruct() {
        if (_active.empty())
            return;
        std::size_t i = _active.size() - 1;
        if (_active[i].marker || indexOf(_active[i].id) >= 0)
            return;
        while (i > 0 && !_active[i - 1].marker && indexOf(_active[i - 1].id) < 0)
            --i;
        for (; i < _active.size() && _ok; ++i) {
            push(_active[i].name, Ns::html);
            _active[i].id = top().id;
        }
    }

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

    void addFormatting(const Tag& tag) {
        Formatting f;
        f.name = tag.name;
        f.attributes = canonical(tag);
        f.id = top().id;
        // At most three identical entries after the last marker: the earliest goes.
        std::size_t same = 0, earliest = 0;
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

    void clearToLastMarker() {
        while (!_active.empty()) {
            const bool marker = _active.back().marker;
            _active.pop_back();
            if (marker)
                break;
        }
    }

    long lastFormatting(std::string_view name) const {
        const std::size_t first = afterLastMarker();
        for (std::size_t i = _active.size(); i-- > first;)
            if (_active[i].name == name)
                return long(i);
        return -1;
    }

    // The end-tag handling of formatting elements, bounded from above: with a special element
    // above it, the parser moves nodes about but never deepens the stack, and it makes a bounded
    // number of copies (eight rounds of at most four).
    void adoption(const std::string& name) {
        const long f = lastFormatting(name);
        if (f < 0) {
            anyOtherEnd(name);
            return;
        }
        const long at = indexOf(_active[std::size_t(f)].id);
        if (at < 0) {
            _active.erase(_active.begin() + f);
            return;
        }
        for (std::size_t i = _stack.size(); i-- > std::size_t(at) + 1;)
            if (isBoundary(_stack[i], Scope::normal))
                return; // not in scope: ignored
        for (std::size_t i = std::size_t(at) + 1; i < _stack.size(); ++i)
            if (isSpecial(_stack[i])) {
                created(32); // copies replace what they copy: no deeper
                return;
            }
        popTo(std::size_t(at));
        _active.erase(_active.begin() + f);
    }

    // ---- Tree construction ----------------------------------------------------------------------

    void closeP() {
        const long p = find("p", Scope::button);
        if (p >= 0)
            popTo(std::size_t(p));
    }

    void closeListItem(std::initializer_list<std::string_view> names) {
        for (std::size_t i = _stack.size(); i-- > 1;) {
            const Entry& e = _stack[i];
            if (e.ns == Ns::html && in(e.name, names)) {
                popTo(i);
                return;
            }
            if (isSpecial(e) && !(e.ns == Ns::html && in(e.name, {"address", "div", "p"})))
                return;
        }
    }

    void text() {
        const Entry& t = top();
        if (t.ns != Ns::html && !t.mathText && !t.htmlPoint)
            return;
        const Mode m = mode();
        if (m == Mode::select || m == Mode::selectInTable)
            return;
        reconstruct();
    }

    void startTag(const Tag& tag) {
        _result.maxAttributes = std::max<int>(_result.maxAttributes, int(tag.attributes.size()));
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

    void startRaw(const Tag& tag, Raw kind) {
        push(tag.name, Ns::html);
        _raw = kind;
        _rawName = tag.name;
    }

    void htmlStart(const Tag& tag, Mode m) {
        const std::string& n = tag.name;
        if (m == Mode::select || m == Mode::selectInTable) {
            selectStart(tag, m);
            return;
        }
        if (in(n, {"html", "body", "frameset", "frame", "head"}))
            return;
        if (in(n, {"caption", "col", "colgroup", "tbody", "td", "tfoot", "th", "thead", "tr"})) {
            tablePart(tag, m);
            return;
        }
        if (n == "table") {
            push(n, Ns::html); // whether it closes an open paragraph or table, it never adds more
            return;
        }
        if (n == "xmp") {
            closeP();
            reconstruct();
            startRaw(tag, Raw::text);
            return;
        }
        if (in(n, {"style", "noframes", "title", "textarea", "iframe", "noembed"})) {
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
        if (in(n, {"area", "br", "embed", "img", "image", "keygen", "wbr", "input"})) {
            reconstruct();
            leaf();
            return;
        }
        if (in(n, {"param", "source", "track", "base", "basefont", "bgsound", "link", "meta"})) {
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
                const std::uint32_t id = _active[std::size_t(prior)].id;
                adoption("a");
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
            reconstruct();
            if (find("nobr", Scope::normal) >= 0) {
                adoption("nobr");
                reconstruct();
            }
            push(n, Ns::html);
            addFormatting(tag);
            return;
        }
        if (isFormatting(n)) {
            reconstruct();
            push(n, Ns::html);
            addFormatting(tag);
            return;
        }
        if (in(n, {"applet", "marquee", "object"})) {
            reconstruct();
            push(n, Ns::html);
            addMarker();
            return;
        }
        if (in(n, {"address", "article", "aside", "blockquote", "center", "details", "dir", "div", "dl",
                   "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "menu", "nav", "ol", "p",
                   "section", "summary", "ul", "pre", "listing"})) {
            closeP();
            push(n, Ns::html);
            return;
        }
        if (isHeading(n)) {
            closeP();
            if (top().ns == Ns::html && isHeading(top().name))
                pop();
            push(n, Ns::html);
            return;
        }
        if (n == "form") {
            if (_form != 0)
                return;
            closeP();
            push(n, Ns::html);
            _form = top().id;
            return;
        }
        if (n == "li") {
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
        if (n == "isindex") {
            leaf(6, 3); // a form with rules, label and field, when the parser expands it
        }
        reconstruct();
        push(n, Ns::html);
    }

    void selectStart(const Tag& tag, Mode m) {
        const std::string& n = tag.name;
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
        } else if (m == Mode::selectInTable && in(n, {"caption", "table", "tbody", "tfoot", "thead", "tr", "td", "th"})) {
            const long s = nearest("select");
            if (s >= 0) {
                popTo(std::size_t(s));
                htmlStart(tag, mode());
            }
        }
        // Everything else is ignored inside a select.
    }

    void tablePart(const Tag& tag, Mode m) {
        const std::string& n = tag.name;
        for (int round = 0; round < 8 && _ok; ++round) {
            switch (m) {
            case Mode::body:
            case Mode::select:
            case Mode::selectInTable:
                return; // ignored outside tables
            case Mode::templ:
                push(n, Ns::html);
                return;
            case Mode::cell: {
                const long c = findIf([](const std::string& x) { return x == "td" || x == "th"; }, Scope::table);
                if (c < 0)
                    return;
                popTo(std::size_t(c));
                clearToLastMarker();
                break;
            }
            case Mode::caption: {
                const long c = find("caption", Scope::table);
                if (c < 0)
                    return;
                popTo(std::size_t(c));
                clearToLastMarker();
                break;
            }
            case Mode::columnGroup:
                if (n == "col") {
                    leaf();
                    return;
                }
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
                if (n == "col") {
                    tableModeStart(n);
                    return;
                }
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
            m = mode();
        }
    }

    // Table-part start tags in the table mode; false when the tag is to be processed again.
    bool tableModeStart(const std::string& n) {
        clearTo({"table", "template", "html"});
        if (n == "caption") {
            addMarker();
            push(n, Ns::html);
        } else if (n == "colgroup" || n == "tbody" || n == "tfoot" || n == "thead") {
            push(n, Ns::html);
        } else if (n == "col") {
            push("colgroup", Ns::html);
            leaf();
        } else {
            push("tbody", Ns::html);
            return false;
        }
        return true;
    }

    void endTag(const std::string& name) {
        if (top().ns != Ns::html) {
            // Foreign content: close the nearest foreign element of that name above the first HTML
            // element, else fall back to the HTML rules.
            for (std::size_t i = _stack.size(); i-- > 1;) {
                if (_stack[i].ns == Ns::html)
                    break;
                if (_stack[i].name == name) {
                    popTo(i);
                    return;
                }
            }
        }
        htmlEnd(name, mode());
    }

    void anyOtherEnd(const std::string& name) {
        for (std::size_t i = _stack.size(); i-- > 1;) {
            const Entry& e = _stack[i];
            if (e.ns == Ns::html && e.name == name) {
                popTo(i);
                return;
            }
            if (isSpecial(e))
                return;
        }
    }

    void popIfFound(long index) {
        if (index >= 0)
            popTo(std::size_t(index));
    }

    // Closing an element that put a marker on the formatting list (cells, captions, templates...).
    void closeMarked(long index) {
        if (index < 0)
            return;
        popTo(std::size_t(index));
        clearToLastMarker();
    }

    void htmlEnd(const std::string& n, Mode m) {
        if (m == Mode::select || m == Mode::selectInTable) {
            if (n == "option") {
                if (topIs("option"))
                    pop();
            } else if (n == "optgroup") {
                if (topIs("option") && _stack.size() > 2 && _stack[_stack.size() - 2].name == "optgroup")
                    pop();
                if (topIs("optgroup"))
                    pop();
            } else if (n == "select") {
                popIfFound(find("select", Scope::select));
            } else if (m == Mode::selectInTable &&
                       in(n, {"caption", "table", "tbody", "tfoot", "thead", "tr", "td", "th"})) {
                if (find(n, Scope::table) >= 0) {
                    popIfFound(nearest("select"));
                    htmlEnd(n, mode());
                }
            }
            return;
        }
        if (n == "body" || n == "html" || n == "col")
            return;
        if (in(n, {"address", "article", "aside", "blockquote", "button", "center", "details", "dir", "div", "dl",
                   "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "listing", "menu", "nav", "ol",
                   "pre", "section", "summary", "ul", "dd", "dt"})) {
            popIfFound(find(n, Scope::normal));
            return;
        }
        if (n == "form") {
            const std::uint32_t form = std::exchange(_form, 0);
            if (form == 0)
                return;
            const long at = indexOf(form);
            if (at < 0)
                return;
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
                reconstruct();
                leaf();
            }
            return;
        }
        if (n == "li") {
            popIfFound(find("li", Scope::listItem));
            return;
        }
        if (isHeading(n)) {
            popIfFound(findIf([](const std::string& x) { return isHeading(x); }, Scope::normal));
            return;
        }
        if (isFormatting(n)) {
            adoption(n);
            return;
        }
        if (in(n, {"applet", "marquee", "object"})) {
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
        while (i < n && !isSpace(_s[i]) && _s[i] != '/' && _s[i] != '>')
            tag.name += lower(_s[i++]);
        for (;;) {
            while (i < n && (isSpace(_s[i]) || _s[i] == '/')) {
                if (_s[i] == '/' && i + 1 < n && _s[i + 1] == '>') {
                    tag.selfClosing = true;
                    return i + 2;
                }
                ++i;
            }
            if (i >= n)
                return std::string_view::npos;
            if (_s[i] == '>')
                return i + 1;
            if (int(tag.attributes.size()) >= _limits.attributesPerTag) {
                _result.maxAttributes = int(tag.attributes.size()) + 1;
                _ok = false;
                return std::string_view::npos;
            }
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
                    const std::size_t close = _s.find(_s[i], i + 1);
                    if (close == std::string_view::npos)
                        return std::string_view::npos;
                    value.assign(_s.substr(i + 1, close - i - 1));
                    i = close + 1;
                } else if (_s[i] != '>') {
                    const std::size_t valueStart = i;
                    while (i < n && !isSpace(_s[i]) && _s[i] != '>')
                        ++i;
                    value.assign(_s.substr(valueStart, i - valueStart));
                }
            }
            tag.attributes.emplace_back(std::move(name), std::move(value));
        }
    }

    std::size_t skipPast(std::size_t from, std::string_view what) const {
        const std::size_t at = _s.find(what, from);
        return at == std::string_view::npos ? _s.size() : at + what.size();
    }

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
                    at = At::text;
                }
                break;
            case At::open:
                if (c == '/') {
                    if (!doubled && endsRaw(i - 1, "script"))
                        return i - 1;
                    buffer.clear();
                    closing = true;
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
                    if (buffer == "script")
                        doubled = !closing;
                    at = At::text;
                } else if (isAlpha(c)) {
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
    std::size_t markup(std::size_t i) {
        const std::size_t n = _s.size();
        if (i + 1 >= n) {
            text();
            return n;
        }
        const char c = _s[i + 1];
        if (isAlpha(c)) {
            const std::size_t next = scanTag(i + 1, _tag);
            if (next == std::string_view::npos)
                return n;
            startTag(_tag);
            return afterStartTag(next);
        }
        if (c == '/') {
            if (i + 2 >= n) {
                text();
                return n;
            }
            if (_s[i + 2] == '>')
                return i + 3;
            if (!isAlpha(_s[i + 2]))
                return skipPast(i + 2, ">");
            const std::size_t next = scanTag(i + 2, _tag);
            if (next == std::string_view::npos)
                return n;
            endTag(_tag.name);
            return next;
        }
        if (c == '!') {
            if (_s.compare(i, 4, "<!--") == 0) {
                const std::size_t body = i + 4;
                if (_s.compare(body, 1, ">") == 0)
                    return body + 1;
                if (_s.compare(body, 2, "->") == 0)
                    return body + 2;
                const std::size_t a = _s.find("-->", body), b = _s.find("--!>", body);
                if (a == std::string_view::npos && b == std::string_view::npos)
                    return n;
                return a < b ? a + 3 : b + 4;
            }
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
        const Raw raw = std::exchange(_raw, Raw::none);
        if (raw == Raw::none || !_ok)
            return next;
        if (raw == Raw::plaintext)
            return _s.size();
        const std::size_t end = raw == Raw::script ? findScriptEnd(next) : findRawEnd(next);
        if (end == std::string_view::npos)
            return _s.size();
        pop(); // any end tag closes the raw-text element
        const std::size_t after = scanTag(end + 2, _tag);
        return after == std::string_view::npos ? _s.size() : after;
    }
};

} // namespace

MarkupEstimate estimateMarkup(std::string_view utf8, const MarkupLimits& limits) {
    return Estimator(utf8, limits).run();
}

} // namespace vostel::services::safe_html::detail
