/*
 * Table-driven checks of three functions used at start: validUtf8 judges raw bytes, planStart
 * turns an argument list into a plan, and selfTestReportLine turns check results into one line of
 * JSON. planStart chooses between a normal start, a self-test and an invalid self-test request,
 * and the UTF-8 rule matters to it both for ordinary arguments and for the report path. The tests
 * compare returned values only; no self-test is run and no report is written.
 */
#include "core/self_test_report.h"
#include "core/start_arguments.h"

#include <gtest/gtest.h>

using namespace vostel::host;

TEST(Utf8, StrictValidation) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The upper limit is tested from both sides: F4 8F BF BF is U+10FFFF, the last code point,
    // while F4 90 80 80 is one above it. Overlong forms are refused because "/" already has the
    // one-byte form 2F, and accepting C0 AF would give the same character a second spelling.
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9", true},           // é
        {"\xE2\x80\x99", true},       // right single quotation mark
        {"\xF0\x9F\x93\xA7", true},   // U+1F4E7
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xFF", false},              // never a UTF-8 byte
        {"\xC3", false},              // truncated
        {"\xE2\x80", false},          // truncated
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong "/"
        {"\xED\xA0\x80", false},      // surrogate U+D800
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\x80", false},              // stray continuation byte
        {"a\xC3\xA9\xE2\x80", false}, // valid start, truncated end
    };
    for (const Case& c : cases)
        EXPECT_EQ(validUtf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(StartPlan, TheSelfTestSwitchWinsWhereverItStands) {
    using Mode = StartPlan::Mode;
    struct Case {
        std::vector<std::string> raw;
        Mode mode;
        std::string report;
    };
    // The switch must match exactly, including its equals sign, and its position among the other
    // arguments does not matter. An empty path or one that is not valid UTF-8 gives
    // InvalidSelfTest with no report path, rather than falling back to a normal start.
    const Case cases[] = {
        {{}, Mode::Normal, ""},
        {{"mailto:a@b.test"}, Mode::Normal, ""},
        {{"--vostel-dpapi-self-test=/tmp/r.json"}, Mode::SelfTest, "/tmp/r.json"},
        {{"mailto:a@b.test", "x", "--vostel-dpapi-self-test=/tmp/r.json"}, Mode::SelfTest, "/tmp/r.json"},
        // the first switch decides, even when a later one would be valid
        {{"--vostel-dpapi-self-test=", "--vostel-dpapi-self-test=/tmp/r.json"}, Mode::InvalidSelfTest, ""},
        {{"--vostel-dpapi-self-test=/tmp/first", "--vostel-dpapi-self-test=/tmp/second"},
         Mode::SelfTest,
         "/tmp/first"},
        {{"--vostel-dpapi-self-test="}, Mode::InvalidSelfTest, ""},
        {{"--vostel-dpapi-self-test=/tmp/\xFF"}, Mode::InvalidSelfTest, ""},
        {{"--vostel-dpapi-self-test=/tmp/\xC3\xA9.json"}, Mode::SelfTest, "/tmp/\xC3\xA9.json"},
        // exact and case-sensitive: these are ordinary arguments
        {{"--VOSTEL-DPAPI-SELF-TEST=/tmp/r.json"}, Mode::Normal, ""},
        {{"--vostel-dpapi-self-test"}, Mode::Normal, ""},
        {{" --vostel-dpapi-self-test=/tmp/r.json"}, Mode::Normal, ""},
    };
    for (const Case& c : cases) {
        const StartPlan plan = planStart(c.raw);
        EXPECT_EQ(plan.mode, c.mode) << testing::PrintToString(c.raw);
        EXPECT_EQ(plan.selfTestReport, c.report) << testing::PrintToString(c.raw);
    }
}

TEST(StartPlan, ArgumentsPassInOrderAndInvalidTextBecomesEmpty) {
    // C3 opens a two-byte sequence and "(" cannot continue it, so the whole second argument
    // becomes empty. It keeps its slot: five arguments go in and five come out, and the later ones
    // do not shift.
    const StartPlan plan = planStart({"--flag", "bad\xC3(", "MAILTO:x@y.test", "", "\xC3\xA9"});
    ASSERT_EQ(plan.mode, StartPlan::Mode::Normal);
    EXPECT_EQ(plan.arguments, (std::vector<std::string>{"--flag", "", "MAILTO:x@y.test", "", "\xC3\xA9"}));
}

TEST(SelfTestReport, OneLineInFixedOrder) {
    SelfTestChecks all;
    all.passed.fill(true);
    // For plaintext_file, false is the good outcome, so even a full pass contains one false value.
    EXPECT_EQ(selfTestReportLine(all),
              "{\"passed\":true,\"current_user_dpapi\":true,\"checks\":12,\"plaintext_file\":false,"
              "\"prior_value_preserved_on_failed_commit\":true,\"actual_replace_failure_preserved\":true,"
              "\"tamper_rejected\":true,\"corrupt_ciphertext_preserved\":true}\n");

    // Which check feeds which field: a failure shows only in its own field (and in "passed").
    struct Case {
        int failing; // 1-based check number
        const char* field;
    };
    // Checks 5 and 6 feed the same field, so a failure of either one shows there. Checks 1 and 12
    // have no field of their own, marked by nullptr, and show only in "passed".
    const Case cases[] = {{4, "prior_value_preserved_on_failed_commit"},
                          {5, "actual_replace_failure_preserved"},
                          {6, "actual_replace_failure_preserved"},
                          {9, "tamper_rejected"},
                          {11, "corrupt_ciphertext_preserved"},
                          {1, nullptr},
                          {12, nullptr}};
    // Searching again from pos + 1 moves past the match just counted; without that step the loop
    // would never end.
    auto countFalse = [](const std::string& line) {
        std::size_t n = 0;
        for (auto pos = line.find(":false"); pos != std::string::npos; pos = line.find(":false", pos + 1))
            ++n;
        return n;
    };
    // Each case starts from a full pass and breaks one check. With check 4 the line holds three
    // false values: "passed", "plaintext_file" and its own field. With check 1 it holds just the
    // first two.
    for (const Case& c : cases) {
        SelfTestChecks checks = all;
        // The table counts checks from 1 and the array from 0.
        checks.passed[c.failing - 1] = false;
        const std::string line = selfTestReportLine(checks);
        // Including the opening brace in the search pins "passed" to the front of the line.
        EXPECT_NE(line.find("{\"passed\":false,"), std::string::npos) << c.failing;
        if (c.field) {
            EXPECT_NE(line.find(std::string("\"") + c.field + "\":false"), std::string::npos) << c.failing;
        }
        // "passed", "plaintext_file" and at most the one field of the failing check
        EXPECT_EQ(countFalse(line), c.field ? 3u : 2u) << line;
    }
}
