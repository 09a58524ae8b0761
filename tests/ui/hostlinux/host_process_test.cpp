// The host program started as a user starts it: the self-test's exit codes and report, and one
// instance per user and session.
#include "support/async_test.h"

#include "main_window.h"
#include "secret_file_store.h"
#include "single_instance.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The environment of the test process. Child copies it when it is constructed, so a variable set
// earlier with qputenv() reaches later children unless they override it.
extern char** environ;

namespace fs = std::filesystem;
using vostel::test::spinUntil;

namespace {

const std::string hostProgram = VOSTEL_BINARY_DIR "/vostel_mail";
// Compared byte for byte, including the final newline, so a change to the order, spelling or
// number of the report's fields has to be made here too.
const std::string expectedReport =
    "{\"passed\":true,\"current_user_dpapi\":true,\"checks\":12,\"plaintext_file\":false,"
    "\"prior_value_preserved_on_failed_commit\":true,\"actual_replace_failure_preserved\":true,"
    "\"tamper_rejected\":true,\"corrupt_ciphertext_preserved\":true}\n";

// A file that cannot be opened reads as an empty string instead of throwing, so a report that was
// never written shows up as a failed comparison.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A child process started with exact argument bytes and a chosen environment.
class Child {
public:
    // All strings and pointer arrays are built before the fork, which leaves the child nothing to
    // do but execve() or _exit(). The first argument is also the program to run, and it must be a
    // path because execve() does not search PATH.
    Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
        std::map<std::string, std::string> merged;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const auto eq = entry.find('=');
            if (eq != std::string::npos)
                merged[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        // Overrides are applied last and win over inherited values. An empty override yields an
        // entry such as "DISPLAY=", so the variable is set but empty, not removed.
        for (const auto& [k, v] : env)
            merged[k] = v;
        std::vector<std::string> envStrings;
        for (const auto& [k, v] : merged)
            envStrings.push_back(k + "=" + v);
        // These hold pointers into argv and envStrings, so both vectors must be complete before
        // the first pointer is taken and must stay unchanged until execve(). Each array ends with
        // the null pointer execve() requires.
        std::vector<char*> args, envp;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : envStrings)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        _pid = ::fork();
        // execve() returns only on failure. _exit() then ends the copy with 127 without running
        // the test program's exit handlers or flushing its buffers a second time. If fork() itself
        // fails, _pid is -1 and wait() reports -1, which no test expects.
        if (_pid == 0) {
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
    }
    // A test that leaves early on a failed assertion therefore leaves no host program running
    // behind it.
    ~Child() { kill(); }

    // The exit code, or none if it is still running after `ms`.
    std::optional<int> wait(int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (_pid > 0) {
            int status = 0;
            // WNOHANG makes this return 0 while the child is still running, so the loop can keep
            // to its own deadline.
            const pid_t r = ::waitpid(_pid, &status, WNOHANG);
            if (r == _pid) {
                // The child is reaped now and its number may be reused. Clearing _pid keeps kill()
                // from signalling a stranger and lets later calls return the stored code.
                _pid = -1;
                // Death by signal is mapped as a shell does it: SIGKILL, which is 9, gives 137 and
                // cannot be mistaken for exit code 0 or 1.
                _code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            // The deadline is tested after the poll, so wait(0) still looks at the child once.
            if (std::chrono::steady_clock::now() > until)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return _code;
    }
    // This also reaps a child that has ended; its code stays available from wait().
    bool running() { return !wait(0).has_value(); }
    void kill() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            // Waits until the process is really gone, so whatever the system frees at its death is
            // free before the next step of a test.
            wait(10000);
        }
    }

private:
    pid_t _pid = -1;
    int _code = -1;
};

// Gives each test a temporary tree of its own and points the host's runtime, data, configuration
// and scratch folders into it, so tests share no lock, socket or secret with each other or with
// the user's real session.
class HostProcess : public testing::Test {
protected:
    HostProcess() {
        for (const std::string& d : {runtime(), data(), tmp()})
            fs::create_directories(d);
        ::chmod(runtime().c_str(), 0700);
    }
    std::string root() const { return dir.path().toStdString(); }
    std::string runtime() const { return root() + "/runtime"; }
    std::string data() const { return root() + "/data"; }
    std::string tmp() const { return root() + "/tmp"; }
    // Child lays this over the inherited environment. Two children started with the same session
    // name count as the same session; a different name separates them.
    std::map<std::string, std::string> env(const std::string& session = "t1") const {
        return {{"XDG_RUNTIME_DIR", runtime()},
                {"XDG_DATA_HOME", data()},
                {"XDG_CONFIG_HOME", root() + "/config"},
                {"TMPDIR", tmp()},
                {"XDG_SESSION_ID", session},
                {"QT_QPA_PLATFORM", "offscreen"}};
    }
    // The Child is a temporary, so a host still running after `ms` is killed before this returns.
    // The result is then empty, which equals no exit code and fails the caller's check.
    std::optional<int> runHost(std::vector<std::string> args, int ms = 60000) {
        args.insert(args.begin(), hostProgram);
        return Child(args, env()).wait(ms);
    }
    // Throws if the folder does not exist, so it can only be used on folders already created.
    bool emptyDir(const std::string& path) const { return fs::is_empty(path); }

