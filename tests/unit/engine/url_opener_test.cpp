// The desktop opener's verdict: a program that exits 0 opened the address, a failed start or any
// other status did not, and one still running after its patience has handed the address on.
#include "support/async_test.h"

#include "plugin_registrar.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

using vostel::engine::openWithProgram;

TEST(UrlOpener, ProgramVerdictDecidesWhetherTheLinkOpened) {
    const QString yes = QStandardPaths::findExecutable(QStringLiteral("true"));
    const QString no = QStandardPaths::findExecutable(QStringLiteral("false"));
    const QString slow = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    ASSERT_FALSE(yes.isEmpty() || no.isEmpty() || slow.isEmpty());
    const struct {
        const char* name;
        QString program;
        bool opened;
    } cases[] = {
        {"exit 0", yes, true},
        {"exit 1 (nothing could open it)", no, false},
        {"no such program", QStringLiteral("/nonexistent/xdg-open"), false},
        // "sleep https://…" fails at once: an invalid time interval, so this is an exit status too.
        {"program that fails on the address", slow, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<bool> verdict;
        int answers = 0;
        openWithProgram(c.program, QUrl(QStringLiteral("https://example.com/")), [&](bool opened) {
            verdict = opened;
            ++answers;
        });
        ASSERT_TRUE(vostel::test::spinUntil([&] { return verdict.has_value(); }, 10000));
        EXPECT_EQ(*verdict, c.opened);
        EXPECT_EQ(answers, 1);
    }
}

TEST(UrlOpener, AProgramStillRunningHandedTheLinkOnAndIsHeardOnce) {
    QTemporaryDir dir;
    const QString browser = dir.filePath(QStringLiteral("browser"));
    QFile f(browser);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\nexec sleep 1\n");
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    int answers = 0;
    std::optional<bool> verdict;
    openWithProgram(
        browser, QUrl(QStringLiteral("https://example.com/")),
        [&](bool opened) {
            verdict = opened;
            ++answers;
        },
        50);
    ASSERT_TRUE(vostel::test::spinUntil([&] { return verdict.has_value(); }, 10000));
    EXPECT_TRUE(*verdict);
    // Its later exit is not a second answer.
    vostel::test::spinUntil([] { return false; }, 1500);
    EXPECT_EQ(answers, 1);
}
