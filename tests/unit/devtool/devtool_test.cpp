// Runs the built vostel-devtool the way scripts do: JSON lines in, JSON lines out, exit status.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>

#include <nlohmann/json.hpp>

namespace {

// The ordered JSON type keeps keys as the tool wrote them, so dump can be compared with a whole
// expected line, key order included. The exit code starts at -1, which no test expects.
struct ToolRun {
    int exitCode = -1;
    std::vector<nlohmann::ordered_json> lines;
};

// Writes the whole input, waits for the tool to end and then parses its standard output line by
// line. The checks are EXPECT because ASSERT needs a function that returns void; a line that is
// not JSON makes parse throw, which fails the test.
ToolRun devtool(const QStringList& args, const QByteArray& input) {
    const QString program = QStringLiteral(VOSTEL_BINARY_DIR "/vostel-devtool");
    EXPECT_TRUE(QFileInfo::exists(program)) << "build the vostel-devtool target first";
    QProcess p;
    p.start(program, args);
    EXPECT_TRUE(p.waitForStarted(10000));
    p.write(input);
    // Marks the end of the input. A tool that reads to the end would otherwise keep waiting until
    // the 30 seconds are over.
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << "the tool must never crash";
    ToolRun r;
    r.exitCode = p.exitCode();
    for (const QByteArray& line : p.readAllStandardOutput().split('\n'))
        if (!line.isEmpty())
            r.lines.push_back(nlohmann::ordered_json::parse(line.toStdString()));
    return r;
}

} // namespace

TEST(Devtool, ValidateEmailAnswersEveryLineInOrder) {
    // The ids come back with their own type, a number or a string. The second address fails
    // because of its trailing space, which is no control character; the third text holds a real
    // line feed once the JSON escape is read.
    const ToolRun r = devtool({"validate-email"}, "{\"id\":1,\"text\":\"ann@example.com\"}\n"
                                                  "{\"id\":\"two\",\"text\":\"ann@example.com \"}\n"
                                                  "{\"id\":3,\"text\":\"line\\nfeed\"}\n");
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[0].dump(), R"({"id":1,"validEmail":true,"hasControls":false})");
    EXPECT_EQ(r.lines[1].dump(), R"({"id":"two","validEmail":false,"hasControls":false})");
    EXPECT_EQ(r.lines[2].dump(), R"({"id":3,"validEmail":false,"hasControls":true})");
}

TEST(Devtool, MailtoThreadsAndAccountJson) {
    ToolRun r =
        devtool({"mailto"}, "{\"id\":1,\"link\":\"mailto:a@example.com?subject=Hi+you&cc=b@example.com\"}\n"
                            "{\"id\":2,\"link\":\"mailto:a@example.com#x\"}\n");
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_EQ(r.lines.size(), 2u);
    // The plus sign in the subject becomes a space, and the parts missing from the link, bcc and
    // body, come back as empty strings.
    EXPECT_EQ(
        r.lines[0].dump(),
        R"({"id":1,"intent":{"to":"a@example.com","cc":"b@example.com","bcc":"","subject":"Hi you","body":""}})");
    // A link with a fragment gives no intent, yet the line counts as answered and the exit status
    // stays 0.
    EXPECT_EQ(r.lines[1].dump(), R"({"id":2,"intent":null})");

    r = devtool(
        {"threads"},
        R"({"id":7,"messages":[)"
        R"({"accountId":"a","folderPath":"INBOX","uidValidity":1,"uid":1,"date":"2024-03-01T10:00:00+02:00","seen":false,"messageId":"<p@x>","references":[]},)"
        R"({"accountId":"a","folderPath":"INBOX","uidValidity":1,"uid":2,"date":"2024-03-02T08:00:00Z","seen":true,"messageId":"<c@x>","references":["<p@x>"]},)"
        R"({"accountId":"a","folderPath":"INBOX","uidValidity":1,"uid":3,"date":null,"seen":true,"messageId":"","references":[]}]})"
        "\n");
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_EQ(r.lines.size(), 1u);
    // Message 2 refers to message 1, so they form one thread with the newer one first: 2 March
    // before 1 March. Message 3 has no date and no references and makes a thread of its own at the
    // end. The first thread is unread because message 1 has not been seen.
    EXPECT_EQ(
        r.lines[0].dump(),
        R"({"id":7,"threads":[[["a","INBOX",1,2],["a","INBOX",1,1]],[["a","INBOX",1,3]]],"unread":[true,false]})");

    r = devtool(
        {"account-json"},
        R"({"id":1,"json":"[{\"id\":\"0123456789abcdef0123456789abcdef\",\"email\":\"a@example.com\",\"label\":\"L\",\"color\":2}]"})"
        "\n"
        R"({"id":2,"json":"[{\"id\":\"0123456789abcdef0123456789abcdef\",\"email\":\"a@example.com\",\"label\":\"L\",\"color\":2.0}]"})"
        "\n");
    EXPECT_EQ(r.exitCode, 0) << "a damaged stored list is an answer, not a refused line";
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(
        r.lines[0].dump(),
        R"({"id":1,"accounts":[{"id":"0123456789abcdef0123456789abcdef","email":"a@example.com","label":"L","color":2}]})");
    // The two stored lists differ in the color alone: 2 is accepted, while 2.0 makes the whole
    // list count as damaged.
    EXPECT_EQ(r.lines[1].dump(), R"({"id":2,"error":"Saved accounts could not be opened safely."})");
}

