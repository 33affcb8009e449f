/*
 * Checks which threads the runtime uses for work and what an awaiting coroutine sees of it.
 * Coroutines are spawned on the shared scheduler and hand jobs to run_blocking or run_long, while
 * the test thread waits for the outcome. The tests cover the thread a coroutine resumes on, the
 * answer it gets when a job throws, and whether stuck jobs hold up other work.
 */
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "support/eventually.hpp"
#include "support/gate.hpp"
#include "support/run_on_scheduler.hpp"

using namespace zorvi;

namespace {

using test_support::eventually;
using test_support::Gate;
using test_support::run_on_scheduler;

TEST(Runtime, BlockingWorkRunsOffTheSchedulerAndResumesOnIt) {
    auto& sched = runtime::scheduler();
    std::promise<std::pair<bool, int>> done;
    asio::co_spawn(
        sched,
        [&]() -> asio::awaitable<void> {
            auto caller = std::this_thread::get_id();
            std::thread::id worker;
            // The job can write to worker by reference because the coroutine is suspended, with
            // its locals alive, until the job has finished.
            int value = co_await runtime::run_blocking([&] {
                worker = std::this_thread::get_id();
                return 42;
            });
            // This has to be asked after the co_await, since it is the thread of the resumed
            // coroutine that matters.
            bool resumed_on_scheduler = sched.get_executor().running_in_this_thread();
            done.set_value({worker != caller && resumed_on_scheduler, value});
        },
        asio::detached);
    auto fut = done.get_future();
    // The limit turns a coroutine that never resumes into a failed test instead of a hang.
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [ok, value] = fut.get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(value, 42);
}

TEST(Runtime, SchedulerIsCreatedOnce) {
    EXPECT_EQ(&runtime::scheduler(), &runtime::scheduler());
    EXPECT_EQ(&runtime::blocking_pool(), &runtime::blocking_pool());
    // Storage work needs a pool of its own, so that a full blocking pool cannot delay it.
    EXPECT_NE(&runtime::blocking_pool(), &runtime::storage_pool());
    EXPECT_GE(runtime::worker_count(), 1u);
}

// What the awaiting coroutine sees of a job that threw, by the kind of result the job has.
asio::awaitable<std::string> thrown_from(bool long_job) {
    // A job that returns a Result can carry the failure in its value, so the awaiting side gets an
    // error and no exception. The bool and void jobs below have no room for one, so their failure
    // arrives as TaskFailed. The thrown 7 covers a type that does not derive from std::exception.
    auto throws_result = []() -> Result<int> { throw std::runtime_error("disk on fire"); };
    auto throws_bool = []() -> bool { throw std::bad_alloc(); };
    auto throws_void = [] { throw 7; };
    std::string seen;
    auto r = long_job ? co_await runtime::run_long(throws_result) : co_await runtime::run_blocking(throws_result);
    seen += r ? "value" : r.error().message();
    // Each job gets its own try block, so the first exception does not skip the second job.
    for (int kind = 0; kind < 2; ++kind) {
        try {
            if (kind == 0)
                (void)(long_job ? co_await runtime::run_long(throws_bool) : co_await runtime::run_blocking(throws_bool));
            else if (long_job)
                co_await runtime::run_long(throws_void);
            else
                co_await runtime::run_blocking(throws_void);
            // Shows up in the compared text if the exception of a job gets lost.
            seen += "|returned";
        } catch (const runtime::TaskFailed& e) {
            // The text is the general "background task failed"; the message of the original
            // exception is not passed on.
            seen += std::string("|") + e.what();
        }
    }
    // The pools go on working after a job threw.
    auto after = co_await runtime::run_blocking([] { return 5; });
    seen += "|" + std::to_string(after);
    co_return seen;
}

TEST(Runtime, AJobThatThrowsIsAnsweredAndNothingEnds) {
    for (bool long_job : {false, true}) {
        EXPECT_EQ(run_on_scheduler(thrown_from(long_job)),
                  "background task failed|background task failed|background task failed|5")
            << (long_job ? "run_long" : "run_blocking");
    }
}

TEST(Runtime, LongJobsNeverHoldUpShortOnes) {
    Gate gate;
    // Far more long jobs than any pool has threads, and every short blocking thread held as well.
    const int long_jobs = static_cast<int>(4 * std::max(4u, runtime::worker_count()));
    for (int i = 0; i < long_jobs; ++i)
        asio::co_spawn(
            runtime::scheduler(), test_support::long_job_at(gate),
            asio::detached);
    // Reaching this count proves that the long jobs are all running at once and none is queued.
    // With 8 workers that is 32 jobs.
    ASSERT_TRUE(eventually([&] { return gate.waiting() == long_jobs; }));
    const int short_threads = static_cast<int>(std::max(4u, runtime::worker_count()));
    for (int i = 0; i < short_threads; ++i) asio::post(runtime::blocking_pool(), [&gate] { gate.pass(); });
    // The short jobs now wait at the same gate, so with 8 workers the count rises from 32 to 40
    // and the blocking pool has no free thread.
    ASSERT_TRUE(eventually([&] { return gate.waiting() == long_jobs + short_threads; }));

    // Work on the storage pool, on the scheduler and on threads of its own still runs.
    std::promise<void> stored, scheduled, own;
    asio::post(runtime::storage_pool(), [&] { stored.set_value(); });
    asio::post(runtime::scheduler(), [&] { scheduled.set_value(); });
    ASSERT_TRUE(runtime::start_thread([&] { own.set_value(); }));
    for (auto* done : {&stored, &scheduled, &own})
        EXPECT_EQ(done->get_future().wait_for(test_support::hang_limit), std::future_status::ready);
    // The gate has to open before it goes out of scope, and the wait below gives the jobs that
    // refer to it time to leave.
    gate.open();
    EXPECT_TRUE(eventually([&] { return gate.waiting() == 0; }));
}

}  // namespace
