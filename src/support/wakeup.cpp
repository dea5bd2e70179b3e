#include "support/wakeup.h"

#include <utility>

namespace tavlin
{

Wakeup::~Wakeup()
{
    if (m_timer)
        m_timer.release()->deleteLater();
}

void Wakeup::wake()
{
    if (m_woken)
        return;
    m_woken = true;
    if (!m_handle)
        return; // not waiting yet: the wait will not suspend
    std::weak_ptr<Wakeup> weak = weak_from_this();
    QTimer::singleShot(0, [weak] {
        if (auto self = weak.lock())
            self->resume();
    });
}

void Wakeup::Awaiter::await_suspend(std::coroutine_handle<> handle)
{
    Wakeup &w = *m_wakeup;
    w.m_handle = handle;
    if (m_timeoutMs < 0)
        return;
    w.m_timer = std::make_unique<QTimer>();
    w.m_timer->setSingleShot(true);
    std::weak_ptr<Wakeup> weak = m_wakeup;
    QObject::connect(w.m_timer.get(), &QTimer::timeout, [weak] {
        if (auto self = weak.lock())
            self->resume();
    });
    w.m_timer->start(m_timeoutMs);
}

void Wakeup::resume()
{
    if (m_resumed || !m_handle)
        return;
    m_resumed = true;
    if (m_timer) {
        m_timer->stop();
        // It may be the timer whose signal runs this: never delete it here.
        m_timer.release()->deleteLater();
    }
    std::exchange(m_handle, {}).resume();
}

} // namespace tavlin