TEST(Devtool, BadLinesGetAnErrorAndExitStatusTwo) {
    struct Case {
        const char* subcommand;
        QByteArray input;
    };
    // Each input holds one line the tool must refuse: broken JSON, an array instead of an object,
    // a wrong type, a missing link, a fractional uidValidity, a date without an offset, and an
    // array where a string belongs. The last case has a well-formed line but an unknown
    // subcommand.
    const Case cases[] = {
        {"validate-email", "not json\n"},
        {"validate-email", "[1,2]\n"},
        {"validate-email", "{\"id\":1,\"text\":5}\n"},
        {"mailto", "{\"id\":1}\n"},
        {"threads", "{\"id\":1,\"messages\":[{\"accountId\":\"a\",\"folderPath\":\"I\",\"uidValidity\":1.5,"
                    "\"uid\":1,\"seen\":true}]}\n"},
        {"threads", "{\"id\":1,\"messages\":[{\"accountId\":\"a\",\"folderPath\":\"I\",\"uidValidity\":1,"
                    "\"uid\":1,\"seen\":true,\"date\":\"2024-03-01T10:00:00\"}]}\n"},
        {"account-json", "{\"id\":1,\"json\":[]}\n"},
        {"no-such-command", "{\"id\":1}\n"},
    };
    // The line added after the bad one carries text, link, messages and json together, so it suits
    // all the known subcommands in the table.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.subcommand) + ": " + c.input.toStdString());
        // A good line after the bad one is still answered, in order.
        const ToolRun r = devtool(
            {c.subcommand},
            c.input +
                "{\"id\":\"after\",\"text\":\"x\",\"link\":\"mailto:\",\"messages\":[],\"json\":\"[]\"}\n");
        // One refused line is enough for status 2, whatever comes after it.
        EXPECT_EQ(r.exitCode, 2);
        ASSERT_EQ(r.lines.size(), 2u);
        EXPECT_TRUE(r.lines[0].contains("error"));
        EXPECT_EQ(r.lines[1]["id"], "after");
    }
}

TEST(Devtool, RenderAndLinkShowWhatTheReaderShows) {
    ToolRun r = devtool(
        {"render"}, "{\"id\":1,\"html\":\"<p>Hi <a href=\\\"https://example.com/a\\\">there</a><img src=x>"
                    "<a href=\\\"javascript:x()\\\">no</a></p>\"}\n"
                    "{\"id\":2,\"text\":\"plain <b>body</b>\"}\n"
                    "{\"id\":3,\"html\":\"" +
                        QByteArray("<div>").repeated(40) + "\"}\n");
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_EQ(r.lines.size(), 3u);
    // The https link is kept and the javascript one is dropped, which leaves one anchor.
    EXPECT_EQ(r.lines[0]["anchors"].dump(), R"(["https://example.com/a"])");
    EXPECT_EQ(r.lines[0]["resources"], 0);
    EXPECT_EQ(r.lines[0]["images"], 0);
    EXPECT_TRUE(r.lines[0]["ms"].is_number());
    // Markup in a plain text body yields no anchors.
    EXPECT_EQ(r.lines[1]["anchors"].dump(), "[]");
    // Forty nested div elements are refused as too complex. The refusal is the answer to that
    // line, so the exit status is still 0.
    EXPECT_EQ(r.lines[2]["error"], "This HTML message is too complex to display safely.");

    r = devtool({"link"}, "{\"id\":1,\"url\":\"https://xn--pple-43d.com/x\"}\n"
                          "{\"id\":2,\"url\":\"https://xn--bcher-kva.de/\"}\n"
                          "{\"id\":3,\"url\":\"http://example.com/\"}\n");
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_EQ(r.lines.size(), 3u);
    // This host is shown in its encoded form alone, the next one decoded with the encoded form in
    // brackets. A host without an xn-- label has nothing to show and gives null.
    EXPECT_EQ(r.lines[0]["shown"], "xn--pple-43d.com");
    EXPECT_EQ(r.lines[1]["shown"], "b\u00fccher.de (xn--bcher-kva.de)");
    EXPECT_TRUE(r.lines[2]["shown"].is_null());
}
