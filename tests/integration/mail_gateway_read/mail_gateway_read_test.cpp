// Reading and downloading as the application runs them, against the sandbox provider. A small TLS
// proxy between the gateway and Dovecot records every command the client sends, so "never fetched"
// and "always PEEK" are checked on the wire rather than assumed.
#include "integration/imap/sandbox_helpers.h"

#include "app/net/imap/imap_client.h"
#include "app/services/account_vault/account_vault.h"
#include "app/services/admission/native_admission.h"
#include "app/services/mail_gateway/mail_gateway_read.h"
#include "app/services/mail_gateway/provider_mail_gateway.h"
#include "app/services/safe_html/safe_html.h"
#include "support/async_test.h"
#include "support/memory_secret_store.h"

#include <QRegularExpression>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>

#include <gtest/gtest.h>

using namespace vostel;
using namespace std::chrono_literals;
using services::ProviderMailGateway;
namespace reading = services::reading;

// GoogleTest finds a PrintTo function in the namespace of the printed type. The macros place it
// where QString lives, also when Qt is built inside a namespace, so a failed comparison shows the
// text itself.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

namespace {

// A file that cannot be opened gives an empty array and no error here. A wrong sandbox path then
// shows up later, as a null certificate or key and a failing TLS handshake.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Terminates TLS with the sandbox server certificate, opens its own TLS line to Dovecot and copies
// bytes both ways, keeping what the client sent.
class LoggingProxy : public QTcpServer {
public:
    // The key file does not say which kind it holds, so it is read as an elliptic curve key first
    // and as RSA if that gives a null key. Port 0 lets the system choose a free port on the
    // loopback address; the server listens as soon as the object exists, so serverPort() is valid
    // from then on.
    LoggingProxy() {
        const QByteArray key = readFile(qEnvironmentVariable("VOSTEL_SANDBOX_KEY"));
        _certificate = QSslCertificate(readFile(qEnvironmentVariable("VOSTEL_SANDBOX_CERT")), QSsl::Pem);
        _key = QSslKey(key, QSsl::Ec, QSsl::Pem);
        if (_key.isNull())
            _key = QSslKey(key, QSsl::Rsa, QSsl::Pem);
        listen(QHostAddress::LocalHost, 0);
    }

    // The client's command lines since the last call (literal contents included as they came).
    QList<QByteArray> takeCommands() {
        // The log is cut at line breaks and emptied, so each call covers just the traffic since
        // the one before. Bytes are logged as they arrive, so a call in the middle of a command
        // would split it; callers wait for the action to finish first. Trimming removes the
        // carriage return, and the empty piece after the last break is dropped.
        QList<QByteArray> lines = _sent.split('\n');
        _sent.clear();
        for (QByteArray& l : lines)
            l = l.trimmed();
        lines.removeAll(QByteArray());
        return lines;
    }

protected:
    // Replaces the plain socket QTcpServer would create by a pair of TLS sockets, one towards the
    // gateway and one towards the mail server. Both are children of the proxy and are freed with
    // it at the latest.
    void incomingConnection(qintptr descriptor) override {
        auto* client = new QSslSocket(this);
        auto* server = new QSslSocket(this);
        client->setSocketDescriptor(descriptor);
        QSslConfiguration inbound = QSslConfiguration::defaultConfiguration();
        inbound.setLocalCertificate(_certificate);
        inbound.setPrivateKey(_key);
        // The gateway is not asked for a client certificate.
        inbound.setPeerVerifyMode(QSslSocket::VerifyNone);
        client->setSslConfiguration(inbound);
        QSslConfiguration outbound = QSslConfiguration::defaultConfiguration();
        // The line to the mail server is checked against the sandbox authority, which the default
        // configuration does not know.
        outbound.setCaCertificates(QSslCertificate::fromPath(qEnvironmentVariable("VOSTEL_SANDBOX_CA")));
        server->setSslConfiguration(outbound);
        // The two handshakes finish in no fixed order, so bytes from the client may come before
        // the server side is encrypted. They wait in this buffer, which the two lambdas using it
        // keep alive together.
        auto pending = std::make_shared<QByteArray>();
        connect(client, &QSslSocket::readyRead, this, [this, client, server, pending] {
            const QByteArray data = client->readAll();
            // Logged before it is passed on, so a command counts as sent even if the server line
            // never opens.
            _sent += data;
            if (server->isEncrypted())
                server->write(data);
            else
                *pending += data;
        });
        // Sends what was held back and empties the buffer in one step, so nothing is sent twice.
        connect(server, &QSslSocket::encrypted, this,
                [server, pending] { server->write(std::exchange(*pending, {})); });
        connect(server, &QSslSocket::readyRead, this, [client, server] { client->write(server->readAll()); });
        // Closing either side closes the other, so the gateway sees a dropped server line and the
        // server sees a LOGOUT or a closed session as it would without the proxy.
        connect(client, &QSslSocket::disconnected, server, &QSslSocket::disconnectFromHost);
        connect(server, &QSslSocket::disconnected, client, &QSslSocket::disconnectFromHost);
        client->startServerEncryption();
        server->connectToHostEncrypted(QStringLiteral("mail.vostel.test"), 993);
    }

private:
    QSslCertificate _certificate;
    QSslKey _key;
    QByteArray _sent;
};

// The gateway is pointed at the proxy's loopback port; the proxy alone knows the name of the real
// mail server.
services::GatewaySettings throughProxy(const LoggingProxy& proxy) {
    services::GatewaySettings s;
    s.host = QStringLiteral("127.0.0.1");
    s.port = proxy.serverPort();
    return s;
}

// The whole chain from secret store to gateway, with one fresh account. The order of the members
// matters: each is built from those above it, and the gateway's settings need the proxy to be
// listening already. Destruction runs the other way, so the gateway goes before the services it
// was given.
struct App {
    LoggingProxy proxy;
    test::MemorySecretStore store;
    services::SecureAccountVault vault{store};
    services::NativeAdmissionService admission{vault};
    ProviderMailGateway gateway{admission, vault, throughProxy(proxy)};
    model::MailAccount account;

