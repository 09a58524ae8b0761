// Listing cost, end to end, against the sandbox provider. Run inside it, with a bulk INBOX:
//   sandbox/with-provider --bulk 100000 -- build/bench/gateway_list_bench
// It uses alice's INBOX (100,000 generated messages and the demo mail) and makes a user with
// 1,000 messages, then measures, in turn within each iteration,
//   list     the gateway's list, page 1 (vault read, grant exchange, SELECT, FETCH, projection),
//   floor    one grant exchange plus the same SELECT and FETCH written by a minimal client on a
//            connection that is already logged in (it only looks for the tagged answer),
// and prints list/floor for each size and list 100k / list 1k (targets: <= 1.3 and <= 1.2).
// The parser benchmarks (large FETCH responses fed in 16 KiB pieces) also run outside the sandbox.
#include "app/net/imap/imap_client.h"
#include "app/net/imap/imap_data.h"
#include "app/net/imap/imap_parser.h"
#include "app/services/account_vault/account_vault.h"
#include "app/services/admission/native_admission.h"
#include "app/services/mail_gateway/provider_mail_gateway.h"
#include "tests/support/memory_secret_store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <memory>

using namespace vostel;
using services::ProviderMailGateway;

namespace {

template <typename T> T await(QCoro::Task<T> task) {
    auto future = async::share(std::move(task));
    // Sleeps until the next event: a spinning loop would compete with the servers for the CPU.
    while (!future.isReady())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    return future.get();
}

nlohmann::json control(const QByteArray& path, const nlohmann::json& body) {
    static QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(qEnvironmentVariable("VOSTEL_SANDBOX_CONTROL") + QString::fromLatin1(path)));
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = nam.post(req, QByteArray::fromStdString(body.dump()));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray answer = reply->readAll();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    if (status != 200) {
        std::fprintf(stderr, "sandbox control %s answered %d\n", path.constData(), status);
        std::exit(2);
    }
    return nlohmann::json::parse(answer.toStdString());
}

struct Mailbox {
    model::MailAccount account;
    QString password;
};

// The application's services, as the entry point builds them.
struct Services {
    test::MemorySecretStore store;
    services::SecureAccountVault vault{store};
    services::NativeAdmissionService admission{vault};
    ProviderMailGateway gateway{admission, vault};

    Mailbox signIn(const QString& email, const QString& password) {
        auto account = await(vault.add(email, QString(), password));
        await(gateway.verifyAccount(account));
        return {account, password};
    }

    // A new user with `messages` small messages in its INBOX.
    Mailbox fresh(const QString& email, int messages) {
        const auto made = control("/users", {{"email", email.toStdString()}});
        const QString password = QString::fromStdString(made.at("password").get<std::string>());
        for (int i = 1; i <= messages; ++i) {
            const QByteArray n = QByteArray::number(i);
            const QByteArray raw = "From: Bench <bench@example.com>\r\nTo: " + email.toUtf8() +
                                   "\r\nSubject: Message " + n +
                                   "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <b" + n +
                                   "@example.com>\r\n\r\nText " + n + "\r\n";
            control("/mail",
                    {{"email", email.toStdString()}, {"message_base64", raw.toBase64().toStdString()}});
        }
        return signIn(email, password);
    }
};

QString sandboxPassword(const QString& email) {
    QFile f(qEnvironmentVariable("VOSTEL_SANDBOX_USERS"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    for (const auto& u : nlohmann::json::parse(f.readAll().toStdString()))
        if (QString::fromStdString(u.at("email").get<std::string>()) == email)
            return QString::fromStdString(u.at("password").get<std::string>());
    return {};
}

Services* app = nullptr; // set in main when running inside the sandbox
std::map<int, Mailbox> mailboxes;

// A minimal IMAP line reader: writes a command and reads until its tagged answer, nothing else.
class RawImap {
public:
    RawImap(const Mailbox& m) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslConfiguration::systemCaCertificates() +
                              QSslCertificate::fromPath(QStringLiteral(VOSTEL_EXTRA_CA_FILE)));
        _s.setSslConfiguration(tls);
        _s.connectToHostEncrypted(QStringLiteral(VOSTEL_MAIL_HOST), 993);
        _s.waitForEncrypted(20000);
        untilTagged({});
        command("LOGIN \"" + m.account.email().toUtf8() + "\" \"" + m.password.toUtf8() + '"');
    }
    // Returns the bytes of the whole answer; `exists` gets the number of an EXISTS line.
    qint64 command(const QByteArray& text, qint64* exists = nullptr) {
        const QByteArray tag = 'r' + QByteArray::number(++_n);
        _s.write(tag + ' ' + text + "\r\n");
        return untilTagged(tag, exists);
    }

private:
    qint64 untilTagged(const QByteArray& tag, qint64* exists = nullptr) {
        qint64 total = 0;
        for (;;) {
            while (_s.canReadLine()) {
                const QByteArray line = _s.readLine();
                total += line.size();
                if (exists && line.startsWith("* ") && line.trimmed().endsWith(" EXISTS"))
                    *exists = line.mid(2, line.indexOf(' ', 2) - 2).toLongLong();
                if (tag.isEmpty() ? line.startsWith("* OK") : line.startsWith(tag + ' '))
                    return total;
            }
            if (!_s.waitForReadyRead(30000))
                return total;
        }
    }
    QSslSocket _s;
    int _n = 0;
};