    QTemporaryDir dir;
};

} // namespace

TEST_F(HostProcess, SelfTestPassesLeavesNoScratchAndNeverTouchesTheSecretsFolder) {
    const std::string report = root() + "/report.json";
    EXPECT_EQ(runHost({"mailto:x@vostel.test", "--vostel-dpapi-self-test=" + report}), 0)
        << "the switch wins anywhere";
    EXPECT_EQ(readText(report), expectedReport);
    EXPECT_TRUE(emptyDir(tmp())) << "the scratch folder is removed";
    EXPECT_FALSE(fs::exists(data() + "/Vostel/Mail/Secrets-v1"));
    EXPECT_TRUE(emptyDir(runtime())) << "no instance lock is taken";
}

TEST_F(HostProcess, SelfTestPassesForAnotherUserToo) {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs root to become another user; as a normal user the test above covers it";
    // The replace failure then comes from a mount namespace inside a user namespace, without root.
    const std::string home = root() + "/nobody";
    fs::create_directories(home + "/tmp");
    // The other user has to pass through this folder to reach its home. Execute permission alone
    // allows that without letting it list the contents.
    fs::permissions(root(), fs::perms::owner_all | fs::perms::others_exec);
    // Both folders were created by root, so they are handed to user 65534, which has to write its
    // report and scratch files there.
    for (const auto& p : {home, home + "/tmp"})
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    Child child({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", hostProgram,
                 "--vostel-dpapi-self-test=" + home + "/report.json"},
                {{"HOME", home}, {"XDG_DATA_HOME", home + "/data"}, {"TMPDIR", home + "/tmp"}});
    EXPECT_EQ(child.wait(60000), 0);
    EXPECT_EQ(readText(home + "/report.json"), expectedReport);
    EXPECT_TRUE(emptyDir(home + "/tmp"));
}

TEST_F(HostProcess, SelfTestFailuresExitOneAndWriteNothing) {
    // An existing report file is left exactly as it was.
    const std::string existing = root() + "/existing.json";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // host starts.
    std::ofstream(existing) << "keep me";
    EXPECT_EQ(runHost({"--vostel-dpapi-self-test=" + existing}), 1);
    EXPECT_EQ(readText(existing), "keep me");
    EXPECT_TRUE(emptyDir(tmp())) << "an aborted test removes its scratch folder";

    // Here the report's parent folder does not exist.
    EXPECT_EQ(runHost({"--vostel-dpapi-self-test=" + root() + "/missing/report.json"}), 1);
    EXPECT_TRUE(emptyDir(tmp()));

    // No usable master key (the data folder is a file): the first write fails, no report.
    fs::remove_all(data());
    std::ofstream(data()) << "not a folder";
    EXPECT_EQ(runHost({"--vostel-dpapi-self-test=" + root() + "/r.json"}), 1);
    EXPECT_FALSE(fs::exists(root() + "/r.json"));
}

TEST_F(HostProcess, AnEmptyOrInvalidSelfTestParameterExitsOneBeforeAnythingStarts) {
    // An empty path, a path with the byte FF, which is never valid in UTF-8, and an empty path
    // behind another argument.
    const std::vector<std::vector<std::string>> cases = {
        {"--vostel-dpapi-self-test="},
        {"--vostel-dpapi-self-test=" + root() + "/r\xFF.json"},
        {"mailto:x@vostel.test", "--vostel-dpapi-self-test="},
    };
    for (const auto& args : cases) {
        EXPECT_EQ(runHost(args, 10000), 1);
        EXPECT_TRUE(emptyDir(runtime())) << "no lock, so no window";
    }
    EXPECT_TRUE(emptyDir(tmp()));
}