    // The sandbox makes the user and returns its password, which goes into the vault before the
    // account is verified. Each test uses its own address, so mail from one test does not appear
    // in the listing of another.
    explicit App(const QString& email) {
        const auto made = test::sandboxControl("POST", "/users", {{"email", email.toStdString()}});
        const QString password = QString::fromStdString(made.at("password").get<std::string>());
        account = test::run(vault.add(email, QString(), password));
        test::run(gateway.verifyAccount(account));
    }
    ~App() {
        // The gateway ends its sessions while admission and vault are still working, then
        // admission closes. Draining the event loop last lets deliveries that are still queued run
        // while the members exist.
        test::run(gateway.closeAll());
        admission.close();
        test::drain();
    }

    void put(const QByteArray& message, const QString& folder = "INBOX") {
        test::putMail(account.email(), folder, message);
    }

    // Looks through page 1 alone and takes the first exact match, so subjects must be unique
    // within a test. A miss throws, which ends the test instead of handing on an invalid key.
    model::MessageKey keyOf(const QString& subject) {
        const auto page = test::run(gateway.list(account, "INBOX", model::MailFilter::all, QString(), 1));
        for (const auto& m : page.messages())
            if (m.subject() == subject)
                return m.key();
        throw std::runtime_error("no message " + subject.toStdString());
    }

    model::MessageBody read(const QString& subject) {
        const model::MessageKey key = keyOf(subject);
        // Finding the key sends a listing of its own. Clearing the log after it leaves just the
        // commands of the read for the test to examine.
        proxy.takeCommands();
        return test::run(gateway.read(account, key));
    }

    // The failure text of the action the call starts, with the command log cleared first.
    template <typename Start> QString failureOf(Start start) {
        proxy.takeCommands();
        try {
            test::run(start());
        } catch (const model::MailFailure& f) {
            return f.message();
        }
        return {};
    }
    QString readFailure(const model::MessageKey& key) {
        return failureOf([&] { return gateway.read(account, key); });
    }
    QString downloadFailure(const model::RemoteAttachment& a) {
        return failureOf([&] { return gateway.download(account, a); });
    }

