/*
 * Gives a connection test its time from the steady clock and sleeps on an Asio timer that suspends
 * the coroutine instead of blocking the thread, through one shared object.
 */
#include "conntest/test_clock.hpp"

namespace zorvi::conntest {
namespace {

class SteadyTestClock final : public TestClock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, duration);
        co_await timer.async_wait(asio::use_awaitable);
    }
};

}  // namespace

TestClock& steady_test_clock() {
    static SteadyTestClock clock;
    return clock;
}

}  // namespace zorvi::conntest
