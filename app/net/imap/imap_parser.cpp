/*
 * Cuts the server's byte stream into complete responses and turns each into a tree of values.
 * feed() appends to a buffer; next() steps over lines and literals until a response's last line
 * break is there, then parse() walks those bytes with a Cursor and compact() drops them when that
 * is cheap. The offsets _start, _segment and _scan shift together when the buffer's front is
 * removed, and _consumed takes up the difference so stream offsets stay right. After a failure
 * next() throws on each call and feed() ignores its input.
 */
#include "imap_parser.h"

#include "imap_error.h"

#include <cstring>

namespace vostel::imap {

namespace {

// Throws without a stream offset, as the helpers do not know it; next() adds it before the error
// leaves the parser.
[[noreturn]] void malformed(const char* what) {
    throw ImapError(ImapError::Kind::Protocol, what);
}

bool equalsWord(const QByteArray& text, const char* word) {
    const auto n = static_cast<qsizetype>(std::strlen(word));
    if (text.size() != n)
        return false;
    for (qsizetype i = 0; i < n; ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != word[i])
            return false;
    }
    return true;
}

// Reads one framed response. `end` is where the final line break starts; literal bytes and the
// line breaks that follow literal markers lie before it.
class Cursor {
public:
    Cursor(const char* begin, const char* end, const ParserLimits& limits)
        : _p(begin), _end(end), _limits(limits) {}

    bool atEnd() const { return _p >= _end; }
    char peek() const { return atEnd() ? '\0' : *_p; }
    // Does no bounds check: call it only once peek() has matched a real character.
    void advance() { ++_p; }
    void skipSpaces() {
        while (!atEnd() && *_p == ' ')
            ++_p;
    }
    QByteArray rest() {
        QByteArray out(_p, _end - _p);
        _p = _end;
        return out;
    }
    const char* position() const { return _p; }
    void reset(const char* p) { _p = p; }

    // Items until `terminator` (')' or ']') or, for '\0', the end of the line.
    std::vector<Value> items(char terminator, bool inCode) {
        std::vector<Value> out;
        for (;;) {
            // Spaces are skipped but not required, so adjacent lists such as (a)(b) come out as
            // two items.
            skipSpaces();
            if (atEnd()) {
                if (terminator != '\0')
                    malformed("IMAP response ended inside a list");
                return out;
            }
            if (terminator != '\0' && *_p == terminator)
                return out;
            out.push_back(item(inCode));
        }
    }

    Value item(bool inCode) {
        switch (peek()) {
        case '(': {
            // Counts the lists open right now, which bounds the recursion between item() and
            // items(). With the default limit of 64, the 65th open parenthesis throws.
            if (++_depth > _limits.maxDepth)
                malformed("IMAP response nested too deeply");
            advance();
            Value v;
            v.kind = Value::Kind::List;
            v.list = items(')', inCode);
            advance(); // ')'
            --_depth;
            return v;
        }
        case '"':
            return quoted();
        case '{':
            return literal();
        default:
            return atomOrNil(inCode);
        }
    }

    // Text inside square brackets belongs to the atom, spaces and parentheses included:
    // BODY[HEADER.FIELDS (FROM)]<0> is one atom. With inCode set, a ']' outside such brackets ends
    // the atom, because it closes the response code.
    QByteArray atomText(bool inCode) {
        const char* begin = _p;
        int brackets = 0;
        while (!atEnd()) {
            const char c = *_p;
            if (c == '\r' || c == '\n')
                break;
            if (brackets > 0) {
                if (c == '[')
                    ++brackets;
                else if (c == ']')
                    --brackets;
                ++_p;
                continue;
            }
            if (c == ' ' || c == '(' || c == ')' || c == '{' || c == '"')
                break;
            if (c == ']' && inCode)
                break;
            if (c == '[')
                ++brackets;
            ++_p;
        }
        if (brackets > 0)
            malformed("IMAP response has an unclosed section bracket");
        // Taking at least one character or throwing is what keeps the loop in items() moving; a
        // stray ')' at the top level ends up here.
        if (_p == begin)
            malformed("IMAP response has an unexpected character");
        return QByteArray(begin, _p - begin);
    }

private:
    Value atomOrNil(bool inCode) {
        QByteArray text = atomText(inCode);
        // Only a bare NIL means nil; a quoted "NIL" goes through quoted() and stays a string.
        if (equalsWord(text, "NIL"))
            return Value::nil();
        return Value::atom(std::move(text));
    }