    // The flags the server holds for the message, asked over a separate session.
    QList<QByteArray> flags(const model::MessageKey& key) {
        const auto user = test::sandboxUser(account.email());
        // This client connects to the mail server directly, so its commands do not appear in the
        // proxy's log. EXAMINE opens the folder read-only, so asking for the flags cannot change
        // them.
        imap::ImapClient c(20s, 30s);
        test::run(c.connectToHost("mail.vostel.test", 993, 20s));
        test::run(c.login(user.email, user.password));
        test::run(c.examine(key.folderPath()));
        const auto got = test::run(c.uidFetch({key.uid()}, "(UID FLAGS)"));
        test::run(c.logout());
        // A message that is not found and a message without flags both give an empty list.
        return got.isEmpty() ? QList<QByteArray>{} : got.first().flags.value_or(QList<QByteArray>{});
    }
};

// Returns a complete header block including the blank line that ends it, so the body can be
// appended directly. Lines in extra must bring their own line ends. The Message-ID is made from
// the subject, for example <at-limit@t> for "At limit", so it is as unique as the subject.
QByteArray headers(const QByteArray& subject, const QByteArray& contentType, const QByteArray& extra = {}) {
    return "From: Sender <sender@example.com>\r\nTo: reader@vostel.test\r\nSubject: " + subject +
           "\r\nDate: Sat, 1 Mar 2025 08:00:00 +0000\r\nMessage-ID: <" + subject.toLower().replace(' ', '-') +
           "@t>\r\nMIME-Version: 1.0\r\nContent-Type: " + contentType + "\r\n" + extra + "\r\n";
}

// The section fetches among the commands (FETCH items naming a body section other than the header).
QList<QByteArray> sectionFetches(const QList<QByteArray>& commands) {
    // The part after the bracket must not begin with HEADER, which leaves out the header fields
    // read for listings; BODYSTRUCTURE has no bracket and does not match either. PEEK is optional
    // in the pattern, so a fetch without it is caught as well. A match keeps its byte range, as in
    // BODY.PEEK[2]<0.2097153>.
    static const QRegularExpression section(
        QStringLiteral("BODY(\\.PEEK)?\\[(?!HEADER)[^\\]]*\\](<[^>]*>)?"));
    QList<QByteArray> out;
    for (const QByteArray& c : commands) {
        auto it = section.globalMatch(QString::fromLatin1(c));
        while (it.hasNext())
            out << it.next().captured(0).toLatin1();
    }
    return out;
}

// In IMAP a fetch of BODY[...] sets \Seen, while BODY.PEEK[...] does not. The pattern requires the
// bracket straight after BODY, so PEEK and BODYSTRUCTURE pass.
void expectAlwaysPeek(const QList<QByteArray>& commands) {
    for (const QByteArray& c : commands) {
        if (c.contains("FETCH")) {
            EXPECT_FALSE(QString::fromLatin1(c).contains(QRegularExpression(QStringLiteral("BODY\\["))))
                << c.toStdString();
        }
    }
}

// The HTML part holds an event handler, a script and a remote image, so one message shows each
// kind of removal. Equals signs are written as =3D because the part is quoted-printable.
QByteArray alternative(const QByteArray& subject) {
    return headers(subject, "multipart/alternative; boundary=\"b1\"") +
           "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nPlain version\r\n"
           "--b1\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: "
           "quoted-printable\r\n\r\n"
           "<p onclick=3D\"x()\">HTML <b>version</b><script>alert(1)</script> <img "
           "src=3D\"https://e.example/t.gif\""
           " alt=3D\"logo\"></p>\r\n"
           "--b1--\r\n";
}

// One part with its opening delimiter and its final line end, so results can be joined with + and
// given to mixed().
QByteArray attachmentPart(const QByteArray& disposition, const QByteArray& body,
                          const QByteArray& type = "text/plain") {
    return "--mix\r\nContent-Type: " + type + "\r\nContent-Disposition: " + disposition +
           "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + body.toBase64() + "\r\n";
}

// The text is always part 1, so the first attachment passed in is part 2. Each part must open with
// the same "mix" delimiter; the closing one is added here.
QByteArray mixed(const QByteArray& subject, const QByteArray& parts) {
    return headers(subject, "multipart/mixed; boundary=\"mix\"") +
           "--mix\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee attached.\r\n" + parts +
           "--mix--\r\n";
}

} // namespace

