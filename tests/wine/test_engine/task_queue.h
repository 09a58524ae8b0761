// Runs posted tasks on later turns of the thread's message loop (never re-entrantly).
#pragma once

#include <windows.h>

#include <deque>
#include <functional>

namespace vostel::test::wine {

class TaskQueue {
public:
    TaskQueue();
    ~TaskQueue();
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    void post(std::function<void()> task);

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void runOne();

    HWND _window = nullptr;
    std::deque<std::function<void()>> _tasks;
};

} // namespace vostel::test::wine
