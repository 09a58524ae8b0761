// A small test harness for the Windows-side test programs (GoogleTest is not built for mingw here).
// WINE_TEST(name) { CHECK(...); CHECK_EQ(a, b); } — a failed check records the failure and the test
// goes on; REQUIRE stops the current test. main() runs every test, or those named on the command line.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vostel::test::wine {

struct StopTest {};

// Manual tests run only when named on the command line (steps of a scripted sequence).
void registerTest(const char* name, void (*body)(), bool manual = false);
void fail(const std::string& what, const char* file, int line);

std::string describe(const std::string& s);
std::string describe(std::string_view s);
std::string describe(const char* s);
std::string describe(const std::wstring& s);
std::string describe(const wchar_t* s);
std::string describe(bool b);
template <typename T> std::string describe(const T& v);
template <typename T> std::string describe(const std::optional<T>& v) {
    return v ? describe(*v) : std::string("nullopt");
}
template <typename T> std::string describe(const std::vector<T>& v) {
    std::string out = "{";
    for (std::size_t i = 0; i < v.size(); ++i)
        out += (i ? ", " : "") + describe(v[i]);
    return out + "}";
}
template <typename T> std::string describe(const T& v) {
    std::ostringstream out;
    if constexpr (std::is_pointer_v<T>)
        out << static_cast<const void*>(v);
    else if constexpr (std::is_enum_v<T>)
        out << static_cast<long long>(v);
    else
        out << v;
    return out.str();
}

inline bool check(bool ok, const char* expr, const char* file, int line) {
    if (!ok)
        fail(std::string("CHECK(") + expr + ")", file, line);
    return ok;
}

template <typename A, typename B>
bool checkEqual(const A& a, const B& b, const char* ea, const char* eb, const char* file, int line) {
    if (a == b)
        return true;
    fail(std::string("CHECK_EQ(") + ea + ", " + eb + "): " + describe(a) + " != " + describe(b), file, line);
    return false;
}

struct Registration {
    Registration(const char* name, void (*body)(), bool manual = false) { registerTest(name, body, manual); }
};

// The context of a failure inside loops over tables of cases.
class Scope {
public:
    explicit Scope(std::string what);
    ~Scope();
};

} // namespace vostel::test::wine

#define WINE_TEST(name)                                                                                      \
    static void name();                                                                                      \
    static ::vostel::test::wine::Registration name##_registration(#name, name);                              \
    static void name()

#define WINE_MANUAL_TEST(name)                                                                               \
    static void name();                                                                                      \
    static ::vostel::test::wine::Registration name##_registration(#name, name, true);                        \
    static void name()

#define CHECK(cond) ::vostel::test::wine::check(static_cast<bool>(cond), #cond, __FILE__, __LINE__)
#define CHECK_EQ(a, b) ::vostel::test::wine::checkEqual((a), (b), #a, #b, __FILE__, __LINE__)
#define REQUIRE(cond)                                                                                        \
    do {                                                                                                     \
        if (!CHECK(cond))                                                                                    \
            throw ::vostel::test::wine::StopTest{};                                                          \
    } while (0)
