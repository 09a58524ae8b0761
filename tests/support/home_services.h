// The services a home screen stands on in screen tests: the real controller and vault over a
// scripted gateway and a memory secret store, quiet alerts and a host channel.
#pragma once

#include "support/gateway_double.h"
#include "support/memory_secret_store.h"
#include "support/quiet_alerts.h"

#include "app/services/desktop_host/desktop_host.h"
#include "app/state/mail_controller.h"
#include "engine/messenger.h"

namespace vostel::test {

struct HomeServices {
    MemorySecretStore store;
    services::SecureAccountVault vault{store};
    GatewayDouble gateway;
    state::MailController controller{gateway, vault};
    QuietAlerts alerts;
    engine::Messenger messenger;
    services::DesktopHost host{messenger.appSide(), std::nullopt};
};

} // namespace vostel::test
