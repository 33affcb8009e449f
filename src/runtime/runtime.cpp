#include "runtime/runtime.hpp"

#include <asio/experimental/channel_error.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "logging/log.hpp"

namespace zorvi::runtime {
namespace {
struct Scheduler;
Scheduler* scheduler_instance();

struct Scheduler {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    std::atomic<unsigned> running{0};

    Scheduler() {
        for (unsigned i = 0; i < worker_count(); ++i) {
            ++running;
            // Detached: a worker stuck in a handler must not hold up the process's exit.
            std::thread([this] {
                context.run();
                --running;
            }).detach();
        }
    }

    // Work still queued at exit would otherwise run while static objects it touches (the error
    // categories of completed operations above all) are being destroyed.
    void stop_at_exit() {
        context.stop();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (running.load() > 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

Scheduler* make_scheduler() {
    // Objects constructed before the exit hook is registered are destroyed after it has run.
    (void)asio::error::get_misc_category();
    (void)asio::error::get_netdb_category();
    (void)asio::error::get_addrinfo_category();
    (void)asio::experimental::error::get_channel_category();
    (void)std::system_category();
    (void)std::generic_category();
    auto* s = new Scheduler();
    std::atexit([] { scheduler_instance()->stop_at_exit(); });
    return s;
}

Scheduler* scheduler_instance() {
    static auto* s = make_scheduler();  // never destroyed: detached workers may outlive main
    return s;
}

}  // namespace

unsigned worker_count() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

asio::io_context& scheduler() { return scheduler_instance()->context; }

asio::thread_pool& blocking_pool() {
    static auto* pool = new asio::thread_pool(std::max(4u, worker_count()));
    return *pool;
}

asio::thread_pool& storage_pool() {
    static auto* pool = new asio::thread_pool(std::max(4u, worker_count()));
    return *pool;
}

bool start_thread(std::function<void()> f) noexcept {
    try {
        std::thread([f = std::move(f)] {
            try {
                f();
            } catch (...) {
                // Nothing above this thread could take the exception; the process goes on.
                log::error(log::app, "a background thread failed");
            }
        }).detach();
        return true;
    } catch (...) {
        return false;
    }
}

void start_long(std::function<void()> f) {
    auto shared = std::make_shared<std::function<void()>>(std::move(f));
    if (start_thread([shared] { (*shared)(); })) return;
    asio::post(blocking_pool(), [shared] {
        try {
            (*shared)();
        } catch (...) {
            log::error(log::app, "a background job failed");
        }
    });
}

std::function<void(std::exception_ptr)> log_failure(const char* target, const char* task) {
    return [target, task](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log::error(target, "{} failed: {}", task, ex.what());
        } catch (...) {
            log::error(target, "{} failed", task);
        }
    };
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace zorvi::runtime
