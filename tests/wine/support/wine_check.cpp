/*
 * Collects tests, runs them one after another and reports on stdout. Static Registration objects
 * fill the list before main starts; main then judges each test by whether g_failures grew while
 * its body ran. Live Scope objects form a stack whose texts fail adds to each message.
 */
#include "wine_check.h"

#include <windows.h>

#include <cstdio>
#include <exception>

namespace vostel::test::wine {

namespace {
struct Test {
    const char* name;
    void (*body)();
    bool manual;
};
// A function-local static is built on first use, so registrations from other source files work
// whatever order their static objects are initialized in.
std::vector<Test>& tests() {
    static std::vector<Test> all;
    return all;
}
std::vector<std::string>& scopes() {
    static std::vector<std::string> s;
    return s;
}
// Counts failed checks, not failed tests; one test can add several.
int g_failures = 0;
} // namespace

void registerTest(const char* name, void (*body)(), bool manual) {
    tests().push_back({name, body, manual});
}

void fail(const std::string& what, const char* file, int line) {
    ++g_failures;
    std::string context;
    for (const auto& s : scopes())
        context += " [" + s + "]";
    std::fprintf(stdout, "  %s:%d: %s%s\n", file, line, what.c_str(), context.c_str());
    // Flushed at once so the message is not lost if the test crashes next.
    std::fflush(stdout);
}

Scope::Scope(std::string what) {
    // Scopes must nest strictly, because the destructor pops the last entry without checking whose
    // it is. Unwinding after a REQUIRE also pops them, so the next test starts without old
    // context.
    scopes().push_back(std::move(what));
}
Scope::~Scope() {
    scopes().pop_back();
}

std::string describe(const std::string& s) {
    std::string out = "\"";
    // Unsigned bytes keep values from 0x80 up positive, so they print as two hex digits; a newline
    // becomes \x0a. Only the first 200 bytes are shown, with the total size after them.
    for (unsigned char c : s.substr(0, 200)) {
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    if (s.size() > 200)
        out += "...(" + std::to_string(s.size()) + " bytes)";
    return out + "\"";
}
std::string describe(std::string_view s) {
    return describe(std::string(s));
}
std::string describe(const char* s) {
    return describe(std::string(s ? s : "(null)"));
}
std::string describe(const std::wstring& s) {
    std::string out = "L\"";
    for (wchar_t c : s.substr(0, 200)) {
        if (c >= 0x20 && c < 0x7f && c != L'\\' && c != L'"') {
            out += static_cast<char>(c);
        } else {
            char buf[10];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            out += buf;
        }
    }
    return out + "\"";
}
std::string describe(const wchar_t* s) {
    return describe(std::wstring(s ? s : L"(null)"));
}
std::string describe(bool b) {
    return b ? "true" : "false";
}

} // namespace vostel::test::wine

int main(int argc, char** argv) {
    using namespace vostel::test::wine;
    int failedTests = 0, ran = 0;
    for (const auto& t : tests()) {
        // Named tests still run in registration order, not in the order of the arguments, and a
        // name given twice runs once.
        if (argc > 1) {
            bool wanted = false;
            for (int i = 1; i < argc; ++i)
                wanted = wanted || std::string_view(argv[i]) == t.name;
            if (!wanted)
                continue;
        } else if (t.manual) {
            continue;
        }
        ++ran;
        const int before = g_failures;
        std::fprintf(stdout, "[ RUN  ] %s\n", t.name);
        std::fflush(stdout);
        const DWORD start = ::GetTickCount();
        // StopTest adds no failure of its own, since the REQUIRE that threw it has already
        // recorded one. Other exceptions count as a failure, and the run goes on with the next
        // test.
        try {
            t.body();
        } catch (const StopTest&) {
        } catch (const std::exception& e) {
            fail(std::string("unexpected exception: ") + e.what(), __FILE__, __LINE__);
        } catch (...) {
            fail("unexpected exception", __FILE__, __LINE__);
        }
        const bool ok = g_failures == before;
        failedTests += ok ? 0 : 1;
        std::fprintf(stdout, "[ %s ] %s (%lu ms)\n", ok ? " OK " : "FAIL", t.name,
                     static_cast<unsigned long>(::GetTickCount() - start));
        std::fflush(stdout);
    }
    std::fprintf(stdout, "%d of %d tests passed\n", ran - failedTests, ran);
    // A run that matched no test fails too, so a single misspelled name does not look like
    // success.
    return (failedTests == 0 && ran > 0) ? 0 : 1;
}