    Value quoted() {
        advance(); // opening quote
        const char* begin = _p;
        // Fast path: no escapes.
        const char* q = begin;
        while (q < _end && *q != '"' && *q != '\\')
            ++q;
        if (q < _end && *q == '"') {
            _p = q + 1;
            return Value::string(QByteArray(begin, q - begin));
        }
        // A backslash, or no closing quote, ends the fast path: what was scanned so far is copied
        // and the loop goes on from there.
        QByteArray out(begin, q - begin);
        _p = q;
        while (!atEnd()) {
            char c = *_p++;
            if (c == '"')
                return Value::string(std::move(out));
            if (c == '\\') {
                if (atEnd())
                    break;
                // Read after the quote test, so an escaped quote is added to the text instead of
                // ending it.
                c = *_p++;
            }
            if (c == '\r' || c == '\n')
                break;
            out.append(c);
        }
        malformed("IMAP response has an unterminated quoted string");
    }

    Value literal() {
        advance(); // '{'
        qint64 n = 0;
        int digits = 0;
        while (!atEnd() && *_p >= '0' && *_p <= '9') {
            n = n * 10 + (*_p - '0');
            ++_p;
            if (++digits > 10)
                malformed("IMAP literal is too large");
        }
        if (!atEnd() && *_p == '+')
            ++_p;
        if (digits == 0 || atEnd() || *_p != '}')
            malformed("IMAP response has a malformed literal");
        ++_p;
        if (!atEnd() && *_p == '\r')
            ++_p;
        if (atEnd() || *_p != '\n')
            malformed("IMAP literal marker is not at the end of a line");
        ++_p;
        // The second test keeps the copy within this response, whatever length the marker claims.
        if (n > _limits.maxLiteral || n > _end - _p)
            malformed("IMAP literal is too large");
        Value v = Value::string(QByteArray(_p, static_cast<qsizetype>(n)));
        v.literal = true;
        _p += n;
        return v;
    }

    const char* _p;
    const char* _end;
    const ParserLimits& _limits;
    int _depth = 0;
};

// When the line segment [begin, end) ends in a literal marker "{n}" or "{n+}" outside a quoted
// string, the literal's length.
std::optional<qint64> literalMarker(const char* begin, const char* end) {
    if (end - begin < 3 || end[-1] != '}')
        return std::nullopt;
    const char* p = end - 2;
    if (*p == '+')
        --p;
    const char* lastDigit = p;
    while (p >= begin && *p >= '0' && *p <= '9')
        --p;
    if (p == lastDigit || p < begin || *p != '{')
        return std::nullopt;
    const char* brace = p;
    if (lastDigit - brace > 10)
        throw ImapError(ImapError::Kind::Protocol, "IMAP literal is too large");
    bool inQuote = false;
    // Quote state is worked out from the segment's start, so a line that ends inside an open
    // quote, such as "a {5}, does not announce a literal.
    for (const char* q = begin; q < brace; ++q) {
        if (inQuote && *q == '\\') {
            ++q;
        } else if (*q == '"') {
            inQuote = !inQuote;
        }
    }
    if (inQuote)
        return std::nullopt;
    qint64 n = 0;
    for (const char* q = brace + 1; q <= lastDigit; ++q)
        n = n * 10 + (*q - '0');
    return n;
}

Response::Status statusOf(const QByteArray& word) {
    if (equalsWord(word, "OK"))
        return Response::Status::Ok;
    if (equalsWord(word, "NO"))
        return Response::Status::No;
    if (equalsWord(word, "BAD"))
        return Response::Status::Bad;
    if (equalsWord(word, "BYE"))
        return Response::Status::Bye;
    if (equalsWord(word, "PREAUTH"))
        return Response::Status::Preauth;
    return Response::Status::None;
}

} // namespace

