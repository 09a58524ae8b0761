// The stand-in engine form for Wine tests: a native child window as the engine's view, an in-process
// messenger, and the stand-in application started when the controller is created. It logs what the
// host does with it (VOSTEL_TEST_LOG). VOSTEL_TEST_ENGINE=no-engine or no-view makes creation fail.
#include "engine_view_controller.h"
#include "test_application.h"
#include "test_log.h"
#include "test_messenger.h"

#include <map>
#include <memory>

namespace vostel::host::win {

using test::wine::logFact;

namespace {

constexpr wchar_t viewClassName[] = L"VOSTEL_TEST_VIEW";

// BeginPaint also validates the update region; without it the system would keep sending WM_PAINT.
LRESULT CALLBACK viewProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = ::BeginPaint(window, &ps);
        HBRUSH brush = ::CreateSolidBrush(RGB(0x1f, 0x5f, 0xd6));
        ::FillRect(dc, &ps.rcPaint, brush);
        ::DeleteObject(brush);
        ::EndPaint(window, &ps);
        return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

// Keeps the plugin name so that the register functions below can log which registrar they were
// given.
class TestRegistrar final : public EnginePluginRegistrar {
public:
    TestRegistrar(std::string name, BinaryMessenger& messenger)
        : _name(std::move(name)), _messenger(messenger) {}
    const std::string& name() const { return _name; }
    BinaryMessenger& messenger() override { return _messenger; }

private:
    std::string _name;
    BinaryMessenger& _messenger;
};

// Joins two endpoints over one queue: the host talks through _host, the application through _app.
// Creation failures are not thrown but show in hasEngine() and hasView().
class TestViewController final : public EngineViewController {
public:
    TestViewController(int width, int height, const EngineProject& project) : _host(_queue), _app(_queue) {
        const std::string mode = test::wine::environment(test::wine::testEngineVariable);
        _host.connect(&_app);
        _app.connect(&_host);
        _hasEngine = mode != "no-engine";
        // "no-engine" makes both queries false; "no-view" leaves hasEngine() true and only the
        // view missing. In both cases no application is started.
        if (!_hasEngine || mode == "no-view")
            return;

        // A window class is registered once per process, so later controllers reuse it. A failed
        // registration leaves the flag false and is tried again next time.
        static bool registered = false;
        if (!registered) {
            WNDCLASSW wc{};
            wc.lpfnWndProc = viewProc;
            wc.hInstance = ::GetModuleHandleW(nullptr);
            wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
            wc.lpszClassName = viewClassName;
            registered = ::RegisterClassW(&wc) != 0;
        }
        // Created as a message-only child; the host re-parents it into the main window.
        _view = ::CreateWindowExW(0, viewClassName, L"", WS_CHILD | WS_VISIBLE, 0, 0, width, height,
                                  HWND_MESSAGE, nullptr, ::GetModuleHandleW(nullptr), nullptr);
        if (!_view)
            return;
        _application =
            std::make_unique<test::wine::TestApplication>(_app, _view, project.entrypointArguments);
        // Whatever the application sends here waits in the queue, so the host can still set its
        // handlers on _host after the constructor returns.
        _application->start();
    }

    ~TestViewController() override {
        logFact("controller_released", 1);
        // The application goes first, as it holds a reference to _app and the view's handle.
        _application.reset();
        if (_view)
            ::DestroyWindow(_view);
    }

    bool hasEngine() const override { return _hasEngine; }
    bool hasView() const override { return _view != nullptr; }
    HWND viewWindow() const override { return _view; }

    // An empty result leaves the message to the host; only consumedMessage gets an answer.
    std::optional<LRESULT> handleTopLevelWindowProc(HWND, UINT message, WPARAM, LPARAM) override {
        if (message == test::wine::consumedMessage)
            return test::wine::consumedResult;
        return std::nullopt;
    }

    void reloadSystemFonts() override { logFact("reload_fonts", 1); }

    // Callbacks collect until the next frame and each runs once.
    void setNextFrameCallback(std::function<void()> callback) override {
        _nextFrame.push_back(std::move(callback));
    }

    // The engine renders off screen whether or not the window is visible yet.
    void forceRedraw() override {
        // Posted, so the frame and its callbacks run after this call has returned. Each call
        // produces a frame of its own.
        _queue.post([this]() { renderFrame(); });
    }

    // The same name gives the same registrar every time. The controller owns it, so the pointer is
    // valid only as long as the controller. It hands out _host, which puts plugins on the host's
    // side of the channel.
    EnginePluginRegistrar* registrarForPlugin(const std::string& pluginName) override {
        auto& slot = _registrars[pluginName];
        if (!slot)
            slot = std::make_unique<TestRegistrar>(pluginName, _host);
        return slot.get();
    }

    BinaryMessenger& messenger() override { return _host; }

private:
    void renderFrame() {
        ++_frames;
        HWND main = ::GetAncestor(_view, GA_ROOT);
        logFact("frame", _frames);
        logFact("visible_before_frame_callbacks", ::IsWindowVisible(main) ? 1 : 0);
        // Moved out before the loop: a callback that asks for another frame callback then adds to
        // the next frame's list, not to the vector being walked.
        std::vector<std::function<void()>> callbacks = std::move(_nextFrame);
        _nextFrame.clear();
        for (auto& cb : callbacks)
            cb();
        // Compared with the fact before the loop, this shows whether a frame callback made the
        // window visible.
        logFact("visible_after_frame_callbacks", ::IsWindowVisible(main) ? 1 : 0);
        if (_application)
            _application->onFrame(_frames);
    }

    // Declared before the endpoints, which keep a reference to it, so it is built first and
    // destroyed last.
    test::wine::TaskQueue _queue;
    test::wine::TestEndpoint _host;
    test::wine::TestEndpoint _app;
    bool _hasEngine = false;
    HWND _view = nullptr;
    std::unique_ptr<test::wine::TestApplication> _application;
    std::vector<std::function<void()>> _nextFrame;
    std::map<std::string, std::unique_ptr<TestRegistrar>> _registrars;
    int _frames = 0;
};

} // namespace

// Logs its arguments before building the controller, so these facts appear even when creation is
// set to fail and come before the application's own. The result is never null; callers must ask
// hasEngine() and hasView().
std::unique_ptr<EngineViewController> createEngineViewController(int width, int height,
                                                                 const EngineProject& project) {
    logFact("engine_created", 1);
    logFact("engine_client_size", std::to_string(width) + "x" + std::to_string(height));
    logFact("engine_data_folder", test::wine::narrow(project.dataFolder));
    logFact("engine_app_library", test::wine::narrow(project.applicationLibraryPath));
    return std::make_unique<TestViewController>(width, height, project);
}

unsigned engineDpiForMonitor(HMONITOR monitor) {
    const unsigned dpi = systemDpiForMonitor(monitor);
    logFact("engine_dpi", dpi);
    return dpi;
}

void resyncEngineOutputStreams() {}

// The downcast holds because registrarForPlugin() creates nothing but TestRegistrar. A null
// registrar is logged, not dereferenced.
void registerSecureStoragePlugin(EnginePluginRegistrar* registrar) {
    logFact("plugin", registrar ? static_cast<TestRegistrar*>(registrar)->name() : "(no registrar)");
}

void registerUrlLauncherPlugin(EnginePluginRegistrar* registrar) {
    logFact("plugin", registrar ? static_cast<TestRegistrar*>(registrar)->name() : "(no registrar)");
}

} // namespace vostel::host::win
