// The host as a process under Wine (null graphics driver): it starts vostel_mail_testhost.exe — the
// real start-up with the stand-in engine — and checks exit codes, the self-test switch, the window,
// the single instance, the close protocol and the channel's secret calls, from the outside and
// through the facts the test host logs.
#include "process_start.h"
#include "secret_file_store.h"
#include "test_application.h"
#include "test_files.h"
#include "test_log.h"
#include "win32_window.h"
#include "wine_check.h"

#include <windows.h>

#include <algorithm>

using namespace vostel::host::win;
using namespace vostel::test::wine;

namespace {

constexpr DWORD waitLimitMs = 20000; // a safety net for hangs, not a speed goal
// Half of a UTF-16 surrogate pair. It has no valid UTF-8 form, so it shows what the host does with
// text it cannot convert.
const std::wstring loneSurrogate{static_cast<wchar_t>(0xD800)};

// The result keeps its trailing backslash so that a file name can be appended directly:
// C:\t\test.exe gives C:\t\.
std::wstring programFolder() {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L'\\') + 1);
}

// Quotes one argument so CommandLineToArgvW gives it back unchanged.
std::wstring quote(const std::wstring& arg) {
    // Plain arguments pass as they are, even C:\trailing\, because backslashes are literal unless
    // a double quote follows. An empty argument does need quotes, or it would vanish from the
    // command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return arg;
    std::wstring out = L"\"";
    for (std::size_t i = 0;; ++i) {
        // Counts a run of backslashes first, since what follows the run decides how it must be
        // written.
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            // The run stands before the closing quote, so it is doubled; otherwise its last
            // backslash would escape that quote. An argument of two words ending in one backslash
            // ends in two.
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            // Doubles the run and adds one more backslash to escape the quote itself: none become
            // one, and one becomes three.
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        out.push_back(arg[i]);
    }
    out.push_back(L'"');
    return out;
}

// Widens byte by byte, which is right for ASCII only; the bytes of a longer UTF-8 sequence would
// become separate wrong characters.
std::wstring widen(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

// Four bytes per UTF-16 unit is more than UTF-8 can need, so one call is enough and the string is
// then cut to the length written. Empty text makes the call return 0 and gives an empty string.
std::string utf8(const std::wstring& text) {
    std::string out(static_cast<std::size_t>(text.size() * 4), '\0');
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                                        static_cast<int>(out.size()), nullptr, nullptr);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// One run of the test host. A run still going when the object dies is ended (a failed test must not
// leave a window for the next one).
class HostRun {
public:
    // The options travel in environment variables, which the child copies when it is created. They
    // are therefore set before CreateProcessW and cleared right after it, so that the next run
    // does not inherit them. The old log is deleted first, or waitForFact could find facts from an
    // earlier run under the same name.
    HostRun(const std::vector<std::wstring>& arguments, const std::wstring& log,
            const std::string& appOptions, const std::string& engineMode = "")
        : _log(log) {
        ::DeleteFileW(log.c_str());
        ::SetEnvironmentVariableW(testLogVariable, log.c_str());
        ::SetEnvironmentVariableW(testAppVariable, appOptions.empty() ? nullptr : widen(appOptions).c_str());
        ::SetEnvironmentVariableW(testEngineVariable,
                                  engineMode.empty() ? nullptr : widen(engineMode).c_str());
        const std::wstring program = programFolder() + L"vostel_mail_testhost.exe";
        std::wstring commandLine = quote(program);
        for (const std::wstring& a : arguments)
            commandLine += L" " + quote(a);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        // CreateProcessW may write to the command line buffer, so it gets the string's own mutable
        // storage and not a constant.
        _started = ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                    nullptr, &startup, &_process);
        ::SetEnvironmentVariableW(testLogVariable, nullptr);
        ::SetEnvironmentVariableW(testAppVariable, nullptr);
        ::SetEnvironmentVariableW(testEngineVariable, nullptr);
        // Only the process handle is needed later, for waiting and for the exit code.
        if (_started)
            ::CloseHandle(_process.hThread);
    }
    ~HostRun() {
        if (!_started)
            return;
        // A wait of zero only asks whether the process has ended. After ending it, the second wait
        // matters: termination is asynchronous, and the window and the lock exist until the
        // process is really gone.
        if (::WaitForSingleObject(_process.hProcess, 0) == WAIT_TIMEOUT) {
            ::TerminateProcess(_process.hProcess, 99);
            ::WaitForSingleObject(_process.hProcess, waitLimitMs);
        }
        ::CloseHandle(_process.hProcess);
    }
    // A copy would close the same process handle a second time.
    HostRun(const HostRun&) = delete;
    HostRun& operator=(const HostRun&) = delete;

    bool started() const { return _started; }
    bool running() const { return _started && ::WaitForSingleObject(_process.hProcess, 0) == WAIT_TIMEOUT; }
    // The exit code, or -1 when the process did not end in time.
    long exitCode() {
        if (!_started || ::WaitForSingleObject(_process.hProcess, waitLimitMs) != WAIT_OBJECT_0)
            return -1;
        DWORD code = 0;
        ::GetExitCodeProcess(_process.hProcess, &code);
        return static_cast<long>(code);
    }
    Facts facts() const { return readFacts(_log); }
    // Rereads the log every 10 ms until the key has the wanted value; an empty wanted accepts any
    // value.
    bool waitForFact(const std::string& key, const std::string& wanted = {}) const {
        // Unsigned subtraction keeps the elapsed time right when the tick counter wraps: from
        // 0xFFFFFFF0 to 0x10 is 32 ms.
        for (DWORD start = ::GetTickCount(); ::GetTickCount() - start < waitLimitMs; ::Sleep(10)) {
            for (const std::string& v : values(facts(), key))
                if (wanted.empty() || v == wanted)
                    return true;
            // Once the process has ended and logged its exit code no further fact can come, so a
            // missing one is reported without waiting out the limit.
            if (!running() && !values(facts(), "exit_code").empty())
                return false;
        }
        return false;
    }
    DWORD processId() const { return _process.dwProcessId; }

private:
    std::wstring _log;
    PROCESS_INFORMATION _process{};
    bool _started = false;
};

