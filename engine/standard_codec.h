// The standard binary method codec: values, method calls and reply envelopes.
// The decoder is strict: any truncated, over-long or malformed input is an error, never an over-read.
#pragma once

#include "encodable_value.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vostel::engine {

using Bytes = std::vector<std::uint8_t>;

struct MethodCall {
    std::string method;
    EncodableValue argument;
};

struct MethodError {
    std::string code;
    std::string message;
    EncodableValue details;
};

// One reply: success with a value, an error, or not implemented (the empty envelope).
struct MethodReply {
    enum class Kind { Success, Error, NotImplemented };
    Kind kind = Kind::NotImplemented;
    EncodableValue value;
    MethodError error;

    static MethodReply success(EncodableValue v) { return {Kind::Success, std::move(v), {}}; }
    static MethodReply failure(std::string code, std::string message, EncodableValue details = {}) {
        return {Kind::Error, {}, {std::move(code), std::move(message), std::move(details)}};
    }
    static MethodReply notImplemented() { return {}; }
};

class StandardCodec {
public:
    // Nesting deeper than this is refused so hostile input cannot exhaust the stack.
    static constexpr int maxDepth = 64;

    static Bytes encodeValue(const EncodableValue& value);
    static std::optional<EncodableValue> decodeValue(std::span<const std::uint8_t> bytes);

    static Bytes encodeMethodCall(const MethodCall& call);
    static std::optional<MethodCall> decodeMethodCall(std::span<const std::uint8_t> bytes);

    static Bytes encodeReply(const MethodReply& reply);
    static std::optional<MethodReply> decodeReply(std::span<const std::uint8_t> bytes);
};

} // namespace vostel::engine
