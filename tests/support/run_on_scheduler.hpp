#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <stdexcept>

#include "runtime/runtime.hpp"

namespace zorvi::test_support {

// Runs `work` on the process's scheduler, as the program does, and waits for its result. (A
// scheduler of the test's own could go while the blocking pool still holds work on it.)
template <class T>
T run_on_scheduler(asio::awaitable<T> work, std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::promise<T> done;
    auto result = done.get_future();
    asio::co_spawn(runtime::scheduler(), std::move(work), [&done](std::exception_ptr e, T value) {
        if (e) done.set_exception(e);
        else done.set_value(std::move(value));
    });
    if (result.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the operation did not finish");
    return result.get();
}

}  // namespace zorvi::test_support
