/*
 * Converts values, method calls and replies to and from a compact binary form in which a type tag
 * precedes each value. Writer appends to a growing buffer, and Reader walks a borrowed span with a
 * position; the two mirror each other branch by branch, so a change to one needs the same change
 * in the other. The public functions create a fresh Writer or Reader per message, which matters
 * because padding is counted from the message start. Decoding succeeds only if the whole input is
 * consumed.
 */
#include "standard_codec.h"

#include <cstring>

namespace vostel::engine {

// Scans linearly and skips keys that are not strings; with duplicate keys the first one wins. The
// result points into this value, so it lasts only as long as the map is left unchanged. Null means
// either no such key or not a map at all.
const EncodableValue* EncodableValue::find(const std::string& key) const {
    const auto* map = get<EncodableMap>();
    if (!map)
        return nullptr;
    for (const auto& [k, v] : *map) {
        if (const auto* s = k.get<std::string>(); s && *s == key)
            return &v;
    }
    return nullptr;
}

namespace {

// These numbers go on the wire, so changing one breaks exchange with peers using the old number.
// Reader refuses a tag that is not listed, such as 5.
enum Type : std::uint8_t {
    Null = 0,
    True = 1,
    False = 2,
    Int32 = 3,
    Int64 = 4,
    Float64 = 6,
    String = 7,
    UInt8List = 8,
    List = 12,
    Map = 13,
};

class Writer {
public:
    Bytes out;

    void byte(std::uint8_t b) { out.push_back(b); }
    // Copies the value's bytes in the host's own byte order; no swapping is done here or in
    // Reader, so both ends must agree on it.
    template <typename T> void raw(T v) {
        std::uint8_t buf[sizeof(T)];
        std::memcpy(buf, &v, sizeof(T));
        out.insert(out.end(), buf, buf + sizeof(T));
    }
    // Short lengths take one byte, and 254 and 255 are markers for a wider field. So 253 is
    // written as one byte, 254 as the marker 254 plus two bytes, and 65536 as the marker 255 plus
    // four bytes.
    void size(std::size_t n) {
        if (n < 254) {
            byte(static_cast<std::uint8_t>(n));
        } else if (n <= 0xffff) {
            byte(254);
            raw(static_cast<std::uint16_t>(n));
        } else {
            byte(255);
            raw(static_cast<std::uint32_t>(n));
        }
    }
    // Pads relative to the start of the whole message, not of the value. In a success reply
    // holding a double, the envelope and the tag fill offsets 0 and 1, six zero bytes follow, and
    // the number occupies offsets 8 to 15.
    void align(std::size_t a) {
        while (out.size() % a != 0)
            byte(0);
    }
    void bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    }

    // Picks the tag from the type held, not from the magnitude: 7 as a 32-bit integer takes five
    // bytes, as a 64-bit one nine. Lists and maps recurse into the same buffer, which keeps the
    // padding of nested doubles right.
    void value(const EncodableValue& v) {
        std::visit(
            [this](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    byte(Null);
                } else if constexpr (std::is_same_v<T, bool>) {
                    byte(x ? True : False);
                } else if constexpr (std::is_same_v<T, std::int32_t>) {
                    byte(Int32);
                    raw(x);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    byte(Int64);
                    raw(x);
                } else if constexpr (std::is_same_v<T, double>) {
                    byte(Float64);
                    align(8);
                    raw(x);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    byte(String);
                    size(x.size());
                    bytes(x.data(), x.size());
                } else if constexpr (std::is_same_v<T, ByteList>) {
                    byte(UInt8List);
                    size(x.size());
                    bytes(x.data(), x.size());
                } else if constexpr (std::is_same_v<T, EncodableList>) {
                    byte(List);
                    size(x.size());
                    for (const auto& e : x)
                        value(e);
                } else if constexpr (std::is_same_v<T, EncodableMap>) {
                    byte(Map);
                    size(x.size());
                    for (const auto& [k, e] : x) {
                        value(k);
                        value(e);
                    }
                }
            },
            v.variant());
    }
};

