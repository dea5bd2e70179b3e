#pragma once

// Helpers for tests that drive coroutines and the event loop.

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTimer>
#include <QtTest/QTest>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tavlin::test
{

// Runs the event loop until the task completes or timeoutMs passes. Gives the task's value or
// rethrows its exception; a timeout throws std::runtime_error("task timed out").
template <typename T> T awaitTask(QCoro::Task<T> task, int timeoutMs = 10000)
{
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    // Shared with the runner, which may outlive this call when the task times out.
    struct State {
        std::optional<Value> result;
        std::exception_ptr error;
        bool done = false;
        QEventLoop loop;
    };
    auto state = std::make_shared<State>();
    auto runner = [](QCoro::Task<T> t, std::shared_ptr<State> s) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
                s->result.emplace(true);
            } else {
                s->result.emplace(co_await std::move(t));
            }
        } catch (...) {
            s->error = std::current_exception();
        }
        s->done = true;
        s->loop.quit();
    };
    auto wrapper = runner(std::move(task), state);
    if (!state->done) {
        QTimer::singleShot(timeoutMs, &state->loop, &QEventLoop::quit);
        state->loop.exec();
    }
    if (!state->done)
        throw std::runtime_error("task timed out");
    if (state->error)
        std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*state->result);
}

// Processes events until the predicate holds or timeoutMs passes; gives the predicate's last value.
inline bool waitUntil(const std::function<bool()> &predicate, int timeoutMs = 5000)
{
    return QTest::qWaitFor(predicate, timeoutMs);
}

// A port on 127.0.0.1 where nothing listens (free a moment ago).
inline quint16 deadPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace tavlin::test
