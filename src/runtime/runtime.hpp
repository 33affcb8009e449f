#pragma once

#include <asio.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "util/error.hpp"

namespace zorvi::runtime {

// The process's one multi-threaded scheduler: one worker per processor, created on first use and
// never shut down.
asio::io_context& scheduler();

// The pool for short blocking work (file writes, key derivation, enumeration), separate from the
// scheduler so that a slow call never stalls a coroutine.
asio::thread_pool& blocking_pool();

// The pool for the page's reads of stored data, so that they never queue behind other blocking work.
asio::thread_pool& storage_pool();

// Number of scheduler workers.
unsigned worker_count();

// Starts `f` on a detached thread of its own; false (with `f` not run) when no thread can be made.
// An exception out of `f` is logged and ends only that thread.
bool start_thread(std::function<void()> f) noexcept;

// Starts long blocking work (see run_long) that nobody awaits, on a thread of its own, or on the
// blocking pool when no thread can be made.
void start_long(std::function<void()> f);

// What a blocking job that ended by throwing answers.
inline constexpr const char* task_failed_text = "background task failed";

// Thrown into the awaiting coroutine for a job that threw and whose result cannot carry an error.
struct TaskFailed : std::runtime_error {
    TaskFailed() : std::runtime_error(task_failed_text) {}
};

// Resumes the awaiting coroutine on its own executor once `duration` has passed.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

namespace detail {

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<std::expected<T, Error>> : std::true_type {};

// Runs `f` through `launch` (which calls the job it is given exactly once, on another thread, or
// returns false) and resumes the awaiting coroutine on its own executor with the result. A job
// that throws gives `task_failed_text` as its error, or throws TaskFailed where the result has no
// error to carry; it never unwinds the thread it ran on.
template <class Launch, class F>
auto run_on(Launch launch, F f) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
            [launch, f = std::move(f)](auto handler) mutable {
                auto work = asio::make_work_guard(asio::get_associated_executor(handler));
                auto job = [f = std::move(f), handler = std::move(handler), work = std::move(work)]() mutable {
                    std::exception_ptr failed;
                    try {
                        f();
                    } catch (...) {
                        failed = std::make_exception_ptr(TaskFailed());
                    }
                    // The hold on the caller's context goes with the answer, so that it is let go on that
                    // context's own thread: a test's private context may be gone once it has the answer.
                    auto ex = work.get_executor();
                    asio::post(ex, [handler = std::move(handler), failed, work = std::move(work)]() mutable {
                        std::move(handler)(failed);
                    });
                };
                launch(std::move(job));
            },
            asio::use_awaitable);
    } else {
        return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
            [launch, f = std::move(f)](auto handler) mutable {
                auto work = asio::make_work_guard(asio::get_associated_executor(handler));
                auto job = [f = std::move(f), handler = std::move(handler), work = std::move(work)]() mutable {
                    std::exception_ptr failed;
                    std::optional<R> result;
                    try {
                        result.emplace(f());
                    } catch (...) {
                        if constexpr (is_result<R>::value)
                            result.emplace(fail(task_failed_text));
                        else
                            failed = std::make_exception_ptr(TaskFailed());
                    }
                    auto ex = work.get_executor();
                    asio::post(ex, [handler = std::move(handler), failed, result = std::move(result),
                                    work = std::move(work)]() mutable {
                        if (failed)
                            std::move(handler)(failed, R{});
                        else
                            std::move(handler)(nullptr, std::move(*result));
                    });
                };
                launch(std::move(job));
            },
            asio::use_awaitable);
    }
}

}  // namespace detail

// Runs short blocking work `f` on the blocking pool (see detail::run_on for results and throws).
template <class F>
auto run_blocking(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
    return detail::run_on([](auto job) { asio::post(blocking_pool(), std::move(job)); }, std::move(f));
}

// Runs blocking work that may last minutes (a browse, flashing, a download, a wait on the keyring)
// on a thread of its own, so that however many run, short work never waits behind them. When no
// thread can be made the job runs on the blocking pool instead.
template <class F>
auto run_long(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
    return detail::run_on(
        [](auto job) {
            auto shared = std::make_shared<decltype(job)>(std::move(job));
            start_long([shared] { (*shared)(); });
        },
        std::move(f));
}

// Completion handler for co_spawn that logs a coroutine's escaped exception under `target`
// instead of dropping it.
std::function<void(std::exception_ptr)> log_failure(const char* target, const char* task);

}  // namespace zorvi::runtime
