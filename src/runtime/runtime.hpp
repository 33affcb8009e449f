#pragma once

#include <asio.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

namespace zorvi::runtime {

// The process's one multi-threaded scheduler: one worker per processor, created on first use and
// never shut down.
asio::io_context& scheduler();

// The pool for blocking work (file writes, key derivation, enumeration, flashing, HTTP), separate
// from the scheduler so that a slow call never stalls a coroutine.
asio::thread_pool& blocking_pool();

// Number of scheduler workers.
unsigned worker_count();

// Resumes the awaiting coroutine on its own executor once `duration` has passed.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

// Runs `f` on the blocking pool and resumes the awaiting coroutine on its own executor with the
// result. `f` must not throw.
template <class F>
auto run_blocking(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
            [f = std::move(f)](auto handler) mutable {
                auto work = asio::make_work_guard(asio::get_associated_executor(handler));
                asio::post(blocking_pool(), [f = std::move(f), handler = std::move(handler),
                                             work = std::move(work)]() mutable {
                    f();
                    auto ex = work.get_executor();
                    asio::post(ex, [handler = std::move(handler)]() mutable { std::move(handler)(); });
                });
            },
            asio::use_awaitable);
    } else {
        return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
            [f = std::move(f)](auto handler) mutable {
                auto work = asio::make_work_guard(asio::get_associated_executor(handler));
                asio::post(blocking_pool(), [f = std::move(f), handler = std::move(handler),
                                             work = std::move(work)]() mutable {
                    R result = f();
                    auto ex = work.get_executor();
                    asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                        std::move(handler)(std::move(result));
                    });
                });
            },
            asio::use_awaitable);
    }
}

// Completion handler for co_spawn that logs a coroutine's escaped exception under `target`
// instead of dropping it.
std::function<void(std::exception_ptr)> log_failure(const char* target, const char* task);

}  // namespace zorvi::runtime
