// Conversation grouping over a merged message list, as the list views recompute it on every draw.
// Shapes follow a real mailbox: most messages stand alone, many short exchanges, a few long threads,
// several accounts and folders, some replies without dates, input in newest-first list order.
#include "app/model/mail_models.h"

#include <benchmark/benchmark.h>

#include <QRandomGenerator>

#include <algorithm>

using namespace vostel::model;

namespace {

QList<MessageSummary> mailbox(int count) {
    QRandomGenerator rng(20240301); // fixed seed: the same input every run
    const QStringList accounts{"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210",
                               "00112233445566778899aabbccddeeff"};
    const QStringList folders{"INBOX", "Sent", "Archive", "Lists/dev"};
    const qint64 start = QDateTime(QDate(2019, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    const qint64 span = qint64(5) * 365 * 24 * 3600 * 1000;
    QList<MessageSummary> out;
    out.reserve(count);
    std::int64_t uid = 1;
    int thread = 0;
    while (out.size() < count) {
        // 60 % single messages, 35 % exchanges of 2-6, 5 % long threads of 10-60.
        const int roll = static_cast<int>(rng.bounded(100));
        int length = roll < 60   ? 1
                     : roll < 95 ? 2 + static_cast<int>(rng.bounded(5))
                                 : 10 + static_cast<int>(rng.bounded(51));
        length = std::min<int>(length, static_cast<int>(count - out.size()));
        const QString account = accounts[static_cast<int>(rng.bounded(accounts.size()))];
        const QString folder = folders[static_cast<int>(rng.bounded(folders.size()))];
        const QString root = QStringLiteral("<t%1.%2@mail.example.com>").arg(thread++).arg(rng.generate());
        qint64 when = start + static_cast<qint64>(rng.bounded(static_cast<double>(span)));
        QStringList references;
        for (int i = 0; i < length; ++i) {
            MessageSummary::Fields f;
            f.key = MessageKey(account, folder, 1700000000, uid++);
            f.subject = QStringLiteral("Subject of conversation %1").arg(thread);
            f.senderName = QStringLiteral("Sender %1").arg(i);
            f.senderEmail = QStringLiteral("sender%1@example.com").arg(i);
            f.recipients = QStringLiteral("ann@example.com, bob@example.com");
            when += static_cast<qint64>(rng.bounded(36 * 3600)) * 1000;
            if (rng.bounded(50) != 0) // 2 % without a date
                f.date = QDateTime::fromMSecsSinceEpoch(when, Qt::UTC);
            f.seen = rng.bounded(4) != 0;
            f.size = 2000 + rng.bounded(80000);
            f.messageId = i == 0 ? root : QStringLiteral("<r%1@mail.example.com>").arg(uid);
            f.references = references.mid(std::max<qsizetype>(0, references.size() - 30));
            if (i == 0 && rng.bounded(20) == 0)
                f.messageId.clear(); // a few roots without Message-ID
            out.push_back(MessageSummary(std::move(f)));
            references.push_back(i == 0 ? root : out.back().messageId());
        }
    }
    std::sort(out.begin(), out.end(),
              [](const MessageSummary& a, const MessageSummary& b) { return compareMessages(a, b) < 0; });
    return out;
}

void groupThreadsBench(benchmark::State& state) {
    const auto messages = mailbox(static_cast<int>(state.range(0)));
    qsizetype threads = 0;
    for (auto _ : state) {
        auto result = groupThreads(messages);
        threads = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["threads"] = static_cast<double>(threads);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(groupThreadsBench)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

BENCHMARK_MAIN();
