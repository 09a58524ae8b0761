#include "window_activation.h"

#include <QApplication>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstring>

namespace vostel::host {

namespace {

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (!reply)
        return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

// The startup-notification message is sent to the root window in 20-byte pieces, the first with
// type _NET_STARTUP_INFO_BEGIN, the rest _NET_STARTUP_INFO, ending with a zero byte.
void sendStartupMessage(xcb_connection_t* connection, xcb_window_t root, xcb_window_t from,
                        const QByteArray& message) {
    const xcb_atom_t begin = internAtom(connection, "_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t more = internAtom(connection, "_NET_STARTUP_INFO");
    QByteArray bytes = message;
    bytes.append('\0');
    for (qsizetype offset = 0; offset < bytes.size(); offset += 20) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 8;
        event.window = from;
        event.type = offset == 0 ? begin : more;
        std::memcpy(event.data.data8, bytes.constData() + offset,
                    static_cast<std::size_t>(std::min<qsizetype>(20, bytes.size() - offset)));
        xcb_send_event(connection, 0, root, XCB_EVENT_MASK_PROPERTY_CHANGE,
                       reinterpret_cast<const char*>(&event));
    }
}

void applyStartupId(QWindow* window, const QString& startupId) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection || !window)
        return;
    const auto id = static_cast<xcb_window_t>(window->winId());
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (!screen)
        return;
    const QByteArray text = startupId.toUtf8();
    const xcb_atom_t startupAtom = internAtom(connection, "_NET_STARTUP_ID");
    const xcb_atom_t utf8 = internAtom(connection, "UTF8_STRING");
    if (startupAtom != XCB_ATOM_NONE && utf8 != XCB_ATOM_NONE)
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, startupAtom, utf8, 8,
                            static_cast<uint32_t>(text.size()), text.constData());
    // The window manager judges the request by the launch's time, not by this process's last input.
    const xcb_atom_t activeAtom = internAtom(connection, "_NET_ACTIVE_WINDOW");
    if (activeAtom != XCB_ATOM_NONE) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = id;
        event.type = activeAtom;
        event.data.data32[0] = 1; // from an application
        event.data.data32[1] = startupIdTime(startupId);
        xcb_send_event(connection, 0, screen->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&event));
    }
    // The launch is complete: the launcher stops its busy cursor.
    QByteArray quoted = text;
    quoted.replace('\\', "\\\\").replace('"', "\\\"");
    sendStartupMessage(connection, screen->root, id, "remove: ID=\"" + quoted + "\"");
    xcb_flush(connection);
}

} // namespace

unsigned int startupIdTime(const QString& startupId) {
    const qsizetype at = startupId.lastIndexOf(QLatin1String("_TIME"));
    if (at < 0)
        return 0;
    bool ok = false;
    const unsigned int time = startupId.mid(at + 5).toUInt(&ok);
    return ok ? time : 0;
}

void activateWindowWithToken(QWidget* window, const QString& token) {
    // Only the minimized flag goes: showNormal() would also drop a maximized or full-screen state.
    if (window->windowState() & Qt::WindowMinimized)
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    const QString platform = QGuiApplication::platformName();
    if (!token.isEmpty() && platform == QLatin1String("wayland")) {
        // Qt's Wayland window hands this token to xdg-activation on the next activation request.
        qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
    }
    // The window's own dialogs (the composer, a sign-in) stay above it, and an open modal one
    // takes the focus: raising only the main window would bury the dialog the user is working in.
    QWidget* focusTarget = window;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top == window || !top->isVisible() || !top->parentWidget() ||
            top->parentWidget()->window() != window)
            continue;
        top->raise();
        if (top->isModal())
            focusTarget = top;
    }
    if (QWidget* modal = QApplication::activeModalWidget(); modal && modal->isVisible())
        focusTarget = modal;
    if (!token.isEmpty() && platform == QLatin1String("xcb"))
        applyStartupId(focusTarget->windowHandle(), token);
    focusTarget->activateWindow();
}

} // namespace vostel::host