// The two halves of a listing on their own, to tell where the time goes: the grant exchange, and
// our IMAP client's SELECT and FETCH (with parsing) on a connection that is already logged in.
void grantOnly(benchmark::State& state) {
    const Mailbox& m = mailboxes.at(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(await(app->admission.authorize(m.account)));
}

void clientSelectFetch(benchmark::State& state) {
    const Mailbox& m = mailboxes.at(static_cast<int>(state.range(0)));
    imap::ImapClient client(std::chrono::seconds(20), std::chrono::seconds(30));
    await(client.connectToHost(QStringLiteral(VOSTEL_MAIL_HOST), 993, std::chrono::seconds(20)));
    await(client.login(m.account.email(), m.password));
    for (auto _ : state) {
        const imap::SelectedFolder folder = await(client.select(QStringLiteral("INBOX")));
        const auto fetched = await(client.fetch(std::max<qint64>(1, folder.exists - 29), std::nullopt,
                                                ProviderMailGateway::listFetchItems));
        if (fetched.size() != 30)
            state.SkipWithError("FETCH did not bring 30 messages");
    }
}

// Large FETCH responses as a server sends them for listings: envelopes, structures, headers.
QByteArray listingResponses(int messages) {
    QByteArray out;
    for (int i = 1; i <= messages; ++i) {
        const QByteArray n = QByteArray::number(i);
        const QByteArray headers = "Message-ID: <bulk-" + n + "@example.com>\r\nReferences: <a-" + n +
                                   "@example.com> <b-" + n + "@example.com>\r\n\r\n";
        out += "* " + n + " FETCH (UID " + n +
               " FLAGS (\\Seen \\Recent) RFC822.SIZE 4571 ENVELOPE (\"Wed, 16 Dec 2026 "
               "08:18:47 -0000\" \"=?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_M=C3=BCnchen?= #" +
               n +
               "\" ((\"Vostel Weekly\" NIL \"news\" \"news.example.com\")) ((\"Vostel Weekly\" NIL \"news\" "
               "\"news.example.com\")) ((NIL NIL \"reply\" \"news.example.com\")) ((NIL NIL \"alice\" "
               "\"vostel.test\")"
               "(\"Bob\" NIL \"bob\" \"vostel.test\")) NIL NIL \"<parent-" +
               n + "@x>\" \"<bulk-" + n +
               "@example.com>\") BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL "
               "\"quoted-printable\" "
               "423 13 NIL NIL NIL NIL)(\"application\" \"pdf\" (\"name\" \"report.pdf\") NIL NIL \"base64\" "
               "808 NIL "
               "(\"attachment\" (\"filename\" \"report.pdf\" \"size\" \"591\")) NIL NIL) \"mixed\" "
               "(\"boundary\" "
               "\"=_b\") NIL NIL NIL) BODY[HEADER.FIELDS (MESSAGE-ID REFERENCES IN-REPLY-TO)] {" +
               QByteArray::number(headers.size()) + "}\r\n" + headers + ")\r\n";
    }
    return out + "V3 OK Fetch completed.\r\n";
}

void parse(benchmark::State& state, const QByteArray& input, bool readTyped) {
    constexpr qsizetype piece = 16 * 1024;
    for (auto _ : state) {
        imap::ResponseParser parser;
        qsizetype responses = 0;
        for (qsizetype at = 0; at < input.size(); at += piece) {
            parser.feed(QByteArrayView(input.constData() + at, std::min(piece, input.size() - at)));
            while (auto r = parser.next()) {
                if (readTyped && r->data.size() > 1 && r->data[1].isAtom("FETCH"))
                    benchmark::DoNotOptimize(imap::readFetch(*r));
                ++responses;
            }
        }
        benchmark::DoNotOptimize(responses);
    }
    state.SetBytesProcessed(state.iterations() * input.size());
}

void parserListing(benchmark::State& state) {
    static const QByteArray input = listingResponses(20000); // about 23 MB
    parse(state, input, state.range(0) != 0);
}

void parserBigLiteral(benchmark::State& state) {
    static const QByteArray input = [] {
        const QByteArray body(25 * 1024 * 1024, 'x');
        return "* 1 FETCH (UID 9 BODY[2]<0> {" + QByteArray::number(body.size()) + "}\r\n" + body +
               ")\r\nV4 OK done\r\n";
    }();
    parse(state, input, false);
}

// One list and one floor run in turn, so that changing load on the machine hits both alike.
void pairedPage1(benchmark::State& state) {
    const Mailbox& m = mailboxes.at(static_cast<int>(state.range(0)));
    RawImap raw(m);
    double listSeconds = 0;
    double floorSeconds = 0;
    QElapsedTimer t;
    for (auto _ : state) {
        t.start();
        const model::MailPage page =
            await(app->gateway.list(m.account, "INBOX", model::MailFilter::all, {}, 1));
        listSeconds += t.nsecsElapsed() / 1e9;
        if (page.messages().size() != 30)
            state.SkipWithError("page 1 does not hold 30 rows");
        t.start();
        benchmark::DoNotOptimize(await(app->admission.authorize(m.account)));
        qint64 exists = 0;
        raw.command("SELECT \"INBOX\"", &exists);
        raw.command("FETCH " + QByteArray::number(std::max<qint64>(1, exists - 29)) + ":* " +
                    ProviderMailGateway::listFetchItems);
        floorSeconds += t.nsecsElapsed() / 1e9;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["list_ms"] = 1000 * listSeconds / n;
    state.counters["floor_ms"] = 1000 * floorSeconds / n;
    state.counters["list/floor"] = listSeconds / floorSeconds;
}

// Keeps the counters of each benchmark run, by name.
class Collector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::map<std::string, double>> counters;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            for (const auto& [k, c] : r.counters)
                counters[r.benchmark_name()][k] = c.value;
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication qapp(argc, argv);
    benchmark::RegisterBenchmark("parser_listing_fetch", parserListing)
        ->Arg(0)
        ->Arg(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("parser_25MiB_literal", parserBigLiteral)->Unit(benchmark::kMillisecond);

    const bool sandbox = !qEnvironmentVariableIsEmpty("VOSTEL_SANDBOX_CONTROL");
    std::unique_ptr<Services> services;
    if (sandbox) {
        services = std::make_unique<Services>();
        app = services.get();
        const QString alice = QStringLiteral("alice@vostel.test");
        mailboxes.emplace(100000, services->signIn(alice, sandboxPassword(alice)));
        std::fprintf(stderr, "writing 1,000 messages...\n");
        mailboxes.emplace(1000, services->fresh(QStringLiteral("bench1k@vostel.test"), 1000));
        // The first SELECT of a fresh Maildir indexes it; that is not what is measured.
        for (auto& [size, m] : mailboxes) {
            await(services->gateway.list(m.account, "INBOX", model::MailFilter::all, {}, 1));
            qint64 exists = 0;
            RawImap(m).command("EXAMINE \"INBOX\"", &exists);
            if (exists < size) {
                std::fprintf(stderr, "%s holds %lld messages, fewer than %d: run with --bulk 100000\n",
                             qPrintable(m.account.email()), static_cast<long long>(exists), size);
                return 2;
            }
        }
        benchmark::RegisterBenchmark("page1", pairedPage1)
            ->Arg(1000)
            ->Arg(100000)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->MinTime(5.0);
        benchmark::RegisterBenchmark("grant_only", grantOnly)
            ->Arg(1000)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("client_select_fetch", clientSelectFetch)
            ->Arg(1000)
            ->Arg(100000)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    } else {
        std::fprintf(stderr, "not inside sandbox/with-provider: parser benchmarks only\n");
    }
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);

    const auto counter = [&](const std::string& prefix, const char* key) {
        for (const auto& [name, values] : collector.counters)
            if (name.rfind(prefix, 0) == 0 && values.count(key))
                return values.at(key);
        return 0.0;
    };
    const double l1 = counter("page1/1000/", "list_ms");
    const double l100 = counter("page1/100000/", "list_ms");
    const double f1 = counter("page1/1000/", "floor_ms");
    const double f100 = counter("page1/100000/", "floor_ms");
    if (l1 > 0 && l100 > 0 && f1 > 0 && f100 > 0) {
        std::printf("\nlist/floor, 1,000 messages:    %.3f (%.2f ms / %.2f ms; target <= 1.3)\n", l1 / f1, l1,
                    f1);
        std::printf("list/floor, 100,000 messages:  %.3f (%.2f ms / %.2f ms; target <= 1.3)\n", l100 / f100,
                    l100, f100);
        std::printf(
            "list 100,000 / list 1,000:     %.3f (target <= 1.2); floor 100,000 / floor 1,000: %.3f\n",
            l100 / l1, f100 / f1);
    }
    if (services) {
        await(services->gateway.closeAll());
        services->admission.close();
    }
    return 0;
}