// Collects top-level windows by class name, hidden ones included and from whichever process, so
// its count also shows a second host's window or one left behind.
std::vector<HWND> mainWindows() {
    std::vector<HWND> found;
    ::EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            wchar_t name[64] = {};
            ::GetClassNameW(w, name, 64);
            if (std::wstring(name) == windowClassName)
                reinterpret_cast<std::vector<HWND>*>(p)->push_back(w);
            // Returning TRUE keeps the enumeration going; FALSE would stop it at the first match.
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

// The main window of `run` once it is visible (shown at the engine's first frame).
HWND waitForVisibleWindow(const HostRun& run) {
    for (DWORD start = ::GetTickCount(); ::GetTickCount() - start < waitLimitMs; ::Sleep(10)) {
        for (HWND w : mainWindows()) {
            DWORD pid = 0;
            ::GetWindowThreadProcessId(w, &pid);
            // The process id keeps the window of another host running at the same time from being
            // taken for this one's.
            if (pid == run.processId() && ::IsWindowVisible(w))
                return w;
        }
        // A host that has ended will not show a window any more, so waiting on would only delay
        // the failure.
        if (!run.running())
            return nullptr;
    }
    return nullptr;
}

// Built from the host's own prefix and the user's SID, so the tests look at the very mutex the
// host uses for this user.
std::wstring lockName() {
    return std::wstring(singleInstanceLockPrefix) + currentUserSid().value_or(L"?");
}

// OpenMutexW does not create the mutex, and Windows removes the name with its last handle. A false
// result thus means that no process holds the lock open. The handle opened here must be closed
// again, or the probe itself would keep the name alive.
bool lockExists() {
    HANDLE m = ::OpenMutexW(SYNCHRONIZE, FALSE, lockName().c_str());
    if (!m)
        return false;
    ::CloseHandle(m);
    return true;
}

// Creating the engine already counts, so a start that got that far and then failed is not mistaken
// for one that stayed out of the window path.
bool windowWasMade(const Facts& facts) {
    return !values(facts, "engine_created").empty() || !values(facts, "create_window").empty();
}

// A missing key gives the size of the list, which sorts it after every fact that is present.
std::size_t indexOf(const Facts& facts, const std::string& key) {
    for (std::size_t i = 0; i < facts.size(); ++i)
        if (facts[i].first == key)
            return i;
    return facts.size();
}

// Folders the self-test makes in the temporary folder. Comparing the list before and after a run
// shows whether any was left behind.
std::vector<std::wstring> scratchFolders() {
    return namesStartingWith(temporaryFolder(), L"Vostel-Mail-Synthetic-");
}

// Compared byte for byte with the report file, so key order, spacing and the final line break all
// count.
const std::string passingReport =
    "{\"passed\":true,\"current_user_dpapi\":true,\"checks\":12,\"plaintext_file\":false,"
    "\"prior_value_preserved_on_failed_commit\":true,\"actual_replace_failure_preserved\":true,"
    "\"tamper_rejected\":true,\"corrupt_ciphertext_preserved\":true}\n";

constexpr wchar_t personalize[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// An empty optional deletes the value, which is a third state beside 0 (dark) and 1 (light): the
// host then leaves the title bar alone.
void setLightTheme(std::optional<DWORD> value) {
    if (value)
        ::RegSetKeyValueW(HKEY_CURRENT_USER, personalize, L"AppsUseLightTheme", REG_DWORD, &*value,
                          sizeof(DWORD));
    else
        ::RegDeleteKeyValueW(HKEY_CURRENT_USER, personalize, L"AppsUseLightTheme");
}

// The system DPI a new process reads at start; put back to 96 when the guard goes.
class DpiSetting {
public:
    explicit DpiSetting(DWORD dpi) { set(dpi); }
    ~DpiSetting() { set(96); }
    static void set(DWORD dpi) {
        ::RegSetKeyValueW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", L"LogPixels", REG_DWORD, &dpi,
                          sizeof dpi);
    }
};

} // namespace