// Of two versions of the same text the HTML one is chosen by its part number from the structure,
// and the plain one stays on the server.
TEST(MailGatewayRead, AlternativeReadsOnlyTheHtmlPartAndNeverMarksSeen) {
    App app(QStringLiteral("read-alt@vostel.test"));
    app.put(alternative("Alternative"));
    const model::MessageBody body = app.read("Alternative");
    const auto commands = app.proxy.takeCommands();

    EXPECT_TRUE(body.hasHtml());
    ASSERT_TRUE(body.html());
    // The handler attribute and the script are gone, and the image is replaced by a marker with
    // its alternative text. The plain text checked next is made from this result, not from the
    // plain part.
    EXPECT_EQ(*body.html(), "<p>HTML <b>version</b> <span>[Image blocked: logo]</span></p>");
    EXPECT_EQ(body.text(), "HTML version [Image blocked: logo]");
    EXPECT_EQ(body.summary().subject(), "Alternative");
    EXPECT_FALSE(body.summary().seen());
    EXPECT_TRUE(body.attachments().isEmpty());
    // One section fetch, the HTML part, bounded to the limit plus one byte; the plain part never.
    EXPECT_EQ(sectionFetches(commands), (QList<QByteArray>{"BODY.PEEK[2]<0.2097153>"}));
    expectAlwaysPeek(commands);
    int selects = 0, fetches = 0;
    for (const QByteArray& c : commands) {
        // The spaces around the word keep the test to whole command names. The log starts after
        // keyOf, so the one SELECT belongs to the read itself.
        selects += c.contains(" SELECT ");
        fetches += c.contains(" UID FETCH ");
    }
    EXPECT_EQ(selects, 1);
    EXPECT_EQ(fetches, 2); // metadata, then the one section
    EXPECT_FALSE(app.flags(body.summary().key()).contains("\\Seen"));
}

// A message without parts is fetched as TEXT and not by a part number.
TEST(MailGatewayRead, SinglePartQuotedPrintableLatin1) {
    App app(QStringLiteral("read-qp@vostel.test"));
    app.put(headers("Latin", "text/plain; charset=ISO-8859-1",
                    "Content-Transfer-Encoding: quoted-printable\r\n") +
            "Gr=FC=DFe aus K=F6ln=\r\n und M=FCnchen \r\n=A9 2025\r\n");
    const model::MessageBody body = app.read("Latin");
    EXPECT_FALSE(body.hasHtml());
    EXPECT_FALSE(body.html());
    // The equals sign at the end of the first line is a soft break, so "Köln" and " und" join
    // without a line end. The space before the real break is dropped, as quoted-printable
    // requires, and so is the final line end.
    EXPECT_EQ(body.text(), u"Gr\u00FC\u00DFe aus K\u00F6ln und M\u00FCnchen\n\u00A9 2025"_qs);
    const auto commands = app.proxy.takeCommands();
    EXPECT_EQ(sectionFetches(commands), (QList<QByteArray>{"BODY.PEEK[TEXT]<0.2097153>"}));
    expectAlwaysPeek(commands);
}

// An attached message is offered twice: as a file to save and as quoted text to read. The outer
// message has a single part, so the file is part 1 and the text within it is part 1.1.
TEST(MailGatewayRead, AnAttachedMessageIsAFileAndItsTextIsQuoted) {
    App app(QStringLiteral("read-fwd@vostel.test"));
    const QByteArray inner = headers("Inner plans", "text/plain; charset=utf-8") + "Inner text only.\r\n";
    app.put(headers("Forwarded", "multipart/mixed; boundary=\"f\"") +
            "--f\r\nContent-Type: message/rfc822\r\n\r\n" + inner + "--f--\r\n");
    const model::MessageBody body = app.read("Forwarded");
    EXPECT_EQ(body.text(), QString()); // no text of its own, but something to read
    EXPECT_FALSE(body.hasHtml());
    ASSERT_EQ(body.quoted().size(), 1);
    EXPECT_EQ(body.quoted()[0].text(), "Inner text only.");
    EXPECT_EQ(body.quoted()[0].subject(), "Inner plans");
    EXPECT_EQ(body.quoted()[0].from(), "Sender <sender@example.com>");
    EXPECT_EQ(body.quoted()[0].date(), QDateTime(QDate(2025, 3, 1), QTime(8, 0), Qt::UTC));
    // Only the inner text was fetched, never the whole attached message.
    EXPECT_EQ(sectionFetches(app.proxy.takeCommands()), (QList<QByteArray>{"BODY.PEEK[1.1]<0.2097153>"}));

    ASSERT_EQ(body.attachments().size(), 1);
    const model::RemoteAttachment eml = body.attachments()[0];
    // The part has no file name of its own, so the subject of the inner message serves, with .eml
    // added.
    EXPECT_EQ(eml.fileName(), "Inner plans.eml");
    EXPECT_EQ(eml.partId(), "1");
    // The line break before the boundary belongs to the boundary.
    const QByteArray stored = inner.chopped(2);
    EXPECT_EQ(eml.size(), stored.size());
    // Without a transfer encoding the stored size is the real size, so it is exact and not an
    // estimate.
    EXPECT_FALSE(eml.sizeEstimated());
    EXPECT_TRUE(body.summary().hasAttachments());
    EXPECT_EQ(test::run(app.gateway.download(app.account, eml)), stored);
}

