// Bench helper (not a benchmark itself): stores sandbox mailboxes as accounts exactly the way the
// client does, so a later start of vostel_mail finds them. The real controller adds each account
// (vault write, webmail sign-in, IMAP verification, first listing) over the real host channel into
// the real sealed secret files under $XDG_DATA_HOME. Run inside sandbox/with-provider:
//   store_accounts [COUNT]        the first COUNT users of $VOSTEL_SANDBOX_USERS (default: all)
// Prints one line per stored account; exits non-zero at the first failure.
#include "app/async/tasks.h"
#include "app/model/mail_models.h"
#include "app/services/account_vault/account_vault.h"
#include "app/services/admission/native_admission.h"
#include "app/services/mail_gateway/provider_mail_gateway.h"
#include "app/services/secret_store/secret_store.h"
#include "app/state/mail_controller.h"
#include "core/host_channel_handler.h"
#include "engine/messenger.h"
#include "engine/method_channel.h"
#include "secret_file_store.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cstdio>
#include <exception>

using namespace vostel;

namespace {

// Secret calls only: nothing here has a window.
class NoWindow : public host::HostWindow {
public:
    void setAppReady() override {}
    void setCloseApproved() override {}
    void showAndActivate() override {}
    void postClose() override {}
};

struct Mailbox {
    QString email;
    QString password;
};

QList<Mailbox> sandboxMailboxes() {
    QFile file(qEnvironmentVariable("VOSTEL_SANDBOX_USERS"));
    QList<Mailbox> out;
    if (!file.open(QIODevice::ReadOnly))
        return out;
    for (const auto& v : QJsonDocument::fromJson(file.readAll()).array())
        out.push_back({v.toObject().value("email").toString(), v.toObject().value("password").toString()});
    return out;
}

struct Client {
    engine::Messenger messenger;
    NoWindow window;
    host::SecretFileStore files;
    engine::MethodChannel hostChannel;
    engine::MethodChannel appChannel;
    services::WindowsDpapiSecretStore store;
    services::SecureAccountVault vault;
    services::NativeAdmissionService admission;
    services::ProviderMailGateway gateway;
    state::MailController controller;

    explicit Client(std::string dataHome)
        : files(std::move(dataHome)),
          hostChannel(messenger.hostSide(), QString::fromLatin1(host::hostChannelName)),
          appChannel(messenger.appSide(), QString::fromLatin1(host::hostChannelName)), store(appChannel),
          vault(store), admission(vault), gateway(admission, vault), controller(gateway, vault) {
        hostChannel.setMethodCallHandler(
            [this](const engine::MethodCall& call, std::function<void(engine::MethodReply)> reply) {
                host::handleHostCall(call, window, &files, reply);
            });
    }
};

QCoro::Task<int> storeAll(Client* client, QList<Mailbox> mailboxes) {
    co_await client->controller.initialize();
    for (const Mailbox& m : mailboxes) {
        try {
            auto adding = client->controller.addAccount(m.email, QString(), m.password);
            co_await std::move(adding);
        } catch (const model::MailFailure& e) {
            std::fprintf(stderr, "store_accounts: %s: %s\n", qPrintable(m.email), qPrintable(e.message()));
            co_return 1;
        } catch (...) {
            std::fprintf(stderr, "store_accounts: %s: failed\n", qPrintable(m.email));
            co_return 1;
        }
        std::printf("stored %s (%lld rows listed)\n", qPrintable(m.email),
                    static_cast<long long>(client->controller.messages().size()));
        std::fflush(stdout);
    }
    auto closing = client->gateway.closeAll();
    co_await std::move(closing);
    client->admission.close();
    co_return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::optional<std::string> dataHome = host::SecretFileStore::userDataHome();
    QList<Mailbox> mailboxes = sandboxMailboxes();
    if (!dataHome || mailboxes.isEmpty()) {
        std::fprintf(
            stderr,
            "store_accounts: needs XDG_DATA_HOME and $VOSTEL_SANDBOX_USERS (run inside with-provider)\n");
        return 2;
    }
    if (argc > 1)
        mailboxes = mailboxes.mid(0, QString::fromLocal8Bit(argv[1]).toInt());
    Client client(*dataHome);
    int code = 1;
    async::launch(
        [](Client* c, QList<Mailbox> list, int* result) -> QCoro::Task<void> {
            *result = co_await storeAll(c, std::move(list));
            QCoreApplication::exit(0);
        }(&client, mailboxes, &code),
        [](std::exception_ptr) { QCoreApplication::exit(0); });
    app.exec();
    return code;
}
