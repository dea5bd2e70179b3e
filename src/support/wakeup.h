#pragma once

// A one-shot wake-up for one waiting coroutine, with an optional time limit.
//
//   auto wakeup = Wakeup::create();
//   ... hand `wakeup` to whoever will call wakeup->wake() ...
//   const bool woken = co_await wakeup->wait(30000); // false when the time ran out
//
// The coroutine is always resumed from the event loop (never inside wake()), exactly once,
// however wake() and the time limit race. wake() may be called any number of times, before or
// after the wait starts, and after the waiter is gone.

#include <QTimer>

#include <coroutine>
#include <memory>

namespace tavlin
{

class Wakeup : public std::enable_shared_from_this<Wakeup>
{
public:
    static std::shared_ptr<Wakeup> create() { return std::shared_ptr<Wakeup>(new Wakeup()); }
    ~Wakeup();

    void wake();
    bool isWoken() const { return m_woken; }

    class Awaiter
    {
    public:
        Awaiter(std::shared_ptr<Wakeup> wakeup, int timeoutMs)
            : m_wakeup(std::move(wakeup)), m_timeoutMs(timeoutMs)
        {
        }
        bool await_ready() const noexcept { return m_wakeup->m_woken; }
        void await_suspend(std::coroutine_handle<> handle);
        bool await_resume() const noexcept { return m_wakeup->m_woken; }

    private:
        std::shared_ptr<Wakeup> m_wakeup;
        int m_timeoutMs;
    };

    // Waits until wake() (true) or until timeoutMs passed (false); negative: no time limit.
    Awaiter wait(int timeoutMs = -1) { return Awaiter(shared_from_this(), timeoutMs); }

private:
    Wakeup() = default;
    void resume();

    std::coroutine_handle<> m_handle;
    std::unique_ptr<QTimer> m_timer;
    bool m_woken = false;
    bool m_resumed = false;
};

} // namespace tavlin
