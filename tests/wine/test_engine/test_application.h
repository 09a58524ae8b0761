// The stand-in application: speaks the host channel as the real application does ("ready",
// "closeWindow", secret calls, answering "closeRequested") and logs what it sees for the driver.
// What it does is chosen by VOSTEL_TEST_APP, a comma-separated list of:
//   ready            send "ready" at start
//   approve-close=N  answer the N-th "closeRequested" with "closeWindow"
//   channel-cases    run the table of channel calls and log each outcome
//   roundtrip        store a secret the driver then reads from the file
//   window-checks    after the first frame, check the window from inside the process
#pragma once

#include "standard_codec.h"
#include "test_messenger.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace vostel::test::wine {

inline constexpr char roundtripKey[] = "account.0123456789abcdef0123456789abcdef.password";
inline constexpr char roundtripValue[] = "Zugangswort \xC3\xA4\xC3\xB6 \xE2\x9C\x93 \xF0\x9F\x94\x91 fixture";
// A message of the main window that the stand-in controller consumes, with this result.
inline constexpr UINT consumedMessage = WM_APP + 0x50;
inline constexpr LRESULT consumedResult = 0x1234;

struct Outcome {
    enum class Kind { Success, Error, NotImplemented, NoHandler, Malformed };
    Kind kind = Kind::NoHandler;
    engine::EncodableValue value;
    engine::MethodError error;
};
std::string describeOutcome(const Outcome& o);

class TestApplication {
public:
    TestApplication(BinaryMessenger& messenger, HWND view, std::vector<std::string> arguments);

    void start();
    // Called by the stand-in engine after each rendered frame, once its frame callbacks have run.
    void onFrame(int frame);

private:
    using Step = std::function<void(std::function<void()> next)>;

    void call(const std::string& method, engine::EncodableValue argument, std::function<void(Outcome)> then);
    void onHostCall(const engine::MethodCall& call);
    void runSteps(std::size_t index);
    void addChannelCases();
    void addRoundtrip();
    void windowChecks();
    HWND mainWindow() const;

    BinaryMessenger& _messenger;
    HWND _view;
    std::vector<std::string> _arguments;
    std::set<std::string> _flags;
    int _approveClose = 0;
    int _closeRequests = 0;
    std::vector<Step> _steps;
};

} // namespace vostel::test::wine
