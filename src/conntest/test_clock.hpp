#pragma once

#include <asio.hpp>

#include <chrono>

namespace zorvi::conntest {

// The clock every wait of a connection test runs on: a monotonic "now" and sleeping. Tests put a
// clock of their own here so that no one waits out a real deadline.
class TestClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~TestClock() = default;
    virtual time_point now() = 0;
    virtual asio::awaitable<void> sleep(std::chrono::milliseconds duration) = 0;
};

// The steady clock and real timers on the calling coroutine's executor.
TestClock& steady_test_clock();

}  // namespace zorvi::conntest
