// Incremental parser for server responses. Bytes go in as they arrive, split anywhere; complete
// responses come out. Each byte is framed once (a line scan plus literal skips) and parsed once,
// so a response that arrives one byte at a time costs no more than one that arrives whole. Every
// response, literal and nesting level is capped so a hostile server cannot make it grow without end.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>
#include <vector>

namespace vostel::imap {

// One item of response data.
struct Value {
    enum class Kind {
        Atom,   // also numbers, flags and section names such as BODY[HEADER]<0>
        String, // quoted string or literal, unescaped
        Nil,
        List,
    };
    Kind kind = Kind::Nil;
    QByteArray text;         // Atom and String
    std::vector<Value> list; // List
    bool literal = false;    // String given as a literal

    bool isAtom() const { return kind == Kind::Atom; }
    bool isString() const { return kind == Kind::String; }
    bool isNil() const { return kind == Kind::Nil; }
    bool isList() const { return kind == Kind::List; }
    // Atom or String (an "astring" / "nstring" when it is not NIL).
    bool isText() const { return kind == Kind::Atom || kind == Kind::String; }
    // Case-insensitive comparison of an Atom with an ASCII word.
    bool isAtom(const char* word) const;
    // A non-negative decimal number (Atom or String) that fits in 63 bits.
    std::optional<qint64> number() const;

    static Value atom(QByteArray text);
    static Value string(QByteArray text);
    static Value nil();
    static Value ofList(std::vector<Value> items);
};

struct Response {
    enum class Type { Tagged, Untagged, Continuation };
    enum class Status { None, Ok, No, Bad, Bye, Preauth };

    Type type = Type::Untagged;
    QByteArray tag; // Tagged only

    // Status responses (tagged, or untagged OK/NO/BAD/BYE/PREAUTH).
    Status status = Status::None;
    QByteArray code;             // response code name in upper case, e.g. "UIDVALIDITY"; empty if none
    std::vector<Value> codeData; // what follows the code name inside the brackets
    QByteArray text;             // human-readable text; for continuations, everything after "+ "

    // Data responses: every item after "*", e.g. [23, EXISTS] or [5, FETCH, (...)] or
    // [LIST, (...), "/", INBOX].
    std::vector<Value> data;
};

struct ParserLimits {
    qsizetype maxLiteral = 32 * 1024 * 1024;  // an attachment section of 25 MiB + 1 fits
    qsizetype maxResponse = 48 * 1024 * 1024; // one response, lines and literals together
    int maxDepth = 64;                        // parenthesized nesting
};

class ResponseParser {
public:
    explicit ResponseParser(ParserLimits limits = {});

    void feed(QByteArrayView bytes);
    // The next complete response, or none until more bytes arrive. Throws ImapError (Protocol) on
    // malformed or oversized data; the parser is then unusable.
    std::optional<Response> next();
    // Bytes received but not yet returned as a response.
    qsizetype buffered() const { return _buffer.size() - _start; }
    // Size in bytes of the response next() returned last, line breaks and literals included.
    qsizetype lastResponseSize() const { return _lastSize; }

private:
    Response parse(qsizetype begin, qsizetype end) const;
    void compact();

    ParserLimits _limits;
    QByteArray _buffer;
    qsizetype _start = 0;   // first byte of the response being framed
    qsizetype _scan = 0;    // where framing goes on
    qsizetype _segment = 0; // start of the current line segment (after the last literal)
    qsizetype _literalLeft = 0;
    qsizetype _lastSize = 0;
    qint64 _consumed = 0;   // bytes dropped from the buffer's front so far
    qint64 _responseAt = 0; // stream offset of the response being framed or parsed
    bool _failed = false;
};

} // namespace vostel::imap
