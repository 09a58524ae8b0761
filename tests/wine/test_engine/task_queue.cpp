/*
 * Defers functions to the message loop of the thread that created the queue. Each post stores a
 * task and posts one message to a hidden window, whose procedure runs the oldest task, so tasks
 * run in posting order. The list has no lock, so post belongs on that same thread.
 */
#include "task_queue.h"

namespace vostel::test::wine {

namespace {
constexpr wchar_t taskWindowClass[] = L"VOSTEL_TEST_TASKS";
constexpr UINT runTaskMessage = WM_APP + 1;
} // namespace

TaskQueue::TaskQueue() {
    // The window class is shared by all queues in the process; the flag stays false after a failed
    // registration, so the next queue tries again.
    static bool registered = false;
    if (!registered) {
        WNDCLASSW wc{};
        wc.lpfnWndProc = windowProc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = taskWindowClass;
        registered = ::RegisterClassW(&wc) != 0;
    }
    _window = ::CreateWindowExW(0, taskWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                ::GetModuleHandleW(nullptr), nullptr);
    ::SetWindowLongPtrW(_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

TaskQueue::~TaskQueue() {
    // Tasks still waiting are dropped without being run.
    _tasks.clear();
    if (_window)
        ::DestroyWindow(_window);
}

void TaskQueue::post(std::function<void()> task) {
    _tasks.push_back(std::move(task));
    ::PostMessageW(_window, runTaskMessage, 0, 0);
}

void TaskQueue::runOne() {
    if (_tasks.empty())
        return;
    // Taken off the list before the call, so a task that posts more work or pumps messages itself
    // is not run twice.
    std::function<void()> task = std::move(_tasks.front());
    _tasks.pop_front();
    task();
}

LRESULT CALLBACK TaskQueue::windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == runTaskMessage) {
        // The pointer is null until the constructor has stored it.
        if (auto* queue = reinterpret_cast<TaskQueue*>(::GetWindowLongPtrW(window, GWLP_USERDATA)))
            queue->runOne();
        return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
}

} // namespace vostel::test::wine
