// An alerts port for screen tests that have nothing to do with alerts: it starts at once, reads
// "off", and answers every switch with `allowed`.
#pragma once

#include "app/ui/mail_home/mail_home.h"

namespace vostel::test {

class QuietAlerts : public ui::AlertsPort {
public:
    bool allowed = true;
    QCoro::Task<void> initialize(std::function<void(QString)>) override { co_return; }
    QCoro::Task<bool> readEnabled() override { co_return false; }
    QCoro::Task<bool> setEnabled(bool) override { co_return allowed; }
    QCoro::Task<void> cancelAccount(QString) override { co_return; }
};

} // namespace vostel::test