TEST_F(HostProcess, OneInstancePerUserAndSession) {
    Child first({hostProgram}, env("t1"));
    // This object never claims the lock; it only works out the socket path. For user 1000 the tag
    // is "1000-st1", matching the session t1 given to the first child.
    vostel::host::SingleInstance names(QString::fromStdString(runtime()),
                                       QStringLiteral("%1-st1").arg(::getuid()));
    // Also stops waiting when the first host exits, so a failed start is reported by the next
    // assertion at once and not after 30 seconds.
    ASSERT_TRUE(
        spinUntil([&] { return fs::exists(names.socketPath().toStdString()) || !first.running(); }, 30000));
    ASSERT_TRUE(first.running());

    // The second start of the same user and session hands its link over and ends with 0 at once.
    Child second({hostProgram, "mailto:handed-over@vostel.test"}, env("t1"));
    EXPECT_EQ(second.wait(10000), 0);
    EXPECT_TRUE(first.running());

    // The self-test runs beside the open instance.
    EXPECT_EQ(runHost({"--vostel-dpapi-self-test=" + root() + "/beside.json"}), 0);
    EXPECT_EQ(readText(root() + "/beside.json"), expectedReport);

    // Another session of the same user gets an instance of its own.
    Child otherSession({hostProgram}, env("t2"));
    EXPECT_FALSE(otherSession.wait(1500).has_value()) << "it should keep running";
    otherSession.kill();

    // However the first instance ends, the lock goes with it.
    first.kill();
    Child next({hostProgram}, env("t1"));
    EXPECT_FALSE(next.wait(1500).has_value()) << "the lock of a killed instance must be free again";
}

TEST_F(HostProcess, ASecondStartRestoresTheWindowKeepsItMaximizedAndHandsOverItsLink) {
    // The test process plays the running instance here. The children it starts use session t1, so
    // it must be in that session too for defaultTag() to lead to the socket they contact.
    qputenv("XDG_SESSION_ID", "t1");
    vostel::host::SingleInstance instance(QString::fromStdString(runtime()),
                                          vostel::host::SingleInstance::defaultTag());
    ASSERT_EQ(instance.claim(), vostel::host::SingleInstance::Claim::Acquired);
    ASSERT_TRUE(instance.listen());

    vostel::host::SecretFileStore files(data());
    vostel::host::MainWindow window({}, &files);
    // Connected before the recorder below. Qt calls slots in the order of connection, so once a
    // request has been recorded the window has already handled it, and its state can be checked
    // straight away.
    QObject::connect(&instance, &vostel::host::SingleInstance::startRequested, &window,
                     &vostel::host::MainWindow::openForLaterStart);
    std::vector<std::pair<QStringList, QString>> requests;
    QObject::connect(
        &instance, &vostel::host::SingleInstance::startRequested,
        [&](const QStringList& args, const QString& token) { requests.emplace_back(args, token); });

    auto startSecond = [&](std::vector<std::string> args, std::map<std::string, std::string> extra) {
        args.insert(args.begin(), hostProgram);
        std::map<std::string, std::string> environment = env("t1");
        // merge() keeps entries that already exist, so `extra` can add variables but cannot
        // replace one from env().
        environment.merge(extra);
        Child second(args, environment);
        std::optional<int> code;
        // The child needs an answer from this process, so the event loop has to keep turning while
        // it runs. A blocking wait(10000) would stall both sides; wait(0) only polls between
        // turns.
        EXPECT_TRUE(spinUntil([&] { return (code = second.wait(0)).has_value(); }, 10000));
        EXPECT_EQ(code, 0);
    };
    // Before the first frame there is no window to raise yet; the link waits for the application.
    startSecond({"mailto:early@vostel.test", "--other"}, {{"DESKTOP_STARTUP_ID", "launcher-1_TIME4242"}});
    ASSERT_TRUE(spinUntil([&] { return requests.size() == 1; }));
    EXPECT_EQ(requests[0].first,
              (QStringList{QStringLiteral("mailto:early@vostel.test"), QStringLiteral("--other")}));
    EXPECT_EQ(requests[0].second, QStringLiteral("launcher-1_TIME4242"));
    EXPECT_FALSE(window.isVisible());

    QString error;
    ASSERT_TRUE(window.create(QStringLiteral(VOSTEL_TEST_APP_LIBRARY), &error)) << error.toStdString();
    ASSERT_TRUE(spinUntil([&] { return window.isVisible() && window.appReady(); }));
    // With no mailbox stored the application answers a link exactly as at first start.
    const QString addFirst = QStringLiteral("Add a mailbox, then open the mail link again.");
    auto shows = [&](const QString& text) {
        for (const QLabel* label : window.findChildren<QLabel*>())
            if (label->text() == text && label->isVisible())
                return true;
        return false;
    };
    EXPECT_TRUE(spinUntil([&] { return shows(addFirst); })) << "the held link reached the application";

    window.showMaximized();
    // Minimizing keeps the maximized state underneath, so the window now carries both and the
    // checks below can tell whether only the minimizing was undone.
    window.showMinimized();
    ASSERT_TRUE(window.isMinimized());
    startSecond({"--compose"}, {{"XDG_ACTIVATION_TOKEN", "wayland-token-7"}});
    ASSERT_TRUE(spinUntil([&] { return requests.size() == 2; }));
    EXPECT_EQ(requests[1].second, QStringLiteral("wayland-token-7"));
    EXPECT_FALSE(window.isMinimized());
    EXPECT_TRUE(window.isMaximized()) << "raising must not un-maximize the window";
    EXPECT_TRUE(window.isVisible());

    // An open dialog of the window (the composer, a sign-in) keeps the focus when a later start
    // raises the window, instead of being buried under it.
    QDialog dialog(&window);
    dialog.setModal(true);
    dialog.show();
    window.activateWindow();
    window.openForLaterStart({}, QString());
    EXPECT_TRUE(spinUntil([&] { return QApplication::activeWindow() == &dialog; }));
}

