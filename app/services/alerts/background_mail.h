// One bounded new-mail check run: up to ten accounts, each looked at through a fresh probe that
// examines the INBOX read-only, compared with the account's baseline, with
// one notice per account when unseen mail arrived since the last look. Every step is re-checked
// against the records the user's settings change, so an overtaken run stops without effects.
#pragma once

#include "mail_alerts.h"

#include "app/net/imap/imap_client.h"
#include "app/services/account_vault/account_vault.h"
#include "app/services/admission/native_admission.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace vostel::services {

struct BackgroundDecision {
    BackgroundBaseline next;
    bool notify = false;
};

// The next baseline is always the snapshot's; a notice only when the baseline is of the same
// generation and UIDVALIDITY and an unseen UID lies above its highest UID. UIDs going backwards
// under the same generation and UIDVALIDITY throw StaleMailbox.
BackgroundDecision decideBackgroundMail(const std::optional<BackgroundBaseline>& previous,
                                        const BackgroundMailboxSnapshot& snapshot);

// The sign-in an account's checks run under: taken from its stored sign-in state.
struct BackgroundGrant {
    QString generation;
    QString revision;
    friend bool operator==(const BackgroundGrant&, const BackgroundGrant&) = default;
};

// A run looks at every account it may (at most ten) within its budget, so with runs a minute apart
// each account is looked at about once a minute; when the budget runs out first, the cursor makes
// the next run go on where this one stopped.
struct BackgroundRunLimits {
    std::chrono::milliseconds budget{std::chrono::seconds(90)};
    std::chrono::milliseconds perAccount{std::chrono::seconds(45)};
    int probesPerRun = 10;
};

class BackgroundMailEngine {
public:
    static constexpr int maxAccounts = 10;
    static constexpr qsizetype maxSessionLength = 131072;

    using Limits = BackgroundRunLimits;

    // The application writes no log; this hears how each probed account's visit ended (a null
    // failure when it ended well), for whoever wants to know, such as tests.
    using VisitObserver = std::function<void(const QString& accountId, std::exception_ptr failure)>;

    BackgroundMailEngine(SecureAccountVault& vault, std::shared_ptr<BackgroundMailStore> store,
                         std::shared_ptr<BackgroundNoticeSink> notices, BackgroundProbeFactory probes,
                         std::shared_ptr<AlertClock> clock = AlertClock::system(), Limits limits = {});

    void setVisitObserver(VisitObserver observer) { _observer = std::move(observer); }

    // The number of accounts probed (0 to the limit). Failures inside an account's probing are absorbed;
    // store and vault failures outside it end the run (the cursor is then not written).
    QCoro::Task<int> run();

    // The grant from the account's stored sign-in state, or none when the account is no longer
    // listed as it was or its state is missing, too long or not of the expected form.
    static QCoro::Task<std::optional<BackgroundGrant>> _context(SecureAccountVault& vault,
                                                                model::MailAccount account);

private:
    SecureAccountVault& _vault;
    std::shared_ptr<BackgroundMailStore> _store;
    std::shared_ptr<BackgroundNoticeSink> _notices;
    BackgroundProbeFactory _probes;
    std::shared_ptr<AlertClock> _clock;
    Limits _limits;
    VisitObserver _observer;
};

// Where and how patiently the probe connects; tests point it elsewhere or shorten the limits.
struct BackgroundProbeSettings {
    QString host = QStringLiteral(VOSTEL_MAIL_HOST);
    quint16 port = 993;
    std::chrono::milliseconds connectLimit{std::chrono::seconds(15)};
    std::chrono::milliseconds responseLimit{std::chrono::seconds(15)};
    std::chrono::milliseconds writeLimit{std::chrono::seconds(10)};
    std::chrono::milliseconds closeWait{std::chrono::seconds(3)};
    https::Limits admission{};
};

// The webmail sign-ins the background checks work under: one per account for as long as the
// application runs, kept only in memory (so the stored sign-in state is never replaced) and
// signed out when the application closes. Probes share it instead of signing in on every look,
// which would leave a provider session behind each time.
class BackgroundSessions : public std::enable_shared_from_this<BackgroundSessions> {
public:
    BackgroundSessions(SecureAccountVault& vault, https::Limits limits = {});
    ~BackgroundSessions();
    BackgroundSessions(const BackgroundSessions&) = delete;
    BackgroundSessions& operator=(const BackgroundSessions&) = delete;

    // A current grant for the account, signing in with `password` only when there is no session
    // yet or the one kept no longer admits it. Throws what the admission throws.
    QCoro::Task<MailboxAdmission> admit(model::MailAccount account, QString password);
    QCoro::Task<MailboxAdmission> authorize(model::MailAccount account);
    QCoro::Task<std::optional<QString>> passwordFor(QString accountId);

    // Signs every session out at the provider, then closes for good (also when a sign-out fails
    // or the caller stops waiting: `shutDown` then ends what is left).
    static QCoro::Task<void> close(std::shared_ptr<BackgroundSessions> self);
    void shutDown();
    bool closed() const { return _closed; }
    // Accounts with a session kept (tests look).
    qsizetype signedIn() const { return _signedIn.size(); }

private:
    EphemeralBackgroundVault _vault;
    NativeAdmissionService _admission;
    QHash<QString, model::MailAccount> _signedIn; // by account id
    bool _closed = false;
};

// The probe of the running application: webmail admission through the shared background
// sessions and its own IMAP connection that only examines the INBOX.
class NativeBackgroundMailboxProbe : public BackgroundMailboxProbe {
public:
    using Settings = BackgroundProbeSettings;

    // A probe with sessions of its own, ended by its `close`.
    explicit NativeBackgroundMailboxProbe(SecureAccountVault& vault, Settings settings = {});
    // A probe over shared sessions, which its `close` leaves open.
    NativeBackgroundMailboxProbe(std::shared_ptr<BackgroundSessions> sessions, Settings settings = {});
    ~NativeBackgroundMailboxProbe() override;

    QCoro::Task<BackgroundMailboxSnapshot> check(model::MailAccount account, QString generation,
                                                 PermissionTest permitted) override;
    QCoro::Task<MailboxAdmission> recheck(model::MailAccount account) override;
    QCoro::Task<void> close() override;

private:
    QCoro::Task<void> _guard(PermissionTest permitted);
    QCoro::Task<void> _admitted(model::MailAccount account, QString generation);

    Settings _settings;
    std::shared_ptr<BackgroundSessions> _sessions;
    bool _ownsSessions = false;
    std::shared_ptr<imap::ImapClient> _client;
    bool _closed = false;
};

} // namespace vostel::services
