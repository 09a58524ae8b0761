// The desktop message list with 10,000 conversations (12,000 messages of two mailboxes, the combined
// view with its account lines): one frame is a scroll step, or a change, plus a synchronous repaint
// of the list. Reported per iteration in milliseconds (the time of one frame). Offscreen unless
// QT_QPA_PLATFORM says otherwise (QT_QPA_PLATFORM=xcb DISPLAY=:N paints through an X server).
#include "tests/support/gateway_double.h"
#include "tests/support/memory_secret_store.h"
#include "tests/support/quiet_alerts.h"

#include "app/async/tasks.h"
#include "app/services/desktop_host/desktop_host.h"
#include "app/state/mail_controller.h"
#include "app/ui/desktop_mail_workspace/desktop_mail_workspace.h"
#include "app/ui/desktop_mail_workspace/workspace_parts.h"
#include "app/ui/mail_home/mail_home.h"
#include "app/ui/theme/theme.h"
#include "engine/messenger.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QListView>
#include <QScrollBar>

#include <memory>

using namespace vostel;

namespace {

void spin(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

template <typename T> T wait(QCoro::Task<T> task) {
    auto future = async::share(std::move(task));
    spin([&] { return future.isReady(); });
    return future.get();
}

const char* const subjects[] = {
    "Quarterly roadmap review: please add your notes before Thursday",
    "Nightly build passed on all platforms",
    "Contract draft v3 (redlines attached)",
    "Your trip to Lisbon: itinerary and boarding passes",
    "Lunch on Friday?",
    "Invoice for November",
    "Weekend hike: Saturday 8:00 at the trailhead",
};
const char* const senders[] = {"Mira Okafor", "Build Robot", "Elena Petrova", "Travel Desk",
                               "Sam Lee",     "Hannah Kim",  "Ana Souza"};

// 10,000 conversations per the two inboxes together: every fifth has a reply.
QList<model::MessageSummary> mailbox(const QString& accountId, int conversations, int offset) {
    QList<model::MessageSummary> rows;
    const QDateTime now = QDateTime::currentDateTime();
    int uid = 1;
    for (int i = 0; i < conversations; ++i) {
        const int members = i % 5 == 0 ? 2 : 1;
        for (int m = 0; m < members; ++m) {
            model::MessageSummary::Fields f;
            f.key = model::MessageKey(accountId, QStringLiteral("INBOX"), 7, uid++);
            f.subject = QString::fromUtf8(subjects[(i + offset) % 7]) + QStringLiteral(" #%1").arg(i);
            f.senderName = QString::fromUtf8(senders[(i + m) % 7]);
            f.senderEmail = QStringLiteral("sender%1@vostel.test").arg(i % 50);
            f.date = now.addSecs(-60LL * (2 * i + offset) - m * 30);
            f.seen = i % 3 != 0;
            f.starred = i % 11 == 0;
            f.hasAttachments = i % 4 == 0;
            f.messageId = QStringLiteral("<%1.%2@vostel.test>").arg(accountId).arg(uid);
            f.references = QStringList{QStringLiteral("<root-%1-%2@vostel.test>").arg(accountId).arg(i)};
            rows << model::MessageSummary(std::move(f));
        }
    }
    return rows;
}

struct Screen {
    test::MemorySecretStore store;
    services::SecureAccountVault vault{store};
    test::GatewayDouble gateway;
    state::MailController controller{gateway, vault};
    test::QuietAlerts alerts;
    engine::Messenger messenger;
    services::DesktopHost host{messenger.appSide(), std::nullopt};
    QWidget window;
    ui::DesktopMailWorkspace* workspace = nullptr;
    QHash<QString, QList<model::MessageSummary>> boxes;

    Screen() {
        ui::applyTheme(qApp, ui::Brightness::light);
        gateway.autoWrite = [](const test::GatewayCall&) {};
        gateway.autoFolders = [](const test::GatewayCall&) { return QList<model::MailFolder>(); };
        gateway.autoList = [this](const test::GatewayCall& call) {
            return model::MailPage(boxes.value(call.account.id()), false, 7);
        };
        const auto a = wait(vault.add(QStringLiteral("alex@northwind.test"), QStringLiteral("Work"), "pw"));
        const auto b =
            wait(vault.add(QStringLiteral("alex.m@vostel.test"), QStringLiteral("Personal"), "pw"));
        boxes.insert(a.id(), mailbox(a.id(), 5000, 0));
        boxes.insert(b.id(), mailbox(b.id(), 5000, 1));
        ui::MailHomeSurfaces surfaces;
        surfaces.workspace = [this](ui::MailHome& home) -> QWidget* {
            workspace = new ui::DesktopMailWorkspace(home);
            return workspace;
        };
        auto* home = new ui::MailHome(
            controller, alerts, host, ui::ThemeMode::light, [](ui::ThemeMode) {}, std::move(surfaces),
            &window);
        auto* layout = new QHBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(home);
        window.resize(1440, 900);
        window.show();
        spin([&] { return workspace && controller.initialized() && !controller.loading(); });
        QCoreApplication::processEvents();
    }
    QListView* list() const { return workspace->messageList(); }
};

Screen& screen() {
    static Screen* s = new Screen();
    return *s;
}

// Scrolls by `step` pixels per frame (wrapping at the end) and repaints the list at once.
void scrollFrames(benchmark::State& state, int step) {
    Screen& s = screen();
    if (s.workspace->listPane()->model()->conversationCount() != 10000) {
        state.SkipWithError("the list does not hold 10,000 conversations");
        return;
    }
    QScrollBar* bar = s.list()->verticalScrollBar();
    QWidget* viewport = s.list()->viewport();
    bar->setValue(0);
    for (auto _ : state) {
        const int next = bar->value() + step;
        bar->setValue(next > bar->maximum() ? 0 : next);
        viewport->repaint();
    }
    state.counters["rows"] = double(s.workspace->listPane()->model()->conversationCount());
}

void BM_ScrollSmooth(benchmark::State& state) {
    scrollFrames(state, 24);
}
void BM_ScrollPage(benchmark::State& state) {
    scrollFrames(state, screen().list()->viewport()->height());
}

// Painting the visible rows again without scrolling (hover, star or focus changes).
void BM_RepaintInPlace(benchmark::State& state) {
    Screen& s = screen();
    QWidget* viewport = s.list()->viewport();
    for (auto _ : state)
        viewport->repaint();
}

// A star set and taken off again through the controller (its write answered at once): the
// controller changes three times (write started, row changed, write done) and the list follows
// each; then the list is painted. No conversation is grouped again and only the row is announced.
void BM_ChangeKeepsRows(benchmark::State& state) {
    Screen& s = screen();
    QWidget* viewport = s.list()->viewport();
    auto* rows = s.workspace->listPane()->model();
    const int row = 3; // on screen
    int changes = 0;
    const auto counting =
        QObject::connect(&s.controller, &state::MailController::changed, [&] { ++changes; });
    for (auto _ : state) {
        const model::MessageSummary latest = rows->thread(row).latest();
        wait(s.controller.setStarred(latest, !latest.starred()));
        viewport->repaint();
    }
    if (rows->thread(row).latest().starred() != s.controller.threads()[row].latest().starred())
        state.SkipWithError("the list did not follow the star");
    QObject::disconnect(counting);
    state.counters["changes"] = benchmark::Counter(double(changes), benchmark::Counter::kAvgIterations);
}

// A change of the controller that leaves the rows as they were (another account's notice, the
// folder list): the list finds nothing to announce.
void BM_ChangeElsewhere(benchmark::State& state) {
    Screen& s = screen();
    QWidget* viewport = s.list()->viewport();
    for (auto _ : state) {
        s.workspace->changed();
        viewport->repaint();
    }
}

} // namespace

BENCHMARK(BM_ScrollSmooth)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScrollPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RepaintInPlace)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChangeKeepsRows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChangeElsewhere)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
