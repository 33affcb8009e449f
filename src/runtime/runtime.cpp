#include "runtime/runtime.hpp"

#include <thread>
#include <vector>

#include "logging/log.hpp"

namespace zorvi::runtime {
namespace {

struct Scheduler {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    std::vector<std::thread> workers;

    Scheduler() {
        for (unsigned i = 0; i < worker_count(); ++i) workers.emplace_back([this] { context.run(); });
        // Workers live for the whole process; detaching avoids a join during static destruction.
        for (auto& t : workers) t.detach();
    }
};

}  // namespace

unsigned worker_count() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

asio::io_context& scheduler() {
    static auto* s = new Scheduler();  // never destroyed: workers may still run at exit
    return s->context;
}

asio::thread_pool& blocking_pool() {
    static auto* pool = new asio::thread_pool(std::max(4u, worker_count()));
    return *pool;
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

}  // namespace zorvi::runtime
