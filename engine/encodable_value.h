// Values that cross the method channel. Plain C++ (no Qt) so the host's portable core can share it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vostel::engine {

class EncodableValue;
using EncodableList = std::vector<EncodableValue>;
// Insertion-ordered: maps on this channel are small and order is part of what round-trips.
using EncodableMap = std::vector<std::pair<EncodableValue, EncodableValue>>;
using ByteList = std::vector<std::uint8_t>;

class EncodableValue {
public:
    using Variant = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string,
                                 ByteList, EncodableList, EncodableMap>;

    EncodableValue() = default;
    EncodableValue(std::nullptr_t) {}
    EncodableValue(bool v) : _v(v) {}
    EncodableValue(std::int32_t v) : _v(v) {}
    EncodableValue(std::int64_t v) : _v(v) {}
    EncodableValue(double v) : _v(v) {}
    EncodableValue(std::string v) : _v(std::move(v)) {}
    EncodableValue(const char* v) : _v(std::string(v)) {}
    EncodableValue(ByteList v) : _v(std::move(v)) {}
    EncodableValue(EncodableList v) : _v(std::move(v)) {}
    EncodableValue(EncodableMap v) : _v(std::move(v)) {}

    bool isNull() const { return std::holds_alternative<std::monostate>(_v); }
    template <typename T> bool is() const { return std::holds_alternative<T>(_v); }
    template <typename T> const T& as() const { return std::get<T>(_v); }
    template <typename T> T& as() { return std::get<T>(_v); }
    template <typename T> const T* get() const { return std::get_if<T>(&_v); }
    const Variant& variant() const { return _v; }

    // Map lookup by string key; null when absent or not a map.
    const EncodableValue* find(const std::string& key) const;

    friend bool operator==(const EncodableValue& a, const EncodableValue& b) { return a._v == b._v; }

private:
    Variant _v;
};

} // namespace vostel::engine
