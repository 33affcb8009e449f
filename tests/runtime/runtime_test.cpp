#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace zorvi;

namespace {

TEST(Runtime, BlockingWorkRunsOffTheSchedulerAndResumesOnIt) {
    auto& sched = runtime::scheduler();
    std::promise<std::pair<bool, int>> done;
    asio::co_spawn(
        sched,
        [&]() -> asio::awaitable<void> {
            auto caller = std::this_thread::get_id();
            std::thread::id worker;
            int value = co_await runtime::run_blocking([&] {
                worker = std::this_thread::get_id();
                return 42;
            });
            bool resumed_on_scheduler = sched.get_executor().running_in_this_thread();
            done.set_value({worker != caller && resumed_on_scheduler, value});
        },
        asio::detached);
    auto fut = done.get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [ok, value] = fut.get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(value, 42);
}

TEST(Runtime, SchedulerIsCreatedOnce) {
    EXPECT_EQ(&runtime::scheduler(), &runtime::scheduler());
    EXPECT_EQ(&runtime::blocking_pool(), &runtime::blocking_pool());
    EXPECT_GE(runtime::worker_count(), 1u);
}

}  // namespace