TEST_F(HostProcess, JunkOnTheSocketRaisesNothing) {
    vostel::host::SingleInstance instance(QString::fromStdString(runtime()), QStringLiteral("junk"));
    ASSERT_EQ(instance.claim(), vostel::host::SingleInstance::Claim::Acquired);
    ASSERT_TRUE(instance.listen());
    int activations = 0;
    QObject::connect(&instance, &vostel::host::SingleInstance::startRequested, [&] { ++activations; });

    vostel::host::SingleInstance later(QString::fromStdString(runtime()), QStringLiteral("junk"));
    // The lock is held by another object in the same process, and that already counts as held
    // elsewhere.
    EXPECT_EQ(later.claim(), vostel::host::SingleInstance::Claim::HeldElsewhere);
    EXPECT_TRUE(later.notifyRunning({{"mailto:a@vostel.test"}, ""}));
    // Sets the baseline at one activation, proving that a well-formed message does raise before
    // the junk is sent.
    ASSERT_TRUE(spinUntil([&] { return activations == 1; }));

    // A bad line, a message cut short by a hang-up, and one past the size bound: none raises.
    const QByteArray tooLong = "vostel-mail-start 1\narg " + QByteArray(70000, 'a') + "\nend\n";
    // In order: an unknown first line, "args" where "arg" is expected, a message without its
    // closing "end", and a complete message whose argument alone is 70000 bytes.
    for (const QByteArray& bytes :
         {QByteArray("activatX\n"), QByteArray("vostel-mail-start 1\nargs x\nend\n"),
          QByteArray("vostel-mail-start 1\narg mailto:a@vostel.test\n"), tooLong}) {
        QLocalSocket junk;
        junk.connectToServer(instance.socketPath());
        ASSERT_TRUE(spinUntil([&] { return junk.state() == QLocalSocket::ConnectedState; }));
        junk.write(bytes);
        junk.flush();
        junk.disconnectFromServer();
        ASSERT_TRUE(spinUntil([&] { return junk.state() == QLocalSocket::UnconnectedState; }));
    }
    // A good message after the junk still arrives, so the junk was read and dropped, not queued.
    EXPECT_TRUE(later.notifyRunning({{"mailto:b@vostel.test"}, ""}));
    // Accepts more than two so that a wrongly raised activation ends the wait as well. The short
    // pump then gives late ones time to arrive before the exact count is checked.
    ASSERT_TRUE(spinUntil([&] { return activations >= 2; }));
    vostel::test::pump(50);
    EXPECT_EQ(activations, 2);
}

TEST_F(HostProcess, WithoutADisplayOneLineNamesItAndTheExitCodeIsOne) {
    const std::string err = root() + "/stderr.txt";
    struct Case {
        std::map<std::string, std::string> env;
        std::string line;
    };
    // Each case empties or replaces QT_QPA_PLATFORM, because the fixture's "offscreen" would let
    // the host start without any display.
    const Case cases[] = {
        {{{"QT_QPA_PLATFORM", ""}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
         "vostel_mail: no display: neither DISPLAY nor WAYLAND_DISPLAY is set\n"},
        // Display :269 belongs to this test set and has no server running.
        {{{"QT_QPA_PLATFORM", ""}, {"DISPLAY", ":269"}, {"WAYLAND_DISPLAY", ""}},
         "vostel_mail: cannot open the X display \":269\"\n"},
        {{{"QT_QPA_PLATFORM", "wayland"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-vostel-none"}},
         "vostel_mail: cannot open the Wayland display \"wayland-vostel-none\"\n"},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> environment = env();
        for (const auto& [k, v] : c.env)
            environment[k] = v;
        // The shell takes the program as $0 and the error file as $1, which avoids quoting the
        // paths. exec replaces the shell, so the exit code is the host's own, and the redirection
        // empties the file for every case.
        Child host({"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", hostProgram, err}, environment);
        EXPECT_EQ(host.wait(30000), 1) << c.line;
        // The whole of stderr must be this one line, so additional output from a library fails the
        // test too.
        EXPECT_EQ(readText(err), c.line);
    }
}
