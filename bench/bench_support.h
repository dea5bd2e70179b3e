#pragma once

// Shared by the benchmarks: runs a task to its end in a local event loop.

#include <QCoro/QCoroTask>
#include <QEventLoop>

#include <exception>
#include <optional>
#include <type_traits>

namespace tavlin::bench
{

// Gives the task's result, or throws what it threw.
template <typename T> T wait(QCoro::Task<T> task)
{
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    std::exception_ptr error;
    bool done = false;
    QEventLoop loop;
    // The task and the outcome are passed as arguments: the coroutine keeps its own copies,
    // where a lambda's captures would live in the lambda object only.
    auto runner = [](QCoro::Task<T> t, auto *result, std::exception_ptr *error, bool *done,
                     QEventLoop *loop) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
                result->emplace(true);
            } else {
                result->emplace(co_await std::move(t));
            }
        } catch (...) {
            *error = std::current_exception();
        }
        *done = true;
        loop->quit();
    };
    auto running = runner(std::move(task), &result, &error, &done, &loop);
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

} // namespace tavlin::bench
