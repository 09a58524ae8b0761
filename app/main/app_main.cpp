#include "app/main/app_main.h"

#include "app/async/tasks.h"
#include "engine/method_channel.h"

#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace vostel::app {

namespace {

QCoro::Task<void> run(engine::MessengerEndpoint* messenger, QPointer<QWidget> view) {
    auto channel = std::make_shared<engine::MethodChannel>(messenger, QString::fromLatin1(hostChannelName));
    engine::ChannelResult ready = co_await channel->invokeMethod("ready");
    if (!view)
        co_return;
    auto* layout = view->layout() ? view->layout() : new QVBoxLayout(view);
    auto* label = new QLabel(ready.ok() ? QStringLiteral("Vostel Mail") : QStringLiteral("Vostel Mail could not start."), view);
    label->setAlignment(Qt::AlignCenter);
    label->setObjectName(QStringLiteral("placeholderRoot"));
    layout->addWidget(label);
}

} // namespace

void startApplication(const QStringList& arguments, engine::MessengerEndpoint* messenger, QWidget* view) {
    Q_UNUSED(arguments);
    async::launch(run(messenger, view));
}

} // namespace vostel::app
