#include "support/async_test.h"

#include "app/main/app_main.h"

#include <gtest/gtest.h>

using namespace vostel;

TEST(AppMain, TheFirstMailtoArgumentInAnyCaseIsTakenUnchanged) {
    EXPECT_FALSE(app::initialMailto({}));
    // The argument itself has to begin with the scheme; a link further inside it does not count.
    EXPECT_FALSE(app::initialMailto({"--flag", "see mailto:a@b.c"}));
    EXPECT_EQ(app::initialMailto({"--switch", "MAILTO:First@x.test", "mailto:second@x.test"}),
              QStringLiteral("MAILTO:First@x.test"));
}

namespace {
// The log is captured by reference and must outlive the run. The lambdas are coroutines, which
// read their captures from the lambda object, so the steps must stay alive until the sequence
// ends.
app::CloseSteps recording(std::vector<QString>& log, bool allow, bool failMail = false) {
    app::CloseSteps steps;
    steps.mayClose = [&log, allow]() -> QCoro::Task<bool> {
        log.push_back("guard");
        co_return allow;
    };
    steps.closeAlerts = [&log]() -> QCoro::Task<void> {
        log.push_back("alerts");
        co_return;
    };
    steps.closeMail = [&log, failMail]() -> QCoro::Task<void> {
        log.push_back("gateway");
        if (failMail)
            throw std::runtime_error("imap");
        co_return;
    };
    steps.closeAdmission = [&log]() { log.push_back("admission"); };
    steps.closeWindow = [&log]() -> QCoro::Task<void> {
        log.push_back("window");
        co_return;
    };
    return steps;
}
} // namespace

TEST(AppMain, CloseRunsAlertsGatewayAdmissionThenTheWindow) {
    std::vector<QString> log;
    test::run(app::runCloseSequence(recording(log, true)));
    EXPECT_EQ(log, (std::vector<QString>{"guard", "alerts", "gateway", "admission", "window"}));

    std::vector<QString> vetoed;
    test::run(app::runCloseSequence(recording(vetoed, false)));
    EXPECT_EQ(vetoed, std::vector<QString>{"guard"}) << "a veto closes nothing";

    std::vector<QString> failed;
    // The exception has to reach the caller, and admission and the window stay untouched.
    EXPECT_THROW(test::run(app::runCloseSequence(recording(failed, true, true))), std::runtime_error);
    EXPECT_EQ(failed, (std::vector<QString>{"guard", "alerts", "gateway"}))
        << "a failing step ends the sequence";
}