bool Value::isAtom(const char* word) const {
    return kind == Kind::Atom && equalsWord(text, word);
}

std::optional<qint64> Value::number() const {
    // Any 18 digits fit in a qint64, so the loop needs no overflow check. Leading zeros count
    // towards the length, and a sign gives none.
    if (!isText() || text.isEmpty() || text.size() > 18)
        return std::nullopt;
    qint64 n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

Value Value::atom(QByteArray text) {
    Value v;
    v.kind = Kind::Atom;
    v.text = std::move(text);
    return v;
}

Value Value::string(QByteArray text) {
    Value v;
    v.kind = Kind::String;
    v.text = std::move(text);
    return v;
}

Value Value::nil() {
    return Value{};
}

Value Value::ofList(std::vector<Value> items) {
    Value v;
    v.kind = Kind::List;
    v.list = std::move(items);
    return v;
}

ResponseParser::ResponseParser(ParserLimits limits) : _limits(limits) {}

void ResponseParser::feed(QByteArrayView bytes) {
    if (_failed)
        return;
    _buffer.append(bytes.data(), bytes.size());
}

std::optional<Response> ResponseParser::next() {
    if (_failed)
        throw ImapError(ImapError::Kind::Protocol, "IMAP response stream is unusable");
    try {
        for (;;) {
            // Taken anew on each pass because an empty line moves the start; compact() leaves this
            // sum unchanged.
            _responseAt = _consumed + _start;
            const qsizetype size = _buffer.size();
            if (_literalLeft > 0) {
                // Literal bytes are skipped by count and not searched, so line breaks inside them
                // cannot end the response. The count survives between calls, so a literal may come
                // in many pieces.
                const qsizetype take = std::min(size - _scan, _literalLeft);
                _scan += take;
                _literalLeft -= take;
                if (_literalLeft > 0)
                    return std::nullopt;
                _segment = _scan;
            }
            const char* data = _buffer.constData();
            const void* lf = _scan < size ? std::memchr(data + _scan, '\n', size - _scan) : nullptr;
            if (!lf) {
                // No line break lies before this point, so the next call searches only new bytes.
                _scan = size;
                if (size - _start > _limits.maxResponse)
                    malformed("IMAP response is too large");
                return std::nullopt;
            }
            const qsizetype pos = static_cast<const char*>(lf) - data;
            qsizetype lineEnd = pos;
            // The bound keeps the look-back within this segment: the byte before it may be the
            // last of a literal, or lie outside the buffer.
            if (lineEnd > _segment && data[lineEnd - 1] == '\r')
                --lineEnd;
            if (auto n = literalMarker(data + _segment, data + lineEnd)) {
                // Checked as soon as the marker is read, before the literal's bytes are awaited.
                if (*n > _limits.maxLiteral || pos + 1 + *n - _start > _limits.maxResponse)
                    malformed("IMAP literal is too large");
                // For "* 1 FETCH (BODY[] {5}\r\nhello)\r\n" the first line break is at 22, so
                // _scan becomes 23 with five bytes due. The next pass moves _scan and _segment to
                // 28 and finds the last line break at 30, a size of 31.
                _scan = pos + 1;
                _literalLeft = *n;
                _segment = _scan;
                continue;
            }
            if (pos + 1 - _start > _limits.maxResponse)
                malformed("IMAP response is too large");
            const qsizetype begin = _start;
            _start = _scan = _segment = pos + 1;
            if (lineEnd == begin) { // an empty line carries nothing
                compact();
                continue;
            }
            _lastSize = pos + 1 - begin;
            Response r = parse(begin, pos + 1);
            // Has to wait until parse() is done, which reads the buffer by index; the values in r
            // hold copies of their bytes.
            compact();
            return r;
        }
    } catch (const ImapError& e) {
        _failed = true;
        _buffer.clear();
        if (e.kind() == ImapError::Kind::Protocol && e.offset() < 0)
            throw ImapError::malformed(e.what(), _responseAt);
        throw;
    } catch (...) {
        _failed = true;
        _buffer.clear();
        throw;
    }
}

// Removes returned bytes when the buffer is used up, or when they are at least 64 KiB and at least
// half of it, so no more bytes are kept than dropped. With 70000 returned bytes, a 120000-byte
// buffer is trimmed and a 200000-byte one is left alone.
void ResponseParser::compact() {
    if (_start == 0)
        return;
    _consumed += _start;
    if (_start == _buffer.size()) {
        _buffer.clear();
    } else if (_start >= 65536 && _start * 2 >= _buffer.size()) {
        _buffer.remove(0, _start);
    } else {
        // Nothing was removed, so the addition above is undone and the indexes stay valid.
        _consumed -= _start;
        return;
    }
    _scan -= _start;
    _segment -= _start;
    _start = 0;
}

Response ResponseParser::parse(qsizetype beginIndex, qsizetype endIndex) const {
    const char* begin = _buffer.constData() + beginIndex;
    const char* end = _buffer.constData() + endIndex - 1; // the final '\n'
    if (end > begin && end[-1] == '\r')
        --end;
    Cursor c(begin, end, _limits);
    Response r;

    if (c.peek() == '+') {
        r.type = Response::Type::Continuation;
        c.advance();
        if (c.peek() == ' ')
            c.advance();
        r.text = c.rest();
        return r;
    }
    if (c.peek() == '*') {
        r.type = Response::Type::Untagged;
        c.advance();
    } else {
        r.type = Response::Type::Tagged;
        r.tag = c.atomText(false);
    }
    if (c.peek() != ' ')
        malformed("IMAP response lacks a space after its tag");
    c.skipSpaces();
    QByteArray word = c.atomText(false);
    r.status = statusOf(word);

    if (r.status == Response::Status::None) {
        if (r.type == Response::Type::Tagged)
            malformed("IMAP tagged response without a status");
        // The word already read is the first item: "* 23 EXISTS" gives [23, EXISTS].
        r.data.push_back(Value::atom(std::move(word)));
        auto more = c.items('\0', false);
        r.data.insert(r.data.end(), std::make_move_iterator(more.begin()),
                      std::make_move_iterator(more.end()));
        return r;
    }

    c.skipSpaces();
    // "[UIDVALIDITY 7] ok" gives the code UIDVALIDITY, the data [7] and the text "ok".
    if (c.peek() == '[') {
        const char* afterBracket = c.position() + 1;
        c.advance();
        bool ok = false;
        if (c.peek() != ']' && c.peek() != ' ' && !c.atEnd()) {
            // An error in the brackets is swallowed, since the status before them is already known
            // and still counts. The code and its data are set only once the closing bracket is
            // found, so a failed try leaves neither half filled.
            try {
                QByteArray name = c.atomText(true);
                std::vector<Value> args;
                if (c.peek() == ' ')
                    args = c.items(']', true);
                if (c.peek() == ']') {
                    c.advance();
                    r.code = name.toUpper();
                    r.codeData = std::move(args);
                    ok = true;
                }
            } catch (const ImapError&) {
            }
        }
        if (!ok) {
            // An unreadable code: keep the name when there is one and skip to the bracket.
            c.reset(afterBracket);
            // The first ']' ends the skipped code: "[BADCHARSET (] no" gives BADCHARSET without
            // data and the text "no".
            const char* p = afterBracket;
            while (p < end && *p != ']')
                ++p;
            if (p < end) {
                const char* nameEnd = afterBracket;
                while (nameEnd < p && *nameEnd != ' ')
                    ++nameEnd;
                r.code = QByteArray(afterBracket, nameEnd - afterBracket).toUpper();
                c.reset(p + 1);
            } else {
                // Without a closing bracket the text is kept whole, from the '[' on.
                c.reset(afterBracket - 1);
            }
        }
        c.skipSpaces();
    }
    r.text = c.rest();
    return r;
}

} // namespace vostel::imap
