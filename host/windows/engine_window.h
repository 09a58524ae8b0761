// The main window: a Win32Window that hosts the engine's view, serves the host channel and keeps
// the close protocol (before "ready" a close destroys the window; after it, the application decides
// and answers "closeWindow").
#pragma once

#include "core/host_channel_handler.h"
#include "engine_view_controller.h"
#include "host_method_channel.h"
#include "secret_file_store.h"
#include "win32_window.h"

#include <memory>

namespace vostel::host::win {

class EngineWindow : public Win32Window, public HostWindow {
public:
    // `files` serves the channel's secret calls; it must outlive the window.
    EngineWindow(EngineProject project, SecretFiles& files);
    ~EngineWindow() override;

    bool appReady() const { return _appReady; }
    bool closeApproved() const { return _closeApproved; }

    // HostWindow: what the channel handler may do.
    void setAppReady() override { _appReady = true; }
    void setCloseApproved() override { _closeApproved = true; }
    void showAndActivate() override;
    void postClose() override;

protected:
    LRESULT messageHandler(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;
    bool onCreate() override;
    void onDestroy() override;

private:
    EngineProject _project;
    std::unique_ptr<EngineViewController> _controller;
    std::unique_ptr<HostMethodChannel> _channel;
    bool _closeApproved = false;
    bool _appReady = false;
    SecretFiles& _files;
};

} // namespace vostel::host::win
