// Cost of one authorize against the local webmail, next to one bare HTTPS GET of the same grant
// request on the same client (same pooled connection, same cookies). The ratio is what the service
// adds: cookie handling, JSON checks, the grant, the session write, the per-account queue.
//
//   sandbox/with-provider -- build/bench/admission_bench [--benchmark_repetitions=N]
//
// Prints the medians of the interleaved samples and their ratio at the end. Both sides pay the
// webmail's own time per answer; if that server lets Nagle's algorithm hold its body write until
// the client's delayed ACK (about 40 ms), both medians sit near that floor and the ratio says
// little: look at the absolute difference then.
#include "app/net/https/set_cookie.h"
#include "app/services/admission/native_admission.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace vostel::services {

// The service's door for tests, here to borrow the session's client and cookies.
class AdmissionTestAccess {
public:
    static detail::NativeSession* session(NativeAdmissionService& s, const QString& id) {
        auto it = s._sessions.find(id);
        return it == s._sessions.end() ? nullptr : it->get();
    }
    static QUrl uri(const QString& task, const QString& action) {
        return NativeAdmissionService::_uri(task, action);
    }
};

} // namespace vostel::services

namespace {

using namespace vostel;
using json = nlohmann::ordered_json;

template <typename T> QCoro::Task<void> quitWhenReady(async::SharedFuture<T> future, QEventLoop* loop) {
    try {
        co_await future;
    } catch (...) {
    }
    loop->quit();
}

// Blocks in the event loop (no spinning) until the task ends.
template <typename T> T runToEnd(QCoro::Task<T> task) {
    auto future = async::share(std::move(task));
    if (!future.isReady()) {
        QEventLoop loop;
        auto waiter = quitWhenReady(future, &loop);
        loop.exec();
    }
    return future.get();
}

class MemoryVault : public services::AccountVault {
public:
    QHash<QString, QString> sessions;
    QCoro::Task<std::optional<QString>> passwordFor(QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> sessionFor(QString id) override {
        co_return sessions.contains(id) ? std::optional<QString>(sessions.value(id)) : std::nullopt;
    }
    QCoro::Task<void> saveSession(QString id, QString state) override {
        sessions.insert(id, state);
        co_return;
    }
    QCoro::Task<void> clearSession(QString id) override {
        sessions.remove(id);
        co_return;
    }
};

struct Fixture {
    MemoryVault vault;
    services::NativeAdmissionService service{vault};
    model::MailAccount account;
    bool ready = false;
};

Fixture* fixture = nullptr;
std::vector<double> getSamples, authorizeSamples;

QCoro::Task<int> bareGet(std::shared_ptr<https::HttpsClient> client, QByteArray cookies) {
    https::Request r;
    r.url = services::AdmissionTestAccess::uri("utils", "plugin.vostel-mobile-session");
    r.headers = {{"accept", "application/json"},
                 {"cache-control", "no-store"},
                 {"user-agent", "VostelMailWindows/1.1.0"},
                 {"cookie", cookies}};
    auto response = co_await client->send(std::move(r));
    co_await response->readBody();
    co_return response->status();
}

void oneGet(benchmark::State& state) {
    auto* session = services::AdmissionTestAccess::session(fixture->service, fixture->account.id());
    QElapsedTimer t;
    t.start();
    const int status = runToEnd(bareGet(session->client, https::cookieHeader(session->cookies)));
    const double us = t.nsecsElapsed() / 1000.0;
    if (status != 200)
        state.SkipWithError("grant GET failed");
    getSamples.push_back(us);
    state.SetIterationTime(us / 1e6);
}

void oneAuthorize(benchmark::State& state) {
    QElapsedTimer t;
    t.start();
    try {
        runToEnd(fixture->service.authorize(fixture->account));
    } catch (const model::MailFailure& e) {
        state.SkipWithError(e.what());
    }
    const double us = t.nsecsElapsed() / 1000.0;
    authorizeSamples.push_back(us);
    state.SetIterationTime(us / 1e6);
}

// Interleaved so that drift in the server's pace hits both alike.
void BM_BareGetThenAuthorize(benchmark::State& state) {
    std::size_t n = 0;
    for (auto _ : state) {
        if (n++ % 2 == 0)
            oneGet(state);
        else
            oneAuthorize(state);
    }
}
BENCHMARK(BM_BareGetThenAuthorize)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    QFile users(qEnvironmentVariable("VOSTEL_SANDBOX_USERS"));
    if (!users.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "run under sandbox/with-provider\n");
        return 2;
    }
    const QByteArray data = users.readAll();
    const json first = json::parse(data.cbegin(), data.cend()).at(0);
    Fixture f;
    fixture = &f;
    f.account = model::MailAccount(QString(32, u'0'),
                                   QString::fromStdString(first["email"].get<std::string>()), {}, 0);
    try {
        runToEnd(f.service.signIn(f.account, QString::fromStdString(first["password"].get<std::string>())));
        for (int i = 0; i < 20; ++i) // warm up: connection, TLS session, server caches
            runToEnd(f.service.authorize(f.account));
    } catch (const model::MailFailure& e) {
        std::fprintf(stderr, "sign-in failed: %s\n", e.what());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    const double g = median(getSamples), a = median(authorizeSamples);
    std::printf("\nsamples: %zu GET, %zu authorize\nmedian bare GET: %.1f us\nmedian authorize: %.1f us\n"
                "ratio authorize / GET: %.2f\n",
                getSamples.size(), authorizeSamples.size(), g, a, g > 0 ? a / g : 0.0);
    benchmark::Shutdown();
    return 0;
}