// A file name is enough to make a part an attachment, even with an inline disposition or none. The
// logo is the exception shown: it is named too, but the HTML refers to it by Content-ID inside
// multipart/related, so it stays with the text.
TEST(MailGatewayRead, NamedPartsAreAttachmentsWhateverTheirDisposition) {
    App app(QStringLiteral("read-shapes@vostel.test"));
    const QByteArray pdf = "%PDF-1.4\n" + QByteArray(3000, 'p');
    const QByteArray png = QByteArray::fromHex("89504e470d0a1a0a") + QByteArray(700, 'g');
    const QByteArray logo = QByteArray::fromHex("89504e470d0a1a0a") + QByteArray(50, 'l');
    // Every piece of head must end with a line break, since the encoding line follows directly.
    const auto part = [](const QByteArray& head, const QByteArray& bytes) {
        return "--mix\r\n" + head + "Content-Transfer-Encoding: base64\r\n\r\n" + bytes.toBase64() + "\r\n";
    };
    app.put(
        headers("Shapes", "multipart/mixed; boundary=\"mix\"") +
        "--mix\r\nContent-Type: multipart/related; boundary=\"rel\"\r\n\r\n"
        "--rel\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Hello <img src=\"cid:logo@shapes\" "
        "alt=\"logo\"></p>\r\n"
        "--rel\r\nContent-Type: image/png; name=\"logo.png\"\r\nContent-ID: <logo@shapes>\r\n"
        "Content-Disposition: inline; filename=\"logo.png\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        logo.toBase64() + "\r\n--rel--\r\n" +
        part("Content-Type: application/pdf\r\nContent-Disposition: inline; filename=\"report.pdf\"\r\n",
             pdf) +
        part("Content-Type: image/png; name=\"only-name.png\"\r\n", png) +
        part("Content-Type: application/octet-stream\r\nContent-Disposition: attachment;\r\n "
             "filename*=UTF-8''r%C3%A9sum%C3%A9.txt\r\n",
             "cv") +
        part("Content-Type: text/plain; name=\"=?UTF-8?Q?=C3=BCbersicht.txt?=\"\r\n", "notes") +
        "--mix--\r\n");

    const model::MessageBody body = app.read("Shapes");
    EXPECT_EQ(body.text(), "Hello [Image blocked: logo]"); // the inline picture stays a marker
    EXPECT_TRUE(body.summary().hasAttachments());
    QStringList names, sizes;
    for (const auto& a : body.attachments()) {
        names << a.fileName();
        sizes << QString::number(a.size()) + (a.sizeEstimated() ? "~" : "");
    }
    // The list follows the order of the message. The third name uses the percent-encoded filename*
    // form and the fourth an encoded word in the Content-Type name; both must come out decoded.
    EXPECT_EQ(names, (QStringList{"report.pdf", "only-name.png", u"r\u00E9sum\u00E9.txt"_qs,
                                  u"\u00FCbersicht.txt"_qs}));
    // Base64 sizes are three quarters of what is stored, line breaks included: never below the real size.
    ASSERT_EQ(body.attachments().size(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(body.attachments()[i].sizeEstimated()) << i;
    // The PDF has 3009 bytes, which is 4012 characters in base64, and three quarters of that is
    // 3009 again. The upper bound of 3159 leaves room for line breaks counted as data.
    EXPECT_GE(body.attachments()[0].size(), pdf.size());
    EXPECT_LE(body.attachments()[0].size(), pdf.size() * 105 / 100);
    EXPECT_EQ(test::run(app.gateway.download(app.account, body.attachments()[0])), pdf);
    EXPECT_EQ(test::run(app.gateway.download(app.account, body.attachments()[1])), png);
    EXPECT_EQ(test::run(app.gateway.download(app.account, body.attachments()[3])), "notes");
}

// Two ways for HTML to fail while a plain version exists: too large by its declared size, or
// refused after fetching. In both cases the reader gets the plain text with plainFallback set;
// without a plain part the failure is reported.
TEST(MailGatewayRead, HtmlThatCannotBeShownFallsBackToItsPlainText) {
    App app(QStringLiteral("read-fallback@vostel.test"));
    const auto newsletter = [](const QByteArray& subject, const QByteArray& html) {
        return headers(subject, "multipart/alternative; boundary=\"alt\"") +
               "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe plain newsletter.\r\n"
               "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
               html + "\r\n--alt--\r\n";
    };
    app.put(newsletter("Large", "<p>" + QByteArray(2'200'000, 'x') + "</p>"));
    // 4000 paragraphs of 8 characters are 32,000 bytes, far within the size limit. This HTML is
    // refused for its content, which can be known just after it was fetched.
    app.put(newsletter("Complex", QByteArray("<p>x</p>").repeated(4000)));
    app.put(newsletter("Fine", "<p>Formatted</p>"));
    app.put(headers("Large alone", "text/html") + "<p>" + QByteArray(2'200'000, 'x') + "</p>");

    const model::MessageBody large = app.read("Large");
    EXPECT_EQ(large.text(), "The plain newsletter.");
    EXPECT_TRUE(large.plainFallback());
    EXPECT_FALSE(large.html());
    // The oversized HTML is never fetched.
    EXPECT_EQ(sectionFetches(app.proxy.takeCommands()), (QList<QByteArray>{"BODY.PEEK[1]<0.2097153>"}));

    const model::MessageBody complex = app.read("Complex");
    EXPECT_EQ(complex.text(), "The plain newsletter.");
    EXPECT_TRUE(complex.plainFallback());
    // The order shows the path taken: the HTML as part 2 first, and the plain part 1 once the HTML
    // was refused.
    EXPECT_EQ(sectionFetches(app.proxy.takeCommands()),
              (QList<QByteArray>{"BODY.PEEK[2]<0.2097153>", "BODY.PEEK[1]<0.2097153>"}));

    const model::MessageBody fine = app.read("Fine");
    EXPECT_FALSE(fine.plainFallback());
    EXPECT_EQ(fine.html(), "<p>Formatted</p>");

    // Without a plain alternative the limits answer as before.
    EXPECT_EQ(app.readFailure(app.keyOf("Large alone")), reading::partTooLargeText);
}

// None of these messages names a charset in its mail headers, so the answer has to come from the
// document's own meta tags or, for the subject, from a fallback.
TEST(MailGatewayRead, CharsetsOfHtmlAndHeaders) {
    App app(QStringLiteral("read-charsets@vostel.test"));
    // "Привет" in KOI8-R, declared only by the document itself.
    app.put(headers("Koi8", "text/html") +
            "<html><head><meta charset=koi8-r></head><body><p>\xF0\xD2\xC9\xD7\xC5\xD4</p>");
    app.put(
        headers("Equiv", "text/html") +
        "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\"><p>\xCF\xF0\xE8</p>");
    // Raw Windows-1252 bytes in the Subject: curly quotes and the euro sign, not C1 controls.
    app.put(headers("\x93Price\x94 \x80 5", "text/plain") + "x\r\n");

    EXPECT_EQ(app.read("Koi8").text(), u"\u041F\u0440\u0438\u0432\u0435\u0442"_qs);
    EXPECT_EQ(app.read("Equiv").text(), u"\u041F\u0440\u0438"_qs);
    const QString subject = u"\u201CPrice\u201D \u20AC 5"_qs;
    // read() looks the message up by its decoded subject, so a wrongly decoded one would already
    // throw in keyOf.
    EXPECT_EQ(app.read(subject).summary().subject(), subject);
}

TEST(MailGatewayRead, SizeLimitsAreCheckedBeforeFetching) {
    App app(QStringLiteral("read-limits@vostel.test"));
    // One byte above the limit of 2,097,152 and, on the next line, exactly at it. The two text
    // messages after them lie on either side of a second limit, one million characters of decoded
    // text.
    app.put(headers("Over", "text/plain") + QByteArray(2'097'153, 'a'));
    app.put(headers("At limit", "text/plain") + QByteArray(2'097'152, 'a'));
    app.put(headers("Long text", "text/plain; charset=utf-8") + QByteArray(1'000'001, 'a'));
    app.put(headers("Just fits", "text/plain; charset=utf-8") + QByteArray(1'000'000, 'a'));
    // Forty nested elements that are never closed: a few hundred bytes, refused for their
    // structure and not for their size.
    app.put(headers("Deep", "text/html") + QByteArray("<div>").repeated(40));

    EXPECT_EQ(app.readFailure(app.keyOf("Over")), reading::partTooLargeText);
    EXPECT_TRUE(sectionFetches(app.proxy.takeCommands()).isEmpty()); // refused without fetching

    // Within the stored limit it is fetched, and then the decoded text is too long.
    EXPECT_EQ(app.readFailure(app.keyOf("At limit")), reading::textTooLongText);
    EXPECT_EQ(sectionFetches(app.proxy.takeCommands()), (QList<QByteArray>{"BODY.PEEK[TEXT]<0.2097153>"}));
    EXPECT_EQ(app.readFailure(app.keyOf("Long text")), reading::textTooLongText);
    EXPECT_EQ(app.read("Just fits").text().size(), 1'000'000);

    // Sanitizer failures reach the reader as they are.
    EXPECT_EQ(app.readFailure(app.keyOf("Deep")), services::safe_html::tooComplexText);
}

// An empty message has no subject to search for, so it is found by its size of 0.
TEST(MailGatewayRead, EmptyAndMissingMessages) {
    App app(QStringLiteral("read-empty@vostel.test"));
    app.put(QByteArray());
    app.put(headers("Present", "text/plain") + "x\r\n");
    const auto page = test::run(app.gateway.list(app.account, "INBOX", model::MailFilter::all, QString(), 1));
    ASSERT_EQ(page.messages().size(), 2);
    model::MessageKey empty;
    for (const auto& m : page.messages())
        if (m.size() == 0)
            empty = m.key();
    ASSERT_TRUE(empty.isValid());
    // Size 0 gets the same refusal text as a message that is too large, and no section is
    // requested.
    EXPECT_EQ(app.readFailure(empty), reading::messageTooLargeText); // RFC822.SIZE 0
    EXPECT_TRUE(sectionFetches(app.proxy.takeCommands()).isEmpty());

    const model::MessageKey present = app.keyOf("Present");
    // Same folder and UIDVALIDITY but an unused UID: the folder is the right one, the message is
    // missing.
    const model::MessageKey gone(present.accountId(), present.folderPath(), present.uidValidity(),
                                 present.uid() + 1000);
    EXPECT_EQ(app.readFailure(gone), reading::notInFolderText);
    // Just the UIDVALIDITY differs. The UID exists, but under another validity it could mean a
    // different message, so the key counts as stale before the UID matters.
    const model::MessageKey otherFolder(present.accountId(), present.folderPath(), present.uidValidity() + 1,
                                        present.uid());
    EXPECT_EQ(app.readFailure(otherFolder), model::StaleMailbox::text);
}

TEST(MailGatewayRead, ListsAtMostAHundredAttachmentsWithSafeNames) {
    App app(QStringLiteral("read-many@vostel.test"));
    QByteArray parts;
    // Numbers are padded to three digits, so f100 is the hundredth file and the cut after it is
    // easy to see.
    for (int i = 1; i <= 150; ++i)
        parts += attachmentPart("attachment; filename=\"f" + QByteArray::number(i).rightJustified(3, '0') +
                                    ".txt\"",
                                "file " + QByteArray::number(i));
    app.put(mixed("Many", parts));
    // Paths lose all but their last component, with either kind of slash. The backslashes are
    // doubled once for C++ and once for the quoted string in the header. A name with nothing left
    // becomes "attachment", as does a part without a name, and such names may repeat.
    app.put(mixed("Names",
                  attachmentPart("attachment; filename=\"C:\\\\Users\\\\ann\\\\evil.exe\"", "1") +
                      attachmentPart("attachment; filename=\"../../etc/passwd\"", "2") +
                      attachmentPart("attachment; filename=\"/\"", "3") +
                      attachmentPart("attachment; filename*=UTF-8''" + QByteArray(300, 'n') + ".txt", "4") +
                      attachmentPart("attachment", "5", "application/pdf; name=\"by-type.pdf\"") +
                      attachmentPart("attachment", "6")));

    const auto many = app.read("Many");
    ASSERT_EQ(many.attachments().size(), 100);
    EXPECT_EQ(many.attachments().first().fileName(), "f001.txt");
    EXPECT_EQ(many.attachments().first().partId(), "2");
    EXPECT_EQ(many.attachments().last().fileName(), "f100.txt");
    EXPECT_TRUE(many.summary().hasAttachments());
    // The list of attachments comes from the structure alone; the single fetch is for the text
    // part.
    EXPECT_EQ(sectionFetches(app.proxy.takeCommands()), (QList<QByteArray>{"BODY.PEEK[1]<0.2097153>"}));

    QStringList names;
    const model::MessageBody named = app.read("Names");
    for (const auto& a : named.attachments())
        names << a.fileName();
    // The name of 300 letters is cut to 160 characters, and its .txt ending goes with the rest.
    EXPECT_EQ(names, (QStringList{"evil.exe", "passwd", "attachment", QString(160, u'n'), "by-type.pdf",
                                  "attachment"}));
}

TEST(MailGatewayRead, DownloadsAttachmentsAndNoticesChanges) {
    App app(QStringLiteral("read-download@vostel.test"));
    // Holds a zero byte, bytes above 127 and a CR LF pair, so any treatment as text on the way
    // would change the result.
    const QByteArray binary = QByteArray::fromHex("00ff10800d0a7f") + QByteArray(5000, 'z');
    app.put(mixed("Files",
                  attachmentPart("attachment; filename=\"data.bin\"", binary, "application/octet-stream") +
                      attachmentPart("attachment; filename=\"sized.txt\"; size=5", "sized") +
                      attachmentPart("attachment; filename=\"empty.txt\"", "")));
    const auto body = app.read("Files");
    ASSERT_EQ(body.attachments().size(), 3);
    const model::RemoteAttachment data = body.attachments()[0], sized = body.attachments()[1],
                                  empty = body.attachments()[2];
    // Sizes come from the structure: base64 as an estimate, a sender's "size" parameter unused.
    EXPECT_TRUE(data.sizeEstimated());
    EXPECT_GE(data.size(), binary.size());
    // Five bytes take 8 base64 characters, and 8 * 3 / 4 is 6. The sender's size=5 would give a
    // different number, so the check tells the two sources apart.
    EXPECT_EQ(sized.size(), QByteArray("sized").toBase64().size() * 3 / 4);

    app.proxy.takeCommands();
    EXPECT_EQ(test::run(app.gateway.download(app.account, data)), binary);
    const auto commands = app.proxy.takeCommands();
    // The range is one byte more than 26,214,400, or 25 MiB, the same pattern as for text but with
    // a larger limit.
    EXPECT_EQ(sectionFetches(commands), (QList<QByteArray>{"BODY.PEEK[2]<0.26214401>"}));
    expectAlwaysPeek(commands);
    EXPECT_EQ(test::run(app.gateway.download(app.account, sized)), "sized");
    EXPECT_EQ(app.downloadFailure(empty), reading::attachmentTooLargeText); // nothing to save

    // A record that no longer matches the message: another declared size, a part that is gone.
    const model::RemoteAttachment resized(sized.key(), sized.partId(), sized.fileName(), sized.size() + 1);
    EXPECT_EQ(app.downloadFailure(resized), reading::attachmentChangedText);
    EXPECT_TRUE(sectionFetches(app.proxy.takeCommands()).isEmpty());
    // Part 9 does not exist, and TEXT is a section name but not a part of this message; both count
    // as a changed attachment. The id 2.x on the last of these lines is not in the form of a part
    // number and gives the stale text instead.
    EXPECT_EQ(app.downloadFailure({data.key(), "9", data.fileName(), -1}), reading::attachmentChangedText);
    EXPECT_EQ(app.downloadFailure({data.key(), "TEXT", data.fileName(), -1}), reading::attachmentChangedText);
    EXPECT_EQ(app.downloadFailure({data.key(), "2.x", data.fileName(), -1}), model::StaleMailbox::text);
    EXPECT_FALSE(app.flags(data.key()).contains("\\Seen"));
}

TEST(MailGatewayRead, AttachmentSizeLimit) {
    App app(QStringLiteral("read-big@vostel.test"));
    // Sent as 8bit, so the stored size equals the number of bytes and the limit can be met
    // exactly; base64 would make it an estimate. The last line break belongs to the boundary and
    // is not counted.
    const auto big = [](const QByteArray& subject, qsizetype size) {
        return mixed(subject,
                     "--mix\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
                     "filename=\"big.bin\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
                         QByteArray(size, 'b') + "\r\n");
    };
    app.put(big("At limit", reading::maxAttachmentSize));
    app.put(big("Over limit", reading::maxAttachmentSize + 1));

    // The limit applies to the download. Reading the message still works and lists the oversized
    // file.
    const auto over = app.read("Over limit").attachments();
    ASSERT_EQ(over.size(), 1);
    EXPECT_EQ(app.downloadFailure(over.first()), reading::partTooLargeText);
    EXPECT_TRUE(sectionFetches(app.proxy.takeCommands()).isEmpty());

    const auto at = app.read("At limit").attachments();
    ASSERT_EQ(at.size(), 1);
    EXPECT_EQ(test::run(app.gateway.download(app.account, at.first())).size(), reading::maxAttachmentSize);
}