// ---- The self-test switch ----

WINE_TEST(self_test_switch_runs_the_test_and_never_a_window) {
    ScratchFolder out(L"selftest");
    const std::vector<std::wstring> before = scratchFolders();
    const std::wstring report = out / L"rapport-\u00e9\u2713.json"; // reaches the test as UTF-8 and back
    {
        HostRun run({L"--vostel-dpapi-self-test=" + report}, out / L"run.log", "ready");
        REQUIRE(run.started());
        CHECK_EQ(run.exitCode(), 0);
        CHECK_EQ(fileBytes(report), std::optional<std::string>(passingReport));
        CHECK(!windowWasMade(run.facts()));
        // The identity belongs to a normal start, so its absence shows that the switch is handled
        // before that start gets going.
        CHECK(values(run.facts(), "app_user_model_id").empty());
    }
    CHECK_EQ(scratchFolders(), before);

    // Wherever it stands, the first switch wins over a normal start.
    const std::wstring first = out / L"first.json";
    const std::wstring second = out / L"second.json";
    HostRun run(
        {L"mailto:a@b.example", L"--vostel-dpapi-self-test=" + first, L"--vostel-dpapi-self-test=" + second},
        out / L"anywhere.log", "ready");
    CHECK_EQ(run.exitCode(), 0);
    CHECK_EQ(fileBytes(first), std::optional<std::string>(passingReport));
    CHECK(!exists(second));
    CHECK(!windowWasMade(run.facts()));
}

WINE_TEST(self_test_failures_exit_with_1_without_a_window) {
    ScratchFolder out(L"selftest");
    REQUIRE(writeFileBytes(out / L"taken.json", "keep me"));
    struct Case {
        const char* name;
        std::vector<std::wstring> arguments;
    };
    const Case cases[] = {
        {"report path exists", {L"--vostel-dpapi-self-test=" + (out / L"taken.json")}},
        {"report folder missing", {L"--vostel-dpapi-self-test=" + (out / L"missing\\report.json")}},
        {"nothing after the switch", {L"--vostel-dpapi-self-test="}},
        {"nothing after the switch, among other arguments",
         {L"mailto:a@b.example", L"--vostel-dpapi-self-test="}},
        {"broken text after the switch",
         {L"--vostel-dpapi-self-test=" + (out / L"r") + loneSurrogate + L".json"}},
    };
    // Taken once for all the cases, so a folder left behind by any of them shows up at the end.
    const std::vector<std::wstring> before = scratchFolders();
    for (const Case& c : cases) {
        Scope scope(c.name);
        HostRun run(c.arguments, out / L"run.log", "ready");
        REQUIRE(run.started());
        CHECK_EQ(run.exitCode(), 1);
        CHECK(!windowWasMade(run.facts()));
        CHECK(mainWindows().empty());
    }
    // The report must not replace an existing file, and a missing folder must not be made for it.
    CHECK_EQ(fileBytes(out / L"taken.json"), std::optional<std::string>("keep me"));
    CHECK(!exists(out / L"missing"));
    // The full listing also rules out a half-written report or one under a shortened name; run.log
    // is the log that each run starts anew.
    CHECK_EQ(listFolder(out.path()), (std::vector<std::wstring>{L"run.log", L"taken.json"}));
    CHECK_EQ(scratchFolders(), before);
}

