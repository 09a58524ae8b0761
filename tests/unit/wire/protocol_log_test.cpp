// The protocol log: what it writes for each kind of exchange, and that credentials and the user's
// own message text never reach the file.
#include "app/net/wire/protocol_log.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

using vostel::wire::ProtocolLog;

namespace {

// One call on the log: sent for client bytes, received for server bytes. Splitting a line or a
// literal over several elements therefore tests input that arrives in pieces.
struct Exchange {
    bool client;
    QByteArray bytes;
};

struct Case {
    const char* name;
    ProtocolLog::Protocol protocol;
    std::vector<Exchange> exchanges;
    QByteArray expected;            // the log after its first (header) line
    std::vector<QByteArray> hidden; // must not appear anywhere in the log
};

// Replays the exchanges in order into a new log file and returns its text without the header line,
// after checking that header and the file's permissions.
QByteArray transcript(const Case& c) {
    QTemporaryDir dir;
    auto log = ProtocolLog::openFile(c.protocol, QStringLiteral("mail.vostel.test"), dir.filePath("log.txt"));
    EXPECT_TRUE(log);
    for (const auto& e : c.exchanges) {
        if (e.client)
            log->sent(e.bytes);
        else
            log->received(e.bytes);
    }
    // The log is destroyed before the file is opened for reading, so the comparison sees the
    // finished file.
    log.reset();
    QFile f(dir.filePath("log.txt"));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    // Neither the group nor other users may read the log.
    EXPECT_EQ(f.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
    const QByteArray all = f.readAll();
    EXPECT_TRUE(all.startsWith("# IMAP connection to mail.vostel.test") ||
                all.startsWith("# SMTP connection to mail.vostel.test"));
    // Without a line break indexOf gives -1, so mid(0) returns the whole text and the comparison
    // fails visibly.
    return all.mid(all.indexOf('\n') + 1);
}

constexpr auto Imap = ProtocolLog::Protocol::Imap;
constexpr auto Smtp = ProtocolLog::Protocol::Smtp;

} // namespace

TEST(ProtocolLog, WritesReplayableLinesAndMasksWhatIsPrivate) {
    // Literal sizes decide where masking ends. In the APPEND case {11} covers "hello", a line
    // break and "body" (5 + 2 + 4), so the final line break is left over and is logged as an empty
    // "C:" line. In the login case {5} covers the four letters and one stray byte, and the quoted
    // password after it becomes "C-MATCH: .*". The server literal {3} comes in three reads yet
    // gives a single S-RAW line. The SMTP message ends at a lone dot that is sent in a call of its
    // own.
    const std::vector<Case> cases = {
        {"quoted login",
         Imap,
         {{false, "* OK ready\r\n"},
          {true, "V1 LOGIN \"alice@vostel.test\" \"hunter2\"\r\n"},
          {false, "V1 OK in\r\n"}},
         "S: * OK ready\nC-PREFIX: V1 LOGIN\nS: V1 OK in\n",
         {"hunter2", "alice@"}},
        {"login with a literal user name and a quoted password",
         Imap,
         {{true, "V1 LOGIN {5}\r\n"},
          {false, "+ go\r\n"},
          {true, "alic\xc3"},
          {true, " \"hunter2\"\r\n"},
          {false, "V1 OK in\r\n"},
          {true, "V2 LIST \"\" \"*\"\r\n"}},
         "C-PREFIX: V1 LOGIN\nS: + go\nC-BYTES: 5\nC-MATCH: .*\nS: V1 OK in\nC: V2 LIST \"\" \"*\"\n",
         {"hunter2", "alic"}},
        {"append keeps the message out of the log",
         Imap,
         {{true, "V5 APPEND \"Drafts\" {11}\r\n"},
          {false, "+ ok\r\n"},
          {true, "hello\r\nbody\r\n"},
          {false, "V5 OK done\r\n"}},
         "C: V5 APPEND \"Drafts\" {11}\nS: + ok\nC-BYTES: 11\nC:\nS: V5 OK done\n",
         {"hello", "body"}},
        {"server literal and control bytes, split across reads",
         Imap,
         {{false, "* 1 FETCH (BODY[] {3}\r\na"}, {false, "\x01"}, {false, "b)\r\n"}, {false, "V3 OK\r\n"}},
         "S: * 1 FETCH (BODY[] {3}\nS-RAW: a\\x01b)\\r\\n\nS: V3 OK\n",
         {}},
        {"smtp plain auth and data",
         Smtp,
         {{false, "220 hi\r\n"},
          {true, "AUTH PLAIN AGFsaWNlAGh1bnRlcjI=\r\n"},
          {false, "235 2.7.0 ok\r\n"},
          {true, "DATA\r\n"},
          {false, "354 go\r\n"},
          {true, "Subject: secret plans\r\n\r\nbody\r\n"},
          {true, ".\r\n"},
          {false, "250 2.0.0 queued\r\n"},
          {true, "QUIT\r\n"}},
         "S: 220 hi\nC-PREFIX: AUTH PLAIN\nS: 235 2.7.0 ok\nC: DATA\nS: 354 go\nC-UNTIL: \\r\\n.\\r\\n\nS: "
         "250 2.0.0 "
         "queued\nC: QUIT\n",
         {"AGFsaWNl", "secret plans"}},
        {"smtp challenge answers",
         Smtp,
         {{true, "AUTH LOGIN\r\n"},
          {false, "334 VXNlcm5hbWU6\r\n"},
          {true, "YWxpY2U=\r\n"},
          {false, "334 UGFzc3dvcmQ6\r\n"},
          {true, "aHVudGVyMg==\r\n"},
          {false, "235 ok\r\n"},
          {true, "NOOP\r\n"}},
         "C-PREFIX: AUTH LOGIN\nS: 334 VXNlcm5hbWU6\nC-MATCH: .*\nS: 334 UGFzc3dvcmQ6\nC-MATCH: .*\nS: 235 "
         "ok\nC: NOOP\n",
         {"YWxpY2U", "aHVudGVyMg"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray log = transcript(c);
        EXPECT_EQ(log.toStdString(), c.expected.toStdString());
        // Partly overlaps the comparison above, but still fails if someone updates the expected
        // text to one that contains a secret.
        for (const auto& h : c.hidden)
            EXPECT_FALSE(log.contains(h)) << h.toStdString();
    }
}

TEST(ProtocolLog, IsOffWithoutTheVariableAndNeverReusesAFile) {
    // The variable may be set in the environment the tests are started from, so it is cleared
    // first.
    qunsetenv("VOSTEL_PROTOCOL_LOG");
    EXPECT_FALSE(ProtocolLog::open(Imap, QStringLiteral("h")));
    QTemporaryDir dir;
    // An empty, closed file is enough: openFile must refuse a path that exists, whatever it holds.
    QFile planted(dir.filePath("taken.txt"));
    ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
    planted.close();
    EXPECT_FALSE(ProtocolLog::openFile(Imap, QStringLiteral("h"), dir.filePath("taken.txt")));
    qputenv("VOSTEL_PROTOCOL_LOG", dir.path().toLocal8Bit());
    auto a = ProtocolLog::open(Imap, QStringLiteral("h"));
    // Opened while the first log is still alive and for the same host, so the two must find
    // different file names in the one folder.
    auto b = ProtocolLog::open(Smtp, QStringLiteral("h"));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path(), b->path());
    // Later tests in this process must not inherit a setting that points to a folder about to be
    // removed.
    qunsetenv("VOSTEL_PROTOCOL_LOG");
}
