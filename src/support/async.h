#pragma once

// The one way to start a coroutine without waiting for it: the task is kept alive until it
// completes, and an exception it ends with is written to the debug log instead of being lost.

#include <QCoro/QCoroTask>
#include <QLoggingCategory>
#include <QString>

#include <exception>
#include <utility>

Q_DECLARE_LOGGING_CATEGORY(lcAsync)

namespace tavlin {

namespace detail {
void reportDetachedFailure(const QString &what, const char *message);
}

template <typename T>
void startDetached(QCoro::Task<T> task, QString what)
{
    auto guard = [](QCoro::Task<T> t, QString label) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (const std::exception &e) {
            detail::reportDetachedFailure(label, e.what());
        } catch (...) {
            detail::reportDetachedFailure(label, "unknown exception");
        }
    };
    // A discarded QCoro task still runs to completion; the guard never throws.
    auto running = guard(std::move(task), std::move(what));
    Q_UNUSED(running);
}

} // namespace tavlin