WINE_TEST(self_test_runs_while_an_instance_is_open) {
    ScratchFolder out(L"selftest");
    HostRun instance({}, out / L"instance.log", "ready,approve-close=1");
    const HWND window = waitForVisibleWindow(instance);
    REQUIRE(window != nullptr);
    REQUIRE(instance.waitForFact("ready"));
    {
        // The exit code alone would prove little here, because an ordinary second start also exits
        // with 0. The report's content shows that the test really ran.
        HostRun test({L"--vostel-dpapi-self-test=" + (out / L"report.json")}, out / L"test.log", "");
        CHECK_EQ(test.exitCode(), 0);
        CHECK_EQ(fileBytes(out / L"report.json"), std::optional<std::string>(passingReport));
    }
    CHECK(::IsWindow(window));
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    CHECK_EQ(instance.exitCode(), 0);
}

// ---- The window ----

WINE_TEST(window_is_created_hidden_and_shown_at_the_first_frame) {
    ScratchFolder out(L"window");
    // Has to be set before the start, because the title bar colour is applied when the window is
    // created.
    setLightTheme(0);
    HostRun run({}, out / L"run.log", "window-checks");
    const HWND window = waitForVisibleWindow(run);
    REQUIRE(window != nullptr);
    REQUIRE(run.waitForFact("window_checks", "done"));
    // A snapshot taken after the host has logged its last window check. Facts caused later by this
    // test need a new call to run.facts().
    const Facts facts = run.facts();

    wchar_t title[64] = {};
    ::GetWindowTextW(window, title, 64);
    CHECK_EQ(std::wstring(title), std::wstring(L"Vostel Mail"));
    CHECK_EQ(mainWindows().size(), 1u);

    CHECK_EQ(value(facts, "create_window"), std::string("80,60,1440,940"));
    CHECK_EQ(value(facts, "create_style"), std::to_string(WS_OVERLAPPEDWINDOW)); // and not visible
    CHECK_EQ(value(facts, "create_ex_style"), std::string("0"));
    CHECK_EQ(value(facts, "create_title"), hex("Vostel Mail"));
    CHECK_EQ(value(facts, "create_parent"), std::string("0"));
    CHECK_EQ(value(facts, "engine_dpi"), std::string("96"));
    CHECK_EQ(value(facts, "class_style"), std::to_string(CS_HREDRAW | CS_VREDRAW));
    CHECK_EQ(value(facts, "class_background"), std::string("0"));
    CHECK_EQ(value(facts, "class_menu"), std::string("0"));
    CHECK_EQ(value(facts, "class_cursor_arrow"), std::string("1"));
    CHECK_EQ(value(facts, "class_icon_101"), std::string("1"));
    CHECK_EQ(value(facts, "window_ex_style"), std::string("0"));

    // The identity is set before any window exists.
    CHECK_EQ(value(facts, "app_user_model_id"), std::string("Vostel.Mail.Desktop"));
    CHECK(indexOf(facts, "app_user_model_id") < indexOf(facts, "create_window"));
    CHECK(values(facts, "watch_failed").empty());

    // The engine project and the plug-ins.
    const std::string data = value(facts, "engine_data_folder");
    // The length is tested first because the subtraction would wrap around for a shorter string.
    // The ending "\data" has five characters.
    CHECK(data.size() > 5 && data.compare(data.size() - 5, 5, "\\data") == 0);
    CHECK_EQ(value(facts, "engine_app_library"), data + "\\app.so");
    CHECK_EQ(values(facts, "plugin"), (std::vector<std::string>{"SecureStoragePlugin", "UrlLauncherPlugin"}));

    // Hidden until the first frame; the frame callback shows it.
    CHECK_EQ(values(facts, "visible_before_frame_callbacks").front(), std::string("0"));
    CHECK_EQ(values(facts, "visible_after_frame_callbacks").front(), std::string("1"));

    // The view is the child content and follows the client area.
    CHECK_EQ(value(facts, "view_parent_is_main"), std::string("1"));
    CHECK_EQ(value(facts, "view_fills_client"), std::string("1"));
    CHECK_EQ(value(facts, "resized_view_fills_client"), std::string("1"));
    CHECK_EQ(value(facts, "dpi_changed_rect"), std::string("150,100,800,600"));
    CHECK_EQ(value(facts, "dpi_changed_view_fills_client"), std::string("1"));
    CHECK_EQ(value(facts, "consumed_result"), std::to_string(consumedResult));
    CHECK_EQ(value(facts, "reload_fonts"), std::string("1"));
    CHECK_EQ(value(facts, "focus_on_view"), std::string("1"));

    // Title bar: dark at creation (AppsUseLightTheme 0), again on a colourisation change with the
    // value of that moment, untouched when the value is missing.
    CHECK_EQ(values(facts, "dwm_attribute"), std::vector<std::string>{"20:1:4:main"});
    // SendMessageW returns only after the window has handled the message, so each change of the
    // registry is seen before the next one is made.
    setLightTheme(1);
    ::SendMessageW(window, WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
    setLightTheme(std::nullopt);
    ::SendMessageW(window, WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
    // Two messages were sent but only one entry was added: the one sent after the value was
    // deleted left no trace.
    CHECK_EQ(values(run.facts(), "dwm_attribute"), (std::vector<std::string>{"20:1:4:main", "20:0:4:main"}));

    ::PostMessageW(window, WM_CLOSE, 0, 0);
    CHECK_EQ(run.exitCode(), 0);
    CHECK_EQ(value(run.facts(), "controller_released"), std::string("1"));
}

WINE_TEST(placement_is_scaled_by_the_monitor_dpi_and_truncated) {
    ScratchFolder out(L"dpi");
    setLightTheme(std::nullopt);
    struct Case {
        DWORD dpi;
        const char* requested; // x, y, width, height
        LONG x, y;
    };
    // Each number is multiplied by dpi / 96 and cut off, not rounded. At 100 dpi, 60 becomes 62.5
    // and so 62, 80 becomes 83.3 and so 83, and 940 becomes 979.1 and so 979.
    const Case cases[] = {
        {96, "80,60,1440,940", 80, 60},
        {144, "120,90,2160,1410", 120, 90},
        {120, "100,75,1800,1175", 100, 75},
        {100, "83,62,1500,979", 83, 62},
    };
    for (const Case& c : cases) {
        Scope scope(std::to_string(c.dpi) + " dpi");
        // Declared before the run because the new process reads the value at start. It is also
        // destroyed after the run, so the setting holds for the host's whole life.
        DpiSetting dpi(c.dpi);
        HostRun run({}, out / L"run.log", "");
        const HWND window = waitForVisibleWindow(run);
        REQUIRE(window != nullptr);
        const Facts facts = run.facts();
        CHECK_EQ(value(facts, "engine_dpi"), std::to_string(c.dpi));
        CHECK_EQ(value(facts, "create_window"), std::string(c.requested));
        // The null driver's screen is 1024 x 768, which limits the size the system grants but not
        // the position.
        RECT rect{};
        ::GetWindowRect(window, &rect);
        CHECK_EQ(rect.left, c.x);
        CHECK_EQ(rect.top, c.y);
        CHECK(values(facts, "dwm_attribute").empty()); // no theme value: the title bar is left alone
        ::PostMessageW(window, WM_CLOSE, 0, 0);
        CHECK_EQ(run.exitCode(), 0);
    }
}

WINE_TEST(arguments_reach_the_application_in_order) {
    ScratchFolder out(L"args");
    // The switch in capitals must pass as an ordinary argument, since the real one is matched by
    // exact case. The last entries exercise quote: an empty argument, an inner quote and a
    // trailing backslash.
    const std::vector<std::wstring> arguments = {
        L"mailto:Someone@Example.com?subject=Hi%20there",
        L"two words",
        L"Z\u00fcrich \u2713 \U0001F511",
        L"x" + loneSurrogate + L"y",
        L"--VOSTEL-DPAPI-SELF-TEST=not-the-switch",
        L"",
        L"quote\"inside",
        L"C:\\trailing\\",
    };
    HostRun run(arguments, out / L"run.log", "");
    const HWND window = waitForVisibleWindow(run);
    REQUIRE(window != nullptr);
    const Facts facts = run.facts();
    // The count shows that neither the empty argument nor the broken one was dropped.
    CHECK_EQ(value(facts, "app_arguments"), std::to_string(arguments.size()));
    std::vector<std::string> expected;
    // The argument with the lone surrogate is expected as an empty string in its own place, so
    // those after it keep their positions. The rest are compared as hex of their UTF-8 bytes.
    for (const std::wstring& a : arguments)
        expected.push_back(a == arguments[3] ? std::string() : hex(utf8(a)));
    CHECK_EQ(values(facts, "app_argument"), expected);
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    CHECK_EQ(run.exitCode(), 0);
}

// ---- Close protocol ----

WINE_TEST(close_before_ready_destroys_the_window_at_once) {
    ScratchFolder out(L"close");
    // The options leave out "ready", so the host must not ask the application, although it would
    // agree to the first request.
    HostRun run({}, out / L"run.log", "approve-close=1");
    const HWND window = waitForVisibleWindow(run);
    REQUIRE(window != nullptr);
    // Makes the later check meaningful: the lock was there and went away with the process.
    CHECK(lockExists());
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    CHECK_EQ(run.exitCode(), 0);
    const Facts facts = run.facts();
    CHECK(values(facts, "closeRequested").empty());
    CHECK_EQ(value(facts, "controller_released"), std::string("1"));
    CHECK(!lockExists());
    CHECK(mainWindows().empty());
}

WINE_TEST(close_after_ready_asks_the_application_and_waits_for_close_window) {
    ScratchFolder out(L"close");
    // With approve-close=2 the application lets the first request pass unanswered and agrees to
    // the second.
    HostRun run({}, out / L"run.log", "ready,approve-close=2");
    const HWND window = waitForVisibleWindow(run);
    REQUIRE(window != nullptr);
    REQUIRE(run.waitForFact("ready", "success null"));

    // From the system menu: default processing turns it into a close request.
    ::PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    REQUIRE(run.waitForFact("closeRequested", "1"));
    // The first request must change nothing: the window stays and the process runs on until
    // closeWindow is called.
    CHECK(::IsWindow(window));
    CHECK(run.running());
    CHECK_EQ(value(run.facts(), "close_argument_null"), std::string("1"));

    // Asked again; this time the application agrees and answers with closeWindow.
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    REQUIRE(run.waitForFact("closeRequested", "2"));
    CHECK_EQ(run.exitCode(), 0);
    const Facts facts = run.facts();
    CHECK_EQ(value(facts, "closeWindow"), std::string("success null"));
    // The reply to closeWindow is delivered while the window still exists, so the window is
    // destroyed after the answer and not during the call.
    CHECK_EQ(value(facts, "window_alive_at_reply"), std::string("1"));
    CHECK_EQ(value(facts, "controller_released"), std::string("1"));
    CHECK(!lockExists());
}

// ---- Single instance ----

WINE_TEST(second_instance_restores_the_first_window_and_exits) {
    ScratchFolder out(L"instance");
    HostRun first({L"mailto:first@example.com"}, out / L"first.log", "ready,approve-close=1");
    const HWND window = waitForVisibleWindow(first);
    REQUIRE(window != nullptr);
    REQUIRE(first.waitForFact("ready"));
    CHECK(lockExists());

    struct Case {
        const char* name;
        int show;
        BOOL (*state)(HWND);
    };
    // Each row pairs the command that brings the window into a state with the Windows function
    // that tests for it.
    const Case cases[] = {{"minimised", SW_MINIMIZE, ::IsIconic}, {"maximised", SW_MAXIMIZE, ::IsZoomed}};
    for (const Case& c : cases) {
        Scope scope(c.name);
        ::ShowWindow(window, c.show);
        // Without this the later check that the state is gone would pass even if the window had
        // never entered it.
        REQUIRE(c.state(window));
        HostRun second({L"mailto:dropped@example.com"}, out / L"second.log", "ready");
        CHECK_EQ(second.exitCode(), 0);
        CHECK(!windowWasMade(second.facts()));
        CHECK(!c.state(window));
        CHECK(::IsWindowVisible(window));
        // Restoring is not enough; the first window must also come to the front.
        CHECK(::GetForegroundWindow() == window);
        CHECK_EQ(mainWindows().size(), 1u);
    }
    // The second start's arguments went nowhere.
    CHECK_EQ(values(first.facts(), "app_argument"),
             std::vector<std::string>{hex("mailto:first@example.com")});

    ::PostMessageW(window, WM_CLOSE, 0, 0);
    CHECK_EQ(first.exitCode(), 0);
}

WINE_TEST(a_held_lock_without_a_window_ends_a_start_quietly) {
    ScratchFolder out(L"instance");
    // The test itself plays the first instance by holding the mutex. There is no window to
    // restore, and the new start must still end with 0 and not wait for the lock.
    HANDLE lock = ::CreateMutexW(nullptr, TRUE, lockName().c_str());
    REQUIRE(lock != nullptr);
    {
        HostRun run({}, out / L"run.log", "ready");
        CHECK_EQ(run.exitCode(), 0);
        CHECK(!windowWasMade(run.facts()));
    }
    ::ReleaseMutex(lock);
    ::CloseHandle(lock);
    // Closing the test's handle removes the name, provided the host has left no handle of its own
    // behind.
    CHECK(!lockExists());
}

WINE_TEST(engine_or_view_failure_exits_with_1_and_frees_the_lock) {
    ScratchFolder out(L"engine");
    // Both failures come after the engine is asked for, so engine_created is logged in each, but
    // neither gets as far as a plug-in or a frame.
    for (const char* mode : {"no-engine", "no-view"}) {
        Scope scope(mode);
        HostRun run({}, out / L"run.log", "ready", mode);
        CHECK_EQ(run.exitCode(), 1);
        const Facts facts = run.facts();
        CHECK_EQ(value(facts, "engine_created"), std::string("1"));
        CHECK(values(facts, "frame").empty());
        CHECK(values(facts, "plugin").empty());
        CHECK(!lockExists());
        CHECK(mainWindows().empty());
    }
}

// ---- The channel and the secret files ----

WINE_TEST(channel_calls_round_trip_through_the_secret_files) {
    ScratchFolder out(L"channel");
    // Starts without stored secrets. A folder from an earlier run would break the check that it
    // did not exist before the first call, and old files would appear in the listing at the end.
    removeTree(localAppData() + L"\\Vostel");
    HostRun run({}, out / L"run.log", "channel-cases,roundtrip,approve-close=1");
    const HWND window = waitForVisibleWindow(run);
    REQUIRE(window != nullptr);
    REQUIRE(run.waitForFact("steps", "done"));
    const Facts facts = run.facts();

    std::size_t cases = 0;
    for (const std::string& c : values(facts, "case")) {
        ++cases;
        if (c.size() < 3 || c.compare(c.size() - 3, 3, ":ok") != 0)
            fail("channel case " + c, __FILE__, __LINE__);
    }
    // The loop passes if no case was logged at all, so a minimum is required as well. The next
    // line compares the host's own tally with the count made here: 70 cases must read 70/70.
    CHECK(cases > 60);
    CHECK_EQ(value(facts, "channel_cases"), std::to_string(cases) + "/" + std::to_string(cases));
    // The folder is made by the first call with a valid key, whatever its name.
    CHECK_EQ(value(facts, "secrets_folder_before"), std::string("0"));
    CHECK_EQ(value(facts, "secrets_folder_after_unknown"), std::string("1"));

    CHECK_EQ(value(facts, "roundtrip_write"), std::string("success null"));
    CHECK_EQ(value(facts, "roundtrip_read"), "success string:" + hex(roundtripValue));

    // What the application stored is a DPAPI file the store reads back outside the host.
    SecretFileStore store;
    const std::wstring folder = store.prepareFolder();
    CHECK_EQ(store.read(folder, roundtripKey), std::optional<std::string>(roundtripValue));
    const std::string raw = fileBytes(folder + L"\\" + widen(roundtripKey) + L".dpapi").value_or("");
    // A file that could not be read gives an empty string, in which the next search would also
    // find nothing, so this case is ruled out first.
    CHECK(!raw.empty());
    CHECK(raw.find("Zugangswort") == std::string::npos);
    // The exact list shows that the channel cases left only these two other secrets and that no
    // temporary file stayed behind.
    CHECK_EQ(listFolder(folder), (std::vector<std::wstring>{widen(roundtripKey) + L".dpapi",
                                                            L"empty.value.dpapi", L"unicode.value.dpapi"}));

    ::PostMessageW(window, WM_CLOSE, 0, 0);
    CHECK_EQ(run.exitCode(), 0);
    CHECK_EQ(value(run.facts(), "closeWindow"), std::string("success null"));
}