// Keeps _pos at or below the input size, so the subtractions that compute what is left cannot
// wrap. After a failed read the position may have moved part of the way, so a failure has to end
// the decoding.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> in) : _in(in) {}

    bool atEnd() const { return _pos == _in.size(); }

    bool byte(std::uint8_t& b) {
        if (_pos >= _in.size())
            return false;
        b = _in[_pos++];
        return true;
    }
    template <typename T> bool raw(T& v) {
        if (_in.size() - _pos < sizeof(T))
            return false;
        std::memcpy(&v, _in.data() + _pos, sizeof(T));
        _pos += sizeof(T);
        return true;
    }
    // Reads the three length forms without asking for the shortest: the marker 254 followed by a
    // two-byte 5 also gives 5. The length is only a claim until take or the element count checks
    // compare it with the remaining input.
    bool size(std::size_t& n) {
        std::uint8_t b;
        if (!byte(b))
            return false;
        if (b < 254) {
            n = b;
        } else if (b == 254) {
            std::uint16_t s;
            if (!raw(s))
                return false;
            n = s;
        } else {
            std::uint32_t s;
            if (!raw(s))
                return false;
            n = s;
        }
        return true;
    }
    // Skips to the same offset that Writer padded to: from position 2 it consumes six bytes for an
    // alignment of 8, from position 8 none. Input that ends within the padding fails.
    bool align(std::size_t a) {
        while (_pos % a != 0) {
            std::uint8_t pad;
            if (!byte(pad))
                return false;
        }
        return true;
    }
    // Checks the claimed length against what is left before anything is allocated.
    bool take(std::size_t n, const std::uint8_t*& p) {
        if (_in.size() - _pos < n)
            return false;
        p = _in.data() + _pos;
        _pos += n;
        return true;
    }

    bool value(EncodableValue& out, int depth) {
        // The outermost value has depth 0 and each list or map adds one. With a limit of 64, a
        // number inside 64 nested lists is accepted and one inside 65 is refused.
        if (depth > StandardCodec::maxDepth)
            return false;
        std::uint8_t t;
        if (!byte(t))
            return false;
        switch (t) {
        case Null:
            out = EncodableValue();
            return true;
        case True:
            out = EncodableValue(true);
            return true;
        case False:
            out = EncodableValue(false);
            return true;
        case Int32: {
            std::int32_t v;
            if (!raw(v))
                return false;
            out = EncodableValue(v);
            return true;
        }
        case Int64: {
            std::int64_t v;
            if (!raw(v))
                return false;
            out = EncodableValue(v);
            return true;
        }
        case Float64: {
            double v;
            if (!align(8) || !raw(v))
                return false;
            out = EncodableValue(v);
            return true;
        }
        case String:
        case UInt8List: {
            std::size_t n;
            const std::uint8_t* p;
            if (!size(n) || !take(n, p))
                return false;
            // Both branches copy the bytes, so the decoded value does not depend on the input
            // buffer. Text is taken as it is, without a check of its character encoding.
            if (t == String)
                out = EncodableValue(std::string(reinterpret_cast<const char*>(p), n));
            else
                out = EncodableValue(ByteList(p, p + n));
            return true;
        }
        case List: {
            std::size_t n;
            if (!size(n) || n > _in.size() - _pos) // every element takes at least one byte
                return false;
            EncodableList list;
            list.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                EncodableValue e;
                if (!value(e, depth + 1))
                    return false;
                list.push_back(std::move(e));
            }
            out = EncodableValue(std::move(list));
            return true;
        }
        case Map: {
            std::size_t n;
            // A pair needs at least two bytes, one for each tag, so with 10 bytes left a claim of
            // 6 pairs fails before reserve is reached. Dividing the remainder avoids the overflow
            // that doubling n could cause.
            if (!size(n) || n > (_in.size() - _pos) / 2)
                return false;
            EncodableMap map;
            map.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                EncodableValue k, v;
                if (!value(k, depth + 1) || !value(v, depth + 1))
                    return false;
                // Pairs keep their wire order and duplicates are not merged; find then returns the
                // first match.
                map.emplace_back(std::move(k), std::move(v));
            }
            out = EncodableValue(std::move(map));
            return true;
        }
        default:
            return false;
        }
    }

private:
    std::span<const std::uint8_t> _in;
    std::size_t _pos = 0;
};

} // namespace

Bytes StandardCodec::encodeValue(const EncodableValue& value) {
    Writer w;
    w.value(value);
    // The explicit move is needed because a member of a local object is not moved automatically on
    // return; without it the buffer would be copied.
    return std::move(w.out);
}

std::optional<EncodableValue> StandardCodec::decodeValue(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    EncodableValue v;
    // Bytes left over after a complete value make the whole message invalid.
    if (!r.value(v, 0) || !r.atEnd())
        return std::nullopt;
    return v;
}

Bytes StandardCodec::encodeMethodCall(const MethodCall& call) {
    Writer w;
    // A call has no envelope: the name and the argument are two values back to back. One Writer
    // takes both, so padding in the argument counts the bytes of the name.
    w.value(EncodableValue(call.method));
    w.value(call.argument);
    return std::move(w.out);
}

std::optional<MethodCall> StandardCodec::decodeMethodCall(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    EncodableValue name, arg;
    // The argument must be present even when it is null, which takes one byte; a message that ends
    // after the name is refused.
    if (!r.value(name, 0) || !name.is<std::string>() || !r.value(arg, 0) || !r.atEnd())
        return std::nullopt;
    return MethodCall{name.as<std::string>(), std::move(arg)};
}

Bytes StandardCodec::encodeReply(const MethodReply& reply) {
    Writer w;
    switch (reply.kind) {
    // Writes nothing, so the reply is zero bytes long, which decodeReply reads back as not
    // implemented.
    case MethodReply::Kind::NotImplemented:
        break;
    case MethodReply::Kind::Success:
        w.byte(0);
        w.value(reply.value);
        break;
    case MethodReply::Kind::Error:
        w.byte(1);
        // The order code, message, details is fixed, and all three are written even when empty or
        // null, since the decoder expects three values.
        w.value(EncodableValue(reply.error.code));
        w.value(EncodableValue(reply.error.message));
        w.value(reply.error.details);
        break;
    }
    return std::move(w.out);
}

std::optional<MethodReply> StandardCodec::decodeReply(std::span<const std::uint8_t> bytes) {
    if (bytes.empty())
        return MethodReply::notImplemented();
    Reader r(bytes);
    std::uint8_t envelope = 0xff;
    if (!r.byte(envelope))
        return std::nullopt;
    // Past the empty case the first byte decides: 0 is followed by one value, 1 by three, and any
    // other byte is refused at the end.
    if (envelope == 0) {
        EncodableValue v;
        if (!r.value(v, 0) || !r.atEnd())
            return std::nullopt;
        return MethodReply::success(std::move(v));
    }
    if (envelope == 1) {
        EncodableValue code, message, details;
        if (!r.value(code, 0) || !code.is<std::string>() || !r.value(message, 0) || !r.value(details, 0) ||
            !r.atEnd())
            return std::nullopt;
        // A null message is allowed on the wire; it reads as empty.
        if (!message.isNull() && !message.is<std::string>())
            return std::nullopt;
        return MethodReply::failure(code.as<std::string>(),
                                    message.isNull() ? std::string() : message.as<std::string>(),
                                    std::move(details));
    }
    return std::nullopt;
}

} // namespace vostel::engine
